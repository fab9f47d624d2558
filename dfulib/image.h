// An image held by the library: the elements of one container target, and,
// once filtered for a pass against a memory-map entry, the plan of that pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dfulib {

struct ImageElement {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
};

// What one pass does. Filtering fixes it; a launch copies it, so a pass
// never reads an image the window may release meanwhile.
struct ImagePlan {
    std::uint32_t operation = 0;  // 0 until filtered; kOperationErase or kOperationUpgrade
    std::uint8_t alternate = 0;   // alternate setting of the entry it was filtered against
    bool usable = true;           // false: a launch is refused with kResultBadParameter
    std::string reason;           // why it is unusable, for the failure's diagnostics
    // Erase pass: the start address of every sector to erase, ascending, each once.
    std::vector<std::uint32_t> eraseAddresses;
    // Write pass: contiguous runs of data inside writable sectors, ascending and
    // disjoint; the pass sets the address pointer once per run and cuts the
    // run into blocks of the device's transfer size.
    std::vector<ImageElement> writeRuns;
};

struct Image {
    std::uint8_t alternate = 0;
    bool named = false;
    std::string targetName;
    std::vector<ImageElement> elements;
    ImagePlan plan;
};

}  // namespace dfulib
