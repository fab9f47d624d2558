/*
 * Ticks a planned run until it ends, launching each next memory in the same step that ended the
 * pause. How the run ended stays in the interpreter.
 */
#include "run/drive.h"

#include <chrono>

namespace run {

std::uint32_t SteadyTickMs() {
    // The cast keeps the low 32 bits, so the count wraps to 0 after 4294967295.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

TickReport Step(Interpreter& run, std::uint32_t tickMs, const StepHooks& hooks) {
    const TickReport report = run.Tick(tickMs, hooks.show);
    if (report.next) {
        if (hooks.launch)
            hooks.launch(*report.next);
        else
            run.Launch(*report.next);
    }
    return report;
}

DriveEnd Drive(Interpreter& run, const DriveHooks& hooks) {
    DriveEnd end;
    if (!run.Launch(0)) return end;
    end.launched = true;
    const StepHooks step{hooks.show, [&](std::size_t next) {
                             if (hooks.beforeNext) hooks.beforeNext(next);
                             run.Launch(next);
                         }};
    for (;;) {
        if (hooks.goOn && !hooks.goOn()) {
            run.Stop();
            end.stoppedAtOnce = true;
            break;
        }
        const TickReport report = Step(run, hooks.tick ? hooks.tick() : SteadyTickMs(), step);
        // A refused launch inside Step comes after the report was made, so ended is still false;
        // UnderWay catches it.
        if (report.ended || !run.UnderWay()) break;
        if (report.next) continue;
        if (hooks.wait) hooks.wait(run.Pausing());
    }
    return end;
}

}  // namespace run
