// Reading the device in the erase and write passes: verification of what was
// written, skipping what already holds the image, devices that cannot be
// read, sectors that cannot be erased, and how a pass ends on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dfulib/file_fixtures.h"
#include "dfulib/operation_engine.h"
#include "dfulib/sim_rig.h"
#include "support/table_rows.h"

namespace dfulib {
namespace {

using simtest::SimRig;
using sim::SimClock;
using sim::SimConfig;

// Sector 0 and 1 whole, sector 2 in part (from 0x08000000, 16 KiB sectors),
// and a few bytes at the start of the first 128 KiB sector.
std::vector<ImageElement> Firmware() {
    return {testing::Element(0x08000000, 40000, 1), testing::Element(0x08020000, 3000, 2)};
}
const std::vector<std::uint32_t> kFirmwareSectors = {0x08000000, 0x08004000, 0x08008000, 0x08020000};
constexpr std::size_t kFirmwareBlocks = 20 + 2;  // of 2048 bytes

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::size_t Count(const std::vector<std::string>& log, const std::function<bool(const std::string&)>& what) {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), what));
}
bool IsErase(const std::string& r) { return StartsWith(r, "DNLOAD 0 cmd 41"); }
bool IsDataDnload(const std::string& r) { return StartsWith(r, "DNLOAD ") && !StartsWith(r, "DNLOAD 0 "); }
bool IsUpload(const std::string& r) { return StartsWith(r, "UPLOAD"); }

// One image on a simulated device, filtered for both passes against entry 0
// as the window does it; runs a pass to its end and keeps what it said.
struct Flasher {
    explicit Flasher(SimConfig config, std::vector<ImageElement> image = Firmware(),
                     SimClock::Mode mode = SimClock::Mode::Instant)
        : rig(std::move(config), mode), elements(std::move(image)) {
        map = rig.Map();
        if (!map) throw std::runtime_error("no memory map");
        slot = rig.library->images().Add(Image{0, false, "", elements, {}});
        erase = rig.Filtered(slot, map[0], kOperationErase);
        write = rig.Filtered(slot, map[0], kOperationUpgrade);
        rig.device->ClearLog();
    }
    ~Flasher() {
        for (ImageHandle* h : {&slot, &erase, &write}) EXPECT_EQ(rig.library->DFUFILES_DestroyImage(h), kResultOk);
        EXPECT_EQ(rig.library->DFUPRT_DestroyMapping(&map), kResultOk);
    }

    struct Outcome {
        OperationContext record{};
        PassSummary summary;
        Failure failure;
    };

    OperationHandle Launch(std::uint32_t operation) {
        OperationContext launch = rig.Record(operation, operation == kOperationErase ? erase : write);
        OperationHandle handle = 0;
        EXPECT_EQ(rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultOk);
        return handle;
    }

    Outcome Finish(OperationHandle handle) {
        Outcome out;
        do {
            EXPECT_EQ(rig.library->DFUPRT_GetOperationStatus(handle, &out.record), kResultOk);
        } while (out.record.Percent < 100 && out.record.ErrorCode == kResultOk);
        EXPECT_EQ(rig.library->GetPassSummary(handle, &out.summary), kResultOk);
        EXPECT_EQ(rig.library->DFUPRT_StopOperation(handle, &out.record), kResultOk);
        out.failure = rig.library->LastFailure();
        return out;
    }

    Outcome Pass(std::uint32_t operation) { return Finish(Launch(operation)); }

    // Erase, then write, as the run engine runs one memory; the first
    // failure ends it. The write copy is made afresh, leaves alone what the
    // erase pass found unchanged and is told what it found blank.
    Outcome Flash() {
        const Outcome erased = Pass(kOperationErase);
        if (erased.record.ErrorCode != kResultOk) return erased;
        KeepUnchanged(erased);
        return Pass(kOperationUpgrade);
    }

