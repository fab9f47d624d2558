// kvx-flash unprotect end to end on the simulated bus: nothing sent without
// --yes, and with it what the device did and how it came back.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "flash_rig.h"
#include "support/table_rows.h"

namespace kvxflash::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A device holding firmware behind its read protection.
SimConfig Protected(const std::string& serial) {
    // The fill differs from 0xFF, the erased value, so a device nobody touched cannot pass for an
    // erased one.
    SimConfig config = Device(serial);
    config.fill = 0x5A;
    config.faults.readProtected = true;
    return config;
}

// True only if every byte of all three memories is 0xFF; a memory that cannot be read counts as
// not erased. ReadFlash looks into the simulator directly and works behind the read protection
// too, which the row that comes back still protected relies on.
bool Erased(const SimDevice& device) {
    for (auto [alternate, address, size] : {std::tuple{0, kFlash, 1024 * 1024}, std::tuple{1, kData, 256 * 1024},
                                            std::tuple{2, kFiles, 512 * 1024}}) {
        const auto bytes = device.ReadFlash(static_cast<std::uint8_t>(alternate), address, static_cast<std::size_t>(size));
        if (!bytes || std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0xFF; })) return false;
    }
    return true;
}

TEST(FlashUnprotect, WithoutYesExplainsAndSendsNothing) {
    FlashRig rig;
    auto device = rig.Plug(Protected("SN-U"), 1);
    device->ClearLog();
    EXPECT_EQ(rig.Run({"unprotect", "--serial", "SN-U"}), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr("nothing was sent"));
    EXPECT_THAT(rig.err.str(), HasSubstr("erase its whole memory, firmware and data"));
    EXPECT_THAT(rig.err.str(), HasSubstr("kvx-flash unprotect --yes"));
    // The log is empty, not merely free of downloads: without --yes the device is not even asked
    // for its status.
    EXPECT_TRUE(device->Log().empty());
    EXPECT_TRUE(device->Faults().readProtected);
}

TEST(FlashUnprotect, SeveralDevicesWithoutASelectorAreListedAndLeftAlone) {
    FlashRig rig;
    auto one = rig.Plug(Protected("SN-1"), 1);
    auto two = rig.Plug(Protected("SN-2"), 2);
    EXPECT_EQ(rig.Run({"unprotect", "--yes"}), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr("2 DFU devices are attached; choose one with --device or --serial:"));
    EXPECT_THAT(rig.err.str(), HasSubstr("1-2  SN-2"));
    EXPECT_THAT(rig.err.str(), Not(HasSubstr("--all")));
    EXPECT_EQ(CountRequests(*one, "DNLOAD"), 0u);
    EXPECT_EQ(CountRequests(*two, "DNLOAD"), 0u);
}

// Every byte of every memory of the demo device.
std::vector<std::vector<std::uint8_t>> Memory(const SimDevice& device) {
    // A memory that cannot be read is kept as an empty entry, so the result has one entry per
    // memory, in alternate order, and two snapshots can be compared directly.
    std::vector<std::vector<std::uint8_t>> memory;
    for (auto [alternate, address, size] : {std::tuple{0, kFlash, 1024 * 1024}, std::tuple{1, kData, 256 * 1024},
                                            std::tuple{2, kFiles, 512 * 1024}})
        memory.push_back(device.ReadFlash(static_cast<std::uint8_t>(alternate), address, static_cast<std::size_t>(size))
                             .value_or(std::vector<std::uint8_t>{}));
    return memory;
}

// A device that is not known to refuse reading gets no command at all.
struct UntouchedCase {
    const char* name;
    std::function<void(SimConfig&)> configure;
    int status;
    std::vector<std::string> says;  // on standard output
    std::size_t uploads;            // memories read to find out
};

using table_rows::PrintTo;

class FlashUnprotectUntouched : public ::testing::TestWithParam<UntouchedCase> {};

