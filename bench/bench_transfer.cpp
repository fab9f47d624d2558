// Writes 1 MiB (by default) through the real library and the simulated
// device, erase pass then write pass, as the window runs them, over a device
// that holds other data, and prints per run the wall time, the CPU time, the
// DFU requests, the erases, the data DNLOADs and the bytes read back:
//
//   zero latency      the device answers at once: the host's CPU time;
//   no reading        the ROM-loader timing (SimTiming::Realistic: sector
//                     erase 140 ms + 6.8 ms per KiB, a 100 ms poll time-out
//                     per 2 KiB block, a bus of about 1 MB/s), passes that
//                     read nothing: wall time against the poll time-outs the
//                     device asked for plus the bus time (target 1.05);
//   first flash       the same with reading first and verification
//                     (target: at most 1.10 x no reading);
//   unchanged         the same image again (target: at most 5 % of the
//                     first flash, no erase and no data DNLOAD);
//   resume            after the cable was pulled at half the blocks, a
//                     fresh run (target: at most 60 % of the first flash).
//
// Usage: bench_transfer [--kib N] [--only zero|realistic]
// The realistic runs of 1 MiB take about four minutes of real time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dfulib/library.h"
#include "dfulib/sim/sim_backend.h"

namespace {

using namespace dfulib;
using namespace dfulib::sim;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
    bool ok = false;
    double wallMs = 0;
    double cpuMs = 0;
    SimStats device;  // what the run cost the device
};

SimStats Minus(const SimStats& after, const SimStats& before) {
    SimStats d;
    d.dfuRequests = after.dfuRequests - before.dfuRequests;
    d.dataBlocks = after.dataBlocks - before.dataBlocks;
    d.erases = after.erases - before.erases;
    d.uploadBytes = after.uploadBytes - before.uploadBytes;
    d.pollTimeoutMs = after.pollTimeoutMs - before.pollTimeoutMs;
    d.busUs = after.busUs - before.busUs;
    return d;
}

// One device with `bytes` bytes of image at 0x08000000, mapped and filtered
// for both passes as the window does it.
class Bench {
public:
    Bench(const SimTiming& timing, std::uint32_t bytes) {
        SimConfig config = SimConfig::Ostrel();
        config.timing = timing;
        config.fill = 0x00;  // the old firmware
        std::string why;
        device_ = SimDevice::Create(config, clock_, &why);
        if (!device_) throw std::runtime_error("simulated device: " + why);
        path_ = bus_->Plug(device_, 1, {1});
        library_.SetDiagnosticSink([](std::string_view line) {
            std::fprintf(stderr, "library: %.*s\n", static_cast<int>(line.size()), line.data());
        });
        ImageElement element;
        element.address = 0x08000000;
        element.data.resize(bytes);
        std::uint32_t x = 0x12345678;
        for (auto& b : element.data) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        data_ = element.data;
        slot_ = library_.images().Add(Image{0, false, "", {element}, {}});
        std::uint32_t entries = 0;
        if (library_.DFUPRT_CreateMappingFromDevice(path_.c_str(), &map_, &entries) != kResultOk)
            throw std::runtime_error("no memory map");
        library_.DFUFILES_DuplicateImage(slot_, &erase_);
        library_.DFUFILES_DuplicateImage(slot_, &write_);
        library_.DFUFILES_FilterImageForOperation(erase_, &map_[0], kOperationErase, 0);
        library_.DFUFILES_FilterImageForOperation(write_, &map_[0], kOperationUpgrade, 0);
    }
    ~Bench() {
        library_.DFUFILES_DestroyImage(&erase_);
        library_.DFUFILES_DestroyImage(&write_);
        library_.DFUFILES_DestroyImage(&slot_);
        library_.DFUPRT_DestroyMapping(&map_);
    }

    SimDevice& device() { return *device_; }

    // Pulls the cable and plugs the device back in at the same port.
    void Replug() {
        bus_->Unplug(path_);
        device_->SetFaults({});
        bus_->Plug(device_, 1, {1});
    }

