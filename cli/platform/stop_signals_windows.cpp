/*
 * Passes console control events to Interrupt through a handler registered while a StopSignals
 * lives. The handler and the object share a Listener, which the handler finds through current
 * under currentMutex. For close, logoff and shutdown the handler holds its thread until the
 * destructor sets gone.
 */
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "cli/stop_signals.h"

namespace kvxflash {
namespace {

// What the handler reaches: it runs on a thread Windows makes, and may still
// be waiting when the StopSignals goes.
struct Listener {
    std::shared_ptr<Wakeup> wakeup;
    std::mutex mutex;
    std::condition_variable cv;
    bool gone = false;
};

std::mutex currentMutex;
std::shared_ptr<Listener> current;

BOOL WINAPI OnControlEvent(DWORD event) {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(currentMutex);
        // This copy keeps the Listener alive once the destructor has dropped the other references.
        listener = current;
    }
    // None: Windows' own handling, which ends the process.
    if (!listener) return FALSE;
    listener->wakeup->Interrupt();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        std::unique_lock lock(listener->mutex);
        // Returning lets Windows end the process, so the run gets time to unwind first.
        listener->cv.wait(lock, [&] { return listener->gone; });
    }
    return TRUE;
}

}  // namespace

struct StopSignals::Relay {
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
};

StopSignals::StopSignals(std::shared_ptr<Wakeup> wakeup) : relay_(std::make_unique<Relay>()) {
    relay_->listener->wakeup = std::move(wakeup);
    {
        std::lock_guard lock(currentMutex);
        current = relay_->listener;
    }
    SetConsoleCtrlHandler(OnControlEvent, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(OnControlEvent, FALSE);
    {
        std::lock_guard lock(currentMutex);
        current.reset();
    }
    std::lock_guard lock(relay_->listener->mutex);
    relay_->listener->gone = true;
    relay_->listener->cv.notify_all();
}

// Runs on the caller's thread: CTRL_CLOSE_EVENT here blocks until another thread destroys the
// object.
void StopSignals::Deliver(int event) { OnControlEvent(static_cast<DWORD>(event)); }

}  // namespace kvxflash
