// The three kinds of DFU device kvx-flash works with, told from the
// descriptors alone, and what a run of each needs of them:
//   Extended  DFU mode, DFU 0x011A..0x011F: memories with layouts, written
//             by address (memory maps, the erase and write passes);
//   Plain     DFU mode, DFU 1.0 or 1.1: partitions, one per alternate
//             setting, written and read from their first byte;
//   Runtime   a unit running its application: switched into DFU mode
//             (the detach run) before anything else is done to it.
#pragma once

#include <string>

#include "dfulib/device_info.h"
#include "run/jobs.h"

namespace kvxflash {

enum class DeviceKind { Extended, Plain, Runtime };

DeviceKind KindOf(const dfulib::DeviceInfo& info);

// A plain device's partitions, named by their interface strings.
run::PartitionDevice PartitionsOf(const std::string& path, const dfulib::DeviceInfo& info);

// The partition a person names: by its name as sent, or without the spaces
// some devices pad it with; null when none has it.
const run::Partition* PartitionNamed(const run::PartitionDevice& device, const std::string& name);

// "0 boot, 1 kernel, 2 data", for the sentences that say what a device has.
std::string PartitionList(const run::PartitionDevice& device);

}  // namespace kvxflash
