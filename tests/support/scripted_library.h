// A DFU library whose every answer a test scripts. It logs each call by
// name, hands out image handles from a table and fails the test on any
// release of an image it does not hold (a double release, a stale handle),
// so the "released exactly once" rules are checked wherever it is used.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dfulib/dfu_library_api.h"

class ScriptedLibrary : public dfulib::DfuLibraryApi {
public:
    using DfuResult = dfulib::DfuResult;
    using OperationContext = dfulib::OperationContext;

    ScriptedLibrary();
    ~ScriptedLibrary() override;

    // ---- device access ----
    DfuResult openResult = dfulib::kResultOk;
    DfuResult deviceDescriptorResult = dfulib::kResultOk;
    DfuResult dfuDescriptorResult = dfulib::kResultOk;
    dfulib::UsbDeviceDescriptor deviceDescriptor{};
    dfulib::DfuFunctionalDescriptor dfuDescriptor{};
    int openDevices = 0;  // opened and not yet closed

    // ---- memory maps ----
    DfuResult createMappingResult = dfulib::kResultOk;
    std::vector<std::string> mappingNames = {"ostrel"};  // one entry per name
    int liveMappings = 0;

    // ---- files: path -> how opening and reading it goes ----
    struct FileScript {
        DfuResult openResult = dfulib::kResultOk;
        DfuResult readResult = dfulib::kResultOk;
        DfuResult alternateResult = dfulib::kResultOk;
        std::uint32_t imageSize = 1024;
    };
    std::map<std::string, FileScript> files;
    int openFiles = 0;

    // ---- images ----
    std::map<dfulib::ImageHandle, std::uint32_t> liveImages;  // handle -> size
    std::vector<dfulib::ImageHandle> destroyed;               // in release order
    // Filter calls: image, entry index in the last mapping (-1 if outside), operation.
    struct FilterCall {
        dfulib::ImageHandle image;
        int entry;
        std::uint32_t operation;
    };
    std::vector<FilterCall> filters;

    // ---- operations ----
    // Results of successive launches (kResultOk when empty).
    std::deque<DfuResult> launchResults;
    // Records the status call copies back, one per call; when empty the
    // record is the launched one at 0 % with ErrorCode ok.
    std::function<void(dfulib::OperationHandle, OperationContext&)> onStatus;
    // Results of successive status calls (kResultOk when empty); a call
    // that fails leaves the caller's record as it was, unfilled.
    std::deque<DfuResult> statusResults;
    std::vector<OperationContext> launched;  // copies of each launch's record
    std::map<dfulib::OperationHandle, OperationContext> running;
    std::vector<dfulib::OperationHandle> stopped;

    // What LastFailure answers.
    dfulib::Failure lastFailure;
    // Operations asked to end after their request; whether the next ask
    // finds the pass ended.
    std::vector<dfulib::OperationHandle> endRequests;
    bool passEndsWhenAsked = true;

    std::vector<std::string> calls;  // one entry per call, by name
    int count(const std::string& name) const;

    DfuResult DFU_Open(const char* devicePath, dfulib::DeviceHandle* phDevice) override;
    DfuResult DFU_GetDeviceDescriptor(dfulib::DeviceHandle* phDevice, dfulib::UsbDeviceDescriptor* pDesc) override;
    DfuResult DFU_GetDFUDescriptor(dfulib::DeviceHandle* phDevice, std::uint32_t* pInterfaceNumber,
                                   std::uint32_t* pAlternates, dfulib::DfuFunctionalDescriptor* pDesc) override;
    DfuResult DFU_Close(dfulib::DeviceHandle* phDevice) override;
    DfuResult DFUPRT_CreateMappingFromDevice(const char* devicePath, dfulib::MemoryMap** ppMapping,
                                             std::uint32_t* pnMappings) override;
    DfuResult DFUPRT_DestroyMapping(dfulib::MemoryMap** ppMapping) override;
    DfuResult DFUPRT_LaunchOperation(OperationContext* pContext, dfulib::OperationHandle* phOperation) override;
    DfuResult DFUPRT_GetOperationStatus(dfulib::OperationHandle hOperation, OperationContext* pContext) override;
    DfuResult DFUPRT_StopOperation(dfulib::OperationHandle hOperation, OperationContext* pContext) override;
    DfuResult DFUFILES_OpenExistingDFUFile(const char* path, dfulib::FileHandle* phFile, std::uint16_t* pVid,
                                           std::uint16_t* pPid, std::uint16_t* pBcd, std::uint8_t* pnImages) override;
    DfuResult DFUFILES_ReadImageFromDFUFile(dfulib::FileHandle hFile, std::uint32_t index,
                                            dfulib::ImageHandle* phImage) override;
    DfuResult DFUFILES_GetImageAlternate(dfulib::ImageHandle hImage, std::uint8_t* pAlternate) override;
    DfuResult DFUFILES_CloseDFUFile(dfulib::FileHandle hFile) override;
    DfuResult DFUFILES_DuplicateImage(dfulib::ImageHandle hSource, dfulib::ImageHandle* phCopy) override;
    DfuResult DFUFILES_FilterImageForOperation(dfulib::ImageHandle hImage, const dfulib::MemoryMap* pEntry,
                                               std::uint32_t operation, std::uint32_t flags) override;
    std::uint32_t DFUFILES_GetImageSize(dfulib::ImageHandle hImage) override;
    DfuResult DFUFILES_DestroyImage(dfulib::ImageHandle* phImage) override;
    dfulib::Failure LastFailure() const override { return lastFailure; }
    DfuResult DFUPRT_EndAfterRequest(dfulib::OperationHandle hOperation, bool* pEnded) override;

    // Adds an image as if read from a file; returns its handle.
    dfulib::ImageHandle AddImage(std::uint32_t size);

private:
    dfulib::ImageHandle nextImage_ = 0x100;
    dfulib::OperationHandle nextOperation_ = 0x7000;
    dfulib::FileHandle nextFile_ = 0x500;
    std::map<dfulib::FileHandle, std::string> openFilePaths_;
    std::map<dfulib::ImageHandle, std::string> imageSource_;
    dfulib::MemoryMap* lastMapping_ = nullptr;
    std::uint32_t lastMappingCount_ = 0;
    std::set<dfulib::MemoryMap*> mappingArrays_;
};
