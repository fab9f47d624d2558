// The most data one control transfer may carry through the system's USB
// stack, which the libusb backend states as its own limit
// (UsbBackend::MaxControlTransfer): a longer one fails there without
// reaching the device.
#pragma once

#include <cstddef>

namespace dfulib {

// Linux: usbfs refuses a control transfer with more than a page of data.
// Windows: the USB stack takes at most 4 KiB on the default control pipe,
// whichever driver (WinUSB, libusbK) libusb goes through.
std::size_t SystemControlTransferLimit();

}  // namespace dfulib
