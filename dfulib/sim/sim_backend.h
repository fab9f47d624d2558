// The USB backend over the simulator's bus: the library talks to simulated
// devices exactly as it talks to libusb. Like usbfs it refuses, with
// UsbStatus::Failed and without the device seeing it, a control transfer
// carrying more data than its limit (one page unless told otherwise).
#pragma once

#include <atomic>
#include <memory>

#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_clock.h"
#include "dfulib/usb_backend.h"

namespace dfulib::sim {

class SimBackend final : public UsbBackend {
public:
    SimBackend(std::shared_ptr<SimBus> bus, std::shared_ptr<SimClock> clock,
               std::size_t maxControlTransfer = kUsbfsControlLimit);

    UsbStatus Open(std::string_view interfacePath, std::unique_ptr<UsbDevice>* device) override;
    std::vector<PresentInterface> ListInterfaces() override;
    // The bus's plug and unplug events, on the thread that plugs or unplugs.
    std::function<void()> WatchChanges(std::function<void(const InterfaceChange&)> onChange) override;
    bool WaitPoll(std::uint32_t ms, StopSignal& stop) override;
    std::uint64_t NowMs() const override { return clock_->NowUs() / 1000; }
    std::size_t MaxControlTransfer() const override { return maxControlTransfer_; }
    // As Windows' WinUSB, which has no port reset, when told so: the
    // devices still take a reset, but a host must not send one.
    bool CanResetPort() const override { return canResetPort_.load(); }
    void SetCanResetPort(bool can) { canResetPort_.store(can); }

    SimBus& bus() { return *bus_; }
    SimClock& clock() { return *clock_; }

private:
    std::shared_ptr<SimBus> bus_;
    std::shared_ptr<SimClock> clock_;
    const std::size_t maxControlTransfer_;
    std::atomic<bool> canResetPort_{true};
};

}  // namespace dfulib::sim
