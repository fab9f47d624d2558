// The process's edge of kvx-flash: standard streams, the terminal test, and
// the signals that end a run (stop_signals.h).
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/flash_command.h"
#include "cli/stop_signals.h"

int main(int argc, char** argv) {
    kvxflash::Environment env;
    const kvxflash::StopSignals stopSignals(env.wakeup);
    env.out = &std::cout;
    env.err = &std::cerr;
    const char* term = std::getenv("TERM");
    env.outIsTerminal = isatty(STDOUT_FILENO) == 1 && !(term && std::string(term) == "dumb");

    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = kvxflash::RunFlashCommand(args, env);
    // While SIGPIPE is still ignored: the help text may still be buffered.
    std::cout.flush();
    return status;
}
