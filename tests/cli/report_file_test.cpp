// The --json report and the --log lines: where they may go, what they never
// harm, and what a run whose record cannot be kept ends with.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <future>
#include <thread>

#include "cli/report_file.h"
#include "cli/report_json.h"
#include "cli/sha256.h"
#include "flash_rig.h"
#include "test_system.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Splits on '\n' and drops it, so "a\nb" and "a\nb\n" both give two lines and empty text gives
// none. An unfinished last line is returned like a whole one; a test that cares about the final
// newline must look at the text itself.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a case needs of the system beyond files and folders.
enum class Needs {
    Nothing,
    Symlinks,
    FullDevice,
    OpenFileRemoval,  // a file held open loses its name when removed
};

// Whether removing a file a log holds open frees its name at once, as POSIX
// does and NTFS does on today's Windows; Wine frees it only when the last
// handle closes.
bool RemovingAnOpenLogFreesItsName(TempDir& dir) {
    // The log stays open until the function returns, so the removal in the return statement meets
    // an open handle, which is the situation being probed. A log that cannot be opened counts as
    // "no".
    const std::string probe = dir.Path(".removal-probe");
    std::string why;
    const std::unique_ptr<AppendLog> log = AppendLog::Open(probe, &why);
    // Passing an error code keeps remove and exists from throwing where the system refuses; a
    // refused removal then simply makes the answer false.
    std::error_code ec;
    return log && fs::remove(platform::Utf8Path(probe), ec) && !fs::exists(platform::Utf8Path(probe), ec);
}

// One shape of --json argument and what the run must make of it. `make` runs after the firmware
// file is written and before the run; `check` runs after it, with the same two paths.
struct TargetCase {
    const char* name;
    // Makes the --json argument in the folder; `firmware` is the file written.
    std::function<std::string(TempDir& dir, const std::string& firmware)> make;
    // 0 when the report is kept, 1 when it cannot be kept, 2 when the argument itself is refused.
    int status;
    // Not implied by the status: of the two cases that end with 1, DevFull has programmed the
    // device and RemovedFolder has not touched it.
    bool written;      // the device took the firmware
    // Must not be null, as the test dereferences it to tell empty from not. Empty is a strict
    // demand: standard error has to be exactly "", not merely free of a known message.
    const char* says;  // on standard error; empty: nothing
    // What must hold afterwards.
    std::function<void(TempDir& dir, const std::string& report, const std::string& firmware)> check;
    Needs needs = Needs::Nothing;
};

// Why the system cannot run a case that needs `needs`, or null.
const char* Missing(Needs needs, TempDir& dir) {
    if (needs == Needs::Symlinks && !SymlinksCanBeMade(dir.Path(""))) return kNoSymlinks;
    if (needs == Needs::FullDevice && !fs::exists("/dev/full")) return "no device here refuses every write (/dev/full)";
    if (needs == Needs::OpenFileRemoval && !RemovingAnOpenLogFreesItsName(dir))
        return "a file held open keeps its name here until it is closed";
    return nullptr;
}

class ReportTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ReportTarget, IsWrittenWithoutHarmOrTheRunSaysSo) {
    FlashRig rig;
    // Asked before a device is plugged or a file written. GTEST_SKIP returns from the test body,
    // so nothing below runs on a system that lacks the need.
    if (const char* missing = Missing(GetParam().needs, rig.dir)) GTEST_SKIP() << missing;
    auto device = rig.Plug(Device("SN-J"), 1);
    // Kept in memory so that the file can be compared with it after the run, which matters most
    // where the report argument is the firmware file or a link to it.
    const auto firmwareBytes = Container({{0, kFlash, 4096, 3}});
    const std::string firmware = rig.dir.Write("f.dfu", firmwareBytes);
    // Comes after the firmware is written, because some cases return that path or point a link at
    // it.
    const std::string report = GetParam().make(rig.dir, firmware);

    EXPECT_EQ(rig.Run({"write", "--json", report, firmware}), GetParam().status) << rig.err.str();
    // Compared in both directions: a refused run must leave the flash without the pattern, just as
    // a good run must leave it there.
    EXPECT_EQ(Holds(*device, 0, kFlash, 4096, 3), GetParam().written);
    if (*GetParam().says)
        EXPECT_THAT(rig.err.str(), HasSubstr(GetParam().says));
    else
        EXPECT_EQ(rig.err.str(), "");
    // Holds for every case, whatever the status: the input file is the same bytes before and
    // after.
    EXPECT_EQ(ReadText(firmware), std::string(firmwareBytes.begin(), firmwareBytes.end()));
    GetParam().check(rig.dir, report, firmware);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(rig.dir.Path("")))
        EXPECT_EQ(entry.path().filename().string().find(".kvx-"), std::string::npos) << entry.path();
}

