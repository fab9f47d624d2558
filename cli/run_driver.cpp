#include "cli/run_driver.h"

#include <atomic>

#include "cli/wakeup.h"
#include "dfulib/library.h"
#include "run/device_run.h"

namespace kvxflash {
namespace {

// The engine's 32-bit tick: milliseconds of the steady clock.
std::uint32_t TickMs() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

DriveEnd DriveRun(run::DeviceRun& run, dfulib::Library& library, Wakeup& wakeup,
                  std::chrono::milliseconds statusPeriod, const DriveHooks& hooks) {
    DriveEnd end;
    std::atomic<dfulib::OperationHandle> running{0};
    const int listener = wakeup.AddInterruptListener([&library, &running](int interrupts) {
        bool ended = false;
        if (const dfulib::OperationHandle h = running.load(); interrupts == 1 && h != 0)
            library.DFUPRT_EndAfterRequest(h, &ended);
    });
    const auto publish = [&] {
        running.store(run.Operation());
        const Wakeup::Count now = wakeup.Now();
        if (now.interrupts >= 1 && !run.EndRequested()) run.EndAfterRequest();
        return now;
    };
    Wakeup::Count seen = wakeup.Now();
    end.interruptedBeforeStart = seen.interrupts > 0;
    bool launched = !end.interruptedBeforeStart && run.Launch(0);
    while (launched) {
        seen = publish();
        if (seen.interrupts >= 2) {
            end.stoppedAtOnce = true;
            run.Stop();
            break;
        }
        const run::TickReport tick = run.Tick(TickMs(), hooks.show);
        if (tick.next) {
            if (hooks.beforeNext) hooks.beforeNext();
            if (!run.Launch(*tick.next)) break;
            continue;
        }
        if (tick.ended || !run.UnderWay()) break;
        seen = publish();
        if (run.Pausing()) continue;
        seen = wakeup.Wait(seen, statusPeriod, false);
    }
    running.store(0);
    wakeup.RemoveInterruptListener(listener);
    return end;
}

}  // namespace kvxflash
