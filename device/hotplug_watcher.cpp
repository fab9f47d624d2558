#include "device/hotplug_watcher.h"

#include <libusb.h>

#include <array>

#include "device/device_event_targets.h"
#include "dfulib/usb/libusb_backend.h"

namespace {

// How long the event thread waits for libusb before it looks at its stop
// flag again; a stop interrupts the wait anyway.
constexpr long kEventWaitUs = 250'000;

bool SameInterface(const dfulib::PresentInterface& a, const dfulib::PresentInterface& b) {
    return a.kind == b.kind && a.path == b.path;
}

bool Contains(const std::vector<dfulib::PresentInterface>& list, const dfulib::PresentInterface& itf) {
    for (const dfulib::PresentInterface& i : list)
        if (SameInterface(i, itf)) return true;
    return false;
}

// Bus, ports, ids and interface classes of one device, from the descriptors
// libusb read when it enumerated the device: no request reaches the device.
bool ReadTopology(libusb_device* device, dfulib::UsbTopology* out) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(device, &dd) != 0) return false;
    std::array<std::uint8_t, 7> ports{};
    const int n = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    if (n < 0) return false;
    dfulib::UsbTopology t;
    t.vid = dd.idVendor;
    t.pid = dd.idProduct;
    t.bus = libusb_get_bus_number(device);
    t.ports.assign(ports.begin(), ports.begin() + n);
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0)
        config = nullptr;
    if (config) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& d = itf.altsetting[a];
                if (d.bInterfaceClass == 0xFE && d.bInterfaceSubClass == 0x01 && d.bInterfaceProtocol == 0x02)
                    t.hasDfuInterface = true;
                if (d.bInterfaceClass == LIBUSB_CLASS_HID) t.hasHidInterface = true;
            }
        }
        libusb_free_config_descriptor(config);
    }
    *out = std::move(t);
    return true;
}

std::vector<dfulib::PresentInterface> ListInterfaces(libusb_context* usb) {
    std::vector<dfulib::PresentInterface> out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(usb, &list);
    for (ssize_t i = 0; i < n; ++i) {
        dfulib::UsbTopology t;
        if (!ReadTopology(list[i], &t)) continue;
        for (dfulib::PresentInterface& itf : dfulib::InterfacesOf(t)) out.push_back(std::move(itf));
    }
    if (list) libusb_free_device_list(list, 1);
    return out;
}

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* changed) {
    // Only a note: the listing that follows runs outside libusb's callback.
    static_cast<std::atomic<bool>*>(changed)->store(true);
    return 0;  // stay registered
}

}  // namespace

std::vector<InterfaceChange> DiffInterfaces(const std::vector<dfulib::PresentInterface>& before,
                                            const std::vector<dfulib::PresentInterface>& after) {
    std::vector<InterfaceChange> changes;
    for (const dfulib::PresentInterface& itf : before)
        if (!Contains(after, itf)) changes.push_back({itf, false});
    for (const dfulib::PresentInterface& itf : after)
        if (!Contains(before, itf)) changes.push_back({itf, true});
    return changes;
}

struct HotplugWatcher::Usb {
    libusb_context* context = nullptr;
    libusb_hotplug_callback_handle callback = 0;
    bool callbackRegistered = false;
    ~Usb() {
        if (callbackRegistered) libusb_hotplug_deregister_callback(context, callback);
        if (context) libusb_exit(context);
    }
};

std::unique_ptr<HotplugWatcher> HotplugWatcher::Create(std::string* why, Mode preferred,
                                                       std::chrono::milliseconds rescanPeriod) {
    auto usb = std::make_unique<Usb>();
    if (int r = libusb_init(&usb->context); r != 0) {
        usb->context = nullptr;
        if (why) *why = std::string("libusb cannot start: ") + libusb_error_name(r);
        return nullptr;
    }
    std::unique_ptr<HotplugWatcher> watcher(new HotplugWatcher(std::move(usb)));
    if (preferred == Mode::Hotplug && watcher->StartHotplug()) return watcher;
    watcher->StartRescan(rescanPeriod);
    return watcher;
}

HotplugWatcher::HotplugWatcher(std::unique_ptr<Usb> usb)
    : usb_(std::move(usb)), targets_(std::make_shared<DeviceEventTargets>()) {
    // What is present at start is no change: the window's first discovery sees it.
    present_ = ListInterfaces(usb_->context);
}

HotplugWatcher::~HotplugWatcher() {
    timer_.stop();
    if (thread_.joinable()) {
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
    thread_ = std::thread([this] { EventThread(); });
    return true;
}

void HotplugWatcher::StartRescan(std::chrono::milliseconds period) {
    mode_ = Mode::Rescan;
    timer_.setInterval(period);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Rescan(); });
    timer_.start();
}

void HotplugWatcher::EventThread() {
    while (!stop_.load()) {
        timeval wait{0, kEventWaitUs};
        libusb_handle_events_timeout_completed(usb_->context, &wait, nullptr);
        if (changed_.exchange(false)) Rescan();
    }
}

void HotplugWatcher::Rescan() {
    std::vector<dfulib::PresentInterface> now = ListInterfaces(usb_->context);
    for (const InterfaceChange& change : DiffInterfaces(present_, now))
        targets_->Deliver(change.itf.kind, change.itf.path, change.arrived);
    present_ = std::move(now);
}

bool HotplugWatcher::RegisterDeviceNotification(QObject* window, const dfulib::Guid& interfaceClass) {
    if (!window) return false;
    targets_->Register(window, interfaceClass);
    return true;
}