// Parsing is itself a check. Empty or cut text, leftovers of an older and longer file, or two
// reports in a row make nlohmann::json::parse throw, which fails the test before the fields are
// looked at.
void FinishedReport(const std::string& text, int status) {
    const nlohmann::json json = nlohmann::json::parse(text);
    EXPECT_EQ(json["finished"], true);
    EXPECT_EQ(json["exit_status"], status);
}

// The first two cases differ in whether r.json exists beforehand: an old report is replaced, a
// missing one is made, and both must run silently with status 0.
INSTANTIATE_TEST_SUITE_P(Cases, ReportTarget,
    ::testing::Values(
        TargetCase{"Regular",
                   [](TempDir& d, const std::string&) { return d.Write("r.json", {'o', 'l', 'd'}); }, 0, true, "",
                   [](TempDir&, const std::string& r, const std::string&) { FinishedReport(ReadText(r), 0); }},
        TargetCase{"Missing", [](TempDir& d, const std::string&) { return d.Path("r.json"); }, 0, true, "",
                   [](TempDir&, const std::string& r, const std::string&) { FinishedReport(ReadText(r), 0); }},
        // The temporary name cannot be guessed any more; a link at the
        // name it once had is left alone, and so is what it points at.
        TargetCase{"LinkAtTheOldTemporaryName",
                   [](TempDir& d, const std::string&) {
                       // The file behind the link has known content, so a write that followed the
                       // link would show up as something other than "v".
                       d.Write("victim", {'v'});
                       fs::create_symlink(d.Path("victim"), d.Path("r.json.part"));
                       return d.Path("r.json");
                   },
                   0, true, "",
                   [](TempDir& d, const std::string& r, const std::string&) {
                       FinishedReport(ReadText(r), 0);
                       EXPECT_TRUE(fs::is_symlink(d.Path("r.json.part")));
                       EXPECT_EQ(ReadText(d.Path("victim")), "v");
                   },
                   Needs::Symlinks},
        // A link to a report elsewhere stays a link; what it points at is replaced.
        TargetCase{"LinkToAReport",
                   [](TempDir& d, const std::string&) {
                       // The link and the report it names lie in different folders, so replacing
                       // the file at the path as given and replacing the one it points at lead to
                       // visibly different results.
                       fs::create_directory(d.Path("reports"));
                       d.Write("reports/line7.json", {'o', 'l', 'd'});
                       fs::create_symlink(d.Path("reports/line7.json"), d.Path("r.json"));
                       return d.Path("r.json");
                   },
                   0, true, "",
                   [](TempDir& d, const std::string& r, const std::string&) {
                       // is_symlink looks at the link itself. Had the new report been renamed over
                       // the path as given, r.json would now be a regular file and
                       // reports/line7.json would still say "old".
                       EXPECT_TRUE(fs::is_symlink(r));
                       FinishedReport(ReadText(d.Path("reports/line7.json")), 0);
                   },
                   Needs::Symlinks},
        TargetCase{"DevNull", [](TempDir&, const std::string&) { return std::string(kNullDevice); }, 0, true, "",
                   [](TempDir&, const std::string&, const std::string&) { ExpectNullDeviceIsStillADevice(); }},
        // Nothing can be stored on it: the device is written, the status says the record is lost.
        TargetCase{"DevFull", [](TempDir&, const std::string&) { return std::string("/dev/full"); }, 1, true,
                   "cannot write the report /dev/full: No space left on device",
                   [](TempDir&, const std::string&, const std::string&) {}, Needs::FullDevice},
        TargetCase{"TheFirmwareItself", [](TempDir&, const std::string& f) { return f; }, 2, false,
                   "which the run reads or writes; nothing was touched",
                   [](TempDir&, const std::string&, const std::string&) {}},
        TargetCase{"TheFirmwareThroughALink",
                   [](TempDir& d, const std::string& f) {
                       // The two paths share no spelling, r.json against f.dfu, so a comparison of
                       // the texts would see two files. The refusal has to come from what the link
                       // leads to.
                       fs::create_symlink(f, d.Path("r.json"));
                       return d.Path("r.json");
                   },
                   2, false, "which the run reads or writes",
                   [](TempDir&, const std::string&, const std::string&) {}, Needs::Symlinks},
        TargetCase{"RemovedFolder",
                   [](TempDir& d, const std::string&) {
                       // Made and removed again, so the path has a parent that is known to be
                       // absent. The run must notice this before programming, hence status 1 with
                       // `written` false.
                       fs::create_directory(d.Path("gone"));
                       fs::remove(d.Path("gone"));
                       return d.Path("gone/r.json");
                   },
                   1, false, "does not exist; nothing was written to any device",
                   [](TempDir&, const std::string& r, const std::string&) { EXPECT_FALSE(fs::exists(r)); }}),
    CaseName());

