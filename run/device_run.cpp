/*
 * Runs passes on one device, memory by memory, with the library doing each pass as an operation
 * that Tick polls. A planning call resets the run and prepares image copies, then Launch starts
 * the first pass of a memory. PassEnded follows an erase with its write; after the other memory
 * passes MemoryDone either begins a pause or closes the run through Finish. When the pause is
 * over, Tick reports the next index, and the caller has to Launch it. How the run ended is kept in
 * outcome_, and what each memory came to stays in steps_ after the copies are released.
 */
#include "run/device_run.h"

#include <algorithm>
#include <map>
#include <utility>

#include "dfulib/reason_format.h"
#include "run/pause.h"

namespace run {

using dfulib::DfuResult;
using dfulib::FailureKind;
using dfulib::ImageHandle;
using dfulib::OperationContext;
using dfulib::kOperationCompare;
using dfulib::kOperationErase;
using dfulib::kOperationLeave;
using dfulib::kOperationUnprotect;
using dfulib::kOperationUpgrade;
using dfulib::kOperationUpload;
using dfulib::kResultOk;

namespace {

// Used by Tick for a run ended in mid-pass. Unprotect and leave are dealt with before that point,
// so the default there is the write pass.
const char* PassName(std::uint32_t pass) {
    switch (pass) {
    case kOperationErase: return "erase";
    case kOperationCompare: return "compare";
    case kOperationUpload: return "read";
    default: return "write";
    }
}

}  // namespace

DeviceRun::DeviceRun(dfulib::DfuLibraryApi& dfu) : dfu_(dfu) {}

DeviceRun::~DeviceRun() { Stop(); }

dfulib::Failure DeviceRun::LastFailure(const char* fallback) const {
    // A library that gives no reason leaves none: the front end's box then
    // carries no reason line rather than a made-up one. Only the run's own
    // refusals use the fallback.
    dfulib::Failure failure = dfu_.LastFailure();
    // A kind of None discards the sentence as well, so the fallback can take its place. With a
    // null fallback the failure stays empty.
    if (failure.kind == FailureKind::None) failure = {};
    if (failure.sentence.empty() && fallback != nullptr) failure = {FailureKind::Other, fallback};
    return failure;
}

// Zero stands for no copy. Setting it after the release lets StopPass and ReleaseCopies both go
// over the same handle without destroying it twice.
void DeviceRun::Release(ImageHandle& handle) {
    if (handle == 0) return;
    dfu_.DFUFILES_DestroyImage(&handle);
    handle = 0;
}

// Frees the copies made while planning. The handles in images_ are the sources of those copies and
// are left alone.
void DeviceRun::ReleaseCopies() {
    for (MemoryStep& step : steps_) {
        Release(step.merged);
        Release(step.writeCopy);
        Release(step.eraseCopy);
        Release(step.readCopy);
    }
    Release(leaveCopy_);
}

// A step's index is not its memory's number: if only memory 2 is planned, entry 2 is step 0.
std::optional<std::size_t> DeviceRun::StepOfEntry(std::uint32_t entry) const {
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].entry == entry) return i;
    return std::nullopt;
}

// The steps planned before the refusal give up their copies here. Returning false lets a planner
// refuse and return in one statement.
bool DeviceRun::RefusePlan(std::string sentence, FailureKind kind, dfulib::FailureDetail detail) {
    ReleaseCopies();
    outcome_ = Outcome{};
    outcome_.kind = OutcomeKind::Failed;
    outcome_.planRefused = true;
    outcome_.failure = dfulib::Failure{kind, std::move(sentence), std::move(detail)};
    outcome_.record.ErrorCode = dfulib::kResultBadParameter;
    outcome_.record.Operation = kOperationErase;
    return false;
}

void DeviceRun::Reset(const std::string& devicePath) {
    // Has to come first: stopping finds the open pass's copy, and the other copies to free,
    // through steps_ and current_. It may also mark the old run as interrupted, which the fresh
    // outcome below wipes out.
    Stop();
    steps_.clear();
    leftOut_.clear();
    current_.reset();
    endRequested_ = false;
    readOut_ = false;
    unprotect_ = false;
    outcome_ = Outcome{};
    devicePath_ = devicePath;
    images_.clear();
}

