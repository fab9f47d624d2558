// --demo[=N|FILE,...]: simulated devices in place of USB, so the command can
// be tried (and shown) without hardware, at bus 1 port k, on the real-time
// clock. N of them are the window's demo device (SimConfig::Ostrel: target
// "ostrel", three memories, a ROM loader's timing), each with its own serial
// number, 000000000001, 000000000002, ...; one per FILE is the device its
// text configures (ParseSimConfig: a plain DFU device, a unit running its
// application, ...).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/environment.h"
#include "cli/wakeup.h"

namespace dfulib::sim {
class SimBus;
class SimDevice;
class SimClock;
}  // namespace dfulib::sim

namespace kvxflash {

class DemoBus {
public:
    // Null, with the reason, when a device cannot be made (a FILE that
    // cannot be read or configures none).
    static std::unique_ptr<DemoBus> Create(int count, std::string* why);
    static std::unique_ptr<DemoBus> FromFiles(const std::vector<std::string>& files, std::string* why);
    ~DemoBus();
    DemoBus(const DemoBus&) = delete;
    DemoBus& operator=(const DemoBus&) = delete;

    // Its changes are heard through it (UsbBackend::WatchChanges).
    std::shared_ptr<dfulib::UsbBackend> backend() const { return backend_; }

    // Every device plugged in now.
    void PlugAll();
    // For --wait: the first device now, each next one `period` after the
    // one before, on a thread of its own that ends with the bus.
    void PlugOneByOne(std::chrono::milliseconds period);

private:
    DemoBus() = default;
    void Plug(std::size_t index);

    std::shared_ptr<dfulib::sim::SimClock> clock_;
    std::shared_ptr<dfulib::sim::SimBus> bus_;
    std::shared_ptr<dfulib::UsbBackend> backend_;
    std::vector<std::shared_ptr<dfulib::sim::SimDevice>> devices_;
    Wakeup stop_;
    std::thread plugger_;
};

}  // namespace kvxflash
