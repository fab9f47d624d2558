// The exit status, by one rule (cli/exit_status.h): every way a run is
// refused ends with 2 and nothing but descriptors read from any device; a
// run that went wrong on a device ends with 1; only a run that did all it
// was asked and confirmed it ends with 0.
#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <future>

#include "cli/exit_status.h"
#include "flash_rig.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// One row of the refusal table. Fields are filled by position, so a row that sets `second` must
// also pass a `device` change, if only an empty one, as SeveralDevicesNoSelector does; the other
// rows may stop after `says`.
struct RefusalCase {
    // CaseName turns this into the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // The arguments, made in the test's folder; the devices as plugged at
    // ports 1 (and 2 when `second` is set).
    std::function<std::vector<std::string>(TempDir& d)> args;
    const char* says;  // on standard error or standard output
    // Alters the first device alone, before it is plugged.
    std::function<void(SimConfig&)> device = [](SimConfig&) {};
    bool second = false;
};

class FlashRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The order matters: the device is altered before it is plugged, and the row's files are written
// while its arguments are being built, so both are in place when the command starts.
TEST_P(FlashRefusal, EndsWithTwoAndNothingButDescriptorsRead) {
    const RefusalCase& c = GetParam();
    FlashRig rig;
    SimConfig config = Device("SN-1");
    c.device(config);
    // The test keeps its own hold on each device so that the request counts can be read after the
    // run.
    std::vector<std::shared_ptr<SimDevice>> devices{rig.Plug(config, 1)};
    // The second device is never altered. In AllWithOneRefused it could take the file, so its
    // count of 0 shows that one refused device holds back the other too.
    if (c.second) devices.push_back(rig.Plug(Device("SN-2"), 2));
    // ReportAndLogOneFile names paths inside this folder.
    fs::create_directory(rig.dir.Path("d"));

    EXPECT_EQ(rig.Run(c.args(rig.dir)), 2) << rig.out.str() << rig.err.str();
    // The two streams are joined, so a row need not tell which of them carries its message.
    EXPECT_THAT(rig.err.str() + rig.out.str(), HasSubstr(c.says));
    for (const auto& device : devices) EXPECT_EQ(device->Stats().dfuRequests, 0u) << "a DFU request was sent";
}

// Writes a container into the test's folder and gives back its path, ready to be an argument. Ids
// of 0xFFFF match any device; the simulated one is 1209:2f00, so the rows that pass 0x1209 and
// 0x2F01 miss it by the product id alone.
std::string File(TempDir& d, const char* name, const std::vector<TargetSpec>& targets, std::uint16_t vid = 0xFFFF,
                 std::uint16_t pid = 0xFFFF) {
    return d.Write(name, Container(targets, vid, pid));
}

// A file the plain device accepts: 4096 bytes at the start of alternate 0. Calling it twice in one
// row names the same f.dfu twice, which is how ReportIsAnInput makes its report path equal to its
// input.
std::string Firmware(TempDir& d) { return File(d, "f.dfu", {{0, kFlash, 4096, 1}}); }

// A package for the device's target name "ostrel": firm.dfu, fdata.dfu and file3.dfu.
std::string Package(TempDir& d) {
    // The folder comes first because the three files are written into it.
    fs::create_directory(d.Path("pkg"));
    // Each file goes to a different alternate, 0, 1 and 2, so a device with its last alternate
    // removed lacks a memory for file3.dfu only.
    File(d, "pkg/firm.dfu", {{0, kFlash, 4096, 1}});
    File(d, "pkg/fdata.dfu", {{1, kData, 4096, 2}});
    File(d, "pkg/file3.dfu", {{2, kFiles, 4096, 3}});
    return d.Path("pkg");
}

