// The run engine over the real library and the simulated device: images of
// one memory planned together, what a run reads, erases and writes, how it
// ends, and that its copies are released whatever ended it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dfulib/file_fixtures.h"
#include "dfulib/sim_rig.h"
#include "run/drive.h"
#include "run/image_copy.h"
#include "run/pause.h"
#include "support/forwarding_library.h"
#include "run/runs.h"

namespace run {
namespace {

using dfulib::DfuTarget;
using dfulib::FailureKind;
using dfulib::ImageElement;
using dfulib::ImageHandle;
using dfulib::kResultOk;
using dfulib::sim::BlockRule;
using dfulib::sim::SimClock;
using dfulib::sim::SimConfig;
using dfulib::sim::SimStats;
using dfulib::simtest::SimRig;
using dfulib::testing::Element;

// Alternate 0 of the demo device: 4 x 16 KiB, 64 KiB, 7 x 128 KiB sectors.
constexpr std::uint32_t kFlash = 0x08000000;
// Alternate 2: 4 KiB sectors.
constexpr std::uint32_t kFiles = 0x90100000;
constexpr std::uint32_t kBlock = 2048;  // the demo device's wTransferSize

DfuTarget Target(std::uint8_t alternate, std::vector<ImageElement> elements) {
    DfuTarget t;
    t.alternate = alternate;
    t.elements = std::move(elements);
    return t;
}

// The caller's side of a run: package files opened as the window opens
// them, a memory map from the device, and the drive loop over the run.
struct RunRig {
    explicit RunRig(SimConfig config = SimConfig::Ostrel(), SimClock::Mode mode = SimClock::Mode::Instant)
        : sim(std::move(config), mode) {
        map = sim.Map(&count);
        if (!map) throw std::runtime_error("no memory map");
        sim.device->ClearLog();
    }
    ~RunRig() {
        for (RunImage& image : images) EXPECT_EQ(sim.library->DFUFILES_DestroyImage(&image.image), kResultOk);
        EXPECT_EQ(sim.library->DFUPRT_DestroyMapping(&map), kResultOk);
    }

    // Writes a container of `targets` as `file` and opens each of its
    // images for the memory of its alternate setting.
    void Load(const std::string& file, std::vector<DfuTarget> targets) {
        dfulib::DfuFile container;
        container.targets = std::move(targets);
        const std::string path = dir.Write(file, dfulib::BuildDfuFile(container));
        dfulib::FileHandle handle = 0;
        std::uint8_t n = 0;
        ASSERT_EQ(sim.library->DFUFILES_OpenExistingDFUFile(path.c_str(), &handle, nullptr, nullptr, nullptr, &n),
                  kResultOk);
        for (std::uint8_t i = 0; i < n; ++i) {
            RunImage image;
            ASSERT_EQ(sim.library->DFUFILES_ReadImageFromDFUFile(handle, i, &image.image), kResultOk);
            std::uint8_t alternate = 0;
            ASSERT_EQ(sim.library->DFUFILES_GetImageAlternate(image.image, &alternate), kResultOk);
            while (image.entry < count && dfulib::AlternateOf(map[image.entry]) != alternate) ++image.entry;
            image.name = file + " image " + std::to_string(i);
            images.push_back(std::move(image));
        }
        EXPECT_EQ(sim.library->DFUFILES_CloseDFUFile(handle), kResultOk);
    }

    Device Target() const { return Device{sim.path, map, count}; }

    // Plans `job` on a run of its kind, then drives it as a front end does
    // until it has ended; `onTick` looks at the run before each tick. On the
    // manual clock, time moves on only while the pass waits for the device.
    // Whatever ended the run, the library holds the caller's images and
    // nothing else, and no copy is released twice.
    template <typename Kind, typename Job>
    auto Run(Job job, const std::function<void(Interpreter&)>& onTick = {}) {
        decltype(std::declval<const Kind&>().Result()) result;
        {
            Kind run(*sim.library);
            planned = run.Plan(Target(), std::move(job));
            std::uint32_t tick = 0;
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            DriveHooks hooks;
            hooks.tick = [&tick] { return std::exchange(tick, tick + 10); };
            hooks.goOn = [&] {
                if (onTick) onTick(run);
                return std::chrono::steady_clock::now() < guard;
            };
            hooks.wait = [this](bool) {
                if (sim.clock->mode() != SimClock::Mode::Manual)
                    std::this_thread::yield();
                else if (sim.clock->WaitForSleeper(std::chrono::milliseconds(20)))
                    sim.clock->Advance(1000);
            };
            if (planned) Drive(run, hooks);
            EXPECT_FALSE(run.UnderWay());
            result = run.Result();
            EXPECT_NE(result.kind, decltype(result.kind)::Running);
            if constexpr (std::is_same_v<Kind, ReadRun>) {
                read.clear();
                for (std::size_t i = 0; i < run.Memories().size(); ++i) read.push_back(run.TakeBytes(i));
            }
            EXPECT_EQ(sim.library->images().size(), images.size()) << "copies left behind";
        }
        EXPECT_FALSE(sim.Diagnosed("released already")) << "a copy released twice";
        return result;
    }

    WriteResult Write(const std::function<void(Interpreter&)>& onTick = {}, std::uint32_t pauseMs = 0,
                      bool leave = false) {
        return Run<WriteRun>(WriteJob{images, leave, pauseMs}, onTick);
    }
    CompareResult Compare() { return Run<CompareRun>(CompareJob{images}); }
    ReadResult Read(std::vector<std::uint32_t> entries) {
        return Run<ReadRun>(ReadJob{std::move(entries), {}});
    }

    std::vector<std::uint8_t> Memory(std::uint8_t alternate, const ImageElement& element) const {
        return sim.device->ReadFlash(alternate, element.address, element.data.size()).value_or(std::vector<std::uint8_t>{});
    }