// A FIFO has to be written in place: a finished file renamed over it would leave the reader
// waiting on a pipe that no longer has a name.
TEST(ReportTargetFifo, AReaderGetsOneWholeReport) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFO; a named pipe is a server's, made by the reader";
#else
    FlashRig rig;
    auto device = rig.Plug(Device("SN-F"), 1);
    const std::string firmware = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 3}}));
    const std::string fifo = rig.dir.Path("r.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader holds the FIFO open for the whole run, as `cat` would.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The open above uses O_NONBLOCK because a blocking open of the read end waits for a writer,
    // and the writer here is the run that this same thread starts further down.
    ASSERT_GE(reader, 0);
    // Reads on a thread of its own, since the run occupies the test's thread. It first clears
    // O_NONBLOCK, so that read waits for data while a writer is connected instead of failing with
    // EAGAIN.
    auto read = std::async(std::launch::async, [reader] {
        ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK);
        std::string text;
        char buffer[4096];
        // The writer's open comes later: wait for its data, then its close.
        for (;;) {
            // On a FIFO, 0 means that no writer has it open at the moment. That is true both
            // before the run opens it and after it closes it, and the text gathered so far tells
            // the two apart.
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            // Something was read and the writer is gone: the report is complete.
            if (n == 0 && !text.empty()) break;
            // An error ends the loop with whatever was gathered; a partial report then fails to
            // parse in FinishedReport.
            if (n < 0) break;
            // No writer yet, or one that came and went without data: give up the time slice and
            // look again.
            if (n == 0) std::this_thread::yield();
        }
        ::close(reader);
        return text;
    });

    EXPECT_EQ(rig.Run({"write", "--json", fifo, firmware}), 0) << rig.err.str();
    // get() waits until the reader has seen the writer close, so the text is judged whole. Parsing
    // also proves that exactly one report came through.
    FinishedReport(read.get(), 0);
    EXPECT_TRUE(Holds(*device, 0, kFlash, 4096, 3));
    struct stat st {};
    // lstat does not follow links, so this is the type of the name itself: still the FIFO, not a
    // file or link put in its place.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
#endif
}

