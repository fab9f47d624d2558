/*
 * Forwards the simulated bus's events to the registered windows through a listener that lasts as
 * long as this object.
 */
#include "device/sim_device_notifier.h"

#include "device/device_event_targets.h"
#include "dfulib/sim/sim_bus.h"

SimDeviceNotifier::SimDeviceNotifier(std::shared_ptr<dfulib::sim::SimBus> bus)
    : bus_(std::move(bus)), targets_(std::make_shared<DeviceEventTargets>()) {
    // Captures the list itself and not this, so a late call never touches a destroyed notifier.
    listener_ = bus_->AddListener([targets = targets_](const dfulib::sim::SimBusEvent& event) {
        targets->Deliver(event.kind, event.path, event.arrived);
    });
}

SimDeviceNotifier::~SimDeviceNotifier() {
    bus_->RemoveListener(listener_);
    // Emptied after the listener is removed, so an event still in flight finds no window.
    targets_->Clear();
}

bool SimDeviceNotifier::RegisterDeviceNotification(QObject* window, const dfulib::Guid& interfaceClass) {
    if (!window) return false;
    targets_->Register(window, interfaceClass);
    return true;
}
