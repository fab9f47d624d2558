#include "dfulib/image_filter.h"

#include <algorithm>
#include <string>

#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

// The sum is 64 bits wide because a sector at 0xFFFFF000 of 0x1000 bytes ends at 0x100000000,
// which would wrap to 0 in 32 bits and defeat every comparison with it.
std::uint64_t End(const MemorySector& s) { return std::uint64_t{s.StartAddress} + s.Size; }
std::uint64_t End(const ImageElement& e) { return std::uint64_t{e.address} + e.data.size(); }

// The layout string's type letter: 'a' read-only ... 'g' read/erase/write.
std::string FlagsText(std::uint8_t flags) {
    // 1 gives 'a' and 7 gives 'g'; 0 and values above 7 have no letter and are shown in hex.
    if (flags >= 1 && flags <= 7) return std::string(1, static_cast<char>('a' + flags - 1));
    return Printf("0x%02X", static_cast<unsigned>(flags));
}

// Clearing both lists leaves nothing to carry out even where usable is not looked at. The
// operation and alternate setting stay as the caller set them.
ImagePlan Unusable(ImagePlan plan, std::string reason) {
    plan.usable = false;
    plan.reason = std::move(reason);
    plan.sectors.clear();
    plan.writeRuns.clear();
    return plan;
}

}  // namespace

ImagePlan PlanPass(std::span<const ImageElement> elements, std::span<const MemorySector> sectorList,
                   std::uint32_t operation, std::uint8_t alternate, std::string_view areaName) {
    ImagePlan plan;
    plan.operation = operation;
    plan.alternate = alternate;
    // Cuts the name at its first NUL; without one, find returns npos and substr keeps it whole.
    // The copy also supplies the terminator that c_str needs below.
    const std::string area(areaName.substr(0, areaName.find('\0')));
    if (operation != kOperationErase && operation != kOperationUpgrade) {
        // Zero marks the plan as not filtered, so ImageSize counts the image's elements instead of
        // the empty runs.
        plan.operation = 0;
        return Unusable(std::move(plan), Printf("operation: expected 3 (erase) or 4 (write), found %u", operation));
    }

    std::vector<MemorySector> sectors(sectorList.begin(), sectorList.end());
    std::sort(sectors.begin(), sectors.end(),
              [](const MemorySector& a, const MemorySector& b) { return a.StartAddress < b.StartAddress; });
    // With the sectors sorted, checking neighbours is enough. A sector may start exactly where the
    // previous one ends.
    for (std::size_t i = 1; i < sectors.size(); ++i) {
        if (End(sectors[i - 1]) > sectors[i].StartAddress) {
            return Unusable(std::move(plan), Printf("memory map of '%s': expected sectors that do not overlap, found 0x%08X and 0x%08X",
                                                    area.c_str(), sectors[i - 1].StartAddress, sectors[i].StartAddress));
        }
    }

    // Elements in address order; empty ones carry nothing to place.
    std::vector<std::size_t> order;
    // Indexes are sorted rather than the elements, so that a reason can name an element by its
    // position in the caller's list.
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!elements[i].data.empty()) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return elements[a].address < elements[b].address; });
    for (std::size_t k = 1; k < order.size(); ++k) {
        const ImageElement& a = elements[order[k - 1]];
        const ImageElement& b = elements[order[k]];
        if (End(a) > b.address) {
            return Unusable(std::move(plan),
                            Printf("elements %zu (0x%08X, %zu bytes) and %zu (0x%08X, %zu bytes) overlap: expected each byte once",
                                   order[k - 1], a.address, a.data.size(), order[k], b.address, b.data.size()));
        }
    }

    for (const std::size_t index : order) {
        const ImageElement& element = elements[index];
        std::uint64_t at = element.address;
        const std::uint64_t end = End(element);
        // Each round covers the part of the element that lies in one sector. With sectors of
        // 0x4000 bytes, 0x300 bytes at 0x08003F00 first touch the sector at 0x08000000, then
        // continue at 0x08004000 and stop at 0x08004200.
        while (at < end) {
            // The last sector that starts at or below `at`.
            auto it = std::upper_bound(sectors.begin(), sectors.end(), at,
                                       [](std::uint64_t a, const MemorySector& s) { return a < s.StartAddress; });
            // Either the byte lies below the first sector, or it falls in a gap after the nearest
            // sector that starts below it. Passing this check also means End(sector) is above
            // `at`, so the loop moves forward.
            if (it == sectors.begin() || End(*std::prev(it)) <= at) {
                return Unusable(std::move(plan),
                                Printf("element %zu: expected its data inside the sectors of '%s', found byte 0x%08llX outside every sector",
                                       index, area.c_str(), static_cast<unsigned long long>(at)));
            }
            const MemorySector& sector = *std::prev(it);
            if ((sector.TypeFlags & kSectorWritable) == 0) {
                return Unusable(std::move(plan),
                                Printf("element %zu: expected byte 0x%08llX in a writable sector of '%s', found sector 0x%08X (%u bytes, type '%s')",
                                       index, static_cast<unsigned long long>(at), area.c_str(),
                                       sector.StartAddress, sector.Size, FlagsText(sector.TypeFlags).c_str()));
            }
            // By value: the record is packed.
            const PlanSector touched{sector.StartAddress, sector.Size, sector.TypeFlags};
            // Addresses only rise across the sorted elements, so a sector seen before can only be
            // the last one in the list.
            if (plan.sectors.empty() || plan.sectors.back().address != touched.address) plan.sectors.push_back(touched);
            at = std::min(end, End(sector));
        }
    }

    // Overlaps were refused above, so an element either starts exactly at the last run's end and
    // extends it, or leaves a gap and starts a new run. Sector edges do not split a run.
    for (const std::size_t index : order) {
        const ImageElement& element = elements[index];
        if (!plan.writeRuns.empty() && End(plan.writeRuns.back()) == element.address) {
            auto& run = plan.writeRuns.back().data;
            run.insert(run.end(), element.data.begin(), element.data.end());
        } else {
            plan.writeRuns.push_back(element);
        }
    }
    return plan;
}