    void KeepUnchanged(const Outcome& erased) {
        EXPECT_EQ(rig.library->DFUFILES_DestroyImage(&write), kResultOk);
        write = rig.Filtered(slot, map[0], kOperationUpgrade);
        const std::vector<std::uint32_t>& kept = erased.summary.unchangedSectors;
        EXPECT_EQ(rig.library->ExcludeSectors(write, kept.data(), static_cast<std::uint32_t>(kept.size())),
                  kResultOk);
        EXPECT_EQ(rig.library->MarkBlankSectors(write, erased.summary), kResultOk);
    }

    bool HoldsTheImage() const {
        for (const ImageElement& e : elements)
            if (rig.device->ReadFlash(0, e.address, e.data.size()) != e.data) return false;
        return true;
    }

    SimRig rig;
    std::vector<ImageElement> elements;
    MemoryMap* map = nullptr;
    ImageHandle slot = 0, erase = 0, write = 0;
};

SimConfig Ostrel() {
    SimConfig c = SimConfig::Ostrel();
    c.fill = 0x00;  // the old firmware: every sector needs its erase
    return c;
}

TEST(Verification, ReadsWithTheAddressPointerAndLeavesTheDeviceIdle) {
    Flasher f(Ostrel(), {testing::Element(0x08000000, 100, 7)});
    ASSERT_EQ(+f.Pass(kOperationErase).record.ErrorCode, kResultOk);
    // The first block already differs: the sector costs that one read.
    const std::vector<std::string> erase = {"GET_DESCRIPTOR config", "SET_INTERFACE 0 alt 0", "GETSTATUS",
                                            "DNLOAD 0 cmd 21 08000000", "GETSTATUS", "GETSTATUS", "ABORT",
                                            "UPLOAD 2 len 2048", "ABORT", "DNLOAD 0 cmd 41 08000000",
                                            "GETSTATUS", "GETSTATUS", "ABORT"};
    EXPECT_EQ(f.rig.Log(), erase);

    f.rig.device->ClearLog();
    const Flasher::Outcome written = f.Pass(kOperationUpgrade);
    ASSERT_EQ(+written.record.ErrorCode, kResultOk);
    const std::vector<std::string> read = {"DNLOAD 0 cmd 21 08000000", "GETSTATUS", "GETSTATUS", "ABORT",
                                           "UPLOAD 2 len 100", "ABORT"};
    // An erased sector is not read before it is written.
    std::vector<std::string> write = {"GET_DESCRIPTOR config", "SET_INTERFACE 0 alt 0", "GETSTATUS"};
    write.insert(write.end(), {"DNLOAD 0 cmd 21 08000000", "GETSTATUS", "GETSTATUS", "DNLOAD 2 len 100",
                               "GETSTATUS", "GETSTATUS"});
    write.insert(write.end(), read.begin(), read.end());  // what was written
    EXPECT_EQ(f.rig.Log(), write);
    EXPECT_EQ(f.rig.device->State(), kStateDfuIdle);
    EXPECT_EQ(written.summary.bytesVerified, 100u);
    EXPECT_TRUE(written.summary.unverified.empty());
}

TEST(Verification, AWeakCellFailsTheWritePassAndTheNextRunRepairsOnlyItsSector) {
    SimConfig config = Ostrel();
    config.faults.weakCell = 0x08004123;
    config.faults.weakCellFailures = 1;
    Flasher f(config, {Firmware()[0]});
    const std::uint8_t expected = f.elements[0].data[0x4123];

    const Flasher::Outcome failed = f.Flash();
    EXPECT_EQ(+failed.record.ErrorCode, kResultDfuError);
    EXPECT_EQ(+failed.record.Operation, kOperationUpgrade);
    EXPECT_LT(failed.record.Percent, 100);
    EXPECT_EQ(failed.failure.kind, FailureKind::Mismatch);
    char sentence[96];
    std::snprintf(sentence, sizeof sentence, "verification failed at 0x08004123: expected 0x%02X, read 0x%02X",
                  expected, expected ^ 1);
    EXPECT_EQ(failed.failure.sentence, sentence);
    EXPECT_TRUE(f.rig.Diagnosed(sentence));

    f.rig.device->ClearLog();
    const Flasher::Outcome repaired = f.Flash();
    ASSERT_EQ(+repaired.record.ErrorCode, kResultOk);
    EXPECT_EQ(repaired.record.Percent, 100);
    EXPECT_EQ(f.rig.device->ErasedSectors(), std::vector<std::uint32_t>{0x08004000});
    const std::vector<std::string> log = f.rig.Log();
    EXPECT_EQ(Count(log, IsDataDnload), 8u);  // the 16 KiB of that sector
    EXPECT_EQ(Count(log, [](const std::string& r) { return StartsWith(r, "DNLOAD 0 cmd 21 08004000"); }), 3u);
    EXPECT_EQ(repaired.summary.bytesWritten, 0x4000u);
    EXPECT_EQ(repaired.summary.bytesVerified, 0x4000u);
    EXPECT_TRUE(f.HoldsTheImage());
}

