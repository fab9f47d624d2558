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
//                                      written + unchanged = bytes once done, each byte
//                                      counted once however often it was sent
//         "sectors_erased": 6, "sectors_unchanged": 0, "sectors_blank": 0,
//         "sectors_rewritten": 0,      erased after a refused write, of sectors_erased;
//                                      blank: found blank and written without an erase
//         "verified": true,            every byte read back equal
//         "unverified_reason": null,   why not, when the library says
//         "started": false,            the new firmware was seen to start (the settle rule)
//         "came_back_as": null,        the interface the unit came back as after its start
//         "switched_from": null,       a unit that ran its application: {"path", "vid",
//                                      "pid", "ms": DETACH to its arrival in DFU mode}
//         "files": [
//           { "file": "firm.dfu", "image": 0, "alternate": 0, "bytes": 262144,
//             "erased": true, "written": true,
//             "sectors_erased": 6, "sectors_unchanged": 0, "sectors_blank": 0,
//             "sectors_rewritten": 0, "sectors_not_erasable": 0,
//             "bytes_written": 262144, "bytes_unchanged": 0, "bytes_verified": 262144,
//             "unverified_reason": null,
//             "partition": null,       a plain DFU device's partition ("u-boot")
//             "manifestation": null } ] } ] }
//                                      "manifested", "manifested at a USB reset",
//                                      "manifested, left by itself"; null when none
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/device_report.h"

namespace kvxflash {

// One --log line (no newline): what a service desk or a production line
// keeps of one device run, one JSON object per line, appended:
//
//   {"start": "2026-12-14T15:10:06.123Z", "end": "...",   UTC, ISO 8601
//    "program": "kvx-flash", "version": "0.94.0",
//    "location": "1-4.2", "serial": "000000000001", "vid": "1209", "pid": "2f00",
//    "dfu_version": "011a", "path": "\\?\usb#...",
//    "files": [{"path": "/srv/fw/firm.dfu", "size": 263427, "sha256": "..."}],
//    "bytes": 262144, "bytes_written": 262144, "bytes_skipped": 0, "bytes_verified": 262144,
//    "sectors_erased": 6, "sectors_skipped": 0, "sectors_blank": 0, "sectors_rewritten": 0,
//    "verified": true,                         the figures as in the --json report
//    "result": "ok", "reason": null, "started": false, "came_back_as": null,
//    "switched_from": null,
//    "partitions": [{"file": "u-boot.bin", "alternate": 0, "partition": "u-boot",
//                    "manifestation": "manifested"}]}      plain DFU devices only
std::string LogLineJson(const DeviceReport& device);

// "2026-12-14T15:10:06.123Z"
std::string IsoTime(std::chrono::system_clock::time_point time);

struct RunFacts {
    bool verify = true;
    std::optional<int> exitStatus;  // nothing while the run goes on
    bool interrupted = false;
    std::string error;
};

std::string ReportJson(const std::vector<DeviceReport>& devices, const RunFacts& run);

}  // namespace kvxflash
