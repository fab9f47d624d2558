// The images of a write or a compare, planned per memory before anything
// touches the device.
//
// Every image bound for the same memory-map entry is planned together: the
// memories come in ascending entry order, and when several images go into
// one, their data are merged into one image first. Bytes two images set to
// different values refuse the plan (kind Overlap), naming both images and
// the address; an image for an entry the map lacks, or data the memory
// cannot take, refuse it too, each with its sentence. Then each memory gets
// one copy of its data per operation asked, filtered for that operation
// against its entry, in the order asked.
//
// Costs: a merge per extra image of a memory, a duplicate and a filter per
// copy; the merged image is released once its copies are made. The
// caller's images are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dfulib/dfu_library_api.h"
#include "run/image_copy.h"
#include "run/jobs.h"
#include "run/pass_plan.h"

namespace run {

struct MemoryImages {
    // Its entry, alternate setting and images; `bytes`: the size of the
    // first copy, as its pass is given it. No passes yet.
    PlannedMemory memory;
    std::vector<ImageCopy> copies;  // one per operation asked, in that order
};

// The memories of `images` on `device`; the refusal's failure instead when
// they cannot be planned.
std::optional<dfulib::Failure> PlanMemoryImages(dfulib::DfuLibraryApi& dfu, const Device& device,
                                                const std::vector<RunImage>& images,
                                                const std::vector<std::uint32_t>& operations,
                                                std::vector<MemoryImages>* memories);

}  // namespace run
