// The wait before the next GETSTATUS while a device works on a request: the
// one polling rule for every device, whatever it answers as bwPollTimeout.
//   - An ask below kShortPollMs (a device that answers 0 while it erases for
//     seconds) is stretched by a back-off of 1, 2, 4, ... ms up to
//     kShortPollMs, so such a device is polled at most once a millisecond
//     and, once it has kept us waiting, about a hundred times a second.
//   - An ask up to kBusyLimitMs is honoured exactly: a device may stall a
//     status request that comes sooner, and a slow erase is real.
//   - An ask beyond kBusyLimitMs (hours, as a device that sends garbage
//     there may ask) cannot be meant for one request, which may not take
//     that long anyway: it is not believed, and the device is asked again
//     every kUnbelievedPollMs.
// The caller still bounds a request's whole time by kBusyLimitMs of the
// device's clock (WaitWhileBusy), so no device keeps a pass forever.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dfulib/operation_engine.h"

namespace dfulib {

inline constexpr std::uint32_t kUnbelievedPollMs = 1000;

class PollBackoff {
public:
    std::uint32_t Next(std::uint32_t askedMs) {
        if (askedMs > kBusyLimitMs) return kUnbelievedPollMs;
        if (askedMs >= kShortPollMs) {
            stepMs_ = 1;
            return askedMs;
        }
        const std::uint32_t wait = std::max(askedMs, stepMs_);
        stepMs_ = std::min(stepMs_ * 2, kShortPollMs);
        return wait;
    }

private:
    std::uint32_t stepMs_ = 1;
};

}  // namespace dfulib