    bool Logged(const std::string& request) const {
        const std::vector<std::string> log = sim.Log();
        return std::find(log.begin(), log.end(), request) != log.end();
    }

    dfulib::testing::TempDir dir;
    SimRig sim;
    dfulib::MemoryMap* map = nullptr;
    std::uint32_t count = 0;
    std::vector<RunImage> images;
    bool planned = false;
    std::vector<std::vector<ImageElement>> read;  // a read-out's bytes, per memory
};

// Two images of alternate 0, 512 bytes apart in its first sector, the
// second running on into the next; an image of alternate 2 between them.
const ImageElement kFirst = Element(kFlash, 300, 1);
const ImageElement kSecond = Element(kFlash + 300 + 512, 20000, 2);
const ImageElement kOther = Element(kFiles, 5000, 3);

void LoadSameSectorContainer(RunRig& rig) {
    rig.Load("fw.dfu", {Target(0, {kFirst}), Target(2, {kOther}), Target(0, {kSecond})});
}

// The scenarios below run on devices of both block placement rules, with
// the demo device's wTransferSize and with one the USB stack cuts (4097):
// there the rules part, and a block the host places wrongly misses its
// bytes or reads back from the wrong place.
class Scenarios : public ::testing::TestWithParam<std::tuple<BlockRule, std::uint16_t>> {
protected:
    static SimConfig Device() {
        SimConfig config = SimConfig::Ostrel();
        config.blockRule = std::get<0>(GetParam());
        config.transferSize = std::get<1>(GetParam());
        return config;
    }
};

INSTANTIATE_TEST_SUITE_P(OfBothBlockRules, Scenarios,
                         ::testing::Combine(::testing::Values(BlockRule::Strict, BlockRule::Lenient),
                                            ::testing::Values(std::uint16_t{2048}, std::uint16_t{4097})),
                         [](const auto& device) {
                             return NameOf(std::get<0>(device.param)) + std::to_string(std::get<1>(device.param));
                         });

struct Placed {
    std::uint8_t alternate;
    ImageElement element;
};

struct SameSectorCase {
    const char* name;
    std::function<void(RunRig&)> load;
    std::vector<Placed> expected;
    std::uint64_t sectors;  // sectors touched, each to be erased once
};

TEST_P(Scenarios, ImagesSharingASectorAreAllWrittenWithOneErasePerSector) {
    const ImageElement boot = Element(kFlash + 0x3000, 2048, 4);
    const ImageElement app = Element(kFlash + 0x3900, 2000, 5);  // a gap, then on into sector 1
    const ImageElement tail = Element(kFlash + 0x20000, 3000, 6);
    const SameSectorCase cases[] = {
        {"two targets of one container", LoadSameSectorContainer, {{0, kFirst}, {0, kSecond}, {2, kOther}}, 2 + 2},
        {"two files",
         [&](RunRig& rig) {
             rig.Load("boot.dfu", {Target(0, {boot})});
             rig.Load("app.dfu", {Target(0, {app, tail})});
         },
         {{0, boot}, {0, app}, {0, tail}},
         3},
    };
    // On a new unit nothing is erased, however the images lie in the sectors.
    for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        for (const SameSectorCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fill == 0xFF ? ", blank unit" : ""));
            SimConfig config = Device();
            config.fill = fill;
            RunRig rig(config);
            c.load(rig);
            const WriteResult outcome = rig.Write();
            EXPECT_EQ(outcome.kind, WriteResult::Kind::Verified) << outcome.failed.failure.sentence;
            for (const Placed& p : c.expected) EXPECT_EQ(rig.Memory(p.alternate, p.element), p.element.data);
            EXPECT_EQ(rig.sim.device->Stats().erases, fill == 0xFF ? 0 : c.sectors);
            const std::vector<std::uint32_t> erased = rig.sim.device->ErasedSectors();
            EXPECT_EQ(std::set<std::uint32_t>(erased.begin(), erased.end()).size(), erased.size());
        }
    }
}

TEST(DeviceRun, AWeakCellFailsTheRunAtItsAddressAndTheNextRunRepairsIt) {
    SimConfig config = SimConfig::Ostrel();
    config.faults.weakCell = kFlash + 100;
    config.faults.weakCellFailures = 1;
    RunRig rig(config);
    LoadSameSectorContainer(rig);

    const WriteResult failed = rig.Write();
    EXPECT_EQ(failed.kind, WriteResult::Kind::Failed);
    EXPECT_EQ(failed.failed.failure.kind, FailureKind::Mismatch) << failed.failed.failure.sentence;
    EXPECT_EQ(failed.failed.failure.detail.address, kFlash + 100);
    EXPECT_NE(failed.failed.failure.sentence.find("0x08000064"), std::string::npos) << failed.failed.failure.sentence;

    const WriteResult repaired = rig.Write();
    EXPECT_EQ(repaired.kind, WriteResult::Kind::Verified) << repaired.failed.failure.sentence;
    EXPECT_EQ(rig.Memory(0, kFirst), kFirst.data);
    EXPECT_EQ(rig.Memory(0, kSecond), kSecond.data);
    EXPECT_EQ(rig.Memory(2, kOther), kOther.data);
}