// Makes one step for each memory that can be read. One that cannot be planned goes to leftOut_
// with its reason and the others go on, but an entry beyond the map refuses the whole plan.
bool DeviceRun::PlanRead(const std::string& devicePath, const dfulib::MemoryMap* map, std::uint32_t count,
                         const std::vector<std::uint32_t>& entries, std::uint32_t address, std::uint64_t length) {
    Reset(devicePath);
    readOut_ = true;
    OperationContext probe;
    // Tried once here so that the later launches need not check the path again.
    if (!dfulib::FreshOperationContext(devicePath_, kOperationUpload, 0, &probe))
        return RefusePlan("the device path does not fit the operation record", FailureKind::Other);
    for (const std::uint32_t entry : entries) {
        if (map == nullptr || entry >= count)
            return RefusePlan("the device has no memory " + std::to_string(entry) + " (it has " +
                                  std::to_string(map == nullptr ? 0 : count) + ")",
                              FailureKind::Other);
        MemoryStep step;
        step.entry = entry;
        step.alternate = dfulib::AlternateOf(map[entry]);
        std::string leftOut;
        if (dfu_.PlanRead(&map[entry], address, length, &step.readCopy, &leftOut) != kResultOk) {
            step.readCopy = 0;
            leftOut_.push_back({entry, LastFailure("cannot be read").sentence});
            continue;
        }
        if (step.readCopy == 0) continue;  // nothing of it lies in the range
        // The memory is still read; the reason tells which part of it is not.
        if (!leftOut.empty()) leftOut_.push_back({entry, leftOut});
        step.bytes = dfu_.DFUFILES_GetImageSize(step.readCopy);
        steps_.push_back(std::move(step));
    }
    if (!steps_.empty()) return true;
    std::string sentence = "nothing can be read";
    for (const LeftOutMemory& m : leftOut_) sentence += "; memory " + std::to_string(m.entry) + ": " + m.why;
    // With nothing left out, the entries were all skipped as outside the range, or there were
    // none.
    if (leftOut_.empty()) sentence = "no memory of the device lies in the range";
    return RefusePlan(std::move(sentence), FailureKind::Unsupported);
}

// Moves the data out, so a second call for the same step returns nothing, as does an index past
// the last step.
std::vector<dfulib::ImageElement> DeviceRun::TakeReadOut(std::size_t step) {
    return step < steps_.size() ? std::exchange(steps_[step].readOut, {}) : std::vector<dfulib::ImageElement>{};
}

bool DeviceRun::Plan(const std::string& devicePath, const dfulib::MemoryMap* map, std::uint32_t count,
                     std::vector<RunImage> images) {
    Reset(devicePath);
    images_ = std::move(images);

    OperationContext probe;
    if (!dfulib::FreshOperationContext(devicePath_, kOperationErase, 0, &probe))
        return RefusePlan("the device path does not fit the operation record", FailureKind::Other);
    // Images for the same memory share a step, and the map's order makes the steps run by
    // ascending entry. Images for entries 2, 0, 2 give step 0 for entry 0 with image 1, and step 1
    // for entry 2 with images 0 and 2.
    std::map<std::uint32_t, std::vector<std::size_t>> byEntry;
    for (std::size_t i = 0; i < images_.size(); ++i) {
        const RunImage& image = images_[i];
        if (map == nullptr || image.entry >= count)
            return RefusePlan(image.name + ": the device has no memory " + std::to_string(image.entry) +
                                  " (it has " + std::to_string(map == nullptr ? 0 : count) + ")",
                              FailureKind::Other);
        byEntry[image.entry].push_back(i);
    }
    for (auto& [entry, members] : byEntry) {
        // Put into steps_ before it is planned, so that a refusal halfway finds the copies made so
        // far and frees them.
        MemoryStep& step = steps_.emplace_back();
        step.entry = entry;
        step.alternate = dfulib::AlternateOf(map[entry]);
        step.images = std::move(members);
        if (!PlanStep(step, map[entry])) return false;
    }
    if (leave_ && !compareOnly_) {
        const auto first = std::find_if(steps_.begin(), steps_.end(),
                                        [](const MemoryStep& step) { return step.alternate == 0; });
        if (first == steps_.end())
            return RefusePlan("starting the firmware needs an image for alternate setting 0, where it starts",
                              FailureKind::Other);
        // The leave pass needs a copy of its own: the write pass may have sectors taken out of
        // writeCopy, and that copy is released once its pass is stopped.
        if (dfu_.DFUFILES_DuplicateImage(first->writeCopy, &leaveCopy_) != kResultOk ||
            dfu_.DFUFILES_FilterImageForOperation(leaveCopy_, &map[first->entry], kOperationUpgrade, 0) !=
                kResultOk)
            return RefusePlan("the start address: " + LastFailure("cannot be planned").sentence, FailureKind::Other);
    }
    return true;
}