using Args = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(Cases, FlashRefusal,
    ::testing::Values(
        // The command line.
        RefusalCase{"Usage", [](TempDir&) { return Args{"write"}; }, "write needs FILE... or --package DIR"},
        RefusalCase{"LeaveWithoutVerify",
                    [](TempDir& d) { return Args{"write", "--leave", "--no-verify", Firmware(d)}; },
                    "--leave cannot go with --no-verify"},
        RefusalCase{"UnprotectWithoutYes", [](TempDir&) { return Args{"unprotect"}; }, "nothing was sent"},
        // The files.
        RefusalCase{"FileCannotBeRead", [](TempDir& d) { return Args{"write", d.Path("missing.dfu")}; },
                    "missing.dfu"},
        RefusalCase{"NotAContainer",
                    [](TempDir& d) { return Args{"write", d.Write("text.dfu", std::vector<std::uint8_t>(64, 'x'))}; },
                    "text.dfu"},
        RefusalCase{"EmptyRawFile",
                    [](TempDir& d) { return Args{"write", d.Write("empty.bin", {}) + "@0x08000000"}; },
                    "empty.bin is empty: nothing to write"},
        RefusalCase{"ContainerWithoutData",
                    [](TempDir& d) {
                        dfulib::DfuFile file;
                        file.targets.push_back({0, true, "empty", {}});
                        return Args{"write", d.Write("none.dfu", dfulib::BuildDfuFile(file))};
                    },
                    "none.dfu holds no data: nothing to write"},
        RefusalCase{"MadeForOtherIds",
                    [](TempDir& d) { return Args{"write", File(d, "f.dfu", {{0, kFlash, 4096, 1}}, 0x1209, 0x2F01)}; },
                    "is made for devices 1209:2f01"},
        RefusalCase{"VerifyMadeForOtherIds",
                    [](TempDir& d) { return Args{"verify", File(d, "f.dfu", {{0, kFlash, 4096, 1}}, 0x1209, 0x2F01)}; },
                    "is made for devices 1209:2f01"},
        RefusalCase{"ReportIsAnInput", [](TempDir& d) { return Args{"write", "--json", Firmware(d), Firmware(d)}; },
                    "which the run reads or writes"},
        RefusalCase{"ReportAndLogOneFile",
                    [](TempDir& d) {
                        return Args{"write", "--json", d.Path("d/r.json"), "--log", d.Path("d/./r.json"), Firmware(d)};
                    },
                    "which the run reads or writes"},
        // The files and the device.
        RefusalCase{"DoesNotFitTheMemory",
                    [](TempDir& d) { return Args{"write", File(d, "f.dfu", {{0, kFlash + 0x100000 - 2048, 4096, 1}})}; },
                    "outside every sector"},
        RefusalCase{"ImagesOverlap",
                    [](TempDir& d) {
                        return Args{"write", File(d, "a.dfu", {{0, kFlash, 4096, 1}}),
                                    File(d, "b.dfu", {{0, kFlash + 2048, 4096, 2}})};
                    },
                    "0x08000800"},
        RefusalCase{"RawOutsideEveryMemory",
                    [](TempDir& d) { return Args{"write", d.Write("app.bin", Pattern(100, 1)) + "@0x40000000"}; },
                    "outside every sector"},
        RefusalCase{"RawPastTheAddressSpace",
                    [](TempDir& d) { return Args{"write", d.Write("app.bin", Pattern(8192, 1)) + "@0xFFFFF000"}; },
                    "address space"},
        RefusalCase{"RawMissingAlt",
                    [](TempDir& d) { return Args{"write", d.Write("app.bin", Pattern(100, 1)) + "@0x08000000:7"}; },
                    "the device has no alternate setting 7"},
        RefusalCase{"ContainerForAMemoryTheDeviceLacks",
                    [](TempDir& d) { return Args{"write", File(d, "f.dfu", {{0, kFlash, 4096, 1}, {5, kFlash, 16, 2}})}; },
                    "f.dfu image 1: the device has no alternate setting 5"},
        RefusalCase{"PackageForAMemoryTheDeviceLacks", [](TempDir& d) { return Args{"write", "--package", Package(d)}; },
                    "the device has no memory 2",
                    [](SimConfig& c) { c.alternates.pop_back(); }},
        RefusalCase{"NoPackageForTheTargetName", [](TempDir& d) { return Args{"write", "--package", Package(d)}; },
                    "no package is made for target name \"corvel\"",
                    [](SimConfig& c) { c.alternates[0].layout = "@corvel /0x08000000/04*016Kg,01*064Kg,07*128Kg"; }},
        RefusalCase{"LeaveWithoutAnImageForMemory0",
                    [](TempDir& d) { return Args{"write", "--leave", File(d, "f.dfu", {{1, kData, 4096, 1}})}; },
                    "needs an image for alternate setting 0"},
        // The devices.
        RefusalCase{"SeveralDevicesNoSelector", [](TempDir& d) { return Args{"write", Firmware(d)}; },
                    "2 DFU devices are attached", [](SimConfig&) {}, true},
        // One device of several refused: neither is written.
        RefusalCase{"AllWithOneRefused",
                    [](TempDir& d) { return Args{"write", "--all", File(d, "f.dfu", {{0, kFlash, 16, 1}, {2, kFiles, 16, 2}})}; },
                    "f.dfu image 1: the device has no alternate setting 2; nothing was written to any device",
                    [](SimConfig& c) { c.alternates.pop_back(); }, true},
        RefusalCase{"WaitWithOnlyARefusedArrival",
                    [](TempDir& d) {
                        return Args{"write", "--wait", "--count", "1",
                                    File(d, "f.dfu", {{0, kFlash, 4096, 1}}, 0x1209, 0x2F01)};
                    },
                    "is made for devices 1209:2f01"},
        // Reading out.
        RefusalCase{"ReadIntoAnExistingFile",
                    [](TempDir& d) { return Args{"read", "-o", d.Write("out.dfu", {'x'})}; }, "exists"},
        RefusalCase{"ReadAMemoryTheDeviceLacks", [](TempDir& d) { return Args{"read", "--alt", "7", "-o", d.Path("o.dfu")}; },
                    "no alternate setting 7"},
        RefusalCase{"ReadARangeOutsideEveryMemory",
                    [](TempDir& d) { return Args{"read", "--range", "0x20000000:0x100", "-o", d.Path("o.dfu")}; },
                    "no memory of the device lies in the range"},
        RefusalCase{"ReadNothingReadable", [](TempDir& d) { return Args{"read", "-o", d.Path("o.dfu")}; },
                    "nothing can be read",
                    [](SimConfig& c) {
                        c.alternates.clear();
                        c.alternates.push_back({"@Secret /0x1FFF0000/01*001Kd", std::nullopt});
                    }}),
    CaseName());

