// kvx-flash with plain DFU 1.1 devices on the simulated bus: files written,
// compared and read by partition, and each way a device can take a
// download ending with the true result and exit status.
#include <gmock/gmock.h>

#include <cstdlib>
#include <functional>

#include "dfulib/plain_file.h"
#include "flash_rig.h"
#include "support/table_rows.h"

namespace kvxflash::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using table_rows::PrintTo;
using dfulib::sim::SimManifest;
using dfulib::sim::SimStart;

// A U-Boot-like gadget with small partitions: "boot" and "kernel" read to
// their capacity, "data" to what was written last.
SimConfig Plain(const std::string& serial = "SN-P") {
    // The position in this list is the alternate setting number: boot is 0, kernel 1 and data 2.
    // The tests below use those numbers directly when they load or check a partition, so a
    // reordered or inserted entry changes what they look at.
    SimConfig config = SimConfig::Plain();
    config.serial = serial;
    config.partitions = {{"boot", 64 * 1024}, {"kernel", 256 * 1024}, {"data", 64 * 1024}};
    // Only data ends where its contents end. The cases that need a partition shorter than its
    // capacity, such as 5000 bytes held against a file of 6000, therefore use data and not kernel.
    config.partitions[2].uploadEnd = dfulib::sim::PartitionEnd::Written;
    return config;
}

// `payload` with a DFU suffix for `vid`:`pid`, its CRC sound.
std::vector<std::uint8_t> Suffixed(std::vector<std::uint8_t> payload, std::uint16_t vid = 0xFFFF,
                                   std::uint16_t pid = 0xFFFF) {
    // Two-byte fields go low byte first, so product 0x2F00 is stored as 00 2F and vendor 0x1209 as
    // 09 12. The last byte gives the length of the whole suffix, 16: these 12 bytes and the 4 of
    // the CRC. The default 0xFFFF for both ids ties the file to no particular device.
    const std::uint8_t fields[12] = {0xFF, 0xFF, static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                                     static_cast<std::uint8_t>(vid), static_cast<std::uint8_t>(vid >> 8), 0x10, 0x01,
                                     'U', 'F', 'D', 16};
    payload.insert(payload.end(), std::begin(fields), std::end(fields));
    // Room for the CRC has to be there before FixCrc runs, as the CRC is the last four bytes of
    // the file.
    payload.insert(payload.end(), 4, 0);
    dfulib::testing::FixCrc(payload);
    return payload;
}

// Looks at the simulated device's own storage, so the answer does not depend on what kvx-flash
// reported. A read that gives nothing counts as false. Only the first `size` bytes are compared; a
// test that cares about what follows them must check the length itself.
bool HoldsPattern(const SimDevice& device, std::uint8_t alternate, std::size_t size, std::uint8_t seed) {
    const auto bytes = device.ReadPartition(alternate, 0, size);
    return bytes && *bytes == Pattern(size, seed);
}

// One way a device can behave after a download, with the outcome expected. `status` and `holds`
// are independent: many rows exit with 1 although every byte arrived, because the run could not
// confirm the image or the device did not accept it.
struct PlainWriteCase {
    const char* name;
    std::function<void(SimConfig&)> configure;
    int status;
    const char* says;           // on the result line
    bool holds;                 // the kernel partition holds the file afterwards
    // Counts the manifestations begun, whatever became of them: a device that rejects the image
    // still has 1, while one that refuses the data blocks has 0.
    std::uint64_t manifests;    // manifestations the device began
    // Goes after the file on the command line. A row that sets it is also excused from the
    // "verified" check at the end of the test.
    std::vector<std::string> extra = {};  // more arguments
};

class PlainWrite : public ::testing::TestWithParam<PlainWriteCase> {};

