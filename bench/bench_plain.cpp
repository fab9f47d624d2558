// kvx-flash with plain DFU 1.1 devices and units in run-time mode: the whole
// command (RunFlashCommand) on simulated devices, the real-time clock and a
// full-speed bus (about 1 MB/s of control-transfer data):
//
//   first write   a file into a partition of a manifestation-tolerant device
//                 that does not hold it, without read-back: wall time divided
//                 by what the device asks for (the poll time-outs it answered
//                 and the bus time of every transfer). Target: at most 1.05.
//   read-back     the same write with verification: what it adds to the wall
//                 time, divided by the bus time of the upload it adds.
//                 Target: at most 1.0 (plus 2 % for the scheduler).
//   unchanged     the same write into a partition that holds the file: wall
//                 time divided by the first write's. Target: at most 0.1.
// Two devices: a microcontroller's plain loader (a keyboard's or a radio's)
// with its ROM-loader timing (SimTiming::Realistic, a 100 ms poll time-out
// per 2 KiB block), and a U-Boot-like gadget (SimTiming::PlainFlash, 4 ms
// per 4 KiB block, as fast as the bus). The first write's and the
// read-back's targets hold for both; the unchanged one for the loader, since
// a gadget that programs as fast as the bus carries cannot read a partition
// in a tenth of the time it writes it (its figure is shown).
//   switch        a unit in run-time mode that comes back in DFU mode 300 ms
//                 after DETACH: the time from its arrival to the first
//                 DFU-mode request it receives, median over the runs.
//                 Target: at most 100 ms.
//   memory        256 MiB written, hashed for the log, read back and compared,
//                 on the instant clock (the bus takes no real time), in a
//                 child process of its own: its peak resident memory.
//                 Target: under 64 MiB.
//
// Usage: bench_plain [--kib N] [--runs N] [--mib N]   (defaults 512, 10, 256,
// at least 65, since the simulator keeps smaller partitions in memory of its
// own; about a minute and a half).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/flash_command.h"
#include "dfulib/sim/sim_backend.h"
#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_device.h"

