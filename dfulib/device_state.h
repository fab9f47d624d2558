// Open devices, memory maps and running operations of the library.
#pragma once

#include <memory>

namespace dfulib {

class Library;
class UsbBackend;

struct DeviceState {
    DeviceState(Library& owner, std::shared_ptr<UsbBackend> usb)
        : library(owner), backend(std::move(usb)) {}
    Library& library;
    std::shared_ptr<UsbBackend> backend;
};

}  // namespace dfulib
