#include "device/device_event_targets.h"

#include <QCoreApplication>
#include <QObject>

#include <algorithm>

#include "device/device_change_event.h"
#include "dfulib/device_path.h"

void DeviceEventTargets::Register(QObject* window, const dfulib::Guid& interfaceClass) {
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back({window, interfaceClass});
    }
    // QObject::destroyed is emitted on the window's thread at the start of its
    // last destructor, before Qt drops the events still queued to it.
    std::weak_ptr<DeviceEventTargets> self = weak_from_this();
    // The direct connection runs Forget inside the window's destructor, which waits there if a
    // Deliver holds the lock. The weak reference lets a window outlive this list; the handler then
    // does nothing.
    QObject::connect(
        window, &QObject::destroyed, window,
        [self, window] {
            if (auto targets = self.lock()) targets->Forget(window);
        },
        Qt::DirectConnection);
}

void DeviceEventTargets::Deliver(dfulib::InterfaceKind kind, const std::string& path, bool arrived) {
    const dfulib::Guid& interfaceClass = ClassOf(kind);
    std::lock_guard lock(mutex_);
    for (const Registration& r : registrations_) {
        if (!(r.interfaceClass == interfaceClass)) continue;
        DeviceBroadcastInterface record;
        record.dbch_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record.dbcc_classguid = interfaceClass;
        record.dbcc_name = path;
        // postEvent takes ownership of the event and only queues it, so no window's handler runs
        // while the lock is held. The record is built anew for each window because it is moved
        // into the event.
        QCoreApplication::postEvent(
            r.window, new DeviceChangeEvent(arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, std::move(record)));
    }
}

void DeviceEventTargets::Clear() {
    std::lock_guard lock(mutex_);
    registrations_.clear();
}

// The window registers for the DFU-mode and HID classes only: a unit
// running its application is not one it can write.
const dfulib::Guid& DeviceEventTargets::ClassOf(dfulib::InterfaceKind kind) { return dfulib::ClassGuidOf(kind); }

void DeviceEventTargets::Forget(QObject* window) {
    std::lock_guard lock(mutex_);
    // Removes every entry of the window, which may be registered for both classes.
    registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                        [window](const Registration& r) { return r.window == window; }),
                         registrations_.end());
}
