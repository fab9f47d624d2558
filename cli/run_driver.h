// Drives one run of the engine (run/drive.h) from its first launch to its
// end on the calling thread, for every command that runs one: a status read
// per statusPeriod, the next memory launched when the engine says so.
//
// Ctrl-C (Wakeup::Interrupt): the first asks the run to end after the
// request in hand, on the interrupting thread (Interpreter::EndAfterRequest
// is safe from there), so no further request starts however late this
// thread reads the status; the second stops the pass at once (the device
// may be left busy). A Ctrl-C that came before the run starts launches
// nothing: the run's result stays Running.
#pragma once

#include <chrono>

#include "run/drive.h"

namespace kvxflash {

class Wakeup;

struct Driven {
    bool interruptedBeforeStart = false;  // nothing was launched
    bool stoppedAtOnce = false;           // a second Ctrl-C stopped the pass
};

// `hooks`' goOn and wait are the Ctrl-C rule's own.
Driven DriveRun(run::Interpreter& run, Wakeup& wakeup, std::chrono::milliseconds statusPeriod,
                run::DriveHooks hooks = {});

}  // namespace kvxflash
