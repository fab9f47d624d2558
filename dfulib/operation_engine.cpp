#include "dfulib/operation_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dfulib/operation_pass.h"

namespace dfulib {
namespace {

std::string LinkText(const OperationContext& record) {
    // DeviceLink may fill its array with no NUL, so the search is bounded by the array size.
    const void* nul = std::memchr(record.DeviceLink, 0, sizeof record.DeviceLink);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - record.DeviceLink)
                                   : sizeof record.DeviceLink;
    return std::string(record.DeviceLink, length);
}

}  // namespace

OperationPass::OperationPass(Operation& op)
    : op_(op), plan_(op.plan_), options_(op.options_), operation_(op.Record().Operation) {}

DfuResult OperationPass::Run() {
    if (DfuResult r = Begin(); r != kResultOk) return r;
    if (operation_ == kOperationLeave) return Leave();  // the device is gone or manifesting: no idle to go back to
    if (operation_ == kOperationUnprotect) return Unprotect();  // the device resets: nothing to go back to
    if (operation_ == kOperationDetach) return Detach();        // the unit leaves for DFU mode
    if (operation_ == kOperationPartitionStart) return PartitionStart();
    // A plain device manifests, and may leave DFU mode doing so; the
    // partition passes leave it idle themselves where it stays.
    if (operation_ == kOperationPartitionWrite) return PartitionWrite();
    DfuResult r = operation_ == kOperationCompare          ? Compare()
                  : operation_ == kOperationUpload         ? Upload()
                  : operation_ == kOperationPartitionCompare ? PartitionCompare()
                  : operation_ == kOperationPartitionRead  ? PartitionRead()
                  : plan_.operation == kOperationErase     ? Erase()
                                                           : Write();
    if (r != kResultOk) return r;
    return LeaveIdle();
}

void OperationPass::Step(std::uint32_t request) {
    Update([&](OperationContext& r, PassSummary&) { r.Request = request; });
}

void OperationPass::Note(std::string line) {
    std::lock_guard lock(op_.mutex_);
    op_.diagnostics_.push_back(std::move(line));
}

// Returns the code so that callers can fail in one statement; Operation::Run later puts it into
// ErrorCode.
DfuResult OperationPass::Fail(DfuResult code, std::string sentence, FailureKind kind, FailureDetail detail) {
    std::lock_guard lock(op_.mutex_);
    op_.diagnostics_.push_back(sentence);
    // Only the first failure is kept, so one that follows from it cannot hide the cause; later
    // ones still reach the diagnostics.
    if (op_.failure_.kind == FailureKind::None) op_.failure_ = Failure{kind, std::move(sentence), std::move(detail)};
    return code;
}

// kResultOk means carry on. Once an end was requested the answer is kStopped, or the error that
// kept the device from reaching idle.
DfuResult OperationPass::EndHere() {
    if (!op_.endAfterRequest_.load(std::memory_order_acquire)) return kResultOk;
    Note("ended on request; the device is left in dfuIDLE");
    if (DfuResult r = ToIdle(); r != kResultOk) return r;
    return kStopped;
}

void OperationPass::Advance(std::uint64_t cost) {
    done_ += cost;
    // Capped at 99 even when done_ equals total_, because Operation::Run writes 100 after the
    // whole pass has succeeded. With 1 of 3 done this gives 33.
    const std::uint64_t percent = total_ == 0 ? 0 : std::min<std::uint64_t>(99, done_ * 100 / total_);
    Update([&](OperationContext& r, PassSummary&) { r.Percent = static_cast<std::uint8_t>(percent); });
}

Operation::Operation(const OperationContext& launched, ImagePlan plan, std::shared_ptr<UsbBackend> backend,
                     PassOptions options)
    : record_(launched),
      plan_(std::move(plan)),
      options_(options),
      link_(LinkText(launched)),
      backend_(std::move(backend)) {
    // The launched record may carry values from an earlier pass. Run writes ErrorCode only on
    // failure, so an old error would outlast a successful pass.
    record_.Percent = 0;
    record_.TransferSize = 0;
    record_.Status = DfuStatus{};
    record_.Request = 0;
    record_.CurrentNBlock = 0;
    record_.CurrentLength = 0;
    record_.ErrorCode = kResultOk;
}

