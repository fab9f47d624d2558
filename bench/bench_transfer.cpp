// Writes 1 MiB (by default) through the real library and the simulated
// device, erase pass then write pass, as the window runs them, and prints:
//
//   zero latency   the device answers at once: the host's CPU time and the
//                  DFU requests per MiB against the protocol minimum;
//   realistic      the timing of a 32-bit microcontroller's ROM loader
//                  (SimTiming::Realistic: sector erase 140 ms + 6.8 ms per
//                  KiB, i.e. about 250 ms for 16 KiB and 1 s for 128 KiB;
//                  100 ms poll time-out per 2 KiB block, as such loaders
//                  report): wall time divided by the sum of the poll
//                  time-outs the device asked for. Target: at most 1.05.
//
// Usage: bench_transfer [--kib N] [--only zero|realistic]
// The realistic run of 1 MiB takes about a minute of real time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
    std::uint64_t requests = 0;
    std::uint64_t minimum = 0;
    double cpuMs = 0;
    double wallMs = 0;
    std::uint64_t pollMs = 0;
};

// One erase and one write pass of `bytes` bytes from 0x08000000.
Result Transfer(const SimTiming& timing, std::uint32_t bytes) {
    Result result;
    auto clock = std::make_shared<SimClock>(SimClock::Mode::RealTime);
    auto bus = std::make_shared<SimBus>();
    SimConfig config = SimConfig::Ostrel();
    config.timing = timing;
    std::string why;
    auto device = SimDevice::Create(config, clock, &why);
    if (!device) {
        std::fprintf(stderr, "simulated device: %s\n", why.c_str());
        return result;
    }
    const std::string path = bus->Plug(device, 1, {1});
    Library library(std::make_shared<SimBackend>(bus, clock));
    library.SetDiagnosticSink([](std::string_view line) {
        std::fprintf(stderr, "library: %.*s\n", static_cast<int>(line.size()), line.data());
    });

    Image image;
    ImageElement element;
    element.address = 0x08000000;
    element.data.resize(bytes);
    std::uint32_t x = 0x12345678;
    for (auto& b : element.data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    image.elements.push_back(element);
    ImageHandle slot = library.images().Add(image);
    MemoryMap* map = nullptr;
    std::uint32_t entries = 0;
    if (library.DFUPRT_CreateMappingFromDevice(path.c_str(), &map, &entries) != kResultOk) return result;
    ImageHandle erase = 0, write = 0;
    library.DFUFILES_DuplicateImage(slot, &erase);
    library.DFUFILES_DuplicateImage(slot, &write);
    library.DFUFILES_FilterImageForOperation(erase, &map[0], kOperationErase, 0);
    library.DFUFILES_FilterImageForOperation(write, &map[0], kOperationUpgrade, 0);
    const std::size_t sectors = library.images().Copy(erase)->plan.sectors.size();

    OperationContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.InterfaceGuid = kDfuInterfaceGuid;
    ctx.SecondaryGuid = kSecondaryGuid;
    std::memcpy(ctx.DeviceLink, path.c_str(), path.size() + 1);

    const double cpu0 = CpuSeconds();
    const auto wall0 = Clock::now();
    bool ok = true;
    for (auto [operation, handle] : {std::pair{kOperationErase, erase}, std::pair{kOperationUpgrade, write}}) {
        ctx.Operation = operation;
        ctx.Image = handle;
        OperationHandle op = 0;
        if (library.DFUPRT_LaunchOperation(&ctx, &op) != kResultOk) {
            ok = false;
            break;
        }
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            library.DFUPRT_GetOperationStatus(op, &ctx);
        } while (ctx.Percent < 100 && ctx.ErrorCode == kResultOk);
        library.DFUPRT_StopOperation(op, &ctx);
        ok = ok && ctx.ErrorCode == kResultOk;
    }
    result.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
    result.cpuMs = (CpuSeconds() - cpu0) * 1000.0;
    result.ok = ok && device->ReadFlash(0, 0x08000000, bytes) == element.data;
    result.requests = device->Stats().dfuRequests;
    result.pollMs = device->Stats().pollTimeoutMs;
    // Per sector and per block one DNLOAD and two GETSTATUS (the one that
    // starts the work, the one that finds it done), the same for the one
    // address command; a GETSTATUS to open each pass and an ABORT and
    // GETSTATUS to leave the erase pass's dfuDNLOAD-IDLE.
    const std::uint64_t blocks = (bytes + config.transferSize - 1u) / config.transferSize;
    result.minimum = 3 * sectors + 3 * (1 + blocks) + 1 + 3;

    library.DFUFILES_DestroyImage(&erase);
    library.DFUFILES_DestroyImage(&write);
    library.DFUFILES_DestroyImage(&slot);
    library.DFUPRT_DestroyMapping(&map);
    return result;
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
            std::fprintf(stderr, "usage: %s [--kib N (1..1024)] [--only zero|realistic]\n", argv[0]);
            return 2;
        }
    }
    if (kib == 0 || kib > 1024) {
        std::fprintf(stderr, "--kib: the simulated flash holds 1 to 1024 KiB\n");
        return 2;
    }
    const std::uint32_t bytes = kib * 1024;
    const double perMiB = 1048576.0 / bytes;

    std::printf("%-12s %9s %10s %10s %9s %10s %12s %12s %8s %6s\n", "timing", "bytes", "requests", "req/MiB",
                "minimum", "CPU ms", "CPU ms/MiB", "wall ms", "poll ms", "ratio");
    bool ok = true;
    for (const auto& [name, timing] : {std::pair<const char*, SimTiming>{"zero", SimTiming{}},
                                       std::pair<const char*, SimTiming>{"realistic", SimTiming::Realistic()}}) {
        if (!only.empty() && only != name) continue;
        const Result r = Transfer(timing, bytes);
        ok = ok && r.ok && r.requests == r.minimum;
        const double ratio = r.pollMs ? r.wallMs / static_cast<double>(r.pollMs) : 0.0;
        // With poll time-outs to wait, the CPU time is the benchmark's own
        // 1 ms status polling, not the transfer's: it is shown for zero latency only.
        const bool zero = r.pollMs == 0;
        char cpu[32] = "-", cpuPerMiB[32] = "-", ratioText[32] = "-";
        if (zero) {
            std::snprintf(cpu, sizeof cpu, "%.1f", r.cpuMs);
            std::snprintf(cpuPerMiB, sizeof cpuPerMiB, "%.1f", r.cpuMs * perMiB);
        } else {
            std::snprintf(ratioText, sizeof ratioText, "%.3f", ratio);
        }
        std::printf("%-12s %9u %10llu %10.0f %9llu %10s %12s %12.1f %8llu %6s%s\n", name, bytes,
                    static_cast<unsigned long long>(r.requests), static_cast<double>(r.requests) * perMiB,
                    static_cast<unsigned long long>(r.minimum), cpu, cpuPerMiB, r.wallMs,
                    static_cast<unsigned long long>(r.pollMs), ratioText, r.ok ? "" : "  FAILED");
        if (r.pollMs && ratio > 1.05) {
            std::printf("  ratio above the 1.05 target\n");
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
