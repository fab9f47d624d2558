/*
 * Switches the chosen units into DFU mode, one thread for each, and reports a result line for
 * each. The choice is made once, up front, and a refused choice ends the run before a thread
 * starts. Each thread settles its own result, prints it and adds it to a shared RunEnd, from which
 * the exit status comes after all threads are joined.
 */
#include "cli/detach_command.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_kind.h"
#include "cli/exit_status.h"
#include "cli/unit_switch.h"
#include "dfulib/reason_format.h"

namespace kvxflash {

int RunDetach(CommandContext& context) {
    // The wording does two jobs: it completes the hint about --all in a refusal, and being
    // non-empty it is what lets ChooseDevices accept --all.
    DeviceChoice choice = ChooseDevices(context.options, context.backend, "switch them all");
    if (choice.chosen.empty()) {
        context.console.Error("kvx-flash: " + choice.refusal, choice.list);
        return ExitStatus(choice.End());
    }
    std::mutex mutex;
    RunEnd end;
    std::vector<std::thread> threads;
    for (const Candidate& unit : choice.chosen) {
        // Each thread holds its own copy of the candidate; everything else is captured by
        // reference and lives in this frame, which the joins below keep alive.
        threads.emplace_back([&, unit] {
            const auto start = std::chrono::steady_clock::now();
            const std::string serial = unit.info ? unit.info->serial : std::string();
            const std::string label = DeviceLabel(unit.parts.location, serial);
            DeviceResult result = DeviceResult::Ok;
            std::string what;
            if (!unit.info) {
                // Without its descriptors the unit's kind is unknown, so nothing is sent to it.
                result = DeviceResult::Failed;
                what = NameDevice(unit.failure.sentence, unit.path);
            } else if (KindOf(*unit.info) != DeviceKind::Runtime) {
                // `result` stays Ok here: a unit that needs no switch counts as a success.
                what = "in DFU mode already, as " + IdsText(unit.Vid(), unit.Pid()) + "; nothing sent";
            } else {
                const Switched switched = SwitchToDfuMode(context, unit.path, serial);
                if (switched.dfuMode) {
                    what = "in DFU mode at " + switched.dfuMode->parts.location + " as " +
                           IdsText(switched.dfuMode->Vid(), switched.dfuMode->Pid()) + " (was " +
                           IdsText(unit.Vid(), unit.Pid()) + ")";
                } else {
                    result = switched.result;
                    what = switched.error;
                }
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Printed outside `mutex`, as the console has a lock of its own; `mutex` guards only
            // `end`.
            context.console.Result(unit.path,
                                   label + dfulib::Printf(" %s %.1f s: ", ResultWord(result), seconds) + what);
            std::lock_guard lock(mutex);
            end.touched = true;
            end.Add(result);
        });
    }
    // `end` is read without the lock below, which is right only once every thread has finished.
    for (std::thread& thread : threads) thread.join();
    return ExitStatus(end);
}

}  // namespace kvxflash
