// The command line of kvx-flash, parsed with CLI11:
//
//   kvx-flash [--demo[=N|FILE,...]] [-v] [--match VID:PID]... list [--json]
//   kvx-flash [--demo[=N]] [-v] [--match VID:PID]... write
//             [--device PATH | --serial S | --all] [--wait [--count N]]
//             [--no-verify] [--always-erase] [--force] [--json FILE] [--log FILE]
//             [--leave [--again]] [--switch-timeout S]
//             (--package DIR | FILE... | FILE.bin@ADDR[:ALT]... | FILE@NAME... | FILE@:N...)
//   kvx-flash [--demo[=N]] [-v] [--match VID:PID]... verify
//             [--device PATH | --serial S | --all] [--force] [--json FILE] [--log FILE]
//             [--switch-timeout S]
//             (--package DIR | FILE... | FILE.bin@ADDR[:ALT]... | FILE@NAME... | FILE@:N...)
//   kvx-flash [--demo[=N]] [-v] [--match VID:PID]... read
//             [--device PATH | --serial S] [--alt N|NAME] [--range ADDR:LEN]
//             [--switch-timeout S] -o FILE
//   kvx-flash [--demo[=N]] [-v] [--match VID:PID]... unprotect
//             [--device PATH | --serial S] [--yes]
//   kvx-flash [--demo[=N]] [-v] [--match VID:PID]... detach
//             [--device PATH | --serial S | --all] [--switch-timeout S]
//   kvx-flash -h | --help | -V | --version
//
// The program's options may also follow the subcommand. --help and
// --version print to `out` and end the run with 0; anything CLI11 refuses,
// and what it cannot see, is told on `err` and ends it refused (2,
// exit_status.h): an unknown command, write without files or package, a
// selector (--device, --serial, --match, --package) whose value is empty or
// that is given twice with different values, a --match that is not two hex
// ids, --count without --wait, --again without --leave, --leave with
// --no-verify. verify takes write's selectors and files and compares
// instead of writing. read takes one device and needs -o; its --range is
// ADDR:LEN in hex or decimal (0x...), LEN above 0, not past 4 GiB.
// unprotect takes the device selectors (not --all: it erases a device) and
// --yes; without --yes it is parsed all the same, and the command refuses
// to act (unprotect_command.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvxflash {

enum class Command { List, Write, Verify, Read, Unprotect, Detach };

// A --match: idProduct 0xFFFF matches any product of the vendor.
struct DeviceIds {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
};
bool Matches(const std::vector<DeviceIds>& match, std::uint16_t vid, std::uint16_t pid);

struct Options {
    Command command = Command::List;
    int demoDevices = 0;  // 0: real USB
    // --demo=FILE[,FILE...]: one simulated device per file, each configured
    // by its text (dfulib/sim/sim_device.h, ParseSimConfig).
    std::vector<std::string> demoConfigs;
    bool verbose = false; // the library's diagnostic lines on err; list: the interface paths
    std::vector<DeviceIds> match;  // empty: every device

    // list
    bool listJson = false;

    // write
    std::string device;  // an interface path or a bus location ("1-4.2")
    std::string serial;
    bool all = false;
    bool wait = false;
    int count = 0;       // --wait ends after this many devices; 0: at Ctrl-C only
    bool verify = true;
    bool alwaysErase = false;  // erase every sector the images touch, even one that reads blank
    bool force = false;  // write files made for other device ids
    std::string jsonPath;
    std::string logPath;
    std::string packageDir;
    std::vector<std::string> files;  // FILE or FILE@ADDR[:ALT]
    bool leave = false;  // write: start the firmware after a verified write
    bool again = false;  // write --wait --leave: write a started device that comes back in DFU mode again

    // How long a unit switched from its application into DFU mode has to
    // appear there (write, verify, read, detach).
    std::chrono::milliseconds switchTimeout{20000};

    // read
    std::string outputPath;                // -o: the file to make (a container, or a partition's raw bytes)
    std::optional<std::uint8_t> alternate; // --alt N: only this memory or partition
    std::string partition;                 // --alt NAME: the partition of a plain device named so
    std::uint32_t rangeAddress = 0;        // --range: only these bytes of each memory
    std::uint64_t rangeLength = std::uint64_t{1} << 32;

    // unprotect
    bool yes = false;    // the person agrees that the device erases itself
};

struct ParsedCommandLine {
    std::optional<Options> options;  // empty: the run ends with exitStatus
    int exitStatus = 0;
};

// `args` without the program's name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// All of `text` as a number up to `max`: decimal, or hexadecimal after 0x
// (always hexadecimal when `hex`, 0x allowed).
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max, bool hex = false);

}  // namespace kvxflash