// 40000 bytes into "kernel": not a whole number of blocks, so the last is short.
TEST_P(PlainWrite, EndsWithWhatTheDeviceDid) {
    const PlainWriteCase& c = GetParam();
    FlashRig rig;
    SimConfig config = Plain();
    // The row changes the configuration before the device is plugged in, starting from a tolerant
    // device that can download and upload.
    c.configure(config);
    auto device = rig.Plug(config, 1);
    const std::string file = rig.dir.Write("kernel.bin", Pattern(40000, 7));
    std::vector<std::string> args{"write", file + "@kernel"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(rig.Run(args), c.status) << rig.out.str() << rig.err.str();
    EXPECT_THAT(rig.out.str(), HasSubstr(c.says)) << rig.out.str();
    // Size 40000 and seed 7 must be the ones the file was made with above, and 1 is the alternate
    // of "kernel".
    EXPECT_EQ(HoldsPattern(*device, 1, 40000, 7), c.holds);
    EXPECT_EQ(device->Stats().manifestations, c.manifests);
    // A result says ok only when it was read back equal or found so.
    if (c.status == 0 && c.extra.empty()) {
        // The row with --no-verify also exits with 0 but has nothing read back, which is why rows
        // with extra arguments do not come here.
        EXPECT_THAT(rig.out.str(), HasSubstr("40000 verified"));
    }
}

// Rows that assign `attributes` replace the whole mask, so any bit they leave out is off. Naming
// just download and upload is how a row makes a device that is not manifestation tolerant, and the
// row that drops upload has to name the tolerant bit again to keep it.
INSTANTIATE_TEST_SUITE_P(
    Manifestations, PlainWrite,
    ::testing::Values(
        PlainWriteCase{"TolerantStaysAndIsReadBack", [](SimConfig&) {}, 0,
                       "ok", true, 1},
        PlainWriteCase{"SyncAnsweredWhileBusy", [](SimConfig& c) { c.plain.syncWhileBusy = true; }, 0, "ok", true, 1},
        PlainWriteCase{"AnyBlockNumbersDevice", [](SimConfig& c) { c.plain.checkBlockNumbers = false; }, 0, "ok", true, 1},
        // Zephyr answers dfuDNBUSY while it manifests, then dfuIDLE.
        PlainWriteCase{"BusyThenIdle", [](SimConfig& c) { c.plain.manifest = SimManifest::BusyThenIdle; c.plain.manifestMs = 30; },
                       0, "ok", true, 1},
        // Not tolerant: a USB reset to finish, then it cannot be read back.
        PlainWriteCase{"WaitsForAReset",
                       [](SimConfig& c) { c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload; }, 1,
                       "unverified", true, 1},
        PlainWriteCase{"WaitsForAResetNoVerify",
                       [](SimConfig& c) { c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload; }, 0,
                       "ok", true, 1, {"--no-verify"}},
        PlainWriteCase{"LeavesByItself",
                       [](SimConfig& c) {
                           // The added bit is what separates this row from the ones that wait for
                           // a reset: the device leaves the bus on its own, and the result says
                           // so. With no read-back possible the exit status is still 1.
                           c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload | dfulib::kAttrWillDetach;
                       },
                       1, "manifested, left by itself", true, 1},
        PlainWriteCase{"StartsItsApplication",
                       [](SimConfig& c) {
                           c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload;
                           // The application coming up is reported, but it does not stand in for a
                           // read-back, so the row expects 1 and not 0.
                           c.start = SimStart::Runtime;
                       },
                       1, "; started", true, 1},
        // A loader that rejects the image comes straight back in DFU mode.
        PlainWriteCase{"BackInDfuMode",
                       [](SimConfig& c) {
                           // The same attributes as in the row before. Only what appears on the
                           // bus afterwards differs, and that alone turns "started" into "failed".
                           c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload;
                           c.start = SimStart::BackInDfu;
                       },
                       1, "failed", true, 1},
        // Silent while it manifests, as DFU 1.1 allows: reset as if it had said so.
        PlainWriteCase{"SilentWhileItManifests",
                       [](SimConfig& c) {
                           c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload;
                           c.plain.manifest = SimManifest::Silent;
                           c.start = SimStart::Runtime;
                       },
                       1, "; started", true, 1},
        PlainWriteCase{"RejectsTheImage", [](SimConfig& c) { c.plain.manifest = SimManifest::Error; }, 1,
                       "failed", true, 1},
        PlainWriteCase{"VanishesWithoutAWord", [](SimConfig& c) { c.plain.manifest = SimManifest::Vanish; }, 1,
                       "left the bus during manifestation", true, 1},
        // Without upload there is no check first and no read-back.
        PlainWriteCase{"CannotUpload", [](SimConfig& c) { c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrManifestationTolerant; }, 1,
                       "unverified", true, 1},
        PlainWriteCase{"NotWritable", [](SimConfig& c) { c.partitions[1].writable = false; }, 1,
                       "STATUS_errWRITE", false, 0}),
    table_rows::ByName());

// A plain TEST can share the suite name with the parameterized tests, because GoogleTest registers
// those under their instantiation prefix, as Manifestations/PlainWrite.
TEST(PlainWrite, TheFailuresNameTheDevicesStateAndStatus) {
    FlashRig rig;
    SimConfig config = Plain();
    config.plain.manifest = SimManifest::Error;
    rig.Plug(config, 1);
    const std::string file = rig.dir.Write("kernel.bin", Pattern(4000, 7));
    EXPECT_EQ(rig.Run({"write", file + "@kernel"}), 1);
    EXPECT_THAT(rig.out.str(), HasSubstr("the device did not take the image: STATUS_errFIRMWARE in state 10 (dfuERROR)"));

    // A second rig keeps the two outputs apart; the check that "started" is absent covers
    // everything this one printed.
    FlashRig back;
    SimConfig bounce = Plain();
    bounce.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload;
    bounce.start = SimStart::BackInDfu;
    back.Plug(bounce, 1);
    const std::string other = back.dir.Write("kernel.bin", Pattern(4000, 7));
    EXPECT_EQ(back.Run({"write", other + "@kernel"}), 1);
    EXPECT_THAT(back.out.str(), HasSubstr("the firmware did not start: back in DFU mode"));
    // The expected message says "did not start:", which does not contain "started", so this
    // catches only a claim that the firmware came up.
    EXPECT_THAT(back.out.str(), Not(HasSubstr("started")));
}

// A device that waits for a reset to finish manifestation, where the system
// cannot send one (WinUSB): the person is asked to re-plug it.
TEST(PlainWrite, WithoutAPortResetTheManifestationAsksForARePlug) {
    FlashRig rig;
    // The cast is unchecked and relies on the rig's backend being the simulated one. The setting
    // has to be made before the run that would otherwise send a reset.
    std::static_pointer_cast<dfulib::sim::SimBackend>(rig.env.backend)->SetCanResetPort(false);
    SimConfig config = Plain();
    config.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload;
    auto device = rig.Plug(config, 1);
    const std::string file = rig.dir.Write("kernel.bin", Pattern(4000, 7));
    EXPECT_EQ(rig.Run({"write", "--switch-timeout", "1", file + "@kernel"}), 1);
    EXPECT_THAT(rig.out.str(), HasSubstr("which this system cannot send (WinUSB): re-plug it to start its firmware"));
    // The advice to re-plug takes the place of the reset; no attempt at one reaches the device
    // first.
    EXPECT_EQ(CountRequests(*device, "RESET"), 0u);
}

// What the device already holds is read first: nothing is downloaded, and
// it is not manifested again.
TEST(PlainWrite, APartitionThatHoldsTheFileIsLeftUnchanged) {
    FlashRig rig;
    auto device = rig.Plug(Plain(), 1);
    // Puts the contents straight into the simulated partition, without a download, so the counters
    // checked below speak for the run alone. Size and seed match the file, which makes every byte
    // equal.
    ASSERT_TRUE(device->LoadPartition(1, Pattern(40000, 7)));
    const std::string file = rig.dir.Write("kernel.bin", Pattern(40000, 7));
    device->ClearLog();
    EXPECT_EQ(rig.Run({"write", file + "@kernel"}), 0) << rig.out.str();
    EXPECT_THAT(rig.out.str(), HasSubstr("ok"));
    EXPECT_THAT(rig.out.str(), HasSubstr("0 bytes written, 40000 unchanged"));
    EXPECT_EQ(device->Stats().dataBlocks, 0u);
    EXPECT_EQ(device->Stats().manifestations, 0u);
    // A partition that differs in its last block is written whole.
    std::vector<std::uint8_t> last = Pattern(40000, 7);
    // Changes byte 39999, the last one, so a comparison that stopped early would wrongly find the
    // partition equal. An XOR with 1 alters the byte whatever its value was.
    last.back() ^= 1;
    ASSERT_TRUE(device->LoadPartition(1, last));
    EXPECT_EQ(rig.Run({"write", file + "@kernel"}), 0);
    EXPECT_TRUE(HoldsPattern(*device, 1, 40000, 7));
    // The counter runs on over both runs on this device: 0 from the first, which left it alone,
    // and 1 from this one.
    EXPECT_EQ(device->Stats().manifestations, 1u);
}

// The forms of FILE@..., each to the partition it names, in the order given.
TEST(PlainWrite, PartitionsAreNamedByNameOrAlternateAndWrittenInOrder) {
    FlashRig rig;
    auto device = rig.Plug(Plain(), 1);
    // The ids in the suffix have to be those of the simulated device, or the file is refused
    // before anything is written, as the MadeForOtherIds case below shows.
    const std::string boot = rig.dir.Write("boot.bin", Suffixed(Pattern(5000, 1), 0x1209, 0x2F00));
    const std::string kernel = rig.dir.Write("kernel.bin", Pattern(70000, 2));
    const std::string data = rig.dir.Write("data.bin", Pattern(3000, 3));
    const std::string json = rig.dir.Path("r.json");
    // The order given, kernel, boot, data, differs from the order of the alternates, 1, 0, 2, so a
    // run that sorted by alternate would show up in the output and the report.
    ASSERT_EQ(rig.Run({"write", "--json", json, kernel + "@kernel", boot + "@boot", data + "@:2"}), 0)
        << rig.out.str() << rig.err.str();
    EXPECT_TRUE(HoldsPattern(*device, 0, 5000, 1));  // the suffix stripped
    // HoldsPattern looks at the first 5000 bytes only. The length is what proves that the suffix
    // stayed out; with it the partition would hold 5016.
    EXPECT_EQ(device->PartitionLength(0), 5000u);
    EXPECT_TRUE(HoldsPattern(*device, 1, 70000, 2));
    EXPECT_TRUE(HoldsPattern(*device, 2, 3000, 3));
    EXPECT_LT(rig.out.str().find("kernel.bin@kernel write"), rig.out.str().find("boot.bin@boot write"));
    const nlohmann::json report = FlashRig::ReadJson(json);
    ASSERT_EQ(report["devices"][0]["files"].size(), 3u);
    EXPECT_EQ(report["devices"][0]["files"][0]["partition"], "kernel");
    EXPECT_EQ(report["devices"][0]["files"][1]["partition"], "boot");
    // This file was addressed as "@:2"; the report gives the partition's name all the same.
    EXPECT_EQ(report["devices"][0]["files"][2]["partition"], "data");
    EXPECT_EQ(report["devices"][0]["files"][0]["manifestation"], "manifested");
    // 70000 + 5000 + 3000, without the 16 bytes of the boot file's suffix.
    EXPECT_EQ(report["devices"][0]["bytes_written"], 78000);
    EXPECT_EQ(report["devices"][0]["verified"], true);
}

// Each refusal comes before anything but descriptors was read.
struct RefusalCase {
    const char* name;
    // A function and not a list, because the paths lie in the rig's directory and the rig exists
    // only once the test runs. Calling it also writes the files it names.
    std::function<std::vector<std::string>(FlashRig&)> args;
    const char* says;
    // The default leaves the device as Plain() made it, so a row gives this only when the refusal
    // depends on the device.
    std::function<void(SimConfig&)> configure = [](SimConfig&) {};
};

class PlainRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PlainRefusal, IsSaidAndTouchesNothing) {
    FlashRig rig;
    SimConfig config = Plain();
    GetParam().configure(config);
    auto device = rig.Plug(config, 1);
    // Status 2 marks a request turned down beforehand, told on standard error. A device that fails
    // during the work gives 1, with its result on standard output.
    EXPECT_EQ(rig.Run(GetParam().args(rig)), 2) << rig.out.str();
    EXPECT_THAT(rig.err.str(), HasSubstr(GetParam().says));
    EXPECT_EQ(device->Stats().dfuRequests, 0u);
}

