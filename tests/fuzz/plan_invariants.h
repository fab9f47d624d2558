// What every plan must satisfy, whatever the input: checked by the fuzzers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dfulib/image.h"
#include "dfulib/records.h"

namespace dfulib::fuzz {

// Aborts rather than asserting, so the check also runs in builds with NDEBUG.
inline void Require(bool condition) {
    if (!condition) std::abort();
}

// The sector holding `address`, or nullptr.
inline const MemorySector* SectorAt(std::span<const MemorySector> sectors, std::uint64_t address) {
    // The end is exclusive and computed in 64 bits, so a sector that reaches 2^32 still holds its
    // last byte. With overlapping sectors the first in the span wins.
    for (const MemorySector& s : sectors) {
        if (address >= s.StartAddress && address < std::uint64_t{s.StartAddress} + s.Size) return &s;
    }
    return nullptr;
}

inline void CheckPlan(const ImagePlan& plan, std::span<const ImageElement> elements,
                      std::span<const MemorySector> sectors, std::uint32_t operation) {
    Require(plan.operation == operation);
    // A refused plan must carry a reason and no half-made work: neither sectors nor runs.
    if (!plan.usable) {
        Require(!plan.reason.empty());
        Require(plan.sectors.empty() && plan.writeRuns.empty());
        return;
    }
    std::uint64_t dataBytes = 0;
    for (const ImageElement& e : elements) dataBytes += e.data.size();

    // The sectors are the map's own, ascending, each once, all writable.
    for (std::size_t i = 0; i < plan.sectors.size(); ++i) {
        const PlanSector& p = plan.sectors[i];
        if (i > 0) Require(plan.sectors[i - 1].address < p.address);
        const MemorySector* s = SectorAt(sectors, p.address);
        Require(s != nullptr && s->StartAddress == p.address && s->Size == p.size && s->TypeFlags == p.flags);
        Require((p.flags & kSectorWritable) != 0);
    }
    // Every byte of data lies in a sector of the plan.
    for (const ImageElement& e : elements) {
        // Steps from sector to sector, not byte by byte. For 32 bytes at 0x08003FF0 and a boundary
        // at 0x08004000, a takes 0x08003FF0 and 0x08004000, then passes the end. An empty element
        // never enters the loop.
        for (std::uint64_t a = e.address; a < e.address + std::uint64_t{e.data.size()};) {
            const MemorySector* s = SectorAt(sectors, a);
            Require(s != nullptr);
            const std::uint32_t start = s->StartAddress;  // by value: the record is packed
            Require(std::any_of(plan.sectors.begin(), plan.sectors.end(),
                                [&](const PlanSector& p) { return p.address == start; }));
            a = std::uint64_t{s->StartAddress} + s->Size;
        }
    }

    std::uint64_t runBytes = 0;
    for (std::size_t i = 0; i < plan.writeRuns.size(); ++i) {
        const ImageElement& run = plan.writeRuns[i];
        Require(!run.data.empty());
        const std::uint64_t end = run.address + std::uint64_t{run.data.size()};
        Require(end <= (std::uint64_t{1} << 32));
        if (i > 0) {
            const ImageElement& prev = plan.writeRuns[i - 1];
            // The strict comparison wants a gap of at least one byte, so runs that touch must have
            // been joined. The element check below relies on this: it looks for one run holding
            // the whole element.
            Require(prev.address + std::uint64_t{prev.data.size()} < run.address);  // disjoint, not adjacent
        }
        for (std::uint64_t a = run.address; a < end;) {
            const MemorySector* s = SectorAt(sectors, a);
            Require(s != nullptr && (s->TypeFlags & kSectorWritable));
            a = std::uint64_t{s->StartAddress} + s->Size;
        }
        runBytes += run.data.size();
    }
    // With elements that do not overlap, equal totals leave no room for padding or lost bytes; the
    // loop below then compares the contents.
    Require(runBytes == dataBytes);
    // Each element's bytes reach the device unchanged.
    for (const ImageElement& e : elements) {
        // An empty element needs no run, and a plan may have none around its address.
        if (e.data.empty()) continue;
        const auto run = std::find_if(plan.writeRuns.begin(), plan.writeRuns.end(), [&](const ImageElement& r) {
            return r.address <= e.address && e.address + std::uint64_t{e.data.size()} <= r.address + std::uint64_t{r.data.size()};
        });
        Require(run != plan.writeRuns.end());
        Require(std::equal(e.data.begin(), e.data.end(), run->data.begin() + (e.address - run->address)));
    }
}

}  // namespace dfulib::fuzz
