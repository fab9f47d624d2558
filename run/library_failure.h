// The library's reason for the last call that failed on this thread, as the
// run hands it on.
#pragma once

#include "dfulib/dfu_library_api.h"

namespace run {

// A library that gives no reason leaves none (kind None, no sentence), so a
// front end's box carries no reason line rather than a made-up one; only
// the run's own refusals pass a `fallback`, which then stands as kind Other.
inline dfulib::Failure LibraryFailure(const dfulib::DfuLibraryApi& dfu, const char* fallback) {
    dfulib::Failure failure = dfu.LastFailure();
    if (failure.kind == dfulib::FailureKind::None) failure = {};
    if (failure.sentence.empty() && fallback != nullptr) failure = {dfulib::FailureKind::Other, fallback};
    return failure;
}

}  // namespace run
