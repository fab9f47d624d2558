// The process's edge of kvx-flash: standard streams, the terminal test, and
// Ctrl-C. SIGINT and SIGTERM are blocked in every thread and taken by one
// thread of their own, which turns them into the wakeup's interrupts: the
// engine then sees Ctrl-C as an ordinary event, never inside a signal
// handler.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/flash_command.h"

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kvxflash::Environment env;
    env.out = &std::cout;
    env.err = &std::cerr;
    const char* term = std::getenv("TERM");
    env.outIsTerminal = isatty(STDOUT_FILENO) == 1 && !(term && std::string(term) == "dumb");

    std::atomic<bool> finished{false};
    std::shared_ptr<kvxflash::Wakeup> wakeup = env.wakeup;
    std::thread signalThread([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&stopSignals, &signal) != 0 || finished.load()) return;
            wakeup->Interrupt();
        }
    });

    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = kvxflash::RunFlashCommand(args, env);
    std::cout.flush();

    finished.store(true);
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    return status;
}
