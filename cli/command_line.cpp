#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <ostream>

#include "cli/console.h"
#include "cli/exit_status.h"
#include "kvx_version.h"

namespace kvxflash {
namespace {

// Shows --demo as it is typed, not as CLI11 declares a flag with a value.
class HelpFormatter : public CLI::Formatter {
public:
    // check_lname compares the long name without its dashes. Other options keep CLI11's own form,
    // so a change here affects the help text and not the parsing.
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        if (option->check_lname("demo")) return "--demo";
        return CLI::Formatter::make_option_name(option, positional);
    }
};

constexpr const char* kCommands[] = {"list", "write", "verify", "read", "unprotect", "detach"};
constexpr int kMaxSwitchSeconds = 600;
constexpr int kMaxDemoDevices = 16;

// CLI11 says "A subcommand is required" of a word it does not know; the
// person typed a command, and should hear that it is not one.
std::optional<std::string> UnknownCommand(const std::vector<std::string>& args) {
    // Only the first word that is not an option is judged. In "-v write a.dfu" the scan skips -v,
    // accepts write and stops, so a.dfu is never taken for a command.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        // Of the options declared on the app itself, this one takes its value as a separate
        // argument. Without the skip, "--match 1209:2f00 list" would report 1209:2f00 as an
        // unknown command. The form --match=1209:2f00 is one argument and falls under the dash
        // test below.
        if (a == "--match") {
            ++i;  // its value
            continue;
        }
        if (a.starts_with("-")) continue;
        if (std::find(std::begin(kCommands), std::end(kCommands), a) == std::end(kCommands)) return a;
        break;
    }
    return std::nullopt;
}

// Both halves are read as hex even without 0x, so "1209:2f00" gives 0x1209 and 0x2F00. The limit
// of 0xFFFF keeps the casts from losing bits. An empty half fails in ParseNumber, and so does a
// second colon, which is left over as an unread character of the PID.
std::optional<DeviceIds> ParseIds(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto vid = ParseNumber(std::string_view(text).substr(0, colon), 0xFFFF, true);
    const auto pid = ParseNumber(std::string_view(text).substr(colon + 1), 0xFFFF, true);
    if (!vid || !pid) return std::nullopt;
    return DeviceIds{static_cast<std::uint16_t>(*vid), static_cast<std::uint16_t>(*pid)};
}

// A selector collected with every value given: one value, or why not.
std::optional<std::string> OneValue(const char* name, const std::vector<std::string>& values, std::string* value) {
    for (const std::string& v : values)
        if (v.empty()) return std::string(name) + " needs a value; an empty one would select nothing";
    // Repeating an option with the same value is accepted; only a differing value is a conflict.
    for (const std::string& v : values)
        if (v != values.front())
            return std::string(name) + " is given twice with different values (\"" + values.front() + "\" and \"" +
                   v + "\")";
    // With no values given, *value keeps what it held, so an option that was not used leaves its
    // Options field at the default.
    if (!values.empty()) *value = values.front();
    return std::nullopt;
}

}  // namespace

// Reads the whole text as an unsigned number no greater than max, which is itself allowed. A 0x
// prefix selects base 16 whatever hex says: "10" is 10, or 16 with hex set, and "0x10" is 16
// either way. A sign is refused, since from_chars takes none for an unsigned type.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max, bool hex) {
    int base = hex ? 16 : 10;
    // More than two characters are required, so a bare "0x" keeps its prefix and fails below,
    // where from_chars stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end test refuses trailing text such as "12k", which from_chars would accept as 12. A
    // number too large for 64 bits arrives as an error, not as a wrapped value.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// An empty list means no filter, so every device passes. 0xFFFF is a wildcard for the PID only:
// 1209:ffff accepts 1209:2f00 but not 1234:2f00, and a VID of ffff matches just that VID.
bool Matches(const std::vector<DeviceIds>& match, std::uint16_t vid, std::uint16_t pid) {
    if (match.empty()) return true;
    return std::any_of(match.begin(), match.end(),
                       [&](const DeviceIds& m) { return m.vid == vid && (m.pid == 0xFFFF || m.pid == pid); });
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const auto usage = [&](const std::string& problem, const char* help = "kvx-flash --help") {
        WriteText(err, "kvx-flash: " + problem + "\nRun '" + help + "' for the usage.\n");
        return ParsedCommandLine{std::nullopt, ExitStatus(RunEnd::Refusal())};
    };
    if (const auto unknown = UnknownCommand(args))
        return usage("unknown command '" + *unknown +
                     "'; the commands are list, write, verify, read, unprotect and detach");
    // CLI11 reads "--device=" as an option still waiting for its value, and
    // takes the next argument.
    for (const std::string& a : args)
        for (const char* selector : {"--device=", "--serial=", "--match=", "--package="})
            if (a == selector)
                return usage(a.substr(0, a.size() - 1) + " needs a value; an empty one would select nothing");

    Options o;
    CLI::App app{"kvx-flash writes firmware into DFU devices attached over USB: DfuSe containers into devices of "
                 "the extended protocol, erasing, writing and reading back each memory; raw files into the "
                 "partitions of plain DFU 1.1 devices; units running their application are switched into DFU mode "
                 "first. Several devices at once.",
                 "kvx-flash"};
    app.set_version_flag("-V,--version", std::string("kvx-flash ") + kvx::kVersion);
    app.formatter(std::make_shared<HelpFormatter>());
    // A flag, not an option with an optional value: "--demo FILE" must leave
    // FILE alone; the count comes only as --demo=N.
    std::string demo;
    app.add_flag("--demo{1}", demo,
                 "Use N simulated devices (default 1) instead of USB, or one per FILE, each configured by its text "
                 "(a plain DFU device, a unit in run-time mode: see kvx-flash(1)); with --wait they arrive one "
                 "after another")
        ->option_text("[=N|FILE,...]");
    app.add_flag("-v,--verbose", o.verbose,
                 "Print the library's diagnostic lines on standard error; list: each device's interface path");
    std::vector<std::string> match;
    app.add_option("--match", match,
                   "Only devices with these hex ids (repeatable; PID ffff: any product of VID), for list, --all "
                   "and --wait")
        ->option_text("VID:PID")
        ->allow_extra_args(false);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit status: 0 everything asked was done and confirmed; 1 a device run that failed, ended unverified, "
               "was interrupted or was not started as asked, no device, or a record not written; 2 refused before "
               "anything but descriptors was read from any device (usage, a file that cannot be read, is empty, is "
               "made for other ids or does not fit the device; nothing written). See kvx-flash(1).");

    CLI::App* list = app.add_subcommand(
        "list", "List every DFU device, in DFU mode or running its application: location, serial, ids, mode, DFU "
                "version, attributes, transfer size, detach time-out, and each alternate setting's memory or "
                "partition");
    list->add_flag("--json", o.listJson, "Print the list as JSON, with each device's interface path");
    CLI::App* write = app.add_subcommand(
        "write", "Write FILE... (each target into the alternate setting it names), raw FILE.bin@ADDR[:ALT], or "
                 "the package in DIR, into the selected devices; FILE@NAME or FILE@:N into a partition of a plain "
                 "DFU device");
    CLI::App* verify = app.add_subcommand(
        "verify", "Compare the selected devices with FILE... or the package in DIR (or FILE@NAME by partition), "
                  "writing nothing: exit 0 when every byte is equal, 1 with the first differing address of each "
                  "image");
    // One subcommand is parsed, so they may share where a value lands.
    std::vector<std::string> device;
    std::vector<std::string> serial;
    std::vector<std::string> package;
    // Which device: the same options for every command that touches one;
    // --all only where several may be worked at once.
    const auto addSelectors = [&](CLI::App* sub, bool withAll) {
        CLI::Option* deviceOption =
            sub->add_option("--device", device, "The device at this interface path or bus location (as list shows)")
                ->option_text("PATH")
                ->allow_extra_args(false);
        CLI::Option* serialOption = sub->add_option("--serial", serial, "The device with this serial number")
                                        ->option_text("S")
                                        ->allow_extra_args(false);
        deviceOption->excludes(serialOption);
        if (!withAll) return;
        CLI::Option* all = sub->add_flag("--all", o.all, "Every attached device, in parallel");
        deviceOption->excludes(all);
        serialOption->excludes(all);
    };
    int switchSeconds = 20;
    const auto addSwitch = [&](CLI::App* sub) {
        sub->add_option("--switch-timeout", switchSeconds,
                        "How long a unit running its application has, once detached, to appear in DFU mode "
                        "(default 20)")
            ->option_text("SECONDS")
            ->check(CLI::Range(1, kMaxSwitchSeconds));
    };
    // Which devices and which files: the same for writing and comparing.
    const auto addTargets = [&](CLI::App* sub, const char* doing) {
        addSelectors(sub, true);
        addSwitch(sub);
        sub->add_flag("--force", o.force,
                      std::string("Take files whose suffix names other device ids than the device's (") + doing +
                          " them anyway)");
        sub->add_option("--json", o.jsonPath, "Write a report of every device to FILE")->option_text("FILE");
        sub->add_option("--log", o.logPath, "Append one JSON line per device to FILE")->option_text("FILE");
        CLI::Option* packageOption = sub->add_option(
            "--package", package,
            "The package in DIR by the device's target name: firm.dfu or firm2.dfu, fdata.dfu, file3.dfu "
            "for memories 0, 1 and 2")->option_text("DIR")->allow_extra_args(false);
        CLI::Option* files = sub->add_option(
            "FILE", o.files,
            "DFU container files, raw binaries as FILE.bin@ADDR[:ALT], or files for partitions of plain DFU devices "
            "as FILE@NAME or FILE@:N (raw, or with a DFU suffix)");
        packageOption->excludes(files);
    };
    addTargets(write, "writes");
    addTargets(verify, "compares");
    CLI::Option* wait = write->add_flag(
        "--wait", o.wait, "Keep running: write each device as it arrives (and those attached now) until Ctrl-C");
    write->add_option("--count", o.count, "With --wait: end once N devices have been written or have failed")
        ->option_text("N")
        ->check(CLI::PositiveNumber)
        ->needs(wait);
    bool noVerify = false;
    write->add_flag("--no-verify", noVerify, "Do not read back what was written");
    write->add_flag("--always-erase", o.alwaysErase,
                    "Erase every sector the files touch, even one that reads blank or already holds them: for "
                    "flash whose last erase may have been cut short (a cable pulled, the power lost)");
    CLI::Option* leave = write->add_flag(
        "--leave", o.leave,
        "After a verified write, make the device leave DFU mode and start the firmware written to alternate 0");
    write->add_flag("--again", o.again,
                    "With --wait --leave: write a device again that was started and comes back in DFU mode")
        ->needs(leave);

    CLI::App* read = app.add_subcommand(
        "read", "Read the selected device into a new container file that write takes back: one target per "
                "memory, every sector that is readable and writable; what is left out is named. A plain DFU "
                "device's partition (--alt) is saved as a raw file that FILE@NAME puts back");
    addSelectors(read, false);
    addSwitch(read);
    read->add_option("-o,--output", o.outputPath, "The file to make; an existing file is not replaced")
        ->option_text("FILE")
        ->required();
    std::string alternate;
    read->add_option("--alt", alternate,
                     "Only the memory or partition of alternate setting N, or the partition named NAME")
        ->option_text("N|NAME");
    std::string range;
    read->add_option("--range", range, "Only the bytes from ADDR on, LEN of them, of each memory read")
        ->option_text("ADDR:LEN");

    CLI::App* unprotect = app.add_subcommand(
        "unprotect", "Remove the read protection of the selected device: it erases its whole memory (firmware and "
                     "data) and resets; needs --yes");
    addSelectors(unprotect, false);
    unprotect->add_flag("--yes", o.yes, "Agree that the device erases its whole memory; without it nothing is sent");

    CLI::App* detach = app.add_subcommand(
        "detach", "Switch the selected units that run their application into DFU mode (DETACH, a USB reset "
                  "unless the unit detaches by itself), and say where each came back");
    addSelectors(detach, true);
    addSwitch(detach);

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, out, err);
            return {std::nullopt, ExitStatus(RunEnd{})};
        }
        return usage(e.what());
    }
    if (!demo.empty()) {
        if (const auto count = ParseNumber(demo, kMaxDemoDevices); count && *count >= 1) {
            o.demoDevices = static_cast<int>(*count);
        } else if (demo[0] >= '0' && demo[0] <= '9' && demo.find_first_not_of("0123456789") == std::string::npos) {
            return usage("--demo: expected N from 1 to " + std::to_string(kMaxDemoDevices) + " or FILE, found " + demo);
        } else {
            for (std::size_t from = 0; from <= demo.size();) {
                const std::size_t comma = std::min(demo.find(',', from), demo.size());
                o.demoConfigs.push_back(demo.substr(from, comma - from));
                from = comma + 1;
            }
            o.demoDevices = static_cast<int>(o.demoConfigs.size());
            if (o.demoDevices > kMaxDemoDevices) return usage("--demo: at most " + std::to_string(kMaxDemoDevices) + " files");
        }
    }
    for (const std::string& text : match) {
        if (text.empty()) return usage("--match needs a value; an empty one would select nothing");
        const auto ids = ParseIds(text);
        if (!ids) return usage("--match: expected VID:PID in hex, as 1209:2f00, found \"" + text + "\"");
        o.match.push_back(*ids);
    }
    // One subcommand is required, so exactly one was parsed.
    const std::string name = app.get_subcommands().front()->get_name();
    const std::string help = "kvx-flash " + name + " --help";
    o.switchTimeout = std::chrono::seconds(switchSeconds);
    for (auto [option, values, value] : {std::tuple{"--device", &device, &o.device},
                                       std::tuple{"--serial", &serial, &o.serial},
                                       std::tuple{"--package", &package, &o.packageDir}})
        if (const auto problem = OneValue(option, *values, value)) return usage(*problem, help.c_str());
    if (write->parsed() || verify->parsed()) {
        o.command = write->parsed() ? Command::Write : Command::Verify;
        o.verify = !noVerify;
        if (o.files.empty() && o.packageDir.empty())
            return usage(name + " needs FILE... or --package DIR", help.c_str());
        if (!o.jsonPath.empty() && o.jsonPath == o.logPath)
            return usage("--json and --log name the same file", help.c_str());
        // Only firmware read back equal is started.
        if (o.leave && !o.verify) return usage("--leave cannot go with --no-verify", help.c_str());
    } else if (read->parsed()) {
        o.command = Command::Read;
        if (o.outputPath.empty()) return usage("-o needs a file name", help.c_str());
        if (!alternate.empty()) {
            if (const auto number = ParseNumber(alternate, 0xFF))
                o.alternate = static_cast<std::uint8_t>(*number);
            else if (alternate[0] >= '0' && alternate[0] <= '9')
                return usage("--alt: expected an alternate setting from 0 to 255 or a partition's name, found \"" +
                                 alternate + "\"",
                             help.c_str());
            else
                o.partition = alternate;
        }
        if (!range.empty()) {
            const std::size_t colon = range.find(':');
            const auto address = ParseNumber(std::string_view(range).substr(0, colon), 0xFFFFFFFFu);
            const auto length = colon == std::string::npos
                                    ? std::nullopt
                                    : ParseNumber(std::string_view(range).substr(colon + 1), std::uint64_t{1} << 32);
            if (!address || !length || *length == 0 || *address + *length > (std::uint64_t{1} << 32))
                return usage("--range: expected ADDR:LEN within 4 GiB and LEN above 0, as 0x08000000:0x10000, found \"" +
                                 range + "\"",
                             help.c_str());
            o.rangeAddress = static_cast<std::uint32_t>(*address);
            o.rangeLength = *length;
        }
    } else if (unprotect->parsed()) {
        o.command = Command::Unprotect;
    } else if (detach->parsed()) {
        o.command = Command::Detach;
    } else {
        o.command = Command::List;
    }
    return {o, ExitStatus(RunEnd{})};
}

}  // namespace kvxflash
