// The erase pass: every erasable sector the image touches is erased, unless
// reading it shows it already holds what erase-then-write would leave there.
#include <vector>

#include "dfulib/image_filter.h"
#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"

namespace dfulib {
namespace {

constexpr std::uint8_t kCommandErase = 0x41;

bool Erasable(const PlanSector& s) { return (s.flags & kSectorErasable) != 0; }

}  // namespace

DfuResult OperationPass::Erase() {
    const auto readFirst = [&](const PlanSector& s) {
        return options_.skipUnchanged && (s.flags & kSectorReadable) != 0;
    };
    const bool reading = canRead_;  // as planned: reading may be given up on the way
    for (const PlanSector& s : plan_.sectors)
        if (Erasable(s)) total_ += EraseCost(s.size) + (reading && readFirst(s) ? ReadCost(s.size) : 0);

    std::vector<std::uint8_t> now, expected;
    for (const PlanSector& s : plan_.sectors) {
        if (!Erasable(s)) {
            Update([](OperationContext&, PassSummary& summary) { ++summary.sectorsNotErasable; });
            continue;
        }
        if (reading && readFirst(s) && !canRead_) {
            Advance(ReadCost(s.size));
        } else if (reading && readFirst(s)) {
            now.resize(s.size);
            bool complete = false;
            if (DfuResult r = Read(s.address, now, &complete); r != kResultOk) return r;
            if (complete) {
                expected.resize(s.size);
                ExpectedContent(plan_.writeRuns, s.address, expected);
                if (now == expected) {
                    Update([](OperationContext&, PassSummary& summary) { ++summary.sectorsSkipped; });
                    Advance(EraseCost(s.size));
                    continue;
                }
            }
        }
        if (DfuResult r = Command(kCommandErase, s.address); r != kResultOk) return r;
        Update([](OperationContext&, PassSummary& summary) { ++summary.sectorsErased; });
        Advance(EraseCost(s.size));
    }
    return kResultOk;
}

}  // namespace dfulib
