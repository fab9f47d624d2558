// Releasing an image handle and clearing the field that held it: the one way
// the slots, the write copy and every pass's copy are given back.
#pragma once

#include "dfulib/dfu_library_api.h"

namespace package {

inline void ReleaseImage(dfulib::DfuLibraryApi& dfu, dfulib::ImageHandle& image) {
    if (image != 0) dfu.DFUFILES_DestroyImage(&image);
    image = 0;
}

// The image a pass's record names. The field is packed, so the handle goes
// through a local.
inline void ReleaseRecordImage(dfulib::DfuLibraryApi& dfu, dfulib::OperationContext& ctx) {
    dfulib::ImageHandle image = ctx.Image;
    ReleaseImage(dfu, image);
    ctx.Image = 0;
}

}  // namespace package
