#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <ostream>

#include "kvx_version.h"

namespace kvxflash {
namespace {

// Shows --demo as it is typed, not as CLI11 declares a flag with a value.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        if (option->check_lname("demo")) return "--demo";
        return CLI::Formatter::make_option_name(option, positional);
    }
};

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options o;
    CLI::App app{"kvx-flash writes DFU container files into devices attached over USB in DFU mode, "
                 "erasing, writing and reading back each memory; several devices at once.",
                 "kvx-flash"};
    app.set_version_flag("--version", std::string("kvx-flash ") + kvx::kVersion);
    app.formatter(std::make_shared<HelpFormatter>());
    // A flag, not an option with an optional value: "--demo FILE" must leave
    // FILE alone; the count comes only as --demo=N.
    app.add_flag("--demo{1}", o.demoDevices,
                 "Use N simulated devices (default 1) instead of USB; with --wait they arrive one after another")
        ->option_text("[=N]")
        ->check(CLI::Range(1, kMaxDemoDevices));
    app.add_flag("-v,--verbose", o.verbose, "Print the library's diagnostic lines on standard error");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit status: 0 every device written and verified; 1 a device failed, none is attached, or Ctrl-C "
               "stopped a write; 2 bad usage or a file that cannot be read (nothing written). See kvx-flash(1).");

    app.add_subcommand(
        "list", "List every DFU-mode device: path, location, ids, serial, DFU version, transfer size, and each "
                "alternate setting's memory");
    CLI::App* write = app.add_subcommand(
        "write", "Write FILE... (each target into the alternate setting it names), or the package in DIR, "
                 "into the selected devices");
    CLI::Option* device =
        write->add_option("--device", o.device, "The device at this interface path or bus location (as list shows)")
            ->option_text("PATH");
    CLI::Option* serial = write->add_option("--serial", o.serial, "The device with this serial number")
                              ->option_text("S");
    CLI::Option* all = write->add_flag("--all", o.all, "Every attached device, in parallel");
    device->excludes(serial)->excludes(all);
    serial->excludes(all);
    write->add_flag("--wait", o.wait,
                    "Keep running: write each device as it arrives (and those attached now) until Ctrl-C");
    bool noVerify = false;
    write->add_flag("--no-verify", noVerify, "Do not read back what was written");
    write->add_option("--json", o.jsonPath, "Write a report of every device to FILE")->option_text("FILE");
    CLI::Option* package = write->add_option(
        "--package", o.packageDir,
        "Write the package in DIR by the device's target name: firm.dfu or firm2.dfu, fdata.dfu, file3.dfu "
        "into memories 0, 1 and 2")->option_text("DIR");
    CLI::Option* files = write->add_option("FILE", o.files, "DFU container files");
    package->excludes(files);

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, out, err);
            return {std::nullopt, kExitOk};
        }
        err << "kvx-flash: " << e.what() << "\nRun 'kvx-flash --help' for the usage.\n";
        return {std::nullopt, kExitUsage};
    }
    if (write->parsed()) {
        o.command = Command::Write;
        o.verify = !noVerify;
        if (o.files.empty() && o.packageDir.empty()) {
            err << "kvx-flash: write needs FILE... or --package DIR\nRun 'kvx-flash write --help' for the usage.\n";
            return {std::nullopt, kExitUsage};
        }
    } else {
        o.command = Command::List;
    }
    return {o, kExitOk};
}

}  // namespace kvxflash
