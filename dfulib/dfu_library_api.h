// The DFU library as the downloader calls it: device access (DFU_*), memory
// maps and threaded operations (DFUPRT_*), container files and images
// (DFUFILES_*). The window holds one of these; production passes the real
// library (library.h), tests may pass a scripted one.
//
// Every call returns kResultOk (0x12340000) on success, except
// DFUFILES_GetImageSize, which returns a size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dfulib/failure.h"
#include "dfulib/image.h"
#include "dfulib/pass_report.h"
#include "dfulib/records.h"

namespace dfulib {

class DfuLibraryApi {
public:
    virtual ~DfuLibraryApi() = default;

    // --- device access ---------------------------------------------------
    virtual DfuResult DFU_Open(const char* devicePath, DeviceHandle* phDevice) = 0;
    virtual DfuResult DFU_GetDeviceDescriptor(DeviceHandle* phDevice, UsbDeviceDescriptor* pDesc) = 0;
    // pInterfaceNumber receives the DFU interface's number and pAlternates the
    // number of its alternate settings; either may be null.
    virtual DfuResult DFU_GetDFUDescriptor(DeviceHandle* phDevice, std::uint32_t* pInterfaceNumber,
                                           std::uint32_t* pAlternates,
                                           DfuFunctionalDescriptor* pDesc) = 0;
    // Sets *phDevice to 0.
    virtual DfuResult DFU_Close(DeviceHandle* phDevice) = 0;

    // --- memory maps and operations --------------------------------------
    // One MemoryMap per alternate setting; the array belongs to the library
    // until DFUPRT_DestroyMapping, which sets *ppMapping to null.
    virtual DfuResult DFUPRT_CreateMappingFromDevice(const char* devicePath, MemoryMap** ppMapping,
                                                     std::uint32_t* pnMappings) = 0;
    virtual DfuResult DFUPRT_DestroyMapping(MemoryMap** ppMapping) = 0;
    virtual DfuResult DFUPRT_LaunchOperation(OperationContext* pContext,
                                             OperationHandle* phOperation) = 0;
    virtual DfuResult DFUPRT_GetOperationStatus(OperationHandle hOperation,
                                                OperationContext* pContext) = 0;
    // pContext may be null. Ends the pass at its next request or poll wait,
    // even mid-request: the device may be left busy (it finishes its work
    // alone and the next pass brings it back to dfuIDLE).
    virtual DfuResult DFUPRT_StopOperation(OperationHandle hOperation,
                                           OperationContext* pContext) = 0;
    // Asks a running pass to end once the request in hand is done and the
    // device is back in dfuIDLE, and returns at once; *pEnded tells whether
    // the pass has ended. Call again until it has, then stop it as usual. A
    // pass ended this way keeps ErrorCode ok (Percent below 100 unless its
    // work was done anyway).
    virtual DfuResult DFUPRT_EndAfterRequest(OperationHandle hOperation, bool* pEnded) = 0;

    // --- container files and images --------------------------------------
    // Outputs are written only on success. Bad arguments and unknown or
    // stale handles give kResultBadParameter.
    //
    // pVid, pPid and pBcd receive the device ids of the file's suffix and
    // pnImages the number of images (targets) in it; any of them may be null.
    // A file that cannot be read gives kResultUnexpected, one that is not a
    // valid container kResultDfuError; the reason goes to the diagnostics.
    virtual DfuResult DFUFILES_OpenExistingDFUFile(const char* path, FileHandle* phFile,
                                                   std::uint16_t* pVid, std::uint16_t* pPid,
                                                   std::uint16_t* pBcd,
                                                   std::uint8_t* pnImages) = 0;
    virtual DfuResult DFUFILES_ReadImageFromDFUFile(FileHandle hFile, std::uint32_t index,
                                                    ImageHandle* phImage) = 0;
    virtual DfuResult DFUFILES_GetImageAlternate(ImageHandle hImage, std::uint8_t* pAlternate) = 0;
    virtual DfuResult DFUFILES_CloseDFUFile(FileHandle hFile) = 0;
    virtual DfuResult DFUFILES_DuplicateImage(ImageHandle hSource, ImageHandle* phCopy) = 0;
    // Fixes the image's plan for operation 3 (erase) or 4 (write) against one
    // entry; flags is reserved. Data the entry cannot take makes the plan
    // unusable (kResultBadParameter here, and again at launch).
    virtual DfuResult DFUFILES_FilterImageForOperation(ImageHandle hImage, const MemoryMap* pEntry,
                                                       std::uint32_t operation,
                                                       std::uint32_t flags) = 0;
    // A write copy: the bytes its pass writes (0 when unusable); a read-out
    // (PlanRead): the bytes it reads; any other image: the data bytes of its
    // elements. 0 for an unknown handle.
    virtual std::uint32_t DFUFILES_GetImageSize(ImageHandle hImage) = 0;
    // Refuses a handle it does not hold (never freed, or freed already).
    virtual DfuResult DFUFILES_DestroyImage(ImageHandle* phImage) = 0;