void ExpectedContent(std::span<const ImageElement> runs, std::uint32_t address, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), kErasedByte);
    const std::uint64_t end = std::uint64_t{address} + out.size();
    // The first run that ends past `address`; runs are ascending and disjoint.
    auto run = std::upper_bound(runs.begin(), runs.end(), std::uint64_t{address},
                                [](std::uint64_t a, const ImageElement& r) { return a < End(r); });
    // Each run is clipped to the window. For 16 bytes from 0x1000 and a run of 8 bytes at 0x1004,
    // out[4] to out[11] are copied and the rest keeps the erased value.
    for (; run != runs.end() && run->address < end; ++run) {
        const std::uint64_t from = std::max<std::uint64_t>(run->address, address);
        const std::uint64_t to = std::min(End(*run), end);
        std::copy(run->data.begin() + static_cast<std::ptrdiff_t>(from - run->address),
                  run->data.begin() + static_cast<std::ptrdiff_t>(to - run->address),
                  out.begin() + static_cast<std::ptrdiff_t>(from - address));
    }
}

// The pointers refer to elements inside `into`, so the result is built in a separate vector and
// `into` is replaced only once every element has agreed.
std::optional<std::uint32_t> MergeElements(std::vector<ImageElement>& into, std::span<const ImageElement> from) {
    std::vector<const ImageElement*> all;
    for (const ImageElement& e : into)
        if (!e.data.empty()) all.push_back(&e);
    for (const ImageElement& e : from)
        if (!e.data.empty()) all.push_back(&e);
    std::stable_sort(all.begin(), all.end(),
                     [](const ImageElement* a, const ImageElement* b) { return a->address < b->address; });
    std::vector<ImageElement> runs;
    for (const ImageElement* e : all) {
        // The comparison is strict so that an element starting right at the run's end is not split
        // off: it goes on with zero shared bytes and is appended.
        if (runs.empty() || End(runs.back()) < e->address) {
            runs.push_back(*e);
            continue;
        }
        ImageElement& run = runs.back();
        // For a run 0x100 to 0x110 and an element 0x108 to 0x118, 8 bytes are shared and must
        // match, and the other 8 extend the run to 0x118. An element wholly inside the run is only
        // compared.
        const std::uint64_t shared = std::min(End(run), End(*e)) - e->address;
        const auto mine = run.data.begin() + static_cast<std::ptrdiff_t>(e->address - run.address);
        const auto [a, b] = std::mismatch(mine, mine + static_cast<std::ptrdiff_t>(shared), e->data.begin());
        if (a != mine + static_cast<std::ptrdiff_t>(shared))
            return e->address + static_cast<std::uint32_t>(b - e->data.begin());
        if (End(*e) > End(run))
            run.data.insert(run.data.end(), e->data.begin() + static_cast<std::ptrdiff_t>(shared), e->data.end());
    }
    into = std::move(runs);
    return std::nullopt;
}

