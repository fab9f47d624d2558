#include "dfulib/device_info.h"

#include <memory>

#include "dfulib/usb_backend.h"

namespace dfulib {
namespace {

// The text of string descriptor `index`, or empty with *why set.
std::string ReadString(UsbDevice& device, std::uint8_t index, std::string* why) {
    std::vector<std::uint8_t> raw;
    std::string text;
    if (UsbStatus s = device.ReadStringDescriptor(index, &raw); s != UsbStatus::Ok) {
        *why = "string descriptor " + std::to_string(index) + ": " + UsbStatusText(s);
        return {};
    }
    // Text from a failed decode is dropped, so the caller sees either a whole string or an empty
    // one.
    if (!DecodeStringDescriptor(raw, &text, why)) return {};
    return text;
}

std::string OptionalString(UsbDevice& device, std::uint8_t index) {
    std::string ignored;
    // Index 0 means the device names no string, so no request is sent for it. A failed read gives
    // the same empty result.
    return index == 0 ? std::string() : ReadString(device, index, &ignored);
}

// "cannot open PATH: busy", "cannot read PATH: device descriptor: stalled".
bool Refuse(Failure* failure, const char* verb, std::string_view path, FailureKind kind, const std::string& why) {
    if (failure) *failure = Failure{kind, std::string(verb) + " " + std::string(path) + ": " + why};
    return false;
}

}  // namespace

bool ReadDeviceInfo(UsbBackend& backend, std::string_view path, DeviceInfo* out, Failure* failure) {
    std::unique_ptr<UsbDevice> device;
    if (UsbStatus s = backend.Open(path, &device); s != UsbStatus::Ok)
        return Refuse(failure, "cannot open", path, FailureKindOf(s), UsbStatusText(s));

    // Filled locally and moved to *out at the end, so a refused device leaves *out as it was.
    DeviceInfo info;
    std::vector<std::uint8_t> raw;
    std::string why;
    if (UsbStatus s = device->ReadDeviceDescriptor(&raw); s != UsbStatus::Ok)
        return Refuse(failure, "cannot read", path, FailureKindOf(s), std::string("device descriptor: ") + UsbStatusText(s));
    if (!ParseDeviceDescriptor(raw, &info.device, &why)) return Refuse(failure, "cannot read", path, FailureKind::Other, why);
    if (UsbStatus s = device->ReadConfigDescriptor(&raw); s != UsbStatus::Ok)
        return Refuse(failure, "cannot read", path, FailureKindOf(s),
                      std::string("configuration descriptor: ") + UsbStatusText(s));
    if (!ParseDfuInterface(raw, &info.dfu, &why)) return Refuse(failure, "cannot read", path, FailureKind::Other, why);
    info.usableTransferSize = UsableTransferSize(info.dfu.functional.wTransferSize, backend.MaxControlTransfer());

    info.manufacturer = OptionalString(*device, info.device.iManufacturer);
    info.product = OptionalString(*device, info.device.iProduct);
    info.serial = OptionalString(*device, info.device.iSerialNumber);

    for (const DfuAlternate& alt : info.dfu.alternates) {
        AlternateInfo entry;
        entry.alternate = alt.alternate;
        if (alt.iInterface == 0) {
            entry.layoutProblem = "no memory-layout string";
        } else {
            entry.layoutText = ReadString(*device, alt.iInterface, &entry.layoutProblem);
            MemoryLayout layout;
            // An empty layoutProblem here means the string was read. If parsing then fails,
            // layoutText is kept beside the reason, so the text that did not parse can still be
            // shown.
            if (entry.layoutProblem.empty() && ParseMemoryLayout(entry.layoutText, &layout, &entry.layoutProblem))
                entry.layout = std::move(layout);
        }
        info.alternates.push_back(std::move(entry));
    }
    *out = std::move(info);
    return true;
}

std::string SerialOf(UsbDevice& device) {
    std::vector<std::uint8_t> raw;
    UsbDeviceDescriptor descriptor{};
    std::string why;
    if (device.ReadDeviceDescriptor(&raw) != UsbStatus::Ok || !ParseDeviceDescriptor(raw, &descriptor, &why)) return {};
    return OptionalString(device, descriptor.iSerialNumber);
}

}  // namespace dfulib
