// One device run, from plan to outcome, free of Qt. The window, kvx-flash
// and the benchmark drive it; nothing else launches passes.
//
// Planning (Plan) touches nothing on the device. Every image bound for the
// same memory-map entry is planned together: their data are merged into one
// image (bytes two images set to different values refuse the run, naming
// both images and the address), so each memory gets one erase pass and one
// write pass, and a sector is erased at most once per run and never after
// anything was written into it. Each memory's write copy and erase copy are
// made and filtered for its entry before the first erase, so data a memory
// cannot take refuses the run with the device untouched.
//
// Running: each memory in the order planned (ascending entry) gets its erase
// pass and then its write pass, each launched through DFUPRT_LaunchOperation
// and watched through DFUPRT_GetOperationStatus, one status call per Tick.
// Between the write pass of one memory and the erase pass of the next the
// run pauses for the pause set (measured on the 32-bit tick count the caller
// passes to Tick, never by waiting); the finished write pass stays open
// through the pause. When the pause is over, Tick answers the next memory
// and the caller launches it (Launch), so the window's launch of a file
// stays one method.
//
// Reading the device costs one read per byte at most: the erase pass tells
// which sectors it found already holding the image (PassSummary::
// unchangedSectors), and those are taken out of the write copy
// (ExcludeSectors) before the write pass starts, which then neither writes
// nor reads them; the sectors it erased are written without being read
// first, and read back once written. The sectors it found blank
// (PassSummary::blankSectors) are not erased: MarkBlankSectors tells the
// write pass, which writes only their blocks that do not hold the image yet.
//
// The outcome describes the memory the run leaves behind: Verified only
// when every write pass read back every byte it wrote; Unverified when
// everything was written but some bytes could not be read (the reason says
// why); Failed with the failed pass's record, its failure and the pass
// (or the launch) that failed; Interrupted when EndAfterRequest or Stop
// ended the run before its last pass was done.
//
// Compare only (SetCompareOnly): each memory gets one compare pass over its
// write copy instead of its erase and write passes; nothing is erased or
// written. A memory whose bytes differ is noted on its step (`difference`,
// the first differing address) and the run goes on with the next memory;
// the outcome is Verified when every memory is equal, else Failed with the
// first memory's difference. A memory that cannot be read fails the run as
// any failed pass does.
//
// Leave (SetLeave): a run that ends Verified then launches one more pass,
// the leave pass (operation_engine.h), on the image planned for alternate
// setting 0 (its lowest address is where the firmware starts); a plan
// without one is refused. The outcome stays Verified whatever that pass
// does; `started` says whether the device was seen to leave DFU mode (gone
// from the bus, after the request or a reset), `notStarted` why not (the
// pass's sentence: "state dfuIDLE after the leave request and a reset"). Never after Failed, Unverified or Interrupted, nor once
// EndAfterRequest was asked, nor in a compare-only run.
//
// Read-out (PlanRead instead of Plan): each memory asked for gets one
// upload pass over what DfuLibraryApi::PlanRead plans for it (the bytes of
// the range in sectors a write can put back), and what it read lands in its
// step's `readOut`. A memory with nothing a read-out can hold is named in
// LeftOut() and gets no step; one with no sector in the range gets neither.
// A memory whose pass finds that the device will not read (kind Locked or
// Unsupported) is left out on its step (`unread`) and the run goes on with
// the next. The outcome is Verified when at least one memory was read
// whole; Failed when none could be (kind Locked when the device refused a
// read, the first memory's reason), or as any failed pass.
//
// Unprotect (PlanUnprotect): a run of one pass, the unprotect pass
// (operation_engine.h), with no images and no memory steps. Launch(0)
// launches it and Tick watches it as any pass. Verified means here that the
// device took the command 0x92 and erased every memory (it has usually left
// the bus to reset: whether it comes back, and readable, is for the caller
// to find out); Failed carries the pass's record and failure (a device that
// answers with an error status: kind Refused); Interrupted when
// EndAfterRequest or Stop ended it before the command went out. Plan ends
// this mode; PlanUnprotect again starts it.
//
// Ownership: the caller's images are only read. Every copy (merged images,
// write and erase copies) belongs to the run and is released in
// ReleaseCopies, which runs when the run ends, on Stop, on a new Plan and
// in the destructor. Each handle is released once and its field cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dfulib/dfu_library_api.h"
#include "dfulib/records.h"

