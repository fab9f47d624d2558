#include <algorithm>
#include <utility>

#include "run/library_failure.h"
#include "run/memory_images.h"
#include "run/runs.h"

namespace run {

using dfulib::FailureKind;
using dfulib::kResultOk;

namespace {

// The leave pass's copy: the image planned for alternate setting 0, whose
// lowest address is where the firmware starts, filtered as for writing.
std::optional<dfulib::Failure> PlanLeave(dfulib::DfuLibraryApi& dfu, const Device& device, const PassPlan& plan,
                                         PlannedPass* leave) {
    // The search goes by alternate setting, not by position: the job need not list that memory
    // first.
    const auto first = std::find_if(plan.memories.begin(), plan.memories.end(),
                                    [](const PlannedMemory& memory) { return memory.alternate == 0; });
    if (first == plan.memories.end())
        return dfulib::Failure{FailureKind::Other,
                               "starting the firmware needs an image for alternate setting 0, where it starts"};
    dfulib::ImageHandle copy = 0;
    // passes.back() is the write pass here, so this duplicates the write image and leaves the
    // original to its own pass. If duplicating fails, leave->image stays empty and the next test
    // ends in the same refusal without filtering.
    if (dfu.DFUFILES_DuplicateImage(first->passes.back().image.get(), &copy) == kResultOk) leave->image = {dfu, copy};
    if (!leave->image || dfu.DFUFILES_FilterImageForOperation(leave->image.get(), &device.map[first->entry],
                                                              dfulib::kOperationUpgrade, 0) != kResultOk)
        return dfulib::Failure{FailureKind::Other,
                               "the start address: " + LibraryFailure(dfu, "cannot be planned").sentence};
    leave->operation = dfulib::kOperationLeave;
    return std::nullopt;
}

}  // namespace

bool WriteRun::Plan(const Device& device, WriteJob job) {
    if (!Begin(device.path, dfulib::kOperationErase)) return false;
    std::vector<MemoryImages> planned;
    // The copies come back in the order the operations are asked for: copies[0] for writing,
    // copies[1] for erasing. The loop below attaches them the other way round, because the erase
    // pass runs first.
    if (std::optional<dfulib::Failure> refused = PlanMemoryImages(
            dfu(), device, job.images, {dfulib::kOperationUpgrade, dfulib::kOperationErase}, &planned))
        return Refuse(dfulib::kOperationErase, std::move(*refused));
    PassPlan plan;
    plan.pauseMs = job.pauseMs;
    for (MemoryImages& images : planned) {
        PlannedMemory& memory = plan.memories.emplace_back(std::move(images.memory));
        // The erase pass is filled in completely before the write pass is added, since growing the
        // list may move its elements and invalidate this reference.
        PlannedPass& erase = memory.passes.emplace_back();
        erase.operation = dfulib::kOperationErase;
        erase.image = std::move(images.copies[1]);
        PlannedPass& write = memory.passes.emplace_back();
        write.operation = dfulib::kOperationUpgrade;
        write.image = std::move(images.copies[0]);
        write.followsPrevious = true;
    }
    if (job.leave) {
        // PlanLeave reads plan.memories while it fills plan.closing, so it has to come after the
        // loop that builds the memories. On refusal the half-filled plan is dropped with this
        // scope.
        if (std::optional<dfulib::Failure> refused = PlanLeave(dfu(), device, plan, &plan.closing.emplace()))
            return Refuse(dfulib::kOperationErase, std::move(*refused));
    }
    Start(std::move(plan));
    return true;
}

WriteResult WriteRun::Result() const {
    WriteResult result = ResultOf<WriteResult>(End());
    for (const PlannedMemory& memory : Memories()) {
        const PassRecord& erase = memory.passes[0].did;
        const PassRecord& write = memory.passes[1].did;
        result.memories.push_back({memory.entry, memory.alternate, memory.images, memory.bytes, erase.done,
                                   write.done, erase.figures, write.figures});
    }
    if (End().kind != RunEnd::Kind::Done) return result;
    std::vector<std::string> reasons;
    for (const MemoryWritten& memory : result.memories) {
        if (memory.write.unverified.empty()) continue;
        if (result.unverifiedCause == dfulib::UnverifiedCause::None)
            result.unverifiedCause = memory.write.unverifiedCause;
        if (std::find(reasons.begin(), reasons.end(), memory.write.unverified) == reasons.end())
            reasons.push_back(memory.write.unverified);
    }
    result.kind = reasons.empty() ? WriteResult::Kind::Verified : WriteResult::Kind::Unverified;
    for (const std::string& reason : reasons) result.why += (result.why.empty() ? "" : "; ") + reason;
    if (result.kind == WriteResult::Kind::Verified && Closing()) {
        result.started = Closing()->done;
        result.notStarted = Closing()->why;
        result.notStartedOnRequest = Closing()->onRequest;
        result.cameBackAs = Closing()->figures.foundAs;
    }
    return result;
}

// The index is that of the memory, not of the pass, so the write copy is given whichever of its
// passes is current.
dfulib::ImageHandle WriteRun::WriteCopy() const {
    return Current() ? Memories()[*Current()].passes[1].image.get() : 0;
}

}  // namespace run