TEST(Verification, AnUnchangedImageIsNeitherErasedNorWrittenAgain) {
    Flasher f(Ostrel());
    ASSERT_EQ(+f.Flash().record.ErrorCode, kResultOk);
    f.rig.device->ClearLog();

    const Flasher::Outcome erased = f.Pass(kOperationErase);
    f.KeepUnchanged(erased);
    const Flasher::Outcome written = f.Pass(kOperationUpgrade);
    ASSERT_EQ(+erased.record.ErrorCode, kResultOk);
    ASSERT_EQ(+written.record.ErrorCode, kResultOk);
    EXPECT_EQ(erased.record.Percent, 100);
    EXPECT_EQ(written.record.Percent, 100);
    const std::vector<std::string> log = f.rig.Log();
    EXPECT_EQ(Count(log, IsErase), 0u);
    EXPECT_EQ(Count(log, IsDataDnload), 0u);
    EXPECT_EQ(erased.summary.sectorsSkipped, kFirmwareSectors.size());
    EXPECT_EQ(written.summary.bytesSkipped, 43000u);
    EXPECT_EQ(written.summary.bytesWritten, 0u);
    EXPECT_TRUE(written.summary.unverified.empty());
    EXPECT_EQ(f.rig.device->State(), kStateDfuIdle);
}

TEST(Verification, ARunCutShortIsResumedWhereItStopped) {
    SimConfig config = Ostrel();
    config.faults.disconnectAtBlock = 12;  // the cable is pulled at the 12th block
    Flasher f(config);
    EXPECT_EQ(+f.Flash().record.ErrorCode, kResultUnexpected);

    f.rig.device->SetFaults({});
    ASSERT_EQ(ascii::Upper(f.rig.simBus->Plug(f.rig.device, 1, {2, 1})), f.rig.path);
    f.rig.device->ClearLog();
    ASSERT_EQ(+f.Flash().record.ErrorCode, kResultOk);
    // 11 blocks reached the device: sector 0 holds the image, sector 1 half
    // of it, sector 2 and the 128 KiB sector are blank. Nothing needs an
    // erase: only the 11 blocks that did not reach it are written.
    EXPECT_TRUE(f.rig.device->ErasedSectors().empty());
    EXPECT_EQ(Count(f.rig.Log(), IsDataDnload), kFirmwareBlocks - 11);
    EXPECT_TRUE(f.HoldsTheImage());
}

struct Unreadable {
    const char* name;
    std::function<void(SimConfig&)> configure;
    std::size_t uploads;  // UPLOAD requests over both passes
    bool locked = false;  // refuses the first read: a locked device
};

using table_rows::PrintTo;

class Unreadables : public ::testing::TestWithParam<Unreadable> {};

