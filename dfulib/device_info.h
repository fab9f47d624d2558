// What a person or a script is told of a DFU-mode device before anything is
// written to it: its ids and strings, its DFU functional descriptor, and the
// memory of each alternate setting.
//
// Read with standard GET_DESCRIPTOR requests only: nothing is claimed and no
// DFU class request is sent, so reading never disturbs the device's DFU state
// (the operating system may still refuse the open: the failure says why).
// Cost: one open, the device and configuration descriptors, and one string
// descriptor per string the device names (manufacturer, product, serial
// number, one per alternate setting).
//
// Refused, with a failure whose sentence names the device path: an open
// that fails (kind NoPermission, Busy, Gone as the USB layer says), a device
// or configuration descriptor that cannot be read or is malformed, a
// configuration without a DFU-mode interface. A string that cannot be read
// does not refuse the device: its field stays empty, and an alternate
// setting's layoutProblem says why its memory is unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/device_path.h"
#include "dfulib/failure.h"
#include "dfulib/memory_layout.h"
#include "dfulib/records.h"
#include "dfulib/usb_descriptors.h"

namespace dfulib {

class UsbBackend;
class UsbDevice;

struct AlternateInfo {
    std::uint8_t alternate = 0;
    std::string layoutText;      // the interface string as sent; empty when unread
    std::optional<MemoryLayout> layout;
    std::string layoutProblem;   // why `layout` is empty
};

struct DeviceInfo {
    UsbDeviceDescriptor device{};
    std::string manufacturer;  // empty when the device names none or it cannot be read
    std::string product;
    std::string serial;
    DfuInterfaceInfo dfu;
    // The block size a pass would use: wTransferSize cut to what the USB
    // backend carries in one control transfer.
    std::uint16_t usableTransferSize = 0;
    std::vector<AlternateInfo> alternates;  // in the order of dfu.alternates
};

bool ReadDeviceInfo(UsbBackend& backend, std::string_view path, DeviceInfo* out, Failure* failure);

// The serial number of an open device; empty when it names none or its
// descriptors cannot be read.
std::string SerialOf(UsbDevice& device);

}  // namespace dfulib
