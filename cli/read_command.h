// `kvx-flash read`: one device's memories into a new container file.
//
// The output is checked first (it must not exist; its folder must take a
// new file: 2 otherwise, with no device touched), then the device is chosen
// (device_choice.h; no --all: a read-out is one unit's) and read out through
// the run engine (device_job.h), with the progress and Ctrl-C of a write.
// The file holds one target per memory read, named as the device names the
// memory and set to its alternate setting, one element per stretch read,
// and the device's idVendor, idProduct and bcdDevice in its suffix, so
// `kvx-flash write` takes it back into that kind of device. It is made only
// when the read-out ended well, never replacing a file (report_file.h).
// What was left out (memories or sectors that cannot be read, or could not
// be written back) is named on the result line.
//
// Exit status as exit_status.h rules: 0 when something was read and saved;
// 1 when the device failed or went away, nothing could be read of what it
// offered, Ctrl-C ended the read, or the file could not be made; 2 for the
// usage faults above, several devices without a selector, an --alt the
// device lacks, or a range or memory with nothing to read (known from the
// memory map, before anything is read).
#pragma once

#include "cli/command_context.h"

namespace kvxflash {

int RunRead(CommandContext& context);

}  // namespace kvxflash