// Removing the protection concerns the device as a whole, so there are no steps and current_ stays
// empty. Code that runs for this pass must not index steps_ with it.
bool DeviceRun::PlanUnprotect(const std::string& devicePath) {
    Reset(devicePath);
    OperationContext probe;
    if (!dfulib::FreshOperationContext(devicePath_, kOperationUnprotect, 0, &probe))
        return RefusePlan("the device path does not fit the operation record", FailureKind::Other);
    unprotect_ = true;
    return true;
}

// Called after a merge of several images has been refused, to name the two at odds. Three images
// are tried as 0 with 1, 0 with 2, then 1 with 2.
std::string DeviceRun::OverlapSentence(const MemoryStep& step, std::uint32_t address) {
    // Which two: the first pair whose merge alone is refused.
    for (std::size_t a = 0; a < step.images.size(); ++a) {
        for (std::size_t b = a + 1; b < step.images.size(); ++b) {
            ImageHandle probe = 0;
            // Merging changes its first image, so each pair starts from a fresh duplicate.
            if (dfu_.DFUFILES_DuplicateImage(images_[step.images[a]].image, &probe) != kResultOk) continue;
            const bool clash = dfu_.MergeImage(probe, images_[step.images[b]].image) != kResultOk;
            // Read before the probe is released, while the library's last failure is still that of
            // the merge. The address found by the full merge serves if this one has none.
            const std::uint32_t at = dfu_.LastFailure().detail.address.value_or(address);
            Release(probe);
            if (clash)
                return dfulib::Printf("%s and %s set byte 0x%08X to different values",
                                      images_[step.images[a]].name.c_str(), images_[step.images[b]].name.c_str(),
                                      at);
        }
    }
    return dfulib::Printf("the images for memory %u set byte 0x%08X to different values", step.entry, address);
}

// Prepares what the passes of one memory work on. Several images are first merged into one, a
// single image is used as it is, and the result is then copied and filtered for the write and for
// the erase.
bool DeviceRun::PlanStep(MemoryStep& step, const dfulib::MemoryMap& entry) {
    const RunImage& first = images_[step.images.front()];
    ImageHandle source = first.image;
    if (step.images.size() > 1) {
        if (dfu_.DFUFILES_DuplicateImage(first.image, &step.merged) != kResultOk) {
            step.merged = 0;
            return RefusePlan(first.name + ": " + LastFailure("cannot be copied").sentence, FailureKind::Other);
        }
        for (std::size_t k = 1; k < step.images.size(); ++k) {
            if (dfu_.MergeImage(step.merged, images_[step.images[k]].image) == kResultOk) continue;
            const dfulib::Failure why = LastFailure("cannot be planned together");
            if (why.kind != FailureKind::Overlap)
                return RefusePlan(images_[step.images[k]].name + ": " + why.sentence, why.kind, why.detail);
            // The reason was copied into why beforehand, because the trial merges in
            // OverlapSentence replace the library's last failure.
            const std::uint32_t address = why.detail.address.value_or(0);
            std::string sentence = OverlapSentence(step, address);
            return RefusePlan(std::move(sentence), FailureKind::Overlap, dfulib::FailureDetail::At(address));
        }
        source = step.merged;
    }
    const std::string name = step.images.size() > 1 ? "the images for memory " + std::to_string(step.entry) : first.name;
    for (auto [operation, copy] : {std::pair{kOperationUpgrade, &step.writeCopy},
                                   std::pair{kOperationErase, &step.eraseCopy}}) {
        // A comparison works on the write copy, so that one is still made.
        if (compareOnly_ && operation == kOperationErase) continue;  // nothing is erased
        if (dfu_.DFUFILES_DuplicateImage(source, copy) != kResultOk) {
            *copy = 0;
            return RefusePlan(name + ": " + LastFailure("cannot be copied").sentence, FailureKind::Other);
        }
        if (dfu_.DFUFILES_FilterImageForOperation(*copy, &entry, operation, 0) != kResultOk) {
            const dfulib::Failure why = LastFailure("the device's memory cannot take it");
            return RefusePlan(name + ": " + why.sentence, why.kind, why.detail);
        }
    }
    // Counts the filtered copy, which is what gets written or compared, and not the source images.
    step.bytes = dfu_.DFUFILES_GetImageSize(step.writeCopy);
    return true;
}

