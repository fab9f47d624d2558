// A device's memories as kvx-flash finds and names them: the memory-map
// entry of an alternate setting, and the words for one, written once for
// every command.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "dfulib/records.h"

namespace kvxflash {

// "has no alternate setting 2": what a device lacks, after its name.
inline std::string HasNoAlternate(std::uint8_t alternate) {
    return "has no alternate setting " + std::to_string(alternate);
}

// The entry of `map` (`count` entries) for alternate setting `alternate`;
// nothing, with "the device has no alternate setting N" in `why`, when the
// map has none.
inline std::optional<std::uint32_t> EntryOfAlternate(const dfulib::MemoryMap* map, std::uint32_t count,
                                                     std::uint8_t alternate, std::string* why) {
    for (std::uint32_t i = 0; i < count; ++i)
        if (dfulib::AlternateOf(map[i]) == alternate) return i;
    *why = "the device " + HasNoAlternate(alternate);
    return std::nullopt;
}

// The name the device gives a memory, as it stands in its map entry.
inline std::string EntryName(const dfulib::MemoryMap& entry) {
    return std::string(entry.Name, strnlen(entry.Name, sizeof entry.Name));
}

// "memory 1 (Option Bytes)"
inline std::string MemoryName(const dfulib::MemoryMap& entry) {
    std::string name = EntryName(entry);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return "memory " + std::to_string(dfulib::AlternateOf(entry)) + " (" + name + ")";
}

}  // namespace kvxflash