std::vector<std::uint8_t> BadCrc() {
    std::vector<std::uint8_t> bytes = Suffixed(Pattern(3000, 1));
    // Flips one bit of the payload after the CRC was computed. The suffix itself stays intact, so
    // the file is still recognised as having one and fails on the CRC alone; done before Suffixed,
    // the change would be covered by a matching CRC.
    bytes[10] ^= 1;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainRefusal,
    ::testing::Values(
        RefusalCase{"DfuSeContainer",
                    [](FlashRig& r) { return std::vector<std::string>{"write", r.dir.Write("f.dfu", Container({{0, kFlash, 100, 1}}))}; },
                    "is a DfuSe container, made for devices of the extended protocol"},
        RefusalCase{"ContainerNamedForAPartition",
                    [](FlashRig& r) {
                        // Naming a partition does not make a container acceptable. It changes the
                        // reason given: here the form of the file is at fault for a partition, in
                        // the row above the kind of device.
                        return std::vector<std::string>{"write", r.dir.Write("f.dfu", Container({{0, kFlash, 100, 1}})) + "@boot"};
                    },
                    "a partition takes raw data"},
        RefusalCase{"AnAddress",
                    [](FlashRig& r) { return std::vector<std::string>{"write", r.dir.Write("a.bin", Pattern(100, 1)) + "@0x08000000"}; },
                    "gives an address"},
        RefusalCase{"NoPartitionOfThreeNamed",
                    [](FlashRig& r) { return std::vector<std::string>{"write", r.dir.Write("a.bin", Pattern(100, 1))}; },
                    "names no partition"},
        RefusalCase{"AnUnknownName",
                    [](FlashRig& r) { return std::vector<std::string>{"write", r.dir.Write("a.bin", Pattern(100, 1)) + "@rootfs"}; },
                    "has no partition named \"rootfs\" (it has 0 boot, 1 kernel, 2 data)"},
        RefusalCase{"AnUnknownAlternate",
                    [](FlashRig& r) { return std::vector<std::string>{"write", r.dir.Write("a.bin", Pattern(100, 1)) + "@:7"}; },
                    "has no alternate setting 7"},
        RefusalCase{"ABadSuffix",
                    [](FlashRig& r) { return std::vector<std::string>{"write", r.dir.Write("a.bin", BadCrc()) + "@boot"}; },
                    "CRC"},
        RefusalCase{"MadeForOtherIds",
                    [](FlashRig& r) {
                        // Only the product differs from the 1209:2f00 file that is accepted above,
                        // so one id that does not match is enough for a refusal.
                        return std::vector<std::string>{"write", r.dir.Write("a.bin", Suffixed(Pattern(100, 1), 0x1209, 0x2F99)) + "@boot"};
                    },
                    "is made for devices 1209:2f99"},
        RefusalCase{"AnEmptyFile",
                    [](FlashRig& r) { return std::vector<std::string>{"write", r.dir.Write("a.bin", {}) + "@boot"}; },
                    "empty"},
        RefusalCase{"ThePackageRule",
                    [](FlashRig& r) { return std::vector<std::string>{"write", "--package", r.dir.Path("")}; },
                    "the package rule goes by the target name"},
        // It leaves DFU mode once it has taken one.
        RefusalCase{"TwoPartitionsOfADeviceThatIsNotTolerant",
                    [](FlashRig& r) {
                        // The tolerant device takes several partitions in one run, as the test
                        // with three files shows. The refusal here comes from the row's
                        // `configure`, which drops the tolerant bit.
                        return std::vector<std::string>{"write", r.dir.Write("a.bin", Pattern(100, 1)) + "@boot",
                                                        r.dir.Write("b.bin", Pattern(100, 2)) + "@kernel"};
                    },
                    "a run writes one of its partitions",
                    [](SimConfig& c) { c.attributes = dfulib::kAttrCanDnload | dfulib::kAttrCanUpload; }}),
    table_rows::ByName());

