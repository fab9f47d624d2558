// kvx-flash write end to end: files and packages into their memories, the
// choice of devices, several at once, bad files, and what verification
// decides.
#include <gmock/gmock.h>

#include <cstdlib>

#include "dfulib/ascii_text.h"
#include "flash_rig.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the write command to its end against simulated devices, then judges it by four things: the
// bytes in each device's memory, the text printed, the JSON report and the device's request
// counters. Most behaviour is covered by tables: a struct describes one case, a parameterised
// fixture runs it, and the instantiation lists the cases. In a container, an image is given as
// alternate, address, length and pattern seed, and Holds takes the same values to check that it
// arrived. Refusals are checked by counters that must still be zero, since a correct error message
// alone would not show that the device was left alone.
TEST(FlashWrite, WritesEveryTargetIntoItsAlternateReadsItBackAndSkipsItTheSecondTime) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-A"), 1);
    // 20 KiB from a sector's middle crosses into the next one.
    const std::string two = rig.dir.Write("two.dfu", Container({{0, kFlash + 0x2000, 20 * 1024, 1},
                                                                 {1, kData + 0x1000, 5000, 2}}));
    const std::string one = rig.dir.Write("one.dfu", Container({{2, kFiles, 3000, 3}}));
    const std::string json = rig.dir.Path("report.json");

    ASSERT_EQ(rig.Run({"write", "--json", json, two, one}), 0) << rig.err.str();
    EXPECT_TRUE(Holds(*device, 0, kFlash + 0x2000, 20 * 1024, 1));
    EXPECT_TRUE(Holds(*device, 1, kData + 0x1000, 5000, 2));
    EXPECT_TRUE(Holds(*device, 2, kFiles, 3000, 3));
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-A ok "));
    // Two files with three images between them make six steps, and the last one belongs to the
    // second file's only image.
    EXPECT_THAT(rig.out.str(), HasSubstr("[6/6] one.dfu write: done: 3000 bytes written, 0 unchanged, 3000 verified"));

    nlohmann::json report = FlashRig::ReadJson(json);
    EXPECT_EQ(report["exit_status"], 0);
    ASSERT_EQ(report["devices"].size(), 1u);
    nlohmann::json d = report["devices"][0];
    EXPECT_EQ(d["serial"], "SN-A");
    EXPECT_EQ(d["location"], "1-1");
    EXPECT_EQ(d["result"], "ok");
    EXPECT_EQ(d["verified"], true);
    EXPECT_EQ(d["bytes"], 20 * 1024 + 5000 + 3000);
    EXPECT_EQ(d["bytes_verified"], d["bytes"]);
    // The 20 KiB image runs from offset 0x2000 up to 0x7000 and touches two sectors, the 5000
    // bytes touch two more, and the 3000 bytes fit in one, which makes five.
    EXPECT_EQ(d["sectors_erased"], 2 + 2 + 1);
    // The report has one entry for each image, not for each file: two.dfu gives entries 0 and 1,
    // and one.dfu gives entry 2.
    ASSERT_EQ(d["files"].size(), 3u);
    EXPECT_EQ(d["files"][1]["file"], two);
    EXPECT_EQ(d["files"][1]["image"], 1);
    EXPECT_EQ(d["files"][1]["alternate"], 1);

    // Unchanged: nothing erased, nothing written, all of it confirmed by reading.
    rig.out.str("");
    // The device's counters run on from the first command, so the second one is measured by
    // comparing against this value.
    const auto blocksBefore = device->Stats().dataBlocks;
    ASSERT_EQ(rig.Run({"write", "--json", json, two, one}), 0) << rig.err.str();
    EXPECT_EQ(device->Stats().dataBlocks, blocksBefore);
    d = FlashRig::ReadJson(json)["devices"][0];
    EXPECT_EQ(d["bytes_written"], 0);
    EXPECT_EQ(d["bytes_unchanged"], d["bytes"]);
    EXPECT_EQ(d["sectors_erased"], 0);
    EXPECT_EQ(d["result"], "ok");
}

