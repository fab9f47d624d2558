// Writes 1 MiB (by default) through the run engine (run::WriteRun), the real
// library and the simulated device, as the window runs it, over a device that
// holds other data (and, below, a blank one and flash that takes one write
// per word), and prints per run the wall time, the CPU time, the
// device's own time (the poll time-outs it asked for plus the bus time of the
// data), the DFU requests, the erases, the data DNLOADs and the bytes read
// back.
//
// Two device timings, each on the real-time clock:
//   ROM loader  SimTiming::Realistic(): sector erase 140 ms + 6.8 ms per KiB,
//               the 100 ms poll time-out per 2 KiB block such loaders ask
//               for, 2 ms per set-address command;
//   datasheet   a healthy chip as a 32-bit MCU's datasheet gives it: the
//               typical sector erase (250 ms for 16 KiB, 550 ms for 64 KiB,
//               1 s for 128 KiB; modelled as above: 249, 575 and 1010 ms),
//               programming 16 us per 32-bit word, so 8 ms per 2 KiB block,
//               and 1 ms per command.
// Both move data at 1000 us per KiB (bus_us_per_kib): a full-speed control
// transfer of 2 KiB, DNLOAD or UPLOAD alike, costs about 2 ms of bus time.
//
// Runs, per timing:
//   no reading   passes that read nothing: wall time against the poll
//                time-outs the device asked for plus the bus time (target
//                1.05);
//   first flash  reading and verification: reads at most the image plus one
//                block per sector it touches, and takes at most 1.03 x no
//                reading (ROM loader) or 1.10 x (datasheet);
//   unchanged    the same image again: reads the image once (the sectors it
//                touches), erases and writes nothing, takes at most 5 % of
//                the first flash (ROM loader) or 10 % (datasheet: reading
//                1 MiB alone costs a second of bus time, 7 % of its first
//                flash);
//   resume       after the cable was pulled at half the blocks, a fresh run
//                (target: at most 60 % of the first flash);
//   blank unit   the first flash of a new unit, whose flash is erased: reads
//                each sector whole, erases nothing, writes and reads back the
//                image; takes at most 0.90 x the first flash above (ROM
//                loader) or 0.70 x (datasheet);
//   program once flash with ECC that takes one write per word between
//                erases: the unit holds the image but for its last 4 KiB,
//                which an earlier version programmed with 0xFF. That sector
//                reads blank, refuses the write, and is erased and written
//                whole. Against the same update on plain flash ("update"),
//                it costs at most what erasing, writing and reading back
//                that sector alone costs a unit that holds other data
//                ("sector alone": the device's own time at most that, the
//                wall time within 3 % of it), and erases that sector once.
// and once, "zero latency": a device that answers at once, the host's CPU
// time.
//
// Usage: bench_transfer [--kib N] [--only zero|rom|datasheet] [--transfer-size N]
// --transfer-size gives the device another wTransferSize than the demo
// device's 2048 (blocks above the USB stack's page are cut to it).
// The ROM-loader runs of 1 MiB take about four minutes of real time, the
// datasheet runs about one.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dfulib/library.h"
#include "dfulib/memory_layout.h"
#include "dfulib/sim/sim_backend.h"
#include "run/drive.h"
#include "run/runs.h"

namespace {

using namespace dfulib;
using namespace dfulib::sim;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFlash = 0x08000000;

SimTiming Datasheet() {
    SimTiming t = SimTiming::Realistic();  // its sector erase is the datasheet's typical one
    t.programMsPerBlock = 8;               // 512 words of 16 us
    t.commandMs = 1;
    return t;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
    bool ok = false;  // the run ended as it should and the memory holds the image
    run::WriteResult::Kind kind = run::WriteResult::Kind::Running;
    std::string why;
    double wallMs = 0;
    double cpuMs = 0;
    SimStats device;  // what the run cost the device
};

// What a unit's flash is before its first run.
struct Unit {
    std::uint8_t fill = 0x00;  // 0x00: other firmware; 0xFF: a new unit, erased
    bool programOnce = false;  // one write per word between erases (SimConfig::programOnce)
};

// One device with `bytes` bytes of image `offset` bytes into its flash, and
// a memory map read from it, as the window has them before a run.
class Bench {
public:
    Bench(const SimTiming& timing, std::uint32_t bytes, std::uint16_t transferSize, Unit unit = {},
          std::uint32_t offset = 0)
        : address_(kFlash + offset) {
        SimConfig config = SimConfig::Ostrel();
        config.timing = timing;
        config.transferSize = transferSize;
        config.fill = unit.fill;
        config.programOnce = unit.programOnce;
        MemoryLayout layout;
        std::string why;
        if (!ParseMemoryLayout(config.alternates[0].layout, &layout, &why))
            throw std::runtime_error("layout: " + why);
        for (const MemorySector& s : layout.sectors) {
            if (std::uint64_t{s.StartAddress} + s.Size <= address_) continue;
            if (s.StartAddress >= std::uint64_t{address_} + bytes) break;
            ++sectors_;
            sectorBytes_ += s.Size;
            last_ = s;
        }
        device_ = SimDevice::Create(config, clock_, &why);
        if (!device_) throw std::runtime_error("simulated device: " + why);
        path_ = bus_->Plug(device_, 1, {1});
        library_.SetDiagnosticSink([](std::string_view line) {
            std::fprintf(stderr, "library: %.*s\n", static_cast<int>(line.size()), line.data());
        });
        ImageElement element;
        element.address = address_;
        element.data.resize(bytes);
        std::uint32_t x = 0x12345678;
        for (auto& b : element.data) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        data_ = element.data;
        image_ = library_.images().Add(Image{0, false, "", {element}, {}});
        if (library_.DFUPRT_CreateMappingFromDevice(path_.c_str(), &map_, &entries_) != kResultOk)
            throw std::runtime_error("no memory map");
    }
    ~Bench() {
        library_.DFUFILES_DestroyImage(&image_);
        library_.DFUPRT_DestroyMapping(&map_);
    }

