#include "cli/wakeup.h"

namespace kvxflash {

void Wakeup::Interrupt() {
    std::lock_guard lock(mutex_);
    ++count_.interrupts;
    cv_.notify_all();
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
    cv_.wait_for(lock, period, [&] {
        return count_.interrupts != seen.interrupts || (rings && count_.rings != seen.rings);
    });
    return count_;
}

}  // namespace kvxflash
