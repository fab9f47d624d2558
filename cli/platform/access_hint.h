// What a person does on this system about a device that is listed but cannot
// be opened (device_listing.h's FailureHint); empty where there is nothing
// to do.
#pragma once

#include <string>

namespace kvxflash {

// The system refused this user the device.
std::string NoPermissionHint();
// The system gave the device no driver libusb can use.
std::string NoDriverHint();

}  // namespace kvxflash
