// `kvx-flash write`: which devices, one thread each, and the exit status.
//
// Without --wait the devices present now are chosen: the one given by
// --device (interface path or bus location) or --serial, every one with
// --all, or the only one there is. Several and no selector is refused with
// their list (2, nothing written); none, or none that matches, is a failure
// (1). Every chosen device is planned before any is touched, so a package
// file that turns out bad ends the run with 2 and nothing written. Then all
// are written in parallel, each on its own thread, and the run ends when the
// last one has.
//
// With --wait the devices present now and each one that arrives later (and
// matches --device or --serial, if given) are written as they come, until
// Ctrl-C. Arrivals are heard from the backend's change watch where there is
// one (the simulated bus) and by listing the interfaces again every
// rescanPeriod (libusb); what changed comes from dfulib::DiffInterfaces. A
// device that arrives again while its earlier run still ends is written once
// that run is over; one that cannot be opened yet (its permissions come a
// moment after it appears) is tried again for a few seconds before it is
// reported as failed.
//
// Exit status: 0 when every device written is Ok, 1 when any is not (or,
// without --wait, Ctrl-C was pressed), 2 as above or when a file cannot be
// read. --wait ended by Ctrl-C is its normal end: 0 when every device
// written is Ok, none counting as all.
#pragma once

#include "cli/command_line.h"
#include "cli/environment.h"

namespace dfulib {
class Library;
class UsbBackend;
}  // namespace dfulib

namespace kvxflash {

class Console;

int RunWrite(const Options& options, Environment& env, dfulib::Library& library, dfulib::UsbBackend& backend,
             Console& console);

}  // namespace kvxflash
