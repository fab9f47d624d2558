// The pause between two memories of a run, on a 32-bit millisecond tick
// count that wraps: when it is over, and when it ends.
#pragma once

#include <cstdint>

namespace run {

// True once the 32-bit tick count has reached `endTick`. Both are taken
// modulo 2^32, so neither an end that wrapped past zero nor a tick count
// that wraps during the pause ends the pause early or holds it for the
// 49.7 days until the counter comes round again; pauses up to 2^31 - 1 ms
// are measured exactly.
inline bool PauseOver(std::uint32_t tick, std::uint32_t endTick) {
    return static_cast<std::int32_t>(tick - endTick) >= 0;
}

// The longest pause PauseOver can measure.
inline constexpr std::uint32_t kLongestPauseMs = 0x7FFFFFFFu;

// The tick at which a pause of `pauseMs` that starts at `tick` ends. A
// longer pause is held for kLongestPauseMs, some 24.8 days, rather than
// ending on the next tick.
inline std::uint32_t PauseEnd(std::uint32_t tick, std::uint32_t pauseMs) {
    return tick + (pauseMs < kLongestPauseMs ? pauseMs : kLongestPauseMs);
}

}  // namespace run
