// Fitting an image to one memory-map entry for the erase or the write pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dfulib/image.h"
#include "dfulib/records.h"

namespace dfulib {

// The plan of one pass over `sectors` (any order; they must not overlap):
// every sector that any element touches, each once, ascending, and the
// elements' data as ascending, disjoint runs, one per stretch of contiguous
// bytes, however many elements and sectors the stretch spans. The erase set
// is computed over all elements before anything is erased, so two elements
// in one sector never erase each other's data.
// Nothing is dropped: a byte outside every writable sector makes the plan
// unusable, for the erase pass too, so a device is never erased for data its
// write pass would refuse. A writable sector that cannot be erased is written
// without an erase. Elements that overlap each other make the plan unusable:
// which of the two bytes to write is unknowable.
// An unusable plan carries no work and a reason naming the first fault.
ImagePlan PlanPass(std::span<const ImageElement> elements, std::span<const MemorySector> sectors,
                   std::uint32_t operation, std::uint8_t alternate, std::string_view areaName);

// What flash holds once erased.
inline constexpr std::uint8_t kErasedByte = 0xFF;

// What erase-then-write leaves in `out`, the bytes from `address` on: the
// runs' bytes where they cover it, the erased value elsewhere.
void ExpectedContent(std::span<const ImageElement> runs, std::uint32_t address, std::span<std::uint8_t> out);

// Adds `from` to `into` as ascending, disjoint runs: a byte both set to the
// same value is kept once; the first address where they set different
// values is returned, and `into` is then left as it was.
std::optional<std::uint32_t> MergeElements(std::vector<ImageElement>& into, std::span<const ImageElement> from);

// Takes the bytes that lie in the sectors starting at `addresses` out of a
// write plan's runs (and those sectors out of its sectors), counting them in
// excludedBytes: the erase pass found them already holding the image.
void ExcludeSectors(ImagePlan& plan, std::span<const std::uint32_t> addresses);

// Notes in a write plan the erasable sectors among `addresses` that the
// erase pass left unerased as blank (ImagePlan::blankSectors), and the parts
// of `held` that lie in them (ImagePlan::held, ascending, adjacent stretches
// joined). Addresses that are not erasable sectors of the plan are passed
// over.
void MarkBlankSectors(ImagePlan& plan, std::span<const std::uint32_t> addresses, std::span<const PlanRange> held);

// DFUFILES_GetImageSize: for an image filtered for the write pass, the bytes
// that pass writes (0 when its plan is unusable); for one planned for the
// upload pass, the bytes it reads; for any other image the data bytes of its
// elements.
std::uint32_t ImageSize(const Image& image);

}  // namespace dfulib
