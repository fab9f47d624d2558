/*
 * Builds a set of simulated DFU devices and the USB backend through which the rest of the program
 * sees them. Both factories make one clock, bus and backend and then the devices, which stay
 * unplugged until PlugAll or PlugOneByOne puts them on the bus. PlugOneByOne works on its own
 * thread, which the destructor interrupts and joins.
 */
#include "cli/demo_bus.h"

#include "dfulib/dfu_file.h"
#include "dfulib/reason_format.h"
#include "dfulib/sim/sim_backend.h"
#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_device.h"

namespace kvxflash {

// One device that cannot be made gives up the whole set: the partly built bus is destroyed on
// return and `why` keeps the reason.
std::unique_ptr<DemoBus> DemoBus::Create(int count, std::string* why) {
    std::unique_ptr<DemoBus> demo(new DemoBus());
    demo->clock_ = std::make_shared<dfulib::sim::SimClock>(dfulib::sim::SimClock::Mode::RealTime);
    demo->bus_ = std::make_shared<dfulib::sim::SimBus>();
    demo->backend_ = std::make_shared<dfulib::sim::SimBackend>(demo->bus_, demo->clock_);
    for (int k = 1; k <= count; ++k) {
        dfulib::sim::SimConfig config = dfulib::sim::SimConfig::Ostrel();
        config.serial = dfulib::Printf("%012d", k);
        auto device = dfulib::sim::SimDevice::Create(config, demo->clock_, why);
        if (!device) return nullptr;
        demo->devices_.push_back(std::move(device));
    }
    return demo;
}

std::unique_ptr<DemoBus> DemoBus::FromFiles(const std::vector<std::string>& files, std::string* why) {
    // With a count of 0 the device loop does not run, so this only sets up clock, bus and backend
    // and cannot return null.
    std::unique_ptr<DemoBus> demo = Create(0, why);
    for (const std::string& file : files) {
        std::vector<std::uint8_t> bytes;
        // Each failure below puts the file's name before the reason already in `why`, so `why`
        // must not be null here.
        if (dfulib::ReadFileBytes(file, 1 << 20, &bytes, why) != dfulib::DfuFileRead::kOk) {
            *why = file + ": " + *why;
            return nullptr;
        }
        dfulib::sim::SimConfig config;
        if (!dfulib::sim::ParseSimConfig(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                         &config, why)) {
            *why = file + ": " + *why;
            return nullptr;
        }
        auto device = dfulib::sim::SimDevice::Create(config, demo->clock_, why);
        if (!device) {
            *why = file + ": " + *why;
            return nullptr;
        }
        demo->devices_.push_back(std::move(device));
    }
    return demo;
}

DemoBus::~DemoBus() {
    // The thread uses `this`, so it has to end before the members go; destroying a joinable
    // std::thread would also terminate the program.
    if (plugger_.joinable()) {
        stop_.Interrupt();
        plugger_.join();
    }
}

void DemoBus::Plug(std::size_t index) {
    // Ports count from 1: index 0 goes to port 1, index 2 to port 3.
    bus_->Plug(devices_[index], 1, {static_cast<std::uint8_t>(index + 1)});
}

void DemoBus::PlugAll() {
    for (std::size_t i = 0; i < devices_.size(); ++i) Plug(i);
}

void DemoBus::PlugOneByOne(std::chrono::milliseconds period) {
    // Call this at most once for a bus, since assigning over a thread that is still joinable
    // terminates the program.
    plugger_ = std::thread([this, period] {
        const Wakeup::Count start = stop_.Now();
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            // The first device does not wait. With three devices and a period of 2 s they appear
            // at about 0, 2 and 4 s, unless the interrupt count moves on from `start`.
            if (i > 0 && stop_.Wait(start, period, false).interrupts != start.interrupts) return;
            Plug(i);
        }
    });
}

}  // namespace kvxflash