namespace {

using namespace dfulib::sim;
using Clock = std::chrono::steady_clock;

// Deterministic bytes, written in pieces so that a large file never sits in
// memory whole.
void WriteFile(const std::string& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::uint32_t x = 0x12345678;
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        for (std::size_t i = 0; i < n; ++i) {
            x = x * 1664525u + 1013904223u;
            chunk[i] = static_cast<char>(x >> 24);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

struct Bench {
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    std::shared_ptr<SimDevice> device;

    Bench(SimConfig config, SimClock::Mode mode) : clock(std::make_shared<SimClock>(mode)) {
        std::string why;
        device = SimDevice::Create(std::move(config), clock, &why);
        if (!device) {
            std::fprintf(stderr, "simulated device: %s\n", why.c_str());
            std::exit(1);
        }
        bus->Plug(device, 1, {1});
    }

    struct Run {
        int status = -1;
        double wallMs = 0;
        SimStats stats;  // what this run cost the device
    };
    Run Command(const std::vector<std::string>& args) {
        std::ostringstream out;
        std::ostringstream err;
        kvxflash::Environment env;
        env.out = &out;
        env.err = &err;
        env.backend = std::make_shared<SimBackend>(bus, clock);
        const SimStats before = device->Stats();
        Run run;
        const auto start = Clock::now();
        run.status = kvxflash::RunFlashCommand(args, env);
        run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        run.stats = device->Stats() - before;
        if (run.status != 0)
            std::fprintf(stderr, "kvx-flash ended with %d:\n%s%s", run.status, out.str().c_str(), err.str().c_str());
        return run;
    }
};

// What the device asked for: its poll time-outs and the bus time of its data.
double DeviceMs(const SimStats& s) { return static_cast<double>(s.pollTimeoutMs) + static_cast<double>(s.busUs) / 1000.0; }

SimConfig Loader(std::uint64_t capacity, SimTiming timing, std::uint16_t transferSize) {
    SimConfig config = SimConfig::Plain();
    config.partitions = {{"firmware", capacity}};
    config.timing = timing;
    config.transferSize = transferSize;
    return config;
}

struct Figures {
    double first = 0, readBack = 0, unchanged = 0;
};


// Which targets a device's figures are held to.
struct Targets {
    bool readBack = true;
    bool unchanged = true;
};

const char* Judged(bool asked, bool met) { return !asked ? "(shown)" : met ? "ok" : "MISSED"; }

// True when every target asked of the device is met.
bool Writes(const char* title, SimConfig config, const std::string& file, Targets targets) {
    Bench bench(std::move(config), SimClock::Mode::RealTime);
    const Bench::Run first = bench.Command({"write", "--no-verify", file + "@firmware"});
    bench.device->LoadPartition(0, std::vector<std::uint8_t>(16, 0));  // differs from the first block on
    const Bench::Run verified = bench.Command({"write", file + "@firmware"});
    const Bench::Run unchanged = bench.Command({"write", file + "@firmware"});
    if (first.status != 0 || verified.status != 0 || unchanged.status != 0) std::exit(1);
    Figures f;
    f.first = first.wallMs / DeviceMs(first.stats);
    const double addedBusMs = static_cast<double>(verified.stats.busUs - first.stats.busUs) / 1000.0;
    f.readBack = (verified.wallMs - first.wallMs) / addedBusMs;
    f.unchanged = unchanged.wallMs / first.wallMs;
    const bool firstOk = f.first <= 1.05;
    const bool readBackOk = f.readBack <= 1.02;
    const bool unchangedOk = f.unchanged <= 0.1 && unchanged.stats.dataBlocks == 0;
    std::printf("  %s\n", title);
    std::printf("    first write:  wall %.0f ms; the device asked %llu ms of poll time-outs + %.0f ms of bus = %.0f ms;"
                " ratio %.3f (target <= 1.05) %s\n",
                first.wallMs, static_cast<unsigned long long>(first.stats.pollTimeoutMs),
                static_cast<double>(first.stats.busUs) / 1000.0, DeviceMs(first.stats), f.first,
                Judged(true, firstOk));
    std::printf("    read-back:    adds %.0f ms to the write for %.0f ms of upload bus time; ratio %.3f (target <= 1.0,"
                " 2 %% for the scheduler) %s\n",
                verified.wallMs - first.wallMs, addedBusMs, f.readBack, Judged(targets.readBack, readBackOk));
    std::printf("    unchanged:    wall %.0f ms, %llu blocks downloaded; x first write %.3f (target <= 0.1) %s\n",
                unchanged.wallMs, static_cast<unsigned long long>(unchanged.stats.dataBlocks), f.unchanged,
                Judged(targets.unchanged, unchangedOk));
    return firstOk && (!targets.readBack || readBackOk) && (!targets.unchanged || unchangedOk);
}

// Milliseconds from the unit's arrival in DFU mode to the first DFU-mode
// request it received.
double SwitchLatency(const std::string& file) {
    SimConfig config = Loader(64 * 1024, SimTiming::PlainFlash(), 4096);
    config.startMode = SimMode::Runtime;
    config.runtime.returnMs = 300;
    Bench bench(std::move(config), SimClock::Mode::RealTime);
    const Bench::Run run = bench.Command({"write", file + "@firmware"});
    if (run.status != 0) std::exit(1);
    const std::uint64_t appeared = bench.device->AppearedAtUs();
    for (const SimRequest& request : bench.device->Log())
        if (request.atUs >= appeared && (request.bmRequestType & 0x60) == 0x20) return static_cast<double>(request.atUs - appeared) / 1000.0;
    std::exit(1);
}

// The peak resident memory of a child process that writes, hashes, reads
// back and compares `file` (`mib` MiB) into a device of that size; -1 when
// it failed.
long PeakKib(const std::string& file, std::uint64_t mib) {
    const pid_t child = ::fork();
    if (child == 0) {
        SimConfig config = Loader(mib << 20, SimTiming{}, 4096);
        config.logLimit = 0;  // the simulator's own record is no part of the host's memory
        Bench bench(std::move(config), SimClock::Mode::Instant);
        const std::string log = file + ".log";
        const Bench::Run run = bench.Command({"write", "--log", log, file + "@firmware"});
        std::remove(log.c_str());
        std::_Exit(run.status == 0 && run.stats.dataBlocks == (mib << 20) / 4096 ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    // As bench_cli: the kernel's timer slack would add itself to every one
    // of the bus's sleeps.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::uint32_t kib = 512;
    int runs = 10;
    std::uint64_t mib = 256;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kib" && i + 1 < argc) {
            kib = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::stoi(argv[++i]));
        } else if (arg == "--mib" && i + 1 < argc) {
            // The simulator keeps 64 MiB and less in memory of its own.
            mib = std::max<std::uint64_t>(65, std::stoull(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_plain [--kib N] [--runs N] [--mib N]\n");
            return 2;
        }
    }
    const std::string stem = "/tmp/bench_plain_" + std::to_string(::getpid());
    const std::string file = stem + ".bin";
    WriteFile(file, std::uint64_t{kib} * 1024 - 100);  // a short last block

    std::printf("kvx-flash, plain DFU device, %u KiB into one partition\n", kib);
    const bool loader = Writes("a microcontroller's loader (100 ms poll time-out per 2 KiB block)",
                               Loader(std::uint64_t{kib} * 1024, SimTiming::Realistic(), 2048), file,
                               Targets{true, true});
    const bool gadget = Writes("a U-Boot-like gadget (4 ms per 4 KiB block)",
                               Loader(std::uint64_t{kib} * 1024, SimTiming::PlainFlash(), 4096), file,
                               Targets{true, false});

    std::vector<double> latencies;
    const std::string small = stem + "_small.bin";
    WriteFile(small, 4096);
    for (int k = 0; k < runs; ++k) latencies.push_back(SwitchLatency(small));
    std::remove(small.c_str());
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const bool switchOk = median <= 100;
    std::printf("  switch:       a unit back in DFU mode 300 ms after DETACH; its arrival to the first DFU-mode"
                " request median %.1f ms, max %.1f ms over %d runs (target <= 100 ms) %s\n",
                median, latencies.back(), runs, switchOk ? "ok" : "MISSED");

    const std::string large = stem + "_large.bin";
    WriteFile(large, mib << 20);
    const long peak = PeakKib(large, mib);
    std::remove(large.c_str());
    std::remove(file.c_str());
    const bool memoryOk = peak >= 0 && peak < 64 * 1024;
    std::printf("  memory:       %llu MiB written, hashed, read back and compared; peak resident %.1f MiB"
                " (target < 64 MiB) %s\n",
                static_cast<unsigned long long>(mib), static_cast<double>(peak) / 1024.0, memoryOk ? "ok" : "MISSED");
    return loader && gadget && switchOk && memoryOk ? 0 : 1;
}