TEST(DeviceRun, ImagesThatSetAByteDifferentlyAreRefusedBeforeTheDeviceIsAsked) {
    const ImageElement a = Element(kFlash, 64, 1);
    for (const bool differ : {true, false}) {
        SCOPED_TRACE(differ ? "one byte differs" : "equal overlap");
        ImageElement b{kFlash + 32, std::vector<std::uint8_t>(a.data.begin() + 32, a.data.end())};
        b.data.resize(96, 0x5A);
        if (differ) b.data[12] ^= 0xFF;  // 0x0800002C
        RunRig rig;
        rig.Load("a.dfu", {Target(0, {a})});
        rig.Load("b.dfu", {Target(0, {b})});

        const WriteResult outcome = rig.Write();
        if (!differ) {
            EXPECT_TRUE(rig.planned);
            EXPECT_EQ(outcome.kind, WriteResult::Kind::Verified) << outcome.failed.failure.sentence;
            EXPECT_EQ(rig.Memory(0, a), a.data);
            EXPECT_EQ(rig.Memory(0, b), b.data);
            continue;
        }
        EXPECT_FALSE(rig.planned);
        EXPECT_EQ(outcome.kind, WriteResult::Kind::Failed);
        EXPECT_TRUE(outcome.failed.planRefused);
        EXPECT_EQ(outcome.failed.failure.kind, FailureKind::Overlap);
        EXPECT_EQ(outcome.failed.failure.detail.address, kFlash + 44);
        for (const char* part : {"a.dfu image 0", "b.dfu image 0", "0x0800002C"})
            EXPECT_NE(outcome.failed.failure.sentence.find(part), std::string::npos) << outcome.failed.failure.sentence;
        EXPECT_EQ(rig.sim.device->Stats().dfuRequests, 0u);
        EXPECT_TRUE(rig.sim.Log().empty());
    }
}

// Sector 3 (16 KiB) and sector 4 (64 KiB) of alternate 0, whole.
const ImageElement kTwoSectors = Element(kFlash + 0xC000, 80 * 1024, 9);
constexpr std::uint64_t kTwoSectorBlocks = 80 * 1024 / kBlock;

TEST(DeviceRun, ReadsEachByteOnceAndWritesOnlyWhatDiffers) {
    RunRig rig;  // the device holds other content (zeros)
    rig.Load("fw.dfu", {Target(0, {kTwoSectors})});
    const std::uint64_t size = kTwoSectors.data.size();

    EXPECT_EQ(rig.Write().kind, WriteResult::Kind::Verified);
    const SimStats first = rig.sim.device->Stats();
    EXPECT_LE(first.uploadBytes, size + 2 * kBlock);  // one block per sector tells it differs
    EXPECT_EQ(first.erases, 2u);
    EXPECT_EQ(first.dataBlocks, kTwoSectorBlocks);

    EXPECT_EQ(rig.Write().kind, WriteResult::Kind::Verified);
    const SimStats again = rig.sim.device->Stats() - first;
    EXPECT_EQ(again.uploadBytes, size);
    EXPECT_EQ(again.erases, 0u);
    EXPECT_EQ(again.dataBlocks, 0u);
}

TEST(DeviceRun, AResumeAfterACutWritesOnlyTheBlocksNotFinished) {
    SimConfig config = SimConfig::Ostrel();
    config.faults.disconnectAtBlock = 12;  // the fourth block of sector 4
    RunRig rig(config);
    rig.Load("fw.dfu", {Target(0, {kTwoSectors})});

    const WriteResult cut = rig.Write();
    EXPECT_EQ(cut.kind, WriteResult::Kind::Failed);
    EXPECT_EQ(cut.failed.failure.kind, FailureKind::Gone) << cut.failed.failure.sentence;

    rig.sim.device->SetFaults({});
    ASSERT_FALSE(rig.sim.simBus->Plug(rig.sim.device, 1, {2, 1}).empty());  // stats start again
    rig.sim.device->ClearLog();
    EXPECT_EQ(rig.Write().kind, WriteResult::Kind::Verified);
    const SimStats resumed = rig.sim.device->Stats();
    // Sector 4 was erased by the cut run and holds its first three blocks:
    // it is blank where the rest goes, and only the rest is written.
    EXPECT_EQ(resumed.erases, 0u);
    EXPECT_TRUE(rig.sim.device->ErasedSectors().empty());
    EXPECT_EQ(resumed.dataBlocks, 64u * 1024 / kBlock - 3);
    EXPECT_EQ(rig.Memory(0, kTwoSectors), kTwoSectors.data);
}

TEST(DeviceRun, ADeviceWhoseReadPathLagsBehindAnEraseIsWrittenWhole) {
    SimConfig config = SimConfig::Ostrel();
    config.faults.staleReadAfterErase = true;
    RunRig rig(config);
    // The old firmware differs from the image only in each sector's last
    // block: after the erase, a read shows every other block as if written.
    std::vector<std::uint8_t> old = kTwoSectors.data;
    for (std::uint32_t sectorEnd : {16u * 1024, 80u * 1024})
        for (std::uint32_t i = sectorEnd - kBlock; i < sectorEnd; ++i) old[i] ^= 0x55;
    ASSERT_TRUE(rig.sim.device->LoadFlash(0, kTwoSectors.address, old));
    rig.Load("fw.dfu", {Target(0, {kTwoSectors})});

    const WriteResult outcome = rig.Write();
    EXPECT_EQ(outcome.kind, WriteResult::Kind::Verified) << outcome.failed.failure.sentence;
    EXPECT_EQ(rig.Memory(0, kTwoSectors), kTwoSectors.data);
    EXPECT_EQ(rig.sim.device->Stats().dataBlocks, kTwoSectorBlocks);
}

// --- sectors found blank ------------------------------------------------------

// Sectors 2 and 3 (16 KiB each) and 4 (64 KiB) of alternate 0, whole.
const ImageElement kThreeSectors = Element(kFlash + 0x8000, 96 * 1024, 10);
constexpr std::uint32_t kSector2 = kFlash + 0x8000, kSector3 = kFlash + 0xC000, kSector4 = kFlash + 0x10000;

std::size_t Count(const std::vector<std::string>& log, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
}

struct SectorsCase {
    const char* name;
    std::uint8_t fill;                      // the flash at power-up
    std::function<void(RunRig&)> prepare;   // what else it holds
    std::vector<std::uint32_t> erased;      // in order
    std::uint32_t blank;
    std::uint32_t unchanged;
    std::uint64_t written;                  // bytes sent in data DNLOADs
    std::uint64_t readBytes;                // read: these bytes, plus
    std::uint64_t readBlocks;               // this many blocks
};