TEST(FlashLog, FourDevicesInParallelAppendFourWholeLinesAfterTheEarlierOnes) {
    FlashRig rig;
    std::vector<std::shared_ptr<SimDevice>> devices;
    // The port number goes into the serial as well, which gives SN-1 to SN-4 and lets each log
    // line be matched to one device.
    for (std::uint8_t port = 1; port <= 4; ++port) devices.push_back(rig.Plug(Device("SN-" + std::to_string(port)), port));
    // The explicit 0x1209 is the vendor id that the log lines are expected to show as "1209".
    const auto firmwareBytes = Container({{0, kFlash, 8192, 5}}, 0x1209, 0x2F00);
    const std::string firmware = rig.dir.Write("f.dfu", firmwareBytes);
    // An earlier day's lines, the last one cut short by a killed run.
    const std::string earlier = "{\"serial\":\"yesterday\"}\n{\"serial\":\"cut";
    const std::string log = rig.dir.Write("line7.log", std::vector<std::uint8_t>(earlier.begin(), earlier.end()));

    ASSERT_EQ(rig.Run({"write", "--all", "--log", log, firmware}), 0) << rig.err.str();
    const std::string text = ReadText(log);
    // The earlier text has no final newline, so the run must add one before its first line;
    // otherwise that line would be glued to the cut one and neither could be parsed. The ASSERT
    // also guards the substr below, which throws if the text is shorter than its start position.
    ASSERT_EQ(text.substr(0, earlier.size() + 1), earlier + "\n");
    const std::vector<std::string> lines = Lines(text.substr(earlier.size() + 1));
    ASSERT_EQ(lines.size(), 4u);
    // The devices run in parallel, so the order of their lines is not fixed. A set takes them in
    // any order.
    std::set<std::string> serials;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const nlohmann::json j = nlohmann::json::parse(line);
        serials.insert(j["serial"].get<std::string>());
        EXPECT_EQ(j["result"], "ok");
        EXPECT_EQ(j["reason"], nullptr);
        EXPECT_EQ(j["started"], false);
        EXPECT_EQ(j["verified"], true);
        EXPECT_EQ(j["vid"], "1209");
        EXPECT_EQ(j["dfu_version"], "011a");
        EXPECT_EQ(j["bytes_written"], 8192);
        // std::regex: gtest's own regular expressions on Windows have no brackets.
        EXPECT_TRUE(std::regex_match(j["start"].get<std::string>(), std::regex("20[0-9-]+T[0-9:.]+Z")));
        // Plain string comparison is enough: with fields of fixed width running from year to
        // millisecond, text order is time order.
        EXPECT_LE(j["start"].get<std::string>(), j["end"].get<std::string>());
        ASSERT_EQ(j["files"].size(), 1u);
        EXPECT_EQ(j["files"][0]["path"], fs::absolute(firmware).string());
        // Size and digest describe the container file as it lies on disk, while bytes_written
        // above counts the 8192 bytes of flash content inside it.
        EXPECT_EQ(j["files"][0]["size"], firmwareBytes.size());
        EXPECT_EQ(j["files"][0]["sha256"], Sha256Hex(firmwareBytes));
    }
    // Together with the count of four lines this means one line per device: a doubled serial would
    // leave the set one short.
    EXPECT_EQ(serials, (std::set<std::string>{"SN-1", "SN-2", "SN-3", "SN-4"}));
}

TEST(FlashLog, IsNeverMadeThroughALinkPlantedWhereItShouldBe) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-L"), 1);
    const std::string firmware = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 3}}));
    // The target "elsewhere" is not created, so the link dangles. Opening the log for append in
    // the ordinary way would follow it and create that file.
    if (!MakeSymlink(rig.dir.Path("elsewhere"), rig.dir.Path("run.log"))) GTEST_SKIP() << kNoSymlinks;

    EXPECT_EQ(rig.Run({"write", "--log", rig.dir.Path("run.log"), firmware}), 1);
    EXPECT_THAT(rig.err.str(), HasSubstr("is a link to a file that does not exist"));
    // exists follows links, but here it is asked about the target's own name, so it tells whether
    // the run made a file through the link.
    EXPECT_FALSE(fs::exists(rig.dir.Path("elsewhere")));
    EXPECT_EQ(device->Stats().dfuRequests, 0u);
}

TEST(FlashLog, ThatIsAnInputIsRefusedBeforeAnythingIsRead) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-L"), 1);
    const auto bytes = Container({{0, kFlash, 4096, 3}});
    const std::string firmware = rig.dir.Write("f.dfu", bytes);
    // The same path serves as log and as input. This is a refusal of the arguments, status 2,
    // unlike the planted link above, which ends with 1.
    EXPECT_EQ(rig.Run({"write", "--log", firmware, firmware}), 2);
    // A single appended line, or even the newline that completes a cut one, would change the
    // container.
    EXPECT_EQ(ReadText(firmware), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(device->Stats().dfuRequests, 0u);
}

// A line-long --wait: what happens to the log's folder or file between two
// devices decides where the second line goes, and the second device's line
// says when it went nowhere.
struct LogChangeCase {
    const char* name;
    // Runs on the test's thread once the first device is done and before the second is plugged; it
    // gets the folder that holds flash.log, without a trailing slash.
    std::function<void(const std::string& folder)> between;
    int status;
    // Must not be null. When empty, the line may not contain "log" anywhere, so a warning in other
    // words is caught too.
    const char* secondLineSays;  // on the second device's result line; empty: nothing about the log
    std::function<void(const std::string& folder)> check;
    Needs needs = Needs::Nothing;
};

class FlashLogBetweenDevices : public ::testing::TestWithParam<LogChangeCase> {};

