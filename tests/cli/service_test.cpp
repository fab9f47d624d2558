// kvx-flash verify and write --leave end to end on the simulated bus: what
// is compared and never written, and when a device is sent to its firmware.
#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <optional>

#include "dfulib/ascii_text.h"
#include "flash_rig.h"
#include "support/table_rows.h"

namespace kvxflash::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Hex8(std::uint32_t v) { return ascii::Hex(v, 8); }

// The sim's log as lines, for order checks.
std::vector<std::string> Requests(const SimDevice& device) {
    // Each request becomes one string, in the order the device received it, so a test can check
    // neighbours as well as presence.
    std::vector<std::string> lines;
    for (const auto& request : device.Log()) lines.push_back(dfulib::sim::Describe(request));
    return lines;
}

// One row sets up the device and states what the run must report. garbledMap comes last with a
// default, so only the row that needs it has to name it.
struct VerifyCase {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> flips;  // alternate, address: a byte changed on the device
    bool readProtected;
    int status;
    std::vector<std::string> says;  // on standard output
    bool garbledMap = false;        // a memory-layout string the map cannot be read from: failed before planning
};

class FlashCompare : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(FlashCompare, ComparesEveryImageAndWritesNothing) {
    FlashRig rig;
    SimConfig config = Device("SN-V");
    config.faults.readProtected = GetParam().readProtected;
    // Only the last alternate's layout string is spoiled, yet the row expects the whole device to
    // fail: one unreadable memory is enough to stop the comparison.
    if (GetParam().garbledMap) config.alternates.back().reported = "@@garbage";
    auto device = rig.Plug(config, 1);
    // The images add up to 20480 + 5000 + 3000 = 28480 bytes, the total expected in the output and
    // the log. The last number of each image is its pattern seed. It must match the seed in the
    // LoadFlash call for the same memory, or the Equal row would find differences.
    const std::string two = rig.dir.Write("two.dfu", Container({{0, kFlash + 0x2000, 20 * 1024, 1},
                                                                 {1, kData + 0x1000, 5000, 2}}));
    const std::string one = rig.dir.Write("one.dfu", Container({{2, kFiles, 3000, 3}}));
    // The memories are filled through the simulator rather than by a write run, so the data block
    // and erase counts checked at the end stay at zero.
    ASSERT_TRUE(device->LoadFlash(0, kFlash + 0x2000, Pattern(20 * 1024, 1)));
    ASSERT_TRUE(device->LoadFlash(1, kData + 0x1000, Pattern(5000, 2)));
    ASSERT_TRUE(device->LoadFlash(2, kFiles, Pattern(3000, 3)));
    for (const auto& [alternate, address] : GetParam().flips) {
        const auto byte = device->ReadFlash(alternate, address, 1);
        ASSERT_TRUE(byte);
        // XOR with a nonzero constant changes the byte whatever it was, so a flip cannot leave the
        // contents equal by chance.
        const std::uint8_t changed = static_cast<std::uint8_t>((*byte)[0] ^ 0x5A);
        ASSERT_TRUE(device->LoadFlash(alternate, address, std::span(&changed, 1)));
    }
    // Drops what the setup may have logged, so the request counts below speak of the verify run
    // alone.
    device->ClearLog();

