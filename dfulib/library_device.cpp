// Device access and memory maps.
//
// Result codes: kResultBadParameter for a null argument, an unknown handle or
// pointer, or no USB backend; kResultUnexpected when the device cannot be
// opened (the diagnostic line says why: no permission, busy, gone), a
// transfer fails, or what the device sends is malformed (a descriptor, a
// memory-layout string: the whole map is refused, so entry i always stays
// alternate setting i's memory).
#include <cstring>

#include "dfulib/device_state.h"
#include "dfulib/library.h"
#include "dfulib/memory_layout.h"
#include "dfulib/operation_engine.h"
#include "dfulib/usb_backend.h"
#include "dfulib/usb_descriptors.h"

namespace dfulib {
namespace {

// Counts up and ORs the count into the tag: with *made at 4 the handle is tag | 5. At 0x00FFFFFF
// it refuses and changes nothing, so no count is used twice. The caller must hold the lock that
// guards the counter.
bool NextHandle(std::uint32_t tag, std::uint32_t* made, std::uint32_t* handle) {
    if (*made >= 0x00FFFFFFu) return false;
    *handle = tag | ++*made;
    return true;
}

}  // namespace

// Runs while Library is still being constructed, so it only stores the reference and the pointer
// and calls nothing on the owner.
DeviceState::DeviceState(Library& owner, std::shared_ptr<UsbBackend> usb)
    : library(owner), backend(std::move(usb)) {}

DeviceState::~DeviceState() {
    // Raise every stop first so the passes end side by side, then join.
    std::vector<std::shared_ptr<Operation>> running;
    // These shared pointers keep each operation alive after the map is cleared, until the
    // destructor's body ends.
    for (auto& [handle, op] : operations) running.push_back(op);
    operations.clear();
    for (auto& op : running) op->Stop();
    // The sector tables belong to the library, not to the mappings, so mappings that were never
    // destroyed must give their keys back here. The tables are still there because sectorTables_
    // is declared before devices_ and so is destroyed after it.
    for (auto& [pointer, mapping] : mappings)
        for (std::uint32_t key : mapping.sectorKeys) library.sectorTables().Remove(key);
}

DfuResult Library::DFU_Open(const char* devicePath, DeviceHandle* phDevice) {
    if (!devicePath || !phDevice) return Refuse(kResultBadParameter, "DFU_Open: a null argument");
    if (!devices_->backend) return Refuse(kResultBadParameter, "DFU_Open: no USB backend");
    std::unique_ptr<UsbDevice> device;
    // The device is opened before the mutex is taken, so a slow open does not hold up calls on
    // other devices.
    if (UsbStatus s = devices_->backend->Open(devicePath, &device); s != UsbStatus::Ok) {
        return Refuse(kResultUnexpected, std::string("cannot open ") + devicePath + ": " + UsbStatusText(s),
                      FailureKindOf(s));
    }
    // Zero stands for "no handle made": a made handle has a count of at least 1 in it. When the
    // handles run out, the device is not moved into the table and the local pointer releases it on
    // return.
    DeviceHandle handle = 0;
    {
        std::lock_guard lock(devices_->mutex);
        if (NextHandle(kDeviceHandleTag, &devices_->devicesMade, &handle))
            devices_->devices.emplace(handle, std::move(device));
    }
    if (handle == 0) return Refuse(kResultUnexpected, "DFU_Open: no device handles are left");
    *phDevice = handle;
    return kResultOk;
}

namespace {

// Returns shared ownership, so a device in use survives a DFU_Close on another thread, and the
// lock is held for the lookup only, not for the transfers that follow. A null pointer and an
// unknown handle both give null, which callers refuse with one sentence.
std::shared_ptr<UsbDevice> FindDevice(DeviceState& state, const DeviceHandle* phDevice) {
    if (!phDevice) return nullptr;
    std::lock_guard lock(state.mutex);
    auto it = state.devices.find(*phDevice);
    return it == state.devices.end() ? nullptr : it->second;
}

// The DFU interface as the configuration descriptor describes it; why not,
// as the caller's last failure.
bool ReadDfuInterface(const Library& library, UsbDevice& device, DfuInterfaceInfo* info) {
    std::vector<std::uint8_t> config;
    if (UsbStatus s = device.ReadConfigDescriptor(&config); s != UsbStatus::Ok) {
        // The failure is recorded here with its own sentence, so callers just return
        // kResultUnexpected; a second Refuse would overwrite the reason.
        library.Refuse(kResultUnexpected, std::string("configuration descriptor: ") + UsbStatusText(s),
                       FailureKindOf(s));
        return false;
    }
    std::string why;
    if (!ParseDfuInterface(config, info, &why)) {
        library.Refuse(kResultUnexpected, why);
        return false;
    }
    return true;
}

}  // namespace

DfuResult Library::DFU_GetDeviceDescriptor(DeviceHandle* phDevice, UsbDeviceDescriptor* pDesc) {
    auto device = FindDevice(*devices_, phDevice);
    if (!device || !pDesc) return Refuse(kResultBadParameter, "DFU_GetDeviceDescriptor: no such device handle, or a null argument");
    std::vector<std::uint8_t> raw;
    if (UsbStatus s = device->ReadDeviceDescriptor(&raw); s != UsbStatus::Ok)
        return Refuse(kResultUnexpected, std::string("device descriptor: ") + UsbStatusText(s), FailureKindOf(s));
    std::string why;
    if (!ParseDeviceDescriptor(raw, pDesc, &why)) return Refuse(kResultUnexpected, why);
    return kResultOk;
}

DfuResult Library::DFU_GetDFUDescriptor(DeviceHandle* phDevice, std::uint32_t* pInterfaceNumber,
                                        std::uint32_t* pAlternates, DfuFunctionalDescriptor* pDesc) {
    auto device = FindDevice(*devices_, phDevice);
    if (!device || !pDesc) return Refuse(kResultBadParameter, "DFU_GetDFUDescriptor: no such device handle, or a null argument");
    // Parsed into a local first, so the caller's descriptor is untouched when reading or parsing
    // fails.
    DfuInterfaceInfo info;
    if (!ReadDfuInterface(*this, *device, &info)) return kResultUnexpected;
    *pDesc = info.functional;
    // Both numbers are optional outputs. The second is the count of alternate settings, not the
    // highest setting number.
    if (pInterfaceNumber) *pInterfaceNumber = info.number;
    if (pAlternates) *pAlternates = static_cast<std::uint32_t>(info.alternates.size());
    return kResultOk;
}

DfuResult Library::DFU_Close(DeviceHandle* phDevice) {
    if (!phDevice) return Refuse(kResultBadParameter, "DFU_Close: a null argument");
    std::shared_ptr<UsbDevice> device;
    {
        std::lock_guard lock(devices_->mutex);
        auto it = devices_->devices.find(*phDevice);
        if (it != devices_->devices.end()) {
            // Taken out of the table under the lock but released after it, when the local pointer
            // goes. If another thread still holds the device from FindDevice, it lives until that
            // call is done.
            device = std::move(it->second);
            devices_->devices.erase(it);
        }
    }
    if (!device) return Refuse(kResultBadParameter, "DFU_Close: no such device handle (closed already?)");
    *phDevice = 0;
    return kResultOk;
}

DfuResult Library::DFUPRT_CreateMappingFromDevice(const char* devicePath, MemoryMap** ppMapping,
                                                  std::uint32_t* pnMappings) {
    if (!devicePath || !ppMapping || !pnMappings)
        return Refuse(kResultBadParameter, "DFUPRT_CreateMappingFromDevice: a null argument");
    if (!devices_->backend) return Refuse(kResultBadParameter, "DFUPRT_CreateMappingFromDevice: no USB backend");
    // This connection is the call's own, separate from any handle of DFU_Open, and ends when the
    // function returns.
    std::unique_ptr<UsbDevice> device;
    if (UsbStatus s = devices_->backend->Open(devicePath, &device); s != UsbStatus::Ok)
        return Refuse(kResultUnexpected, std::string("cannot open ") + devicePath + ": " + UsbStatusText(s),
                      FailureKindOf(s));
    DfuInterfaceInfo info;
    if (!ReadDfuInterface(*this, *device, &info)) return kResultUnexpected;

    // Every layout is read and parsed before any sector table is added, so the early returns in
    // this loop have nothing to undo.
    std::vector<MemoryLayout> layouts;
    for (const DfuAlternate& alt : info.alternates) {
        const std::string where = "alternate setting " + std::to_string(alt.alternate) + ": ";
        std::vector<std::uint8_t> raw;
        std::string text;
        // In USB descriptors index 0 means that there is no string, and string descriptor 0 holds
        // the language list, so it must not be read as a layout.
        if (alt.iInterface == 0) return Refuse(kResultUnexpected, where + "no memory-layout string");
        if (UsbStatus s = device->ReadStringDescriptor(alt.iInterface, &raw); s != UsbStatus::Ok)
            return Refuse(kResultUnexpected,
                          where + "string descriptor " + std::to_string(alt.iInterface) + ": " + UsbStatusText(s),
                          FailureKindOf(s));
        MemoryLayout layout;
        std::string why;
        // The text is parsed only if decoding succeeded, so `why` comes from the step that failed.
        if (!DecodeStringDescriptor(raw, &text, &why) || !ParseMemoryLayout(text, &layout, &why))
            return Refuse(kResultUnexpected, where + why);
        layouts.push_back(std::move(layout));
    }

    DeviceState::Mapping mapping;
    mapping.entries = std::make_unique<MemoryMap[]>(layouts.size());
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        MemoryMap& entry = mapping.entries[i];
        // Clearing the entry also supplies the NUL after Name, since the copy below fills at most
        // all but its last byte; a longer name is cut.
        std::memset(&entry, 0, sizeof entry);
        SetAlternate(entry, info.alternates[i].alternate);
        const std::string& name = layouts[i].name;
        std::memcpy(entry.Name, name.data(), std::min(name.size(), sizeof entry.Name - 1));
        // The count must be taken before the next statement moves the sectors into the library's
        // table. The entry itself carries just the count and the key, by which Resolve finds the
        // sectors again.
        entry.SectorCount = static_cast<std::uint32_t>(layouts[i].sectors.size());
        const std::uint32_t key = sectorTables().Add(std::move(layouts[i].sectors));
        entry.Sectors = key;
        mapping.sectorKeys.push_back(key);
    }
    // Moving the unique_ptr leaves the array where it is, so this address stays valid as the
    // table's key and as the pointer given to the caller.
    MemoryMap* array = mapping.entries.get();
    {
        std::lock_guard lock(devices_->mutex);
        devices_->mappings.emplace(array, std::move(mapping));
    }
    *ppMapping = array;
    *pnMappings = static_cast<std::uint32_t>(layouts.size());
    return kResultOk;
}

