/*
 * Finds the first loaded slot and its successor; handle 0 means empty.
 */
#include "upgrade/run_order.h"

namespace upgrade {

int FirstLoadedSlot(const ImageSlots& slots) {
    for (int i = 0; i < static_cast<int>(slots.size()); ++i)
        if (slots[static_cast<std::size_t>(i)] != 0) return i;
    return kNoSlot;
}

int NextSlot(const ImageSlots& slots, dfulib::ImageHandle current) {
    // Slots are matched by handle, lowest first, so duplicate handles resolve to the lower slot.
    if (current == slots[0]) {
        if (slots[1] != 0) return 1;
        if (slots[2] != 0) return 2;
        return kNoSlot;
    }
    if (current == slots[1]) return slots[2] != 0 ? 2 : kNoSlot;
    return kNoSlot;
}

}  // namespace upgrade