// A new unit's sectors hold nothing but 0xFF: written without an erase, and
// the result says why nothing was erased.
TEST(FlashWrite, ANewUnitIsWrittenWithoutAnEraseAndItsSectorsAreCountedAsFoundBlank) {
    FlashRig rig;
    SimConfig config = Device("SN-N");
    // The fill is what the memory holds before the run. With the default fill, the same two images
    // in the test above need four erases.
    config.fill = 0xFF;
    auto device = rig.Plug(config, 1);
    const std::string file = rig.dir.Write("two.dfu", Container({{0, kFlash + 0x2000, 20 * 1024, 1},
                                                                  {1, kData + 0x1000, 5000, 2}}));
    const std::string json = rig.dir.Path("report.json");

    ASSERT_EQ(rig.Run({"write", "--json", json, file}), 0) << rig.err.str();
    EXPECT_TRUE(Holds(*device, 0, kFlash + 0x2000, 20 * 1024, 1));
    EXPECT_TRUE(Holds(*device, 1, kData + 0x1000, 5000, 2));
    EXPECT_EQ(device->Stats().erases, 0u);
    EXPECT_THAT(rig.out.str(), HasSubstr("verified; 0 sectors erased, 0 unchanged, 4 found blank"));
    const nlohmann::json d = FlashRig::ReadJson(json)["devices"][0];
    EXPECT_EQ(d["sectors_erased"], 0);
    EXPECT_EQ(d["sectors_blank"], 4);
    // The first image covers two of the four blank sectors and the second image the other two.
    EXPECT_EQ(d["files"][0]["sectors_blank"], 2);
}

struct PackageCase {
    const char* name;
    const char* target;     // alternate 0's name
    std::uint8_t mainSeed;  // firm.dfu has seed 10, firm2.dfu seed 20
};

class FlashPackage : public ::testing::TestWithParam<PackageCase> {};

// The directory holds both firm.dfu and firm2.dfu, and the name of the device's alternate 0
// decides which one is written. Both have the same address and length, so only the seed of the
// bytes found in memory tells which was taken.
TEST_P(FlashPackage, WritesTheWindowsPackageByTargetName) {
    FlashRig rig;
    SimConfig config = Device("SN-P");
    // In a DfuSe layout string the name stands between the @ and the first slash, followed by the
    // start address and the sectors: 4 of 16 KiB, 1 of 64 KiB and 7 of 128 KiB, together 1 MiB.
    config.alternates[0].layout = std::string("@") + GetParam().target + "   /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    auto device = rig.Plug(config, 1);
    // Image 0 of file k goes into memory k whatever alternate it names.
    rig.dir.Write("firm.dfu", Container({{7, kFlash, 4096, 10}}));
    rig.dir.Write("firm2.dfu", Container({{7, kFlash, 4096, 20}}));
    rig.dir.Write("fdata.dfu", Container({{0, kData, 4096, 30}, {1, kData + 8192, 4096, 99}}));
    rig.dir.Write("file3.dfu", Container({{0, kFiles, 4096, 40}}));

    ASSERT_EQ(rig.Run({"write", "--package", rig.dir.Path("")}), 0) << rig.err.str();
    EXPECT_TRUE(Holds(*device, 0, kFlash, 4096, GetParam().mainSeed));
    EXPECT_TRUE(Holds(*device, 1, kData, 4096, 30));
    EXPECT_FALSE(Holds(*device, 1, kData + 8192, 4096, 99));  // only image 0 is taken
    EXPECT_TRUE(Holds(*device, 2, kFiles, 4096, 40));
    // The total is six although four files lie in the directory: the firm file that was not chosen
    // adds no steps.
    EXPECT_THAT(rig.out.str(), HasSubstr("[5/6]"));
}

// The second case spells the target in capitals, so it also checks that the letter case of the
// name does not stop firm2.dfu from being chosen.
INSTANTIATE_TEST_SUITE_P(Cases, FlashPackage,
                         ::testing::Values(PackageCase{"ostrel", "ostrel", 10}, PackageCase{"ostrel2", "OSTREL2", 20}),
                         CaseName());

// Two devices the selector cannot tell apart: refused before either is
// touched, with both named so that the user can choose.
struct AmbiguousCase {
    const char* name;
    const char* serialB;  // device A's serial is SN-A
    // These arguments go between the word write and the file; an empty list means that the user
    // chose nothing.
    std::vector<std::string> selector;
    const char* sentence;
};

class FlashAmbiguous : public ::testing::TestWithParam<AmbiguousCase> {};

