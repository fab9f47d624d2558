// kvx-flash list on the simulated bus: what a device tells, and what is
// said of one that cannot be read.
#include <gmock/gmock.h>

#include "cli/device_listing.h"
#include "dfulib/device_path.h"
#include "flash_rig.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using ::testing::HasSubstr;

TEST(FlashList, ShowsEveryDeviceWithItsMemoriesAndTheReasonForOneThatCannotBeOpened) {
    FlashRig rig;
    SimConfig first = Device("SN-1");
    first.alternates.push_back({"@Odd /0x20000000/02*100 a,01*001Mf", std::nullopt});
    first.alternates.push_back({"@Sound /0x30000000/01*004Kg", std::string("@@garbage")});
    rig.Plug(first, 1);
    SimConfig locked = Device("SN-2");
    locked.faults.openFault = dfulib::sim::OpenFault::NoPermission;
    rig.Plug(locked, 2);

    ASSERT_EQ(rig.Run({"list"}), 0);
    // Named by location and serial; the interface path is for -v and --json.
    EXPECT_EQ(rig.out.str(),
              "1-1 SN-1\n"
              "  id         1209:2f00, bcdDevice 0x2200\n"
              "  product    kvx simulator, DFU in FS Mode\n"
              "  mode       DFU mode, extended protocol (memories by address)\n"
              "  DFU        version 0x011a, interface 0, transfer size 2048, detach time-out 255 ms, can download, "
              "upload, detach\n"
              "  alt 0      ostrel\n"
              "             0x08000000  4 x 16 KiB  rew\n"
              "             0x08010000  1 x 64 KiB  rew\n"
              "             0x08020000  7 x 128 KiB  rew\n"
              "  alt 1      Data Flash\n"
              "             0x90000000  64 x 4 KiB  rew\n"
              "  alt 2      File System\n"
              "             0x90100000  128 x 4 KiB  rew\n"
              "  alt 3      Odd\n"
              "             0x20000000  2 x 100 bytes  r--\n"
              "             0x200000c8  1 x 1 MiB  -ew\n"
              "  alt 4      memory unknown: " +
                  [] {
                      dfulib::MemoryLayout layout;
                      std::string why;
                      dfulib::ParseMemoryLayout("@@garbage", &layout, &why);
                      return why;
                  }() +
                  "\n"
                  "\n"
                  "1-2 -\n"
                  "  id         1209:2f00\n"
                  "  error      cannot open the device: no permission\n"
                  "             " +
                  FailureHint(dfulib::FailureKind::NoPermission) + "\n");
}

// Windows lists a device whose driver libusb cannot go through (no WinUSB
// bound to it); the list says what binds one there.
TEST(FlashList, ADeviceTheSystemGaveNoUsableDriverIsListedWithWhatToDo) {
    FlashRig rig;
    SimConfig config = Device("SN-W");
    config.faults.openFault = dfulib::sim::OpenFault::NoDriver;
    rig.Plug(config, 1);

    ASSERT_EQ(rig.Run({"list"}), 0);
    // The hint may be empty, and the expected text then has no line for it, not even a blank one.
    const std::string hint = FailureHint(dfulib::FailureKind::NoDriver);
    EXPECT_EQ(rig.out.str(), "1-1 -\n"
                             "  id         1209:2f00\n"
                             "  error      cannot open the device: no usable driver\n" +
                                 (hint.empty() ? std::string() : "             " + hint + "\n"));
#ifdef _WIN32
    // Only the Windows build promises this advice, so its wording is checked there alone.
    EXPECT_THAT(hint, HasSubstr("needs the WinUSB driver"));
    EXPECT_THAT(hint, HasSubstr("Zadig"));
    EXPECT_THAT(hint, HasSubstr("Microsoft OS descriptors"));
#endif
}

TEST(FlashList, ATransferSizeLargerThanTheUsbStackCarriesIsShownWithTheLimit) {
    FlashRig rig;
    SimConfig config = Device("SN-1");
    config.transferSize = 65535;
    rig.Plug(config, 1);
    ASSERT_EQ(rig.Run({"list"}), 0);
    EXPECT_THAT(rig.out.str(), HasSubstr("  DFU        version 0x011a, interface 0, transfer size 65535 (limited to "
                                         "4096 here), detach time-out 255 ms, can download, upload, detach\n"));
}

TEST(FlashList, SaysSoWhenNoDeviceIsAttached) {
    FlashRig rig;
    rig.Plug(SimConfig::Hid(0xFFFF, 0xFFFF), 1);  // not a DFU-mode interface
    EXPECT_EQ(rig.Run({"list"}), 0);
    EXPECT_EQ(rig.out.str(), "No DFU device is attached.\n");
}

// Does without FlashRig, which would supply a backend of its own.
TEST(FlashList, DemoDevicesStandInForUsbWithSerialsOfTheirOwn) {
    std::ostringstream out;
    std::ostringstream err;
    Environment env;  // no backend: the command makes its own
    env.out = &out;
    env.err = &err;
    // The count is joined to the option by an equals sign, and the two devices appear at ports 1
    // and 2.
    ASSERT_EQ(RunFlashCommand({"--demo=2", "list"}, env), 0) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("1-1 000000000001\n"));
    EXPECT_THAT(out.str(), HasSubstr("1-2 000000000002\n"));
}

