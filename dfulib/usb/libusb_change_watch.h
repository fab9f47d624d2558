// libusb's hot-plug events as the libusb backend's change watch
// (UsbBackend::WatchChanges). A thread of the watch's own handles the
// context's events; a hot-plug callback only notes that something changed
// (libusb does not let a callback open or read devices freely), and the
// thread then lists the interfaces anew and hands on what differs from its
// last list. Working from lists rather than from the device a callback
// names keeps the paths exactly those a listing gives and never asks a
// device that has gone for its descriptors.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dfulib/usb_backend.h"

struct libusb_context;

namespace dfulib {

class LibusbChangeWatch {
public:
    // Null where libusb has no hot-plug support here or will not take the
    // callback. `owner` keeps `usb` alive until the watch has stopped.
    static std::unique_ptr<LibusbChangeWatch> Start(std::shared_ptr<void> owner, libusb_context* usb,
                                                    std::function<void(const InterfaceChange&)> onChange);
    // Stop.
    ~LibusbChangeWatch();
    LibusbChangeWatch(const LibusbChangeWatch&) = delete;
    LibusbChangeWatch& operator=(const LibusbChangeWatch&) = delete;

    // Ends the thread and removes the callback; once it has returned,
    // onChange is not called again. Later calls do nothing.
    void Stop();

private:
    LibusbChangeWatch(std::shared_ptr<void> owner, libusb_context* usb,
                      std::function<void(const InterfaceChange&)> onChange);
    void Run();

    std::shared_ptr<void> owner_;
    libusb_context* usb_;
    std::function<void(const InterfaceChange&)> onChange_;
    int callback_ = 0;  // libusb_hotplug_callback_handle
    std::vector<PresentInterface> present_;  // the thread's, after Start
    std::atomic<bool> changed_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace dfulib
