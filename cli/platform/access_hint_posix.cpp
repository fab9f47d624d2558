#include "cli/platform/access_hint.h"

namespace kvxflash {

std::string NoPermissionHint() {
    return "this user may not open the device: install the udev rule (see kvx-flash(1)), then plug it in again";
}

// libusb reaches every device through usbfs here.
std::string NoDriverHint() { return {}; }

}  // namespace kvxflash
