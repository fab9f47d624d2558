/*
 * Answers a class query by translating the GUID into the backend's interface kind, then filtering
 * a fresh enumeration by it.
 */
#include "device/backend_interface_lister.h"

#include "dfulib/usb_backend.h"

BackendInterfaceLister::BackendInterfaceLister(std::shared_ptr<dfulib::UsbBackend> backend)
    : backend_(std::move(backend)) {}

BackendInterfaceLister::~BackendInterfaceLister() = default;

std::optional<std::vector<PresentInterface>> BackendInterfaceLister::ListPresent(const dfulib::Guid& interfaceClass) {
    if (!backend_) return std::nullopt;
    std::vector<PresentInterface> out;
    dfulib::InterfaceKind kind;
    // A class that is neither DFU nor HID is a successful query with an empty list, which callers
    // can tell from the nullopt of a null backend.
    if (interfaceClass == dfulib::kDfuInterfaceGuid)
        kind = dfulib::InterfaceKind::Dfu;
    else if (interfaceClass == dfulib::kHidInterfaceGuid)
        kind = dfulib::InterfaceKind::Hid;
    else
        return out;
    for (const dfulib::PresentInterface& itf : backend_->ListInterfaces())
        if (itf.kind == kind) out.push_back(PresentInterface{true, itf.path});
    return out;
}
