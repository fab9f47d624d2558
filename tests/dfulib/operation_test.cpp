// Erase and write passes through the real library and the simulated device.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "dfulib/device_path.h"
#include "dfulib/dfu_file.h"
#include "dfulib/file_fixtures.h"
#include "dfulib/sim_rig.h"
#include "dfulib/usb_descriptors.h"
#include "support/table_rows.h"

namespace dfulib {
namespace {

using simtest::FaultedPass;
using simtest::SimRig;
using sim::SimClock;
using sim::SimConfig;
using sim::SimDevice;

// Eight upper-case digits with leading zeros, the form addresses take in the device's log:
// 0x0800C000 gives "0800C000".
std::string Hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Elements that share nothing but the flash: A and B touch (one run), C
// crosses from sector 3 into sector 4, D sits alone in sector 6.
std::vector<ImageElement> Elements() {
    // The first element is 5000 bytes and the second starts right behind it. The third runs from
    // 0x0800C010 for 20000 bytes to 0x08010E30, past the sector boundary at 0x08010000.
    return {testing::Element(0x08000000, 5000, 1), testing::Element(0x08000000 + 5000, 100, 2),
            testing::Element(0x0800C010, 20000, 3), testing::Element(0x08040000, 2048, 4)};
}
// In ascending order, because both the erase log and ErasedSectors are compared in sequence. The
// sectors at 0x08004000, 0x08008000 and 0x08020000 are missing on purpose: no element reaches
// them.
const std::vector<std::uint32_t> kTouchedSectors = {0x08000000, 0x0800C000, 0x08010000, 0x08040000};
struct Run {
    std::uint32_t address;
    std::uint32_t size;
};
// The first two elements merge into 5000 + 100 = 5100 bytes, so they cost one address command
// instead of two.
const std::vector<Run> kRuns = {{0x08000000, 5100}, {0x0800C010, 20000}, {0x08040000, 2048}};

// The traffic of a pass at the protocol minimum: per command or block one
// DNLOAD, the GETSTATUS that starts it and the one that finds it done; one
// address command per run, and one more before a short last block, which
// goes as block 2 (the device places block n by its wTransferSize); an ABORT
// leaves the device in dfuIDLE for whatever comes next.
std::vector<std::string> ExpectedLog(std::uint32_t operation, std::uint16_t transferSize) {
    // A pass opens with these three whatever it does: it reads the configuration, selects the
    // alternate setting and asks for the state before sending a first command.
    std::vector<std::string> log = {"GET_DESCRIPTOR config", "SET_INTERFACE 0 alt 0", "GETSTATUS"};
    auto request = [&](std::string dnload) { log.insert(log.end(), {std::move(dnload), "GETSTATUS", "GETSTATUS"}); };
    if (operation == kOperationErase) {
        for (std::uint32_t sector : kTouchedSectors) request("DNLOAD 0 cmd 41 " + Hex8(sector));
        log.push_back("ABORT");
        return log;
    }
    for (const Run& run : kRuns) {
        request("DNLOAD 0 cmd 21 " + Hex8(run.address));
        // Data starts at block 2, since block 0 carries commands. The device writes block n at the
        // set address plus (n - 2) times its transfer size.
        std::uint32_t block = 2;
        for (std::uint32_t left = run.size; left > 0; ++block) {
            const std::uint32_t length = std::min<std::uint32_t>(left, transferSize);
            // Example with 2048: a run of 5100 sends blocks 2 and 3 in full and has 1004 bytes
            // left. The address is set again to 0x08000000 + 5100 - 1004 = 0x08001000 and the rest
            // goes as block 2. A run that is short from the start is already at its address and
            // needs no second command.
            if (length < transferSize && block > 2) {
                request("DNLOAD 0 cmd 21 " + Hex8(run.address + run.size - left));
                block = 2;
            }
            request("DNLOAD " + std::to_string(block) + " len " + std::to_string(length));
            left -= length;
        }
    }
    log.push_back("ABORT");
    return log;
}

SimConfig Ostrel(std::uint16_t transferSize = 2048) {
    SimConfig c = SimConfig::Ostrel();
    c.transferSize = transferSize;
    // A byte that is neither erased (0xFF) nor empty, so that untouched sectors can be told from
    // erased ones after the passes.
    c.fill = 0x5A;
    // Gives commands and blocks a real duration, so the device reports poll time-outs that a pass
    // has to wait out.
    c.timing = sim::SimTiming::Realistic();
    return c;
}

// One package file on a simulated device, loaded, mapped and filtered
// against entry 0 as the window does it.
struct Package {
    // Goes the whole way a user's file goes: written to disk, opened, target 0 read into an image,
    // the file closed, the device mapped, and the image filtered once per operation. The tests
    // then start from two images ready to launch.
    explicit Package(SimConfig config) : rig(std::move(config)) {
        DfuFile file;
        file.targets.push_back({0, true, "ostrel", Elements()});
        const std::string path = dir.Write("firm.dfu", BuildDfuFile(file));
        FileHandle handle = 0;
        EXPECT_EQ(rig.library->DFUFILES_OpenExistingDFUFile(path.c_str(), &handle, nullptr, nullptr, nullptr, nullptr),
                  kResultOk);
        EXPECT_EQ(rig.library->DFUFILES_ReadImageFromDFUFile(handle, 0, &slot), kResultOk);
        // The image must stand without the file from here on; the filtering and both passes come
        // after the close.
        rig.library->DFUFILES_CloseDFUFile(handle);
        map = rig.Map();
        // ASSERT macros return from the function, which a constructor does not allow. The
        // exception stops the test before map[0] would be read through a null pointer.
        if (!map) throw std::runtime_error("no memory map");
        // A filtered image fits one operation, so each pass gets its own copy and the slot stays
        // unfiltered.
        writeCopy = rig.Filtered(slot, map[0], kOperationUpgrade);
        eraseCopy = rig.Filtered(slot, map[0], kOperationErase);
        // Drops the traffic of discovery and mapping, so the log a test reads begins with its own
        // pass.
        rig.device->ClearLog();
    }
    // Runs its checks after every test that uses the struct: an image left in the store or a map
    // that cannot be released fails that test.
    ~Package() {
        for (ImageHandle* h : {&slot, &writeCopy, &eraseCopy}) {
            // A handle is still 0 if the constructor's call for it failed, and destroying 0 would
            // be refused and add a second, misleading failure.
            if (*h) {
                EXPECT_EQ(rig.library->DFUFILES_DestroyImage(h), kResultOk);
            }
        }
        EXPECT_EQ(rig.library->DFUPRT_DestroyMapping(&map), kResultOk);
        EXPECT_EQ(rig.library->images().size(), 0u);
    }

