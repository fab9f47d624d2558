// Records and codes exchanged between the downloader and the DFU library.
//
// These records travel as raw memory between the window and the library, so
// they are byte-packed and little-endian, with 4-byte handles, exactly as the
// original 32-bit library laid them out. Every size and offset is pinned
// below; a change that moves a field fails to compile.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

static_assert(std::endian::native == std::endian::little,
              "the exchange records are little-endian raw memory");

namespace dfulib {

// Handles are opaque 4-byte values; 0 means none.
using DeviceHandle = std::uint32_t;
using FileHandle = std::uint32_t;
using ImageHandle = std::uint32_t;
using OperationHandle = std::uint32_t;

// The 32-bit result of every library call.
using DfuResult = std::uint32_t;

#pragma pack(push, 1)

struct Guid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

// The answer to GETSTATUS, as the device sends it.
struct DfuStatus {
    std::uint8_t bStatus;
    std::uint8_t bwPollTimeout[3];  // 24-bit little-endian milliseconds
    std::uint8_t bState;
    std::uint8_t iString;
};

struct OperationContext {
    Guid InterfaceGuid;
    Guid SecondaryGuid;
    std::uint32_t Operation;
    std::uint8_t Reserved36[4];
    ImageHandle Image;
    char DeviceLink[264];
    std::uint8_t Percent;
    std::uint16_t TransferSize;
    DfuStatus Status;
    std::uint32_t Request;
    std::uint32_t CurrentNBlock;
    std::uint32_t CurrentLength;
    std::uint8_t Reserved329[8];
    DfuResult ErrorCode;
    std::uint8_t Reserved341[7];
};

struct MemorySector {
    std::uint32_t StartAddress;
    std::uint8_t Reserved4[4];
    std::uint8_t Reserved8[4];
    std::uint32_t Size;
    std::uint8_t TypeFlags;
    std::uint8_t Reserved17[4];
};

// In a 64-bit process a pointer does not fit the 4-byte Sectors field, so it
// holds a key of the library's sector table instead (see sector_tables.h);
// only the library resolves it.
// The library keeps the entry's alternate setting number in Reserved0.
struct MemoryMap {
    std::uint8_t Reserved0;
    char Name[260];
    std::uint32_t SectorCount;
    std::uint32_t Sectors;
};

// The alternate setting the entry describes (kept in Reserved0).
inline std::uint8_t AlternateOf(const MemoryMap& entry) { return entry.Reserved0; }
inline void SetAlternate(MemoryMap& entry, std::uint8_t alternate) { entry.Reserved0 = alternate; }

struct UsbDeviceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};

struct DfuFunctionalDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bmAttributes;
    std::uint16_t wDetachTimeOut;
    std::uint16_t wTransferSize;
    std::uint16_t bcdDFUVersion;
};

#pragma pack(pop)

static_assert(sizeof(Guid) == 16);
static_assert(offsetof(Guid, Data2) == 4 && offsetof(Guid, Data3) == 6 && offsetof(Guid, Data4) == 8);

static_assert(sizeof(DfuStatus) == 6);
static_assert(offsetof(DfuStatus, bStatus) == 0);
static_assert(offsetof(DfuStatus, bwPollTimeout) == 1);
static_assert(offsetof(DfuStatus, bState) == 4);
static_assert(offsetof(DfuStatus, iString) == 5);

static_assert(sizeof(OperationContext) == 348);
static_assert(offsetof(OperationContext, InterfaceGuid) == 0);
static_assert(offsetof(OperationContext, SecondaryGuid) == 16);
static_assert(offsetof(OperationContext, Operation) == 32);
static_assert(offsetof(OperationContext, Reserved36) == 36);
static_assert(offsetof(OperationContext, Image) == 40);
static_assert(offsetof(OperationContext, DeviceLink) == 44);
static_assert(offsetof(OperationContext, Percent) == 308);
static_assert(offsetof(OperationContext, TransferSize) == 309);
static_assert(offsetof(OperationContext, Status) == 311);
static_assert(offsetof(OperationContext, Request) == 317);
static_assert(offsetof(OperationContext, CurrentNBlock) == 321);
static_assert(offsetof(OperationContext, CurrentLength) == 325);
static_assert(offsetof(OperationContext, Reserved329) == 329);
static_assert(offsetof(OperationContext, ErrorCode) == 337);
static_assert(offsetof(OperationContext, Reserved341) == 341);

