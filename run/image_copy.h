// One image the run made (a merge, a write copy, an erase copy, a read
// plan), owned by exactly one handle of this type.
//
// Promises: the library's image is destroyed exactly once, when the handle
// that holds it is reset or goes; a move hands the image on and leaves the
// source empty, so no copy of the number can release it a second time. An
// empty handle (0) destroys nothing.
// Refuses: copying (two owners of one image).
// Costs: one pointer and one number; the destroy call only where an image
// is held.
#pragma once

#include <utility>

#include "dfulib/dfu_library_api.h"

namespace run {

class ImageCopy {
public:
    ImageCopy() = default;
    // Takes over `image`, which `dfu` made.
    ImageCopy(dfulib::DfuLibraryApi& dfu, dfulib::ImageHandle image) : dfu_(&dfu), image_(image) {}
    ~ImageCopy() { Reset(); }
    ImageCopy(ImageCopy&& other) noexcept
        : dfu_(other.dfu_), image_(std::exchange(other.image_, dfulib::ImageHandle{0})) {}
    ImageCopy& operator=(ImageCopy&& other) noexcept {
        if (this != &other) {
            Reset();
            dfu_ = other.dfu_;
            image_ = std::exchange(other.image_, dfulib::ImageHandle{0});
        }
        return *this;
    }
    ImageCopy(const ImageCopy&) = delete;
    ImageCopy& operator=(const ImageCopy&) = delete;

    dfulib::ImageHandle get() const { return image_; }
    explicit operator bool() const { return image_ != 0; }

    // Destroys the image now, if one is held.
    void Reset() {
        if (image_ == 0) return;
        dfu_->DFUFILES_DestroyImage(&image_);
        image_ = 0;
    }

private:
    dfulib::DfuLibraryApi* dfu_ = nullptr;
    dfulib::ImageHandle image_ = 0;
};

}  // namespace run
