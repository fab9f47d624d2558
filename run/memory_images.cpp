#include "run/memory_images.h"

#include <map>
#include <utility>

#include "dfulib/reason_format.h"
#include "run/library_failure.h"

namespace run {

using dfulib::Failure;
using dfulib::FailureKind;
using dfulib::ImageHandle;
using dfulib::kResultOk;

namespace {

// A duplicate of `source`, owned; empty when the library refuses.
ImageCopy Duplicate(dfulib::DfuLibraryApi& dfu, ImageHandle source) {
    ImageHandle copy = 0;
    if (dfu.DFUFILES_DuplicateImage(source, &copy) != kResultOk) return {};
    return ImageCopy(dfu, copy);
}

// Which two of a memory's images set byte `address` differently: the first
// pair whose merge alone is refused.
std::string OverlapSentence(dfulib::DfuLibraryApi& dfu, const std::vector<RunImage>& images,
                            const PlannedMemory& memory, std::uint32_t address) {
    for (std::size_t a = 0; a < memory.images.size(); ++a) {
        for (std::size_t b = a + 1; b < memory.images.size(); ++b) {
            const RunImage& first = images[memory.images[a]];
            const RunImage& second = images[memory.images[b]];
            // Each pair gets a fresh copy, because a merge changes its target and data from an
            // earlier probe would blur which two images clash.
            ImageCopy probe = Duplicate(dfu, first.image);
            if (!probe) continue;
            const bool clash = dfu.MergeImage(probe.get(), second.image) != kResultOk;
            const std::uint32_t at = dfu.LastFailure().detail.address.value_or(address);
            if (clash)
                return dfulib::Printf("%s and %s set byte 0x%08X to different values", first.name.c_str(),
                                      second.name.c_str(), at);
        }
    }
    // Reached when no pair was refused by itself, for instance because the probes could not be
    // copied; the sentence then names only the memory.
    return dfulib::Printf("the images for memory %u set byte 0x%08X to different values", memory.entry, address);
}

// The memory's images as one: the first image itself, or a merge of all of
// them held in `merged`.
std::optional<Failure> MergeMemory(dfulib::DfuLibraryApi& dfu, const std::vector<RunImage>& images,
                                   const PlannedMemory& memory, ImageCopy* merged, ImageHandle* source) {
    const RunImage& first = images[memory.images.front()];
    *source = first.image;
    // A lone image needs no merge: `source` stays the caller's own handle and `merged` stays
    // empty.
    if (memory.images.size() == 1) return std::nullopt;
    *merged = Duplicate(dfu, first.image);
    if (!*merged)
        return Failure{FailureKind::Other, first.name + ": " + LibraryFailure(dfu, "cannot be copied").sentence};
    for (std::size_t k = 1; k < memory.images.size(); ++k) {
        if (dfu.MergeImage(merged->get(), images[memory.images[k]].image) == kResultOk) continue;
        // The reason is fetched before OverlapSentence runs, since its probing makes further
        // library calls that can replace the last failure.
        const Failure why = LibraryFailure(dfu, "cannot be planned together");
        if (why.kind != FailureKind::Overlap)
            return Failure{why.kind, images[memory.images[k]].name + ": " + why.sentence, why.detail};
        const std::uint32_t address = why.detail.address.value_or(0);
        // Image k was refused by the merge of all images before it, so its partner is still
        // unknown. With A, B and C where only B and C clash, A+B succeeds, adding C fails, and the
        // pair search ends at B and C.
        return Failure{FailureKind::Overlap, OverlapSentence(dfu, images, memory, address),
                       dfulib::FailureDetail::At(address)};
    }
    *source = merged->get();
    return std::nullopt;
}

}  // namespace

std::optional<Failure> PlanMemoryImages(dfulib::DfuLibraryApi& dfu, const Device& device,
                                        const std::vector<RunImage>& images,
                                        const std::vector<std::uint32_t>& operations,
                                        std::vector<MemoryImages>* memories) {
    std::map<std::uint32_t, std::vector<std::size_t>> byEntry;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const RunImage& image = images[i];
        if (device.map == nullptr || image.entry >= device.count)
            return Failure{FailureKind::Other, image.name + ": " + device.NoMemory(image.entry)};
        byEntry[image.entry].push_back(i);
    }
    for (auto& [entry, members] : byEntry) {
        MemoryImages& planned = memories->emplace_back();
        PlannedMemory& memory = planned.memory;
        memory.entry = entry;
        memory.alternate = dfulib::AlternateOf(device.map[entry]);
        memory.images = std::move(members);
        ImageCopy merged;
        ImageHandle source = 0;
        if (std::optional<Failure> refused = MergeMemory(dfu, images, memory, &merged, &source)) return refused;
        const std::string name = memory.images.size() > 1 ? "the images for memory " + std::to_string(entry)
                                                          : images[memory.images.front()].name;
        for (const std::uint32_t operation : operations) {
            ImageCopy& copy = planned.copies.emplace_back(Duplicate(dfu, source));
            if (!copy)
                return Failure{FailureKind::Other, name + ": " + LibraryFailure(dfu, "cannot be copied").sentence};
            if (dfu.DFUFILES_FilterImageForOperation(copy.get(), &device.map[entry], operation, 0) != kResultOk) {
                const Failure why = LibraryFailure(dfu, "the device's memory cannot take it");
                return Failure{why.kind, name + ": " + why.sentence, why.detail};
            }
        }
        memory.bytes = dfu.DFUFILES_GetImageSize(planned.copies.front().get());
    }
    return std::nullopt;
}

}  // namespace run