// The other side of the rule: what was done, and whether it was confirmed.
struct DoneCase {
    // One row of work that was at least attempted. Unlike in RefusalCase, the device change comes
    // before the arguments and has no default, so each row passes one.
    const char* name;
    std::function<void(SimConfig&)> device;
    std::function<std::vector<std::string>(TempDir& d)> args;
    // 0 or 1 in this table; the rows that end with 2 belong to RefusalCase.
    int status;
};

class FlashDone : public ::testing::TestWithParam<DoneCase> {};

// Only the status is compared; both streams are printed when it differs, to show what the run
// said.
TEST_P(FlashDone, OneWhenAnythingAskedWasNotDoneAndConfirmed) {
    FlashRig rig;
    SimConfig config = Device("SN-1");
    GetParam().device(config);
    rig.Plug(config, 1);
    EXPECT_EQ(rig.Run(GetParam().args(rig.dir)), GetParam().status) << rig.out.str() << rig.err.str();
}

// The rows that end with 1 each break a different step. Failed stops the write with a device
// error, Unverified takes away the upload ability that reading back needs, and ComparedAndDiffers
// verifies against a device that was never written. RecordNotWritten writes the device but sends
// its report to /dev/full, which opens and then fails writes as a full disk would.
// NoDeviceToWorkOn asks for a serial that is not plugged: the request is valid, but it was not
// carried out.
INSTANTIATE_TEST_SUITE_P(Cases, FlashDone,
    ::testing::Values(
        DoneCase{"WrittenAndVerified", [](SimConfig&) {}, [](TempDir& d) { return Args{"write", Firmware(d)}; }, 0},
        DoneCase{"WrittenAndStarted", [](SimConfig&) {}, [](TempDir& d) { return Args{"write", "--leave", Firmware(d)}; },
                 0},
        DoneCase{"Failed", [](SimConfig& c) { c.faults.errorAtBlock = 2; },
                 [](TempDir& d) { return Args{"write", Firmware(d)}; }, 1},
        DoneCase{"Unverified",
                 [](SimConfig& c) { c.attributes &= static_cast<std::uint8_t>(~dfulib::kAttrCanUpload); },
                 [](TempDir& d) { return Args{"write", Firmware(d)}; }, 1},
        DoneCase{"ComparedAndDiffers", [](SimConfig&) {}, [](TempDir& d) { return Args{"verify", Firmware(d)}; }, 1},
        DoneCase{"RecordNotWritten", [](SimConfig&) {},
                 [](TempDir& d) { return Args{"write", "--json", "/dev/full", Firmware(d)}; }, 1},
        DoneCase{"NoDeviceToWorkOn", [](SimConfig&) {},
                 [](TempDir& d) { return Args{"write", "--serial", "SN-9", Firmware(d)}; }, 1}),
    CaseName());

