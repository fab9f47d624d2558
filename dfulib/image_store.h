// The table of images behind the 4-byte image handles. A handle is not given
// out again while the serials last (2^24 of them), and never while its image
// is alive, so a stale or twice-released handle is recognised and refused.
// Guarded by a mutex: launches read it while the window may release.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "dfulib/image.h"
#include "dfulib/records.h"

namespace dfulib {

class ImageStore {
public:
    ImageStore() = default;
    // Tests start the serials near their end to see them wrap.
    explicit ImageStore(std::uint32_t lastSerial) : next_(lastSerial) {}

    ImageHandle Add(Image image);
    std::optional<Image> Copy(ImageHandle handle) const;
    // An independent copy under a new handle, in one step; nothing when the
    // handle is unknown.
    std::optional<ImageHandle> Duplicate(ImageHandle handle);
    // Runs f(Image&) under the lock; false when the handle is unknown.
    template <typename F>
    bool With(ImageHandle handle, F&& f) {
        std::lock_guard lock(mutex_);
        auto it = images_.find(handle);
        if (it == images_.end()) return false;
        f(it->second);
        return true;
    }
    bool Remove(ImageHandle handle);
    std::size_t size() const;

private:
    ImageHandle NextHandleLocked();

    mutable std::mutex mutex_;
    std::map<ImageHandle, Image> images_;
    std::uint32_t next_ = 0;
};

}  // namespace dfulib