// A file for a partition given to a device of the extended protocol.
TEST(PlainRefusal, APartitionFileIsRefusedOnAnExtendedDevice) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-E"), 1);
    // The raw file would suit a plain device; the partition name after "@" is what an extended
    // device has no use for.
    EXPECT_EQ(rig.Run({"write", rig.dir.Write("a.bin", Pattern(100, 1)) + "@boot"}), 2);
    EXPECT_THAT(rig.err.str(), HasSubstr("names a partition of a plain DFU device"));
    EXPECT_EQ(device->Stats().dfuRequests, 0u);
}

// More blocks than 16 bits number: they wrap, and a device that checks the
// sequence takes them.
TEST(PlainWrite, BlockNumbersWrapAfter65535) {
    FlashRig rig;
    SimConfig config = Plain();
    // Tiny blocks reach the wrap with about 1 MiB of data instead of needing a huge partition.
    config.transferSize = 16;
    config.partitions = {{"big", 2u << 20}};
    auto device = rig.Plug(config, 1);
    // 1048616 bytes make 65536 full blocks, numbered 0 to 65535, and then 40 bytes more as blocks
    // of 16, 16 and 8, numbered 0, 1 and 2 again. The partition's 2 MiB leave room for it all.
    // Plain() keeps the device's sequence check on, so a wrong number after the wrap would fail
    // the download.
    const std::size_t size = 16 * 65536 + 40;
    const std::string file = rig.dir.Write("big.bin", Pattern(size, 4));
    // HoldsPattern below compares the contents, so the test does without the tool's own read-back
    // of some 65000 blocks.
    ASSERT_EQ(rig.Run({"write", "--no-verify", file + "@big"}), 0) << rig.out.str();
    EXPECT_TRUE(HoldsPattern(*device, 0, size, 4));
}

