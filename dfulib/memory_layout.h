// Memory-layout strings of the alternate settings, such as
// "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dfulib/records.h"

namespace dfulib {

struct MemoryLayout {
    std::string name;  // as the device wrote it, padding included; at most 259 bytes
    std::vector<MemorySector> sectors;
};

// Refuses hostile input (overlong names, huge counts, ranges past 4 GiB)
// with a reason that says what was expected and what was found.
bool ParseMemoryLayout(std::string_view text, MemoryLayout* out, std::string* why);

}  // namespace dfulib