TEST_P(Unreadables, WriteEverythingUnverifiedAndSaySo) {
    SimConfig config = Ostrel();
    GetParam().configure(config);
    Flasher f(config);
    // The device already holds the image: a device that could be read
    // would be left alone.
    for (const ImageElement& e : f.elements) ASSERT_TRUE(f.rig.device->LoadFlash(0, e.address, e.data));

    const Flasher::Outcome erased = f.Pass(kOperationErase);
    const Flasher::Outcome written = f.Pass(kOperationUpgrade);
    if (GetParam().locked) {
        // Refusing the first read, the device names itself locked, and
        // nothing is erased: its writes would be refused as well.
        EXPECT_EQ(erased.failure.kind, FailureKind::Locked);
        EXPECT_TRUE(f.rig.device->ErasedSectors().empty());
        return;
    }
    ASSERT_EQ(+erased.record.ErrorCode, kResultOk);
    ASSERT_EQ(+written.record.ErrorCode, kResultOk);
    EXPECT_EQ(written.record.Percent, 100);
    EXPECT_TRUE(f.HoldsTheImage());
    EXPECT_EQ(f.rig.device->ErasedSectors(), kFirmwareSectors);
    const std::vector<std::string> log = f.rig.Log();
    EXPECT_EQ(Count(log, IsDataDnload), kFirmwareBlocks);
    EXPECT_EQ(Count(log, IsUpload), GetParam().uploads);
    EXPECT_FALSE(written.summary.unverified.empty());
    EXPECT_EQ(written.summary.bytesVerified, 0u);
    EXPECT_TRUE(f.rig.Diagnosed("not verified: " + written.summary.unverified));
    EXPECT_EQ(f.rig.device->State(), kStateDfuIdle);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Unreadables,
    ::testing::Values(Unreadable{"WithoutUpload",
                                 [](SimConfig& c) { c.attributes = kAttrCanDnload | kAttrWillDetach; }, 0, false},
                      Unreadable{"ReadProtected", [](SimConfig& c) { c.faults.readProtected = true; }, 1, true},
                      Unreadable{"UnreadableSectors",
                                 [](SimConfig& c) {
                                     c.alternates[0].layout = "@ostrel   /0x08000000/04*016Kf,01*064Kf,07*128Kf";
                                 },
                                 0, false}),
    table_rows::ByName());

TEST(Verification, AWritableSectorThatCannotBeErasedIsWrittenWithoutAnErase) {
    SimConfig config = Ostrel();
    config.fill = 0xFF;  // blank: it can be written once
    config.alternates[0].layout = "@ostrel   /0x08000000/04*016Kg/0x1FFF0000/01*016Ke";
    Flasher f(config, {testing::Element(0x08000000, 100, 3), testing::Element(0x1FFF0010, 300, 4)});
    // Old firmware where the image goes in the erasable sector: it needs its erase.
    ASSERT_TRUE(f.rig.device->LoadFlash(0, 0x08000000, std::vector<std::uint8_t>(100, 0x00)));

    const Flasher::Outcome erased = f.Pass(kOperationErase);
    ASSERT_EQ(+erased.record.ErrorCode, kResultOk);
    EXPECT_EQ(erased.summary.sectorsNotErasable, 1u);
    EXPECT_EQ(f.rig.device->ErasedSectors(), std::vector<std::uint32_t>{0x08000000});
    const Flasher::Outcome written = f.Pass(kOperationUpgrade);
    ASSERT_EQ(+written.record.ErrorCode, kResultOk);
    EXPECT_EQ(written.summary.bytesVerified, 400u);
    EXPECT_TRUE(f.HoldsTheImage());
}

// --- progress -----------------------------------------------------------------

TEST(Verification, PercentFollowsTheWritesNotTheReads) {
    SimConfig config = Ostrel();
    config.fill = 0xFF;
    Flasher f(config, {testing::Element(0x08000000, 64 * 1024, 5)}, SimClock::Mode::Manual);
    const OperationHandle handle = f.Launch(kOperationUpgrade);
    // Each wait of the pass: the address command before the writes, the 32
    // blocks, and the address command before the read-back.
    constexpr int kWaits = 1 + 32 + 1;
    std::vector<std::pair<std::size_t, int>> seen;  // data blocks sent, Percent
    for (int wait = 1; wait <= kWaits; ++wait) {
        ASSERT_TRUE(f.rig.clock->WaitForSleeps(static_cast<std::uint64_t>(wait)));
        OperationContext now{};
        ASSERT_EQ(f.rig.library->DFUPRT_GetOperationStatus(handle, &now), kResultOk);
        seen.emplace_back(Count(f.rig.Log(), IsDataDnload), now.Percent);
        f.rig.clock->Advance(200);
    }
    const Flasher::Outcome done = f.Finish(handle);
    ASSERT_EQ(+done.record.ErrorCode, kResultOk);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].second, seen[i].second);
    const auto firstWrite = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == 1; });
    const auto lastWrite = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == 32; });
    ASSERT_NE(firstWrite, seen.end());
    ASSERT_NE(lastWrite, seen.end());
    EXPECT_LE(firstWrite->second, 3);   // nothing is read before an erased sector is written
    EXPECT_GE(lastWrite->second, 93);   // 31 of 32 blocks: reading back takes little
}