TEST_P(FlashLogBetweenDevices, EachLineGoesToTheFileThePathNamesNowOrTheDeviceSaysSo) {
    FlashRig rig;
    if (const char* missing = Missing(GetParam().needs, rig.dir)) GTEST_SKIP() << missing;
    // An hour is far longer than the test lasts, so a periodic rescan cannot be what brings in the
    // second device.
    rig.env.rescanPeriod = std::chrono::hours(1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}));
    fs::create_directory(rig.dir.Path("line7"));
    const std::string folder = rig.dir.Path("line7");
    rig.Plug(Device("SN-1"), 1);
    // Made but not yet on the bus: the test decides when it appears, which is what places the
    // change between the two devices.
    auto second = rig.Make(Device("SN-2"));

    // With --wait --count 2 the run does not end until two devices are done, so it needs a thread
    // of its own while this one changes the folder and plugs the second device.
    auto run = std::async(std::launch::async,
                          [&] { return rig.Run({"write", "--wait", "--count", "2", "--log", folder + "/flash.log", file}); });
    // Wait first, then change, then plug. Changing the folder earlier could hit the first device's
    // line, and plugging earlier could let the second line be written before the change.
    ASSERT_TRUE(rig.WaitForDone(1));
    GetParam().between(folder);
    rig.Plug(second, 2);
    // get() joins the run, so its output and the log can be read below without racing with it.
    EXPECT_EQ(run.get(), GetParam().status) << rig.err.str();
    EXPECT_TRUE(Holds(*second, 0, kFlash, 4096, 4));  // the device's work is not undone by its record

    const std::vector<std::string> out = Lines(rig.out.str());
    // rfind with position 0 can match at the very start only, so this is a "starts with" test. The
    // prefix includes "ok": a lost log line raises the exit status but does not turn the device's
    // own result into a failure.
    const auto line = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("1-2 SN-2 ok", 0) == 0; });
    ASSERT_NE(line, out.end()) << rig.out.str();
    if (*GetParam().secondLineSays)
        EXPECT_THAT(*line, HasSubstr(GetParam().secondLineSays));
    else
        EXPECT_THAT(*line, ::testing::Not(HasSubstr("log")));
    GetParam().check(folder);
}

// Keeps file order and repeats, so ElementsAre checks the sequence as well as the content. A line
// that is not JSON, or has no serial string, throws and fails the test.
std::vector<std::string> Serials(const std::string& log) {
    std::vector<std::string> serials;
    for (const std::string& line : Lines(ReadText(log))) serials.push_back(nlohmann::json::parse(line)["serial"]);
    return serials;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashLogBetweenDevices,
    ::testing::Values(
        LogChangeCase{"Unchanged", [](const std::string&) {}, 0, "",
                      [](const std::string& d) {
                          EXPECT_THAT(Serials(d + "/flash.log"), ::testing::ElementsAre("SN-1", "SN-2"));
                      }},
        LogChangeCase{"FolderRemoved", [](const std::string& d) { fs::remove_all(d); }, 1,
                      "its log line is not written: cannot open the log ",
                      [](const std::string& d) { EXPECT_FALSE(fs::exists(d)); }, Needs::OpenFileRemoval},
        // Rotated away: the new line starts the file the path names now.
        LogChangeCase{"Rotated", [](const std::string& d) { fs::rename(d + "/flash.log", d + "/flash.log.1"); }, 0, "",
                      [](const std::string& d) {
                          // A log kept open across the rename would follow the file to its new
                          // name, and SN-2 would land in flash.log.1. The check on both files
                          // shows that the path is looked up again.
                          EXPECT_THAT(Serials(d + "/flash.log.1"), ::testing::ElementsAre("SN-1"));
                          EXPECT_THAT(Serials(d + "/flash.log"), ::testing::ElementsAre("SN-2"));
                      }},
        // Removed and made again by someone else: that file gets the line.
        LogChangeCase{"Replaced",
                      [](const std::string& d) {
                          fs::remove(d + "/flash.log");
                          // The stream is a temporary, destroyed at the end of this statement, so
                          // its line is flushed and the file closed before the second device is
                          // plugged.
                          std::ofstream(d + "/flash.log") << "{\"serial\":\"kept\"}\n";
                      },
                      0, "",
                      [](const std::string& d) {
                          // "kept" comes first: the new file is appended to, not truncated.
                          EXPECT_THAT(Serials(d + "/flash.log"), ::testing::ElementsAre("kept", "SN-2"));
                      },
                      Needs::OpenFileRemoval}),
    CaseName());

