/*
 * Turns a memory map and an address range into the runs an upload pass reads, or into an unusable
 * plan with the reason in words. The sectors are sorted and checked for overlap first, because the
 * single walk that follows joins neighbours by looking only at the last run or stretch. That walk
 * clips each sector to the range and sends what remains either to the runs or to the left-out
 * stretches. The verdicts on the result come last, since they need the whole walk's totals.
 */
#include "dfulib/read_plan.h"

#include <algorithm>
#include <vector>

#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

// Why a sector is left out of a read-out, or null when it is read.
const char* LeftOutBecause(std::uint8_t flags) {
    // Readability is tested first, so a sector with neither flag counts as not readable.
    if ((flags & kSectorReadable) == 0) return "not readable";
    if ((flags & kSectorWritable) == 0) return "read-only";
    return nullptr;
}

}  // namespace

ReadPlan PlanRead(std::span<const MemorySector> sectorList, std::uint32_t address, std::uint64_t length,
                  std::uint8_t alternate, std::string_view areaName, std::uint64_t maxBytes) {
    ReadPlan out;
    ImagePlan& plan = out.plan;
    plan.operation = kOperationUpload;
    plan.alternate = alternate;
    const std::string area(areaName.substr(0, areaName.find('\0')));
    // Sectors and runs are cleared, so a rejected plan holds nothing to read, while leftOut and
    // nothingInRange stay for the caller.
    const auto unusable = [&](std::string reason) {
        plan.usable = false;
        plan.reason = std::move(reason);
        plan.sectors.clear();
        plan.readRuns.clear();
        return out;
    };

    std::vector<MemorySector> sectors(sectorList.begin(), sectorList.end());
    std::sort(sectors.begin(), sectors.end(),
              [](const MemorySector& a, const MemorySector& b) { return a.StartAddress < b.StartAddress; });
    const auto end = [](const MemorySector& s) { return std::uint64_t{s.StartAddress} + s.Size; };
    // Comparing neighbours is enough: in address order, any overlap shows up in some adjacent
    // pair.
    for (std::size_t i = 1; i < sectors.size(); ++i)
        if (end(sectors[i - 1]) > sectors[i].StartAddress)
            return unusable(Printf("memory map of '%s': expected sectors that do not overlap, found 0x%08X and 0x%08X",
                                   area.c_str(), sectors[i - 1].StartAddress, sectors[i].StartAddress));

    const std::uint64_t from = address;
    // Ends are 64-bit so that a range can reach the top of the address space: 0xFFFFF000 plus
    // 0x1000 is 0x100000000, not 0.
    const std::uint64_t to = std::min<std::uint64_t>(from + length, std::uint64_t{1} << 32);
    std::uint64_t total = 0;
    // Left-out stretches, each extended while the next sector follows it for
    // the same reason.
    struct Gap {
        std::uint64_t from, to;
        const char* why;
    };
    std::vector<Gap> gaps;
    bool touched = false;
    for (const MemorySector& s : sectors) {
        const std::uint64_t a = std::max<std::uint64_t>(s.StartAddress, from);
        const std::uint64_t b = std::min(end(s), to);
        if (a >= b) continue;
        touched = true;
        if (const char* why = LeftOutBecause(s.TypeFlags)) {
            // Comparing the why pointers works because each reason comes from a single return
            // statement in LeftOutBecause.
            if (!gaps.empty() && gaps.back().to == a && gaps.back().why == why)
                gaps.back().to = b;
            else
                gaps.push_back({a, b, why});
            continue;
        }
        // The sector is recorded whole, only the run is clipped: with 0x4000-byte sectors at
        // 0x08000000 and 0x08004000, a range of 0x2000 from 0x08003000 lists both sectors and one
        // run of 0x2000 bytes.
        plan.sectors.push_back(PlanSector{s.StartAddress, s.Size, s.TypeFlags});
        total += b - a;
        if (!plan.readRuns.empty() && std::uint64_t{plan.readRuns.back().address} + plan.readRuns.back().size == a)
            plan.readRuns.back().size += static_cast<std::uint32_t>(b - a);
        else
            plan.readRuns.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b - a)});
    }
    for (const Gap& g : gaps)
        out.leftOut += (out.leftOut.empty() ? "" : "; ") +
                       Printf("0x%08llX-0x%08llX %s", static_cast<unsigned long long>(g.from),
                              static_cast<unsigned long long>(g.to - 1), g.why);
    out.nothingInRange = !touched;
    if (!touched)
        return unusable(Printf("no sector of '%s' lies in 0x%08llX-0x%08llX", area.c_str(),
                               static_cast<unsigned long long>(from), static_cast<unsigned long long>(to - 1)));
    if (plan.readRuns.empty()) return unusable("'" + area + "' has nothing a read-out can hold: " + out.leftOut);
    if (total > maxBytes)
        return unusable(Printf("'%s' holds %llu bytes to read, more than a container file takes (%llu); read it in "
                               "narrower ranges",
                               area.c_str(), static_cast<unsigned long long>(total),
                               static_cast<unsigned long long>(maxBytes)));
    return out;
}

}  // namespace dfulib
