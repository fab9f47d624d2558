// The present DFU (or HID) interfaces as a USB backend sees them: libusb in
// production, the simulated bus in the demo. Listing through the backend
// keeps every path exactly the one the backend opens by.
#pragma once

#include <memory>

#include "device/interface_lister.h"

namespace dfulib {
class UsbBackend;
}

class BackendInterfaceLister final : public InterfaceLister {
public:
    // A null backend (USB could not be started) makes every query fail.
    explicit BackendInterfaceLister(std::shared_ptr<dfulib::UsbBackend> backend);
    ~BackendInterfaceLister() override;

    // The DFU interface class GUID lists DFU-mode interfaces, the HID class
    // GUID HID interfaces, in the backend's enumeration order; any other
    // class has no interface here.
    std::optional<std::vector<PresentInterface>> ListPresent(const dfulib::Guid& interfaceClass) override;

private:
    std::shared_ptr<dfulib::UsbBackend> backend_;
};
