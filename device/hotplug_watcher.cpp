/*
 * Finds arrivals and removals by comparing successive lists of USB interfaces. Create starts
 * libusb, the constructor takes the first list, and from then on either the event thread or the
 * timer calls Rescan, which sends the differences to the windows through targets_. In hotplug mode
 * the libusb callback only sets changed_, which the event thread reads and clears. The destructor
 * stops both sources before the libusb context goes.
 */
#include "device/hotplug_watcher.h"

#include <libusb.h>

#include "device/device_event_targets.h"
#include "dfulib/interface_diff.h"
#include "dfulib/usb/libusb_backend.h"

namespace {

// How long the event thread waits for libusb before it looks at its stop
// flag again; a stop interrupts the wait anyway.
constexpr long kEventWaitUs = 250'000;

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* changed) {
    // Only a note: the listing that follows runs outside libusb's callback.
    static_cast<std::atomic<bool>*>(changed)->store(true);
    return 0;  // stay registered
}

}  // namespace

struct HotplugWatcher::Usb {
    libusb_context* context = nullptr;
    libusb_hotplug_callback_handle callback = 0;
    bool callbackRegistered = false;
    ~Usb() {
        // Deregistering needs a live context, so it comes before libusb_exit.
        if (callbackRegistered) libusb_hotplug_deregister_callback(context, callback);
        if (context) libusb_exit(context);
    }
};

std::unique_ptr<HotplugWatcher> HotplugWatcher::Create(std::string* why, Mode preferred,
                                                       std::chrono::milliseconds rescanPeriod) {
    auto usb = std::make_unique<Usb>();
    if (int r = libusb_init(&usb->context); r != 0) {
        // Keeps the destructor of Usb from calling libusb_exit for a context that never started.
        usb->context = nullptr;
        if (why) *why = std::string("libusb cannot start: ") + libusb_error_name(r);
        return nullptr;
    }
    std::unique_ptr<HotplugWatcher> watcher(new HotplugWatcher(std::move(usb)));
    if (preferred == Mode::Hotplug && watcher->StartHotplug()) return watcher;
    // Reached when Rescan was asked for, or when hotplug is unsupported or its registration
    // failed.
    watcher->StartRescan(rescanPeriod);
    return watcher;
}

HotplugWatcher::HotplugWatcher(std::unique_ptr<Usb> usb)
    : usb_(std::move(usb)), targets_(std::make_shared<DeviceEventTargets>()) {
    // What is present at start is no change: the window's first discovery sees it.
    present_ = dfulib::ListLibusbInterfaces(usb_->context);
}

HotplugWatcher::~HotplugWatcher() {
    timer_.stop();
    if (thread_.joinable()) {
        // The flag is set before the interrupt, so the woken thread sees it and leaves its loop.
        // Without the interrupt, join could wait out the rest of the 250 ms.
        stop_.store(true);
        libusb_interrupt_event_handler(usb_->context);
        thread_.join();
    }
    targets_->Clear();
    usb_.reset();  // after the thread: it used the context
}

bool HotplugWatcher::StartHotplug() {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return false;
    const int r = libusb_hotplug_register_callback(
        usb_->context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        &OnHotplug, &changed_, &usb_->callback);
    if (r != LIBUSB_SUCCESS) return false;
    usb_->callbackRegistered = true;
    mode_ = Mode::Hotplug;
    // Started last, once the callback is registered and mode_ is set, so the thread finds both in
    // place.
    thread_ = std::thread([this] { EventThread(); });
    return true;
}

void HotplugWatcher::StartRescan(std::chrono::milliseconds period) {
    mode_ = Mode::Rescan;
    timer_.setInterval(period);
    // The timer fires only while the thread that created the watcher runs a Qt event loop.
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Rescan(); });
    timer_.start();
}

void HotplugWatcher::EventThread() {
    while (!stop_.load()) {
        timeval wait{0, kEventWaitUs};
        libusb_handle_events_timeout_completed(usb_->context, &wait, nullptr);
        // The flag is cleared before the listing, so a change noted during it brings another pass.
        // Several callbacks within one wait cost a single Rescan.
        if (changed_.exchange(false)) Rescan();
    }
}

void HotplugWatcher::Rescan() {
    std::vector<dfulib::PresentInterface> now = dfulib::ListLibusbInterfaces(usb_->context);
    for (const dfulib::InterfaceChange& change : dfulib::DiffInterfaces(present_, now))
        targets_->Deliver(change.itf.kind, change.itf.path, change.arrived);
    // Replaced after the comparison, so each change is reported once. With A and B before and B
    // and C now, A is delivered as removed and C as arrived.
    present_ = std::move(now);
}

bool HotplugWatcher::RegisterDeviceNotification(QObject* window, const dfulib::Guid& interfaceClass) {
    if (!window) return false;
    targets_->Register(window, interfaceClass);
    return true;
}
