// Switching a unit that runs its application into DFU mode, for every
// command that takes one (write, verify, read, --wait, detach): the engine's
// detach run (run/runs.h) on the calling thread, shown on the console as a
// pass of its own ("1-2 SN [detach] run-time 1209:2f01 ..."), and then the
// unit read again at the DFU-mode interface it came back as: tried again
// for arrivalGrace while the system gives the new device its permissions.
//
// What it refuses, each a failure with its sentence: a DETACH the device
// stalls, a unit that comes back running its application, stays, or is not
// back in DFU mode within the switch time-out (the pass options), and one
// that came back but cannot be read. Ctrl-C ends it as any run: the unit may
// then be on its way into DFU mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/device_choice.h"
#include "cli/device_report.h"

namespace kvxflash {

struct CommandContext;

struct Switched {
    std::optional<Candidate> dfuMode;  // the unit in DFU mode, read
    SwitchFacts facts;                 // what was switched, and how long it took
    // When dfuMode is empty: Failed or Interrupted, and why.
    DeviceResult result = DeviceResult::Failed;
    std::string error;
};

// `runtimePath`: the unit's run-time interface; `serial` names it in lines.
Switched SwitchToDfuMode(CommandContext& context, const std::string& runtimePath, const std::string& serial);

}  // namespace kvxflash