static_assert(sizeof(MemorySector) == 21);
static_assert(offsetof(MemorySector, StartAddress) == 0);
static_assert(offsetof(MemorySector, Reserved4) == 4);
static_assert(offsetof(MemorySector, Reserved8) == 8);
static_assert(offsetof(MemorySector, Size) == 12);
static_assert(offsetof(MemorySector, TypeFlags) == 16);
static_assert(offsetof(MemorySector, Reserved17) == 17);

static_assert(sizeof(MemoryMap) == 269);
static_assert(offsetof(MemoryMap, Reserved0) == 0);
static_assert(offsetof(MemoryMap, Name) == 1);
static_assert(offsetof(MemoryMap, SectorCount) == 261);
static_assert(offsetof(MemoryMap, Sectors) == 265);

static_assert(sizeof(UsbDeviceDescriptor) == 18);
static_assert(offsetof(UsbDeviceDescriptor, bcdUSB) == 2);
static_assert(offsetof(UsbDeviceDescriptor, bMaxPacketSize0) == 7);
static_assert(offsetof(UsbDeviceDescriptor, idVendor) == 8);
static_assert(offsetof(UsbDeviceDescriptor, idProduct) == 10);
static_assert(offsetof(UsbDeviceDescriptor, bcdDevice) == 12);
static_assert(offsetof(UsbDeviceDescriptor, iManufacturer) == 14);
static_assert(offsetof(UsbDeviceDescriptor, bNumConfigurations) == 17);

static_assert(sizeof(DfuFunctionalDescriptor) == 9);
static_assert(offsetof(DfuFunctionalDescriptor, bmAttributes) == 2);
static_assert(offsetof(DfuFunctionalDescriptor, wDetachTimeOut) == 3);
static_assert(offsetof(DfuFunctionalDescriptor, wTransferSize) == 5);
static_assert(offsetof(DfuFunctionalDescriptor, bcdDFUVersion) == 7);

// Sector type flags.
inline constexpr std::uint8_t kSectorReadable = 0x01;
inline constexpr std::uint8_t kSectorErasable = 0x02;
inline constexpr std::uint8_t kSectorWritable = 0x04;

// DFU functional descriptor attributes.
inline constexpr std::uint8_t kAttrCanDnload = 0x01;
inline constexpr std::uint8_t kAttrCanUpload = 0x02;
inline constexpr std::uint8_t kAttrManifestationTolerant = 0x04;
inline constexpr std::uint8_t kAttrWillDetach = 0x08;

// Library result codes.
inline constexpr DfuResult kResultOk = 0x12340000;
inline constexpr DfuResult kResultThreadProblem = 0x12345001;
inline constexpr DfuResult kResultAlreadyRunning = 0x12345007;
inline constexpr DfuResult kResultBadParameter = 0x12345008;
inline constexpr DfuResult kResultBadStateMachine = 0x12345009;
inline constexpr DfuResult kResultUnexpected = 0x1234500A;
inline constexpr DfuResult kResultDfuError = 0x1234500B;
inline constexpr DfuResult kResultRetryError = 0x1234500C;
inline constexpr DfuResult kResultUnsupported = 0x1234500D;

