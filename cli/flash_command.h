// kvx-flash as a function: the whole program but its process edge (main.cpp
// turns signals into the wakeup's interrupts and hands over the streams).
// Tests and the benchmark call it with their own arguments, backend,
// streams and Ctrl-C.
//
// The commands are command_line.h's; the exit status is 0 when everything
// asked was done (every device written and verified), 1 when something
// failed (a device, USB itself, Ctrl-C during a write), 2 for bad usage or a
// file that cannot be read, with nothing written.
#pragma once

#include <string>
#include <vector>

#include "cli/environment.h"

namespace kvxflash {

// `args` without the program's name.
int RunFlashCommand(const std::vector<std::string>& args, Environment& env);

}  // namespace kvxflash
