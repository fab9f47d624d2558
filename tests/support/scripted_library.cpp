/*
 * Plays the DFU library for code under test: the test fills in result fields and file scripts, the
 * code makes its calls, and the test then reads the logs and counters. A scripted failure returns
 * before any handle is given out or any live counter moves, so opens and closes still balance
 * after an error. A file's path links the steps: opening stores it under the file handle, reading
 * carries it over to the image handle, and the alternate query uses it to find the script again.
 * Misuse such as a second release is reported with ADD_FAILURE, so the test fails even if the
 * caller ignores the result.
 */
#include "support/scripted_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace dfulib;

ScriptedLibrary::ScriptedLibrary() = default;

// Frees the mapping arrays nobody destroyed. It reports no leak itself; a test that cares must
// check that liveMappings is back at 0.
ScriptedLibrary::~ScriptedLibrary() {
    for (MemoryMap* m : mappingArrays_) delete[] m;
}

int ScriptedLibrary::count(const std::string& name) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

DfuResult ScriptedLibrary::DFU_Open(const char*, DeviceHandle* phDevice) {
    calls.push_back("DFU_Open");
    if (openResult != kResultOk) return openResult;
    *phDevice = 0xD0D0;
    ++openDevices;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFU_GetDeviceDescriptor(DeviceHandle*, UsbDeviceDescriptor* pDesc) {
    calls.push_back("DFU_GetDeviceDescriptor");
    if (deviceDescriptorResult != kResultOk) return deviceDescriptorResult;
    *pDesc = deviceDescriptor;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFU_GetDFUDescriptor(DeviceHandle*, std::uint32_t* pInterfaceNumber,
                                                std::uint32_t* pAlternates, DfuFunctionalDescriptor* pDesc) {
    calls.push_back("DFU_GetDFUDescriptor");
    if (dfuDescriptorResult != kResultOk) return dfuDescriptorResult;
    // The interface number and the alternate count are optional and skipped when null; the
    // descriptor pointer is written unchecked and must be valid. The alternate count comes from
    // mappingNames, so it agrees with the mapping created from the same names.
    if (pInterfaceNumber) *pInterfaceNumber = 0;
    if (pAlternates) *pAlternates = static_cast<std::uint32_t>(mappingNames.size());
    *pDesc = dfuDescriptor;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFU_Close(DeviceHandle* phDevice) {
    calls.push_back("DFU_Close");
    // Zero marks a closed handle. Closing writes it into the caller's variable, so a second close
    // through that variable is reported and does not lower openDevices again.
    if (*phDevice == 0) ADD_FAILURE() << "DFU_Close of a closed device handle";
    else --openDevices;
    *phDevice = 0;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUPRT_CreateMappingFromDevice(const char*, MemoryMap** ppMapping,
                                                          std::uint32_t* pnMappings) {
    calls.push_back("DFUPRT_CreateMappingFromDevice");
    if (createMappingResult != kResultOk) return createMappingResult;
    const auto n = static_cast<std::uint32_t>(mappingNames.size());
    // With no names one entry is still allocated, though the count handed out is 0. The trailing
    // () value-initialises the entries, and strncpy below relies on that: it copies at most size -
    // 1 bytes and leaves the last one as the terminator.
    auto* array = new MemoryMap[std::max<std::uint32_t>(n, 1)]();
    for (std::uint32_t i = 0; i < n; ++i) {
        std::strncpy(array[i].Name, mappingNames[i].c_str(), sizeof array[i].Name - 1);
        array[i].Reserved0 = static_cast<std::uint8_t>(i);
    }
    mappingArrays_.insert(array);
    // Only the newest mapping is remembered for turning entry pointers into indexes. Earlier ones
    // stay allocated in mappingArrays_ until they are destroyed.
    lastMapping_ = array;
    lastMappingCount_ = n;
    ++liveMappings;
    *ppMapping = array;
    *pnMappings = n;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUPRT_DestroyMapping(MemoryMap** ppMapping) {
    calls.push_back("DFUPRT_DestroyMapping");
    auto it = mappingArrays_.find(*ppMapping);
    // The pointer is looked up before it is deleted, so an unknown or already destroyed mapping
    // fails the test instead of being freed twice.
    if (it == mappingArrays_.end()) {
        ADD_FAILURE() << "DFUPRT_DestroyMapping of a mapping it does not hold";
        return kResultBadParameter;
    }
    // Cleared so that a later filter call cannot match its entry against freed storage;
    // lastMappingCount_ may stay as it is, because it is read only while lastMapping_ is set.
    if (lastMapping_ == *ppMapping) lastMapping_ = nullptr;
    delete[] *it;
    mappingArrays_.erase(it);
    --liveMappings;
    *ppMapping = nullptr;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUPRT_LaunchOperation(OperationContext* pContext, OperationHandle* phOperation) {
    calls.push_back("DFUPRT_LaunchOperation");
    // Recorded before the result is chosen, so refused launches appear in `launched` too.
    launched.push_back(*pContext);
    DfuResult result = kResultOk;
    // Each launch uses up one scripted result. With a single error queued, the first launch fails
    // and the second succeeds with handle 0x7001, since a refused launch takes no number.
    if (!launchResults.empty()) {
        result = launchResults.front();
        launchResults.pop_front();
    }
    if (result != kResultOk) return result;
    const OperationHandle h = ++nextOperation_;
    // The operation keeps its own copy of the record, so later progress changes do not reach the
    // caller's record until it asks for the status.
    OperationContext record = *pContext;
    record.ErrorCode = kResultOk;
    running[h] = record;
    *phOperation = h;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUPRT_GetOperationStatus(OperationHandle hOperation, OperationContext* pContext) {
    calls.push_back("DFUPRT_GetOperationStatus");
    auto it = running.find(hOperation);
    if (it == running.end()) {
        ADD_FAILURE() << "status of an operation that is not running";
        return kResultBadParameter;
    }
    if (!statusResults.empty()) {
        const DfuResult result = statusResults.front();
        statusResults.pop_front();
        if (result != kResultOk) return result;
    }
    // The callback edits the stored record, so its changes last into later status calls and into
    // the record a stop returns. It must not stop this same operation, because `it` is used again
    // right after.
    if (onStatus) onStatus(hOperation, it->second);
    *pContext = it->second;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUPRT_StopOperation(OperationHandle hOperation, OperationContext* pContext) {
    calls.push_back("DFUPRT_StopOperation");
    auto it = running.find(hOperation);
    if (it == running.end()) {
        ADD_FAILURE() << "stop of an operation that is not running";
        return kResultBadParameter;
    }
    // The last record is copied out before the entry is erased; a caller that does not want it
    // passes null.
    if (pContext) *pContext = it->second;
    running.erase(it);
    stopped.push_back(hOperation);
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUPRT_EndAfterRequest(OperationHandle hOperation, bool* pEnded) {
    calls.push_back("DFUPRT_EndAfterRequest");
    if (!running.contains(hOperation)) {
        ADD_FAILURE() << "end request for an operation that is not running";
        return kResultBadParameter;
    }
    // Asking only logs the request. The operation stays in `running` whatever the answer, so it
    // still has to be stopped.
    endRequests.push_back(hOperation);
    *pEnded = passEndsWhenAsked;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUFILES_OpenExistingDFUFile(const char* path, FileHandle* phFile, std::uint16_t*,
                                                        std::uint16_t*, std::uint16_t*, std::uint8_t*) {
    calls.push_back("DFUFILES_OpenExistingDFUFile");
    auto it = files.find(path);
    // A path without a script behaves like a default FileScript: it opens, reads and yields an
    // image of 1024 bytes.
    const FileScript script = it == files.end() ? FileScript{} : it->second;
    if (script.openResult != kResultOk) return script.openResult;
    *phFile = ++nextFile_;
    openFilePaths_[*phFile] = path;
    ++openFiles;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUFILES_ReadImageFromDFUFile(FileHandle hFile, std::uint32_t, ImageHandle* phImage) {
    calls.push_back("DFUFILES_ReadImageFromDFUFile");
    // count() is asked first because operator[] alone would add an entry for an unknown handle,
    // and closing that handle would then pass as valid.
    const std::string path = openFilePaths_.count(hFile) ? openFilePaths_[hFile] : std::string();
    auto it = files.find(path);
    const FileScript script = it == files.end() ? FileScript{} : it->second;
    if (script.readResult != kResultOk) return script.readResult;
    *phImage = AddImage(script.imageSize);
    imageSource_[*phImage] = path;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUFILES_GetImageAlternate(ImageHandle hImage, std::uint8_t* pAlternate) {
    calls.push_back("DFUFILES_GetImageAlternate");
    if (!liveImages.count(hImage)) return kResultBadParameter;
    // Images made by AddImage or by duplication have no recorded path, so a file's scripted
    // alternateResult reaches only the image read from that file.
    auto it = files.find(imageSource_[hImage]);
    if (it != files.end() && it->second.alternateResult != kResultOk) return it->second.alternateResult;
    *pAlternate = 0;
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUFILES_CloseDFUFile(FileHandle hFile) {
    calls.push_back("DFUFILES_CloseDFUFile");
    if (!openFilePaths_.erase(hFile)) ADD_FAILURE() << "DFUFILES_CloseDFUFile of a file it does not hold";
    else --openFiles;
    return kResultOk;
}

// The copy has the source's size at this moment but a handle of its own, so source and copy must
// each be destroyed.
DfuResult ScriptedLibrary::DFUFILES_DuplicateImage(ImageHandle hSource, ImageHandle* phCopy) {
    calls.push_back("DFUFILES_DuplicateImage");
    auto it = liveImages.find(hSource);
    if (it == liveImages.end()) {
        ADD_FAILURE() << "DFUFILES_DuplicateImage of an image it does not hold";
        return kResultBadParameter;
    }
    *phCopy = AddImage(it->second);
    return kResultOk;
}

DfuResult ScriptedLibrary::DFUFILES_FilterImageForOperation(ImageHandle hImage, const MemoryMap* pEntry,
                                                            std::uint32_t operation, std::uint32_t) {
    calls.push_back("DFUFILES_FilterImageForOperation");
    int entry = -1;
    // An entry pointer becomes its index in the newest mapping: lastMapping_ + 1 gives 1, while
    // null or a pointer past the end keeps -1.
    if (lastMapping_ && pEntry >= lastMapping_ && pEntry < lastMapping_ + lastMappingCount_)
        entry = static_cast<int>(pEntry - lastMapping_);
    // Logged before the image is checked, so calls with an unknown image are recorded as well.
    filters.push_back({hImage, entry, operation});
    return liveImages.count(hImage) ? kResultOk : kResultBadParameter;
}

std::uint32_t ScriptedLibrary::DFUFILES_GetImageSize(ImageHandle hImage) {
    calls.push_back("DFUFILES_GetImageSize");
    auto it = liveImages.find(hImage);
    return it == liveImages.end() ? 0 : it->second;
}

DfuResult ScriptedLibrary::DFUFILES_DestroyImage(ImageHandle* phImage) {
    calls.push_back("DFUFILES_DestroyImage");
    if (!liveImages.erase(*phImage)) {
        ADD_FAILURE() << "DFUFILES_DestroyImage of image 0x" << std::hex << *phImage
                      << " which is not held (released twice, or never made)";
        return kResultBadParameter;
    }
    // The field is left as it is: the caller must clear it itself, and a
    // caller that forgets is caught by the next release.
    destroyed.push_back(*phImage);
    return kResultOk;
}

// Handles count up from 0x101 and are not reused, so a stale handle cannot match a newer image.
// This helper adds nothing to `calls`, which lets a test prepare images without disturbing the
// log.
ImageHandle ScriptedLibrary::AddImage(std::uint32_t size) {
    const ImageHandle h = ++nextImage_;
    liveImages[h] = size;
    return h;
}