namespace run {

// An image the caller wants written, and into which memory.
struct RunImage {
    dfulib::ImageHandle image = 0;  // the caller's; copied, never changed or released
    std::uint32_t entry = 0;        // index of the memory-map entry it goes into
    std::string name;               // names it in sentences: "firm.dfu image 0"
};

// One memory of the run: every image bound for it, planned together.
struct MemoryStep {
    std::uint32_t entry = 0;
    std::uint8_t alternate = 0;
    std::vector<std::size_t> images;      // indexes into the run's images, in the order given
    dfulib::ImageHandle merged = 0;       // owned: the images' data together, when there are several
    dfulib::ImageHandle writeCopy = 0;    // owned
    dfulib::ImageHandle eraseCopy = 0;    // owned until its pass is launched, then the pass's record's
    std::uint32_t bytes = 0;              // what the write pass was given when planned
    dfulib::PassSummary erase;            // the erase pass's figures, once it has ended
    dfulib::PassSummary write;            // the write pass's figures, once it has ended
    bool erased = false;                  // the erase pass reached 100 %
    bool written = false;                 // the write pass reached 100 %
    bool compared = false;                // compare only: the compare pass ended (equal or not)
    std::optional<dfulib::Failure> difference;  // compare only: where the memory differs first
    dfulib::ImageHandle readCopy = 0;     // read-out: owned, the memory's read plan
    std::vector<dfulib::ImageElement> readOut;  // read-out: what the upload pass read, once it is done
    bool read = false;                    // read-out: the upload pass reached 100 %
    std::optional<dfulib::Failure> unread;  // read-out: why the device would not read this memory
};

// A memory a read-out leaves out before any pass: its entry and why.
struct LeftOutMemory {
    std::uint32_t entry = 0;
    std::string why;
};

enum class OutcomeKind {
    Running,      // not ended yet (or never started)
    Verified,     // every byte written was read back equal
    Unverified,   // everything written; some bytes could not be read back (`why`)
    Failed,       // `failure` says why; `record` is the pass's or the launch's record
    Interrupted,  // ended on request before the last pass was done
};

struct Outcome {
    OutcomeKind kind = OutcomeKind::Running;
    std::string why;                   // Unverified, Interrupted: in plain English
    dfulib::UnverifiedCause unverifiedCause = dfulib::UnverifiedCause::None;  // Unverified: the first memory's
    dfulib::Failure failure;           // Failed
    dfulib::OperationContext record{}; // Failed: the record the stop call (or the launch) left
    bool launchRefused = false;        // Failed: a launch was refused (no pass ran)
    bool planRefused = false;          // Failed: the plan was refused (nothing was launched)
    std::optional<std::size_t> step;   // Failed: the memory whose pass failed
    bool started = false;              // Verified, with SetLeave: the device was seen to leave DFU mode
    std::string notStarted;            // Verified, with SetLeave, not started: why
};

// What one Tick did, for the front end to show.
struct TickReport {
    // The running pass's status, polled on this tick and sound: show it.
    std::optional<dfulib::OperationContext> status;
    // The pause is over: launch this memory next (Launch).
    std::optional<std::size_t> next;
    // The run ended on this tick: Result() says how.
    bool ended = false;
};

class DeviceRun {
public:
    explicit DeviceRun(dfulib::DfuLibraryApi& dfu);
    ~DeviceRun();
    DeviceRun(const DeviceRun&) = delete;
    DeviceRun& operator=(const DeviceRun&) = delete;

    // Plans a run of `images` against the memory map (`count` entries) of
    // the device at `devicePath`. False when the run is refused: Result()
    // is then Failed with planRefused set. Stops and releases any earlier
    // run first.
    bool Plan(const std::string& devicePath, const dfulib::MemoryMap* map, std::uint32_t count,
              std::vector<RunImage> images);
    // Plans a read-out of [address, address + length) of the memories at
    // `entries` (indexes into `map`). False when the run is refused (an
    // entry the map lacks, or nothing in them can be read): Result() is
    // then Failed with planRefused set, and LeftOut() names why each memory
    // was left out.
    bool PlanRead(const std::string& devicePath, const dfulib::MemoryMap* map, std::uint32_t count,
                  const std::vector<std::uint32_t>& entries, std::uint32_t address, std::uint64_t length);
    const std::vector<LeftOutMemory>& LeftOut() const { return leftOut_; }
    // What the upload pass of memory `step` read, moved out (a read-out
    // may be many megabytes: the caller keeps the one copy).
    std::vector<dfulib::ImageElement> TakeReadOut(std::size_t step);
    bool ReadingOut() const { return readOut_; }