// Starts the first pass of a step, and does nothing while another is under way. A run that writes
// starts with the erase here; its write pass is launched by PassEnded.
bool DeviceRun::Launch(std::size_t index) {
    if (UnderWay()) return false;
    // With no steps to count, the outcome shows whether the pass is still due: once it has ended
    // in whatever way, a new plan is needed.
    if (unprotect_) return index == 0 && outcome_.kind == OutcomeKind::Running && LaunchPass(kOperationUnprotect, 0);
    if (index >= steps_.size()) return false;
    MemoryStep& step = steps_[index];
    // Set before the launch, since Fail names the step from it if the launch is refused.
    current_ = index;
    const std::uint32_t pass = readOut_ ? kOperationUpload : compareOnly_ ? kOperationCompare : kOperationErase;
    return LaunchPass(pass, readOut_ ? step.readCopy : compareOnly_ ? step.writeCopy : step.eraseCopy);
}

bool DeviceRun::LaunchPass(std::uint32_t pass, ImageHandle image) {
    OperationContext ctx;
    dfulib::FreshOperationContext(devicePath_, pass, image, &ctx);  // fits: Plan checked
    const DfuResult result = dfu_.DFUPRT_LaunchOperation(&ctx, &operation_);
    if (result != kResultOk) {
        // No operation was opened, so the StopPass inside Fail must find nothing to stop.
        operation_ = 0;
        ctx.ErrorCode = result;
        Fail(ctx, true);
        return false;
    }
    runningPass_ = pass;
    return true;
}

// Closes the open operation and frees the copy it worked on. Callers that need the final record
// pass one to be filled, others pass null. Without an open operation it returns at once, so Fail
// and Interrupt may call it after the pass has been stopped already.
void DeviceRun::StopPass(OperationContext* record) {
    if (operation_ == 0) return;
    // What the pass did stays on record, however it ended.
    if (current_ && (runningPass_ == kOperationErase || runningPass_ == kOperationUpgrade)) {
        MemoryStep& step = steps_[*current_];
        dfu_.GetPassSummary(operation_, runningPass_ == kOperationErase ? &step.erase : &step.write);
    }
    dfu_.DFUPRT_StopOperation(operation_, record);
    operation_ = 0;
    // The stopped pass's copy is done with, whatever it was (the leave
    // pass's went with the run's other copies).
    if (current_ && runningPass_ != kOperationLeave) {
        MemoryStep& step = steps_[*current_];
        Release(runningPass_ == kOperationErase    ? step.eraseCopy
                : runningPass_ == kOperationUpload ? step.readCopy
                                                   : step.writeCopy);
    }
    runningPass_ = 0;
}

// Ends the run as failed. With launch set, the pass was refused before it began.
void DeviceRun::Fail(const OperationContext& record, bool launch) {
    outcome_ = Outcome{};
    outcome_.kind = OutcomeKind::Failed;
    // Taken before the stop and the releases below, so that the reason is the one that brought the
    // run here.
    outcome_.failure = LastFailure(nullptr);
    outcome_.record = record;
    outcome_.launchRefused = launch;
    outcome_.step = current_;
    pausing_ = false;
    StopPass(nullptr);
    ReleaseCopies();
}

// Ends the run early without a failure: why says how far it came, and the steps keep what their
// passes did.
void DeviceRun::Interrupt(std::string why) {
    outcome_ = Outcome{};
    outcome_.kind = OutcomeKind::Interrupted;
    outcome_.why = std::move(why);
    pausing_ = false;
    StopPass(nullptr);
    ReleaseCopies();
}

