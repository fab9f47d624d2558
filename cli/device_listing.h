// `kvx-flash list`: one block per DFU-mode interface, in the backend's
// order, separated by blank lines, each named by bus location and serial
// ("-" when the device has none; the path line only with -v):
//
//   1-2 000000000001
//     path       \\?\usb#vid_1209&pid_2f00#1-2#{3fe809ab-fb91-4cb5-a643-69670d52366e}
//     id         1209:2f00, bcdDevice 0x2200
//     product    kvx simulator, DFU in FS Mode
//     DFU        version 0x011a, interface 0, transfer size 2048, can download, upload, detach
//     alt 0      ostrel
//                0x08000000  4 x 16 KiB  rew
//                0x08010000  1 x 64 KiB  rew
//
// Layout lines group sectors that follow one another with the same size and
// flags: r readable, e erasable, w writable, '-' where a flag is missing. A
// device that cannot be read shows what its path tells (location, ids) and
// the reason; an alternate setting whose layout cannot be read shows why.
//
// `list --json` prints the same as one JSON array, paths included:
//   [ { "path": "...", "location": "1-2", "vid": "1209", "pid": "2f00",
//       "bcd_device": "2200", "manufacturer": "...", "product": "...",
//       "serial": "000000000001", "dfu_version": "011a", "interface": 0,
//       "transfer_size": 2048, "can_upload": true, "error": null,
//       "alternates": [ { "alternate": 0, "name": "ostrel", "error": null,
//           "sectors": [ { "start": "0x08000000", "count": 4, "size": 16384,
//                          "flags": "rew" } ] } ] } ]
// A device that cannot be read has its path's location and ids, "error"
// and no more; --match limits either form to the devices it names.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/command_line.h"
#include "dfulib/failure.h"

namespace dfulib {
class UsbBackend;
}

namespace kvxflash {

// Lists every DFU-mode interface --match names on `out` (or says there is
// none), as a block each or, with --json, as one array; -v shows the paths.
// Answers 0.
int RunList(dfulib::UsbBackend& backend, std::ostream& out, const Options& options);

// What a person can do about a failure to reach a device, or empty.
std::string FailureHint(dfulib::FailureKind kind);

}  // namespace kvxflash
