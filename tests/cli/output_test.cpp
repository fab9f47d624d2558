// How kvx-flash talks: the command line's refusals, progress as bars on a
// terminal and as plain lines elsewhere, and the interface diff --wait
// relies on.
#include <gmock/gmock.h>

#include "cli/console.h"
#include "dfulib/interface_diff.h"
#include "dfulib/shown_text.h"
#include "flash_rig.h"
#include "kvx_version.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using ::testing::HasSubstr;
using ::testing::Not;

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;  // on standard error, or on standard output for 0
};

class FlashUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(FlashUsage, AnswersWithoutTouchingADevice) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-U"), 1);
    EXPECT_EQ(rig.Run(GetParam().args), GetParam().status);
    EXPECT_THAT(GetParam().status == 0 ? rig.out.str() : rig.err.str(), HasSubstr(GetParam().says));
    EXPECT_EQ(device->Stats().dfuRequests, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashUsage,
    ::testing::Values(UsageCase{"NoCommand", {}, 2, "A subcommand is required"},
                      UsageCase{"UnknownCommand", {"flash"}, 2, "flash"},
                      UsageCase{"UnknownOption", {"write", "--fast", "f.dfu"}, 2, "--fast"},
                      UsageCase{"WriteWithoutFiles", {"write"}, 2, "write needs FILE... or --package DIR"},
                      UsageCase{"TwoSelectors", {"write", "--all", "--serial", "S", "f.dfu"}, 2, "excludes"},
                      UsageCase{"PackageAndFiles", {"write", "--package", "d", "f.dfu"}, 2, "excludes"},
                      UsageCase{"DemoOutOfRange", {"--demo=99", "list"}, 2, "--demo"},
                      UsageCase{"Help", {"--help"}, 0, "--demo [=N|FILE,...]"},
                      // The optional count never takes the next argument.
                      UsageCase{"DemoBeforeAFile", {"write", "--demo", "--serial", "none", "f.dfu"}, 2, "DFU file f.dfu: "},
                      UsageCase{"WriteHelp", {"write", "--help"}, 0, "--no-verify"},
                      UsageCase{"Version", {"--version"}, 0, std::string("kvx-flash ") + kvx::kVersion},
                      UsageCase{"VersionShort", {"-V"}, 0, std::string("kvx-flash ") + kvx::kVersion},
                      // A command that does not exist is told as one.
                      UsageCase{"ReadWithoutOutput", {"read"}, 2, "--output is required"},
                      UsageCase{"ReadAll", {"read", "--all", "-o", "x.dfu"}, 2, "--all"},
                      UsageCase{"ReadRangeWithoutLength", {"read", "-o", "x.dfu", "--range", "0x10"}, 2,
                                "--range: expected ADDR:LEN"},
                      UsageCase{"ReadRangeEmpty", {"read", "-o", "x.dfu", "--range", "0x10:0"}, 2,
                                "--range: expected ADDR:LEN"},
                      UsageCase{"ReadRangePast4GiB", {"read", "-o", "x.dfu", "--range", "0xFFFFFFFF:2"}, 2,
                                "--range: expected ADDR:LEN"},
                      UsageCase{"ReadAltTooHigh", {"read", "-o", "x.dfu", "--alt", "256"}, 2, "--alt"},
                      UsageCase{"Frobnicate", {"-v", "--match", "1209:2f00", "frobnicate"}, 2,
                                "unknown command 'frobnicate'"},
                      // Selectors that say nothing, or say two things.
                      UsageCase{"EmptyDevice", {"write", "--device", "", "f.dfu"}, 2, "--device needs a value"},
                      UsageCase{"EmptyDeviceJoined", {"write", "--device=", "f.dfu"}, 2, "--device needs a value"},
                      UsageCase{"EmptySerial", {"write", "--serial", "", "f.dfu"}, 2, "--serial needs a value"},
                      UsageCase{"EmptyPackage", {"write", "--package", ""}, 2, "--package needs a value"},
                      UsageCase{"EmptyMatch", {"--match", "", "write", "--all", "f.dfu"}, 2, "--match needs a value"},
                      UsageCase{"EmptyMatchOnList", {"list", "--match="}, 2, "--match needs a value"},
                      UsageCase{"SerialTwice", {"write", "--serial", "SN-U", "--serial", "SN-V", "f.dfu"}, 2,
                                "--serial is given twice with different values"},
                      UsageCase{"DeviceTwice", {"write", "--device", "1-1", "--device", "1-2", "f.dfu"}, 2,
                                "--device is given twice with different values"},
                      UsageCase{"PackageTwice", {"write", "--package", "a", "--package", "b"}, 2,
                                "--package is given twice with different values"},
                      UsageCase{"MatchNotIds", {"--match", "1209", "list"}, 2, "expected VID:PID in hex"},
                      UsageCase{"MatchNotHex", {"--match", "12x9:2f00", "list"}, 2, "expected VID:PID in hex"},
                      UsageCase{"CountWithoutWait", {"write", "--count", "2", "f.dfu"}, 2, "--wait"},
                      UsageCase{"CountZero", {"write", "--wait", "--count", "0", "f.dfu"}, 2, "--count"},
                      UsageCase{"JsonIsLog", {"write", "--json", "r", "--log", "r", "f.dfu"}, 2, "same file"}),
    CaseName());