// A --wait run that wrote one device and then refused another did something:
// its refusal is the second device's failure, 1.
TEST(FlashRefusalAfterWork, IsOne) {
    FlashRig rig;
    // Set before the run starts, and far longer than the test, so a periodic rescan cannot be what
    // finds the second device.
    rig.env.rescanPeriod = std::chrono::hours(1);
    auto written = rig.Plug(Device("SN-1"), 1);
    SimConfig small = Device("SN-2");
    // Drops alternate 2, the last of the three, so the file's second image has no place on this
    // device while its first still has.
    small.alternates.pop_back();
    // Made but not yet plugged, so that the test decides when it arrives.
    auto refused = rig.Make(small);
    const std::string file = File(rig.dir, "f.dfu", {{0, kFlash, 16, 1}, {2, kFiles, 16, 2}});
    // The run blocks until it has dealt with two devices, so it needs its own thread. Without
    // std::launch::async it could be put off until run.get(), and the wait for the first report
    // would time out.
    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--wait", "--count", "2", file}); });
    // The first device must be reported before the second is plugged; the test is about a refusal
    // that follows finished work.
    ASSERT_TRUE(rig.WaitForDone(1));
    rig.Plug(refused, 2);
    // This also waits for the run's thread to end, so the output and the counts below are read
    // when nothing writes to them any more.
    EXPECT_EQ(run.get(), 1) << rig.out.str();
    // Checks the second image, the one the other device had no memory for.
    EXPECT_TRUE(Holds(*written, 2, kFiles, 16, 2));
    // The second device itself was refused untouched; the status is 1 only because of the work
    // done on the first.
    EXPECT_EQ(refused->Stats().dfuRequests, 0u);
    EXPECT_THAT(rig.out.str(), HasSubstr("1-2 SN-2 failed"));
}

// The rule itself: a refusal wins only while nothing was done; anything
// else not done as asked is 1.
TEST(ExitStatusRule, EachFactAlone) {
    // Each row sets its facts on a fresh RunEnd and gives the status expected.
    const std::vector<std::pair<std::function<void(RunEnd&)>, int>> cases{
        {[](RunEnd&) {}, 0},
        {[](RunEnd& e) { e.touched = true; }, 0},
        {[](RunEnd& e) { e.refused = true; }, 2},
        {[](RunEnd& e) { e.refused = e.recordLost = true; }, 2},
        {[](RunEnd& e) { e.refused = e.touched = true; }, 1},
        {[](RunEnd& e) { e.failed = true; }, 1},
        {[](RunEnd& e) { e.unverified = true; }, 1},
        {[](RunEnd& e) { e.interrupted = true; }, 1},
        {[](RunEnd& e) { e.notStarted = true; }, 1},
        {[](RunEnd& e) { e.recordLost = true; }, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new one for each row, so that no fact carries over from the row before.
        RunEnd end;
        cases[i].first(end);
        EXPECT_EQ(ExitStatus(end), cases[i].second) << "case " << i;
    }
    // A device the caller asked to start and that was not is 1 however its
    // write ended; a refused one is a refusal.
    DeviceReport notStarted;
    // Ok and touched would end with 0. What makes it 1 is the start that was asked for and that
    // nothing in the report records as made.
    notStarted.result = DeviceResult::Ok;
    notStarted.touched = true;
    notStarted.startAsked = true;
    RunEnd end;
    end.Add(notStarted);
    EXPECT_EQ(ExitStatus(end), 1);
    DeviceReport refused;
    // The device was not touched, so the start asked for below does not turn the refusal into a 1.
    refused.refused = true;
    refused.startAsked = true;
    RunEnd refusedEnd;
    refusedEnd.Add(refused);
    EXPECT_EQ(ExitStatus(refusedEnd), 2);
}

}  // namespace
}  // namespace kvxflash::testing
