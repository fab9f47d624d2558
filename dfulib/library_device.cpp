// Placeholder until device access lands.
#include "dfulib/library.h"

namespace dfulib {

DfuResult Library::DFU_Open(const char*, DeviceHandle*) { return kResultUnexpected; }
DfuResult Library::DFU_GetDeviceDescriptor(DeviceHandle*, UsbDeviceDescriptor*) { return kResultUnexpected; }
DfuResult Library::DFU_GetDFUDescriptor(DeviceHandle*, std::uint32_t*, std::uint32_t*,
                                        DfuFunctionalDescriptor*) {
    return kResultUnexpected;
}
DfuResult Library::DFU_Close(DeviceHandle* phDevice) {
    if (phDevice) *phDevice = 0;
    return kResultUnexpected;
}
DfuResult Library::DFUPRT_CreateMappingFromDevice(const char*, MemoryMap**, std::uint32_t*) {
    return kResultUnexpected;
}
DfuResult Library::DFUPRT_DestroyMapping(MemoryMap** ppMapping) {
    if (ppMapping) *ppMapping = nullptr;
    return kResultUnexpected;
}
DfuResult Library::DFUPRT_LaunchOperation(OperationContext*, OperationHandle*) { return kResultUnexpected; }
DfuResult Library::DFUPRT_GetOperationStatus(OperationHandle, OperationContext*) { return kResultUnexpected; }
DfuResult Library::DFUPRT_StopOperation(OperationHandle, OperationContext*) { return kResultUnexpected; }

}  // namespace dfulib
