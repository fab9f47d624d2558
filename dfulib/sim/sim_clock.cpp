/*
 * Gives the simulated device its time and lets waits pass virtually or for real, as the mode set
 * at construction says. Sleep, Advance and Spend move the virtual time or wait on it, and one
 * mutex guards that time together with the bookkeeping of waits. In manual mode the sleeping
 * thread and the test thread meet on one condition variable: Sleep announces its wait, the test
 * sees it and then calls Advance.
 */
#include "dfulib/sim/sim_clock.h"

#include <thread>

namespace dfulib::sim {

SimClock::SimClock(Mode mode) : mode_(mode), start_(std::chrono::steady_clock::now()) {}

std::uint64_t SimClock::NowUs() const {
    if (mode_ == Mode::RealTime) {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    }
    std::lock_guard lock(mutex_);
    return nowUs_;
}

bool SimClock::Sleep(std::uint32_t ms, StopSignal& stop) {
    {
        std::lock_guard lock(mutex_);
        requestedMs_ += ms;
    }
    switch (mode_) {
    case Mode::RealTime:
        return stop.SleepFor(std::chrono::milliseconds(ms));
    case Mode::Instant: {
        if (stop.Raised()) return false;
        std::lock_guard lock(mutex_);
        nowUs_ += std::uint64_t{ms} * 1000;
        return true;
    }
    case Mode::Manual:
        break;
    }
    // The hook is in place before the wait starts. Taking mutex_ inside it keeps a stop from
    // notifying between the predicate check and the block, which would lose the wake-up.
    stop.SetWakeHook([this] {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    });
    bool reached = false;
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t wake = nowUs_ + std::uint64_t{ms} * 1000;
        ++sleepsBegun_;
        // The iterator is kept because two waits may end at the same time, and erasing by value
        // would drop both.
        const auto mine = wakes_.insert(wake);
        cv_.notify_all();
        cv_.wait(lock, [&] { return nowUs_ >= wake || stop.Raised(); });
        wakes_.erase(mine);
        // A stop wins even when the time has also come.
        reached = nowUs_ >= wake && !stop.Raised();
    }
    stop.SetWakeHook({});
    return reached;
}

void SimClock::Advance(std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    nowUs_ += std::uint64_t{ms} * 1000;
    cv_.notify_all();
}

void SimClock::Spend(std::uint64_t us) {
    if (us == 0) return;
    switch (mode_) {
    case Mode::RealTime:
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return;
    case Mode::Instant: {
        std::lock_guard lock(mutex_);
        nowUs_ += us;
        return;
    }
    case Mode::Manual:
        return;
    }
}

bool SimClock::WaitForSleeps(std::uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return sleepsBegun_ >= count; });
}

bool SimClock::WaitForSleeper(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The latest end decides: with waits ending at 5000 and 9000 and the time at 5000, one is
    // still short.
    return cv_.wait_for(lock, bound, [&] { return !wakes_.empty() && *wakes_.rbegin() > nowUs_; });
}

std::uint64_t SimClock::RequestedMs() const {
    std::lock_guard lock(mutex_);
    return requestedMs_;
}

}  // namespace dfulib::sim
