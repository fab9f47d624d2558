#include "cli/platform/access_hint.h"

namespace kvxflash {

// WinUSB lets one program at a time open a device.
std::string NoPermissionHint() {
    return "Windows refuses to open the device: another program may hold it; close that program, or plug the "
           "device in again";
}

std::string NoDriverHint() {
    return "the device needs the WinUSB driver: bind WinUSB to it once with a tool such as Zadig "
           "(https://zadig.akeo.ie), or give the device Microsoft OS descriptors that ask for WinUSB; then plug it "
           "in again";
}

}  // namespace kvxflash
