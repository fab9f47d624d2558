// Driving a run, written once for every front end: the window's timer calls
// Step on each tick; kvx-flash, the benchmark and the tests call Drive,
// which launches the first memory and steps until the run has ended.
//
// Step promises one Tick of the run and, when that tick ends the pause
// between two memories, the launch of the next one, through the caller's
// `launch` (the window launches a file through a method of its own) or the
// run's own Launch. Drive promises the same steps from the launch of memory
// 0 to the run's end, asking `goOn` before each step and waiting through
// `wait` between two (never between the end of a pause and the launch it
// brings); it returns as soon as the run has ended, stopping it at once when
// `goOn` says so. Neither sleeps on its own: the waiting is the caller's,
// so a test's clock and kvx-flash's Ctrl-C decide it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "run/interpreter.h"

namespace run {

struct StepHooks {
    // A sound status of the running pass, before the run acts on it.
    Interpreter::StatusView show;
    // Launches memory `next`, the pause being over; Launch(next) when empty.
    std::function<void(std::size_t next)> launch;
};

TickReport Step(Interpreter& run, std::uint32_t tickMs, const StepHooks& hooks = {});

struct DriveHooks {
    // The 32-bit millisecond tick count; the steady clock's when empty.
    std::function<std::uint32_t()> tick;
    Interpreter::StatusView show;
    // The pause is over: memory `next` is launched right after this.
    std::function<void(std::size_t next)> beforeNext;
    // Before each step: false stops the run at once (the device may be
    // left busy).
    std::function<bool()> goOn;
    // Between two steps; `pausing` while the pause between memories runs.
    std::function<void(bool pausing)> wait;
};

struct DriveEnd {
    bool launched = false;       // memory 0 was launched
    bool stoppedAtOnce = false;  // goOn said no
};

DriveEnd Drive(Interpreter& run, const DriveHooks& hooks = {});

// The steady clock's milliseconds, cut to the 32-bit tick count.
std::uint32_t SteadyTickMs();

}  // namespace run
