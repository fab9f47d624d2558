// The order of an upgrade run: which slot goes first, which follows, and when
// the pause between two files is over. Pure functions of the slot handles and
// the tick count, so the rules are checked without a window.
#pragma once

#include <array>
#include <cstdint>

#include "dfulib/records.h"

namespace upgrade {

using ImageSlots = std::array<dfulib::ImageHandle, 3>;

inline constexpr int kNoSlot = -1;

// The lowest slot that holds an image, or kNoSlot.
int FirstLoadedSlot(const ImageSlots& slots);

// The slot that follows the one whose image is `current`: the next loaded
// slot above it, or kNoSlot. A run thereby visits the loaded slots in
// ascending order.
int NextSlot(const ImageSlots& slots, dfulib::ImageHandle current);

// True once the 32-bit tick count has reached `endTick`. Both are taken
// modulo 2^32, so neither an end that wrapped past zero nor a tick count
// that wraps during the pause ends the pause early or holds it for the
// 49.7 days until the counter comes round again; pauses up to 2^31 - 1 ms
// are measured exactly.
bool PauseOver(std::uint32_t tick, std::uint32_t endTick);

// The longest pause PauseOver can measure.
inline constexpr std::uint32_t kLongestPauseMs = 0x7FFFFFFFu;

// The tick at which a pause of `pauseMs` that starts at `tick` ends. A
// longer pause (lang.ini may ask for up to 2^32 - 1 ms) is held for
// kLongestPauseMs, some 24.8 days, rather than ending on the next tick.
std::uint32_t PauseEnd(std::uint32_t tick, std::uint32_t pauseMs);

}  // namespace upgrade