    SimDevice& device() { return *device_; }
    std::uint32_t sectors() const { return sectors_; }
    std::uint64_t sectorBytes() const { return sectorBytes_; }
    const std::vector<std::uint8_t>& image() const { return data_; }
    std::uint32_t address() const { return address_; }
    // The last sector the image touches.
    const MemorySector& lastSector() const { return last_; }
    // The flash holds `bytes` at the image's address, as written before.
    void Holds(const std::vector<std::uint8_t>& bytes) {
        if (!device_->LoadFlash(0, address_, bytes)) throw std::runtime_error("cannot load the flash");
    }

    // Pulls the cable (if a fault has not) and plugs the device back in at
    // the same port.
    void Replug() {
        bus_->Unplug(path_);
        device_->SetFaults({});
        bus_->Plug(device_, 1, {1});
    }

    // One run through the engine, ticked every millisecond as a window does
    // more slowly. `expected` is how it should end.
    Result Flash(const PassOptions& options, run::WriteResult::Kind expected) {
        library_.SetPassOptions(options);
        Result result;
        const SimStats before = device_->Stats();
        const double cpu0 = CpuSeconds();
        const auto wall0 = Clock::now();
        const auto tick = [&] {
            return static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall0).count());
        };
        run::WriteRun engine(library_);
        if (engine.Plan(run::Device{path_, map_, entries_}, run::WriteJob{{run::RunImage{image_, 0, "bench image"}}})) {
            run::DriveHooks hooks;
            hooks.tick = tick;
            hooks.wait = [](bool) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
            run::Drive(engine, hooks);
        }
        result.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
        result.cpuMs = (CpuSeconds() - cpu0) * 1000.0;
        result.device = device_->Stats() - before;
        const run::WriteResult ended = engine.Result();
        result.kind = ended.kind;
        result.why = result.kind == run::WriteResult::Kind::Failed ? ended.failed.failure.sentence : ended.why;
        result.ok = result.kind == expected && (expected == run::WriteResult::Kind::Failed ||
                                                device_->ReadFlash(0, address_, data_.size()) == data_);
        return result;
    }

private:
    std::shared_ptr<SimClock> clock_ = std::make_shared<SimClock>(SimClock::Mode::RealTime);
    std::shared_ptr<SimBus> bus_ = std::make_shared<SimBus>();
    std::shared_ptr<SimDevice> device_;
    std::string path_;
    Library library_{std::make_shared<SimBackend>(bus_, clock_)};
    std::uint32_t address_;
    std::vector<std::uint8_t> data_;
    MemoryMap* map_ = nullptr;
    std::uint32_t entries_ = 0;
    ImageHandle image_ = 0;
    std::uint32_t sectors_ = 0;      // touched by the image
    std::uint64_t sectorBytes_ = 0;  // their bytes
    MemorySector last_{};
};

constexpr PassOptions kNoReading{.skipUnchanged = false, .verify = false};
constexpr PassOptions kReading{};

// The device's own time for a run: the poll time-outs it asked for and the
// bus time of its data.
double AskedMs(const Result& r) {
    return static_cast<double>(r.device.pollTimeoutMs) + static_cast<double>(r.device.busUs) / 1000.0;
}