TEST(FlashProgress, BarsOnATerminalPlainLinesElsewhere) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "plain");
        FlashRig rig;
        rig.env.outIsTerminal = terminal;
        rig.Plug(Device("SN-T"), 1);
        ASSERT_EQ(rig.Run({"write", rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 1}}))}), 0);
        const std::string out = rig.out.str();
        if (terminal) {
            // Each redraw goes back up over the bars it drew and clears them.
            EXPECT_THAT(out, HasSubstr("\x1b[1F\x1b[J"));
            EXPECT_THAT(out, HasSubstr("1-1 SN-T [2/2] f.dfu write [####################] 100%\n"));
        } else {
            EXPECT_THAT(out, Not(HasSubstr("\x1b")));
            EXPECT_THAT(out, HasSubstr("1-1 SN-T [1/2] f.dfu erase\n"));
            EXPECT_THAT(out, HasSubstr("1-1 SN-T [1/2] f.dfu erase: done: 1 sectors erased, 0 unchanged\n"));
        }
        // The result line comes last either way, after the bars are gone.
        EXPECT_THAT(out.substr(out.rfind('\n', out.size() - 2) + 1), HasSubstr("1-1 SN-T ok "));
    }
}

TEST(FlashProgress, BarTextFitsItsFields) {
    EXPECT_EQ(BarText({"1-4.2 0123", 3, 6, "fdata.dfu", "write", 52}),
              "1-4.2 0123 [3/6] fdata.dfu write [##########..........]  52%");
    EXPECT_EQ(BarText({"1-1 -", 1, 2, "firmware-release-candidate-7.dfu", "erase", 140}),
              "1-1 - [1/2] ...lease-candidate-7.dfu erase [####################] 100%");
}

// What a person reads holds no byte a device chose to steer the terminal
// with: every control but the line's own end is gone, and the text is valid
// UTF-8 however the device's strings were made.
void NothingSteers(const std::string& text) {
    SCOPED_TRACE(text);
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << "byte " << unsigned{b} << " at " << i;
        const std::size_t length = dfulib::Utf8CharLength(text, i);
        ASSERT_NE(length, 0u) << "not UTF-8 at " << i;
        EXPECT_FALSE(length == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) << "C1 at " << i;
        i += length;
    }
}

