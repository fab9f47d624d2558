// The signals that end kvx-flash as Ctrl-C does -- SIGINT, SIGTERM and
// SIGHUP (the terminal or the ssh session went away) -- turned into the
// wakeup's interrupts by a thread of their own, so the engine sees them as
// ordinary events and nothing waits in a signal handler. SIGPIPE is ignored:
// output nobody reads any more fails as a write (and printing stops) instead
// of ending the process in the middle of a write pass.
//
// Construct it on the main thread before any other thread starts: the
// signals are blocked in the constructing thread, and so in every thread it
// starts later, and left to the relay's sigwait. The destructor puts the
// signal mask and SIGPIPE's disposition back as they were.
#pragma once

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "cli/wakeup.h"

namespace kvxflash {

class StopSignals {
public:
    explicit StopSignals(std::shared_ptr<Wakeup> wakeup);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Sends `signal` to the relay's own thread, as the system delivers one
    // from outside; for tests, which cannot let a signal reach the whole
    // test process.
    void Deliver(int signal);

private:
    sigset_t signals_{};
    sigset_t previousMask_{};
    struct sigaction previousPipe_ {};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace kvxflash