// Sums up a run whose last memory is done. A read-out, a comparison and a write each have their
// own rule for success.
void DeviceRun::Finish() {
    outcome_ = Outcome{};
    if (readOut_) {
        // One memory read is enough for success; the unread ones keep their reasons in their
        // steps.
        const auto read = std::find_if(steps_.begin(), steps_.end(), [](const MemoryStep& s) { return s.read; });
        if (read == steps_.end()) {
            outcome_.kind = OutcomeKind::Failed;
            // A single locked memory makes the whole failure one of kind Locked, even if others
            // were unread for another reason.
            const bool locked = std::any_of(steps_.begin(), steps_.end(), [](const MemoryStep& s) {
                return s.unread && s.unread->kind == FailureKind::Locked;
            });
            outcome_.failure = {locked ? FailureKind::Locked : FailureKind::Unsupported,
                                "nothing could be read: " +
                                    (steps_.front().unread ? steps_.front().unread->sentence : std::string())};
            outcome_.step = 0;
            dfulib::FreshOperationContext(devicePath_, kOperationUpload, 0, &outcome_.record);
            outcome_.record.ErrorCode = dfulib::kResultUnsupported;
        } else {
            outcome_.kind = OutcomeKind::Verified;
        }
        ReleaseCopies();
        return;
    }
    if (compareOnly_) {
        // The first difference becomes the outcome and ends the loop. If steps 1 and 2 of three
        // differ, the outcome names step 1, and step 2 keeps its own difference.
        for (std::size_t i = 0; i < steps_.size() && outcome_.kind == OutcomeKind::Running; ++i) {
            if (!steps_[i].difference) continue;
            outcome_.kind = OutcomeKind::Failed;
            outcome_.failure = *steps_[i].difference;
            outcome_.step = i;
            dfulib::FreshOperationContext(devicePath_, kOperationCompare, 0, &outcome_.record);
            outcome_.record.ErrorCode = dfulib::kResultDfuError;
        }
        if (outcome_.kind == OutcomeKind::Running) outcome_.kind = OutcomeKind::Verified;
        ReleaseCopies();
        return;
    }
    std::vector<std::string> reasons;
    for (const MemoryStep& step : steps_) {
        if (step.write.unverified.empty()) continue;
        // The cause is that of the first unverified memory, while the reasons of them all are
        // gathered below.
        if (outcome_.unverifiedCause == dfulib::UnverifiedCause::None)
            outcome_.unverifiedCause = step.write.unverifiedCause;
        // Two memories with the same reason give it once; different ones are joined by "; ".
        if (std::find(reasons.begin(), reasons.end(), step.write.unverified) == reasons.end())
            reasons.push_back(step.write.unverified);
    }
    outcome_.kind = reasons.empty() ? OutcomeKind::Verified : OutcomeKind::Unverified;
    for (const std::string& reason : reasons) outcome_.why += (outcome_.why.empty() ? "" : "; ") + reason;
    // A run asked to end leaves the device in dfuIDLE, not on its way out.
    if (leave_ && outcome_.kind == OutcomeKind::Verified && endRequested_)
        outcome_.notStarted = "ended on request before the start";
    else if (leave_ && outcome_.kind == OutcomeKind::Verified)
        LaunchLeave();
    ReleaseCopies();  // the leave pass works on its own copy of the plan
}

// Runs as one more operation after the last memory. The outcome already reads Verified by then, so
// what happens here changes only whether the firmware counts as started.
void DeviceRun::LaunchLeave() {
    OperationContext ctx;
    dfulib::FreshOperationContext(devicePath_, kOperationLeave, leaveCopy_, &ctx);
    if (dfu_.DFUPRT_LaunchOperation(&ctx, &operation_) != kResultOk) {
        operation_ = 0;
        return LeaveEnded(false, LastFailure("the pass that starts the firmware cannot be launched").sentence);
    }
    runningPass_ = kOperationLeave;
}

// Leaves the kind of the outcome alone: the memories were written and verified whether or not the
// firmware started.
void DeviceRun::LeaveEnded(bool started, std::string why) {
    StopPass(nullptr);
    outcome_.started = started;
    outcome_.notStarted = started ? std::string() : std::move(why);
}