// Operation codes.
inline constexpr std::uint32_t kOperationDetach = 0;
inline constexpr std::uint32_t kOperationReturn = 1;
inline constexpr std::uint32_t kOperationUpload = 2;
inline constexpr std::uint32_t kOperationErase = 3;
inline constexpr std::uint32_t kOperationUpgrade = 4;
// Launched with an image filtered for kOperationUpgrade (operation_engine.h):
// compare reads the plan's runs and writes nothing; leave starts the
// firmware at the plan's lowest address.
inline constexpr std::uint32_t kOperationCompare = 5;
inline constexpr std::uint32_t kOperationLeave = 6;
// Launched with Image 0 (it takes no data): asks the device to remove its
// read protection, which erases every memory it has.
inline constexpr std::uint32_t kOperationUnprotect = 7;
// The passes over one partition of a plain DFU device (DFU 1.0 and 1.1,
// no address commands), each launched with an image PlanPartition made for
// it: write (and manifest), compare, read, and start the firmware of a
// device that stayed in DFU mode. kOperationDetach, launched with Image 0
// on a run-time interface, switches a unit running its application into
// DFU mode and finds it again (operation_engine.h).
inline constexpr std::uint32_t kOperationPartitionWrite = 8;
inline constexpr std::uint32_t kOperationPartitionCompare = 9;
inline constexpr std::uint32_t kOperationPartitionRead = 10;
inline constexpr std::uint32_t kOperationPartitionStart = 11;
constexpr bool IsPartitionPass(std::uint32_t operation) {
    return operation >= kOperationPartitionWrite && operation <= kOperationPartitionStart;
}

// Request codes: the step an operation is performing.
inline constexpr std::uint32_t kRequestGetDeviceDescriptor = 0x02000000;
inline constexpr std::uint32_t kRequestGetDfuDescriptor = 0x03000000;
inline constexpr std::uint32_t kRequestGetStringDescriptor = 0x04000000;
inline constexpr std::uint32_t kRequestGetNbOfConfigurations = 0x05000000;
inline constexpr std::uint32_t kRequestGetConfigurationDescriptor = 0x06000000;
inline constexpr std::uint32_t kRequestGetNbOfInterfaces = 0x07000000;
inline constexpr std::uint32_t kRequestGetNbOfAlternates = 0x08000000;
inline constexpr std::uint32_t kRequestGetInterfaceDescriptor = 0x09000000;
inline constexpr std::uint32_t kRequestOpen = 0x0A000000;
inline constexpr std::uint32_t kRequestClose = 0x0B000000;
inline constexpr std::uint32_t kRequestDetach = 0x0C000000;
inline constexpr std::uint32_t kRequestDownload = 0x0D000000;
inline constexpr std::uint32_t kRequestUpload = 0x0E000000;
inline constexpr std::uint32_t kRequestGetStatus = 0x0F000000;
inline constexpr std::uint32_t kRequestClearStatus = 0x10000000;
inline constexpr std::uint32_t kRequestGetState = 0x11000000;
inline constexpr std::uint32_t kRequestAbort = 0x12000000;
inline constexpr std::uint32_t kRequestSelectTarget = 0x13000000;
inline constexpr std::uint32_t kRequestAwaitUnplug = 0x14000000;
inline constexpr std::uint32_t kRequestAwaitPlug = 0x15000000;
inline constexpr std::uint32_t kRequestIdentifyAfterReenumeration = 0x16000000;

// DFU class requests (bRequest) of DFU 1.1, sent to the DFU interface.
inline constexpr std::uint8_t kDfuDetach = 0;
inline constexpr std::uint8_t kDfuDnload = 1;
inline constexpr std::uint8_t kDfuUpload = 2;
inline constexpr std::uint8_t kDfuGetStatus = 3;
inline constexpr std::uint8_t kDfuClrStatus = 4;
inline constexpr std::uint8_t kDfuGetState = 5;
inline constexpr std::uint8_t kDfuAbort = 6;

