/*
 * Keeps simulated time and runs callbacks when it reaches their moment. In the virtual modes
 * whatever moves time does so under mutex_, lets go of it and calls RunDue, which runs what is due
 * on the same thread; in RealTime a timer thread does this in RunTimers. Scheduled callbacks sit
 * under a second mutex, in Timers. The two locks are never held together, and neither is held
 * while a callback runs, so a callback may use the clock.
 */
#include "dfulib/sim/sim_clock.h"

#include <algorithm>

namespace dfulib::sim {

SimClock::SimClock(Mode mode) : mode_(mode), start_(std::chrono::steady_clock::now()) {}

SimClock::~SimClock() {
    {
        std::lock_guard lock(timers_->mutex);
        timers_->stop = true;
    }
    timers_->cv.notify_all();
    if (!timerThread_.joinable()) return;
    // A thread cannot join itself: join would throw, and out of a destructor that ends the
    // program.
    if (timerThread_.get_id() == std::this_thread::get_id())
        timerThread_.detach();
    else
        timerThread_.join();
}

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
        // Counted before the wait, so a wait cut short by a stop counts in full.
        requestedMs_ += ms;
    }
    switch (mode_) {
    case Mode::RealTime:
        return stop.SleepFor(std::chrono::milliseconds(ms));
    case Mode::Instant: {
        if (stop.Raised()) return false;
        {
            std::lock_guard lock(mutex_);
            nowUs_ += std::uint64_t{ms} * 1000;
        }
        RunDue();
        return true;
    }
    case Mode::Manual:
        break;
    }
    stop.SetWakeHook([this] {
        // Taking the mutex keeps the notification from falling between the sleeper's check and its
        // wait, where it would be lost.
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    });
    bool reached = false;
    {
        std::unique_lock lock(mutex_);
        // At 5000 us, a sleep of 20 ms ends at 25000: an Advance of 10 ms leaves it blocked, a
        // second one ends it.
        const std::uint64_t wake = nowUs_ + std::uint64_t{ms} * 1000;
        ++sleepsBegun_;
        const auto mine = wakes_.insert(wake);
        cv_.notify_all();
        cv_.wait(lock, [&] { return nowUs_ >= wake || stop.Raised(); });
        // Erased by iterator, since another sleeper may have the same end time.
        wakes_.erase(mine);
        reached = nowUs_ >= wake && !stop.Raised();
    }
    stop.SetWakeHook({});
    return reached;
}

void SimClock::Advance(std::uint32_t ms) {
    {
        std::lock_guard lock(mutex_);
        nowUs_ += std::uint64_t{ms} * 1000;
        cv_.notify_all();
    }
    RunDue();
}

void SimClock::Spend(std::uint64_t us) {
    if (us == 0) return;
    switch (mode_) {
    case Mode::RealTime: {
        // A sleep wakes a little late, some tens of microseconds, which a bus
        // does not: what a thread overslept is taken off its next transfer,
        // so a thousand transfers cost the bus time of a thousand, not that
        // and a thousand wake-ups.
        thread_local std::int64_t overslept = 0;
        const auto start = std::chrono::steady_clock::now();
        // Asked for 125 us and taking 180, a thread carries 55 over, so its next transfer of 125
        // sleeps 70.
        const std::int64_t wanted = static_cast<std::int64_t>(us) - overslept;
        if (wanted > 0) std::this_thread::sleep_for(std::chrono::microseconds(wanted));
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        // Bounded, so a thread descheduled for long does not get transfers free.
        overslept = std::clamp<std::int64_t>(overslept + took.count() - static_cast<std::int64_t>(us), 0, 1000);
        return;
    }
    case Mode::Instant: {
        {
            std::lock_guard lock(mutex_);
            nowUs_ += us;
        }
        RunDue();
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
    // A sleeper whose time has come may not have removed its entry yet; comparing the latest end
    // with now leaves it out.
    return cv_.wait_for(lock, bound, [&] { return !wakes_.empty() && *wakes_.rbegin() > nowUs_; });
}

std::uint64_t SimClock::RequestedMs() const {
    std::lock_guard lock(mutex_);
    return requestedMs_;
}

void SimClock::RunAt(std::uint64_t atUs, std::function<void()> callback) {
    {
        std::lock_guard lock(timers_->mutex);
        timers_->due.emplace(atUs, std::move(callback));
        // Under the lock, so two first calls cannot start two threads.
        if (mode_ == Mode::RealTime && !timerThread_.joinable())
            timerThread_ = std::thread(RunTimers, timers_, start_);
    }
    if (mode_ == Mode::RealTime)
        timers_->cv.notify_all();
    else
        RunDue();
}

void SimClock::RunDue() {
    for (;;) {
        std::function<void()> callback;
        {
            // Read afresh each round, as a callback may move time or schedule more. A callback due
            // exactly now runs.
            const std::uint64_t now = NowUs();
            std::lock_guard lock(timers_->mutex);
            const auto first = timers_->due.begin();
            if (first == timers_->due.end() || first->first > now) return;
            callback = std::move(first->second);
            timers_->due.erase(first);
        }
        callback();
    }
}

void SimClock::RunTimers(std::shared_ptr<Timers> timers, std::chrono::steady_clock::time_point start) {
    std::unique_lock lock(timers->mutex);
    while (!timers->stop) {
        if (timers->due.empty()) {
            timers->cv.wait(lock);
            // Back to the loop's top after each wait: a stop or an earlier callback may have come
            // in.
            continue;
        }
        const auto first = timers->due.begin();
        const auto when = start + std::chrono::microseconds(first->first);
        if (std::chrono::steady_clock::now() < when) {
            timers->cv.wait_until(lock, when);
            continue;
        }
        std::function<void()> callback = std::move(first->second);
        timers->due.erase(first);
        lock.unlock();
        callback();
        callback = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
    }
}

}  // namespace dfulib::sim