// Follows the erase pass of the same memory, which must have been stopped first: that stop fills
// step.erase, from which the unchanged and blank sectors are taken.
void DeviceRun::LaunchWrite(OperationContext record) {
    MemoryStep& step = steps_[*current_];
    if ((!step.erase.unchangedSectors.empty() &&
         dfu_.ExcludeSectors(step.writeCopy, step.erase.unchangedSectors.data(),
                             static_cast<std::uint32_t>(step.erase.unchangedSectors.size())) != kResultOk) ||
        (!step.erase.blankSectors.empty() && dfu_.MarkBlankSectors(step.writeCopy, step.erase) != kResultOk)) {
        // Writing sectors the erase pass left as they are, as if erased,
        // would program flash that was not erased: refuse rather than risk it.
        record.ErrorCode = dfulib::kResultBadParameter;
        Fail(record, true);
        return;
    }
    // The write pass goes on from the record the library handed back; only
    // the pass and its image change.
    record.Operation = kOperationUpgrade;
    record.Image = step.writeCopy;
    const DfuResult result = dfu_.DFUPRT_LaunchOperation(&record, &operation_);
    if (result != kResultOk) {
        operation_ = 0;
        record.ErrorCode = result;
        Fail(record, true);
        return;
    }
    runningPass_ = kOperationUpgrade;
}

void DeviceRun::PassEnded(const OperationContext& record) {
    // Comes before the step is looked up, because this pass has none.
    if (runningPass_ == kOperationUnprotect) {
        StopPass(nullptr);
        outcome_ = Outcome{};
        outcome_.kind = OutcomeKind::Verified;
        return;
    }
    MemoryStep& step = steps_[*current_];
    if (runningPass_ == kOperationLeave) return LeaveEnded(true, {});
    if (runningPass_ == kOperationCompare) {
        step.compared = true;
        return MemoryDone(record);
    }
    if (runningPass_ == kOperationUpload) {
        // The data is taken from the operation while it is still open, so before MemoryDone can
        // stop it.
        if (dfu_.TakeUpload(operation_, &step.readOut) != kResultOk) {
            OperationContext failed = record;
            failed.ErrorCode = dfulib::kResultUnexpected;
            return Fail(failed, false);
        }
        step.read = true;
        return MemoryDone(record);
    }
    if (runningPass_ == kOperationErase) {
        step.erased = true;
        OperationContext stopped = record;
        // Closes the erase, collecting its summary for LaunchWrite, and brings back the record
        // from which the write goes on.
        StopPass(&stopped);
        if (endRequested_) return Interrupt("ended after the erase pass of memory " + std::to_string(step.entry));
        LaunchWrite(stopped);
        return;
    }
    // StopPass would fetch this too, but not until the pause is over; taken here, the step has its
    // summary during the pause as well.
    dfu_.GetPassSummary(operation_, &step.write);
    step.written = true;
    MemoryDone(record);
}

// Decides what follows a finished memory. With three steps, steps 0 and 1 lead to a pause, or to
// an interruption if the end was requested, and step 2 leads to Finish in either case.
void DeviceRun::MemoryDone(const OperationContext& record) {
    const MemoryStep& step = steps_[*current_];
    if (*current_ + 1 < steps_.size() && !endRequested_) {
        // The finished pass stays open through the pause.
        pausing_ = true;
        return;
    }
    OperationContext stopped = record;
    StopPass(&stopped);
    if (*current_ + 1 < steps_.size())
        return Interrupt("ended after memory " + std::to_string(step.entry) + "; later memories were not touched");
    Finish();
}

