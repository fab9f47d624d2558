// The --json report, for scripts and factory lines: rewritten after every
// device (so a line that is stopped hard keeps what was done) and once more
// at the end. Schema (one object; numbers are JSON numbers, ids lower-case
// hex text):
//
//   { "program": "kvx-flash", "version": "0.94.0",
//     "verify": true,                  false with --no-verify
//     "finished": true,                false while the run goes on
//     "exit_status": 1,                null while the run goes on
//     "interrupted": false,            Ctrl-C was pressed
//     "error": null,                   the run's own refusal (bad file, no device, ...)
//     "devices": [
//       { "path": "\\\\?\\usb#vid_1209&pid_2f00#1-2#{...}", "location": "1-2",
//         "vid": "1209", "pid": "2f00", "serial": "000000000001",
//         "result": "ok",              ok | unverified | failed | interrupted
//         "error": null,               the sentence when failed or interrupted
//         "seconds": 12.3,
//         "bytes": 262144,             what the write passes were given
//         "bytes_written": 262144, "bytes_unchanged": 0, "bytes_verified": 262144,
//         "sectors_erased": 6, "sectors_unchanged": 0,
//         "verified": true,            every byte read back equal
//         "unverified_reason": null,   why not, when the library says
//         "files": [
//           { "file": "firm.dfu", "image": 0, "alternate": 0, "bytes": 262144,
//             "erased": true, "written": true,
//             "sectors_erased": 6, "sectors_unchanged": 0, "sectors_not_erasable": 0,
//             "bytes_written": 262144, "bytes_unchanged": 0, "bytes_verified": 262144,
//             "unverified_reason": null } ] } ] }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/device_report.h"

namespace kvxflash {

struct RunFacts {
    bool verify = true;
    std::optional<int> exitStatus;  // nothing while the run goes on
    bool interrupted = false;
    std::string error;
};

std::string ReportJson(const std::vector<DeviceReport>& devices, const RunFacts& run);

// Replaces `path` in one step (a temporary file beside it, then a rename),
// so a reader never sees half a report. False, with the reason, on failure.
bool WriteReportFile(const std::string& path, const std::string& text, std::string* why);

}  // namespace kvxflash
