/*
 * Turns hot-plug events into reports of arrived and departed interfaces. Start registers the
 * callback, takes the first list and only then starts the thread, so present_ needs no lock: Run
 * alone touches it from there on. changed_ and stop_ cross threads and are atomic.
 */
#include "dfulib/usb/libusb_change_watch.h"

#include <libusb.h>

#include "dfulib/interface_diff.h"
#include "dfulib/usb/libusb_backend.h"

namespace dfulib {
namespace {

// How long the thread leaves libusb's event handling at most before it
// looks at its stop flag; Stop interrupts the wait anyway.
constexpr long kEventWaitUs = 250'000;

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* changed) {
    static_cast<std::atomic<bool>*>(changed)->store(true);
    return 0;  // stay registered
}

}  // namespace

std::unique_ptr<LibusbChangeWatch> LibusbChangeWatch::Start(std::shared_ptr<void> owner, libusb_context* usb,
                                                            std::function<void(const InterfaceChange&)> onChange) {
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) return nullptr;
    std::unique_ptr<LibusbChangeWatch> watch(new LibusbChangeWatch(std::move(owner), usb, std::move(onChange)));
    libusb_hotplug_callback_handle handle = 0;
    // If this fails, the watch is destroyed before it has a thread, so Stop returns at once and
    // removes no callback.
    if (libusb_hotplug_register_callback(usb, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                         LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                         LIBUSB_HOTPLUG_MATCH_ANY, &OnHotplug, &watch->changed_,
                                         &handle) != LIBUSB_SUCCESS)
        return nullptr;
    watch->callback_ = handle;
    // Listed after the callback is in place: a change in between is heard.
    watch->present_ = ListLibusbInterfaces(usb);
    watch->thread_ = std::thread([w = watch.get()] { w->Run(); });
    return watch;
}

LibusbChangeWatch::LibusbChangeWatch(std::shared_ptr<void> owner, libusb_context* usb,
                                     std::function<void(const InterfaceChange&)> onChange)
    : owner_(std::move(owner)), usb_(usb), onChange_(std::move(onChange)) {}

LibusbChangeWatch::~LibusbChangeWatch() { Stop(); }

// Must not be called from onChange, which runs on the watch's thread: the thread would be joining
// itself.
void LibusbChangeWatch::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    libusb_interrupt_event_handler(usb_);
    thread_.join();
    libusb_hotplug_deregister_callback(usb_, callback_);
}

void LibusbChangeWatch::Run() {
    while (!stop_.load()) {
        timeval wait{0, kEventWaitUs};
        libusb_handle_events_timeout_completed(usb_, &wait, nullptr);
        // The flag is cleared before the listing, so an event during the listing sets it again and
        // brings another round. Several events within one wait cost a single listing.
        if (!changed_.exchange(false) || stop_.load()) continue;
        std::vector<PresentInterface> now = ListLibusbInterfaces(usb_);
        for (const InterfaceChange& change : DiffInterfaces(present_, now)) onChange_(change);
        present_ = std::move(now);
    }
}

}  // namespace dfulib