    const std::string log = rig.dir.Path("verify.log");
    EXPECT_EQ(rig.Run({"verify", "--log", log, two, one}), GetParam().status) << rig.err.str();
    for (const std::string& text : GetParam().says) EXPECT_THAT(rig.out.str(), HasSubstr(text));
    // Months later the line still says it was a comparison, and whether
    // every byte was confirmed equal.
    const nlohmann::json line = nlohmann::json::parse(ReadText(log));
    EXPECT_EQ(line["command"], "verify");
    // The byte count is all or nothing. One flipped byte makes bytes_verified 0, not the number of
    // bytes that did match.
    EXPECT_EQ(line["verified"], GetParam().status == 0);
    EXPECT_EQ(line["bytes_verified"], GetParam().status == 0 ? 28480u : 0u);
    EXPECT_EQ(line["bytes_written"], 0u);
    // Compared, never changed: no data block, no erase, no manifestation.
    EXPECT_EQ(device->Stats().dataBlocks, 0u);
    EXPECT_EQ(device->Stats().erases, 0u);
    // Command 41 is the DfuSe erase, and block 2 is the first block that carries data, since
    // blocks 0 and 1 are not data blocks in that protocol. A zero-length block 2 is the leave
    // request, which a comparison must not send either.
    EXPECT_EQ(CountRequests(*device, "DNLOAD 0 cmd 41"), 0u);
    EXPECT_EQ(CountRequests(*device, "DNLOAD 2"), 0u);
    // Proves that the verdict rests on bytes really read from the device. The two excluded rows
    // cannot promise this: one device refuses reading and the other fails before there is a plan
    // to read by.
    if (!GetParam().readProtected && !GetParam().garbledMap) {
        EXPECT_GT(device->Stats().uploadBytes, 0u);
    }
}

// The flips sit well inside or at the very end of an image: offset 4100 of 5000, 9000 of 20480,
// and 2999, the last byte of 3000. A comparison that stopped early or dropped a short final block
// would miss them. Image numbers start again in each file, so the image of one.dfu is image 0
// although it is the third one compared.
INSTANTIATE_TEST_SUITE_P(Cases, FlashCompare,
    ::testing::Values(
        VerifyCase{"Equal", {}, false, 0, {"1-1 SN-V ok ", "28480 bytes compared, all equal"}},
        VerifyCase{"OneMemoryDiffers", {{1, kData + 0x1000 + 4100}}, false, 1,
                   {"1-1 SN-V failed", "two.dfu image 1 differs at 0x" + Hex8(kData + 0x1000 + 4100)}},
        VerifyCase{"EachDifferingImageIsNamed", {{0, kFlash + 0x2000 + 9000}, {2, kFiles + 2999}}, false, 1,
                   {"two.dfu image 0 differs at 0x" + Hex8(kFlash + 0x2000 + 9000),
                    "one.dfu image 0 differs at 0x" + Hex8(kFiles + 2999)}},
        VerifyCase{"ReadProtected", {}, true, 1, {"1-1 SN-V failed", "cannot be read", "read protection"}},
        VerifyCase{"MemoryMapUnreadable", {}, false, 1, {"1-1 SN-V failed", "memory map"}, true}),
    CaseName());

// A device is attached, so status 2 can only come from the missing arguments and not from an empty
// bus. Status 1 is kept for runs in which a device failed.
TEST(FlashCompareUsage, IsRefusedWithoutFiles) {
    FlashRig rig;
    rig.Plug(Device("SN-V"), 1);
    EXPECT_EQ(rig.Run({"verify"}), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr("verify needs FILE... or --package DIR"));
}

// One row pairs a device's behaviour on leaving with the result expected. In the last field an
// empty list and no value differ: the first means the device was asked to leave and nothing
// followed, the second that the request must not appear at all.
struct LeaveCase {
    const char* name;
    dfulib::sim::SimFaults faults;
    bool canUpload;
    dfulib::sim::SimLeave leave;
    int status;
    bool started;
    std::vector<std::string> says;
    // Asked to leave: what the device saw after the request and its status
    // request; nothing when it was never asked.
    std::optional<std::vector<std::string>> after;
};

using table_rows::PrintTo;

dfulib::sim::SimFaults FailAtBlock(std::uint32_t block) {
    dfulib::sim::SimFaults f;
    f.errorAtBlock = block;
    return f;
}

