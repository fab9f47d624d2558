/*
 * Compares images with the memories of a device and sums the run up as equal or different. Plan
 * gives each planned memory a single compare pass and starts the run; Result reads the records of
 * those passes.
 */
#include <algorithm>
#include <utility>

#include "run/memory_images.h"
#include "run/runs.h"

namespace run {

bool CompareRun::Plan(const Device& device, CompareJob job) {
    if (!Begin(device.path, dfulib::kOperationCompare)) return false;
    std::vector<MemoryImages> planned;
    // Planned as for a write, so that the comparison covers what a write would put there. One
    // operation is asked for, hence one copy, copies[0].
    if (std::optional<dfulib::Failure> refused =
            PlanMemoryImages(dfu(), device, job.images, {dfulib::kOperationUpgrade}, &planned))
        return Refuse(dfulib::kOperationCompare, std::move(*refused));
    PassPlan plan;
    for (MemoryImages& images : planned) {
        PlannedPass& compare = plan.memories.emplace_back(std::move(images.memory)).passes.emplace_back();
        compare.operation = dfulib::kOperationCompare;
        compare.image = std::move(images.copies[0]);
        // A difference is the comparison's answer, not its failure.
        compare.answers = {dfulib::FailureKind::Mismatch};
    }
    Start(std::move(plan));
    return true;
}

CompareResult CompareRun::Result() const {
    CompareResult result = ResultOf<CompareResult>(End());
    for (const PlannedMemory& memory : Memories()) {
        const PassRecord& compare = memory.passes[0].did;
        // A pass that ended in a difference counts as compared too.
        result.memories.push_back({memory.entry, memory.alternate, memory.images, memory.bytes,
                                   compare.done || compare.answer, compare.answer});
    }
    // A run that ended early keeps its memories' results but gets no overall verdict.
    if (End().kind != RunEnd::Kind::Done) return result;
    const bool differs = std::any_of(result.memories.begin(), result.memories.end(),
                                     [](const MemoryCompared& memory) { return memory.difference.has_value(); });
    result.kind = differs ? CompareResult::Kind::Differs : CompareResult::Kind::Equal;
    return result;
}

}  // namespace run
