// The command line of kvx-flash, parsed with CLI11:
//
//   kvx-flash [--demo[=N]] [--verbose] list
//   kvx-flash [--demo[=N]] [--verbose] write [--device PATH | --serial S | --all]
//             [--wait] [--no-verify] [--json FILE] (--package DIR | FILE...)
//   kvx-flash --help | --version
//
// The program's options may also follow the subcommand. --help and
// --version print to `out` and end the run with 0; anything CLI11 refuses,
// and combinations it cannot see (write without files or package), is told
// on `err` and ends it with 2.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kvxflash {

enum class Command { List, Write };

struct Options {
    Command command = Command::List;
    int demoDevices = 0;  // 0: real USB
    bool verbose = false; // the library's diagnostic lines on err

    // write
    std::string device;  // an interface path or a bus location ("1-4.2")
    std::string serial;
    bool all = false;
    bool wait = false;
    bool verify = true;
    std::string jsonPath;
    std::string packageDir;
    std::vector<std::string> files;
};

struct ParsedCommandLine {
    std::optional<Options> options;  // empty: the run ends with exitStatus
    int exitStatus = 0;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kMaxDemoDevices = 16;

// `args` without the program's name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kvxflash
