#include "device/hotplug_watcher.h"

#include "device/device_event_targets.h"
#include "dfulib/interface_diff.h"

HotplugWatcher::HotplugWatcher(std::shared_ptr<dfulib::UsbBackend> backend, Mode preferred,
                               std::chrono::milliseconds rescanPeriod)
    : backend_(std::move(backend)), targets_(std::make_shared<DeviceEventTargets>()) {
    if (preferred == Mode::Hotplug) {
        endWatch_ = backend_->WatchChanges([targets = targets_](const dfulib::InterfaceChange& change) {
            targets->Deliver(change.itf.kind, change.itf.path, change.arrived);
        });
        if (endWatch_) {
            mode_ = Mode::Hotplug;
            return;
        }
    }
    // What is present at start is no change: the window's first discovery sees it.
    present_ = backend_->ListInterfaces();
    timer_.setInterval(rescanPeriod);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Rescan(); });
    timer_.start();
}

HotplugWatcher::~HotplugWatcher() {
    timer_.stop();
    if (endWatch_) endWatch_();
    targets_->Clear();
}

void HotplugWatcher::Rescan() {
    std::vector<dfulib::PresentInterface> now = backend_->ListInterfaces();
    for (const dfulib::InterfaceChange& change : dfulib::DiffInterfaces(present_, now))
        targets_->Deliver(change.itf.kind, change.itf.path, change.arrived);
    present_ = std::move(now);
}

bool HotplugWatcher::RegisterDeviceNotification(QObject* window, const dfulib::Guid& interfaceClass) {
    if (!window) return false;
    targets_->Register(window, interfaceClass);
    return true;
}
