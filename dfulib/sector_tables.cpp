#include "dfulib/sector_tables.h"

namespace dfulib {

std::uint32_t SectorTables::Add(std::vector<MemorySector> sectors) {
    std::lock_guard lock(mutex_);
    // Keys still in use are skipped when the serials wrap: two entries must
    // never share one table.
    std::uint32_t key = 0;
    do {
        key = 0x5E000000u | (++next_ & 0x00FFFFFFu);
    } while (tables_.contains(key));
    tables_.emplace(key, std::move(sectors));
    return key;
}

std::optional<std::vector<MemorySector>> SectorTables::Resolve(const MemoryMap& entry) const {
    std::lock_guard lock(mutex_);
    // Fields of the packed record are read by value: a reference to one
    // would be misaligned.
    const std::uint32_t key = entry.Sectors;
    const std::uint32_t count = entry.SectorCount;
    auto it = tables_.find(key);
    if (it == tables_.end() || it->second.size() != count) return std::nullopt;
    return it->second;
}

bool SectorTables::Remove(std::uint32_t key) {
    std::lock_guard lock(mutex_);
    return tables_.erase(key) == 1;
}

}  // namespace dfulib
