// What changed between two listings of the present interfaces: the one rule
// every watcher of arrivals and removals needs, free of any event loop.
#pragma once

#include <vector>

#include "dfulib/usb_backend.h"

namespace dfulib {

// First the interfaces that went away, in the order of `before`, then those
// that came, in the order of `after`. An interface is its kind and its path
// as listed (both lists come from the same listing, so the case agrees).
std::vector<InterfaceChange> DiffInterfaces(const std::vector<PresentInterface>& before,
                                            const std::vector<PresentInterface>& after);

}  // namespace dfulib
