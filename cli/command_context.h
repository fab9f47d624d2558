// What every command of kvx-flash works with, made once by RunFlashCommand
// (flash_command.h): the parsed options, the world around the process
// (streams, Ctrl-C, timings), the library over the backend it chose (libusb
// or the simulated bus of --demo), and the console that shows progress and
// results. The commands borrow it for their run; it outlives them.
#pragma once

#include "cli/command_line.h"
#include "cli/environment.h"

namespace dfulib {
class Library;
class UsbBackend;
}  // namespace dfulib

namespace kvxflash {

class Console;

struct CommandContext {
    const Options& options;
    Environment& env;
    dfulib::Library& library;
    dfulib::UsbBackend& backend;
    Console& console;
};

}  // namespace kvxflash
