// Open devices, memory maps and running operations of the library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dfulib/records.h"

namespace dfulib {

class Library;
class UsbBackend;
class UsbDevice;
class Operation;

// Handles carry a tag in their top byte and a counter below it; a counter
// that would wrap refuses further handles rather than reuse one.
inline constexpr std::uint32_t kDeviceHandleTag = 0xDE000000u;
inline constexpr std::uint32_t kOperationHandleTag = 0x0B000000u;

struct DeviceState {
    DeviceState(Library& owner, std::shared_ptr<UsbBackend> usb);
    // Stops every operation still held, then frees the memory maps.
    ~DeviceState();
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    struct Mapping {
        std::unique_ptr<MemoryMap[]> entries;
        std::vector<std::uint32_t> sectorKeys;  // of library.sectorTables()
    };

    Library& library;
    std::shared_ptr<UsbBackend> backend;

    std::mutex mutex;  // guards everything below
    std::map<DeviceHandle, std::shared_ptr<UsbDevice>> devices;
    std::uint32_t devicesMade = 0;
    std::map<const MemoryMap*, Mapping> mappings;
    std::map<OperationHandle, std::shared_ptr<Operation>> operations;
    std::uint32_t operationsMade = 0;
};

}  // namespace dfulib
