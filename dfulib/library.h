// The real DFU library: container files and images, memory maps from the
// device's layout strings, and erase and write passes on threads of their own,
// over a USB backend (libusb, or the simulated device).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "dfulib/dfu_library_api.h"
#include "dfulib/image_store.h"
#include "dfulib/pass_report.h"
#include "dfulib/sector_tables.h"

namespace dfulib {

class UsbBackend;
class Operation;
struct FileState;
struct DeviceState;

class Library final : public DfuLibraryApi {
public:
    // backend may be null for a library that only handles files and images.
    explicit Library(std::shared_ptr<UsbBackend> backend);
    ~Library() override;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Receives one line per diagnostic (why a file was refused, why a device
    // could not be opened); the window sends them to its debug output.
    using DiagnosticSink = std::function<void(std::string_view)>;
    void SetDiagnosticSink(DiagnosticSink sink);
    void Diagnose(std::string_view line) const;

    DfuResult DFU_Open(const char* devicePath, DeviceHandle* phDevice) override;
    DfuResult DFU_GetDeviceDescriptor(DeviceHandle* phDevice, UsbDeviceDescriptor* pDesc) override;
    DfuResult DFU_GetDFUDescriptor(DeviceHandle* phDevice, std::uint32_t* pInterfaceNumber,
                                   std::uint32_t* pAlternates,
                                   DfuFunctionalDescriptor* pDesc) override;
    DfuResult DFU_Close(DeviceHandle* phDevice) override;

    DfuResult DFUPRT_CreateMappingFromDevice(const char* devicePath, MemoryMap** ppMapping,
                                             std::uint32_t* pnMappings) override;
    DfuResult DFUPRT_DestroyMapping(MemoryMap** ppMapping) override;
    DfuResult DFUPRT_LaunchOperation(OperationContext* pContext,
                                     OperationHandle* phOperation) override;
    DfuResult DFUPRT_GetOperationStatus(OperationHandle hOperation,
                                        OperationContext* pContext) override;
    DfuResult DFUPRT_StopOperation(OperationHandle hOperation, OperationContext* pContext) override;
    DfuResult DFUPRT_EndAfterRequest(OperationHandle hOperation, bool* pEnded) override;

    DfuResult DFUFILES_OpenExistingDFUFile(const char* path, FileHandle* phFile, std::uint16_t* pVid,
                                           std::uint16_t* pPid, std::uint16_t* pBcd,
                                           std::uint8_t* pnImages) override;
    DfuResult DFUFILES_ReadImageFromDFUFile(FileHandle hFile, std::uint32_t index,
                                            ImageHandle* phImage) override;
    DfuResult DFUFILES_GetImageAlternate(ImageHandle hImage, std::uint8_t* pAlternate) override;
    DfuResult DFUFILES_CloseDFUFile(FileHandle hFile) override;
    DfuResult DFUFILES_DuplicateImage(ImageHandle hSource, ImageHandle* phCopy) override;
    DfuResult DFUFILES_FilterImageForOperation(ImageHandle hImage, const MemoryMap* pEntry,
                                               std::uint32_t operation,
                                               std::uint32_t flags) override;
    std::uint32_t DFUFILES_GetImageSize(ImageHandle hImage) override;
    DfuResult DFUFILES_DestroyImage(ImageHandle* phImage) override;

    // How launches from now on read the device (both on by default).
    void SetPassOptions(const PassOptions& options);
    DfuResult GetPassSummary(OperationHandle hOperation, PassSummary* pSummary) override;
    DfuResult MergeImage(ImageHandle hInto, ImageHandle hFrom) override;
    DfuResult ExcludeSectors(ImageHandle hImage, const std::uint32_t* pAddresses, std::uint32_t count) override;
    DfuResult MarkBlankSectors(ImageHandle hImage, const PassSummary& erase) override;
    DfuResult PlanRead(const MemoryMap* pEntry, std::uint32_t address, std::uint64_t length, ImageHandle* phImage,
                       std::string* pLeftOut) override;
    DfuResult PlanPartition(std::uint32_t operation, std::uint8_t alternate, std::shared_ptr<const ByteSource> bytes,
                            std::shared_ptr<ByteSink> into, ImageHandle* phImage) override;
    DfuResult TakeUpload(OperationHandle hOperation, std::vector<ImageElement>* pElements) override;

    Failure LastFailure() const override;
    // Makes `sentence` the calling thread's last failure, hands it to the
    // diagnostics, and returns `code`: one line for every refusal.
    DfuResult Refuse(DfuResult code, std::string sentence, FailureKind kind = FailureKind::Other) const;
    // The same without the diagnostic line, for a failure already told.
    void RememberFailure(Failure failure) const;

    // Shared with the operation engine.
    ImageStore& images() { return images_; }
    SectorTables& sectorTables() { return sectorTables_; }

private:
    // Refusals of handles the library does not hold, with their sentence.
    DfuResult FileUnknown(FileHandle hFile) const;
    DfuResult ImageUnknown(ImageHandle hImage) const;
    DfuResult OperationUnknown(OperationHandle hOperation) const;
    std::shared_ptr<Operation> FindOperation(OperationHandle hOperation) const;

    ImageStore images_;
    SectorTables sectorTables_;
    DiagnosticSink sink_;
    PassOptions passOptions_;
    mutable std::mutex failuresMutex_;
    mutable std::map<std::thread::id, Failure> failures_;
    std::unique_ptr<FileState> files_;      // library_files.cpp
    std::unique_ptr<DeviceState> devices_;  // library_device.cpp
    std::shared_ptr<UsbBackend> backend_;
};

}  // namespace dfulib