    testing::TempDir dir;
    SimRig rig;
    ImageHandle slot = 0, writeCopy = 0, eraseCopy = 0;
    MemoryMap* map = nullptr;
};

class TransferSizes : public ::testing::TestWithParam<std::uint16_t> {};

// Takes a whole package through erase and write for one transfer size, then reads the flash back.
// The result must not depend on how the runs are cut into blocks.
TEST_P(TransferSizes, SeveralElementsAreWrittenIntoEntryZeroAndReadBackEqual) {
    Package p(Ostrel(GetParam()));
    SimRig& rig = p.rig;

    const OperationContext erased = rig.Run(rig.Record(kOperationErase, p.eraseCopy));
    // The unary plus makes a copy of the field. The record is packed, and the macros take their
    // arguments by reference, which cannot bind to a packed member.
    ASSERT_EQ(+erased.ErrorCode, kResultOk);
    EXPECT_EQ(erased.Percent, 100);
    EXPECT_EQ(+erased.TransferSize, GetParam());
    EXPECT_EQ(rig.device->ErasedSectors(), kTouchedSectors);

    // The write pass goes out on the record the erase pass left, with only
    // Operation and Image changed, as the sequencer launches it.
    OperationContext next = erased;
    // The record still carries the finished erase pass, Percent 100 included, so this also shows
    // that a new pass does not take itself for done.
    next.Operation = kOperationUpgrade;
    next.Image = p.writeCopy;
    const OperationContext written = rig.Run(next);
    ASSERT_EQ(+written.ErrorCode, kResultOk);
    EXPECT_EQ(written.Percent, 100);

    for (const ImageElement& e : Elements())
        EXPECT_EQ(rig.device->ReadFlash(0, e.address, e.data.size()), e.data) << std::hex << e.address;
    // Erased sectors read 0xFF where no data went; the others kept their bytes.
    EXPECT_EQ(rig.device->ReadFlash(0, 0x08000000 + 5100, 100), std::vector<std::uint8_t>(100, 0xFF));
    // 0x8000 bytes cover the two 16 KiB sectors at 0x08004000 and 0x08008000, which lie between
    // the first run and the second. The line below does the same for the 128 KiB sector at
    // 0x08020000.
    EXPECT_EQ(rig.device->ReadFlash(0, 0x08004000, 0x8000), std::vector<std::uint8_t>(0x8000, 0x5A));
    EXPECT_EQ(rig.device->ReadFlash(0, 0x08020000, 0x20000), std::vector<std::uint8_t>(0x20000, 0x5A));
}

INSTANTIATE_TEST_SUITE_P(OfTheDevice, TransferSizes,
                         ::testing::Values(std::uint16_t{2048}, std::uint16_t{1000}, std::uint16_t{64}),
                         [](const auto& size) { return "TransferSize" + std::to_string(size.param); });

TEST(Package, WithoutReadingTheRequestLogIsTheProtocolMinimum) {
    Package p(Ostrel());
    // Comparing with the flash and reading back would add uploads to the log. With both off, the
    // traffic has to match ExpectedLog entry by entry.
    p.rig.library->SetPassOptions({.skipUnchanged = false, .verify = false});
    ASSERT_EQ(+p.rig.Run(p.rig.Record(kOperationErase, p.eraseCopy)).ErrorCode, kResultOk);
    EXPECT_EQ(p.rig.Log(), ExpectedLog(kOperationErase, 2048));

    // Without this the write pass would be compared with a log that still begins with the erase
    // pass.
    p.rig.device->ClearLog();
    ASSERT_EQ(+p.rig.Run(p.rig.Record(kOperationUpgrade, p.writeCopy)).ErrorCode, kResultOk);
    EXPECT_EQ(p.rig.Log(), ExpectedLog(kOperationUpgrade, 2048));
}

TEST(Package, WaitsExactlyThePollTimeOutsTheDeviceAskedFor) {
    // The device stalls a poll that comes before its time-out has run out, so
    // a sound pass waited at least that long; the clock shows it waited no
    // longer.
    Package p(Ostrel());
    ASSERT_EQ(+p.rig.Run(p.rig.Record(kOperationErase, p.eraseCopy)).ErrorCode, kResultOk);
    ASSERT_EQ(+p.rig.Run(p.rig.Record(kOperationUpgrade, p.writeCopy)).ErrorCode, kResultOk);
    // Guards the equality below, which would also hold if the device had asked for no wait and the
    // pass had made none.
    EXPECT_GT(p.rig.device->Stats().pollTimeoutMs, 0u);
    EXPECT_EQ(p.rig.clock->RequestedMs(), p.rig.device->Stats().pollTimeoutMs);
}

TEST(Package, TheStatusCarriesTheLaunchFieldsExactlyAndTheReservedBytes) {
    Package p(Ostrel());
    OperationContext launch = p.rig.Record(kOperationErase, p.eraseCopy);
    // Two different patterns, so that bytes zeroed or taken from the wrong reserved field show up
    // in the comparisons below.
    std::memset(launch.Reserved36, 0xA5, sizeof launch.Reserved36);
    std::memset(launch.Reserved329, 0xB6, sizeof launch.Reserved329);
    launch.Percent = 77;  // left over from an earlier pass: the new one starts afresh
    launch.ErrorCode = kResultDfuError;
    OperationHandle handle = 0;
    ASSERT_EQ(p.rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultOk);
    EXPECT_NE(handle, 0u);

    OperationContext status{};
    ASSERT_EQ(p.rig.library->DFUPRT_GetOperationStatus(handle, &status), kResultOk);
    // The launch fields are those laid out before Percent. Comparing raw bytes up to its offset
    // covers them together with the reserved bytes among them.
    EXPECT_EQ(std::memcmp(&status, &launch, offsetof(OperationContext, Percent)), 0);
    const OperationContext done = p.rig.Finish(handle);
    EXPECT_EQ(+done.ErrorCode, kResultOk);
    // Repeated at the end, because the pass updates its record while it runs and must not disturb
    // the launch fields in doing so.
    EXPECT_EQ(std::memcmp(&done, &launch, offsetof(OperationContext, Percent)), 0);
    EXPECT_EQ(std::memcmp(done.Reserved329, launch.Reserved329, sizeof done.Reserved329), 0);
    EXPECT_EQ(+done.Request, kRequestAbort);           // back to dfuIDLE
    EXPECT_EQ(done.Status.bState, kStateDnloadIdle);  // as the last GETSTATUS found it
    EXPECT_EQ(+done.CurrentNBlock, 0u);  // the last erase command
    // Five bytes are one erase command: the command byte 0x41 and a four-byte sector address.
    // Commands go as block 0, hence the block number above.
    EXPECT_EQ(+done.CurrentLength, 5u);
}

TEST(Operations, ThePassSelectsTheAlternateSettingOfItsEntry) {
    SimConfig config = SimConfig::Ostrel();
    // Erased flash reads 0xFF, so the write pass can run without an erase pass before it.
    config.fill = 0xFF;
    SimRig rig(config);
    std::uint32_t count = 0;
    MemoryMap* map = rig.Map(&count);
    ASSERT_EQ(count, 3u);
    const std::vector<ImageElement> elements = {testing::Element(0x90100000, 3000, 9)};
    // The image names alternate 2 and is filtered against map[2]; the element's address lies in
    // that entry's memory.
    ImageHandle image = rig.library->images().Add(Image{2, false, "", elements, {}});
    ImageHandle write = rig.Filtered(image, map[2], kOperationUpgrade);
    rig.device->ClearLog();

    ASSERT_EQ(+rig.Run(rig.Record(kOperationUpgrade, write)).ErrorCode, kResultOk);
    // Entry 0 is the configuration descriptor request, so the setting is chosen second, before a
    // status request or data could go to the wrong memory.
    EXPECT_EQ(rig.Log()[1], "SET_INTERFACE 0 alt 2");
    // Read from alternate 2 as well, which shows the bytes landed in that memory.
    EXPECT_EQ(rig.device->ReadFlash(2, 0x90100000, 3000), elements[0].data);

    rig.library->DFUFILES_DestroyImage(&write);
    rig.library->DFUFILES_DestroyImage(&image);
    rig.library->DFUPRT_DestroyMapping(&map);
}

// --- faults ----------------------------------------------------------------

struct FaultCase {
    const char* name;
    std::function<void(SimConfig&)> configure;  // the device as it is made
    std::function<void(sim::SimFaults&)> fault;  // switched on after discovery
    std::uint32_t operation;
    DfuResult code;
    std::uint32_t request;
    // Left at -1, the check of bStatus and bState is skipped: a stall, a disconnect or a refusal
    // has no error status from the device to compare.
    int status = -1;  // bStatus the record reports, when it matters
};

using table_rows::PrintTo;

class Faults : public ::testing::TestWithParam<FaultCase> {};

// Runs one pass on a device that is faulty in one way and checks the code, the request at which
// the pass gave up, and that the record still says what was launched. A front end needs that to
// name the failed step.
TEST_P(Faults, GiveTheirCodeAndARecordThatStillNamesOperationAndImage) {
    const FaultCase& c = GetParam();
    // Builds the device with the case's configuration and switches the fault on afterwards, so
    // that mapping and filtering succeed and the failure belongs to the pass.
    FaultedPass pass(c.configure, c.fault, c.operation);
    ASSERT_NE(pass.map, nullptr);
    SimRig& rig = pass.rig;

    const OperationContext launched = rig.Record(c.operation, pass.copy);
    const OperationContext r = rig.Run(launched);
    EXPECT_EQ(+r.ErrorCode, c.code);
    EXPECT_EQ(+r.Request, c.request);
    // A failed pass must not reach 100, since a caller polling the record takes 100 for
    // completion.
    EXPECT_LT(r.Percent, 100);
    if (c.status >= 0) {
        EXPECT_EQ(r.Status.bStatus, c.status);
        EXPECT_EQ(r.Status.bState, kStateError);
    }
    // The bytes before Percent must be those of the launch even after a failure, not cleared or
    // half rewritten.
    EXPECT_EQ(std::memcmp(&r, &launched, offsetof(OperationContext, Percent)), 0);
    EXPECT_EQ(+r.Operation, c.operation);
    EXPECT_EQ(+r.Image, pass.copy);
    EXPECT_FALSE(rig.diagnostics.empty());

    // Failing does not release the image. It still belongs to the caller, who has to destroy it.
    EXPECT_EQ(rig.library->DFUFILES_DestroyImage(&pass.copy), kResultOk);
}

// The write pass of a fresh device that cannot upload sends, as DFU requests
// 1 to 5: GETSTATUS, the address command, two GETSTATUS, then data block 2.
INSTANTIATE_TEST_SUITE_P(
    AllOfThem, Faults,
    ::testing::Values(
        FaultCase{"StallOfADataBlock", [](SimConfig& c) { c.attributes = kAttrCanDnload; },
                  [](sim::SimFaults& f) { f.stallAtRequest = 5; }, kOperationUpgrade, kResultUnexpected,
                  kRequestDownload},
        FaultCase{"StallOfTheFirstStatus", {}, [](sim::SimFaults& f) { f.stallAtRequest = 1; }, kOperationErase,
                  kResultUnexpected, kRequestGetStatus},
        FaultCase{"ExtendedCommandStalled", [](SimConfig& c) { c.extendedCommands = false; }, {}, kOperationErase,
                  kResultUnsupported, kRequestDownload},
        FaultCase{"ErrorStatusAtABlock",
                  {},
                  [](sim::SimFaults& f) {
                      f.errorAtBlock = 2;
                      f.errorStatus = kStatusErrVerify;
                  },
                  kOperationUpgrade, kResultDfuError, kRequestGetStatus, kStatusErrVerify},
        FaultCase{"UnerasedFlash", [](SimConfig& c) { c.fill = 0x00; }, {}, kOperationUpgrade, kResultDfuError,
                  kRequestGetStatus, kStatusErrProg},
        FaultCase{"DisconnectAtABlock", {}, [](sim::SimFaults& f) { f.disconnectAtBlock = 2; }, kOperationUpgrade,
                  kResultUnexpected, kRequestDownload},
        FaultCase{"StaysBusy", {}, [](sim::SimFaults& f) { f.stayBusy = true; }, kOperationErase, kResultRetryError,
                  kRequestGetStatus},
        FaultCase{"StaysBusyWithoutPollTimeOut", [](SimConfig& c) { c.timing = {}; },
                  [](sim::SimFaults& f) { f.stayBusy = true; }, kOperationErase, kResultRetryError, kRequestGetStatus},
        FaultCase{"PlainDfu11", [](SimConfig& c) { c.bcdDfu = 0x0110; }, {}, kOperationErase, kResultUnsupported,
                  kRequestGetDfuDescriptor},
        FaultCase{"VersionPast011F", [](SimConfig& c) { c.bcdDfu = 0x0120; }, {}, kOperationUpgrade,
                  kResultUnsupported, kRequestGetDfuDescriptor},
        FaultCase{"CannotDownload", [](SimConfig& c) { c.attributes = kAttrCanUpload; }, {}, kOperationUpgrade,
                  kResultUnsupported, kRequestGetDfuDescriptor},
        FaultCase{"GarbageFunctionalDescriptor", {},
                  [](sim::SimFaults& f) { f.garbage = sim::GarbageDescriptor::Functional; }, kOperationErase,
                  kResultUnexpected, kRequestGetDfuDescriptor},
        FaultCase{"GarbageConfiguration", {}, [](sim::SimFaults& f) { f.garbage = sim::GarbageDescriptor::Config; },
                  kOperationErase, kResultUnexpected, kRequestGetDfuDescriptor},
        FaultCase{"BusyAtOpen", {}, [](sim::SimFaults& f) { f.openFault = sim::OpenFault::Busy; }, kOperationErase,
                  kResultUnexpected, kRequestOpen}),
    table_rows::ByName());

TEST(Operations, ExtendedVersionsAreTheRange011ATo011F) {
    const std::pair<std::uint16_t, bool> cases[] = {{0x0000, false}, {0x0110, false}, {0x0119, false},
                                                    {0x011A, true},  {0x011B, true},  {0x011F, true},
                                                    {0x0120, false}, {0x021A, false}};
    // 0x0119 and 0x0120 are the neighbours just outside the range. 0x021A has the low byte of
    // 0x011A but another high byte, so a test of the low byte alone would let it through.
    for (const auto& [version, speaks] : cases) EXPECT_EQ(SpeaksExtendedDfu(version), speaks) << std::hex << version;
}

// Discovery and the passes judge the version by one rule: a revision of the
// extended protocol that discovery accepts is written like 0x011A.
TEST(Operations, ADeviceOfVersion011BIsDiscoveredAndWritten) {
    SimConfig config = SimConfig::Ostrel();
    config.bcdDfu = 0x011B;
    SimRig rig(config);
    DeviceHandle handle = 0;
    ASSERT_EQ(rig.library->DFU_Open(rig.path.c_str(), &handle), kResultOk);
    // The two null arguments are outputs this test has no use for; the call must accept them and
    // still fill in the descriptor.
    DfuFunctionalDescriptor dfu{};
    ASSERT_EQ(rig.library->DFU_GetDFUDescriptor(&handle, nullptr, nullptr, &dfu), kResultOk);
    EXPECT_EQ(rig.library->DFU_Close(&handle), kResultOk);
    EXPECT_EQ(+dfu.bcdDFUVersion, 0x011B);  // by value: the record is packed
    ASSERT_TRUE(SpeaksExtendedDfu(dfu.bcdDFUVersion));

    MemoryMap* map = rig.Map();
    ASSERT_NE(map, nullptr);
    // 5000 bytes from 0x08004000 stay inside one 16 KiB sector, so one sector erase prepares the
    // flash for them.
    const std::vector<ImageElement> elements = {testing::Element(0x08004000, 5000, 7)};
    ImageHandle image = rig.library->images().Add(Image{0, false, "", elements, {}});
    ImageHandle erase = rig.Filtered(image, map[0], kOperationErase);
    ImageHandle write = rig.Filtered(image, map[0], kOperationUpgrade);
    // The erase pass goes first: flash that does not read 0xFF is refused with a program error, as
    // the UnerasedFlash case shows.
    ASSERT_EQ(+rig.Run(rig.Record(kOperationErase, erase)).ErrorCode, kResultOk);
    const OperationContext written = rig.Run(rig.Record(kOperationUpgrade, write));
    EXPECT_EQ(+written.ErrorCode, kResultOk);
    EXPECT_EQ(written.Percent, 100);
    EXPECT_EQ(rig.device->ReadFlash(0, 0x08004000, 5000), elements[0].data);

    rig.library->DFUFILES_DestroyImage(&write);
    rig.library->DFUFILES_DestroyImage(&erase);
    rig.library->DFUFILES_DestroyImage(&image);
    rig.library->DFUPRT_DestroyMapping(&map);
}

TEST(Operations, ADeviceThatVanishesMidPassLeavesTheBusAndTellsTheListeners) {
    SimConfig config = SimConfig::Ostrel();
    config.fill = 0xFF;
    config.faults.disconnectAtBlock = 1;
    SimRig rig(config);
    std::vector<sim::SimBusEvent> events;
    // Added before the pass, so the departure in the middle of it is recorded. The lambda holds a
    // reference to events, which is declared after the rig and outlives the pass.
    rig.simBus->AddListener([&](const sim::SimBusEvent& e) { events.push_back(e); });
    MemoryMap* map = rig.Map();
    ImageHandle image = rig.library->images().Add(Image{0, false, "", {testing::Element(0x08000000, 100, 1)}, {}});
    ImageHandle write = rig.Filtered(image, map[0], kOperationUpgrade);

    EXPECT_EQ(+rig.Run(rig.Record(kOperationUpgrade, write)).ErrorCode, kResultUnexpected);
    // Exactly one event: the device is reported as gone once, with no second notice when the pass
    // gives up. The assertion also keeps events[0] from being read when the list is empty.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].arrived);
    // The event's path may differ from the rig's in letter case, so it is brought to upper case
    // before the comparison.
    EXPECT_EQ(ascii::Upper(events[0].path), rig.path);
    EXPECT_TRUE(rig.simBus->Interfaces().empty());

    rig.library->DFUFILES_DestroyImage(&write);
    rig.library->DFUFILES_DestroyImage(&image);
    rig.library->DFUPRT_DestroyMapping(&map);
}

// --- stop and concurrency ----------------------------------------------------

class ManualPass : public ::testing::Test {
protected:
    // On the manual clock, time moves when a test advances it. A pass therefore stays in its first
    // wait for as long as the test needs to stop it, launch beside it or release its image.
    ManualPass() : rig(Config(), SimClock::Mode::Manual) {}
    static SimConfig Config() {
        SimConfig c = SimConfig::Ostrel();
        c.timing = sim::SimTiming::Realistic();
        // Erased flash lets the tests launch the write image directly, without an erase pass
        // first.
        c.fill = 0xFF;
        return c;
    }
    void SetUp() override {
        // Done in SetUp because the check of the map is an ASSERT, which cannot be used in a
        // constructor.
        map = rig.Map();
        ASSERT_NE(map, nullptr);
        image = rig.library->images().Add(Image{0, false, "", Elements(), {}});
        erase = rig.Filtered(image, map[0], kOperationErase);
        write = rig.Filtered(image, map[0], kOperationUpgrade);
    }
    void TearDown() override {
        if (!rig.library) return;  // destroyed by the test, with all it held
        for (ImageHandle* h : {&image, &erase, &write})
            if (*h) rig.library->DFUFILES_DestroyImage(h);
        rig.library->DFUPRT_DestroyMapping(&map);
    }
    // Lets virtual time run until the pass ends, a second at a time and only
    // while the pass waits on the device.
    OperationContext FinishAdvancing(OperationHandle& handle) {
        OperationContext ctx{};
        for (;;) {
            EXPECT_EQ(rig.library->DFUPRT_GetOperationStatus(handle, &ctx), kResultOk);
            // Either the pass is complete or it has failed; without the second condition a failed
            // pass, which stays below 100, would keep this loop going for ever.
            if (ctx.Percent == 100 || ctx.ErrorCode != kResultOk) break;
            // The 50 ms are real time. If the pass is not asleep by then it is busy with its own
            // work, and the loop asks for the status again without moving the clock.
            if (rig.clock->WaitForSleeper(std::chrono::milliseconds(50))) rig.clock->Advance(1000);
        }
        // Stopping a pass that has ended collects its last record and releases the handle, which
        // is then set to 0 in the caller's variable.
        EXPECT_EQ(rig.library->DFUPRT_StopOperation(handle, &ctx), kResultOk);
        handle = 0;
        return ctx;
    }

