// What the system's USB stack lets the libusb backend do: the most data one
// control transfer may carry, which the backend states as its own limit
// (UsbBackend::MaxControlTransfer): a longer one fails there without
// reaching the device; and whether a port can be reset
// (UsbBackend::CanResetPort).
#pragma once

#include <cstddef>

namespace dfulib {

// Linux: usbfs refuses a control transfer with more than a page of data.
// Windows: the USB stack takes at most 4 KiB on the default control pipe,
// whichever driver (WinUSB, libusbK) libusb goes through.
std::size_t SystemControlTransferLimit();

// Linux: libusb_reset_device resets the port. Windows: WinUSB, which libusb
// goes through there, has no port reset (libusb only resets the pipes), so a
// device that waits for one has to be re-plugged.
bool SystemCanResetPort();

}  // namespace dfulib
