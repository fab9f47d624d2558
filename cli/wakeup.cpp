/*
 * Counts interrupts and rings under one lock, so a waiter compares totals instead of catching a
 * signal.
 */
#include "cli/wakeup.h"

namespace kvxflash {

void Wakeup::Interrupt() {
    int interrupts = 0;
    {
        std::lock_guard lock(mutex_);
        interrupts = ++count_.interrupts;
        cv_.notify_all();
    }
    // The count's lock is released by now, so a listener may call Now() or Ring(); adding or
    // removing listeners from inside one would deadlock.
    std::lock_guard lock(listenersMutex_);
    for (auto& [id, listener] : listeners_) listener(interrupts);
}

int Wakeup::AddInterruptListener(std::function<void(int)> listener) {
    std::lock_guard lock(listenersMutex_);
    listeners_.emplace(++nextListener_, std::move(listener));
    return nextListener_;
}

void Wakeup::RemoveInterruptListener(int id) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}

void Wakeup::Ring() {
    std::lock_guard lock(mutex_);
    ++count_.rings;
    cv_.notify_all();
}

Wakeup::Count Wakeup::Now() const {
    std::lock_guard lock(mutex_);
    return count_;
}

Wakeup::Count Wakeup::Wait(const Count& seen, std::chrono::milliseconds period, bool rings) {
    std::unique_lock lock(mutex_);
    // With rings true, a ring that moved the count from 3 to 4 after `seen` was taken returns
    // without sleeping.
    cv_.wait_for(lock, period, [&] {
        return count_.interrupts != seen.interrupts || (rings && count_.rings != seen.rings);
    });
    return count_;
}

}  // namespace kvxflash