void Print(const char* name, const Result& r, const std::string& figure) {
    std::printf("%-14s %10.1f %9.1f %9.1f %9llu %7llu %8llu %11llu  %s%s\n", name, r.wallMs, r.cpuMs, AskedMs(r),
                static_cast<unsigned long long>(r.device.dfuRequests), static_cast<unsigned long long>(r.device.erases),
                static_cast<unsigned long long>(r.device.dataBlocks),
                static_cast<unsigned long long>(r.device.uploadBytes), figure.c_str(),
                r.ok ? "" : ("  FAILED: " + r.why).c_str());
}

// One target: printed as PASS or FAIL, and remembered in *all.
void Check(const std::string& what, bool met, bool* all) {
    std::printf("  %s  %s\n", met ? "PASS" : "FAIL", what.c_str());
    *all = *all && met;
}

std::string Ratio(const char* what, double value, double target) {
    char text[120];
    std::snprintf(text, sizeof text, "%s %.3f (target <= %.2f)", what, value, target);
    return text;
}

struct Targets {
    double firstFlash;  // x the flash without reading
    double unchanged;   // x the first flash
    double blank;       // a blank unit's first flash, x the first flash
};

// The runs of one timing; false when a run or a target failed.
bool Profile(const char* name, const SimTiming& timing, const Targets& targets, std::uint32_t bytes,
             std::uint16_t transferSize) {
    const double firstFlashTarget = targets.firstFlash;
    std::printf("%s timing\n", name);
    bool ok = true;
    // The size of the blocks the passes send: the device's, cut to a page.
    const std::uint32_t block = UsableTransferSize(transferSize, kUsbfsControlLimit);
    Bench plain(timing, bytes, transferSize);
    const Result noReading = plain.Flash(kNoReading, run::WriteResult::Kind::Unverified);
    const double overhead = noReading.wallMs / AskedMs(noReading);
    Print("no reading", noReading, Ratio("wall/(poll+bus)", overhead, 1.05));

    Bench verified(timing, bytes, transferSize);
    const Result first = verified.Flash(kReading, run::WriteResult::Kind::Verified);
    const double firstRatio = first.wallMs / noReading.wallMs;
    Print("first flash", first, Ratio("x no reading", firstRatio, firstFlashTarget));
    const Result again = verified.Flash(kReading, run::WriteResult::Kind::Verified);
    const double againRatio = again.wallMs / first.wallMs;
    Print("unchanged", again, Ratio("x first flash", againRatio, targets.unchanged));

    Bench cut(timing, bytes, transferSize);
    SimFaults pulled;
    pulled.disconnectAtBlock = bytes / block / 2 + 1;  // half the blocks reached the device
    cut.device().SetFaults(pulled);
    const Result interrupted = cut.Flash(kReading, run::WriteResult::Kind::Failed);
    Print("cut at 50 %", interrupted, "(the cable is pulled)");
    cut.Replug();
    const Result resumed = cut.Flash(kReading, run::WriteResult::Kind::Verified);
    const double resumedRatio = resumed.wallMs / first.wallMs;
    Print("resume", resumed, Ratio("x first flash", resumedRatio, 0.60));

    Bench blank(timing, bytes, transferSize, {.fill = 0xFF});
    const Result fresh = blank.Flash(kReading, run::WriteResult::Kind::Verified);
    const double blankRatio = fresh.wallMs / first.wallMs;
    Print("blank unit", fresh, Ratio("x first flash", blankRatio, targets.blank));

    // Version 1 programmed the image's last 4 KiB (at most the part of its
    // last sector it covers) with 0xFF; the image puts data there.
    const std::uint32_t concerned = std::max<std::uint32_t>(verified.lastSector().StartAddress, verified.address());
    const std::uint32_t inLast = verified.address() + bytes - concerned;  // the image's bytes in that sector
    std::vector<std::uint8_t> version1 = verified.image();
    std::fill(version1.end() - std::min<std::uint32_t>(4096, inLast), version1.end(), std::uint8_t{0xFF});
    Bench plainFlash(timing, bytes, transferSize);
    plainFlash.Holds(version1);
    const Result update = plainFlash.Flash(kReading, run::WriteResult::Kind::Verified);
    Print("update", update, "(plain flash: the blank tail written)");
    Bench alone(timing, inLast, transferSize, {}, concerned - kFlash);
    const Result sectorAlone = alone.Flash(kReading, run::WriteResult::Kind::Verified);
    Print("sector alone", sectorAlone, "(that sector erased, written, read back)");
    Bench once(timing, bytes, transferSize, {.programOnce = true});
    once.Holds(version1);
    const Result refused = once.Flash(kReading, run::WriteResult::Kind::Verified);
    // Over the update: wall time within the noise of a run (3 %), the
    // device's own time (deterministic) at most the sector alone's.
    const double extraMs = refused.wallMs - update.wallMs;
    const double extraAskedMs = AskedMs(refused) - AskedMs(update);
    char extra[160];
    std::snprintf(extra, sizeof extra, "%.1f ms over the update (target <= 1.03 x %.1f, the sector alone)", extraMs,
                  sectorAlone.wallMs);
    char extraAsked[160];
    std::snprintf(extraAsked, sizeof extraAsked, "device time %.1f ms over the update (target <= %.1f)",
                  extraAskedMs, AskedMs(sectorAlone));
    Print("program once", refused, extra);

    const std::uint64_t readLimit = bytes + std::uint64_t{verified.sectors()} * block;
    Check("every run ended as it should with the image in memory",
          noReading.ok && first.ok && again.ok && interrupted.ok && resumed.ok, &ok);
    Check("no reading: " + Ratio("wall/(poll+bus)", overhead, 1.05), overhead <= 1.05, &ok);
    Check("first flash reads " + std::to_string(first.device.uploadBytes) + " bytes, at most image + one block per " +
              "sector (" + std::to_string(readLimit) + ")",
          first.device.uploadBytes <= readLimit, &ok);
    Check("first flash erases each of the " + std::to_string(verified.sectors()) + " sectors once",
          first.device.erases == verified.sectors(), &ok);
    Check("first flash: " + Ratio("x no reading", firstRatio, firstFlashTarget), firstRatio <= firstFlashTarget, &ok);
    Check("unchanged re-flash reads the image once (" + std::to_string(again.device.uploadBytes) + " of " +
              std::to_string(verified.sectorBytes()) + " bytes)",
          again.device.uploadBytes == verified.sectorBytes(), &ok);
    Check("unchanged re-flash erases and writes nothing", again.device.erases == 0 && again.device.dataBlocks == 0,
          &ok);
    Check("unchanged re-flash: " + Ratio("x first flash", againRatio, targets.unchanged),
          againRatio <= targets.unchanged, &ok);
    Check("resume: " + Ratio("x first flash", resumedRatio, 0.60), resumedRatio <= 0.60, &ok);
    Check("blank, update, sector alone and program once ended verified with the image in memory",
          fresh.ok && update.ok && sectorAlone.ok && refused.ok, &ok);
    Check("blank unit erases nothing and reads its " + std::to_string(blank.sectorBytes()) +
              " bytes of sectors once, then the image back (" + std::to_string(fresh.device.uploadBytes) + ")",
          fresh.device.erases == 0 && fresh.device.uploadBytes == blank.sectorBytes() + bytes, &ok);
    Check("blank unit: " + Ratio("x first flash", blankRatio, targets.blank), blankRatio <= targets.blank, &ok);
    Check("program once erases the sector concerned once (" + std::to_string(refused.device.erases) + " erases)",
          refused.device.erases == 1, &ok);
    Check("program once: " + std::string(extra), extraMs <= 1.03 * sectorAlone.wallMs, &ok);
    Check("program once: " + std::string(extraAsked), extraAskedMs <= AskedMs(sectorAlone), &ok);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each run as it ends, also into a file
    std::uint32_t kib = 1024;
    std::string only;
    std::uint16_t transferSize = 2048;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kib" && i + 1 < argc) {
            kib = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
            if (only == "realistic") only = "rom";  // its earlier name
        } else if (arg == "--transfer-size" && i + 1 < argc) {
            const unsigned long size = std::stoul(argv[++i]);
            if (size < 1 || size > 65535) {
                std::fprintf(stderr, "--transfer-size: wTransferSize is 1 to 65535\n");
                return 2;
            }
            transferSize = static_cast<std::uint16_t>(size);
        } else {
            std::fprintf(stderr, "usage: %s [--kib N (2..1024)] [--only zero|rom|datasheet] [--transfer-size N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (kib < 2 || kib > 1024) {
        std::fprintf(stderr, "--kib: the simulated flash holds 2 to 1024 KiB\n");
        return 2;
    }
    const std::uint32_t bytes = kib * 1024;

    std::printf("%u KiB, wTransferSize %u\n%-14s %10s %9s %9s %9s %7s %8s %11s  %s\n", kib, unsigned{transferSize},
                "run", "wall ms", "CPU ms", "device ms", "requests", "erases", "blocks", "read bytes", "figure");
    bool ok = true;
    if (only.empty() || only == "zero") {
        Bench zero(SimTiming{}, bytes, transferSize);
        const Result r = zero.Flash(kReading, run::WriteResult::Kind::Verified);
        Print("zero latency", r, "");
        ok = ok && r.ok;
    }
    if (only.empty() || only == "rom")
        ok = Profile("ROM loader", SimTiming::Realistic(), {1.03, 0.05, 0.90}, bytes, transferSize) && ok;
    if (only.empty() || only == "datasheet")
        ok = Profile("datasheet", Datasheet(), {1.10, 0.10, 0.70}, bytes, transferSize) && ok;
    return ok ? 0 : 1;
}
