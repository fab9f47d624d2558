// An image held by the library: the elements of one container target, and,
// once filtered for a pass against a memory-map entry, the plan of that pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dfulib/byte_stream.h"

namespace dfulib {

struct ImageElement {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
};

// A sector of the memory map that a pass touches.
struct PlanSector {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint8_t flags = 0;  // kSectorReadable, kSectorErasable, kSectorWritable
};

// A stretch of memory the upload pass reads.
struct PlanRange {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// A partition pass's plan: a partition of a plain DFU device has no
// addresses and is written and read from its first byte, as a stream.
struct PartitionPlan {
    std::shared_ptr<const ByteSource> bytes;  // write, compare: what the partition is to hold
    std::shared_ptr<ByteSink> into;            // read: where its bytes go
};

// What one pass does. Filtering fixes it; a launch copies it, so a pass
// never reads an image the window may release meanwhile. Both passes carry
// the same sectors and data: the erase pass needs the data to tell a sector
// that already holds it, the write pass the sectors to tell which blocks can
// be read back.
struct ImagePlan {
    std::uint32_t operation = 0;  // 0 until filtered; kOperationErase, kOperationUpgrade or kOperationUpload
    std::uint8_t alternate = 0;   // alternate setting of the entry it was filtered against
    bool usable = true;           // false: a launch is refused with kResultBadParameter
    std::string reason;           // why it is unusable, for the failure's diagnostics
    // Every sector the data touches, ascending, each once; all writable.
    // The erase pass erases the erasable ones; the others are written
    // without an erase.
    std::vector<PlanSector> sectors;
    // The data as contiguous runs, ascending and disjoint; the write pass
    // sets the address pointer once per stretch it writes and cuts it into
    // blocks of the device's transfer size.
    std::vector<ImageElement> writeRuns;
    // Bytes taken out of the runs because their sectors already hold them
    // (ExcludeSectors): the write pass counts them as left unchanged.
    std::uint64_t excludedBytes = 0;
    // Write pass only: sectors the erase pass found blank and left unerased
    // (MarkBlankSectors), ascending, and the stretches of them that already
    // hold the image. The write pass leaves out the blocks that lie in
    // `held` whole; when the device refuses a write into one of these
    // sectors, it erases the sector and writes all of its data again.
    std::vector<std::uint32_t> blankSectors;
    std::vector<PlanRange> held;
    // Upload pass only (read_plan.h): what it reads, ascending and disjoint;
    // `sectors` then holds the sectors these lie in.
    std::vector<PlanRange> readRuns;
    // Partition passes only (PlanPartition).
    std::optional<PartitionPlan> partition;
};

struct Image {
    std::uint8_t alternate = 0;
    bool named = false;
    std::string targetName;
    std::vector<ImageElement> elements;
    ImagePlan plan;
};

}  // namespace dfulib
