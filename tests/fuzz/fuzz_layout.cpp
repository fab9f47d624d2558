// The memory-layout parser on arbitrary strings, then the pass filter
// against whatever it accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/image_filter.h"
#include "dfulib/memory_layout.h"
#include "plan_invariants.h"

using namespace dfulib;

// A broken rule aborts inside Require, which the fuzzer records as a crash. Returning 0 only means
// the input was handled, for refused and accepted texts alike.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    MemoryLayout layout;
    std::string why;
    if (!ParseMemoryLayout(text, &layout, &why)) {
        fuzz::Require(!why.empty());
        return 0;
    }
    fuzz::Require(layout.name.size() <= kMaxLayoutNameBytes);
    fuzz::Require(layout.sectors.size() <= kMaxLayoutSectors);
    // A sorted copy lets the overlap check compare neighbours only. The layout itself keeps the
    // parser's order, which the plans below are given.
    std::vector<MemorySector> sorted = layout.sectors;
    std::sort(sorted.begin(), sorted.end(),
              [](const MemorySector& a, const MemorySector& b) { return a.StartAddress < b.StartAddress; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const MemorySector& s = sorted[i];
        // The end is summed in 64 bits: a sector at 0xFFFFFC00 of 0x400 bytes ends at exactly 2^32
        // and passes, where a 32-bit sum would wrap to 0.
        fuzz::Require(s.Size > 0 && std::uint64_t{s.StartAddress} + s.Size <= (std::uint64_t{1} << 32));
        fuzz::Require(s.TypeFlags >= 1 && s.TypeFlags <= 7);
        if (i > 0) fuzz::Require(std::uint64_t{sorted[i - 1].StartAddress} + sorted[i - 1].Size <= s.StartAddress);
    }
    if (layout.sectors.empty()) return 0;

    // Elements around the first and the last sector, one crossing a boundary.
    const MemorySector& first = layout.sectors.front();
    const MemorySector& last = layout.sectors.back();
    std::vector<ImageElement> elements;
    elements.push_back({first.StartAddress, std::vector<std::uint8_t>(std::min<std::uint32_t>(first.Size, 64), 0xA5)});
    // The first test keeps the subtraction from wrapping below 0. With the last sector at
    // 0x08004000 the element covers 0x08003FF0 to 0x0800400F, 16 bytes on each side of the
    // boundary.
    if (last.StartAddress >= 16 && last.StartAddress - 16 > first.StartAddress + 64) {
        elements.push_back({last.StartAddress - 16, std::vector<std::uint8_t>(32, 0x5A)});
    }
    for (const std::uint32_t operation : {kOperationErase, kOperationUpgrade}) {
        const ImagePlan plan = PlanPass(elements, layout.sectors, operation, 0, layout.name);
        fuzz::CheckPlan(plan, elements, layout.sectors, operation);
    }
    return 0;
}
