// A planned run as the interpreter (run/interpreter.h) runs it: a list of
// memories, each with its passes in order and, per pass, what to do when it
// ends; and what each pass did, filled in while it runs. The kinds of run
// (run/runs.h) write their plans in these terms and read their results back
// from them; the interpreter knows passes, never the kind of job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dfulib/failure.h"
#include "dfulib/image.h"
#include "dfulib/pass_report.h"
#include "dfulib/records.h"
#include "run/image_copy.h"

namespace run {

// What one pass did.
struct PassRecord {
    bool launched = false;
    bool done = false;  // reached 100 %
    // Its figures (dfulib::PassSummary), read when it reached 100 % and
    // again when it was stopped, however it ended.
    dfulib::PassSummary figures;
    // A failure that is the pass's answer rather than the run's (below).
    std::optional<dfulib::Failure> answer;
    // What an upload pass read, once it is done.
    std::vector<dfulib::ImageElement> bytes;
};

// A pass (erase, write, compare, read, detach, start) as the console and
// the run's sentences name it.
inline const char* PassName(std::uint32_t operation) {
    switch (operation) {
    case dfulib::kOperationErase: return "erase";
    case dfulib::kOperationUpgrade:
    case dfulib::kOperationPartitionWrite: return "write";
    case dfulib::kOperationCompare:
    case dfulib::kOperationPartitionCompare: return "compare";
    case dfulib::kOperationUpload:
    case dfulib::kOperationPartitionRead: return "read";
    case dfulib::kOperationDetach: return "detach";
    case dfulib::kOperationLeave:
    case dfulib::kOperationPartitionStart: return "start";
    default: return "write";
    }
}

struct PlannedPass {
    std::uint32_t operation = 0;  // dfulib::kOperation*
    ImageCopy image;              // the pass's own copy; empty for the unprotect pass
    // Failures of these kinds are the pass's answer, not a failure of the
    // run (a difference found by a compare, a memory the device will not
    // read): noted in `did.answer`, and the run goes on with the next memory.
    std::vector<dfulib::FailureKind> answers;
    // Launched on the record the pass before it in its memory ended with,
    // without the sectors that pass found unchanged and told of those it
    // found blank (the write pass after the erase pass).
    bool followsPrevious = false;
    // Hands what it read over to `did.bytes` when it is done (an upload).
    bool handsOverBytes = false;
    PassRecord did;
};

struct PlannedMemory {
    std::uint32_t entry = 0;         // index of its memory-map entry
    std::uint8_t alternate = 0;      // the entry's alternate setting
    std::vector<std::size_t> images; // the job's images it holds, in the order given (write, compare)
    std::uint32_t bytes = 0;         // what its last pass was given when planned
    std::vector<PlannedPass> passes;
};

struct PassPlan {
    std::string devicePath;
    std::vector<PlannedMemory> memories;
    // Between the last pass of one memory and the first of the next.
    std::uint32_t pauseMs = 0;
    // Launched once the last memory is done, when every pass confirmed
    // all it did (no answer noted, nothing left unverified) and the run was
    // not asked to end: the leave pass. How it ends never changes how the
    // run ended; it says only whether it did its work (ClosingEnd).
    std::optional<PlannedPass> closing;
};

}  // namespace run