    // --- the run engine's calls beyond the window's ---------------------------
    // Test doubles that do not take them answer kResultUnsupported.
    //
    // What a pass has done so far; final once its record shows 100 % or a
    // failure. kResultBadParameter for an unknown (or stopped) operation.
    virtual DfuResult GetPassSummary(OperationHandle hOperation, PassSummary* pSummary);
    // Adds hFrom's data to hInto, which is then unfiltered. Bytes the two set
    // to different values refuse the merge with kResultBadParameter and a
    // failure of kind Overlap naming the first such address; hInto is then
    // unchanged.
    virtual DfuResult MergeImage(ImageHandle hInto, ImageHandle hFrom);
    // Takes the sectors starting at pAddresses (the erase pass found them
    // already holding the image: PassSummary::unchangedSectors) out of an
    // image filtered for the write pass, which then neither writes nor reads
    // them.
    virtual DfuResult ExcludeSectors(ImageHandle hImage, const std::uint32_t* pAddresses, std::uint32_t count);
    // Tells an image filtered for the write pass which of its erasable
    // sectors the erase pass left unerased because it found them blank, and
    // what in them already holds the image (`erase`: that pass's summary,
    // blankSectors and blankHeld). Its write pass then writes there only the
    // blocks that do not hold the image yet; when the device refuses such a
    // write, the pass clears the error, erases that sector and writes all of
    // its data again. Addresses that are not erasable sectors of the plan
    // are passed over.
    virtual DfuResult MarkBlankSectors(ImageHandle hImage, const PassSummary& erase);
    // A read-out of the memory of pEntry (read_plan.h): a new image, planned
    // for the upload pass (kOperationUpload), of the bytes of
    // [address, address + length) in sectors both readable and writable;
    // pLeftOut (may be null) receives what in the range is left out and
    // why. A memory with no sector in the range gives kResultOk and
    // *phImage 0. One with nothing a read-out can hold, or more than a
    // container file takes, is refused with kResultBadParameter, kind
    // Unsupported.
    virtual DfuResult PlanRead(const MemoryMap* pEntry, std::uint32_t address, std::uint64_t length,
                               ImageHandle* phImage, std::string* pLeftOut);
    // A new image planned for a partition pass (operation_engine.h) over
    // alternate setting `alternate` of a plain DFU device:
    // kOperationPartitionWrite and kOperationPartitionCompare take `bytes`,
    // what the partition is to hold from its first byte;
    // kOperationPartitionRead takes `into`, where its bytes go;
    // kOperationPartitionStart takes neither. Refused with
    // kResultBadParameter for another operation or a missing stream, and
    // for bytes that are empty or above 4 GiB - 1 (a size the image's
    // figures carry).
    virtual DfuResult PlanPartition(std::uint32_t operation, std::uint8_t alternate,
                                    std::shared_ptr<const ByteSource> bytes, std::shared_ptr<ByteSink> into,
                                    ImageHandle* phImage);
    // What an upload pass read, once its record shows 100 %: its stretches,
    // moved out (a second call gets none). kResultBadParameter for an
    // unknown operation or one that is not a finished upload pass.
    virtual DfuResult TakeUpload(OperationHandle hOperation, std::vector<ImageElement>* pElements);

    // --- reasons -------------------------------------------------------------
    // Why the last call made on the calling thread failed: a call that
    // returned a failure code, or a status or stop call that copied back the
    // record of a failed pass. Successful calls leave it as it was, so it is
    // read right after the failure it explains. The same sentence went to the
    // diagnostics.
    virtual Failure LastFailure() const = 0;
};

inline DfuResult DfuLibraryApi::GetPassSummary(OperationHandle, PassSummary*) { return kResultUnsupported; }
inline DfuResult DfuLibraryApi::MergeImage(ImageHandle, ImageHandle) { return kResultUnsupported; }
inline DfuResult DfuLibraryApi::ExcludeSectors(ImageHandle, const std::uint32_t*, std::uint32_t) {
    return kResultUnsupported;
}
inline DfuResult DfuLibraryApi::MarkBlankSectors(ImageHandle, const PassSummary&) { return kResultUnsupported; }
inline DfuResult DfuLibraryApi::PlanRead(const MemoryMap*, std::uint32_t, std::uint64_t, ImageHandle*, std::string*) {
    return kResultUnsupported;
}
inline DfuResult DfuLibraryApi::PlanPartition(std::uint32_t, std::uint8_t, std::shared_ptr<const ByteSource>,
                                              std::shared_ptr<ByteSink>, ImageHandle*) {
    return kResultUnsupported;
}
inline DfuResult DfuLibraryApi::TakeUpload(OperationHandle, std::vector<ImageElement>*) { return kResultUnsupported; }

}  // namespace dfulib