// A file with a DFU suffix made by another tool (dfu-suffix, of dfu-util).
TEST(PlainWrite, AFileSuffixedByDfuSuffixIsWrittenWithoutItsSuffix) {
    // The shell looks the tool up; a machine without it skips this test rather than failing it.
    if (std::system("command -v dfu-suffix >/dev/null 2>&1") != 0) GTEST_SKIP() << "dfu-suffix is not installed";
    FlashRig rig;
    auto device = rig.Plug(Plain(), 1);
    const std::string file = rig.dir.Write("app.bin", Pattern(9000, 5));
    // Adds the suffix to the file in place, so the same path now holds 9016 bytes. The ids match
    // the simulated device, without which the write would be refused.
    ASSERT_EQ(std::system(("dfu-suffix -v 1209 -p 2f00 -a " + file + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(rig.Run({"write", file + "@kernel"}), 0) << rig.out.str() << rig.err.str();
    EXPECT_TRUE(HoldsPattern(*device, 1, 9000, 5));
    // 9000 and not 9016: the count leaves the suffix out too.
    EXPECT_THAT(rig.out.str(), HasSubstr("9000 bytes written"));
}

// What the data partition holds before a 6000-byte file is compared with it. Status 1 covers both
// a differing byte and a partition that ends too soon.
struct CompareCase {
    const char* name;
    std::function<void(SimDevice&)> holding;
    int status;
    const char* says;
};

class PlainVerify : public ::testing::TestWithParam<CompareCase> {};

TEST_P(PlainVerify, ComparesAndWritesNothing) {
    FlashRig rig;
    auto device = rig.Plug(Plain(), 1);
    // Has to come before the run. It loads the partition directly, so the zero counts below show
    // that verify itself wrote nothing.
    GetParam().holding(*device);
    const std::string file = rig.dir.Write("data.bin", Pattern(6000, 8));
    EXPECT_EQ(rig.Run({"verify", file + "@data"}), GetParam().status) << rig.out.str();
    EXPECT_THAT(rig.out.str(), HasSubstr(GetParam().says));
    EXPECT_EQ(device->Stats().dataBlocks, 0u);
    EXPECT_EQ(device->Stats().manifestations, 0u);
}

// HoldsLess depends on data reading only to what was written. A partition that reads to its
// capacity would go on past byte 5000 and give a difference instead of a shortage.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainVerify,
    ::testing::Values(
        CompareCase{"Equal", [](SimDevice& d) { d.LoadPartition(2, Pattern(6000, 8)); }, 0, "6000 bytes compared, all equal"},
        CompareCase{"DiffersAtAnOffset",
                    [](SimDevice& d) {
                        std::vector<std::uint8_t> b = Pattern(6000, 8);
                        // 4321 is 0x10E1 (4096 + 225), the offset the message must give in both
                        // forms. Flipping a single bit makes the byte differ whatever the pattern
                        // put there.
                        b[4321] ^= 0x10;
                        d.LoadPartition(2, b);
                    },
                    1, "differs at offset 0x10E1 (4321)"},
        CompareCase{"HoldsLess", [](SimDevice& d) { d.LoadPartition(2, Pattern(5000, 8)); }, 1,
                    "the partition holds only 5000 of the file's 6000 bytes"}),
    table_rows::ByName());

struct ReadCase {
    const char* name;
    std::function<void(SimConfig&)> configure;
    // The selector arguments as typed. The last one is also used as the partition's name when the
    // file is written back, so a row that saves something must end with a name and not a number.
    std::vector<std::string> alt;
    int status;
    std::size_t saved;   // bytes in the file made; 0: none made
    const char* says;
};

class PlainRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PlainRead, SavesAPartitionAsARawFileThatWritePutsBack) {
    const ReadCase& c = GetParam();
    FlashRig rig;
    SimConfig config = Plain();
    c.configure(config);
    auto device = rig.Plug(config, 1);
    // Both partitions get the same contents because a row may read either one, and the checks
    // below can then be the same for both.
    ASSERT_TRUE(device->LoadPartition(1, Pattern(8192, 6)));
    ASSERT_TRUE(device->LoadPartition(2, Pattern(8192, 6)));
    const std::string out = rig.dir.Path("saved.bin");
    std::vector<std::string> args{"read", "-o", out};
    args.insert(args.end(), c.alt.begin(), c.alt.end());
    EXPECT_EQ(rig.Run(args), c.status) << rig.out.str() << rig.err.str();
    EXPECT_THAT(rig.out.str() + rig.err.str(), HasSubstr(c.says));
    const std::string saved = ReadText(out);
    EXPECT_EQ(saved.size(), c.saved);
    // Has to stay ahead of the write-back: the row without a selector has an empty `alt`, and
    // back() on an empty vector is undefined.
    if (c.saved == 0) return;
    const std::vector<std::uint8_t> bytes(saved.begin(), saved.end());
    // Only the first 8192 bytes were loaded by the test. A file saved from kernel is 262144 bytes
    // long, the rest being whatever the unit held there.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8192), Pattern(8192, 6));
    // Written back to a blank unit, it is what was read.
    FlashRig again;
    // The same configuration gives the second unit the same partitions, but none of the contents
    // loaded above. The saved file lies in the first rig's directory, so that rig has to live
    // until the write is done.
    auto blank = again.Plug(config, 1);
    EXPECT_EQ(again.Run({"write", out + "@" + c.alt.back()}), 0) << again.out.str();
    // Compares the full saved length, for kernel all 262144 bytes and not just the part the test
    // loaded.
    EXPECT_EQ(blank->ReadPartition(c.alt.back() == "kernel" ? 1 : 2, 0, bytes.size()), bytes);
}

// The two data rows read the same 8192 bytes and differ in how the end is told. As those bytes
// fill their last block, the end shows only in the read after it: an empty answer, which counts as
// a short block, or a stall. Both are a complete read with status 0, unlike a stall from a
// partition that cannot be read at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainRead,
    ::testing::Values(
        // A raw partition reads to its capacity, the last answer short.
        ReadCase{"ToItsCapacity", [](SimConfig&) {}, {"--alt", "kernel"}, 0, 256 * 1024, "ended it with a short block"},
        ReadCase{"ToWhatWasWritten", [](SimConfig&) {}, {"--alt", "data"}, 0, 8192, "short block"},
        // 8192 bytes end on a full block: the device stalls the next read.
        ReadCase{"EndedByAStall", [](SimConfig& c) { c.plain.fullBlockEnd = dfulib::sim::FullBlockEnd::Stall; },
                 {"--alt", "data"}, 0, 8192, "stalled the next read"},
        ReadCase{"Refused", [](SimConfig& c) { c.partitions[1].readable = false; }, {"--alt", "kernel"}, 1, 0,
                 "refused to read the partition"},
        ReadCase{"NoPartitionNamed", [](SimConfig&) {}, {}, 2, 0, "name one with --alt NAME or --alt N"}),
    table_rows::ByName());

}  // namespace
}  // namespace kvxflash::testing
