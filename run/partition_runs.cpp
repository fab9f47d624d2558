// The runs of a plain DFU device's partitions (runs.h).
#include <algorithm>
#include <utility>

#include "run/library_failure.h"
#include "run/runs.h"

namespace run {

using dfulib::FailureKind;

namespace {

// The partitions of `images`, each planned for `operation`: one memory a
// partition, in the order given; the refusal's failure instead.
std::optional<dfulib::Failure> PlanPartitions(dfulib::DfuLibraryApi& dfu, const PartitionDevice& device,
                                              const std::vector<PartitionImage>& images, std::uint32_t operation,
                                              PassPlan* plan) {
    for (std::size_t i = 0; i < images.size(); ++i) {
        const PartitionImage& image = images[i];
        const auto partition = std::find_if(device.partitions.begin(), device.partitions.end(),
                                            [&](const Partition& p) { return p.alternate == image.alternate; });
        if (partition == device.partitions.end())
            return dfulib::Failure{FailureKind::Other,
                                   image.name + ": the device has no alternate setting " + std::to_string(image.alternate)};
        for (const PlannedMemory& planned : plan->memories)
            if (planned.alternate == image.alternate)
                return dfulib::Failure{FailureKind::Overlap, image.name + " and " + images[planned.images.front()].name +
                                                                 " both go into partition " + partition->name};
        dfulib::ImageHandle handle = 0;
        if (dfu.PlanPartition(operation, image.alternate, image.bytes, nullptr, &handle) != dfulib::kResultOk)
            return dfulib::Failure{FailureKind::Other, image.name + ": " + LibraryFailure(dfu, "cannot be planned").sentence};
        PlannedMemory& memory = plan->memories.emplace_back();
        memory.entry = static_cast<std::uint32_t>(partition - device.partitions.begin());
        memory.alternate = image.alternate;
        memory.images = {i};
        memory.bytes = dfu.DFUFILES_GetImageSize(handle);
        PlannedPass& pass = memory.passes.emplace_back();
        pass.operation = operation;
        pass.image = {dfu, handle};
    }
    return std::nullopt;
}

}  // namespace

bool PartitionWriteRun::Plan(const PartitionDevice& device, PartitionWriteJob job) {
    if (!Begin(device.path, dfulib::kOperationPartitionWrite)) return false;
    if (job.images.size() > 1 && (device.attributes & dfulib::kAttrManifestationTolerant) == 0)
        return Refuse(dfulib::kOperationPartitionWrite,
                      {FailureKind::Unsupported,
                       "the device is not manifestation tolerant: it leaves DFU mode once it has taken a partition, "
                       "so a run writes one of its partitions"});
    PassPlan plan;
    if (std::optional<dfulib::Failure> refused =
            PlanPartitions(dfu(), device, job.images, dfulib::kOperationPartitionWrite, &plan))
        return Refuse(dfulib::kOperationPartitionWrite, std::move(*refused));
    if (job.leave) {
        dfulib::ImageHandle handle = 0;
        if (dfu().PlanPartition(dfulib::kOperationPartitionStart, plan.memories.front().alternate, nullptr, nullptr,
                                &handle) != dfulib::kResultOk)
            return Refuse(dfulib::kOperationPartitionWrite,
                          {FailureKind::Other, "the start: " + LibraryFailure(dfu(), "cannot be planned").sentence});
        plan.closing.emplace();
        plan.closing->operation = dfulib::kOperationPartitionStart;
        plan.closing->image = {dfu(), handle};
    }
    Start(std::move(plan));
    return true;
}

PartitionWriteResult PartitionWriteRun::Result() const {
    PartitionWriteResult result = ResultOf<PartitionWriteResult>(End());
    for (const PlannedMemory& memory : Memories()) {
        const PassRecord& write = memory.passes[0].did;
        result.partitions.push_back({memory.alternate, memory.images.front(), memory.bytes, write.done, write.figures});
        if (write.figures.start != dfulib::StartSeen::None) result.startSeen = write.figures.start;
        if (!write.figures.foundAs.empty()) result.cameBackAs = write.figures.foundAs;
    }
    if (End().kind != RunEnd::Kind::Done) return result;
    for (const PartitionWritten& partition : result.partitions) {
        if (partition.write.unverified.empty()) continue;
        if (result.unverifiedCause == dfulib::UnverifiedCause::None) result.unverifiedCause = partition.write.unverifiedCause;
        if (result.why.find(partition.write.unverified) == std::string::npos)
            result.why += (result.why.empty() ? "" : "; ") + partition.write.unverified;
    }
    result.kind = result.why.empty() ? PartitionWriteResult::Kind::Verified : PartitionWriteResult::Kind::Unverified;
    if (Closing()) {
        result.notStarted = Closing()->why;
        result.notStartedOnRequest = Closing()->onRequest;
        if (Closing()->done) result.startSeen = std::max(result.startSeen, Closing()->figures.start);
        if (!Closing()->figures.foundAs.empty()) result.cameBackAs = Closing()->figures.foundAs;
    }
    result.started = result.startSeen != dfulib::StartSeen::None;
    return result;
}

bool PartitionCompareRun::Plan(const PartitionDevice& device, PartitionCompareJob job) {
    if (!Begin(device.path, dfulib::kOperationPartitionCompare)) return false;
    PassPlan plan;
    if (std::optional<dfulib::Failure> refused =
            PlanPartitions(dfu(), device, job.images, dfulib::kOperationPartitionCompare, &plan))
        return Refuse(dfulib::kOperationPartitionCompare, std::move(*refused));
    // A difference is the comparison's answer, not its failure.
    for (PlannedMemory& memory : plan.memories) memory.passes[0].answers = {FailureKind::Mismatch};
    Start(std::move(plan));
    return true;
}

PartitionCompareResult PartitionCompareRun::Result() const {
    PartitionCompareResult result = ResultOf<PartitionCompareResult>(End());
    for (const PlannedMemory& memory : Memories()) {
        const PassRecord& compare = memory.passes[0].did;
        result.partitions.push_back({memory.alternate, memory.images.front(), memory.bytes,
                                     compare.done || compare.answer, compare.answer});
    }
    if (End().kind != RunEnd::Kind::Done) return result;
    const bool differs = std::any_of(result.partitions.begin(), result.partitions.end(),
                                     [](const PartitionCompared& p) { return p.difference.has_value(); });
    result.kind = differs ? PartitionCompareResult::Kind::Differs : PartitionCompareResult::Kind::Equal;
    return result;
}

bool PartitionReadRun::Plan(const PartitionDevice& device, PartitionReadJob job) {
    if (!Begin(device.path, dfulib::kOperationPartitionRead)) return false;
    const auto partition = std::find_if(device.partitions.begin(), device.partitions.end(),
                                        [&](const Partition& p) { return p.alternate == job.alternate; });
    if (partition == device.partitions.end())
        return Refuse(dfulib::kOperationPartitionRead,
                      {FailureKind::Other, "the device has no alternate setting " + std::to_string(job.alternate)});
    dfulib::ImageHandle handle = 0;
    if (dfu().PlanPartition(dfulib::kOperationPartitionRead, job.alternate, nullptr, job.into, &handle) !=
        dfulib::kResultOk)
        return Refuse(dfulib::kOperationPartitionRead, LibraryFailure(dfu(), "cannot be planned"));
    PassPlan plan;
    PlannedMemory& memory = plan.memories.emplace_back();
    memory.entry = static_cast<std::uint32_t>(partition - device.partitions.begin());
    memory.alternate = job.alternate;
    PlannedPass& pass = memory.passes.emplace_back();
    pass.operation = dfulib::kOperationPartitionRead;
    pass.image = {dfu(), handle};
    Start(std::move(plan));
    return true;
}

PartitionReadResult PartitionReadRun::Result() const {
    PartitionReadResult result = ResultOf<PartitionReadResult>(End());
    if (!Memories().empty()) {
        const dfulib::PassSummary& figures = Memories().front().passes[0].did.figures;
        result.bytes = figures.bytesRead;
        result.end = figures.readEnd;
    }
    if (End().kind == RunEnd::Kind::Done) result.kind = PartitionReadResult::Kind::Read;
    return result;
}

bool DetachRun::Plan(const std::string& runtimePath, DetachJob) {
    if (!Begin(runtimePath, dfulib::kOperationDetach)) return false;
    PassPlan plan;
    plan.memories.emplace_back().passes.emplace_back().operation = dfulib::kOperationDetach;
    Start(std::move(plan));
    return true;
}

DetachResult DetachRun::Result() const {
    DetachResult result = ResultOf<DetachResult>(End());
    if (End().kind != RunEnd::Kind::Done) return result;
    const dfulib::PassSummary& figures = Memories().front().passes[0].did.figures;
    result.kind = DetachResult::Kind::Found;
    result.path = figures.foundAs;
    result.afterMs = figures.foundAfterMs;
    return result;
}

}  // namespace run
