// The upload pass: a read-out of the plan's read runs (operation_engine.h).
#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"
#include "dfulib/reason_format.h"

namespace dfulib {

DfuResult OperationPass::Upload() {
    for (const PlanRange& run : plan_.readRuns) total_ += ReadCost(run.size);
    if (!canRead_) return Fail(kResultUnsupported, "the device cannot be read: " + unreadable_, FailureKind::Unsupported);
    std::vector<ImageElement> read;
    for (const PlanRange& run : plan_.readRuns) {
        ImageElement& element = read.emplace_back();
        element.address = run.address;
        bool complete = false;
        // Grown as blocks arrive, never from the size the device claims.
        const DfuResult r = ReadBlocks(
            run.address, run.size,
            [&](std::uint32_t, std::span<const std::uint8_t> block) {
                element.data.insert(element.data.end(), block.begin(), block.end());
                return true;
            },
            &complete);
        if (r != kResultOk) return r;
        if (!complete) {
            // The address follows from the bytes that arrived: a run at 0x08000000 that stops
            // after 2048 bytes reports 0x08000800.
            const std::uint32_t at = run.address + static_cast<std::uint32_t>(element.data.size());
            if (readRefused_)
                return Fail(kResultUnsupported,
                            Printf("the device refuses to read 0x%08X: it is protected against reading. Removing "
                                   "the protection erases the whole device (kvx-flash unprotect)",
                                   at),
                            FailureKind::Locked, FailureDetail::At(at));
            return Fail(kResultUnsupported, "the device cannot be read: " + unreadable_, FailureKind::Unsupported,
                        FailureDetail::At(at));
        }
    }
    // Held only for the hand-over, not while blocks are read.
    std::lock_guard lock(op_.mutex_);
    op_.uploaded_ = std::move(read);
    return kResultOk;
}

}  // namespace dfulib
