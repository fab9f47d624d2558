#include "cli/run_driver.h"

#include "cli/wakeup.h"
#include "run/drive.h"

namespace kvxflash {

DriveEnd DriveRun(run::Interpreter& run, Wakeup& wakeup, std::chrono::milliseconds statusPeriod,
                  const DriveHooks& hooks) {
    DriveEnd end;
    const int listener = wakeup.AddInterruptListener([&run](int) { run.EndAfterRequest(); });
    end.interruptedBeforeStart = wakeup.Now().interrupts > 0;
    if (!end.interruptedBeforeStart) {
        run::DriveHooks drive;
        drive.show = hooks.show;
        if (hooks.beforeNext) drive.beforeNext = [&hooks](std::size_t) { hooks.beforeNext(); };
        drive.goOn = [&wakeup] { return wakeup.Now().interrupts < 2; };
        drive.wait = [&wakeup, statusPeriod](bool pausing) {
            if (!pausing) wakeup.Wait(wakeup.Now(), statusPeriod, false);
        };
        end.stoppedAtOnce = run::Drive(run, drive).stoppedAtOnce;
    }
    wakeup.RemoveInterruptListener(listener);
    return end;
}

}  // namespace kvxflash