// In rows with `valid` false the last three fields are fillers that are not compared.
struct PathCase {
    const char* path;
    bool valid;
    std::uint16_t vid;
    std::uint16_t pid;
    const char* location;
};

TEST(InterfacePathParts, ComeBackFromWhatMakeInterfacePathWrote) {
    // The first two rows show that letter case does not matter and that a location may be a chain
    // of ports or a single number. The rejected ones have a letter that is no hex digit in the
    // vendor id, an empty location, no part after the location, and a path of another form
    // altogether.
    const PathCase cases[] = {
        {"\\\\?\\usb#vid_1209&pid_2f00#1-4.2#{3fe809ab-fb91-4cb5-a643-69670d52366e}", true, 0x1209, 0x2F00, "1-4.2"},
        {"\\\\?\\USB#VID_FFFF&PID_FFFF#12#{3FE809AB-FB91-4CB5-A643-69670D52366E}", true, 0xFFFF, 0xFFFF, "12"},
        {"\\\\?\\usb#vid_12x9&pid_2f00#1-1#{guid}", false, 0, 0, ""},
        {"\\\\?\\usb#vid_1209&pid_2f00##{guid}", false, 0, 0, ""},
        {"\\\\?\\usb#vid_1209&pid_2f00#1-1", false, 0, 0, ""},
        {"/dev/bus/usb/001/002", false, 0, 0, ""},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        const auto parts = dfulib::SplitInterfacePath(c.path);
        // Stops the test on a mismatch, so the fields below are never read from an empty result.
        ASSERT_EQ(parts.has_value(), c.valid);
        if (!parts) continue;
        EXPECT_EQ(parts->vid, c.vid);
        EXPECT_EQ(parts->pid, c.pid);
        EXPECT_EQ(parts->location, c.location);
    }
}

}  // namespace
}  // namespace kvxflash::testing

namespace kvxflash::testing {
namespace {

// One form of the list command. `check` gets standard output only, after the status was found to
// be 0.
struct ListCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const std::string& out)> check;
};

class FlashListForms : public ::testing::TestWithParam<ListCase> {};

// Every form sees the same bus, a readable device at port 1 and one that cannot be opened at port
// 2, so each is tried on both kinds.
TEST_P(FlashListForms, ShowWhatTheyPromise) {
    FlashRig rig;
    rig.Plug(Device("SN-1"), 1);
    SimConfig locked = Device("SN-2");
    locked.faults.openFault = dfulib::sim::OpenFault::NoPermission;
    rig.Plug(locked, 2);
    // All forms end with 0, even those whose --match leaves no device.
    ASSERT_EQ(rig.Run(GetParam().args), 0) << rig.err.str();
    GetParam().check(rig.out.str());
}

// The path of the device at port 1: its ids, then its location. The checks below use it without a
// capture, which works because it is at namespace scope.
const std::string kPath1 = "\\\\?\\usb#vid_1209&pid_2f00#1-1#{3fe809ab-fb91-4cb5-a643-69670d52366e}";

INSTANTIATE_TEST_SUITE_P(Cases, FlashListForms,
    ::testing::Values(
        ListCase{"VerboseShowsPaths", {"list", "-v"},
                 [](const std::string& out) {
                     EXPECT_THAT(out, HasSubstr("1-1 SN-1\n  path       " + kPath1 + "\n"));
                     EXPECT_THAT(out, HasSubstr("error      cannot open \\\\?\\usb#vid_1209&pid_2f00#1-2#"));
                 }},
        ListCase{"Json", {"list", "--json"},
                 [](const std::string& out) {
                     const nlohmann::json list = nlohmann::json::parse(out);
                     ASSERT_EQ(list.size(), 2u);
                     EXPECT_EQ(list[0]["path"], kPath1);
                     EXPECT_EQ(list[0]["location"], "1-1");
                     EXPECT_EQ(list[0]["serial"], "SN-1");
                     EXPECT_EQ(list[0]["vid"], "1209");
                     EXPECT_EQ(list[0]["dfu_version"], "011a");
                     EXPECT_EQ(list[0]["alternates"][0]["name"], "ostrel");
                     EXPECT_EQ(list[0]["alternates"][0]["sectors"][0]["count"], 4);
                     EXPECT_EQ(list[0]["alternates"][0]["sectors"][0]["start"], "0x08000000");
                     EXPECT_EQ(list[1]["location"], "1-2");
                     EXPECT_THAT(list[1]["error"].get<std::string>(), HasSubstr("no permission"));
                 }},
        ListCase{"MatchKeepsThoseItNames", {"--match", "1209:2f00", "list", "--json"},
                 [](const std::string& out) { EXPECT_EQ(nlohmann::json::parse(out).size(), 2u); }},
        ListCase{"MatchLeavesOthersOut", {"list", "--match", "1209:0001"},
                 [](const std::string& out) {
                     EXPECT_EQ(out, "No DFU device with the --match ids is attached.\n");
                 }},
        ListCase{"MatchLeavesOthersOutOfJson", {"list", "--json", "--match", "1209:0001"},
                 [](const std::string& out) { EXPECT_EQ(out, "[]\n"); }}),
    CaseName());

}  // namespace
}  // namespace kvxflash::testing
