// Drives one run of the engine (run/device_run.h) from its first launch to
// its end on the calling thread, for every command that runs one: a status
// read per statusPeriod, the next memory launched when the engine says so.
//
// Ctrl-C (Wakeup::Interrupt): the first reaches the running pass at once,
// on the interrupting thread (DFUPRT_EndAfterRequest: the library is safe
// to call from there, the engine is not), so no further request starts
// however late this thread reads the status, and this thread then tells the
// engine that no further pass is to start; the second stops the pass at
// once (the device may be left busy). A Ctrl-C that came before the run
// starts launches nothing. The handle of a pass a tick launches is
// published before the count is read again, so a Ctrl-C reaches it either
// through the listener or through this thread.
#pragma once

#include <chrono>
#include <functional>

#include "dfulib/records.h"

namespace dfulib {
class Library;
}
namespace run {
class DeviceRun;
}

namespace kvxflash {

class Wakeup;

struct DriveHooks {
    // A sound status of the running pass, before the engine acts on it.
    std::function<void(const dfulib::OperationContext&)> show;
    // The pause is over and the next memory is about to be launched.
    std::function<void()> beforeNext;
};

struct DriveEnd {
    bool interruptedBeforeStart = false;  // nothing was launched
    bool stoppedAtOnce = false;           // a second Ctrl-C stopped the pass
};

DriveEnd DriveRun(run::DeviceRun& run, dfulib::Library& library, Wakeup& wakeup,
                  std::chrono::milliseconds statusPeriod, const DriveHooks& hooks = {});

}  // namespace kvxflash