TEST_P(FlashAmbiguous, IsRefusedWithBothDevicesListed) {
    const AmbiguousCase& c = GetParam();
    FlashRig rig;
    auto a = rig.Plug(Device("SN-A"), 1);
    auto b = rig.Plug(Device(c.serialB), 2);
    std::vector<std::string> args{"write"};
    args.insert(args.end(), c.selector.begin(), c.selector.end());
    args.push_back(rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 1}})));

    EXPECT_EQ(rig.Run(args), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr(c.sentence));
    EXPECT_THAT(rig.err.str(), HasSubstr("1-1  SN-A"));
    EXPECT_THAT(rig.err.str(), HasSubstr(std::string("1-2  ") + c.serialB));
    // No DFU request at all may reach either device, which is stricter than checking that nothing
    // was erased or written.
    EXPECT_EQ(a->Stats().dfuRequests + b->Stats().dfuRequests, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashAmbiguous,
    ::testing::Values(
        AmbiguousCase{"NoSelector", "SN-B", {}, "2 DFU devices are attached"},
        AmbiguousCase{"OneSerialTwice", "SN-A", {"--serial", "SN-A"}, "2 devices have serial SN-A; choose one with --device:"}),
    CaseName());

// A row gives the arguments, the exit status and which of the two attached devices must end up
// holding the image. SN-A is at 1-1 and SN-B at 1-2.
struct SelectorCase {
    const char* name;
    std::vector<std::string> selector;
    int status;
    bool writesA;
    bool writesB;
};

class FlashSelector : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(FlashSelector, WritesOnlyTheChosenDevices) {
    FlashRig rig;
    auto a = rig.Plug(Device("SN-A"), 1);
    auto b = rig.Plug(Device("SN-B"), 2);
    std::vector<std::string> args{"write"};
    args.insert(args.end(), GetParam().selector.begin(), GetParam().selector.end());
    args.push_back(rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 5}})));

    EXPECT_EQ(rig.Run(args), GetParam().status) << rig.err.str();
    // Comparing with the expected boolean checks both directions: a chosen device must hold the
    // image, and a device not chosen must not.
    EXPECT_EQ(Holds(*a, 0, kFlash, 4096, 5), GetParam().writesA);
    EXPECT_EQ(Holds(*b, 0, kFlash, 4096, 5), GetParam().writesB);
}

// A selector that finds nothing ends with 1, while an ambiguous one ends with 2. In a match, ffff
// stands for any value, so 0x1209:0xffff takes both devices. In AllMatchingNone the first filter
// has the wrong product, and the second accepts any vendor but still asks for product 0002, so
// neither fits 1209:2f00.
INSTANTIATE_TEST_SUITE_P(Cases, FlashSelector,
    ::testing::Values(
        SelectorCase{"Serial", {"--serial", "SN-B"}, 0, false, true},
        SelectorCase{"Location", {"--device", "1-1"}, 0, true, false},
        SelectorCase{"PathAnyCase", {"--device", "\\\\?\\USB#VID_1209&PID_2F00#1-2#{3FE809AB-FB91-4CB5-A643-69670D52366E}"}, 0, false, true},
        SelectorCase{"All", {"--all"}, 0, true, true},
        SelectorCase{"NoSuchSerial", {"--serial", "SN-C"}, 1, false, false},
        SelectorCase{"NoSuchLocation", {"--device", "1-3"}, 1, false, false},
        // The same value twice says one thing.
        SelectorCase{"SerialTwiceAlike", {"--serial", "SN-B", "--serial", "SN-B"}, 0, false, true},
        SelectorCase{"AllMatching", {"--all", "--match", "1209:2f00"}, 0, true, true},
        SelectorCase{"AllMatchingAnyProduct", {"--all", "--match", "0x1209:0xffff"}, 0, true, true},
        SelectorCase{"AllMatchingNone", {"--all", "--match", "1209:0001", "--match", "ffff:0002"}, 1, false, false}),
    CaseName());

