#include "cli/unit_switch.h"

#include <chrono>

#include "cli/command_context.h"
#include "cli/console.h"
#include "cli/run_driver.h"
#include "cli/wakeup.h"
#include "dfulib/library.h"
#include "dfulib/reason_format.h"
#include "run/runs.h"

namespace kvxflash {
namespace {

// How often a unit back in DFU mode that cannot be opened yet is tried again.
constexpr std::chrono::milliseconds kOpenRetry{100};

}  // namespace

Switched SwitchToDfuMode(CommandContext& context, const std::string& runtimePath, const std::string& serial) {
    Switched switched;
    const dfulib::InterfacePathParts parts = dfulib::SplitInterfacePath(runtimePath).value_or(dfulib::InterfacePathParts{});
    switched.facts.fromPath = runtimePath;
    switched.facts.vid = parts.vid;
    switched.facts.pid = parts.pid;
    PassProgress progress{DeviceLabel(parts.location, serial), 1, 1, "run-time " + IdsText(parts.vid, parts.pid),
                          "detach", 0};
    context.library.RememberFailure({});
    run::DetachRun detach(context.library);
    if (!detach.Plan(runtimePath)) {
        switched.error = detach.Result().failed.failure.sentence;
        return switched;
    }
    context.console.PassStarted(runtimePath, progress);
    const Driven driven = DriveRun(detach, *context.env.wakeup, context.env.statusPeriod);
    const run::DetachResult result = detach.Result();
    if (result.kind != run::DetachResult::Kind::Found) {
        const bool interrupted = result.kind != run::DetachResult::Kind::Failed;
        switched.result = interrupted ? DeviceResult::Interrupted : DeviceResult::Failed;
        switched.error = interrupted ? std::string(driven.interruptedBeforeStart
                                                       ? "interrupted before it was switched into DFU mode"
                                                       : "interrupted while it was switched into DFU mode")
                                     : "switching it into DFU mode: " + result.failed.failure.sentence;
        context.console.PassEnded(runtimePath, progress, interrupted ? "interrupted" : "failed: " + result.failed.failure.sentence);
        return switched;
    }
    switched.facts.ms = result.afterMs;
    const auto at = dfulib::SplitInterfacePath(result.path);
    context.console.PassEnded(runtimePath, progress,
                              dfulib::Printf("done: in DFU mode at %s after %.1f s",
                                             at ? at->location.c_str() : result.path.c_str(),
                                             static_cast<double>(result.afterMs) / 1000.0));
    // The system may give the new device its permissions a moment after it
    // appears.
    const auto until = std::chrono::steady_clock::now() + context.env.arrivalGrace;
    for (;;) {
        Candidate found = ReadCandidate(context.backend, result.path);
        if (found.info || std::chrono::steady_clock::now() >= until || context.env.wakeup->Now().interrupts > 0) {
            if (!found.info) {
                switched.error = "back in DFU mode, but " + NameDevice(found.failure.sentence, result.path);
                return switched;
            }
            switched.dfuMode = std::move(found);
            return switched;
        }
        context.env.wakeup->Wait(context.env.wakeup->Now(), kOpenRetry, false);
    }
}

}  // namespace kvxflash
