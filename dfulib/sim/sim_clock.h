// The simulated device's clock. Poll time-outs the device asks for are
// waited on this clock, so a test decides how time passes:
//   Instant   every wait advances the clock at once (tests that just run);
//   Manual    a wait blocks until the test advances the clock past its end
//             or the pass is stopped (tests that look at a pass mid-way);
//   RealTime  the steady clock; waits really sleep (the demo, the benchmark).
// Whatever the mode, RunAt runs a callback once the clock reaches a time:
// a unit that re-enumerates shows up on the bus that way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "dfulib/usb_backend.h"

namespace dfulib::sim {

class SimClock {
public:
    enum class Mode : std::uint8_t { Instant, Manual, RealTime };

    explicit SimClock(Mode mode = Mode::Instant);
    // Callbacks not yet due never run. May run on the timer thread itself
    // (its last callback held the last owner): the thread then ends alone.
    ~SimClock();
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    Mode mode() const { return mode_; }
    // Microseconds since the clock was made.
    std::uint64_t NowUs() const;

    // The backend's poll wait: false when `stop` was raised first.
    bool Sleep(std::uint32_t ms, StopSignal& stop);

    // Virtual modes: moves time on and wakes the sleepers whose time has come.
    void Advance(std::uint32_t ms);
    // Time a transfer takes: slept on the real-time clock (what a sleep
    // overslept taken off the thread's next one), added at once on the
    // instant one, left to the test on the manual one.
    void Spend(std::uint64_t us);
    // Manual mode: blocks until `count` waits have begun since the clock was
    // made (the last of them then blocks until Advance or a stop); false if
    // that did not happen within `bound`, a guard against a hung test.
    bool WaitForSleeps(std::uint64_t count, std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Manual mode: blocks until some wait is still short of its end, i.e. a
    // pass is blocked on the device, or `bound` has passed. A test that moves
    // time only then never lets more time go by than a pass asked for, however
    // slowly its thread runs.
    bool WaitForSleeper(std::chrono::milliseconds bound);
    // Sum of every wait asked of the clock, in milliseconds.
    std::uint64_t RequestedMs() const;

    // Runs `callback` once the clock reaches `atUs`, outside every lock of
    // the clock's, in the order of their times. Virtual modes: on the thread
    // whose Advance, Sleep or Spend moves time past it, or on the calling
    // thread before RunAt returns when that time has come already (so call
    // it outside your own locks). RealTime: on a timer thread of the clock's,
    // started by the first call, within about a millisecond of its time.
    void RunAt(std::uint64_t atUs, std::function<void()> callback);

private:
    // Shared with the timer thread, which may outlive the clock by the end
    // of the callback it is running.
    struct Timers {
        std::mutex mutex;
        std::condition_variable cv;
        std::multimap<std::uint64_t, std::function<void()>> due;
        bool stop = false;
    };
    static void RunTimers(std::shared_ptr<Timers> timers, std::chrono::steady_clock::time_point start);
    // Virtual modes: runs the callbacks whose time has come.
    void RunDue();

    const Mode mode_;
    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t nowUs_ = 0;  // virtual modes
    std::uint64_t sleepsBegun_ = 0;
    std::multiset<std::uint64_t> wakes_;  // of the waits in progress
    std::uint64_t requestedMs_ = 0;
    const std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
    std::thread timerThread_;  // RealTime, once something was scheduled
};

}  // namespace dfulib::sim
