// Placeholder until the layout parser lands.
#include "dfulib/memory_layout.h"

namespace dfulib {

bool ParseMemoryLayout(std::string_view, MemoryLayout*, std::string* why) {
    if (why) *why = "layout parser not built yet";
    return false;
}

}  // namespace dfulib