// Device states (bState) of DFU 1.1.
inline constexpr std::uint8_t kStateAppIdle = 0;
inline constexpr std::uint8_t kStateAppDetach = 1;
inline constexpr std::uint8_t kStateDfuIdle = 2;
inline constexpr std::uint8_t kStateDnloadSync = 3;
inline constexpr std::uint8_t kStateDnBusy = 4;
inline constexpr std::uint8_t kStateDnloadIdle = 5;
inline constexpr std::uint8_t kStateManifestSync = 6;
inline constexpr std::uint8_t kStateManifest = 7;
inline constexpr std::uint8_t kStateManifestWaitReset = 8;
inline constexpr std::uint8_t kStateUploadIdle = 9;
inline constexpr std::uint8_t kStateError = 10;

// Device status values (bStatus) of DFU 1.1.
inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusErrTarget = 1;
inline constexpr std::uint8_t kStatusErrFile = 2;
inline constexpr std::uint8_t kStatusErrWrite = 3;
inline constexpr std::uint8_t kStatusErrErase = 4;
inline constexpr std::uint8_t kStatusErrCheckErased = 5;
inline constexpr std::uint8_t kStatusErrProg = 6;
inline constexpr std::uint8_t kStatusErrVerify = 7;
inline constexpr std::uint8_t kStatusErrAddress = 8;
inline constexpr std::uint8_t kStatusErrNotDone = 9;
inline constexpr std::uint8_t kStatusErrFirmware = 10;
inline constexpr std::uint8_t kStatusErrVendor = 11;
inline constexpr std::uint8_t kStatusErrUsbr = 12;
inline constexpr std::uint8_t kStatusErrPor = 13;
inline constexpr std::uint8_t kStatusErrUnknown = 14;
inline constexpr std::uint8_t kStatusErrStalledPkt = 15;

// GUIDs.
inline constexpr Guid kDfuInterfaceGuid = {0x3FE809AB, 0xFB91, 0x4CB5, {0xA6, 0x43, 0x69, 0x67, 0x0D, 0x52, 0x36, 0x6E}};
inline constexpr Guid kSecondaryGuid = {0xCB979912, 0x5029, 0x420A, {0xAE, 0xB1, 0x34, 0xFC, 0x0A, 0x7D, 0x57, 0x26}};
inline constexpr Guid kHidInterfaceGuid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// Our own name for the run-time DFU interface of a device running its
// application, so that its interface path differs from the DFU-mode one of
// the same unit at the same port; no system announces it.
inline constexpr Guid kDfuRuntimeInterfaceGuid = {0x6B6F7678, 0x5254, 0x4446, {0x55, 0x2D, 0x72, 0x75, 0x6E, 0x74, 0x69, 0x6D}};

// Labels as the failure report prints them; nullptr where a code has none.
const char* ResultLabel(DfuResult code);
const char* OperationLabel(std::uint32_t operation);
const char* RequestLabel(std::uint32_t request);
const char* StateLabel(std::uint8_t state);
// The state as DFU 1.1 names it ("dfuIDLE", "dfuMANIFEST-WAIT-RESET") for
// sentences a person reads; nullptr past dfuERROR.
const char* StateName(std::uint8_t state);
const char* StatusLabel(std::uint8_t status);

// A record to launch `operation` on `image` at the device `deviceLink`, as
// every launch makes one: zero-filled, both GUIDs, the link with its NUL.
// False, with DeviceLink left empty, when the link does not fit with its
// NUL: cut short it would name another device, or none.
bool FreshOperationContext(std::string_view deviceLink, std::uint32_t operation, ImageHandle image,
                           OperationContext* out);

// "{3FE809AB-FB91-4CB5-A643-69670D52366E}": 38 characters, upper-case digits.
std::string GuidText(const Guid& guid);

bool operator==(const Guid& a, const Guid& b);

// The 24-bit poll time-out of a status, in milliseconds.
inline std::uint32_t PollTimeoutMs(const DfuStatus& s) {
    return s.bwPollTimeout[0] | (std::uint32_t{s.bwPollTimeout[1]} << 8) |
           (std::uint32_t{s.bwPollTimeout[2]} << 16);
}

}  // namespace dfulib