TEST_P(FlashUnprotectUntouched, SendsNothingThatErases) {
    const UntouchedCase& c = GetParam();
    FlashRig rig;
    SimConfig config = Device("SN-U");
    config.fill = 0x5A;
    // A row may leave the function empty, and calling an empty std::function throws, hence the
    // test first.
    if (c.configure) c.configure(config);
    auto device = rig.Plug(config, 1);
    // The snapshot is taken before the log is cleared, so the upload count below belongs to the
    // run alone.
    const auto before = Memory(*device);
    device->ClearLog();

    EXPECT_EQ(rig.Run({"unprotect", "--yes", "--serial", "SN-U"}), c.status) << rig.err.str();
    for (const std::string& text : c.says) EXPECT_THAT(rig.out.str(), HasSubstr(text));
    // Command 92 removes the read protection and makes the device erase itself; command 41 erases
    // on request. Either one would destroy the contents.
    EXPECT_EQ(CountRequests(*device, "DNLOAD 0 cmd 92"), 0u);
    EXPECT_EQ(CountRequests(*device, "DNLOAD 0 cmd 41"), 0u);
    EXPECT_EQ(device->Stats().dataBlocks, 0u);
    // The trailing space keeps block numbers such as 20 out of the count. Block 2 is the first
    // data block, so each memory probed adds one.
    EXPECT_EQ(CountRequests(*device, "UPLOAD 2 "), c.uploads);
    EXPECT_TRUE(Memory(*device) == before);
    EXPECT_TRUE(rig.bus->Find(rig.bus->Interfaces().at(0).path));  // never made to reset
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashUnprotectUntouched,
    ::testing::Values(
        // One block of each of its three memories reads.
        UntouchedCase{"Readable", {}, 0, {"1-1 SN-U ok ", "not read-protected: nothing sent"}, 3},
        UntouchedCase{"CannotUpload", [](SimConfig& s) { s.attributes &= static_cast<std::uint8_t>(~dfulib::kAttrCanUpload); },
                      1, {"1-1 SN-U failed ", "not known to be read-protected, so nothing was sent: ", "bitCanUpload clear"}, 0},
        // Stalled, cleared, asked again (two reads), stalled again: its
        // status names another cause than a refusal.
        UntouchedCase{"ReadAddressError",
                      [](SimConfig& s) {
                          s.faults.readStallStatus = dfulib::kStatusErrAddress;
                          s.faults.readStallFrom = kFlash;
                      },
                      1,
                      {"1-1 SN-U failed ", "not known to be read-protected, so nothing was sent: the device cannot be "
                                           "read: the device stalled the read of 0x08000000 with STATUS_errADDRESS "
                                           "in state dfuERROR"},
                      2},
        // A stall the device clears and then answers is no refusal: memory
        // 0 takes one read more.
        UntouchedCase{"StalledOnce",
                      [](SimConfig& s) {
                          s.faults.readStallStatus = dfulib::kStatusErrStalledPkt;
                          s.faults.readStallFrom = kFlash;
                          s.faults.readStallOnce = true;
                      },
                      0, {"1-1 SN-U ok ", "not read-protected: nothing sent"}, 4},
        // Refused as a protected device refuses, but not in every memory a
        // protection covers: memory 0 reads (one read), memories 1 and 2
        // refuse (two each).
        UntouchedCase{"RefusedInPart",
                      [](SimConfig& s) {
                          s.faults.readStallStatus = dfulib::kStatusErrStalledPkt;
                          s.faults.readStallFrom = kData;
                      },
                      1,
                      {"1-1 SN-U failed ", "not known to be read-protected, so nothing was sent: the device refuses "
                                           "to read 0x90000000 as a protected device does, but reads 0x08000000"},
                      5}),
    CaseName());

// erased is separate from status because the two can disagree: a device may erase everything and
// still count as failed, when it returns protected or does not return.
struct UnprotectCase {
    const char* name;
    std::function<void(SimConfig&)> configure;
    // What the device does when it comes back on the bus after its reset.
    std::function<void(FlashRig&, SimDevice&, const std::string& path)> onReturn;
    int status;
    std::vector<std::string> says;  // on standard output
    bool erased;                    // the device erased every memory
};

