/*
 * Runs the engine between adding and removing a listener on the wakeup, replacing the caller's
 * goOn and wait.
 */
#include "cli/run_driver.h"

#include "cli/wakeup.h"

namespace kvxflash {

Driven DriveRun(run::Interpreter& run, Wakeup& wakeup, std::chrono::milliseconds statusPeriod,
                run::DriveHooks hooks) {
    Driven end;
    const int listener = wakeup.AddInterruptListener([&run](int) { run.EndAfterRequest(); });
    end.interruptedBeforeStart = wakeup.Now().interrupts > 0;
    if (!end.interruptedBeforeStart) {
        hooks.goOn = [&wakeup] { return wakeup.Now().interrupts < 2; };
        hooks.wait = [&wakeup, statusPeriod](bool pausing) {
            if (!pausing) wakeup.Wait(wakeup.Now(), statusPeriod, false);
        };
        end.stoppedAtOnce = run::Drive(run, hooks).stoppedAtOnce;
    }
    // The listener holds a reference to run, so it must be gone before the caller can destroy run.
    wakeup.RemoveInterruptListener(listener);
    return end;
}

}  // namespace kvxflash
