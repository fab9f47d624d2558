// Device-change events of the simulated bus: every plug and unplug of a
// simulated DFU or HID device reaches the registered windows exactly as a
// real one does through the hotplug watcher, with the path discovery lists.
#pragma once

#include <memory>

#include "device/device_notifier.h"

class DeviceEventTargets;

namespace dfulib::sim {
class SimBus;
}

class SimDeviceNotifier final : public DeviceNotifier {
public:
    explicit SimDeviceNotifier(std::shared_ptr<dfulib::sim::SimBus> bus);
    ~SimDeviceNotifier() override;
    SimDeviceNotifier(const SimDeviceNotifier&) = delete;
    SimDeviceNotifier& operator=(const SimDeviceNotifier&) = delete;

    bool RegisterDeviceNotification(QObject* window, const dfulib::Guid& interfaceClass) override;

private:
    std::shared_ptr<dfulib::sim::SimBus> bus_;
    // Shared with the bus's listener: a plug event already on its way on
    // another thread may still reach it after this notifier is gone.
    std::shared_ptr<DeviceEventTargets> targets_;
    int listener_ = 0;
};