// Strings a device may send: a screen clear, a title change, a forged line,
// a one-byte CSI, a byte that is no UTF-8.
SimConfig Hostile(const std::string& serialTail) {
    SimConfig config = Device("SN\x1b[2J\n1-9 FAKE ok" + serialTail);
    config.manufacturer = "\x1b]0;owned\x07maker";
    config.product = "Boot\rloader\x9b" "2J\x7f\xff";
    config.alternates[0].layout = "@Fla\nsh\x1b[31m/0x08000000/04*016Kg,01*064Kg,07*128Kg";
    return config;
}

TEST(FlashHostileStrings, ListResultsProgressAndRefusalsShowThemEscaped) {
    FlashRig rig;
    auto device = rig.Plug(Hostile(""), 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 1}}));

    ASSERT_EQ(rig.Run({"list"}), 0);
    NothingSteers(rig.out.str());
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN\\x1b[2J\\x0a1-9 FAKE ok\n"));
    EXPECT_THAT(rig.out.str(), HasSubstr("  product    \\x1b]0;owned\\x07maker, Boot\\x0dloader\\x9b2J\\x7f\\xff\n"));
    EXPECT_THAT(rig.out.str(), HasSubstr("  alt 0      Fla\\x0ash\\x1b[31m\n"));

    // The JSON list keeps the device's own bytes, escaped as JSON escapes them.
    rig.out.str("");
    ASSERT_EQ(rig.Run({"list", "--json"}), 0);
    const nlohmann::json list = nlohmann::json::parse(rig.out.str());
    EXPECT_EQ(list[0]["serial"], "SN\x1b[2J\n1-9 FAKE ok");
    EXPECT_EQ(list[0]["alternates"][0]["name"], "Fla\nsh\x1b[31m");

    rig.out.str("");
    ASSERT_EQ(rig.Run({"write", file}), 0) << rig.err.str();
    NothingSteers(rig.out.str());
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN\\x1b[2J\\x0a1-9 FAKE ok ok "));
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN\\x1b[2J\\x0a1-9 FAKE ok [1/2] f.dfu erase\n"));

    // A read-out's progress and result name the memory as the device does.
    rig.out.str("");
    ASSERT_EQ(rig.Run({"read", "--alt", "0", "--range", "0x08000000:0x1000", "-o", rig.dir.Path("out.dfu")}), 0)
        << rig.err.str();
    NothingSteers(rig.out.str());
    EXPECT_THAT(rig.out.str(), HasSubstr("sh\\x1b[31m) read"));  // the end of a name cut to fit

    // Several devices and no selector: the list names them shown, one a line.
    rig.Plug(Hostile("\xc2\x9b"), 2);
    rig.err.str("");
    EXPECT_EQ(rig.Run({"write", file}), 2);
    NothingSteers(rig.err.str());
    EXPECT_THAT(rig.err.str(), HasSubstr(":\n  1-1  SN\\x1b[2J\\x0a1-9 FAKE ok\n  1-2  SN\\x1b[2J\\x0a1-9 FAKE ok\\xc2\\x9b"));
}

TEST(InterfaceDiff, RemovalsInTheOldOrderThenArrivalsInTheNew) {
    using dfulib::InterfaceKind;
    const std::vector<dfulib::PresentInterface> before{
        {"a", InterfaceKind::Dfu}, {"b", InterfaceKind::Dfu}, {"c", InterfaceKind::Hid}, {"d", InterfaceKind::Dfu}};
    const std::vector<dfulib::PresentInterface> after{
        {"e", InterfaceKind::Dfu}, {"c", InterfaceKind::Dfu}, {"b", InterfaceKind::Dfu}};
    std::vector<std::string> changes;
    for (const auto& change : dfulib::DiffInterfaces(before, after))
        changes.push_back((change.arrived ? "+" : "-") + change.itf.path);
    // The same path under another kind is another interface.
    EXPECT_THAT(changes, ::testing::ElementsAre("-a", "-c", "-d", "+e", "+c"));
}

}  // namespace
}  // namespace kvxflash::testing
