#include "run/runs.h"

namespace run {

bool UnprotectRun::Plan(const Device& device, UnprotectJob) {
    if (!Begin(device.path, dfulib::kOperationUnprotect)) return false;
    // The library plans the pass itself, on alternate setting 0, which
    // every device has.
    PassPlan plan;
    plan.memories.emplace_back().passes.emplace_back().operation = dfulib::kOperationUnprotect;
    Start(std::move(plan));
    return true;
}

UnprotectResult UnprotectRun::Result() const {
    UnprotectResult result = ResultOf<UnprotectResult>(End());
    if (End().kind == RunEnd::Kind::Done) result.kind = UnprotectResult::Kind::Taken;
    return result;
}

}  // namespace run