TEST_P(Scenarios, OnlySectorsThatAreNeitherUnchangedNorBlankAreErased) {
    const auto image = [](std::uint32_t address, std::size_t size) {
        const auto from = kThreeSectors.data.begin() + (address - kThreeSectors.address);
        return std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(size));
    };
    const SectorsCase cases[] = {
        {"blank unit", 0xFF, [](RunRig&) {}, {}, 3, 0, 96 * 1024, 2 * 96 * 1024, 0},
        {"used unit", 0x00, [](RunRig&) {}, {kSector2, kSector3, kSector4}, 0, 0, 96 * 1024, 96 * 1024, 3},
        {"mixed: unchanged, half written on blank, used", 0x00,
         [&](RunRig& rig) {
             ASSERT_TRUE(rig.sim.device->LoadFlash(0, kSector2, image(kSector2, 16 * 1024)));
             std::vector<std::uint8_t> half = image(kSector3, 8 * 1024);
             half.resize(16 * 1024, 0xFF);
             ASSERT_TRUE(rig.sim.device->LoadFlash(0, kSector3, half));
         },
         // Sector 3's held half is read back with the half written beside it.
         {kSector4}, 1, 1, (8 + 64) * 1024, (16 + 16 + 8 + 8 + 64) * 1024, 1},
    };
    const std::uint64_t block = std::min<std::uint64_t>(std::get<1>(GetParam()), 4096);  // as the USB stack cuts it
    for (const SectorsCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig config = Device();
        config.fill = c.fill;
        RunRig rig(config);
        c.prepare(rig);
        rig.Load("fw.dfu", {Target(0, {kThreeSectors})});

        const WriteResult outcome = rig.Write();
        EXPECT_EQ(outcome.kind, WriteResult::Kind::Verified) << outcome.failed.failure.sentence;
        EXPECT_EQ(rig.Memory(0, kThreeSectors), kThreeSectors.data);
        EXPECT_EQ(rig.sim.device->ErasedSectors(), c.erased);
        EXPECT_EQ(Count(rig.sim.Log(), "DNLOAD 0 cmd 41"), c.erased.size());
        ASSERT_EQ(outcome.memories.size(), 1u);
        const dfulib::PassSummary& erase = outcome.memories[0].erase;
        EXPECT_EQ(erase.sectorsErased, c.erased.size());
        EXPECT_EQ(erase.sectorsBlank, c.blank);
        EXPECT_EQ(erase.blankSectors.size(), c.blank);
        EXPECT_EQ(erase.sectorsSkipped, c.unchanged);
        EXPECT_EQ(outcome.memories[0].write.bytesWritten, c.written);
        EXPECT_EQ(outcome.memories[0].write.bytesVerified, c.written);
        const SimStats stats = rig.sim.device->Stats();
        EXPECT_EQ(stats.dataBlocks, c.written / block);
        EXPECT_EQ(stats.uploadBytes, c.readBytes + c.readBlocks * block);
    }
}

// Flash with ECC takes one write per word between erases: version 1 ends
// sector 3 in 4 KiB of 0xFF, written after its erase, and version 2 puts
// data there. The sector reads blank where version 2 differs, its write is
// refused, and the run recovers: the error cleared, the sector erased and
// written whole, then read back.
TEST_P(Scenarios, AWriteRefusedInASectorFoundBlankErasesItAndWritesItAgain) {
    SimConfig config = Device();
    config.programOnce = true;
    RunRig rig(config);  // holding other firmware
    ImageElement v1 = Element(kSector3, 16 * 1024, 11);
    std::fill(v1.data.end() - 4096, v1.data.end(), std::uint8_t{0xFF});
    ImageElement v2 = Element(kSector3, 16 * 1024, 12);
    std::copy(v1.data.begin(), v1.data.end() - 4096, v2.data.begin());
    rig.Load("v1.dfu", {Target(0, {v1})});
    ASSERT_EQ(rig.Write().kind, WriteResult::Kind::Verified);
    EXPECT_EQ(rig.sim.device->ErasedSectors(), std::vector<std::uint32_t>{kSector3});
    for (RunImage& image : rig.images) ASSERT_EQ(rig.sim.library->DFUFILES_DestroyImage(&image.image), kResultOk);
    rig.images.clear();
    rig.Load("v2.dfu", {Target(0, {v2})});
    rig.sim.device->ClearLog();
    const SimStats before = rig.sim.device->Stats();

    const WriteResult outcome = rig.Write();
    EXPECT_EQ(outcome.kind, WriteResult::Kind::Verified) << outcome.failed.failure.sentence;
    EXPECT_EQ(rig.Memory(0, v2), v2.data);
    EXPECT_EQ(rig.sim.device->ErasedSectors(), std::vector<std::uint32_t>{kSector3});
    const std::vector<std::string> log = rig.sim.Log();
    EXPECT_EQ(Count(log, "CLRSTATUS"), 1u);
    const auto clear = std::find(log.begin(), log.end(), "CLRSTATUS");
    EXPECT_NE(std::find(clear, log.end(), "DNLOAD 0 cmd 41 0800C000"), log.end()) << "erased before clearing the error";
    ASSERT_EQ(outcome.memories.size(), 1u);
    EXPECT_EQ(outcome.memories[0].erase.sectorsBlank, 1u);
    EXPECT_EQ(outcome.memories[0].write.sectorsRewritten, 1u);
    EXPECT_EQ(outcome.memories[0].write.bytesVerified, v2.data.size());
    // The refused block, then the sector whole.
    const std::uint64_t block = std::min<std::uint64_t>(std::get<1>(GetParam()), 4096);
    EXPECT_EQ((rig.sim.device->Stats() - before).dataBlocks, 1 + v2.data.size() / block);
    EXPECT_TRUE(rig.sim.Diagnosed("erasing it and writing it again"));
}