// Moves the run on by one poll and is to be called repeatedly. It acts on the pause, a request to
// end, a failed pass or its progress, and sets report.ended once the run is over.
TickReport DeviceRun::Tick(std::uint32_t tickMs, const StatusView& show) {
    TickReport report;
    // Tested before the operation, since a pause can begin with none open: a memory that differs
    // or cannot be read has had its pass stopped already.
    if (pausing_) {
        if (endRequested_) {
            Interrupt("ended between two memories; later memories were not touched");
            report.ended = true;
        } else if (PauseOver(tickMs, pauseEnd_)) {
            // Cleared, and the old pass closed, before the next index is reported, so that Launch
            // does not refuse it as still under way.
            pausing_ = false;
            StopPass(nullptr);
            report.next = *current_ + 1;
        }
        return report;
    }
    if (operation_ == 0) return report;

    // The request is repeated on each tick until the library says the operation has ended. Up to
    // then no status is read or shown.
    if (endRequested_) {
        bool ended = false;
        if (dfu_.DFUPRT_EndAfterRequest(operation_, &ended) != kResultOk || !ended) return report;
    }
    OperationContext ctx{};
    dfu_.DFUPRT_GetOperationStatus(operation_, &ctx);
    if (ctx.ErrorCode != kResultOk) {
        // The memories are done by now, so a failed start is noted in the outcome and does not
        // fail the run.
        if (runningPass_ == kOperationLeave) {
            LeaveEnded(false, LastFailure("the device did not start its firmware").sentence);
            report.ended = true;
            return report;
        }
        // Remembered here because StopPass clears runningPass_.
        const bool comparing = runningPass_ == kOperationCompare;
        const bool reading = runningPass_ == kOperationUpload;
        // The stop copies back the failed record, and with it why it failed.
        OperationContext stopped = ctx;
        StopPass(&stopped);
        const dfulib::Failure why = LastFailure(nullptr);
        // A difference is the comparison's answer, and a memory the device
        // will not read is the read-out's, not their failure: the other
        // memories are still compared or read.
        const bool answer = (comparing && why.kind == FailureKind::Mismatch) ||
                            (reading && (why.kind == FailureKind::Locked || why.kind == FailureKind::Unsupported));
        if (answer) {
            if (comparing) {
                steps_[*current_].compared = true;
                steps_[*current_].difference = why;
            } else {
                steps_[*current_].unread = why;
            }
            MemoryDone(stopped);
            // MemoryDone begins the pause without knowing the time, so its end is set here,
            // counted from this tick.
            if (pausing_) pauseEnd_ = PauseEnd(tickMs, pauseMs_);
            report.ended = !UnderWay() && outcome_.kind != OutcomeKind::Running;
            return report;
        }
        Fail(stopped, false);
        report.ended = true;
        return report;
    }
    report.status = ctx;
    if (show) show(ctx);
    // Tested before the request to end, so that a pass which completed anyway is recorded as done
    // and not as broken off.
    if (ctx.Percent >= 100) {
        PassEnded(ctx);
        if (pausing_) pauseEnd_ = PauseEnd(tickMs, pauseMs_);
    } else if (endRequested_ && runningPass_ == kOperationUnprotect) {
        Interrupt("ended on request before the device was asked to remove its read protection");
    } else if (endRequested_ && runningPass_ == kOperationLeave) {
        LeaveEnded(false, "ended on request before the device was started");
    } else if (endRequested_) {
        // Ended before its work was done: the device is in dfuIDLE.
        Interrupt("ended at " + std::to_string(ctx.Percent) + " % of the " +
                  PassName(runningPass_) + " pass of memory " +
                  std::to_string(steps_[*current_].entry));
    }
    // Both tests are needed: during the leave pass the outcome is already Verified while the run
    // is still under way, and between two memories no pass is open but the outcome is still
    // Running.
    report.ended = !UnderWay() && outcome_.kind != OutcomeKind::Running;
    return report;
}

// Only asks. The run ends in a later Tick, which words the outcome by where the run stood; the
// flag also keeps a further memory from being started.
void DeviceRun::EndAfterRequest() {
    endRequested_ = true;
    // During the pause the pass has ended already; asking costs nothing.
    if (operation_ != 0) {
        bool ended = false;
        dfu_.DFUPRT_EndAfterRequest(operation_, &ended);
    }
}

// Ends the run at once, without waiting for the pass to reach a good point as EndAfterRequest
// does.
void DeviceRun::Stop() {
    // Asked first, because the next two lines end whatever was under way.
    const bool underWay = UnderWay();
    pausing_ = false;
    StopPass(nullptr);
    // A stop during the leave pass keeps the Verified outcome, and a run already over keeps its
    // own.
    if (underWay && outcome_.kind == OutcomeKind::Running) {
        outcome_.kind = OutcomeKind::Interrupted;
        outcome_.why = "stopped";
    }
    ReleaseCopies();
}

}  // namespace run
