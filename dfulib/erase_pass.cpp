// The erase pass: every erasable sector the image touches is erased, unless
// reading it shows that it need not be (and always with PassOptions::
// eraseEvery, which reads nothing). Unchanged: it already holds what
// erase-then-write would leave there. Blank: where the image goes it holds
// the erased value or already the image's byte, and elsewhere the erased
// value; the write pass then writes only the blocks that differ. The
// comparison goes block by block and ends at the first block that rules out
// both, so a sector that must change costs the blocks read up to that one.
#include <algorithm>
#include <vector>

#include "dfulib/image_filter.h"
#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"
#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

bool Erasable(const PlanSector& s) { return (s.flags & kSectorErasable) != 0; }

// A sector is read before it is erased only up to this size. Flash sectors
// are kilobytes to a few hundred; a layout string that claims gigabytes would
// have a blank sector read whole, block by block, for hours, to save one
// erase.
constexpr std::uint32_t kLargestSectorRead = 8u << 20;

}  // namespace

DfuResult OperationPass::Erase() {
    const auto readFirst = [&](const PlanSector& s) {
        return options_.ReadsBeforeErase() && (s.flags & kSectorReadable) != 0 && s.size <= kLargestSectorRead;
    };
    const bool reading = canRead_;  // as planned: reading may be given up on the way
    for (const PlanSector& s : plan_.sectors)
        if (Erasable(s)) total_ += EraseCost(s.size) + (reading && readFirst(s) ? ReadCost(s.size) : 0);
    // Once reading is given up (before the pass or on its way), the
    // sectors left are erased whatever they hold; the write pass still
    // reads back what it writes, on its own.
    const auto tellUnread = [&] {
        if (!unreadable_.empty())
            Note("the sectors left are erased because they cannot be read first: " + unreadable_);
    };
    if (!canRead_) tellUnread();

    bool erasedAny = false;
    std::vector<std::uint8_t> expected;
    for (const PlanSector& s : plan_.sectors) {
        if (!Erasable(s)) {
            Update([](OperationContext&, PassSummary& summary) { ++summary.sectorsNotErasable; });
            continue;
        }
        if (reading && readFirst(s) && !canRead_) {
            Advance(ReadCost(s.size));
        } else if (reading && readFirst(s)) {
            bool same = true;
            bool blank = true;
            std::uint64_t compared = 0;
            std::vector<PlanRange> held;  // the blocks that hold what erase-then-write leaves
            bool complete = false;
            // One block's expected bytes at a time: a sector is whatever
            // size the device claims, up to gigabytes.
            const DfuResult r = ReadBlocks(s.address, s.size,
                                           [&](std::uint32_t at, std::span<const std::uint8_t> block) {
                                               compared += block.size();
                                               expected.resize(block.size());
                                               ExpectedContent(plan_.writeRuns, at, expected);
                                               const auto [mine, theirs] =
                                                   std::mismatch(block.begin(), block.end(), expected.begin());
                                               if (mine == block.end()) {
                                                   const auto size = static_cast<std::uint32_t>(block.size());
                                                   if (!held.empty() && held.back().address + held.back().size == at)
                                                       held.back().size += size;
                                                   else
                                                       held.push_back({at, size});
                                                   return true;
                                               }
                                               same = false;
                                               // Outside the image the expected byte is the erased one.
                                               const auto fits = [](std::uint8_t seen, std::uint8_t want) {
                                                   return seen == want || seen == kErasedByte;
                                               };
                                               blank = blank && std::equal(mine, block.end(), theirs, fits);
                                               return blank;
                                           },
                                           &complete);
            if (r != kResultOk) return r;
            // A device that advertises reading and refuses it as a
            // protected one does (ReadBlocks) before anything was erased is
            // read-protected: its writes would be refused too, so erasing
            // would only leave it blank.
            if (!complete && readRefused_ && !erasedAny)
                return Fail(kResultDfuError,
                            Printf("the device refuses to read 0x%08X: it is protected against reading, and a "
                                   "protected device refuses writing too; nothing was erased. Removing the "
                                   "protection erases the whole device (kvx-flash unprotect)",
                                   s.address),
                            FailureKind::Locked, FailureDetail::At(s.address));
            if (!complete) tellUnread();
            if (complete && !same && !blank) Advance(ReadCost(s.size - compared));
            if (complete && same) {
                Update([&](OperationContext&, PassSummary& summary) {
                    ++summary.sectorsSkipped;
                    summary.unchangedSectors.push_back(s.address);
                });
                Advance(EraseCost(s.size));
                continue;
            }
            if (complete && blank) {
                Update([&](OperationContext&, PassSummary& summary) {
                    ++summary.sectorsBlank;
                    summary.blankSectors.push_back(s.address);
                    summary.blankHeld.insert(summary.blankHeld.end(), held.begin(), held.end());
                });
                Advance(EraseCost(s.size));
                continue;
            }
        }
        if (DfuResult r = Command(kCommandErase, s.address); r != kResultOk) return r;
        erasedAny = true;
        Update([](OperationContext&, PassSummary& summary) { ++summary.sectorsErased; });
        Advance(EraseCost(s.size));
    }
    return kResultOk;
}

}  // namespace dfulib