struct EndCase {
    const char* name;
    SimClock::Mode mode;
    std::uint32_t pauseMs;
    // When to ask: the run and what the device has done so far.
    std::function<bool(const Interpreter&, const SimStats&)> when;
    bool erased;   // memory 0's erase pass reached its end
    bool written;  // memory 0's write pass reached its end
    bool stop = false;  // Stop at once instead: the device may be left busy
    bool fromAnotherThread = false;  // asked as a signal's thread asks
};

TEST(DeviceRun, EndingEarlyStartsNoFurtherPassAndAfterTheRequestInHandLeavesTheDeviceIdle) {
    const EndCase cases[] = {
        {"erase pass", SimClock::Mode::Manual, 0,
         [](const Interpreter& run, const SimStats& s) {
             return run.RunningPass() == dfulib::kOperationErase && s.erases >= 1;
         },
         false, false},
        {"write pass", SimClock::Mode::Manual, 0,
         [](const Interpreter& run, const SimStats& s) {
             return run.RunningPass() == dfulib::kOperationUpgrade && s.dataBlocks >= 1;
         },
         true, false},
        {"pause", SimClock::Mode::Instant, 5000, [](const Interpreter& run, const SimStats&) { return run.Pausing(); },
         true, true},
        {"stop mid-write", SimClock::Mode::Manual, 0,
         [](const Interpreter& run, const SimStats& s) {
             return run.RunningPass() == dfulib::kOperationUpgrade && s.dataBlocks >= 1;
         },
         true, false, true},
        {"write pass, asked from another thread", SimClock::Mode::Manual, 0,
         [](const Interpreter& run, const SimStats& s) {
             return run.RunningPass() == dfulib::kOperationUpgrade && s.dataBlocks >= 1;
         },
         true, false, false, true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunRig rig(SimConfig::Ostrel(), c.mode);
        LoadSameSectorContainer(rig);
        const WriteResult outcome = rig.Write(
            [&](Interpreter& run) {
                if (run.EndRequested() || !c.when(run, rig.sim.device->Stats())) return;
                if (c.stop)
                    run.Stop();
                else if (c.fromAnotherThread)
                    std::thread([&run] { run.EndAfterRequest(); }).join();
                else
                    run.EndAfterRequest();
            },
            c.pauseMs);
        EXPECT_EQ(outcome.kind, WriteResult::Kind::Interrupted) << outcome.failed.failure.sentence;
        if (!c.stop) {
            EXPECT_EQ(rig.sim.device->State(), dfulib::kStateDfuIdle);
        }
        ASSERT_EQ(outcome.memories.size(), 2u);
        EXPECT_EQ(outcome.memories[0].erased, c.erased);
        EXPECT_EQ(outcome.memories[0].written, c.written);
        EXPECT_FALSE(outcome.memories[1].erased);
        EXPECT_FALSE(rig.Logged("SET_INTERFACE 0 alt 2")) << "memory 2 was started";
        if (!c.erased) {
            EXPECT_EQ(rig.sim.device->Stats().dataBlocks, 0u) << "a write pass was started";
        }
    }
}

struct OutcomeCase {
    const char* name;
    std::function<void(SimConfig&)> device;
    WriteResult::Kind kind;
    FailureKind failure;
    const char* why;  // in the reason or the failure's sentence
};

TEST_P(Scenarios, TheOutcomeSaysWhatTheRunLeftBehind) {
    const OutcomeCase cases[] = {
        {"sound device", [](SimConfig&) {}, WriteResult::Kind::Verified, FailureKind::None, ""},
        {"no upload", [](SimConfig& c) { c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrWillDetach; },
         WriteResult::Kind::Unverified, FailureKind::None, "bitCanUpload"},
        {"unreadable sectors",
         [](SimConfig& c) { c.alternates[0].layout = "@ostrel   /0x08000000/04*016Kf,01*064Kf,07*128Kf"; },
         WriteResult::Kind::Unverified, FailureKind::None, "unreadable"},
        {"error status mid-write",
         [](SimConfig& c) {
             c.faults.errorAtBlock = 3;
             c.faults.errorStatus = dfulib::kStatusErrWrite;
         },
         WriteResult::Kind::Failed, FailureKind::Refused, "errWRITE"},
        {"read-protected", [](SimConfig& c) { c.faults.readProtected = true; }, WriteResult::Kind::Failed,
         FailureKind::Locked, "protected"},
    };
    const ImageElement image = Element(kFlash, 10000, 7);
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig config = Device();
        c.device(config);
        RunRig rig(config);
        rig.Load("fw.dfu", {Target(0, {image})});

        const WriteResult outcome = rig.Write();
        EXPECT_EQ(outcome.kind, c.kind) << outcome.failed.failure.sentence << outcome.why;
        EXPECT_EQ(outcome.failed.failure.kind, c.failure) << outcome.failed.failure.sentence;
        const std::string& text = c.kind == WriteResult::Kind::Failed ? outcome.failed.failure.sentence : outcome.why;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        if (c.kind != WriteResult::Kind::Failed) {
            EXPECT_EQ(rig.Memory(0, image), image.data);
        }
        if (c.failure == FailureKind::Refused) {
            EXPECT_EQ(outcome.failed.failure.detail.status, dfulib::kStatusErrWrite);
            EXPECT_EQ(outcome.failed.memory, std::optional<std::size_t>{0});
        }
        if (c.failure == FailureKind::Locked) {
            EXPECT_EQ(rig.sim.device->Stats().erases, 0u) << "erased a locked device";
        }
    }
}

