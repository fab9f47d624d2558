/*
 * Folds what happened to each device into a few flags and turns them into one exit status, so the
 * order of reports does not matter.
 */
#include "cli/exit_status.h"

namespace kvxflash {

RunEnd RunEnd::Refusal() {
    RunEnd end;
    end.refused = true;
    return end;
}

RunEnd RunEnd::Failure() {
    RunEnd end;
    end.failed = true;
    return end;
}

void RunEnd::Add(const DeviceReport& report) {
    touched = touched || report.touched;
    if (report.refused) {
        refused = true;
        // A refused report's result and start are not counted; only its touched flag is.
        return;
    }
    Add(report.result);
    notStarted = notStarted || (report.startAsked && !report.started);
}

void RunEnd::Add(DeviceResult result) {
    switch (result) {
    case DeviceResult::Ok: break;
    case DeviceResult::Unverified: unverified = true; break;
    case DeviceResult::Failed: failed = true; break;
    case DeviceResult::Interrupted: interrupted = true; break;
    }
}

int ExitStatus(const RunEnd& end) {
    // Refused alone gives 2; refused after some device was touched gives 1.
    if (end.refused && !end.touched) return kExitUsage;
    if (end.refused || end.failed || end.unverified || end.interrupted || end.notStarted || end.recordLost)
        return kExitFailed;
    return kExitOk;
}

}  // namespace kvxflash
