// What each kind of work a pass does is expected to cost, so that Percent
// moves evenly whatever the mix: reading back a megabyte is quick next to
// writing it, and an erase costs a fixed part plus a part per byte. The
// figures are a 32-bit microcontroller's ROM loader on a full-speed bus, in
// milliseconds per KiB (1/1024 ms per byte); only their ratios matter.
#pragma once

#include <cstdint>

namespace dfulib {

// UPLOAD: about 1 MB/s on a full-speed bus.
constexpr std::uint64_t ReadCost(std::uint64_t bytes) { return bytes; }
// DNLOAD: a 100 ms poll time-out per 2 KiB block.
constexpr std::uint64_t WriteCost(std::uint64_t bytes) { return bytes * 50; }
// Sector erase: about 140 ms, plus 7 ms per KiB of the sector.
constexpr std::uint64_t EraseCost(std::uint64_t sectorBytes) { return 140 * 1024 + sectorBytes * 7; }

}  // namespace dfulib
