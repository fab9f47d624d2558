/*
 * Looks simulated devices up on the bus and passes USB calls on to them. Open takes the device and
 * the session it is listed under in one step, then hands out a handle object that shares ownership
 * of the device and sends that session along with its transfers, descriptor reads, claims and
 * resets. A handle thus speaks for one stay on the bus, not for whatever is plugged in later.
 * Waiting goes to the clock and plug events come from the bus, so the backend keeps no device
 * state of its own.
 */
#include "dfulib/sim/sim_backend.h"

#include <atomic>

namespace dfulib::sim {
namespace {

// One counter for all backends in the process, so two handles to one device never share a number;
// the first is 1.
std::atomic<std::uint64_t> g_handles{0};

class SimUsbDevice final : public UsbDevice {
public:
    SimUsbDevice(std::shared_ptr<SimDevice> device, std::uint64_t session, std::size_t maxControlTransfer)
        : device_(std::move(device)), session_(session), handle_(++g_handles), maxControl_(maxControlTransfer) {}
    ~SimUsbDevice() override { device_->Release(handle_); }

    UsbStatus ControlIn(const ControlSetup& setup, std::span<std::uint8_t> data, std::size_t* received,
                        std::uint32_t) override {
        *received = 0;
        // The limit itself still passes: with 4096, a transfer of 4096 bytes goes through and one
        // of 4097 fails.
        if (data.size() > maxControl_) return UsbStatus::Failed;
        return device_->ControlIn(session_, setup, data, received);
    }
    UsbStatus ControlOut(const ControlSetup& setup, std::span<const std::uint8_t> data, std::uint32_t) override {
        if (data.size() > maxControl_) return UsbStatus::Failed;
        return device_->ControlOut(session_, setup, data);
    }
    UsbStatus ReadDeviceDescriptor(std::vector<std::uint8_t>* raw) override {
        return device_->Descriptor(session_, 1, 0, raw);
    }
    UsbStatus ReadConfigDescriptor(std::vector<std::uint8_t>* raw) override {
        return device_->Descriptor(session_, 2, 0, raw);
    }
    UsbStatus ReadStringDescriptor(std::uint8_t index, std::vector<std::uint8_t>* raw) override {
        return device_->Descriptor(session_, 3, index, raw);
    }
    // The claim carries the handle's number, which the destructor gives to Release.
    UsbStatus ClaimInterface(std::uint8_t number) override { return device_->Claim(session_, handle_, number); }
    UsbStatus SetAltSetting(std::uint8_t number, std::uint8_t alternate) override {
        return device_->SetAltSetting(session_, number, alternate);
    }
    UsbStatus Reset() override { return device_->Reset(session_); }

private:
    std::shared_ptr<SimDevice> device_;
    const std::uint64_t session_;
    const std::uint64_t handle_;
    const std::size_t maxControl_;
};

}  // namespace

SimBackend::SimBackend(std::shared_ptr<SimBus> bus, std::shared_ptr<SimClock> clock,
                       std::size_t maxControlTransfer)
    : bus_(std::move(bus)), clock_(std::move(clock)), maxControlTransfer_(maxControlTransfer) {}

UsbStatus SimBackend::Open(std::string_view interfacePath, std::unique_ptr<UsbDevice>* device) {
    std::uint64_t session = 0;
    std::shared_ptr<SimDevice> found = bus_->Find(interfacePath, &session);
    if (!found) return UsbStatus::Gone;
    // Comes before the session check, so a configured open fault is reported even for a device
    // that has just left.
    switch (found->Faults().openFault) {
    case OpenFault::NoPermission: return UsbStatus::NoPermission;
    case OpenFault::Busy: return UsbStatus::Busy;
    case OpenFault::NoDriver: return UsbStatus::NoDriver;
    case OpenFault::None: break;
    }
    if (found->Session() != session || !found->Plugged()) return UsbStatus::Gone;  // changed meanwhile
    *device = std::make_unique<SimUsbDevice>(std::move(found), session, maxControlTransfer_);
    return UsbStatus::Ok;
}

std::vector<PresentInterface> SimBackend::ListInterfaces() { return bus_->Interfaces(); }

std::function<void()> SimBackend::WatchChanges(std::function<void(const InterfaceChange&)> onChange) {
    const int id = bus_->AddListener([onChange = std::move(onChange)](const SimBusEvent& e) {
        onChange(InterfaceChange{{e.path, e.kind}, e.arrived});
    });
    // Holds the bus itself, so it may be called after the backend is gone; until then the listener
    // stays registered.
    return [bus = bus_, id] { bus->RemoveListener(id); };
}

bool SimBackend::WaitPoll(std::uint32_t ms, StopSignal& stop) { return clock_->Sleep(ms, stop); }

}  // namespace dfulib::sim
