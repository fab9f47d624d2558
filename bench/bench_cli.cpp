// kvx-flash's own figures: the whole command (RunFlashCommand, as the
// program runs it) writing one container into simulated devices with the
// timing of a 32-bit microcontroller's ROM loader (SimTiming::Realistic) on
// the real-time clock, verification on:
//
//   one device    wall time divided by what the device itself takes: the
//                 sum of the poll time-outs it asked for plus the bus time of
//                 its read-back (every UPLOAD: the reads before erasing and
//                 writing and the verification). Target: at most 1.15.
//   N devices     the same file into N devices with --all (default 8), wall
//                 time divided by the one device's. Target: at most 1.3.
//   read-out      `kvx-flash read` of a whole demo device (1.75 MiB) into a
//                 new container, wall time divided by what the device takes
//                 (the bus time of every byte it sent and the poll time-outs
//                 of its address commands). Target: at most 1.15.
//
// Usage: bench_cli [--kib N] [--devices N]
// With the defaults (256 KiB, eight devices) it takes about 45 s.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/demo_bus.h"
#include "cli/flash_command.h"
#include "dfulib/dfu_file.h"
#include "dfulib/reason_format.h"
#include "dfulib/sim/sim_backend.h"
#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_device.h"

namespace {

using namespace dfulib::sim;
using Clock = std::chrono::steady_clock;

struct Run {
    int status = -1;
    double wallMs = 0;
    std::vector<SimStats> stats;
};

Run Command(int devices, const std::vector<std::string>& args) {
    Run run;
    auto clock = std::make_shared<SimClock>(SimClock::Mode::RealTime);
    auto bus = std::make_shared<SimBus>();
    std::vector<std::shared_ptr<SimDevice>> plugged;
    for (int k = 1; k <= devices; ++k) {
        SimConfig config = SimConfig::Ostrel();
        config.serial = dfulib::Printf("BENCH%04d", k);
        std::string why;
        auto device = SimDevice::Create(config, clock, &why);
        if (!device) {
            std::fprintf(stderr, "simulated device: %s\n", why.c_str());
            return run;
        }
        bus->Plug(device, 1, {static_cast<std::uint8_t>(k)});
        plugged.push_back(device);
    }
    std::ostringstream out;
    std::ostringstream err;
    kvxflash::Environment env;
    env.out = &out;
    env.err = &err;
    env.backend = std::make_shared<SimBackend>(bus, clock);
    env.watchChanges = kvxflash::WatchSimBus(bus);

    const auto start = Clock::now();
    run.status = kvxflash::RunFlashCommand(args, env);
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (run.status != 0) std::fprintf(stderr, "kvx-flash ended with %d:\n%s%s", run.status, out.str().c_str(), err.str().c_str());
    for (const auto& device : plugged) run.stats.push_back(device->Stats());
    return run;
}

// What the device itself takes: its poll time-outs and the bus time of what
// it sent back.
double DeviceMs(const SimStats& s) {
    const double readBackMs = static_cast<double>(s.uploadBytes) / 1024.0 *
                              SimTiming::Realistic().busUsPerKib / 1000.0;
    return static_cast<double>(s.pollTimeoutMs) + readBackMs;
}

}  // namespace

int main(int argc, char** argv) {
    // The simulated bus spends its time in one sleep per block; the kernel's
    // default timer slack (50 us, inherited by every thread made from here)
    // would add itself to each of a read-out's thousand sleeps and be
    // counted against the host.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::uint32_t kib = 256;
    int devices = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kib" && i + 1 < argc) {
            kib = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else if (arg == "--devices" && i + 1 < argc) {
            devices = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_cli [--kib N] [--devices N]\n");
            return 2;
        }
    }

    dfulib::DfuFile container;
    dfulib::DfuTarget target;
    target.name = "bench";
    target.named = true;
    dfulib::ImageElement element;
    element.address = 0x08000000;
    element.data.resize(std::size_t{kib} * 1024);
    std::uint32_t x = 0x12345678;
    for (auto& b : element.data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    target.elements.push_back(element);
    container.targets.push_back(target);
    const std::vector<std::uint8_t> bytes = dfulib::BuildDfuFile(container);
    const std::string file = "/tmp/bench_cli_" + std::to_string(::getpid()) + ".dfu";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));

    std::printf("kvx-flash, %u KiB, ROM-loader timing, verified\n", kib);
    const Run one = Command(1, {"write", "--all", file});
    const Run many = Command(devices, {"write", "--all", file});
    std::remove(file.c_str());
    const std::string saved = "/tmp/bench_cli_read_" + std::to_string(::getpid()) + ".dfu";
    const Run read = Command(1, {"read", "-o", saved});
    std::remove(saved.c_str());
    if (one.status != 0 || many.status != 0 || read.status != 0 || one.stats.empty() || read.stats.empty()) return 1;

    const double deviceMs = DeviceMs(one.stats[0]);
    const double ratioOne = one.wallMs / deviceMs;
    std::printf("  one device:   wall %.0f ms; the device's poll time-outs %llu ms + read-back %.0f ms = %.0f ms;"
                " ratio %.3f (target <= 1.15) %s\n",
                one.wallMs, static_cast<unsigned long long>(one.stats[0].pollTimeoutMs),
                deviceMs - static_cast<double>(one.stats[0].pollTimeoutMs), deviceMs, ratioOne,
                ratioOne <= 1.15 ? "ok" : "MISSED");
    const double ratioMany = many.wallMs / one.wallMs;
    std::printf("  %d devices:    wall %.0f ms, --all; ratio to one device %.3f (target <= 1.3) %s\n", devices,
                many.wallMs, ratioMany, ratioMany <= 1.3 ? "ok" : "MISSED");
    const double readMs = DeviceMs(read.stats[0]);
    const double ratioRead = read.wallMs / readMs;
    std::printf("  read-out:     wall %.0f ms for %llu bytes; the device's bus time and poll time-outs %.0f ms;"
                " ratio %.3f (target <= 1.15) %s\n",
                read.wallMs, static_cast<unsigned long long>(read.stats[0].uploadBytes), readMs, ratioRead,
                ratioRead <= 1.15 ? "ok" : "MISSED");
    return ratioOne <= 1.15 && ratioMany <= 1.3 && ratioRead <= 1.15 ? 0 : 1;
}
