// The pass-sequence interpreter: runs a PassPlan (run/pass_plan.h) on one
// device, free of Qt, without knowing what kind of job made the plan. The
// four kinds of run (run/runs.h) are this class given their plan; the
// window, kvx-flash, the benchmark and the tests drive it (run/drive.h), and
// nothing else launches, watches or stops a pass.
//
// What it promises:
// - Memories run in the order planned, each memory's passes in order. Each
//   pass is launched through DFUPRT_LaunchOperation and watched through
//   DFUPRT_GetOperationStatus, one status call per Tick; a Tick makes at
//   most one status, one stop and one launch call.
// - A pass at 100 % that is not its memory's last is stopped and the next
//   launched on the same tick; one that follows its predecessor goes on
//   from the record the stop handed back, without the sectors the
//   predecessor found unchanged (ExcludeSectors) and told of those it found
//   blank (MarkBlankSectors): a write never programs flash the erase pass
//   left alone as if it were erased. When that cannot be arranged, the
//   launch is refused and the run fails.
// - A memory's last pass at 100 % stays open through the pause (pauseMs,
//   measured on the 32-bit tick count the caller passes to Tick, never by
//   waiting); when the pause is over, Tick answers the next memory and the
//   caller launches it (Launch), so a front end's launch of a file stays
//   one method of its own.
// - A pass that fails with a kind it lists as an answer has that failure
//   noted on its record and the run goes on with the next memory; any other
//   failure, or a refused launch, fails the run with the pass's record and
//   the library's reason (RunFailure).
// - After the last memory the run is Done. The closing pass, when planned,
//   is then launched if every pass confirmed all it did and the run was not
//   asked to end; how it ends (ClosingEnd) never changes how the run ended.
// - EndAfterRequest, from any thread: the running pass ends once the
//   request in hand is done and the device is back in dfuIDLE, and no
//   further pass starts; the run ends Interrupted with how far it got
//   (a pass that had reached 100 % counts as done).
// - Stop, from the driving thread: the pass is stopped mid-request if need
//   be (the device may be left busy); the run is Interrupted unless it had
//   ended already.
// - Every copy the plan holds is released once: a pass's own when it is
//   stopped (a memory's last at the end of the pause), the rest when the run
//   ends, on Stop, on a new plan and in the destructor.
//
// What it costs: nothing on the device before the first Launch; per tick at
// most the three calls above; one mutex, held while a pass is launched and
// taken when one is stopped and by EndAfterRequest (which so waits out a
// launch in hand, and never misses the pass it brings).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dfulib/dfu_library_api.h"
#include "run/outcome.h"
#include "run/pass_plan.h"

namespace run {

// How the interpreter's run ended, before its kind words it.
struct RunEnd {
    enum class Kind { Running, Done, Failed, Interrupted };
    Kind kind = Kind::Running;
    std::string why;    // Interrupted: in plain English
    RunFailure failed;  // Failed
};

// A kind's result as far as the end tells it: Running, Failed with
// `failed`, or Interrupted with `why`; a run that is Done is left Running
// for its kind to word.
template <typename Result>
Result ResultOf(const RunEnd& end) {
    Result result;
    if (end.kind == RunEnd::Kind::Failed) {
        result.kind = Result::Kind::Failed;
        result.failed = end.failed;
    } else if (end.kind == RunEnd::Kind::Interrupted) {
        result.kind = Result::Kind::Interrupted;
        result.why = end.why;
    }
    return result;
}

// How the closing pass ended: it did its work, or why not.
struct ClosingEnd {
    bool done = false;
    std::string why;
    bool onRequest = false;  // not done because the run was asked to end
    dfulib::PassSummary figures;  // what the pass did, however it ended
};

// The place of a pass among all the passes of its plan (the closing pass
// has none): "step 3 of 4".
struct PassStep {
    int number = 0;  // from 1
    int total = 0;
};

// What one Tick did, for the front end to show.
struct TickReport {
    // The running pass's status, polled on this tick and sound: show it.
    std::optional<dfulib::OperationContext> status;
    // The pause is over: launch this memory next (Launch).
    std::optional<std::size_t> next;
    // The run ended on this tick.
    bool ended = false;
};

class Interpreter {
public:
    explicit Interpreter(dfulib::DfuLibraryApi& dfu);
    virtual ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // Launches the first pass of memory `memory`. False when refused (the
    // run has then Failed with launchRefused), when nothing is planned
    // there, or when the run is under way or has ended.
    bool Launch(std::size_t memory);
    // One look at the run (above). `tickMs` is the caller's 32-bit tick
    // count. `show`, when given, sees a sound status before the run acts on
    // it (a pass at 100 % is shown before it stops).
    using StatusView = std::function<void(const dfulib::OperationContext&)>;
    TickReport Tick(std::uint32_t tickMs, const StatusView& show = {});
    // Safe from any thread, a signal's included: asks the running pass, at
    // once, to end after the request in hand, and the run to start no
    // further pass. Ticks go on until the run has ended.
    void EndAfterRequest();
    // Ends the run at once (the device went away, the window closes, a
    // second Ctrl-C).
    void Stop();

