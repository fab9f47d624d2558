#include "dfulib/image_store.h"

namespace dfulib {

// Image handles carry a tag in their top byte so that a handle of another
// kind is never taken for an image. When the serials wrap, handles still
// alive are skipped: handing one out twice would let one release free
// another owner's image.
ImageHandle ImageStore::NextHandleLocked() {
    for (;;) {
        const ImageHandle handle = 0x1D000000u | (++next_ & 0x00FFFFFFu);
        if (!images_.contains(handle)) return handle;
    }
}

ImageHandle ImageStore::Add(Image image) {
    std::lock_guard lock(mutex_);
    const ImageHandle handle = NextHandleLocked();
    images_.emplace(handle, std::move(image));
    return handle;
}

std::optional<Image> ImageStore::Copy(ImageHandle handle) const {
    std::lock_guard lock(mutex_);
    auto it = images_.find(handle);
    if (it == images_.end()) return std::nullopt;
    return it->second;
}

std::optional<ImageHandle> ImageStore::Duplicate(ImageHandle handle) {
    std::lock_guard lock(mutex_);
    auto it = images_.find(handle);
    if (it == images_.end()) return std::nullopt;
    Image copy = it->second;
    const ImageHandle copyHandle = NextHandleLocked();
    images_.emplace(copyHandle, std::move(copy));
    return copyHandle;
}

bool ImageStore::Remove(ImageHandle handle) {
    std::lock_guard lock(mutex_);
    return images_.erase(handle) == 1;
}

std::size_t ImageStore::size() const {
    std::lock_guard lock(mutex_);
    return images_.size();
}

}  // namespace dfulib
