// Memory-layout strings of the alternate settings, such as
// "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/records.h"

namespace dfulib {

// MemoryMap::Name holds 260 bytes with its NUL.
inline constexpr std::size_t kMaxLayoutNameBytes = 259;
// Far above any real device (a 128 MiB flash in 4 KiB sectors needs 32768),
// low enough that a garbage count cannot exhaust memory.
inline constexpr std::size_t kMaxLayoutSectors = 65536;

struct MemoryLayout {
    std::string name;  // as the device wrote it, padding included; at most 259 bytes
    std::vector<MemorySector> sectors;
};

// Refuses hostile input (huge counts, sizes or ranges past 4 GiB, overlapping
// sectors, anything off the grammar) with a reason that says what was
// expected and what was found. A name longer than 259 bytes is cut there
// (never inside a UTF-8 sequence) rather than refused. Sectors come in the
// order the string lists them.
bool ParseMemoryLayout(std::string_view text, MemoryLayout* out, std::string* why);

}  // namespace dfulib
