#include <algorithm>
#include <utility>

#include "run/library_failure.h"
#include "run/runs.h"

namespace run {

using dfulib::FailureKind;

bool ReadRun::Plan(const Device& device, ReadJob job) {
    leftOut_.clear();
    if (!Begin(device.path, dfulib::kOperationUpload)) return false;
    PassPlan plan;
    for (const std::uint32_t entry : job.entries) {
        if (device.map == nullptr || entry >= device.count)
            return Refuse(dfulib::kOperationUpload, {FailureKind::Other, device.NoMemory(entry)});
        dfulib::ImageHandle planned = 0;
        std::string leftOut;
        if (dfu().PlanRead(&device.map[entry], job.range.address, job.range.length, &planned, &leftOut) !=
            dfulib::kResultOk) {
            leftOut_.push_back({entry, LibraryFailure(dfu(), "cannot be read").sentence});
            continue;
        }
        if (planned == 0) continue;  // nothing of it lies in the range
        if (!leftOut.empty()) leftOut_.push_back({entry, leftOut});
        PlannedMemory& memory = plan.memories.emplace_back();
        memory.entry = entry;
        memory.alternate = dfulib::AlternateOf(device.map[entry]);
        memory.bytes = dfu().DFUFILES_GetImageSize(planned);
        PlannedPass& upload = memory.passes.emplace_back();
        upload.operation = dfulib::kOperationUpload;
        upload.image = {dfu(), planned};
        // A memory the device will not read is the read-out's answer: the
        // other memories are still read.
        upload.answers = {FailureKind::Locked, FailureKind::Unsupported};
        upload.handsOverBytes = true;
    }
    if (!plan.memories.empty()) {
        Start(std::move(plan));
        return true;
    }
    std::string sentence = "nothing can be read";
    for (const LeftOutMemory& m : leftOut_) sentence += "; memory " + std::to_string(m.entry) + ": " + m.why;
    if (leftOut_.empty()) sentence = "no memory of the device lies in the range";
    return Refuse(dfulib::kOperationUpload, {FailureKind::Unsupported, std::move(sentence)});
}

ReadResult ReadRun::Result() const {
    ReadResult result = ResultOf<ReadResult>(End());
    result.leftOut = leftOut_;
    for (const PlannedMemory& memory : Memories()) {
        const PassRecord& upload = memory.passes[0].did;
        result.memories.push_back({memory.entry, memory.alternate, memory.bytes, upload.done, upload.answer});
    }
    // A run that ended any other way keeps the kind ResultOf gave it, with the memories listed so
    // far as they got.
    if (End().kind != RunEnd::Kind::Done) return result;
    if (std::any_of(result.memories.begin(), result.memories.end(), [](const MemoryReadOut& m) { return m.read; })) {
        result.kind = ReadResult::Kind::Read;
        return result;
    }
    // One locked memory decides the kind, while the sentence is the first memory's. front() is
    // valid because Plan never starts a run without a memory.
    const bool locked = std::any_of(result.memories.begin(), result.memories.end(), [](const MemoryReadOut& m) {
        return m.unread && m.unread->kind == FailureKind::Locked;
    });
    result.kind = ReadResult::Kind::Failed;
    result.failed.failure = {locked ? FailureKind::Locked : FailureKind::Unsupported,
                             "nothing could be read: " +
                                 (result.memories.front().unread ? result.memories.front().unread->sentence
                                                                 : std::string())};
    result.failed.memory = 0;
    dfulib::FreshOperationContext(DevicePath(), dfulib::kOperationUpload, 0, &result.failed.record);
    result.failed.record.ErrorCode = dfulib::kResultUnsupported;
    return result;
}

// A second call for the same memory gives an empty list, as does an index past the end. Result
// does not use these bytes, so it can be asked before or after.
std::vector<dfulib::ImageElement> ReadRun::TakeBytes(std::size_t memory) {
    return memory < Memories().size() ? std::exchange(memories()[memory].passes[0].did.bytes, {})
                                      : std::vector<dfulib::ImageElement>{};
}

}  // namespace run
