// kvx-flash run in-process on a simulated bus through the real library:
// devices plugged at bus 1, port k, the command's streams captured, and
// Ctrl-C as the test's own call.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/demo_bus.h"
#include "cli/device_report.h"
#include "cli/flash_command.h"
#include "dfulib/file_fixtures.h"
#include "dfulib/sim/sim_backend.h"
#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_clock.h"
#include "dfulib/sim/sim_device.h"
#include "platform/utf8_path.h"
#include "support/table_rows.h"

namespace kvxflash::testing {

using dfulib::sim::SimClock;
using dfulib::sim::SimConfig;
using dfulib::sim::SimDevice;
using dfulib::testing::Pattern;
using dfulib::testing::TempDir;

// The bases of alternates 0, 1 and 2 of the simulated device, in that order. An image meant to fit
// must pair each base with its own alternate.
inline constexpr std::uint32_t kFlash = 0x08000000;
inline constexpr std::uint32_t kData = 0x90000000;
// Does not adjoin kData: that memory is 64 x 4 KiB and ends at 0x90040000.
inline constexpr std::uint32_t kFiles = 0x90100000;

// A target of one element of Pattern(size, seed) bytes.
struct TargetSpec {
    std::uint8_t alternate;
    std::uint32_t address;
    std::size_t size;
    // Different seeds let a test tell images apart, and the same size and seed make the same bytes
    // again for Holds.
    std::uint8_t seed;
};

// Keeps the targets in the order given. Messages number images by that position from 0, not by
// alternate: the second target is image 1 even when its alternate is 5.
inline std::vector<std::uint8_t> Container(const std::vector<TargetSpec>& targets, std::uint16_t vid = 0xFFFF,
                                           std::uint16_t pid = 0xFFFF) {
    dfulib::DfuFile file;
    file.idVendor = vid;
    file.idProduct = pid;
    for (const TargetSpec& t : targets) {
        dfulib::DfuTarget target;
        target.alternate = t.alternate;
        target.named = true;
        target.name = "test";
        target.elements.push_back({t.address, Pattern(t.size, t.seed)});
        file.targets.push_back(target);
    }
    return dfulib::BuildDfuFile(file);
}

// Names the cases of a table by their `name` field.
using CaseName = table_rows::ByName;

// Returns a configuration of its own, which a test may alter freely before plugging it.
inline SimConfig Device(const std::string& serial) {
    SimConfig config = SimConfig::Ostrel();
    config.serial = serial;
    return config;
}

class FlashRig {
public:
    // One clock serves the backend and every device made here, so they share the same time.
    explicit FlashRig(SimClock::Mode mode = SimClock::Mode::Instant)
        : clock(std::make_shared<SimClock>(mode)), bus(std::make_shared<dfulib::sim::SimBus>()) {
        // The environment points at the rig's own streams, and the callback below holds `this`, so
        // the rig must outlive any run started on it.
        env.out = &out;
        env.err = &err;
        env.backend = std::make_shared<dfulib::sim::SimBackend>(bus, clock);
        env.statusPeriod = std::chrono::milliseconds(1);
        // A run may report from another thread while the test waits, so `done_` is only touched
        // under the mutex.
        env.onDeviceDone = [this](const DeviceReport& report) {
            std::lock_guard lock(mutex_);
            done_.push_back(report);
            cv_.notify_all();
        };
    }

    // A device made now; plugged in at port `port` when `plug` is true.
    std::shared_ptr<SimDevice> Make(SimConfig config) {
        std::string why;
        auto device = SimDevice::Create(std::move(config), clock, &why);
        // A configuration the simulator rejects stops the test here with the reason, instead of
        // handing on a null device.
        if (!device) throw std::runtime_error(why);
        return device;
    }
    std::shared_ptr<SimDevice> Plug(SimConfig config, std::uint8_t port) {
        auto device = Make(std::move(config));
        Plug(device, port);
        return device;
    }
    // For a device made earlier, when the moment of arrival matters. Port 2 here shows as location
    // 1-2.
    std::string Plug(const std::shared_ptr<SimDevice>& device, std::uint8_t port) {
        return bus->Plug(device, 1, {port});
    }

    // Blocks until the command ends and returns its exit status. Output adds up over several runs
    // unless the test clears the streams in between.
    int Run(const std::vector<std::string>& args) { return RunFlashCommand(args, env); }

    // Blocks until `count` devices have been reported; false after `bound`.
    bool WaitForDone(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(30)) {
        // `count` is the total since the rig was made. The condition is checked before sleeping,
        // so reports that came in earlier are not missed.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return done_.size() >= count; });
    }
    // Returns a copy, since a run may still be adding reports.
    std::vector<DeviceReport> Done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

    // Throws when the file is missing or is not valid JSON.
    static nlohmann::json ReadJson(const std::string& path) {
        std::ifstream in(platform::Utf8Path(path));
        return nlohmann::json::parse(in);
    }

    std::shared_ptr<SimClock> clock;
    std::shared_ptr<dfulib::sim::SimBus> bus;
    std::ostringstream out;
    std::ostringstream err;
    Environment env;
    TempDir dir;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<DeviceReport> done_;
};

// The device's memory holds Pattern(size, seed) at `address`.
inline bool Holds(const SimDevice& device, std::uint8_t alternate, std::uint32_t address, std::size_t size,
                  std::uint8_t seed) {
    // Memory that cannot be read counts as not holding the pattern.
    const auto memory = device.ReadFlash(alternate, address, size);
    return memory && *memory == Pattern(size, seed);
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(platform::Utf8Path(path), std::ios::binary);
    std::string text;
    // The last block is usually short: a 5000-byte file gives 4096 bytes, then a failed read that
    // still brought 904, which the gcount test keeps. The next read brings 0 and ends the loop. A
    // file that cannot be opened gives empty text.
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
    return text;
}

// Matches the prefix only at the very start of each description, over the device's whole log.
inline std::size_t CountRequests(const SimDevice& device, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& request : device.Log())
        if (dfulib::sim::Describe(request).rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace kvxflash::testing