DfuResult Library::DFUPRT_DestroyMapping(MemoryMap** ppMapping) {
    if (!ppMapping) return Refuse(kResultBadParameter, "DFUPRT_DestroyMapping: a null argument");
    // Releasing an empty field succeeds, so cleanup code may call this twice on the same field.
    if (!*ppMapping) return kResultOk;
    DeviceState::Mapping mapping;
    bool known = false;
    {
        std::lock_guard lock(devices_->mutex);
        // The pointer is only looked up by value and never followed, so a stale one can be
        // refused. Finding and erasing under one lock means that of two threads releasing the same
        // map, one gets it and the other is refused.
        auto it = devices_->mappings.find(*ppMapping);
        if (it != devices_->mappings.end()) {
            known = true;
            mapping = std::move(it->second);
            devices_->mappings.erase(it);
        }
    }
    if (!known) {
        // Not ours, or released already: nothing is freed, the holder's
        // field reads empty as after any release.
        *ppMapping = nullptr;
        return Refuse(kResultBadParameter, "DFUPRT_DestroyMapping: not a memory map of this library (released already?)");
    }
    // Once the keys are gone, entries the caller copied from this map no longer resolve to
    // sectors. The array itself is freed when the local mapping goes out of scope.
    for (std::uint32_t key : mapping.sectorKeys) sectorTables().Remove(key);
    *ppMapping = nullptr;
    return kResultOk;
}

}  // namespace dfulib