// --json and --log that name one file by two spellings would rename the
// report over the log: refused before any device is touched.
struct TwoNamesCase {
    const char* name;
    // Runs after the folders d and d/sub exist, since its paths go through them.
    std::function<std::pair<std::string, std::string>(TempDir& d)> make;  // --json, --log
    int status;
    Needs needs = Needs::Nothing;
};

class FlashRecordNames : public ::testing::TestWithParam<TwoNamesCase> {};

TEST_P(FlashRecordNames, OneFileByTwoSpellingsIsRefused) {
    FlashRig rig;
    if (const char* missing = Missing(GetParam().needs, rig.dir)) GTEST_SKIP() << missing;
    auto device = rig.Plug(Device("SN-N"), 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}));
    fs::create_directory(rig.dir.Path("d"));
    // Must really exist: on POSIX "d/sub/.." resolves just when sub is there.
    fs::create_directory(rig.dir.Path("d/sub"));
    const auto [json, log] = GetParam().make(rig.dir);

    EXPECT_EQ(rig.Run({"write", "--json", json, "--log", log, file}), GetParam().status) << rig.err.str();
    // A refusal has to come before the first request to the device. Otherwise both records must be
    // there, each in its own file; the log parses as a single JSON value because one device leaves
    // one line.
    if (GetParam().status == 2) {
        EXPECT_THAT(rig.err.str(), HasSubstr("which the run reads or writes; nothing was touched"));
        EXPECT_EQ(device->Stats().dfuRequests, 0u);
    } else {
        EXPECT_EQ(nlohmann::json::parse(ReadText(log))["serial"], "SN-N");
        EXPECT_EQ(FlashRig::ReadJson(json)["exit_status"], 0);
    }
}

// TwoFilesInOneFolder is the counterpart to the refusals: one folder in two spellings but two file
// names, which must be let through.
INSTANTIATE_TEST_SUITE_P(Cases, FlashRecordNames,
    ::testing::Values(
        TwoNamesCase{"DotInTheFolder",
                     [](TempDir& d) { return std::pair{d.Path("d/r.json"), d.Path("d/./r.json")}; }, 2},
        TwoNamesCase{"UpFromASubfolder",
                     [](TempDir& d) { return std::pair{d.Path("d/sub/../r.json"), d.Path("d/r.json")}; }, 2},
        TwoNamesCase{"ThroughALinkedFolder",
                     [](TempDir& d) {
                         // Neither spelling of r.json exists yet, so there is no file to compare;
                         // that they are one can be seen only from the folder the alias leads to.
                         fs::create_directory_symlink(d.Path("d"), d.Path("alias"));
                         return std::pair{d.Path("alias/r.json"), d.Path("d/r.json")};
                     },
                     2, Needs::Symlinks},
        TwoNamesCase{"AnExistingFileAndALinkToIt",
                     [](TempDir& d) {
                         // Here the file does exist, and the file name itself is the link, so
                         // comparing folders and names would not be enough.
                         d.Write("d/r.json", {'{', '}'});
                         fs::create_symlink(d.Path("d/r.json"), d.Path("d/link.json"));
                         return std::pair{d.Path("d/link.json"), d.Path("d/r.json")};
                     },
                     2, Needs::Symlinks},
        TwoNamesCase{"TwoFilesInOneFolder",
                     [](TempDir& d) { return std::pair{d.Path("d/r.json"), d.Path("d/./r.log")}; }, 0}),
    CaseName());

// Two runs appending to one log at once (two processes; here two logs open
// on the file) never cut into each other's lines, however long.
TEST(FlashLog, TwoLogsOpenOnOneFileAppendOnlyWholeLines) {
    TempDir dir;
    const std::string path = dir.Path("shared.log");
    std::string why;
    // Two separate AppendLog objects on one path, so neither can rely on state inside the other to
    // keep its lines whole.
    const std::unique_ptr<AppendLog> first = AppendLog::Open(path, &why);
    ASSERT_TRUE(first) << why;
    const std::unique_ptr<AppendLog> second = AppendLog::Open(path, &why);
    ASSERT_TRUE(second) << why;
    // Each line is one letter repeated, so a cut or mix of the two shows as a line that equals
    // neither `a` nor `b`.
    const std::string a(5000, 'a');
    const std::string b(5000, 'b');
    constexpr int kLines = 200;
    const auto append = [](AppendLog& log, const std::string& line) {
        for (int i = 0; i < kLines; ++i) {
            std::string problem;
            EXPECT_TRUE(log.Append(line, &problem)) << problem;
        }
    };
    // std::thread copies its arguments; std::ref passes the log itself, which the AppendLog&
    // parameter needs.
    std::thread one(append, std::ref(*first), std::cref(a));
    std::thread other(append, std::ref(*second), std::cref(b));
    one.join();
    other.join();

    const std::vector<std::string> lines = Lines(ReadText(path));
    // 2 * 200 = 400. A lost line lowers the count and a line broken in two raises it; the loop
    // below then looks at the content.
    ASSERT_EQ(lines.size(), 2u * kLines);
    for (const std::string& line : lines) EXPECT_TRUE(line == a || line == b) << line.substr(0, 80);
}

