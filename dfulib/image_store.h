// The table of images behind the 4-byte image handles. Handles are never
// reused, so a stale or twice-released handle is recognised and refused.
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
    ImageHandle Add(Image image);
    std::optional<Image> Copy(ImageHandle handle) const;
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
    mutable std::mutex mutex_;
    std::map<ImageHandle, Image> images_;
    std::uint32_t next_ = 0;
};

}  // namespace dfulib
