// What ends kvx-flash as Ctrl-C does, turned into the wakeup's interrupts,
// so the engine sees them as ordinary events and nothing waits inside a
// signal handler or a control handler. The first asks every device to end
// after the request in hand, the second stops at once (wakeup.h).
//
// POSIX: SIGINT, SIGTERM and SIGHUP (the terminal or the ssh session went
// away), relayed by a thread of their own. SIGPIPE is ignored: output nobody
// reads any more fails as a write (and printing stops) instead of ending the
// process in the middle of a write pass. Construct it on the main thread
// before any other thread starts: the signals are blocked in the
// constructing thread, and so in every thread it starts later, and left to
// the relay's sigwait. The destructor puts the signal mask and SIGPIPE's
// disposition back as they were.
//
// Windows: the console's control events -- Ctrl-C, Ctrl-Break, and the
// console closing, the user logging off or the system shutting down. Windows
// ends the process as soon as the handler of one of the last three returns,
// so that handler returns only once this object is gone, which is after the
// run has ended after its request in hand (Windows waits some seconds for
// it: enough for a request, not for a whole pass). A write to a pipe nobody
// reads fails there without a signal.
//
// One at a time in a process.
#pragma once

#include <memory>

#include "cli/wakeup.h"

namespace kvxflash {

class StopSignals {
public:
    explicit StopSignals(std::shared_ptr<Wakeup> wakeup);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Delivers `event` -- a signal number on POSIX, a console control event
    // (CTRL_C_EVENT ...) on Windows -- the way the system delivers one from
    // outside; for tests, which cannot let one reach the whole test process.
    // POSIX: to the relay's thread. Windows: to the handler, on the calling
    // thread, as on the thread Windows makes for it (so a closing console's
    // event returns only once this object is gone).
    void Deliver(int event);

    struct Relay;

private:
    std::unique_ptr<Relay> relay_;
};

}  // namespace kvxflash
