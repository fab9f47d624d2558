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
//   --wait arrival  `kvx-flash write --wait` on an empty bus, devices plugged
//                 in one after another at 137 ms (every phase of the 500 ms
//                 rescan period): the time from each plug-in to the first
//                 request the device receives, median over the arrivals,
//                 with the bus's arrival events heard through the backend.
//                 Target: at most 50 ms. The same with a backend deaf to
//                 events (listing the bus only) is shown beside it.
//
// Usage: bench_cli [--kib N] [--devices N] [--arrivals N] [--only wait]
// With the defaults (256 KiB, eight devices, 20 arrivals) it takes about 55 s.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

    const auto start = Clock::now();
    run.status = kvxflash::RunFlashCommand(args, env);
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (run.status != 0) std::fprintf(stderr, "kvx-flash ended with %d:\n%s%s", run.status, out.str().c_str(), err.str().c_str());
    for (const auto& device : plugged) run.stats.push_back(device->Stats());
    return run;
}

// The simulated backend without its change watch: the command can only list.
class ListingOnly final : public dfulib::UsbBackend {
public:
    explicit ListingOnly(std::shared_ptr<dfulib::UsbBackend> inner) : inner_(std::move(inner)) {}
    dfulib::UsbStatus Open(std::string_view path, std::unique_ptr<dfulib::UsbDevice>* device) override {
        return inner_->Open(path, device);
    }
    std::vector<dfulib::PresentInterface> ListInterfaces() override { return inner_->ListInterfaces(); }
    bool WaitPoll(std::uint32_t ms, dfulib::StopSignal& stop) override { return inner_->WaitPoll(ms, stop); }
    std::uint64_t NowMs() const override { return inner_->NowMs(); }
    std::size_t MaxControlTransfer() const override { return inner_->MaxControlTransfer(); }

private:
    std::shared_ptr<dfulib::UsbBackend> inner_;
};

// `kvx-flash write --wait --count N` on an empty bus while N devices are
// plugged in one by one: per device, milliseconds from its plug-in to the
// first request it received. Empty when the run failed.
std::vector<double> ArrivalLatencies(int arrivals, bool events, const std::string& file) {
    auto clock = std::make_shared<SimClock>(SimClock::Mode::RealTime);
    auto bus = std::make_shared<SimBus>();
    std::vector<std::shared_ptr<SimDevice>> devices;
    for (int k = 1; k <= arrivals; ++k) {
        SimConfig config = SimConfig::Ostrel();
        config.serial = dfulib::Printf("ARRIVE%04d", k);
        std::string why;
        auto device = SimDevice::Create(config, clock, &why);
        if (!device) {
            std::fprintf(stderr, "simulated device: %s\n", why.c_str());
            return {};
        }
        devices.push_back(device);
    }
    std::ostringstream out;
    std::ostringstream err;
    kvxflash::Environment env;
    env.out = &out;
    env.err = &err;
    std::shared_ptr<dfulib::UsbBackend> backend = std::make_shared<SimBackend>(bus, clock);
    env.backend = events ? backend : std::make_shared<ListingOnly>(backend);

    int status = -1;
    std::thread run([&] {
        status = kvxflash::RunFlashCommand({"write", "--wait", "--count", std::to_string(arrivals), file}, env);
    });
    std::vector<std::uint64_t> pluggedUs;
    for (int k = 0; k < arrivals; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(137));
        pluggedUs.push_back(clock->NowUs());
        bus->Plug(devices[static_cast<std::size_t>(k)], 1, {static_cast<std::uint8_t>(k + 1)});
    }
    run.join();
    if (status != 0) {
        std::fprintf(stderr, "kvx-flash --wait ended with %d:\n%s%s", status, out.str().c_str(), err.str().c_str());
        return {};
    }
    std::vector<double> latencies;
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const std::vector<SimRequest> log = devices[k]->Log();
        if (log.empty()) return {};
        latencies.push_back(static_cast<double>(log.front().atUs - pluggedUs[k]) / 1000.0);
    }
    return latencies;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
    int arrivals = 20;
    bool waitOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kib" && i + 1 < argc) {
            kib = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else if (arg == "--devices" && i + 1 < argc) {
            devices = std::stoi(argv[++i]);
        } else if (arg == "--arrivals" && i + 1 < argc) {
            arrivals = std::max(1, std::stoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc && std::string(argv[i + 1]) == "wait") {
            waitOnly = true;
            ++i;
        } else {
            std::fprintf(stderr, "usage: bench_cli [--kib N] [--devices N] [--arrivals N] [--only wait]\n");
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

    // The arrival case writes a small file: only the first request counts.
    dfulib::DfuFile small = container;
    small.targets[0].elements[0].data.resize(4096);
    const std::vector<std::uint8_t> smallBytes = dfulib::BuildDfuFile(small);
    const std::string smallFile = "/tmp/bench_cli_wait_" + std::to_string(::getpid()) + ".dfu";
    std::ofstream(smallFile, std::ios::binary).write(reinterpret_cast<const char*>(smallBytes.data()),
                                                     static_cast<std::streamsize>(smallBytes.size()));
    const std::vector<double> heard = ArrivalLatencies(arrivals, true, smallFile);
    const std::vector<double> listed = ArrivalLatencies(arrivals, false, smallFile);
    std::remove(smallFile.c_str());
    if (heard.empty() || listed.empty()) return 1;
    const double arrivalMs = Median(heard);
    const bool arrivalOk = arrivalMs <= 50;
    std::printf("kvx-flash --wait, ROM-loader timing, %d arrivals 137 ms apart\n", arrivals);
    std::printf("  arrival:      plug-in to first request median %.1f ms, max %.1f ms, with arrival events"
                " (target <= 50 ms) %s; listing the bus only: median %.1f ms, max %.1f ms\n",
                arrivalMs, *std::max_element(heard.begin(), heard.end()), arrivalOk ? "ok" : "MISSED",
                Median(listed), *std::max_element(listed.begin(), listed.end()));
    if (waitOnly) {
        std::remove(file.c_str());
        return arrivalOk ? 0 : 1;
    }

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
    return ratioOne <= 1.15 && ratioMany <= 1.3 && ratioRead <= 1.15 && arrivalOk ? 0 : 1;
}