    // Erase pass, then write pass, polled every millisecond as a window
    // would more slowly; the first failure ends the run.
    Result Flash(const PassOptions& options) {
        library_.SetPassOptions(options);
        Result result;
        const SimStats before = device_->Stats();
        const double cpu0 = CpuSeconds();
        const auto wall0 = Clock::now();
        OperationContext ctx;
        FreshOperationContext(path_, 0, 0, &ctx);
        bool ok = true;
        for (auto [operation, handle] : {std::pair{kOperationErase, erase_}, std::pair{kOperationUpgrade, write_}}) {
            ctx.Operation = operation;
            ctx.Image = handle;
            OperationHandle op = 0;
            if (library_.DFUPRT_LaunchOperation(&ctx, &op) != kResultOk) {
                ok = false;
                break;
            }
            do {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                library_.DFUPRT_GetOperationStatus(op, &ctx);
            } while (ctx.Percent < 100 && ctx.ErrorCode == kResultOk);
            library_.DFUPRT_StopOperation(op, &ctx);
            ok = ctx.ErrorCode == kResultOk;
            if (!ok) break;
        }
        result.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
        result.cpuMs = (CpuSeconds() - cpu0) * 1000.0;
        result.device = Minus(device_->Stats(), before);
        result.ok = ok && device_->ReadFlash(0, 0x08000000, data_.size()) == data_;
        return result;
    }

private:
    std::shared_ptr<SimClock> clock_ = std::make_shared<SimClock>(SimClock::Mode::RealTime);
    std::shared_ptr<SimBus> bus_ = std::make_shared<SimBus>();
    std::shared_ptr<SimDevice> device_;
    std::string path_;
    Library library_{std::make_shared<SimBackend>(bus_, clock_)};
    std::vector<std::uint8_t> data_;
    MemoryMap* map_ = nullptr;
    ImageHandle slot_ = 0, erase_ = 0, write_ = 0;
};

constexpr PassOptions kNoReading{.skipUnchanged = false, .verify = false};
constexpr PassOptions kReading{};

// `expected` is whether the run should have written the image: the run the
// cable is pulled from should not.
void Print(const char* name, const Result& r, const std::string& figure, bool expected = true) {
    std::printf("%-14s %10.1f %9.1f %9llu %7llu %8llu %11llu %9llu  %s%s\n", name, r.wallMs, r.cpuMs,
                static_cast<unsigned long long>(r.device.dfuRequests), static_cast<unsigned long long>(r.device.erases),
                static_cast<unsigned long long>(r.device.dataBlocks),
                static_cast<unsigned long long>(r.device.uploadBytes),
                static_cast<unsigned long long>(r.device.pollTimeoutMs), figure.c_str(), r.ok == expected ? "" : "  FAILED");
}

std::string Figure(const char* what, double value, double target, bool* met) {
    char text[96];
    const bool within = value <= target;
    std::snprintf(text, sizeof text, "%s %.3f (target %.2f)%s", what, value, target, within ? "" : " MISSED");
    *met = *met && within;
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t kib = 1024;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kib" && i + 1 < argc) {
            kib = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--kib N (2..1024)] [--only zero|realistic]\n", argv[0]);
            return 2;
        }
    }
    if (kib < 2 || kib > 1024) {
        std::fprintf(stderr, "--kib: the simulated flash holds 2 to 1024 KiB\n");
        return 2;
    }
    const std::uint32_t bytes = kib * 1024;

    std::printf("%u KiB\n%-14s %10s %9s %9s %7s %8s %11s %9s  %s\n", kib, "run", "wall ms", "CPU ms", "requests",
                "erases", "blocks", "read bytes", "poll ms", "figure");
    bool ok = true;
    if (only.empty() || only == "zero") {
        Bench zero(SimTiming{}, bytes);
        const Result r = zero.Flash(kReading);
        Print("zero latency", r, "");
        ok = ok && r.ok;
    }
    if (only.empty() || only == "realistic") {
        Bench plain(SimTiming::Realistic(), bytes);
        const Result noReading = plain.Flash(kNoReading);
        const double asked = static_cast<double>(noReading.device.pollTimeoutMs) +
                             static_cast<double>(noReading.device.busUs) / 1000.0;
        Print("no reading", noReading, Figure("wall/(poll+bus)", noReading.wallMs / asked, 1.05, &ok));

        Bench verified(SimTiming::Realistic(), bytes);
        const Result first = verified.Flash(kReading);
        Print("first flash", first, Figure("x no reading", first.wallMs / noReading.wallMs, 1.10, &ok));
        const Result again = verified.Flash(kReading);
        Print("unchanged", again, Figure("x first flash", again.wallMs / first.wallMs, 0.05, &ok));
        if (again.device.erases != 0 || again.device.dataBlocks != 0) {
            std::printf("  the unchanged image was erased or written again\n");
            ok = false;
        }

        Bench cut(SimTiming::Realistic(), bytes);
        SimFaults pulled;
        pulled.disconnectAtBlock = bytes / 2048 / 2 + 1;  // half the blocks reached the device
        cut.device().SetFaults(pulled);
        const Result interrupted = cut.Flash(kReading);
        Print("cut at 50 %", interrupted, "(the cable is pulled)", false);
        cut.Replug();
        const Result resumed = cut.Flash(kReading);
        Print("resume", resumed, Figure("x first flash", resumed.wallMs / first.wallMs, 0.60, &ok));
        ok = ok && noReading.ok && first.ok && again.ok && resumed.ok && !interrupted.ok;
    }
    return ok ? 0 : 1;
}
