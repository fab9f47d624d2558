// The order of an upgrade run: which slot goes first, which follows, and when
// the pause between two files is over. Pure functions of the slot handles and
// the tick count, so the rules are checked without a window.
#pragma once

#include <array>
#include <cstdint>

#include "dfulib/records.h"
#include "run/pause.h"

namespace upgrade {

using ImageSlots = std::array<dfulib::ImageHandle, 3>;

inline constexpr int kNoSlot = -1;

// The lowest slot that holds an image, or kNoSlot.
int FirstLoadedSlot(const ImageSlots& slots);

// The slot that follows the one whose image is `current`: the next loaded
// slot above it, or kNoSlot. A run thereby visits the loaded slots in
// ascending order.
int NextSlot(const ImageSlots& slots, dfulib::ImageHandle current);

// The pause rules are the run engine's; the window's tests name them here.
using run::kLongestPauseMs;
using run::PauseEnd;
using run::PauseOver;

}  // namespace upgrade
