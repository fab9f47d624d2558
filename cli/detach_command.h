// `kvx-flash detach`: the chosen units that run their application switched
// into DFU mode (unit_switch.h), in parallel, one thread each, and nothing
// else done to them. The devices are chosen as write chooses them
// (device_choice.h, --all included). One line a device: "ok" with the
// location and ids it came back with in DFU mode and how long that took,
// "ok ... in DFU mode already" for one that was, or "failed" with why. Exit
// 0 when every chosen unit is in DFU mode at the end, else 1 (2 for a
// choice refused).
#pragma once

#include "cli/command_context.h"

namespace kvxflash {

int RunDetach(CommandContext& context);

}  // namespace kvxflash
