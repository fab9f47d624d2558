/*
 * Blocks the stop signals and has one thread collect them with sigwait, so no handler runs; the
 * destructor stops that thread, then restores the mask and SIGPIPE.
 */
#include "cli/stop_signals.h"

namespace kvxflash {

StopSignals::StopSignals(std::shared_ptr<Wakeup> wakeup) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previousPipe_);

    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, &previousMask_);
    thread_ = std::thread([this, wakeup = std::move(wakeup)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals_, &signal) != 0 || finished_.load()) return;
            wakeup->Interrupt();
        }
    });
}

StopSignals::~StopSignals() {
    // Set before the signal is sent: the relay wakes from sigwait, sees it and returns without
    // calling Interrupt.
    finished_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    sigaction(SIGPIPE, &previousPipe_, nullptr);
}

void StopSignals::Deliver(int signal) { pthread_kill(thread_.native_handle(), signal); }

}  // namespace kvxflash