// Names are UTF-8 on every system: on Windows they reach the file system
// through the wide calls, not the ANSI code page, which has no Cyrillic
// letters in most places.
TEST(FlashFiles, AFirmwareFileAReportAndALogInAFolderWithCyrillicLettersWork) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-U"), 1);
    const auto bytes = Container({{0, kFlash, 4096, 3}});
    // Goes through Utf8Path because a std::filesystem::path built from a plain narrow string is
    // read in the ANSI code page on Windows.
    ASSERT_TRUE(fs::create_directory(platform::Utf8Path(rig.dir.Path("Ёлка"))));
    const std::string firmware = rig.dir.Write("Ёлка/прошивка.dfu", bytes);
    const std::string report = rig.dir.Path("Ёлка/отчёт.json");
    const std::string log = rig.dir.Path("Ёлка/журнал.log");

    ASSERT_EQ(rig.Run({"write", "--json", report, "--log", log, firmware}), 0) << rig.err.str();
    EXPECT_TRUE(Holds(*device, 0, kFlash, 4096, 3));
    EXPECT_THAT(rig.out.str(), HasSubstr("прошивка.dfu write"));
    FinishedReport(ReadText(report), 0);
    const nlohmann::json line = nlohmann::json::parse(ReadText(log));
    ASSERT_EQ(line["files"].size(), 1u);
    // Compared as paths, not as text, so that a different separator in the log does not count as a
    // difference.
    EXPECT_EQ(platform::Utf8Path(line["files"][0]["path"].get<std::string>()),
              fs::absolute(platform::Utf8Path(firmware)).lexically_normal());
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(platform::Utf8Path(rig.dir.Path("Ёлка"))))
        names.insert(platform::Utf8Name(entry.path().filename()));
    // The exact set: a name garbled by a wrong conversion would appear as an extra entry, as would
    // a temporary file left behind.
    EXPECT_EQ(names, (std::set<std::string>{"прошивка.dfu", "отчёт.json", "журнал.log"}));
}

TEST(IsoTime, UtcToTheMillisecondOnEitherSideOfTheEpoch) {
    // The last case needs rounding down, not towards zero: -1 / 1000 is 0 in C++, which would put
    // the time in the first second of 1970 with a negative remainder, where 23:59:59 and .999 are
    // right. The third is the leap day of a year divisible by 400.
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1700000000123, "2023-11-14T22:13:20.123Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsoTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms))), c.text);
}

TEST(Sha256, KnownDigests) {
    const auto digest = [](const std::string& text) {
        return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the length no longer fits the block, a second one is needed.
    EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The whole million bytes in one call; the streamed digest below must come to the same value.
    EXPECT_EQ(digest(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Fed in pieces that straddle the 64-byte blocks, as a file is read.
    const std::string million(1000000, 'a');
    Sha256Stream stream;
    // Piece sizes run 1, 4, 13, 40, 121, 364, 62 and so on: 364 * 3 = 1092, 1092 % 1031 = 61, plus
    // 1 is 62. The + 1 keeps a piece from being 0, which would stall the loop. `at` moves by the
    // old piece before the new one is worked out, so no byte is skipped, and min trims the last
    // piece to what is left.
    for (std::size_t at = 0, piece = 1; at < million.size(); at += piece, piece = piece * 3 % 1031 + 1)
        stream.Update(std::span(reinterpret_cast<const std::uint8_t*>(million.data()) + at,
                                std::min(piece, million.size() - at)));
    EXPECT_EQ(HexDigest(stream.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace kvxflash::testing