class FlashLeave : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(FlashLeave, StartsTheFirmwareOnlyAfterAVerifiedWriteAndSaysStartedOnlyWhenItWasSeen) {
    FlashRig rig;
    SimConfig config = Device("SN-L");
    config.faults = GetParam().faults;
    config.leave = GetParam().leave;
    // Clears the upload bit and keeps the others. The cast is needed because ~ works on an int.
    // Without upload the written data cannot be read back, so the run must end unverified and must
    // not start the firmware.
    if (!GetParam().canUpload) config.attributes &= static_cast<std::uint8_t>(~dfulib::kAttrCanUpload);
    auto device = rig.Plug(config, 1);
    // Memory 1 first in the file: the start address is still memory 0's.
    const std::string file = rig.dir.Write("f.dfu", Container({{1, kData, 4096, 2}, {0, kFlash + 0x4000, 6000, 1}}));
    const std::string log = rig.dir.Path("run.log");
    EXPECT_EQ(rig.Run({"write", "--leave", "--log", log, file}), GetParam().status) << rig.err.str();
    for (const std::string& text : GetParam().says) EXPECT_THAT(rig.out.str(), HasSubstr(text));
    const std::vector<std::string> requests = Requests(*device);
    // The leave request is a download of no bytes at block 2. The whole string is compared, so a
    // block 2 that carries data is not mistaken for it.
    const auto leave = std::find(requests.begin(), requests.end(), "DNLOAD 2 len 0");
    if (GetParam().after) {
        ASSERT_NE(leave, requests.end());
        // Right after the address command and its status polls.
        const auto command = std::find_if(std::make_reverse_iterator(leave), requests.rend(),
                                          [](const std::string& r) { return r != "GETSTATUS"; });
        // The reverse iterator made from leave starts at the request just before it, so the search
        // walks back over the status polls and stops at the nearest other request. That has to be
        // the address command, because the device starts from the address set last.
        ASSERT_NE(command, requests.rend());
        EXPECT_EQ(*command, "DNLOAD 0 cmd 21 " + Hex8(kFlash + 0x4000));
        // Guards the dereference below, and also makes leave + 2 a valid iterator, at most the
        // end.
        ASSERT_NE(leave + 1, requests.end());
        EXPECT_EQ(*(leave + 1), "GETSTATUS");
        // Compares the complete tail of the log, so any extra request after the leave fails the
        // test, not only a missing one.
        EXPECT_EQ(std::vector<std::string>(leave + 2, requests.end()), *GetParam().after);
    } else {
        // The text check belongs in this branch only: the Stays row is asked to leave and rightly
        // prints "not started", which contains the word.
        EXPECT_EQ(leave, requests.end());
        EXPECT_THAT(rig.out.str(), Not(HasSubstr("started")));
    }
    // Started: its firmware has no DFU-mode interface.
    EXPECT_EQ(rig.bus->Interfaces().empty(), GetParam().started);
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(nlohmann::json::parse(line)["started"], GetParam().started);
}

using dfulib::sim::SimLeave;
// After the request a device may be gone at once, go only when reset, or still answer after the
// reset. The last is why Stays expects a RESET and then a GETSTATUS, whose dfuIDLE is quoted in
// the message. That row fails with status 1 although its data was written and verified.
INSTANTIATE_TEST_SUITE_P(Cases, FlashLeave,
    ::testing::Values(LeaveCase{"Verified", {}, true, SimLeave::AtOnce, 0, true, {"1-1 SN-L ok ", "; started"},
                                std::vector<std::string>{}},
                      LeaveCase{"StartsAfterAReset", {}, true, SimLeave::AfterReset, 0, true,
                                {"1-1 SN-L ok ", "; started"}, std::vector<std::string>{"RESET -> gone"}},
                      // Answers the request and stays in DFU mode.
                      LeaveCase{"Stays", {}, true, SimLeave::Stays, 1, false,
                                {"1-1 SN-L failed ",
                                 "written and verified, but not started: state dfuIDLE after the leave request "
                                 "and a reset"},
                                std::vector<std::string>{"RESET", "GETSTATUS"}},
                      LeaveCase{"Failed", FailAtBlock(2), true, SimLeave::AtOnce, 1, false, {"1-1 SN-L failed"},
                                std::nullopt},
                      // No UPLOAD: written, never read back.
                      LeaveCase{"Unverified", {}, false, SimLeave::AtOnce, 1, false, {"1-1 SN-L unverified"},
                                std::nullopt}),
    CaseName());

