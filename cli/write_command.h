// `kvx-flash write`: which devices, one thread each, and the exit status.
//
// Before anything is read or written, a --json or --log path that is one of
// the run's input files (or the other report) is refused (2); then the log
// is opened and the first report written (report_file.h), and a run whose
// record cannot be kept ends there (1), with no device touched.
//
// Without --wait the devices present now are chosen, among those --match
// names: the one given by --device (interface path or bus location) or
// --serial, every one with --all, or the only one there is. Several and no
// selector is refused with their list (2, nothing written); none, or none
// that matches, is a failure (1). Every chosen device is planned before any
// is touched (its memory map read, every pass planned: DeviceTask::Plan),
// so a package file that turns out bad, a file whose suffix names other
// device ids than a device's (0xFFFF: any; --force writes it anyway), or
// images one device's memories cannot take, ends the run with 2 and nothing
// written. Then all are written in parallel, each on its own thread, and the
// run ends when the last one has.
//
// With --wait the devices present now and each one that arrives later (and
// matches --match, --device or --serial, if given) are written as they
// come, until Ctrl-C or until --count devices have ended. Arrivals are
// heard from the backend's change watch where there is one (libusb's
// hot-plug events, the simulated bus's plug events), so a device's first
// request follows its arrival at once, and by listing the interfaces again
// every rescanPeriod, the fallback where no events come and the safety net
// where one is missed; what changed comes from dfulib::DiffInterfaces. A
// device that arrives again while its earlier run still ends is written
// once that run is over; one that cannot be opened yet (its permissions
// come a moment after it appears) is tried again for a few seconds before
// it is reported as failed. A device made for other ids fails with the
// sentence that names both, and the line goes on. The end prints a tally:
// written, verified, started, failed, unverified.
//
// Each device that ends is one --log line and a new --json report.
//
// Exit status as exit_status.h rules, from the devices' reports and what
// the run saw: without --wait, Ctrl-C counts as an interruption; --wait
// ended by Ctrl-C or --count is its normal end, and only its devices count
// (none counting as all done).
#pragma once

#include "cli/command_context.h"

namespace kvxflash {

int RunWrite(CommandContext& context);

}  // namespace kvxflash