class FlashUnprotectCases : public ::testing::TestWithParam<UnprotectCase> {};

TEST_P(FlashUnprotectCases, SaysWhatTheDeviceDidAndHowItCameBack) {
    const UnprotectCase& c = GetParam();
    FlashRig rig;
    rig.env.unprotectReturn = std::chrono::milliseconds(0);  // look once, never wait
    SimConfig config = Protected("SN-U");
    if (c.configure) c.configure(config);
    auto device = rig.Plug(config, 1);
    // The second device is protected as well, so the serial number alone decides which of the two
    // is erased.
    auto other = rig.Plug(Protected("SN-O"), 2);
    const std::string path = rig.bus->Interfaces()[0].path;
    if (c.onReturn)
        rig.bus->AddListener([&, path](const dfulib::sim::SimBusEvent& e) {
            // Both devices were plugged in before the listener was added, so the first arrival on
            // this path is the return after the reset. The path is compared so that an event from
            // the other device does not set the row's action off.
            if (e.arrived && dfulib::SameInterfacePath(e.path, path)) c.onReturn(rig, *device, path);
        });
    device->ClearLog();

    EXPECT_EQ(rig.Run({"unprotect", "--yes", "--serial", "SN-U"}), c.status) << rig.err.str();
    for (const std::string& text : c.says) EXPECT_THAT(rig.out.str(), HasSubstr(text));
    // Read from the simulator after the run, so it shows what happened to the memory whatever the
    // tool reported.
    EXPECT_EQ(Erased(*device), c.erased);
    // The one command that erases, sent once; nothing written.
    EXPECT_EQ(CountRequests(*device, "DNLOAD 0 cmd 92"), 1u);
    EXPECT_EQ(CountRequests(*device, "DNLOAD 0 cmd 41"), 0u);
    EXPECT_EQ(device->Stats().dataBlocks, 0u);
    // The other device was only looked at.
    EXPECT_EQ(CountRequests(*other, "DNLOAD"), 0u);
    EXPECT_EQ(CountRequests(*other, "GETSTATUS"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashUnprotectCases,
    ::testing::Values(
        UnprotectCase{"ComesBackReadable", {}, {}, 0,
                      {"1-1 SN-U ok ", "the read protection is removed: the device came back and its first block at "
                                       "0x08000000 reads as erased"},
                      true},
        // Its vendor's own refusal, in every memory, counts as protection.
        UnprotectCase{"VendorRefusal",
                      [](SimConfig& s) {
                          s.faults.readProtected = false;
                          s.faults.readStallStatus = dfulib::kStatusErrVendor;
                      },
                      [](FlashRig&, SimDevice& d, const std::string&) { d.SetFaults({}); }, 0,
                      {"1-1 SN-U ok ", "the read protection is removed"}, true},
        UnprotectCase{"Refused", [](SimConfig& s) { s.faults.unprotectRefused = true; }, {}, 1,
                      {"1-1 SN-U failed ", "the device refused to remove its read protection: STATUS_errPROG"}, false},
        // A protection level that cannot be taken off: erased, and locked again.
        UnprotectCase{"ComesBackStillProtected", {},
                      [](FlashRig&, SimDevice& d, const std::string&) {
                          dfulib::sim::SimFaults f = d.Faults();
                          f.readProtected = true;
                          d.SetFaults(f);
                      },
                      1, {"1-1 SN-U failed ", "came back, but it is still protected against reading"}, true},
        UnprotectCase{"DoesNotComeBack", {},
                      [](FlashRig& rig, SimDevice&, const std::string& path) { rig.bus->Unplug(path); }, 1,
                      {"1-1 SN-U failed ", "did not come back in DFU mode within 0 s: replug it"}, true}),
    CaseName());

}  // namespace
}  // namespace kvxflash::testing
