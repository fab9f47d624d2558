#include "cli/flash_command.h"

#include <iostream>

#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/demo_bus.h"
#include "cli/detach_command.h"
#include "cli/device_listing.h"
#include "cli/exit_status.h"
#include "cli/read_command.h"
#include "cli/unprotect_command.h"
#include "cli/write_command.h"
#include "dfulib/library.h"
#include "dfulib/usb/libusb_backend.h"

namespace kvxflash {

int RunFlashCommand(const std::vector<std::string>& args, Environment& env) {
    std::ostream& out = env.out ? *env.out : std::cout;
    std::ostream& err = env.err ? *env.err : std::cerr;
    ParsedCommandLine parsed;
    try {
        parsed = ParseCommandLine(args, out, err);
    } catch (const std::ios_base::failure&) {
        // The help could not be printed; what the person asked is still answered.
        return ExitStatus(RunEnd{});
    }
    if (!parsed.options) return parsed.exitStatus;
    const Options& options = *parsed.options;
    if (options.command == Command::Unprotect && !options.yes) return ExplainUnprotect(err);

    std::unique_ptr<DemoBus> demo;
    std::shared_ptr<dfulib::UsbBackend> backend = env.backend;
    std::string why;
    if (!backend && options.demoDevices > 0) {
        demo = options.demoConfigs.empty() ? DemoBus::Create(options.demoDevices, &why)
                                           : DemoBus::FromFiles(options.demoConfigs, &why);
        if (!demo) {
            WriteText(err, "kvx-flash: the simulated devices cannot be made: " + why + "\n");
            return ExitStatus(RunEnd::Failure());
        }
        backend = demo->backend();
        if (options.command == Command::Write && options.wait)
            demo->PlugOneByOne(env.demoArrivalPeriod);
        else
            demo->PlugAll();
    }
    if (!backend) {
        backend = dfulib::LibusbBackend::Create(&why);
        if (!backend) {
            WriteText(err, "kvx-flash: USB cannot be used: " + why + "\n");
            return ExitStatus(RunEnd::Failure());
        }
    }

    if (options.command == Command::List)
        return RunList(*backend, out, options);

    Console console(out, err, env.outIsTerminal);
    dfulib::Library library(backend);
    library.SetDiagnosticSink([&console, verbose = options.verbose](std::string_view line) {
        if (verbose) console.Error(line);
    });
    dfulib::PassOptions passes;
    passes.verify = options.verify;
    passes.eraseEvery = options.alwaysErase;
    passes.returnTimeoutMs = static_cast<std::uint32_t>(options.switchTimeout.count());
    library.SetPassOptions(passes);
    CommandContext context{options, env, library, *backend, console};
    switch (options.command) {
    case Command::Read: return RunRead(context);
    case Command::Unprotect: return RunUnprotect(context);
    case Command::Detach: return RunDetach(context);
    case Command::List:
    case Command::Write:
    case Command::Verify: break;
    }
    return RunWrite(context);
}

}  // namespace kvxflash