    // A pass runs or the pause between memories is pending.
    bool UnderWay() const { return operation_ != 0 || pausing_; }
    bool PassRunning() const { return operation_ != 0; }
    bool Pausing() const { return pausing_; }
    bool EndRequested() const { return endRequested_.load(); }
    // The tick at which the pause ends, while Pausing().
    std::uint32_t PauseEndTick() const { return pauseEnd_; }
    // The operation code of the running pass, 0 when none.
    std::uint32_t RunningPass() const { return running_ == nullptr ? 0 : running_->operation; }
    // The running pass's handle, 0 when none: for tests that script the
    // library's answers to it. Nothing but the interpreter calls the
    // library with it.
    dfulib::OperationHandle Operation() const { return operation_; }
    // The memory launched last; nothing before the first launch.
    std::optional<std::size_t> Current() const { return current_; }
    // The place of pass `pass` of memory `memory` among all the plan's
    // passes, in the order they run.
    PassStep StepOf(std::size_t memory, std::size_t pass) const;
    // The place of the pass running or done last (not the closing pass).
    PassStep CurrentStep() const { return current_ ? StepOf(*current_, pass_) : StepOf(plan_.memories.size(), 0); }
    const std::vector<PlannedMemory>& Memories() const { return plan_.memories; }
    // The memory of memory-map entry `entry`; Memories().size(), which
    // Launch refuses, when the plan has none.
    std::size_t MemoryOfEntry(std::uint32_t entry) const;
    const std::string& DevicePath() const { return plan_.devicePath; }
    const RunEnd& End() const { return end_; }
    // How the closing pass ended; nothing when it was not launched (or was
    // stopped with the run).
    const std::optional<ClosingEnd>& Closing() const { return closing_; }

protected:
    dfulib::DfuLibraryApi& dfu() const { return dfu_; }
    // Stops and forgets any earlier run, then checks that `devicePath` fits
    // the operation record; false, with the plan refused, when it does not.
    bool Begin(const std::string& devicePath, std::uint32_t firstPass);
    // The plan is made: the run waits for Launch.
    void Start(PassPlan plan);
    // The plan is refused: nothing was launched. Always false.
    bool Refuse(std::uint32_t firstPass, dfulib::Failure why);
    std::vector<PlannedMemory>& memories() { return plan_.memories; }

private:
    bool LaunchPass(std::size_t index, const dfulib::OperationContext* from);
    // Launches the pass of `ctx` and publishes it to EndAfterRequest in one
    // step (see there).
    dfulib::DfuResult LaunchPublished(dfulib::OperationContext* ctx);
    void PassEnded(const dfulib::OperationContext& record);
    void MemoryDone(const dfulib::OperationContext& record);
    void Finish();
    void LaunchClosing();
    void ClosingEnded(bool done, std::string why);
    void Fail(const dfulib::OperationContext& record, bool launch);
    void Interrupt(std::string why);
    void StopPass(dfulib::OperationContext* record);
    void ReleaseCopies();

    dfulib::DfuLibraryApi& dfu_;
    PassPlan plan_;
    std::optional<std::size_t> current_;
    std::size_t pass_ = 0;  // of the current memory
    PlannedPass* running_ = nullptr;
    dfulib::OperationHandle operation_ = 0;
    bool pausing_ = false;
    std::uint32_t pauseEnd_ = 0;
    RunEnd end_;
    std::optional<ClosingEnd> closing_;
    // Shared with the threads that may ask the run to end.
    std::atomic<bool> endRequested_{false};
    std::mutex publishedMutex_;
    dfulib::OperationHandle published_ = 0;  // the running pass, as EndAfterRequest reaches it
};

}  // namespace run