TEST(FlashWrite, AllWritesTheOthersWhenOneFailsMidWriteAndTheReportSaysWhich) {
    FlashRig rig;
    auto a = rig.Plug(Device("SN-A"), 1);
    SimConfig weak = Device("SN-B");
    // The fault is set on the middle device only, so the test covers one device before it and one
    // after it on the bus. The image breaks off at SN-B while the other two must be completed.
    weak.faults.errorAtBlock = 3;
    auto b = rig.Plug(weak, 2);
    auto c = rig.Plug(Device("SN-C"), 3);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 16 * 1024, 6}}));
    const std::string json = rig.dir.Path("report.json");

    EXPECT_EQ(rig.Run({"write", "--all", "--json", json, file}), 1);
    EXPECT_TRUE(Holds(*a, 0, kFlash, 16 * 1024, 6));
    EXPECT_FALSE(Holds(*b, 0, kFlash, 16 * 1024, 6));
    EXPECT_TRUE(Holds(*c, 0, kFlash, 16 * 1024, 6));
    EXPECT_THAT(rig.out.str(), HasSubstr("1-2 SN-B failed"));

    const nlohmann::json report = FlashRig::ReadJson(json);
    EXPECT_EQ(report["exit_status"], 1);
    ASSERT_EQ(report["devices"].size(), 3u);
    // Entries are recognised by serial and not by position, so the test does not depend on the
    // order in which the devices finish.
    for (const auto& d : report["devices"]) {
        // Adds the whole JSON entry to the message of any check that fails inside this loop.
        SCOPED_TRACE(d.dump());
        if (d["serial"] == "SN-B") {
            EXPECT_EQ(d["result"], "failed");
            EXPECT_THAT(d["error"].get<std::string>(), HasSubstr("write pass"));
            EXPECT_EQ(d["files"][0]["written"], false);
        } else {
            EXPECT_EQ(d["result"], "ok");
            EXPECT_EQ(d["error"], nullptr);
        }
    }
}

// make receives the rig's temporary directory, creates what the case needs there and returns the
// path to put on the command line. An empty return means that the directory itself is to be given
// as a package.
struct BadFileCase {
    const char* name;
    std::function<std::string(TempDir&)> make;  // the argument that names the bad file
    const char* says;
};

class FlashBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(FlashBadFile, EndsWithTwoAndWritesNothing) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-A"), 1);
    const std::string good = rig.dir.Write("good.dfu", Container({{0, kFlash, 4096, 1}}));
    const std::string json = rig.dir.Path("report.json");
    const std::string bad = GetParam().make(rig.dir);

    const bool package = bad.empty();
    std::vector<std::string> args{"write", "--json", json};
    if (package) {
        args.insert(args.end(), {"--package", rig.dir.Path("")});
    } else {
        // The good file comes first on purpose: if files were written as they were read, it would
        // reach the device before the bad one was noticed. The zero counters below rule that out.
        args.insert(args.end(), {good, bad});
    }
    EXPECT_EQ(rig.Run(args), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr(GetParam().says));
    EXPECT_EQ(device->Stats().dataBlocks + device->Stats().erases, 0u);
    // The report is written even when the command refuses to start, and it carries the same status
    // as the process.
    EXPECT_EQ(FlashRig::ReadJson(json)["exit_status"], 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashBadFile,
    ::testing::Values(
        BadFileCase{"Missing", [](TempDir& d) { return d.Path("missing.dfu"); }, "missing.dfu"},
        BadFileCase{"BadCrc",
                    [](TempDir& d) {
                        auto bytes = Container({{0, kFlash, 4096, 2}});
                        // The byte is flipped after the container was built, so the checksum
                        // stored in it no longer matches its contents. Offset 100 is well inside a
                        // file that carries a 4096-byte image.
                        bytes[100] ^= 0xFF;
                        return d.Write("crc.dfu", bytes);
                    },
                    "crc.dfu"},
        BadFileCase{"NotAContainer",
                    [](TempDir& d) { return d.Write("text.dfu", std::vector<std::uint8_t>(64, 'x')); }, "text.dfu"},
        BadFileCase{"PackageFile",
                    [](TempDir& d) {
                        // Only the data file is bad here and firm.dfu is valid, so one bad member
                        // has to stop the whole package.
                        d.Write("fdata.dfu", std::vector<std::uint8_t>(64, 'x'));
                        d.Write("firm.dfu", Container({{0, kFlash, 4096, 2}}));
                        return std::string();
                    },
                    "fdata.dfu"}),
    CaseName());

struct VerifyCase {
    const char* name;
    // Changes the configuration before the device is plugged in, for example by taking away its
    // ability to upload or by adding a fault.
    std::function<void(SimConfig&)> device;
    bool noVerify;
    int status;
    const char* result;
    bool reads;  // UPLOAD requests reach the device
};

class FlashVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(FlashVerify, TheResultSaysWhatWasConfirmed) {
    FlashRig rig;
    SimConfig config = Device("SN-V");
    GetParam().device(config);
    auto device = rig.Plug(config, 1);
    std::vector<std::string> args{"write"};
    if (GetParam().noVerify) args.push_back("--no-verify");
    args.push_back(rig.dir.Write("f.dfu", Container({{0, kFlash, 8192, 3}})));