// Compare only: nothing erased or written, a memory that differs does not
// keep the next one from being compared, and equal memories are Verified.
TEST_P(Scenarios, CompareOnlyReadsEveryMemoryAndChangesNothing) {
    for (const bool differ : {false, true}) {
        SCOPED_TRACE(differ ? "alternate 0 differs" : "equal");
        RunRig rig(Device());
        LoadSameSectorContainer(rig);
        for (const auto& [alternate, element] : {std::pair{0, kFirst}, std::pair{0, kSecond}, std::pair{2, kOther}})
            ASSERT_TRUE(rig.sim.device->LoadFlash(static_cast<std::uint8_t>(alternate), element.address, element.data));
        if (differ) {
            const std::uint8_t changed = static_cast<std::uint8_t>(kSecond.data[7] ^ 0xFF);
            ASSERT_TRUE(rig.sim.device->LoadFlash(0, kSecond.address + 7, std::span(&changed, 1)));
        }
        rig.sim.device->ClearLog();

        const CompareResult outcome = rig.Compare();
        ASSERT_EQ(outcome.memories.size(), 2u);
        EXPECT_TRUE(outcome.memories[0].compared && outcome.memories[1].compared);
        EXPECT_FALSE(outcome.memories[1].difference.has_value());
        if (differ) {
            EXPECT_EQ(outcome.kind, CompareResult::Kind::Differs);
            ASSERT_TRUE(outcome.memories[0].difference.has_value());
            EXPECT_EQ(outcome.memories[0].difference->kind, FailureKind::Mismatch);
            EXPECT_EQ(outcome.memories[0].difference->detail.address, kSecond.address + 7);
        } else {
            EXPECT_EQ(outcome.kind, CompareResult::Kind::Equal) << outcome.failed.failure.sentence;
        }
        const SimStats stats = rig.sim.device->Stats();
        EXPECT_EQ(stats.erases + stats.dataBlocks, 0u);
        EXPECT_GT(stats.uploadBytes, 0u);
    }
}

// Read-out: one upload pass per memory, each byte read once, nothing
// erased or written, and the plans released once. A device that refuses
// to read leaves each memory out in turn (the next is still tried) and the
// run fails as locked, with nothing read.
TEST_P(Scenarios, ReadOutReadsEachMemoryOnceOrNamesWhyNot) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "read-protected" : "readable");
        SimConfig config = Device();
        config.faults.readProtected = locked;
        RunRig rig(config);
        ASSERT_TRUE(rig.sim.device->LoadFlash(2, kOther.address, kOther.data));

        const ReadResult outcome = rig.Read({0, 2});
        ASSERT_EQ(outcome.memories.size(), 2u);
        const SimStats stats = rig.sim.device->Stats();
        EXPECT_EQ(stats.erases + stats.dataBlocks, 0u);
        if (locked) {
            EXPECT_EQ(outcome.kind, ReadResult::Kind::Failed);
            EXPECT_EQ(outcome.failed.failure.kind, FailureKind::Locked) << outcome.failed.failure.sentence;
            for (const MemoryReadOut& memory : outcome.memories) {
                EXPECT_FALSE(memory.read);
                ASSERT_TRUE(memory.unread.has_value());
                EXPECT_EQ(memory.unread->kind, FailureKind::Locked);
            }
            continue;
        }
        EXPECT_EQ(outcome.kind, ReadResult::Kind::Read) << outcome.failed.failure.sentence;
        EXPECT_EQ(stats.uploadBytes, 1024u * 1024 + 512 * 1024);
        ASSERT_TRUE(outcome.memories[1].read);
        ASSERT_EQ(rig.read[1].size(), 1u);
        EXPECT_EQ(rig.read[1][0].address, kFiles);
        EXPECT_EQ(rig.read[1][0].data.size(), 512u * 1024);
        EXPECT_TRUE(std::equal(kOther.data.begin(), kOther.data.end(), rig.read[1][0].data.begin()));
    }
}

// Leave: after a verified run the device is sent to its firmware at the
// lowest address of memory 0; never after a failed run. The leave pass's
// copy is the run's, released once, whatever happened. A device that stays
// in DFU mode is not started, and the result tells whether that was because
// the run was asked to end.
TEST(DeviceRun, LeaveStartsTheFirmwareOnlyAfterAVerifiedRunAndSaysWhyNot) {
    struct Case {
        const char* name;
        bool fail;                      // the write fails at its third block
        dfulib::sim::SimLeave leave;
        bool endInLeave;                // asked to end while the leave pass runs
        bool started;
        bool onRequest;
    };
    const Case cases[] = {
        {"verified write", false, dfulib::sim::SimLeave::AtOnce, false, true, false},
        {"failed write", true, dfulib::sim::SimLeave::AtOnce, false, false, false},
        {"device stays", false, dfulib::sim::SimLeave::Stays, false, false, false},
        {"device stays, end asked", false, dfulib::sim::SimLeave::Stays, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig config = SimConfig::Ostrel();
        if (c.fail) config.faults.errorAtBlock = 3;
        config.leave = c.leave;
        RunRig rig(config, SimClock::Mode::Manual);
        LoadSameSectorContainer(rig);

        const WriteResult outcome = rig.Write(
            [&](Interpreter& run) {
                if (c.endInLeave && run.RunningPass() == dfulib::kOperationLeave) run.EndAfterRequest();
            },
            0, true);
        EXPECT_EQ(outcome.kind, c.fail ? WriteResult::Kind::Failed : WriteResult::Kind::Verified)
            << outcome.failed.failure.sentence;
        EXPECT_EQ(outcome.started, c.started) << outcome.notStarted;
        EXPECT_EQ(outcome.notStartedOnRequest, c.onRequest) << outcome.notStarted;
        EXPECT_EQ(!outcome.notStarted.empty(), !c.fail && !c.started);
        if (!c.endInLeave) {
            EXPECT_EQ(rig.Logged("DNLOAD 2 len 0"), !c.fail);
        }
    }
}

// The unprotect pass alone.
TEST(DeviceRun, UnprotectRunsTheOnePassAndSaysHowItEnded) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "done");
        SimConfig config = SimConfig::Ostrel();
        config.faults.readProtected = true;
        config.faults.unprotectRefused = refused;
        SimRig sim(config);
        UnprotectRun run(*sim.library);
        ASSERT_TRUE(run.Plan(Device{sim.path}));
        EXPECT_FALSE(run.Launch(1));
        ASSERT_TRUE(run.Launch(0));
        EXPECT_EQ(run.RunningPass(), dfulib::kOperationUnprotect);
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!run.Tick(0).ended && run.UnderWay() && std::chrono::steady_clock::now() < guard)
            std::this_thread::yield();
        EXPECT_FALSE(run.UnderWay());
        const UnprotectResult outcome = run.Result();
        EXPECT_EQ(outcome.kind, refused ? UnprotectResult::Kind::Failed : UnprotectResult::Kind::Taken)
            << outcome.failed.failure.sentence;
        EXPECT_EQ(outcome.failed.failure.kind, refused ? FailureKind::Refused : FailureKind::None);
        EXPECT_EQ(sim.device->Faults().readProtected, refused);
        EXPECT_FALSE(run.Launch(0));  // once is all it is planned for
        EXPECT_EQ(sim.library->images().size(), 0u);
    }
}

