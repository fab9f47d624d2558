/*
 * Compares two listings by kind and path alone, searching the other list for each entry.
 */
#include "dfulib/interface_diff.h"

#include <algorithm>

namespace dfulib {
namespace {

// Other differences do not make an interface a new one.
bool Contains(const std::vector<PresentInterface>& list, const PresentInterface& itf) {
    return std::any_of(list.begin(), list.end(),
                       [&](const PresentInterface& i) { return i.kind == itf.kind && i.path == itf.path; });
}

}  // namespace

std::vector<InterfaceChange> DiffInterfaces(const std::vector<PresentInterface>& before,
                                            const std::vector<PresentInterface>& after) {
    std::vector<InterfaceChange> changes;
    // A change marked false went away, one marked true arrived: {A, B} to {B, C} gives A false,
    // then C true.
    for (const PresentInterface& itf : before)
        if (!Contains(after, itf)) changes.push_back({itf, false});
    for (const PresentInterface& itf : after)
        if (!Contains(before, itf)) changes.push_back({itf, true});
    return changes;
}

}  // namespace dfulib