    EXPECT_EQ(rig.Run(args), GetParam().status) << rig.out.str();
    // The spaces on both sides of the result make this match the whole word after the serial.
    EXPECT_THAT(rig.out.str(), HasSubstr(std::string("1-1 SN-V ") + GetParam().result + " "));
    EXPECT_EQ(CountRequests(*device, "UPLOAD") > 0, GetParam().reads);
}

// Without upload the device cannot be read, so the write counts as unverified and ends with 1,
// unless --no-verify says that no confirmation is wanted; then it is ok with 0. The weak cell lies
// at offset 100 of the 8192-byte image, so a read-back of the image covers it and the result is
// failed.
INSTANTIATE_TEST_SUITE_P(Cases, FlashVerify,
    ::testing::Values(
        VerifyCase{"Verified", [](SimConfig&) {}, false, 0, "ok", true},
        // Skipping still reads before writing; only the read-back is left out.
        VerifyCase{"NoVerify", [](SimConfig&) {}, true, 0, "ok", true},
        VerifyCase{"NoUpload", [](SimConfig& c) { c.attributes &= static_cast<std::uint8_t>(~dfulib::kAttrCanUpload); },
                   false, 1, "unverified", false},
        VerifyCase{"NoUploadNoVerify",
                   [](SimConfig& c) { c.attributes &= static_cast<std::uint8_t>(~dfulib::kAttrCanUpload); }, true, 0,
                   "ok", false},
        VerifyCase{"WeakCell",
                   [](SimConfig& c) {
                       c.faults.weakCell = kFlash + 100;
                       c.faults.weakCellFailures = 1;
                   },
                   false, 1, "failed", true}),
    CaseName());

// Image 0 would fit the device, but image 1 asks for alternate 5, which it does not have. Images
// are checked against the device before the first erase, so the good one is not written either.
TEST(FlashWrite, AnImageTheDeviceCannotTakeRefusesTheRunBeforeAnyErase) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-A"), 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 1}, {5, kFlash, 4096, 2}}));

    EXPECT_EQ(rig.Run({"write", file}), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr("1-1 SN-A: " + file + " image 1: the device has no alternate setting 5; "
                                         "nothing was written to any device"));
    EXPECT_EQ(device->Stats().erases + device->Stats().dataBlocks, 0u);
}

struct IdsCase {
    const char* name;
    std::uint16_t fileVid;
    std::uint16_t filePid;
    bool force;
    int status;
    const char* says;  // on standard error, when refused
};

class FlashDeviceIds : public ::testing::TestWithParam<IdsCase> {};

TEST_P(FlashDeviceIds, AFileMadeForOtherDevicesIsRefusedBeforeAnythingIsWritten) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-A"), 1);
    std::vector<std::string> args{"write"};
    if (GetParam().force) args.push_back("--force");
    args.push_back(rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 7}}, GetParam().fileVid, GetParam().filePid)));

    EXPECT_EQ(rig.Run(args), GetParam().status) << rig.err.str();
    // One line serves both outcomes: the image must be in memory exactly when the expected status
    // is 0.
    EXPECT_EQ(Holds(*device, 0, kFlash, 4096, 7), GetParam().status == 0);
    if (GetParam().status != 0) {
        EXPECT_THAT(rig.err.str(), HasSubstr(GetParam().says));
        EXPECT_EQ(device->Stats().erases + device->Stats().dataBlocks, 0u);
    }
}

// 0xFFFF in the file stands for any vendor or any product, each judged separately: 0483:ffff is
// still refused because the vendor differs. The last row has the same wrong product as
// OtherProduct, and --force lets it through.
INSTANTIATE_TEST_SUITE_P(Cases, FlashDeviceIds,
    ::testing::Values(IdsCase{"Same", 0x1209, 0x2F00, false, 0, ""},
                      IdsCase{"AnyDevice", 0xFFFF, 0xFFFF, false, 0, ""},
                      IdsCase{"AnyProductOfTheVendor", 0x1209, 0xFFFF, false, 0, ""},
                      IdsCase{"OtherProduct", 0x1209, 0x2F01, false, 2,
                              "f.dfu is made for devices 1209:2f01, and the device at 1-1 (serial SN-A) is 1209:2f00"},
                      IdsCase{"OtherVendorAnyProduct", 0x0483, 0xFFFF, false, 2, "made for devices 0483:ffff"},
                      IdsCase{"OtherProductForced", 0x1209, 0x2F01, true, 0, ""}),
    CaseName());