void ExcludeSectors(ImagePlan& plan, std::span<const std::uint32_t> addresses) {
    const auto excluded = [&](const PlanSector& s) {
        return std::find(addresses.begin(), addresses.end(), s.address) != addresses.end();
    };
    if (std::none_of(plan.sectors.begin(), plan.sectors.end(), excluded)) return;
    // Every byte of the runs lies in one of the plan's sectors (planning
    // refuses anything else), so the runs are cut at sector edges.
    std::vector<ImageElement> runs;
    for (const ImageElement& run : plan.writeRuns) {
        // Sectors ascend, so the pieces of a run come out in address order, as the joining below
        // requires.
        for (const PlanSector& s : plan.sectors) {
            const std::uint64_t from = std::max<std::uint64_t>(run.address, s.address);
            const std::uint64_t to = std::min(End(run), std::uint64_t{s.address} + s.size);
            if (from >= to) continue;
            if (excluded(s)) {
                plan.excludedBytes += to - from;
                continue;
            }
            const auto first = run.data.begin() + static_cast<std::ptrdiff_t>(from - run.address);
            const auto last = run.data.begin() + static_cast<std::ptrdiff_t>(to - run.address);
            // Pieces from neighbouring kept sectors are joined again, so a run is split only where
            // an excluded sector lay.
            if (!runs.empty() && End(runs.back()) == from)
                runs.back().data.insert(runs.back().data.end(), first, last);
            else
                runs.push_back(ImageElement{static_cast<std::uint32_t>(from), {first, last}});
        }
    }
    plan.writeRuns = std::move(runs);
    // Done last, because the loop above needs the excluded sectors to count their bytes.
    std::erase_if(plan.sectors, excluded);
}

void MarkBlankSectors(ImagePlan& plan, std::span<const std::uint32_t> addresses, std::span<const PlanRange> held) {
    const auto listed = [](const auto& list, std::uint32_t address) {
        return std::find(list.begin(), list.end(), address) != list.end();
    };
    std::vector<const PlanSector*> blank;
    // Sectors marked by an earlier call are passed over, so repeating an address adds neither it
    // nor its stretches again.
    for (const PlanSector& s : plan.sectors)
        if ((s.flags & kSectorErasable) != 0 && listed(addresses, s.address) && !listed(plan.blankSectors, s.address))
            blank.push_back(&s);
    for (const PlanSector* s : blank) {
        plan.blankSectors.push_back(s->address);
        const std::uint64_t end = std::uint64_t{s->address} + s->size;
        // A stretch is clipped to the blank sector: 0x200 bytes at 0x1F00 against a sector 0x1000
        // to 0x2000 leave 0x100 bytes at 0x1F00.
        for (const PlanRange& r : held) {
            const std::uint64_t from = std::max<std::uint64_t>(r.address, s->address);
            const std::uint64_t to = std::min(std::uint64_t{r.address} + r.size, end);
            if (from < to)
                plan.held.push_back(PlanRange{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from)});
        }
    }
    std::sort(plan.blankSectors.begin(), plan.blankSectors.end());
    std::sort(plan.held.begin(), plan.held.end(),
              [](const PlanRange& a, const PlanRange& b) { return a.address < b.address; });
    std::vector<PlanRange> joined;
    for (const PlanRange& r : plan.held) {
        // Taking the larger end keeps a stretch that lies inside the previous one from shortening
        // it.
        const std::uint64_t end = joined.empty() ? 0
                                  : std::max(std::uint64_t{joined.back().address} + joined.back().size,
                                             std::uint64_t{r.address} + r.size);
        // Touching or overlapping stretches become one, unless the joined size would not fit in 32
        // bits; then they stay separate entries.
        if (!joined.empty() && std::uint64_t{joined.back().address} + joined.back().size >= r.address &&
            end - joined.back().address <= 0xFFFFFFFFu) {
            joined.back().size = static_cast<std::uint32_t>(end - joined.back().address);
        } else {
            joined.push_back(r);
        }
    }
    plan.held = std::move(joined);
}

std::uint32_t ImageSize(const Image& image) {
    std::uint64_t total = 0;
    if (image.plan.partition) {
        if (image.plan.partition->bytes) total = image.plan.partition->bytes->Size();
    } else if (image.plan.operation == kOperationUpgrade) {
        for (const ImageElement& run : image.plan.writeRuns) total += run.data.size();
    } else if (image.plan.operation == kOperationUpload) {
        for (const PlanRange& run : image.plan.readRuns) total += run.size;
    } else {
        for (const ImageElement& element : image.elements) total += element.data.size();
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
}

}  // namespace dfulib