    // Plans the unprotect pass on the device at `devicePath` (see above);
    // nothing is sent until Launch(0). False when the path does not fit the
    // operation record (Result() Failed with planRefused).
    bool PlanUnprotect(const std::string& devicePath);
    // The pause between the write pass of one memory and the erase pass of
    // the next, in milliseconds (0: the next is launched on the next tick).
    void SetPause(std::uint32_t pauseMs) { pauseMs_ = pauseMs; }
    // Set before Plan; kept across runs.
    void SetCompareOnly(bool compareOnly) { compareOnly_ = compareOnly; }
    void SetLeave(bool leave) { leave_ = leave; }
    bool CompareOnly() const { return compareOnly_; }

    // Launches the erase pass of memory `step`. False when refused (Result()
    // Failed with launchRefused, the run ended) or when nothing was planned.
    bool Launch(std::size_t step);
    // One look at the run: at most one status call, one stop call and one
    // launch (the write pass after an erase pass) per tick. `tickMs` is the
    // caller's 32-bit tick count. `show`, when given, sees a sound status
    // before the run acts on it (a pass at 100 % is shown before it stops).
    using StatusView = std::function<void(const dfulib::OperationContext&)>;
    TickReport Tick(std::uint32_t tickMs, const StatusView& show = {});
    // Asks the running pass to end once the request in hand is done and the
    // device is back in dfuIDLE, and no further pass to start. Ticks go on
    // until the run has ended (Interrupted, or whatever the pass ended with).
    void EndAfterRequest();
    // Ends the run at once (the device went away, the window closes): the
    // pass is stopped mid-request if need be; Interrupted unless it had
    // ended already. Copies are released.
    void Stop();
    void ReleaseCopies();

    // A pass runs or the pause between memories is pending.
    bool UnderWay() const { return operation_ != 0 || pausing_; }
    bool Pausing() const { return pausing_; }
    bool EndRequested() const { return endRequested_; }
    // The tick at which the pause ends, while Pausing().
    std::uint32_t PauseEndTick() const { return pauseEnd_; }
    dfulib::OperationHandle Operation() const { return operation_; }
    // The operation code (2 upload, 3 erase, 4 write, 5 compare, 6 leave, 7
    // unprotect) of the
    // running pass, 0 when none.
    std::uint32_t RunningPass() const { return operation_ == 0 ? 0 : runningPass_; }
    const std::vector<MemoryStep>& Steps() const { return steps_; }
    // The write copy of the memory launched last, 0 when none is held.
    dfulib::ImageHandle WriteCopy() const { return current_ ? steps_[*current_].writeCopy : 0; }
    const std::vector<RunImage>& Images() const { return images_; }
    // The memory launched last; nothing before the first launch.
    std::optional<std::size_t> Current() const { return current_; }
    // The step of entry `entry`, if the run has one.
    std::optional<std::size_t> StepOfEntry(std::uint32_t entry) const;
    const Outcome& Result() const { return outcome_; }
    const std::string& DevicePath() const { return devicePath_; }

private:
    void Reset(const std::string& devicePath);
    bool PlanStep(MemoryStep& step, const dfulib::MemoryMap& entry);
    bool RefusePlan(std::string sentence, dfulib::FailureKind kind, dfulib::FailureDetail detail = {});
    std::string OverlapSentence(const MemoryStep& step, std::uint32_t address);
    void PassEnded(const dfulib::OperationContext& record);
    void MemoryDone(const dfulib::OperationContext& record);
    void LaunchLeave();
    // Launches `pass` on `image`; false, with the run Failed, when refused.
    bool LaunchPass(std::uint32_t pass, dfulib::ImageHandle image);
    void LeaveEnded(bool started, std::string why);
    void LaunchWrite(dfulib::OperationContext record);
    void Fail(const dfulib::OperationContext& record, bool launch);
    void Finish();
    void Interrupt(std::string why);
    void StopPass(dfulib::OperationContext* record);
    void Release(dfulib::ImageHandle& handle);
    dfulib::Failure LastFailure(const char* fallback) const;

    dfulib::DfuLibraryApi& dfu_;
    std::string devicePath_;
    std::vector<RunImage> images_;
    std::vector<MemoryStep> steps_;
    std::uint32_t pauseMs_ = 0;
    bool compareOnly_ = false;
    bool leave_ = false;
    bool readOut_ = false;
    std::vector<LeftOutMemory> leftOut_;
    bool unprotect_ = false;  // PlanUnprotect: the run is the unprotect pass alone
    dfulib::ImageHandle leaveCopy_ = 0;  // owned: the alternate-0 image, filtered for writing
    dfulib::OperationHandle operation_ = 0;
    std::uint32_t runningPass_ = 0;
    std::optional<std::size_t> current_;
    bool pausing_ = false;
    std::uint32_t pauseEnd_ = 0;
    bool endRequested_ = false;
    Outcome outcome_;
};

}  // namespace run