// For a refused case the alternate and address are not looked at; only the status and the message
// count.
struct RawCase {
    const char* name;
    std::string suffix;  // after the file's path; empty: the path alone
    int status;
    std::uint8_t alternate;
    std::uint32_t address;
    const char* says;  // on standard error when refused
};

class FlashRaw : public ::testing::TestWithParam<RawCase> {};

TEST_P(FlashRaw, ABinaryIsWrittenAtTheAddressItIsGiven) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-R"), 1);
    const std::string bin = rig.dir.Write("app.bin", Pattern(6000, 9));

    EXPECT_EQ(rig.Run({"write", bin + GetParam().suffix}), GetParam().status) << rig.err.str();
    if (GetParam().status == 0) {
        EXPECT_TRUE(Holds(*device, GetParam().alternate, GetParam().address, 6000, 9));
        EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-R ok "));
        EXPECT_THAT(rig.out.str(), HasSubstr("app.bin write: done: 6000 bytes written"));
    } else {
        EXPECT_THAT(rig.err.str(), HasSubstr(GetParam().says));
        // A bad argument is found before the device is spoken to, so even harmless DFU requests
        // must be absent.
        EXPECT_EQ(device->Stats().dfuRequests, 0u);
    }
}

// The suffix is @address, with :alternate after it when a memory other than alternate 0 is meant.
// The decimal 134217728 equals 0x08000000, the start of the flash. From 0xFFFFF000 only 4096 bytes
// are left below 4 GiB, so the 6000-byte file would run 1904 bytes past the end of the 32-bit
// address space.
INSTANTIATE_TEST_SUITE_P(Cases, FlashRaw,
    ::testing::Values(
        RawCase{"Flash", "@0x08004000", 0, 0, kFlash + 0x4000, ""},
        RawCase{"DataByAlternate", "@0x90002000:1", 0, 1, kData + 0x2000, ""},
        RawCase{"Decimal", "@134217728", 0, 0, kFlash, ""},
        RawCase{"NoAddress", "", 2, 0, 0, "app.bin is not a DFU container (it has no DfuSe suffix); to write its "
                                          "bytes as they are, give the address: "},
        RawCase{"BadAddress", "@0x1zz", 2, 0, 0, "app.bin@0x1zz"},
        RawCase{"PastTheEnd", "@0xFFFFF000", 2, 0, 0, "address space"}),
    CaseName());

}  // namespace
}  // namespace kvxflash::testing

namespace kvxflash::testing {
namespace {

// A container made by another tool (dfuse-pack, of dfu-util): each raw
// binary lands at its address in the memory of the alternate it names.
TEST(FlashWrite, AFileMadeByDfusePackGoesWhereItSays) {
    // The shell's command -v returns nonzero when the tool cannot be found, and the test is then
    // skipped instead of failing on a machine without it.
    if (std::system("command -v dfuse-pack >/dev/null 2>&1") != 0) GTEST_SKIP() << "dfuse-pack is not installed";
    FlashRig rig;
    auto device = rig.Plug(Device("SN-P"), 1);
    // The two binaries differ in length and seed, so swapped contents or alternates would show up
    // in the checks below.
    const std::string first = rig.dir.Write("first.bin", Pattern(5000, 4));
    const std::string second = rig.dir.Write("second.bin", Pattern(3000, 5));
    const std::string packed = rig.dir.Path("packed.dfu");
    // Each -b option has the form address@alternate:file, here 0x08000400@0 for the first binary.
    // The -D option puts the simulated device's own ids, 1209:2f00, into the file; with other ids
    // the write would be refused.
    const std::string command = "dfuse-pack -D 0x1209:0x2f00 -b 0x" + ascii::Hex(kFlash + 0x400, 8) + "@0:" + first +
                                " -b 0x" + ascii::Hex(kFiles, 8) + "@2:" + second + " " + packed + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    ASSERT_EQ(rig.Run({"write", packed}), 0) << rig.err.str();
    EXPECT_TRUE(Holds(*device, 0, kFlash + 0x400, 5000, 4));
    EXPECT_TRUE(Holds(*device, 2, kFiles, 3000, 5));
    // Running verify on the same file afterwards checks that the separate command reads the
    // container the same way as write did.
    EXPECT_EQ(rig.Run({"verify", packed}), 0) << rig.err.str();
}

}  // namespace
}  // namespace kvxflash::testing
