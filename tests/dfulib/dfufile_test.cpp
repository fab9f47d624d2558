/*
 * Drives the dfufile command in process, with string streams standing in for the terminal and real
 * files in a temporary folder. Piece files go through build into a container, which is then
 * checked twice: by reading it with the library and by comparing the text that show prints. The
 * failing runs pin down which exit status goes with which kind of error, and that error text goes
 * to the error stream.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dfulib/dfu_file.h"
#include "dfulib/dfufile_command.h"
#include "dfulib/file_fixtures.h"

namespace dfulib {
namespace {

using testing::Pattern;
using testing::TempDir;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Both streams are captured separately, so a test can tell a report on standard output from a
// complaint on standard error.
Outcome Command(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = RunDfuFileCommand(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(DfufileCommand, BuildsAContainerFromPiecesAndShowsIt) {
    TempDir dir;
    const std::string boot = dir.Write("boot.bin", Pattern(1000, 1));
    const std::string app = dir.Write("app.bin", Pattern(300, 2));
    const std::string data = dir.Write("data.bin", Pattern(16, 3));
    const std::string out = dir.Path("firm.dfu");

    // The numbers mix hex and decimal on purpose: 12032 must come back as 0x2F00. The empty name
    // of the second target is how build is told to leave it unnamed. The size of 1915 is 11 bytes
    // of prefix, 2 x 274 of target headers, 3 x 8 of element headers, 1316 of data and 16 of
    // suffix.
    const Outcome build = Command({"build", "-o", out, "--vid", "0x1209", "--pid", "12032", "--bcd", "0x0100",
                               "--target", "0", "Internal Flash", "--element", "0x08000000", boot, "--element",
                               "0x08004000", app, "--target", "2", "", "--element", "0x90000000", data});
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(build.out, out + ": 1915 bytes, 2 target(s), 3 element(s)\n");

    DfuFile file;
    std::string why;
    ASSERT_EQ(ReadDfuFile(out, &file, &why), DfuFileRead::kOk) << why;
    EXPECT_EQ(file.idVendor, 0x1209);
    EXPECT_EQ(file.idProduct, 12032);
    EXPECT_EQ(file.bcdDevice, 0x0100);
    ASSERT_EQ(file.targets.size(), 2u);
    EXPECT_TRUE(file.targets[0].named);
    EXPECT_EQ(file.targets[0].name, "Internal Flash");
    ASSERT_EQ(file.targets[0].elements.size(), 2u);
    EXPECT_EQ(file.targets[0].elements[1].address, 0x08004000u);
    EXPECT_EQ(file.targets[0].elements[1].data, Pattern(300, 2));
    EXPECT_EQ(file.targets[1].alternate, 2);
    EXPECT_FALSE(file.targets[1].named);

    DfuFileFacts facts;
    // This second read asks for the facts alone, passing null for the file and the reason. The CRC
    // covers the whole container, so it is taken from the reader and not spelled out in the
    // expected text.
    ReadDfuFile(out, nullptr, nullptr, &facts);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", facts.crc);
    const Outcome show = Command({"show", out});
    EXPECT_EQ(show.status, 0);
    EXPECT_EQ(show.out, out + ": 1915 bytes, DFUImageSize 1899 (file without suffix)\n"
                              "suffix: idVendor 0x1209, idProduct 0x2F00, bcdDevice 0x0100, bcdDFU 0x011A\n"
                              "CRC: " + crc + " (correct)\n"
                              "targets: 2\n"
                              "target 0 (image 0): alternate 0, name \"Internal Flash\", 2 element(s), 1300 bytes of data\n"
                              "  element 0: 0x08000000-0x080003E7, 1000 bytes\n"
                              "  element 1: 0x08004000-0x0800412B, 300 bytes\n"
                              "target 1 (image 1): alternate 2, unnamed, 1 element(s), 16 bytes of data\n"
                              "  element 0: 0x90000000-0x9000000F, 16 bytes\n");
}

// A target's name comes from whoever made the file: a Cyrillic one reads as
// it is, one made to steer the terminal does not.
TEST(DfufileCommand, ShowEscapesWhatANameCouldSteerWith) {
    TempDir dir;
    DfuFile file;
    // After three Cyrillic letters in UTF-8 come an escape sequence that clears the screen, a line
    // feed and 0xFF, a byte that no valid UTF-8 contains. The letters must pass through unchanged,
    // while 0x1B, 0x0A and 0xFF each turn into a backslash, an x and two hex digits.
    file.targets.push_back({0, true, "\xd0\x9f\xd0\xb0\xd0\xbc\x1b[2J\n\xff", {{0x08000000, Pattern(4, 1)}}});
    const std::vector<std::uint8_t> bytes = BuildDfuFile(file);
    const std::string path = dir.Write("named.dfu", bytes);
    const Outcome show = Command({"show", path});
    EXPECT_EQ(show.status, 0);
    EXPECT_NE(show.out.find("alternate 0, name \"\xd0\x9f\xd0\xb0\xd0\xbc\\x1b[2J\\x0a\\xff\", 1 element(s)"),
              std::string::npos)
        << show.out;
}

TEST(DfufileCommand, ShowGivesTheReaderReasonForABadFile) {
    TempDir dir;
    const std::string junk = dir.Write("junk.dfu", Pattern(100, 9));
    const Outcome show = Command({"show", junk});
    EXPECT_EQ(show.status, 1);
    EXPECT_TRUE(show.out.empty());
    // The reader is asked directly for its reason, so the command must pass it on word for word
    // behind its own prefix. A position of 0 from rfind means the text starts with the given
    // words.
    std::string why;
    ReadDfuFile(junk, nullptr, &why);
    EXPECT_EQ(show.err, "dfufile: " + junk + ": " + why + "\n");
    EXPECT_EQ(why.rfind("suffix signature: expected \"UFD\"", 0), 0u) << why;
}

TEST(DfufileCommand, RefusesBadUsageWithExitStatus2) {
    TempDir dir;
    const std::string bin = dir.Write("x.bin", Pattern(4, 0));
    const std::string out = dir.Path("o.dfu");
    // Each case has one fault to report. The case with --vid -1 also lacks a --target, yet the bad
    // value is what gets named: values are checked as the options are read, completeness
    // afterwards.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command given"},
        {{"flash"}, "unknown command \"flash\""},
        {{"show"}, "show needs exactly one FILE"},
        {{"build", "--target", "0", "F"}, "build needs -o OUT.dfu"},
        {{"build", "-o", out}, "build needs at least one --target"},
        {{"build", "-o", out, "--element", "0x0", bin}, "--element comes after the --target it belongs to"},
        {{"build", "-o", out, "--target", "256", "F"}, "--target: expected ALT from 0 to 255, found \"256\""},
        {{"build", "-o", out, "--target", "0", "F", "--element", "0x1G", bin},
         "--element: expected an ADDRESS up to 0xFFFFFFFF, found \"0x1G\""},
        {{"build", "-o", out, "--vid", "-1"}, "--vid: expected a number from 0 to 0xFFFF, found \"-1\""},
        {{"build", "-o", out, "--target", "0"}, "--target needs ALT and NAME"},
        {{"build", "-o", out, "--bogus"}, "unknown option \"--bogus\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome run = Command(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("dfufile: " + c.message + "\nusage: dfufile build", 0), 0u) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(out));

    // Well-formed arguments naming an absent input give status 1, the status for files, and the
    // message stands alone without the usage text that follows a usage error.
    const Outcome missing = Command({"build", "-o", out, "--target", "0", "F", "--element", "0", dir.Path("none.bin")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "dfufile: " + dir.Path("none.bin") + ": cannot open: No such file or directory\n");

    const Outcome help = Command({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status: 0 success, 1 bad or unreadable file, 2 usage error."), std::string::npos);
}

}  // namespace
}  // namespace dfulib