// A signal's thread may ask the run to end at any moment, also between
// the status a tick reads and what the tick makes of it: the pass is then
// still let end after its request, never stopped in the middle of it.
TEST(DeviceRun, AnEndAskedWhileATickReadsTheStatusStopsNoPassMidRequest) {
    RunRig rig(SimConfig::Ostrel(), SimClock::Mode::Manual);
    LoadSameSectorContainer(rig);
    ForwardingLibrary library(*rig.sim.library);
    WriteRun run(library);
    ASSERT_TRUE(run.Plan(rig.Target(), WriteJob{rig.images}));
    bool asked = false;
    library.afterStatus = [&] {
        if (asked || run.RunningPass() != dfulib::kOperationUpgrade || rig.sim.device->Stats().dataBlocks < 1) return;
        asked = true;
        run.EndAfterRequest();
    };
    DriveHooks hooks;
    hooks.wait = [&](bool) {
        if (rig.sim.clock->WaitForSleeper(std::chrono::milliseconds(20))) rig.sim.clock->Advance(1000);
    };
    Drive(run, hooks);
    EXPECT_TRUE(asked);
    EXPECT_EQ(run.Result().kind, WriteResult::Kind::Interrupted) << run.Result().why;
    EXPECT_EQ(rig.sim.device->State(), dfulib::kStateDfuIdle);
}

// A pause longer than the 32-bit tick count can measure is held for the
// longest it can, 2^31 - 1 ms, never ended on the next tick.
TEST(DeviceRun, APauseOf2To31MsOrMoreIsHeldForTheLongestTheTickCountMeasures) {
    for (const std::uint32_t pause : {0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(pause);
        RunRig rig;
        LoadSameSectorContainer(rig);
        WriteRun run(*rig.sim.library);
        ASSERT_TRUE(run.Plan(rig.Target(), WriteJob{rig.images, false, pause}));
        ASSERT_TRUE(run.Launch(0));
        constexpr std::uint32_t kStart = 0xFFFFF000u;  // and the tick count wraps on the way
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!run.Pausing() && run.UnderWay() && std::chrono::steady_clock::now() < guard) {
            run.Tick(kStart);
            std::this_thread::yield();
        }
        ASSERT_TRUE(run.Pausing());
        EXPECT_FALSE(run.Tick(kStart + 1).next);
        EXPECT_FALSE(run.Tick(kStart + 0x7FFFFFFEu).next);  // 1 ms before the end
        EXPECT_TRUE(run.Pausing());
        const TickReport over = run.Tick(kStart + 0x7FFFFFFFu);
        EXPECT_EQ(over.next, std::optional<std::size_t>{1});
        EXPECT_FALSE(run.Pausing());
    }
}

// A plan's run order and step numbers are the plan's alone: the memories
// in ascending entry order whatever the order the images came in, and
// every pass numbered in the order it runs ("Erase 40% (3/6)").
struct StepCase {
    std::vector<std::uint32_t> entries;  // the images, in the order given
    std::uint32_t current;               // the memory looked at, by entry
    PassStep erase, write;
};

TEST(DeviceRun, RunOrderAndStepNumbersComeFromThePlan) {
    const StepCase cases[] = {
        {{2}, 2, {1, 2}, {2, 2}},          {{1}, 1, {1, 2}, {2, 2}},          {{0}, 0, {1, 2}, {2, 2}},
        {{0, 1, 2}, 0, {1, 6}, {2, 6}},    {{2, 0, 1}, 1, {3, 6}, {4, 6}},    {{0, 1, 2}, 2, {5, 6}, {6, 6}},
        {{1, 2}, 1, {1, 4}, {2, 4}},       {{2, 1}, 2, {3, 4}, {4, 4}},       {{0, 2}, 0, {1, 4}, {2, 4}},
        {{2, 0}, 2, {3, 4}, {4, 4}},       {{0, 1}, 1, {3, 4}, {4, 4}},
    };
    const ImageElement at[] = {Element(kFlash, 100, 1), Element(0x90000000, 100, 2), Element(kFiles, 100, 3)};
    {
        SCOPED_TRACE("no image");
        RunRig rig;
        WriteRun write(*rig.sim.library);
        ASSERT_TRUE(write.Plan(rig.Target(), WriteJob{}));
        EXPECT_TRUE(write.Memories().empty());
        EXPECT_FALSE(write.Launch(0));
    }
    for (const StepCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.entries) + ", memory of entry " + std::to_string(c.current));
        RunRig rig;
        for (const std::uint32_t entry : c.entries)
            rig.Load("e" + std::to_string(entry) + ".dfu", {Target(static_cast<std::uint8_t>(entry), {at[entry]})});
        WriteRun write(*rig.sim.library);
        CompareRun compare(*rig.sim.library);
        ASSERT_TRUE(write.Plan(rig.Target(), WriteJob{rig.images}));
        ASSERT_TRUE(compare.Plan(rig.Target(), CompareJob{rig.images}));
        std::vector<std::uint32_t> order;
        for (const PlannedMemory& memory : write.Memories()) order.push_back(memory.entry);
        std::vector<std::uint32_t> sorted = c.entries;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(order, sorted);
        const std::size_t memory = write.MemoryOfEntry(c.current);
        ASSERT_LT(memory, write.Memories().size());
        for (const auto& [pass, expected] : {std::pair{0, c.erase}, std::pair{1, c.write}}) {
            const PassStep step = write.StepOf(memory, static_cast<std::size_t>(pass));
            EXPECT_EQ(step.number, expected.number);
            EXPECT_EQ(step.total, expected.total);
        }
        EXPECT_EQ(write.MemoryOfEntry(7), write.Memories().size());
        // A compare has one pass per memory.
        const PassStep compared = compare.StepOf(memory, 0);
        EXPECT_EQ(compared.number, c.write.number / 2);
        EXPECT_EQ(compared.total, c.write.total / 2);
    }
}

