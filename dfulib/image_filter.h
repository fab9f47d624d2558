// Fitting an image to one memory-map entry for the erase or the write pass.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dfulib/image.h"
#include "dfulib/records.h"

namespace dfulib {

// The plan of one pass over `sectors` (any order; they must not overlap):
// - kOperationErase: every erasable sector that any element touches, each
//   once, ascending; computed over all elements before anything is erased,
//   so two elements in one sector never erase each other's data.
// - kOperationUpgrade: the elements' data as ascending, disjoint runs, one
//   per stretch of contiguous bytes, however many elements and sectors the
//   stretch spans.
// Nothing is dropped: a byte outside every writable sector makes both plans
// unusable (the erase plan too, so a device is never erased for data its
// write pass would refuse), and the erase plan is also unusable when a byte
// lies in a sector that cannot be erased. Elements that overlap each other
// make both unusable: which of the two bytes to write is unknowable.
// An unusable plan carries no work and a reason naming the first fault.
ImagePlan PlanPass(std::span<const ImageElement> elements, std::span<const MemorySector> sectors,
                   std::uint32_t operation, std::uint8_t alternate, std::string_view areaName);

// DFUFILES_GetImageSize: for an image filtered for the write pass, the bytes
// that pass writes (0 when its plan is unusable); for any other image the
// data bytes of its elements.
std::uint32_t ImageSize(const Image& image);

}  // namespace dfulib
