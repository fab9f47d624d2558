// What wakes the command's waiting threads: Ctrl-C, counted (the first asks
// every device to end after the request in hand, the second stops at once),
// and rings (the device list may have changed, a device is done) for the
// loop of --wait. Any thread may interrupt or ring; main's signal thread
// turns SIGINT and SIGTERM into Interrupt(), so no waiting happens in a
// signal handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kvxflash {

class Wakeup {
public:
    struct Count {
        int interrupts = 0;
        std::uint64_t rings = 0;
    };

    void Interrupt();
    void Ring();
    Count Now() const;
    // Returns once `period` has passed, or as soon as the interrupts differ
    // from `seen` (and, when `rings` is true, the rings too); the count then.
    Count Wait(const Count& seen, std::chrono::milliseconds period, bool rings);

    // Runs `listener` with the new count on the interrupting thread, inside
    // each Interrupt() from now on, so a device's pass hears Ctrl-C before
    // its next request rather than at its next status read. Removal waits
    // for a call in progress: what the listener uses may go right after.
    int AddInterruptListener(std::function<void(int interrupts)> listener);
    void RemoveInterruptListener(int id);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Count count_;
    std::mutex listenersMutex_;  // held while listeners run
    std::map<int, std::function<void(int)>> listeners_;
    int nextListener_ = 0;
};

}  // namespace kvxflash
