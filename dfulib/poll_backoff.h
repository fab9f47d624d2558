// The wait before the next GETSTATUS while a device works on a DNLOAD. The
// device's own poll time-out is honoured as asked; one below kShortPollMs (a
// device that answers 0 while it erases for seconds) is stretched by a
// back-off of 1, 2, 4, ... ms up to kShortPollMs, so such a device is polled
// at most once a millisecond and, once it has kept us waiting, about a
// hundred times a second.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dfulib/operation_engine.h"

namespace dfulib {

class PollBackoff {
public:
    std::uint32_t Next(std::uint32_t askedMs) {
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