    SimRig rig;
    MemoryMap* map = nullptr;
    ImageHandle image = 0, erase = 0, write = 0;
};

TEST_F(ManualPass, StopEndsAPassThatWaitsForTheDeviceWithoutWaitingItOut) {
    OperationContext launch = rig.Record(kOperationErase, erase);
    OperationHandle handle = 0;
    ASSERT_EQ(rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultOk);
    // Returns once the pass is in a wait, so the stop below surely meets a sleeping pass. Stopping
    // straight after the launch could come before the first request.
    ASSERT_TRUE(rig.clock->WaitForSleeps(1));  // the first sector erase, about 250 ms of device time

    OperationContext stopped{};
    ASSERT_EQ(rig.library->DFUPRT_StopOperation(handle, &stopped), kResultOk);
    // Being stopped is no error. The caller tells it from a finished pass by Percent, which is 0
    // because the first sector was not yet done.
    EXPECT_EQ(+stopped.ErrorCode, kResultOk);
    EXPECT_EQ(stopped.Percent, 0);
    EXPECT_EQ(+stopped.Request, kRequestGetStatus);
    // The device was still erasing at the last GETSTATUS, and the record keeps that state instead
    // of inventing an idle one.
    EXPECT_EQ(stopped.Status.bState, kStateDnBusy);
    const std::vector<std::string> log = rig.Log();
    EXPECT_EQ(log.back(), "GETSTATUS");
    // Stopping releases the handle, so neither a status request nor a second stop finds it again.
    EXPECT_EQ(rig.library->DFUPRT_GetOperationStatus(handle, &stopped), kResultBadParameter);
    EXPECT_EQ(rig.library->DFUPRT_StopOperation(handle, nullptr), kResultBadParameter);
    EXPECT_EQ(rig.Log(), log);  // nothing more reached the device

    // Once the erase it started is over, the device serves a new pass.
    rig.clock->Advance(2000);
    launch = rig.Record(kOperationErase, erase);
    ASSERT_EQ(rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultOk);
    const OperationContext again = FinishAdvancing(handle);
    EXPECT_EQ(+again.ErrorCode, kResultOk);
    EXPECT_EQ(again.Percent, 100);
}

TEST_F(ManualPass, ASecondLaunchOnTheSameDeviceIsRefusedWhileTheFirstRuns) {
    OperationContext first = rig.Record(kOperationErase, erase);
    OperationHandle running = 0;
    ASSERT_EQ(rig.library->DFUPRT_LaunchOperation(&first, &running), kResultOk);
    ASSERT_TRUE(rig.clock->WaitForSleeps(1));

    OperationContext second = rig.Record(kOperationUpgrade, write);
    // The same device under a path in lower case. Paths are to be compared without regard to case;
    // a plain comparison would take this for another device and let two passes talk to one.
    const std::string lower = [&] {
        std::string s = rig.path;
        // The cast to unsigned char is needed because std::tolower has undefined behaviour for
        // negative values, which a plain char can hold.
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }();
    // One byte more than the length, so that the terminating NUL is copied too.
    std::memcpy(second.DeviceLink, lower.c_str(), lower.size() + 1);
    OperationHandle refused = 0;
    EXPECT_EQ(rig.library->DFUPRT_LaunchOperation(&second, &refused), kResultAlreadyRunning);
    EXPECT_EQ(refused, 0u);

    // Once the first pass is over and stopped, the very record that was refused must be accepted.
    // The refusal came from the running pass and not from the record.
    EXPECT_EQ(+FinishAdvancing(running).ErrorCode, kResultOk);
    OperationHandle later = 0;
    ASSERT_EQ(rig.library->DFUPRT_LaunchOperation(&second, &later), kResultOk);
    EXPECT_NE(later, 0u);
    EXPECT_EQ(+FinishAdvancing(later).ErrorCode, kResultOk);
}

TEST_F(ManualPass, AnImageReleasedWhileItsPassRunsIsStillWrittenWhole) {
    OperationContext launch = rig.Record(kOperationUpgrade, write);
    OperationHandle handle = 0;
    ASSERT_EQ(rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultOk);
    ASSERT_TRUE(rig.clock->WaitForSleeps(1));
    // The pass has to hold the image's data itself, because the store no longer has it. The call
    // also sets write to 0, so TearDown does not destroy it again.
    EXPECT_EQ(rig.library->DFUFILES_DestroyImage(&write), kResultOk);

    EXPECT_EQ(+FinishAdvancing(handle).ErrorCode, kResultOk);
    for (const ImageElement& e : Elements()) EXPECT_EQ(rig.device->ReadFlash(0, e.address, e.data.size()), e.data);
}

TEST_F(ManualPass, HandlesAreNeverReused) {
    std::vector<OperationHandle> seen;
    for (int i = 0; i < 3; ++i) {
        OperationContext launch = rig.Record(kOperationErase, erase);
        OperationHandle handle = 0;
        ASSERT_EQ(rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultOk);
        seen.push_back(handle);
        // The record is optional here: with a null pointer the pass is stopped and its last state
        // is dropped.
        rig.library->DFUPRT_StopOperation(handle, nullptr);
        // Lets the erase begun by the stopped pass run out, so the next launch finds a device that
        // is ready.
        rig.clock->Advance(5000);
    }
    // The handle variable is a fresh 0 in each round, so the three values come from the library.
    // They are compared pairwise, since a reuse after two rounds would escape a check of
    // neighbours.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_NE(seen[0], seen[2]);
}

TEST_F(ManualPass, DestroyingTheLibraryStopsARunningPass) {
    OperationContext launch = rig.Record(kOperationErase, erase);
    OperationHandle handle = 0;
    ASSERT_EQ(rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultOk);
    ASSERT_TRUE(rig.clock->WaitForSleeps(1));
    // If destruction did not interrupt the sleep, this would hang, since nobody is left to advance
    // the clock. The empty pointer makes TearDown skip its releases.
    rig.library.reset();  // joins the pass: the wait on the manual clock ends
    EXPECT_EQ(rig.device->Log().back().bRequest, kDfuGetStatus);  // it was waiting after a GETSTATUS
}

// --- what a launch refuses ---------------------------------------------------

// A device whose interface path has exactly `length` characters.
SimRig RigWithPathLength(std::size_t length) {
    // Searches for a topology of the wanted length. A port of 100 adds four characters with its
    // separator and a port of 7 adds two, so ports alone move the length in even steps. A second
    // digit in the bus number, from 10 on, gives the odd lengths in between.
    for (std::uint8_t bus = 1; bus < 200; ++bus) {
        for (std::size_t wide = 0; wide < 80; ++wide) {
            for (std::size_t narrow = 0; narrow < 4; ++narrow) {
                std::vector<std::uint8_t> ports(wide, 100);
                ports.insert(ports.end(), narrow, 7);
                if (ports.empty()) continue;
                const std::string path = MakeInterfacePath(0x1209, 0x2F00, bus, ports, kDfuInterfaceGuid);
                // The rig is built from the same bus and ports as the path that matched, so its
                // device is plugged in under a path of that length.
                if (path.size() == length) return SimRig(SimConfig::Ostrel(), SimClock::Mode::Instant, bus, ports);
            }
        }
    }
    throw std::runtime_error("no topology gives that length");
}

TEST(Operations, ADeviceLinkOf263CharactersReachesItsDevice) {
    SimRig rig = RigWithPathLength(263);
    ASSERT_EQ(rig.path.size(), 263u);
    MemoryMap* map = rig.Map();
    ASSERT_NE(map, nullptr);
    ImageHandle image = rig.library->images().Add(Image{0, false, "", {testing::Element(0x08000000, 10, 1)}, {}});
    ImageHandle erase = rig.Filtered(image, map[0], kOperationErase);
    const OperationContext launched = rig.Record(kOperationErase, erase);
    // 263 characters and the NUL fill the 264 bytes of the field exactly, so index 263 is its last
    // byte.
    EXPECT_EQ(launched.DeviceLink[263], '\0');

    const OperationContext done = rig.Run(launched);
    EXPECT_EQ(+done.ErrorCode, kResultOk);
    // Building the string reads up to the NUL, so a link cut short or left unterminated by the
    // pass would not compare equal.
    EXPECT_EQ(std::string(done.DeviceLink), rig.path);
    EXPECT_EQ(rig.device->ErasedSectors(), std::vector<std::uint32_t>{0x08000000});
    rig.library->DFUFILES_DestroyImage(&erase);
    rig.library->DFUFILES_DestroyImage(&image);
    rig.library->DFUPRT_DestroyMapping(&map);
}

TEST(Operations, ADeviceLinkOf264CharactersIsRefusedBeforeTheDeviceIsTouched) {
    SimRig rig = RigWithPathLength(264);
    ASSERT_EQ(rig.path.size(), 264u);
    MemoryMap* map = rig.Map();
    ASSERT_NE(map, nullptr);
    ImageHandle image = rig.library->images().Add(Image{0, false, "", {testing::Element(0x08000000, 10, 1)}, {}});
    ImageHandle erase = rig.Filtered(image, map[0], kOperationErase);
    OperationContext launch = rig.Record(kOperationErase, erase);  // too long: the link stays empty
    // With no NUL in the field, a launch that treated the link as a C string would read on into
    // the fields behind it. It has to look for the end within 264 bytes and refuse when there is
    // none.
    std::memcpy(launch.DeviceLink, rig.path.data(), 264);           // the whole path, no room for a NUL
    // Mapping has already talked to the device. Starting from an empty log makes the check below
    // mean that the launch sent nothing.
    rig.device->ClearLog();

    OperationHandle handle = 0;
    EXPECT_EQ(rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultBadParameter);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(rig.Diagnosed("264"));
    EXPECT_TRUE(rig.device->Log().empty());
    rig.library->DFUFILES_DestroyImage(&erase);
    rig.library->DFUFILES_DestroyImage(&image);
    rig.library->DFUPRT_DestroyMapping(&map);
}

struct Refusal {
    const char* name;
    // Gets a record that would launch and damages it in one respect, so the refusal can be put
    // down to that change. The slot and the map entry are there for cases that need another image.
    std::function<void(OperationContext&, SimRig&, ImageHandle slot, const MemoryMap&)> spoil;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreBadParametersAndStartNothing) {
    SimRig rig;
    // A second device, on bus 3 port 4, that has just a HID interface. The AHidInterface case
    // points the link at it; for the others it is a bystander.
    const std::string hid = rig.simBus->Plug(
        SimDevice::Create(SimConfig::Hid(0xFFFF, 0xFFFF), rig.clock, nullptr), 3, {4});
    ASSERT_FALSE(hid.empty());
    MemoryMap* map = rig.Map();
    ASSERT_NE(map, nullptr);
    ImageHandle slot = rig.library->images().Add(Image{0, false, "", {testing::Element(0x08000000, 10, 1)}, {}});
    ImageHandle erase = rig.Filtered(slot, map[0], kOperationErase);
    OperationContext launch = rig.Record(kOperationErase, erase);
    // Comes before the log is cleared, so whatever a case does to prepare its damage is not
    // counted as traffic of the launch.
    GetParam().spoil(launch, rig, slot, map[0]);
    rig.device->ClearLog();

    OperationHandle handle = 0;
    EXPECT_EQ(rig.library->DFUPRT_LaunchOperation(&launch, &handle), kResultBadParameter);
    EXPECT_EQ(handle, 0u);
    // A refusal must come before the first request. A device that has been sent nothing needs no
    // abort and stays in the state it was in.
    EXPECT_TRUE(rig.device->Log().empty());
    EXPECT_FALSE(rig.diagnostics.empty());

    rig.library->DFUFILES_DestroyImage(&erase);
    rig.library->DFUFILES_DestroyImage(&slot);
    rig.library->DFUPRT_DestroyMapping(&map);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, Refusals,
    ::testing::Values(
        Refusal{"Detach", [](OperationContext& c, SimRig&, ImageHandle, const MemoryMap&) { c.Operation = 0; }},
        Refusal{"Upload", [](OperationContext& c, SimRig&, ImageHandle, const MemoryMap&) { c.Operation = 2; }},
        Refusal{"OperationFive", [](OperationContext& c, SimRig&, ImageHandle, const MemoryMap&) { c.Operation = 5; }},
        Refusal{"UnknownImage",
                [](OperationContext& c, SimRig&, ImageHandle, const MemoryMap&) { c.Image = 0x1D00FFFF; }},
        Refusal{"UnfilteredImage", [](OperationContext& c, SimRig&, ImageHandle slot, const MemoryMap&) { c.Image = slot; }},
        Refusal{"FilteredForTheOtherPass",
                [](OperationContext& c, SimRig&, ImageHandle, const MemoryMap&) { c.Operation = kOperationUpgrade; }},
        Refusal{"DataOutsideTheEntry",
                [](OperationContext& c, SimRig& rig, ImageHandle, const MemoryMap& entry) {
                    const ImageHandle outside =
                        rig.library->images().Add(Image{0, false, "", {testing::Element(0x20000000, 4, 1)}, {}});
                    rig.library->DFUFILES_FilterImageForOperation(outside, &entry, kOperationErase, 0);
                    c.Image = outside;
                }},
        Refusal{"NoDeviceThere",
                [](OperationContext& c, SimRig&, ImageHandle, const MemoryMap&) {
                    const std::string absent =
                        MakeInterfacePath(0x1209, 0x2F00, 9, std::vector<std::uint8_t>{9}, kDfuInterfaceGuid);
                    std::memcpy(c.DeviceLink, absent.c_str(), absent.size() + 1);
                }},
        Refusal{"AHidInterface",
                [](OperationContext& c, SimRig& rig, ImageHandle, const MemoryMap&) {
                    for (const PresentInterface& p : rig.simBus->Interfaces())
                        if (p.kind == InterfaceKind::Hid) std::memcpy(c.DeviceLink, p.path.c_str(), p.path.size() + 1);
                }}),
    table_rows::ByName());

TEST(Operations, NullArgumentsAndUnknownHandlesAreRefused) {
    SimRig rig;
    // The image is 0, which would be refused too; the calls here fail on a null pointer or a
    // handle that no launch gave out.
    OperationContext ctx = rig.Record(kOperationErase, 0);
    OperationHandle handle = 0;
    EXPECT_EQ(rig.library->DFUPRT_LaunchOperation(nullptr, &handle), kResultBadParameter);
    EXPECT_EQ(rig.library->DFUPRT_LaunchOperation(&ctx, nullptr), kResultBadParameter);
    EXPECT_EQ(rig.library->DFUPRT_GetOperationStatus(0x0B000001, &ctx), kResultBadParameter);
    EXPECT_EQ(rig.library->DFUPRT_StopOperation(0, nullptr), kResultBadParameter);
}

}  // namespace
}  // namespace dfulib
