// Placeholder until the container reader lands.
#include "dfulib/library.h"

namespace dfulib {

DfuResult Library::DFUFILES_OpenExistingDFUFile(const char*, FileHandle*, std::uint16_t*,
                                                std::uint16_t*, std::uint16_t*, std::uint8_t*) {
    return kResultUnexpected;
}
DfuResult Library::DFUFILES_ReadImageFromDFUFile(FileHandle, std::uint32_t, ImageHandle*) {
    return kResultUnexpected;
}
DfuResult Library::DFUFILES_GetImageAlternate(ImageHandle, std::uint8_t*) { return kResultUnexpected; }
DfuResult Library::DFUFILES_CloseDFUFile(FileHandle) { return kResultUnexpected; }
DfuResult Library::DFUFILES_DuplicateImage(ImageHandle, ImageHandle*) { return kResultUnexpected; }
DfuResult Library::DFUFILES_FilterImageForOperation(ImageHandle, const MemoryMap*, std::uint32_t,
                                                    std::uint32_t) {
    return kResultUnexpected;
}
std::uint32_t Library::DFUFILES_GetImageSize(ImageHandle) { return 0; }
DfuResult Library::DFUFILES_DestroyImage(ImageHandle*) { return kResultUnexpected; }

}  // namespace dfulib
