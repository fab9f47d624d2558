// The plan of a read-out: which bytes of one memory the upload pass reads.
//
// A read-out is for putting a unit back as it was, so it holds what a write
// can put back: the bytes of the range that lie in sectors both readable and
// writable. Sectors in the range that are not readable, or readable but not
// writable (a write could not restore them, and would refuse the file that
// held them), are left out and named, as stretches with their reason.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dfulib/image.h"
#include "dfulib/records.h"

namespace dfulib {

struct ReadPlan {
    ImagePlan plan;       // operation kOperationUpload; unusable when nothing can be read
    bool nothingInRange = false;  // no sector of the memory lies in the range (the plan is unusable)
    std::string leftOut;  // "0x1FFF0000-0x1FFF77FF read-only; ..." or empty
};

// [address, address + length) of the memory `areaName` with `sectors` (any
// order; overlapping sectors make the plan unusable). A plan of more than
// maxBytes is unusable too: a container file could not hold it.
ReadPlan PlanRead(std::span<const MemorySector> sectors, std::uint32_t address, std::uint64_t length,
                  std::uint8_t alternate, std::string_view areaName, std::uint64_t maxBytes);

}  // namespace dfulib
