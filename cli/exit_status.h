// kvx-flash's exit status: one rule for every command, written once, in the
// words of the manual page's EXIT STATUS.
//
//   2  Refused before anything but descriptors was read from any device:
//      bad usage; a file that cannot be read, is empty (a raw file of no
//      bytes, a container that holds no data), or is made for other device
//      ids (without --force); images that do not fit the device's memories
//      or overlap one another, a FILE@ADDR outside every memory, a missing
//      :ALT, a memory the device lacks, a leave it cannot do (no image for
//      memory 0); for read, a FILE that exists, or a memory or range with
//      nothing to read; for unprotect, no --yes; several devices and no
//      selector; a --json or --log path that is an input file or names the
//      other. Nothing was written: write and verify plan every device before
//      they touch any, so one device refused refuses the run.
//   1  A device run that failed, ended unverified, was interrupted, or was
//      not started as asked (--leave); no device to work on (none attached,
//      none that matches), or USB that cannot be used; a record not written
//      (the --json report, a --log line, the file read makes). A --wait run
//      that worked on a device and then refused another also ends with 1.
//   0  Everything asked was done and confirmed.
//
// Commands gather what happened in a RunEnd (devices through their
// reports) and ask ExitStatus; none returns a number of its own.
#pragma once

#include "cli/device_report.h"

namespace kvxflash {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What a command's run came to, gathered as it goes.
struct RunEnd {
    bool refused = false;      // a refusal as under 2 above
    bool touched = false;      // something beyond its descriptors was read from or sent to a device
    bool failed = false;       // a device failed, or there was none to work on
    bool unverified = false;   // written, but not all of it read back
    bool interrupted = false;  // Ctrl-C (or a signal) stopped what was asked
    bool notStarted = false;   // a start asked for that was not seen
    bool recordLost = false;   // a --json report, --log line or read-out file not written

    static RunEnd Refusal();
    static RunEnd Failure();
    // What one device's report adds.
    void Add(const DeviceReport& report);
    // What a device's result adds, for a command that keeps no report.
    void Add(DeviceResult result);
};

int ExitStatus(const RunEnd& end);

}  // namespace kvxflash