TEST(FlashLeaveRules, ADeviceThatStaysInDfuModeIsTalliedAsNotStarted) {
    FlashRig rig;
    SimConfig config = Device("SN-S");
    config.leave = dfulib::sim::SimLeave::Stays;
    rig.Plug(config, 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 1}}));
    EXPECT_EQ(rig.Run({"write", "--wait", "--count", "1", "--leave", file}), 1) << rig.err.str();
    EXPECT_THAT(rig.out.str(), HasSubstr("not started: state dfuIDLE after the leave request and a reset"));
    // The leading space keeps a count such as 10 from matching as 0.
    EXPECT_THAT(rig.out.str(), HasSubstr(" 0 started, 1 failed"));
}

TEST(FlashLeaveRules, WithNoVerifyIsRefused) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-L"), 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 1}}));
    EXPECT_EQ(rig.Run({"write", "--leave", "--no-verify", file}), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr("--leave cannot go with --no-verify"));
    EXPECT_EQ(device->Stats().dataBlocks, 0u);
}

// The start address comes from the image for memory 0, so a file with an image for memory 1 alone
// gives nowhere to start. It is refused before any block is sent.
TEST(FlashLeaveRules, NeedsAnImageForAlternateZero) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-L"), 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{1, kData, 4096, 1}}));
    EXPECT_EQ(rig.Run({"write", "--leave", file}), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr("needs an image for alternate setting 0"));
    EXPECT_EQ(device->Stats().dataBlocks, 0u);
}

// A device written and started that comes back in DFU mode has firmware
// that does not start: it is told, and written again only with --again.
TEST(FlashLeaveRules, ADeviceThatComesBackAfterItsStartIsReportedNotWrittenAgain) {
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "--again" : "without --again");
        FlashRig rig;
        // Puts the periodic rescan out of reach, so the second visit has to come from the plug-in
        // itself.
        rig.env.rescanPeriod = std::chrono::hours(1);
        const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 1}}));
        auto device = rig.Plug(Device("SN-B"), 1);
        std::vector<std::string> args{"write", "--wait", "--count", "2", "--leave", file};
        // Index 5 is the file name, so the option goes in just before it and the file stays last.
        if (again) args.insert(args.begin() + 5, "--again");

        // The lambda holds rig and args by reference. The future is declared after both and so is
        // destroyed first, and the destructor of a std::async future waits for its task, so the
        // run cannot outlive them.
        auto run = std::async(std::launch::async, [&] { return rig.Run(args); });
        // The first visit must be reported before the bus and the memory are touched, or the test
        // would change the device under a run still writing it.
        ASSERT_TRUE(rig.WaitForDone(1));
        EXPECT_TRUE(rig.bus->Interfaces().empty());  // it left for its firmware
        ASSERT_TRUE(device->LoadFlash(0, kFlash, std::vector<std::uint8_t>(4096, 0xFF)));  // would need writing
        rig.Plug(device, 1);
        ASSERT_TRUE(rig.WaitForDone(2));
        // Without --again the second visit counts as a failure, which makes the status 1 even
        // though the first visit succeeded.
        EXPECT_EQ(run.get(), again ? 0 : 1) << rig.err.str();

        const std::vector<DeviceReport> done = rig.Done();
        EXPECT_TRUE(done[0].started);
        EXPECT_EQ(done[1].started, again);
        if (again) {
            EXPECT_GT(device->Stats().dataBlocks, 0u);
        } else {
            EXPECT_EQ(done[1].result, DeviceResult::Failed);
            EXPECT_THAT(rig.out.str(), HasSubstr("came back in DFU mode after start: the new firmware does not start"));
            EXPECT_EQ(device->Stats().dataBlocks, 0u);  // counts start again at the new plug-in
        }
    }
}

}  // namespace
}  // namespace kvxflash::testing
