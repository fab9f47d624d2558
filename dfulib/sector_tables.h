// Sector arrays of the memory maps. MemoryMap::Sectors is a 4-byte field, too
// small for a pointer in a 64-bit process, so it holds a key into this table;
// the table owns the MemorySector records until the mapping is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "dfulib/records.h"

namespace dfulib {

class SectorTables {
public:
    std::uint32_t Add(std::vector<MemorySector> sectors);
    // The sectors of an entry, or nothing when its key is unknown or its
    // SectorCount disagrees with the table.
    std::optional<std::vector<MemorySector>> Resolve(const MemoryMap& entry) const;
    bool Remove(std::uint32_t key);

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::vector<MemorySector>> tables_;
    std::uint32_t next_ = 0;
};

}  // namespace dfulib
