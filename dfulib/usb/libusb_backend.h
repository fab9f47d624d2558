// The production USB backend over libusb-1.0. It owns its libusb context and
// device handles (released when the last user lets go) and may be used from
// the window thread and operation threads alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dfulib/usb_backend.h"

struct libusb_context;

namespace dfulib {

// What enumeration learns of one device, and the interface paths it is
// listed under: one for a DFU-mode interface, one for a run-time DFU
// interface (a device running its application; only when it has no
// DFU-mode one), one for a HID interface.
struct UsbTopology {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;  // empty for a root hub
    bool hasDfuInterface = false;
    bool hasHidInterface = false;
    bool hasRuntimeInterface = false;
};
std::vector<PresentInterface> InterfacesOf(const UsbTopology& device);

// The DFU-mode, run-time DFU and HID interfaces of every device in a libusb context, from
// what enumeration read: no request reaches a device.
std::vector<PresentInterface> ListLibusbInterfaces(libusb_context* usb);

// A libusb error code in the backend's terms.
UsbStatus FromLibusbError(int code);

class LibusbBackend final : public UsbBackend {
public:
    // Null, with the reason, when libusb cannot start (no USB file system).
    static std::shared_ptr<LibusbBackend> Create(std::string* why);
    ~LibusbBackend() override;

    UsbStatus Open(std::string_view interfacePath, std::unique_ptr<UsbDevice>* device) override;
    std::vector<PresentInterface> ListInterfaces() override;
    // From libusb's hot-plug events (libusb_change_watch.h); empty where
    // libusb has none here.
    std::function<void()> WatchChanges(std::function<void(const InterfaceChange&)> onChange) override;
    bool WaitPoll(std::uint32_t ms, StopSignal& stop) override;
    std::uint64_t NowMs() const override;
    // What the system's USB stack carries (control_limit.h).
    std::size_t MaxControlTransfer() const override;
    bool CanResetPort() const override;

    struct Context;

private:
    explicit LibusbBackend(std::shared_ptr<Context> context);
    std::shared_ptr<Context> context_;
};

}  // namespace dfulib