// The thread works on this object's members, so it must be joined before they are destroyed.
Operation::~Operation() { Stop(); }

// Call it once: assigning over a thread that is still joinable terminates the program.
void Operation::Start() { thread_ = std::thread([this] { Run(); }); }

void Operation::Stop() {
    // Raised before the join, which would otherwise wait for the full pass. A second Stop, or one
    // without Start, finds nothing to join.
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
}

void Operation::Run() {
    DfuResult result = kResultOk;
    {
        OperationPass pass(*this);
        result = pass.Run();
    }  // the device is released before the pass counts as ended
    // Taken only after the pass is destroyed, since the pass locks this mutex itself. The result
    // and ended_ change under one lock, so whoever sees Ended() true then reads the final record.
    std::lock_guard lock(mutex_);
    if (result == kResultOk)
        record_.Percent = 100;
    else if (result != kStopped)
        record_.ErrorCode = result;
    ended_ = true;
}

OperationContext Operation::Record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

std::vector<ImageElement> Operation::TakeUploaded() {
    std::lock_guard lock(mutex_);
    // Moves the stretches out and leaves an empty list, so a second call returns nothing.
    return std::exchange(uploaded_, {});
}

PassSummary Operation::Summary() const {
    std::lock_guard lock(mutex_);
    return summary_;
}

Failure Operation::Failed() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

bool Operation::Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::vector<std::string> Operation::TakeDiagnostics() {
    std::lock_guard lock(mutex_);
    // Emptying the list under the lock hands each line over once and loses none that Note adds
    // meanwhile.
    return std::exchange(diagnostics_, {});
}

std::string PlanProblem(const ImagePlan& plan, std::uint32_t operation) {
    if (plan.operation == 0) return "the image has not been filtered for a pass";
    if (IsPartitionPass(operation)) {
        if (plan.operation != operation || !plan.partition)
            return "the image was not planned for partition pass " + std::to_string(operation);
        const bool needsBytes = operation == kOperationPartitionWrite || operation == kOperationPartitionCompare;
        if (needsBytes && !plan.partition->bytes) return "the partition pass has no bytes to write or compare";
        if (operation == kOperationPartitionRead && !plan.partition->into)
            return "the partition read has nowhere to put its bytes";
        return {};
    }
    if (plan.partition) return "an image planned for a partition pass cannot be launched as operation " +
                               std::to_string(operation);
    // Comparing and leaving go by the write pass's plan.
    if (operation == kOperationCompare || operation == kOperationLeave) operation = kOperationUpgrade;
    if (plan.operation != operation)
        return "the image was filtered for operation " + std::to_string(plan.operation) +
               ", not for operation " + std::to_string(operation);
    if (!plan.usable) return plan.reason.empty() ? "the image does not fit the memory" : plan.reason;
    std::uint64_t end = 0;
    for (const ImageElement& run : plan.writeRuns) {
        if (run.address < end) return "write runs overlap or are out of order";
        end = std::uint64_t{run.address} + run.data.size();
        if (end > 0x100000000ull) return "a write run passes the end of the 4 GiB address space";
    }
    end = 0;
    for (const PlanRange& run : plan.readRuns) {
        if (run.address < end) return "read runs overlap or are out of order";
        end = std::uint64_t{run.address} + run.size;
        if (end > 0x100000000ull) return "a read run passes the end of the 4 GiB address space";
    }
    end = 0;
    for (const PlanSector& sector : plan.sectors) {
        if (sector.address < end) return "sectors overlap or are out of order";
        end = std::uint64_t{sector.address} + sector.size;
        if (end > 0x100000000ull) return "a sector passes the end of the 4 GiB address space";
    }
    return {};
}

}  // namespace dfulib
