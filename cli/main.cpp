// The process's edge of kvx-flash: standard streams, the terminal test, the
// arguments in UTF-8 (platform/program_edge.h), and what ends a run
// (stop_signals.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli/flash_command.h"
#include "cli/platform/terminal.h"
#include "cli/stop_signals.h"
#include "platform/program_edge.h"

int main(int argc, char** argv) {
    kvxflash::Environment env;
    const kvxflash::StopSignals stopSignals(env.wakeup);
    platform::UseStandardStreamsAsBytes();
    env.out = &std::cout;
    env.err = &std::cerr;
    env.outIsTerminal = kvxflash::StandardOutputTakesBars();

    const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
    const int status = kvxflash::RunFlashCommand(args, env);
    // While SIGPIPE is still ignored: the help text may still be buffered.
    std::cout.flush();
    return status;
}