// --- polling ------------------------------------------------------------------

class QuickPolls : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(QuickPolls, ASlowEraseAnsweredWithTinyPollTimeOutsSucceedsWithoutFloodingTheDevice) {
    SimConfig config = Ostrel();
    config.timing = {};
    config.timing.eraseBaseMs = 4000;
    config.timing.reportedPollMs = GetParam();
    Flasher f(config, {testing::Element(0x08000000, 16, 1)});
    f.rig.library->SetPassOptions({.skipUnchanged = false, .verify = false});

    ASSERT_EQ(+f.Pass(kOperationErase).record.ErrorCode, kResultOk);
    std::vector<std::uint64_t> polls;
    for (const sim::SimRequest& r : f.rig.device->Log())
        if (r.bRequest == kDfuGetStatus) polls.push_back(r.atUs);
    // A back-off up to 8 ms: about 500 polls in 4 s, none within a millisecond.
    EXPECT_GT(polls.size(), 450u);
    EXPECT_LT(polls.size(), 520u);
    for (std::size_t i = 2; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 1000u) << i;
}

INSTANTIATE_TEST_SUITE_P(Of, QuickPolls, ::testing::Values(0u, 1u),
                         [](const auto& poll) { return "PollTimeOut" + std::to_string(poll.param) + "ms"; });

TEST(Verification, ADeviceBusyLongerThanAMinuteIsGivenUp) {
    SimConfig config = Ostrel();
    config.timing = {};
    config.timing.eraseBaseMs = 61000;
    config.timing.reportedPollMs = 500;
    Flasher f(config, {testing::Element(0x08000000, 16, 1)});
    f.rig.library->SetPassOptions({.skipUnchanged = false, .verify = false});
    const Flasher::Outcome out = f.Pass(kOperationErase);
    EXPECT_EQ(+out.record.ErrorCode, kResultRetryError);
    EXPECT_EQ(f.rig.clock->RequestedMs(), 60000u);
}

// --- ending on request ----------------------------------------------------------

TEST(Verification, APassAskedToEndFinishesTheRequestInHandAndLeavesTheDeviceIdle) {
    SimConfig config = Ostrel();
    config.fill = 0xFF;
    Flasher f(config, Firmware(), SimClock::Mode::Manual);
    const OperationHandle handle = f.Launch(kOperationUpgrade);
    for (std::uint64_t wait = 1; wait < 4; ++wait) {  // to the middle of the writes
        ASSERT_TRUE(f.rig.clock->WaitForSleeps(wait));
        f.rig.clock->Advance(200);
    }
    ASSERT_TRUE(f.rig.clock->WaitForSleeps(4));
    bool ended = true;
    ASSERT_EQ(f.rig.library->DFUPRT_EndAfterRequest(handle, &ended), kResultOk);
    EXPECT_FALSE(ended);  // the block in hand is still being programmed
    f.rig.clock->Advance(1000);
    do {
        ASSERT_EQ(f.rig.library->DFUPRT_EndAfterRequest(handle, &ended), kResultOk);
    } while (!ended);

    OperationContext out{};
    ASSERT_EQ(f.rig.library->DFUPRT_StopOperation(handle, &out), kResultOk);
    EXPECT_EQ(+out.ErrorCode, kResultOk);
    EXPECT_LT(out.Percent, 100);
    EXPECT_EQ(f.rig.device->State(), kStateDfuIdle);
    const std::vector<std::string> log = f.rig.Log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{"GETSTATUS", "GETSTATUS", "ABORT", "GETSTATUS"}));
    EXPECT_EQ(Count(log, IsDataDnload), 3u);
}

}  // namespace
}  // namespace dfulib
