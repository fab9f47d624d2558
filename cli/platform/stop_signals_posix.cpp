/*
 * Turns SIGINT, SIGTERM and SIGHUP into Interrupt calls made on an ordinary thread. The
 * constructor ignores SIGPIPE, blocks the three signals and starts that thread, which takes them
 * with sigwait. The destructor ends it before restoring what was changed.
 */
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "cli/stop_signals.h"

namespace kvxflash {

struct StopSignals::Relay {
    sigset_t signals{};
    sigset_t previousMask{};
    struct sigaction previousPipe {};
    std::atomic<bool> finished{false};
    std::thread thread;
};

StopSignals::StopSignals(std::shared_ptr<Wakeup> wakeup) : relay_(std::make_unique<Relay>()) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &relay_->previousPipe);

    sigemptyset(&relay_->signals);
    sigaddset(&relay_->signals, SIGINT);
    sigaddset(&relay_->signals, SIGTERM);
    sigaddset(&relay_->signals, SIGHUP);
    // Must precede the thread, which inherits this mask; an unblocked SIGINT could end the process
    // instead of reaching sigwait.
    pthread_sigmask(SIG_BLOCK, &relay_->signals, &relay_->previousMask);
    relay_->thread = std::thread([relay = relay_.get(), wakeup = std::move(wakeup)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&relay->signals, &signal) != 0 || relay->finished.load()) return;
            wakeup->Interrupt();
        }
    });
}

StopSignals::~StopSignals() {
    // Set before the SIGTERM that wakes sigwait, so the loop returns without interrupting.
    relay_->finished.store(true);
    pthread_kill(relay_->thread.native_handle(), SIGTERM);
    relay_->thread.join();
    // A mask is per thread: destroy where constructed.
    pthread_sigmask(SIG_SETMASK, &relay_->previousMask, nullptr);
    sigaction(SIGPIPE, &relay_->previousPipe, nullptr);
}

void StopSignals::Deliver(int event) { pthread_kill(relay_->thread.native_handle(), event); }

}  // namespace kvxflash
