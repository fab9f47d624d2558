// `kvx-flash unprotect`: the read protection of one device taken off, which
// makes the device erase its whole memory.
//
// Without --yes nothing is sent, not even a descriptor request: the command
// says what removing the protection costs and that --yes does it, and ends
// with 2.
//
// With --yes one device is chosen as write chooses one (device_choice.h,
// without --all: several and no selector is refused with their list, 2).
// First the first block of each memory is read, as below: a device that
// reads them all is not protected and is left alone (ok, "not
// read-protected: nothing sent", 0); one whose reads fail otherwise than by
// a refusal cannot be judged and is left alone too (failed, 1). Only a
// device that refuses a read gets the unprotect pass, through the run engine
// (run::UnprotectRun). A device that refuses (an error status, a
// stalled command) ends the command with the device's reason (1). One that
// took the command erases itself and resets; the command then waits, up to
// Environment::unprotectReturn, for a DFU-mode device with the same serial
// (at the same bus location when it has none), and reads the first block of
// its first sector a read-out can read through the library's upload pass
// (run::ReadRun), so that what it says is what it saw; a device
// that is back but cannot be read yet is read again until the wait is over.
// One result line, named
// by bus location and serial:
//   ok      back and readable (and whether that block reads as erased);
//   failed  back but still protected, back but unreadable for another
//           reason (that reason), or not back within the wait (replug it).
// Exit 0 only for ok. Ctrl-C before the command went out ends with nothing
// sent; after it the device erases itself whatever happens, and Ctrl-C only
// cuts the wait short (1 either way).
#pragma once

#include <iosfwd>

#include "cli/command_context.h"

namespace kvxflash {

// Without --yes: says why nothing is sent on `err` and answers 2. Called
// before USB is opened, so the answer does not depend on it.
int ExplainUnprotect(std::ostream& err);

// Refuses as ExplainUnprotect does without --yes.
int RunUnprotect(CommandContext& context);

}  // namespace kvxflash
