// Container files and images: DFUFILES_*.
//
// Result codes:
//   kResultOk            success
//   kResultBadParameter  a null output, an unknown or stale handle, an image
//                        index past the file's targets, a null memory-map
//                        entry or one whose sectors the library does not hold
//   kResultUnexpected    the file cannot be read (missing, not a regular
//                        file, an I/O error)
//   kResultDfuError      the file was read but is not a valid container;
//                        the reason goes to the diagnostic sink
// Outputs are written only on success, so a failed call never overwrites a
// handle the caller still owns.
#include <cstring>
#include <string>

#include "dfulib/file_state.h"
#include "dfulib/image_filter.h"
#include "dfulib/library.h"
#include "dfulib/read_plan.h"
#include "dfulib/reason_format.h"

namespace dfulib {

DfuResult Library::DFUFILES_OpenExistingDFUFile(const char* path, FileHandle* phFile, std::uint16_t* pVid,
                                                std::uint16_t* pPid, std::uint16_t* pBcd,
                                                std::uint8_t* pnImages) {
    if (path == nullptr || phFile == nullptr) return Refuse(kResultBadParameter, "DFUFILES_OpenExistingDFUFile: a null argument");
    DfuFile file;
    std::string why;
    // The file is read and checked before the table's mutex is taken, so a slow disk does not
    // block work on other open files.
    switch (ReadDfuFile(path, &file, &why)) {
        case DfuFileRead::kOk:
            break;
        case DfuFileRead::kUnreadable:
            return Refuse(kResultUnexpected, std::string("DFU file ") + path + ": " + why);
        case DfuFileRead::kRejected:
            return Refuse(kResultDfuError, std::string("DFU file ") + path + ": " + why);
    }
    if (pVid) *pVid = file.idVendor;
    if (pPid) *pPid = file.idProduct;
    if (pBcd) *pBcd = file.bcdDevice;
    if (pnImages) *pnImages = static_cast<std::uint8_t>(file.targets.size());

    std::lock_guard lock(files_->mutex);
    FileHandle handle = 0;
    // The low 24 bits of the counter wrap, so a number may come round again, and the loop skips
    // those whose file is still open. For example, a counter at 0x00FFFFFF steps to 0x01000000,
    // which is masked to 0 and gives 0xF1000000.
    do {
        handle = 0xF1000000u | (++files_->next & 0x00FFFFFFu);
    } while (files_->files.contains(handle));
    files_->files.emplace(handle, std::move(file));
    *phFile = handle;
    return kResultOk;
}

DfuResult Library::DFUFILES_ReadImageFromDFUFile(FileHandle hFile, std::uint32_t index, ImageHandle* phImage) {
    if (phImage == nullptr) return Refuse(kResultBadParameter, "DFUFILES_ReadImageFromDFUFile: a null argument");
    Image image;
    std::size_t targetCount = 0;
    bool known = false;
    {
        // The target is copied while the lock keeps the file from being closed. The image then has
        // its own elements and stays usable after DFUFILES_CloseDFUFile.
        std::lock_guard lock(files_->mutex);
        auto it = files_->files.find(hFile);
        known = it != files_->files.end();
        if (known) {
            const auto& targets = it->second.targets;
            // Kept for the refusal below, which is built after the lock is released, when the file
            // may already be gone.
            targetCount = targets.size();
            if (index < targetCount) {
                const DfuTarget& target = targets[index];
                image.alternate = target.alternate;
                image.named = target.named;
                image.targetName = target.name;
                image.elements = target.elements;
            }
        }
    }
    // The sink runs outside the lock: it may call back into the library.
    if (!known) return FileUnknown(hFile);
    // Indexes start at 0, so a file with 2 targets accepts 0 and 1 and refuses 2.
    if (index >= targetCount)
        return Refuse(kResultBadParameter, "DFU file: image " + std::to_string(index) + ": expected an index below " +
                                               std::to_string(targetCount) + " (its number of targets)");
    *phImage = images_.Add(std::move(image));
    return kResultOk;
}

DfuResult Library::DFUFILES_GetImageAlternate(ImageHandle hImage, std::uint8_t* pAlternate) {
    if (pAlternate == nullptr) return Refuse(kResultBadParameter, "DFUFILES_GetImageAlternate: a null argument");
    std::uint8_t alternate = 0;
    // With does not run the lambda for an unknown handle, so the value goes through a local and
    // the caller's byte is written only once the image was found.
    if (!images_.With(hImage, [&](Image& image) { alternate = image.alternate; })) return ImageUnknown(hImage);
    *pAlternate = alternate;
    return kResultOk;
}

DfuResult Library::DFUFILES_CloseDFUFile(FileHandle hFile) {
    bool closed = false;
    {
        std::lock_guard lock(files_->mutex);
        // erase returns 0 for a handle that is not in the table, so closing twice is refused.
        // FileUnknown is called after the lock is released because it reaches the sink.
        closed = files_->files.erase(hFile) == 1;
    }
    return closed ? kResultOk : FileUnknown(hFile);
}

DfuResult Library::DFUFILES_DuplicateImage(ImageHandle hSource, ImageHandle* phCopy) {
    if (phCopy == nullptr) return Refuse(kResultBadParameter, "DFUFILES_DuplicateImage: a null argument");
    const std::optional<ImageHandle> copy = images_.Duplicate(hSource);
    if (!copy) return ImageUnknown(hSource);
    *phCopy = *copy;
    return kResultOk;
}

// flags is reserved (callers pass 0) and not examined. Returns
// kResultBadParameter when the plan came out unusable. A call that fails on a
// known image still replaces its plan with an unusable one, so a copy that
// was filtered before can never be launched with a stale plan.
DfuResult Library::DFUFILES_FilterImageForOperation(ImageHandle hImage, const MemoryMap* pEntry,
                                                    std::uint32_t operation, std::uint32_t /*flags*/) {
    // Stays empty both for a null entry and for one whose key or count does not resolve; the
    // lambda below tells the two apart when it words the reason.
    std::optional<std::vector<MemorySector>> sectors;
    std::string area;
    std::uint8_t alternate = 0;
    if (pEntry != nullptr) {
        sectors = sectorTables_.Resolve(*pEntry);
        // The entry is the caller's memory and its Name may fill the field without a NUL, so the
        // length is bounded by the field.
        area.assign(pEntry->Name, strnlen(pEntry->Name, sizeof pEntry->Name));
        alternate = AlternateOf(*pEntry);
    }
    DfuResult result = kResultOk;
    std::string reason;
    // Runs under the image store's mutex, which is not recursive. The outcome is therefore carried
    // out in `result` and `reason`, and Refuse is called afterwards: a sink that called back into
    // the images from in here would deadlock.
    const bool known = images_.With(hImage, [&](Image& image) {
        if (!sectors) {
            image.plan = ImagePlan{};
            // The unusable plan keeps the operation only if it is erase or upgrade; for any other
            // it records 0.
            image.plan.operation =
                operation == kOperationErase || operation == kOperationUpgrade ? operation : 0;
            image.plan.alternate = alternate;
            image.plan.usable = false;
            image.plan.reason = pEntry == nullptr
                                    ? "memory-map entry: expected one, found none"
                                    : "memory-map entry '" + area +
                                          "': expected sectors the library holds, found an unknown key "
                                          "or count (mapping destroyed?)";
            result = kResultBadParameter;
        } else {
            // Replaces the whole plan, so sectors excluded or marked blank in an earlier one are
            // forgotten and must be set again after filtering.
            image.plan = PlanPass(image.elements, *sectors, operation, alternate, area);
            if (!image.plan.usable) result = kResultBadParameter;
        }
        reason = image.plan.reason;
    });
    // An unknown image is reported ahead of a bad memory-map entry, since the lambda did not run
    // and `result` still says kResultOk.
    if (!known) return ImageUnknown(hImage);
    if (result != kResultOk) return Refuse(result, "filter: " + reason);
    return result;
}

DfuResult Library::MergeImage(ImageHandle hInto, ImageHandle hFrom) {
    // Copied before With is entered, because a second lookup under the store's lock would
    // deadlock. It also lets both handles name the same image.
    std::optional<Image> from = images_.Copy(hFrom);
    if (!from) return ImageUnknown(hFrom);
    std::optional<std::uint32_t> conflict;
    const bool known = images_.With(hInto, [&](Image& into) {
        // The merge works on a copy, so a conflict found halfway leaves the target image and its
        // plan as they were.
        std::vector<ImageElement> merged = into.elements;
        conflict = MergeElements(merged, from->elements);
        if (conflict) return;
        into.elements = std::move(merged);
        // The old plan was made from the elements before the merge, so the image has to be
        // filtered again before a launch.
        into.plan = ImagePlan{};
    });
    if (!known) return ImageUnknown(hInto);
    if (!conflict) return kResultOk;
    const std::string sentence = Printf("two images set byte 0x%08X to different values", *conflict);
    // Does the two steps of Refuse by hand, because this failure also carries the conflicting
    // address as its detail.
    Diagnose(sentence);
    RememberFailure(Failure{FailureKind::Overlap, sentence, FailureDetail::At(*conflict)});
    return kResultBadParameter;
}

DfuResult Library::ExcludeSectors(ImageHandle hImage, const std::uint32_t* pAddresses, std::uint32_t count) {
    // A null list is accepted with a count of 0: the span is then empty.
    if (pAddresses == nullptr && count > 0) return Refuse(kResultBadParameter, "ExcludeSectors: a null argument");
    bool filtered = true;
    const bool known = images_.With(hImage, [&](Image& image) {
        // Sectors are left out of a finished write plan, so filtering for kOperationUpgrade must
        // come first; an erase plan or an unusable one is refused unchanged.
        filtered = image.plan.operation == kOperationUpgrade && image.plan.usable;
        // The namespace is spelled out because the plain name would find this member function and
        // not the free one.
        if (filtered) dfulib::ExcludeSectors(image.plan, std::span(pAddresses, count));
    });
    if (!known) return ImageUnknown(hImage);
    if (!filtered) return Refuse(kResultBadParameter, "ExcludeSectors: the image is not filtered for the write pass");
    return kResultOk;
}

// Passes what an erase pass found blank on to the write plan. The order is: run the erase, filter
// the image for writing, then call this with the erase's summary.
DfuResult Library::MarkBlankSectors(ImageHandle hImage, const PassSummary& erase) {
    bool filtered = true;
    const bool known = images_.With(hImage, [&](Image& image) {
        filtered = image.plan.operation == kOperationUpgrade && image.plan.usable;
        if (filtered) dfulib::MarkBlankSectors(image.plan, erase.blankSectors, erase.blankHeld);
    });
    if (!known) return ImageUnknown(hImage);
    if (!filtered)
        return Refuse(kResultBadParameter, "MarkBlankSectors: the image is not filtered for the write pass");
    return kResultOk;
}

DfuResult Library::PlanRead(const MemoryMap* pEntry, std::uint32_t address, std::uint64_t length,
                           ImageHandle* phImage, std::string* pLeftOut) {
    if (pEntry == nullptr || phImage == nullptr) return Refuse(kResultBadParameter, "PlanRead: a null argument");
    const std::optional<std::vector<MemorySector>> sectors = sectorTables_.Resolve(*pEntry);
    const std::string area(pEntry->Name, strnlen(pEntry->Name, sizeof pEntry->Name));
    if (!sectors)
        return Refuse(kResultBadParameter, "memory-map entry '" + area +
                                               "': expected sectors the library holds, found an unknown key or "
                                               "count (mapping destroyed?)");
    ReadPlan read = dfulib::PlanRead(*sectors, address, length, AlternateOf(*pEntry), area, kMaxDfuFileSize);
    // Set before the empty-range return, so the caller also learns what was left out when nothing
    // is there to read.
    if (pLeftOut) *pLeftOut = read.leftOut;
    // An empty range is a success without an image: the handle is set to 0, which the caller must
    // check before launching an upload.
    if (read.nothingInRange) {
        *phImage = 0;
        return kResultOk;
    }
    if (!read.plan.usable) return Refuse(kResultBadParameter, read.plan.reason, FailureKind::Unsupported);
    // This image has a plan but no elements; the bytes read by the upload pass are fetched with
    // TakeUpload and are not put into it here.
    Image image;
    image.alternate = AlternateOf(*pEntry);
    image.named = true;
    image.targetName = area;
    image.plan = std::move(read.plan);
    *phImage = images_.Add(std::move(image));
    return kResultOk;
}

DfuResult Library::PlanPartition(std::uint32_t operation, std::uint8_t alternate,
                                 std::shared_ptr<const ByteSource> bytes, std::shared_ptr<ByteSink> into,
                                 ImageHandle* phImage) {
    if (phImage == nullptr) return Refuse(kResultBadParameter, "PlanPartition: a null argument");
    if (!IsPartitionPass(operation))
        return Refuse(kResultBadParameter, "operation " + std::to_string(operation) + " is not a partition pass");
    const bool takesBytes = operation == kOperationPartitionWrite || operation == kOperationPartitionCompare;
    if (takesBytes != (bytes != nullptr) || (operation == kOperationPartitionRead) != (into != nullptr))
        return Refuse(kResultBadParameter, "PlanPartition: the streams do not fit partition pass " +
                                               std::to_string(operation));
    if (bytes && (bytes->Size() == 0 || bytes->Size() > 0xFFFFFFFFu))
        return Refuse(kResultBadParameter,
                      bytes->Size() == 0 ? std::string("the file is empty")
                                         : "the file holds " + std::to_string(bytes->Size()) +
                                               " bytes; a partition takes at most 4 GiB - 1 here",
                      FailureKind::Unsupported);
    Image image;
    image.alternate = alternate;
    image.plan.operation = operation;
    image.plan.alternate = alternate;
    image.plan.partition = PartitionPlan{std::move(bytes), std::move(into)};
    *phImage = images_.Add(std::move(image));
    return kResultOk;
}

// An unknown handle gives 0 and records no failure, so LastFailure says nothing new about it.
std::uint32_t Library::DFUFILES_GetImageSize(ImageHandle hImage) {
    std::uint32_t size = 0;
    images_.With(hImage, [&](Image& image) { size = ImageSize(image); });
    return size;
}

DfuResult Library::DFUFILES_DestroyImage(ImageHandle* phImage) {
    if (phImage == nullptr) return Refuse(kResultBadParameter, "DFUFILES_DestroyImage: a null argument");
    // The caller's handle is cleared only when the image was removed; a refused handle keeps its
    // value.
    if (!images_.Remove(*phImage)) return ImageUnknown(*phImage);
    *phImage = 0;
    return kResultOk;
}

// Goes through Refuse and so may run the sink; call it with no lock held.
DfuResult Library::FileUnknown(FileHandle hFile) const {
    return Refuse(kResultBadParameter, Printf("no open DFU file with handle 0x%08X (closed already?)", hFile));
}

DfuResult Library::ImageUnknown(ImageHandle hImage) const {
    return Refuse(kResultBadParameter, Printf("no image with handle 0x%08X (released already?)", hImage));
}

}  // namespace dfulib
