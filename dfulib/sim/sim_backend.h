// The USB backend over the simulator's bus: the library talks to simulated
// devices exactly as it talks to libusb.
#pragma once

#include <memory>

#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_clock.h"
#include "dfulib/usb_backend.h"

namespace dfulib::sim {

class SimBackend final : public UsbBackend {
public:
    SimBackend(std::shared_ptr<SimBus> bus, std::shared_ptr<SimClock> clock);

    UsbStatus Open(std::string_view interfacePath, std::unique_ptr<UsbDevice>* device) override;
    std::vector<PresentInterface> ListInterfaces() override;
    bool WaitPoll(std::uint32_t ms, StopSignal& stop) override;
    std::uint64_t NowMs() const override { return clock_->NowUs() / 1000; }

    SimBus& bus() { return *bus_; }
    SimClock& clock() { return *clock_; }

private:
    std::shared_ptr<SimBus> bus_;
    std::shared_ptr<SimClock> clock_;
};

}  // namespace dfulib::sim
