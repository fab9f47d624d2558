// The windows registered for device-change events, and the delivery of one
// change to each of them whose registration names the interface's class.
// Delivery may come from any thread (a libusb event thread, an operation
// thread of the simulator); each event is queued to the window's thread.
// A registration ends with its window, as a system notification handle does.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dfulib/records.h"
#include "dfulib/usb_backend.h"

class QObject;

class DeviceEventTargets : public std::enable_shared_from_this<DeviceEventTargets> {
public:
    // Create through make_shared: a registration follows its window's
    // destruction through a weak reference to this list.
    DeviceEventTargets() = default;

    void Register(QObject* window, const dfulib::Guid& interfaceClass);
    // Queues DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE for `path` to
    // every window registered for the class of `kind`.
    void Deliver(dfulib::InterfaceKind kind, const std::string& path, bool arrived);
    // No window receives anything from here on.
    void Clear();

    static const dfulib::Guid& ClassOf(dfulib::InterfaceKind kind);

private:
    void Forget(QObject* window);

    struct Registration {
        QObject* window;
        dfulib::Guid interfaceClass;
    };
    // Held while an event is posted, so a window cannot finish being
    // destroyed in the middle of a post to it.
    std::mutex mutex_;
    std::vector<Registration> registrations_;
};
