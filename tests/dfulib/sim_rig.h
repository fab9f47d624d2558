// The real library over a simulated device, as the device, operation and
// simulator tests use it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dfulib/ascii_text.h"
#include "dfulib/file_fixtures.h"
#include "dfulib/library.h"
#include "dfulib/sim/sim_backend.h"
#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_clock.h"
#include "dfulib/sim/sim_device.h"

namespace dfulib::simtest {

using sim::SimBackend;
using sim::SimBus;
using sim::SimClock;
using sim::SimConfig;
using sim::SimDevice;

struct SimRig {
    explicit SimRig(SimConfig config = SimConfig::Ostrel(), SimClock::Mode mode = SimClock::Mode::Instant,
                    std::uint8_t bus = 1, std::vector<std::uint8_t> ports = {2, 1},
                    std::size_t maxControlTransfer = kUsbfsControlLimit)
        : clock(std::make_shared<SimClock>(mode)), simBus(std::make_shared<SimBus>()) {
        std::string why;
        device = SimDevice::Create(std::move(config), clock, &why);
        if (!device) throw std::runtime_error(why);
        path = ascii::Upper(simBus->Plug(device, bus, std::move(ports)));  // as discovery keeps it
        library = std::make_unique<Library>(std::make_shared<SimBackend>(simBus, clock, maxControlTransfer));
        library->SetDiagnosticSink([this](std::string_view line) { diagnostics.emplace_back(line); });
    }
    // The sink holds `this`.
    SimRig(const SimRig&) = delete;
    SimRig& operator=(const SimRig&) = delete;

    bool Diagnosed(std::string_view part) const {
        return std::any_of(diagnostics.begin(), diagnostics.end(),
                           [&](const std::string& d) { return d.find(part) != std::string::npos; });
    }

    // The memory map as discovery gets it.
    MemoryMap* Map(std::uint32_t* count = nullptr) {
        MemoryMap* map = nullptr;
        std::uint32_t n = 0;
        if (library->DFUPRT_CreateMappingFromDevice(path.c_str(), &map, &n) != kResultOk) return nullptr;
        if (count) *count = n;
        return map;
    }

    // A copy of `image` filtered for `operation` against `entry`, as the
    // sequencer makes one.
    ImageHandle Filtered(ImageHandle image, const MemoryMap& entry, std::uint32_t operation) {
        ImageHandle copy = 0;
        EXPECT_EQ(library->DFUFILES_DuplicateImage(image, &copy), kResultOk);
        library->DFUFILES_FilterImageForOperation(copy, &entry, operation, 0);
        return copy;
    }

    // A path too long for the record leaves DeviceLink empty.
    OperationContext Record(std::uint32_t operation, ImageHandle image) const {
        OperationContext ctx;
        FreshOperationContext(path, operation, image, &ctx);
        return ctx;
    }

    // Polls the status, as the window's timer does but without pause, until
    // the pass is done or failed; then stops it and returns the stop's record.
    OperationContext Finish(OperationHandle& handle) {
        OperationContext ctx{};
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            EXPECT_EQ(library->DFUPRT_GetOperationStatus(handle, &ctx), kResultOk);
            if (ctx.Percent == 100 || ctx.ErrorCode != kResultOk) break;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < guard);
        EXPECT_EQ(library->DFUPRT_StopOperation(handle, &ctx), kResultOk);
        handle = 0;
        return ctx;
    }

    // Launches `record` and runs it to its end.
    OperationContext Run(OperationContext record) {
        OperationHandle handle = 0;
        const DfuResult launched = library->DFUPRT_LaunchOperation(&record, &handle);
        EXPECT_EQ(launched, kResultOk);
        if (launched != kResultOk) {
            record.ErrorCode = launched;
            return record;
        }
        return Finish(handle);
    }

    std::vector<std::string> Log() const {
        std::vector<std::string> out;
        for (const sim::SimRequest& r : device->Log()) out.push_back(sim::Describe(r));
        return out;
    }

    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimBus> simBus;
    std::shared_ptr<SimDevice> device;
    std::string path;
    std::vector<std::string> diagnostics;
    std::unique_ptr<Library> library;  // last: goes first, before what it uses
};

// A pass set up to meet a fault: the demo device, erased already so that
// the write pass gets to its blocks, as `configure` makes it; a 6000-byte
// image at its flash and a copy filtered for `operation`; and `fault`
// switched on once discovery has read the device. What it made is released
// with it (a handle the test released itself is 0 by then).
struct FaultedPass {
    FaultedPass(const std::function<void(SimConfig&)>& configure,
                const std::function<void(sim::SimFaults&)>& fault, std::uint32_t operation)
        : rig(Erased(configure)), map(rig.Map()) {
        if (map == nullptr) return;
        image = rig.library->images().Add(Image{0, false, "", {testing::Element(0x08000000, 6000, 5)}, {}});
        copy = rig.Filtered(image, map[0], operation);
        if (fault) {
            sim::SimFaults faults = rig.device->Faults();
            fault(faults);
            rig.device->SetFaults(faults);
        }
    }
    ~FaultedPass() {
        if (copy != 0) rig.library->DFUFILES_DestroyImage(&copy);
        if (image != 0) rig.library->DFUFILES_DestroyImage(&image);
        if (map != nullptr) rig.library->DFUPRT_DestroyMapping(&map);
    }
    FaultedPass(const FaultedPass&) = delete;
    FaultedPass& operator=(const FaultedPass&) = delete;

    SimRig rig;
    MemoryMap* map = nullptr;
    ImageHandle image = 0;
    ImageHandle copy = 0;

private:
    static SimConfig Erased(const std::function<void(SimConfig&)>& configure) {
        SimConfig config = SimConfig::Ostrel();
        config.fill = 0xFF;
        if (configure) configure(config);
        return config;
    }
};

}  // namespace dfulib::simtest

namespace dfulib::sim {

// The block rule by name, for the tables run under both: in a row's name,
// and where gtest prints the row (found beside the type).
inline const char* NameOf(BlockRule rule) { return rule == BlockRule::Strict ? "Strict" : "Lenient"; }
inline void PrintTo(BlockRule rule, std::ostream* os) { *os << NameOf(rule); }

}  // namespace dfulib::sim
