#include "run/interpreter.h"

#include <algorithm>
#include <utility>

#include "run/library_failure.h"
#include "run/pause.h"

namespace run {

using dfulib::DfuResult;
using dfulib::FailureKind;
using dfulib::OperationContext;
using dfulib::kResultOk;

Interpreter::Interpreter(dfulib::DfuLibraryApi& dfu) : dfu_(dfu) {}

Interpreter::~Interpreter() { Stop(); }

bool Interpreter::Begin(const std::string& devicePath, std::uint32_t firstPass) {
    Stop();
    plan_ = PassPlan{};
    plan_.devicePath = devicePath;
    current_.reset();
    pass_ = 0;
    end_ = RunEnd{};
    closing_.reset();
    endRequested_.store(false);
    OperationContext probe;
    if (!dfulib::FreshOperationContext(devicePath, firstPass, 0, &probe))
        return Refuse(firstPass, {FailureKind::Other, "the device path does not fit the operation record"});
    return true;
}

void Interpreter::Start(PassPlan plan) {
    plan.devicePath = plan_.devicePath;
    plan_ = std::move(plan);
}

bool Interpreter::Refuse(std::uint32_t firstPass, dfulib::Failure why) {
    ReleaseCopies();
    end_ = RunEnd{};
    end_.kind = RunEnd::Kind::Failed;
    end_.failed.planRefused = true;
    end_.failed.failure = std::move(why);
    end_.failed.record.ErrorCode = dfulib::kResultBadParameter;
    end_.failed.record.Operation = firstPass;
    return false;
}

std::size_t Interpreter::MemoryOfEntry(std::uint32_t entry) const {
    std::size_t i = 0;
    while (i < plan_.memories.size() && plan_.memories[i].entry != entry) ++i;
    return i;
}

PassStep Interpreter::StepOf(std::size_t memory, std::size_t pass) const {
    PassStep step;
    for (std::size_t i = 0; i < plan_.memories.size(); ++i) {
        const int passes = static_cast<int>(plan_.memories[i].passes.size());
        if (i < memory) step.number += passes;
        step.total += passes;
    }
    step.number = memory < plan_.memories.size() ? step.number + static_cast<int>(pass) + 1 : 0;
    return step;
}

void Interpreter::ReleaseCopies() {
    for (PlannedMemory& memory : plan_.memories)
        for (PlannedPass& pass : memory.passes) pass.image.Reset();
    if (plan_.closing) plan_.closing->image.Reset();
}

bool Interpreter::Launch(std::size_t memory) {
    if (UnderWay() || end_.kind != RunEnd::Kind::Running || memory >= plan_.memories.size() ||
        plan_.memories[memory].passes.empty())
        return false;
    current_ = memory;
    pass_ = 0;
    return LaunchPass(0, nullptr);
}

bool Interpreter::LaunchPass(std::size_t index, const OperationContext* from) {
    PlannedMemory& memory = plan_.memories[*current_];
    PlannedPass& pass = memory.passes[index];
    OperationContext ctx;
    if (from != nullptr) {
        // The pass goes on from the record the library handed back; only
        // the pass and its image change.
        ctx = *from;
        const dfulib::PassSummary& before = memory.passes[index - 1].did.figures;
        const std::vector<std::uint32_t>& unchanged = before.unchangedSectors;
        if ((!unchanged.empty() && dfu_.ExcludeSectors(pass.image.get(), unchanged.data(),
                                                       static_cast<std::uint32_t>(unchanged.size())) != kResultOk) ||
            (!before.blankSectors.empty() && dfu_.MarkBlankSectors(pass.image.get(), before) != kResultOk)) {
            // Writing sectors the erase pass left as they are, as if erased,
            // would program flash that was not erased: refuse rather than
            // risk it.
            ctx.ErrorCode = dfulib::kResultBadParameter;
            Fail(ctx, true);
            return false;
        }
        ctx.Operation = pass.operation;
        ctx.Image = pass.image.get();
    } else {
        dfulib::FreshOperationContext(plan_.devicePath, pass.operation, pass.image.get(), &ctx);  // fits: Begin checked
    }
    const DfuResult result = LaunchPublished(&ctx);
    if (result != kResultOk) {
        ctx.ErrorCode = result;
        Fail(ctx, true);
        return false;
    }
    pass_ = index;
    running_ = &pass;
    pass.did.launched = true;
    return true;
}

DfuResult Interpreter::LaunchPublished(OperationContext* ctx) {
    // Held from the launch on: the pass works from the moment it is
    // launched, and a request to end that comes meanwhile waits here for its
    // handle instead of missing it while this thread is not scheduled.
    std::lock_guard lock(publishedMutex_);
    dfulib::OperationHandle operation = 0;
    const DfuResult result = dfu_.DFUPRT_LaunchOperation(ctx, &operation);
    if (result != kResultOk) return result;
    operation_ = published_ = operation;
    // One that came before the launch reaches the pass here.
    if (endRequested_.load()) {
        bool ended = false;
        dfu_.DFUPRT_EndAfterRequest(operation, &ended);
    }
    return result;
}

void Interpreter::StopPass(OperationContext* record) {
    if (operation_ == 0) return;
    {
        std::lock_guard lock(publishedMutex_);
        published_ = 0;
    }
    // What the pass did stays on record, however it ended.
    dfu_.GetPassSummary(operation_, &running_->did.figures);
    dfu_.DFUPRT_StopOperation(operation_, record);
    operation_ = 0;
    // The stopped pass's copy is done with, whatever it was.
    running_->image.Reset();
    running_ = nullptr;
}

void Interpreter::Fail(const OperationContext& record, bool launch) {
    end_ = RunEnd{};
    end_.kind = RunEnd::Kind::Failed;
    end_.failed.failure = LibraryFailure(dfu_, nullptr);
    end_.failed.record = record;
    end_.failed.launchRefused = launch;
    end_.failed.memory = current_;
    pausing_ = false;
    StopPass(nullptr);
    ReleaseCopies();
}

void Interpreter::Interrupt(std::string why) {
    end_ = RunEnd{};
    end_.kind = RunEnd::Kind::Interrupted;
    end_.why = std::move(why);
    pausing_ = false;
    StopPass(nullptr);
    ReleaseCopies();
}

void Interpreter::Finish() {
    end_ = RunEnd{};
    end_.kind = RunEnd::Kind::Done;
    if (plan_.closing) {
        bool confirmed = true;
        for (const PlannedMemory& memory : plan_.memories)
            for (const PlannedPass& pass : memory.passes)
                confirmed = confirmed && pass.did.done && !pass.did.answer && pass.did.figures.unverified.empty();
        // A run asked to end leaves the device in dfuIDLE, not on its way out.
        if (confirmed && endRequested_.load())
            closing_ = ClosingEnd{false, "ended on request before the start", true, {}};
        else if (confirmed)
            LaunchClosing();
    }
    ReleaseCopies();  // the closing pass works on the library's own copy of its plan
}

void Interpreter::LaunchClosing() {
    OperationContext ctx;
    dfulib::FreshOperationContext(plan_.devicePath, plan_.closing->operation, plan_.closing->image.get(), &ctx);
    if (LaunchPublished(&ctx) != kResultOk)
        return ClosingEnded(false,
                            LibraryFailure(dfu_, "the pass that starts the firmware cannot be launched").sentence);
    running_ = &*plan_.closing;
    running_->did.launched = true;
}

void Interpreter::ClosingEnded(bool done, std::string why) {
    if (running_ != nullptr) running_->did.done = done;
    StopPass(nullptr);
    closing_ = ClosingEnd{done, done ? std::string() : std::move(why), !done && endRequested_.load(),
                          plan_.closing ? plan_.closing->did.figures : dfulib::PassSummary{}};
}

void Interpreter::PassEnded(const OperationContext& record) {
    PlannedPass& pass = *running_;
    if (plan_.closing && running_ == &*plan_.closing) return ClosingEnded(true, {});
    if (pass.handsOverBytes && dfu_.TakeUpload(operation_, &pass.did.bytes) != kResultOk) {
        OperationContext failed = record;
        failed.ErrorCode = dfulib::kResultUnexpected;
        return Fail(failed, false);
    }
    pass.did.done = true;
    const PlannedMemory& memory = plan_.memories[*current_];
    if (pass_ + 1 < memory.passes.size()) {
        OperationContext stopped = record;
        StopPass(&stopped);
        if (endRequested_.load())
            return Interrupt("ended after the " + std::string(PassName(pass.operation)) + " pass of memory " +
                             std::to_string(memory.entry));
        const PlannedPass& next = memory.passes[pass_ + 1];
        LaunchPass(pass_ + 1, next.followsPrevious ? &stopped : nullptr);
        return;
    }
    dfu_.GetPassSummary(operation_, &pass.did.figures);
    MemoryDone(record);
}

void Interpreter::MemoryDone(const OperationContext& record) {
    const std::uint32_t entry = plan_.memories[*current_].entry;
    const bool more = *current_ + 1 < plan_.memories.size();
    if (more && !endRequested_.load()) {
        // The finished pass stays open through the pause.
        pausing_ = true;
        return;
    }
    OperationContext stopped = record;
    StopPass(&stopped);
    if (more) return Interrupt("ended after memory " + std::to_string(entry) + "; later memories were not touched");
    Finish();
}

TickReport Interpreter::Tick(std::uint32_t tickMs, const StatusView& show) {
    TickReport report;
    // Read once: another thread may ask to end at any moment, and a pass
    // this tick did not find ended must not be stopped as if it had.
    const bool ending = endRequested_.load();
    if (pausing_) {
        if (ending) {
            Interrupt("ended between two memories; later memories were not touched");
            report.ended = true;
        } else if (PauseOver(tickMs, pauseEnd_)) {
            pausing_ = false;
            StopPass(nullptr);
            report.next = *current_ + 1;
        }
        return report;
    }
    if (operation_ == 0) return report;

    if (ending) {
        bool ended = false;
        if (dfu_.DFUPRT_EndAfterRequest(operation_, &ended) != kResultOk || !ended) return report;
    }
    const bool closing = plan_.closing && running_ == &*plan_.closing;
    OperationContext ctx{};
    dfu_.DFUPRT_GetOperationStatus(operation_, &ctx);
    if (ctx.ErrorCode != kResultOk) {
        if (closing) {
            ClosingEnded(false, LibraryFailure(dfu_, "the device did not start its firmware").sentence);
            report.ended = true;
            return report;
        }
        PlannedPass& pass = *running_;
        // The stop copies back the failed record, and with it why it failed.
        OperationContext stopped = ctx;
        StopPass(&stopped);
        const dfulib::Failure why = LibraryFailure(dfu_, nullptr);
        if (std::find(pass.answers.begin(), pass.answers.end(), why.kind) == pass.answers.end()) {
            Fail(stopped, false);
            report.ended = true;
            return report;
        }
        // The pass's answer, not the run's failure: the other memories are
        // still done.
        pass.did.answer = why;
        MemoryDone(stopped);
        if (pausing_) pauseEnd_ = PauseEnd(tickMs, plan_.pauseMs);
        report.ended = !UnderWay() && end_.kind != RunEnd::Kind::Running;
        return report;
    }
    report.status = ctx;
    if (show) show(ctx);
    if (ctx.Percent >= 100) {
        PassEnded(ctx);
        if (pausing_) pauseEnd_ = PauseEnd(tickMs, plan_.pauseMs);
    } else if (ending) {
        // Ended before its work was done: the device is in dfuIDLE.
        if (closing)
            ClosingEnded(false, "ended on request before the device was started");
        else if (running_->operation == dfulib::kOperationUnprotect)
            Interrupt("ended on request before the device was asked to remove its read protection");
        else
            Interrupt("ended at " + std::to_string(ctx.Percent) + " % of the " +
                      std::string(PassName(running_->operation)) + " pass of memory " +
                      std::to_string(plan_.memories[*current_].entry));
    }
    report.ended = !UnderWay() && end_.kind != RunEnd::Kind::Running;
    return report;
}

void Interpreter::EndAfterRequest() {
    endRequested_.store(true);
    // During the pause the pass has ended already; asking costs nothing.
    std::lock_guard lock(publishedMutex_);
    if (published_ != 0) {
        bool ended = false;
        dfu_.DFUPRT_EndAfterRequest(published_, &ended);
    }
}

void Interpreter::Stop() {
    const bool underWay = UnderWay();
    pausing_ = false;
    StopPass(nullptr);
    if (underWay && end_.kind == RunEnd::Kind::Running) {
        end_.kind = RunEnd::Kind::Interrupted;
        end_.why = "stopped";
    }
    ReleaseCopies();
}

}  // namespace run