// Plans a run of kind `Run` with `args` alone: whether it was planned, and
// its failure in `failed`.
template <typename Run, typename Library, typename... Args>
bool PlanAlone(Library& library, RunFailure* failed, Args&&... args) {
    Run run(library);
    const bool planned = run.Plan(std::forward<Args>(args)...);
    *failed = run.Result().failed;
    return planned;
}

// A run refused before anything is launched names the pass its kind would
// have launched first, and the device is never asked.
TEST(DeviceRun, ARefusedPlanNamesTheFirstPassOfItsKind) {
    RunRig rig;
    RunImage missing{0, 7, "x.dfu image 0"};
    rig.Load("fw.dfu", {Target(0, {kFirst})});
    rig.Load("f.dfu", {Target(2, {kOther})});
    missing.image = rig.images.front().image;
    const std::string tooLong(300, 'x');
    struct Refusal {
        const char* name;
        std::function<bool(RunRig&, RunFailure*)> plan;
        std::uint32_t operation;
        const char* sentence;
    };
    const Refusal cases[] = {
        {"write into a memory the device lacks",
         [&](RunRig& r, RunFailure* f) {
             return PlanAlone<WriteRun>(*r.sim.library, f, r.Target(), WriteJob{{missing}});
         },
         dfulib::kOperationErase, "x.dfu image 0: the device has no memory 7 (it has 3)"},
        {"compare against a memory the device lacks",
         [&](RunRig& r, RunFailure* f) {
             return PlanAlone<CompareRun>(*r.sim.library, f, r.Target(), CompareJob{{missing}});
         },
         dfulib::kOperationCompare, "x.dfu image 0: the device has no memory 7 (it has 3)"},
        {"read a memory the device lacks",
         [](RunRig& r, RunFailure* f) { return PlanAlone<ReadRun>(*r.sim.library, f, r.Target(), ReadJob{{7}, {}}); },
         dfulib::kOperationUpload, "the device has no memory 7 (it has 3)"},
        {"unprotect a path the record cannot hold",
         [&](RunRig&, RunFailure* f) { return PlanAlone<UnprotectRun>(*rig.sim.library, f, Device{tooLong}); },
         dfulib::kOperationUnprotect, "the device path does not fit the operation record"},
        {"write without an image to start",
         [&](RunRig& r, RunFailure* f) {
             return PlanAlone<WriteRun>(*r.sim.library, f, r.Target(), WriteJob{{r.images.back()}, true});
         },
         dfulib::kOperationErase, "starting the firmware needs an image for alternate setting 0, where it starts"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        RunFailure failed;
        EXPECT_FALSE(c.plan(rig, &failed));
        EXPECT_TRUE(failed.planRefused);
        EXPECT_EQ(std::uint32_t{failed.record.Operation}, c.operation);  // by value: the record is packed
        EXPECT_EQ(dfulib::DfuResult{failed.record.ErrorCode}, dfulib::kResultBadParameter);
        EXPECT_EQ(failed.failure.sentence, c.sentence);
        EXPECT_EQ(rig.sim.library->images().size(), rig.images.size()) << "copies left behind";
    }
    EXPECT_EQ(rig.sim.device->Stats().dfuRequests, 0u);
}

TEST(Pause, EndsAtItsTickModulo32Bits) {
    EXPECT_FALSE(PauseOver(999, 1000));
    EXPECT_TRUE(PauseOver(1000, 1000));
    EXPECT_TRUE(PauseOver(1300, 1000));
    // The end wrapped past 2^32 while the tick count has not yet.
    EXPECT_FALSE(PauseOver(0xFFFFFF00u, 0x000002E8u));
    EXPECT_FALSE(PauseOver(0x0000002Cu, 0x000002E8u));
    EXPECT_TRUE(PauseOver(0x000002E8u, 0x000002E8u));
    // The tick count wrapped during the pause, past an end that did not.
    EXPECT_TRUE(PauseOver(0x000000B0u, 0xFFFFFFE8u));
}

// Every copy has one owner: moving hands the image on, and the last owner
// releases it once.
TEST(ImageCopy, ReleasesItsImageOnceWhoeverHoldsItLast) {
    SimRig sim;
    dfulib::ImageHandle source = sim.library->images().Add(dfulib::Image{0, false, "", {kFirst}, {}});
    dfulib::ImageHandle made = 0;
    ASSERT_EQ(sim.library->DFUFILES_DuplicateImage(source, &made), kResultOk);
    {
        ImageCopy first(*sim.library, made);
        ImageCopy second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), made);
        ImageCopy third;
        third = std::move(second);
        EXPECT_EQ(third.get(), made);
        EXPECT_EQ(sim.library->images().size(), 2u);
    }
    EXPECT_EQ(sim.library->images().size(), 1u);
    EXPECT_FALSE(sim.Diagnosed("released already"));
    EXPECT_EQ(sim.library->DFUFILES_DestroyImage(&source), kResultOk);
}

}  // namespace
}  // namespace run
