/*
 * Turns the numeric codes of the exchange records into fixed texts, and prepares launch records
 * and prints and compares GUIDs. The label functions return string literals, which need no
 * freeing, or null for a code without a text, so a caller has to test before printing. Dense codes
 * index a table whose order must therefore match the code values; the others go through a switch.
 * Nothing here keeps changeable state between calls.
 */
#include "dfulib/records.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace dfulib {

const char* ResultLabel(DfuResult code) {
    switch (code) {
        case kResultOk: return "no error (!)";
        case kResultThreadProblem: return "Unable to launch operation (Thread problem)";
        case kResultAlreadyRunning: return "DFU already running";
        case kResultBadParameter: return "Bad parameter";
        case kResultBadStateMachine: return "Bad state machine in firmware";
        case kResultUnexpected: return "Unexpected error";
        case kResultDfuError: return "DFU error";
        case kResultRetryError: return "Retry error";
        default: return nullptr;  // 0x1234500D has no label of its own
    }
}

// Erase, compare, leave and unprotect (3, 5, 6 and 7) all end in the default.
const char* OperationLabel(std::uint32_t operation) {
    switch (operation) {
        case kOperationDetach: return "DETACH";
        case kOperationReturn: return "RETURN";
        case kOperationUpload: return "UPLOAD";
        case kOperationUpgrade: return "UPGRADE";
        default: return nullptr;  // the erase pass has no label
    }
}

const char* RequestLabel(std::uint32_t request) {
    static constexpr std::array<const char*, 21> kLabels = {
        "Getting Device Descriptor",
        "Getting DFU Descriptor",
        "Getting String Descriptor",
        "Getting amount of configurations",
        "Getting Configuration Descriptor",
        "Getting amount of interfaces",
        "Getting amount of alternates",
        "Getting interface Descriptor",
        "Opening device",
        "Closing device",
        "Detach Request",
        "Download Request",
        "Upload Request",
        "Get Status Request",
        "Clear Status Request",
        "Get State Request",
        "Abort Request",
        "Selecting target",
        "Awaiting UNPLUG EVENT",
        "Awaiting PLUG EVENT",
        "Identifying device after reenumeration",
    };
    // The step number sits in the top byte and the table starts at step 2: 0x0D000000 gives index
    // 13 and so kLabels[11], "Download Request". A code with any lower bit set has no label.
    if ((request & 0x00FFFFFF) != 0) return nullptr;
    const std::uint32_t index = request >> 24;
    if (index < 2 || index - 2 >= kLabels.size()) return nullptr;
    return kLabels[index - 2];
}

const char* StateLabel(std::uint8_t state) {
    static constexpr std::array<const char*, 11> kLabels = {
        "STATE_IDLE",
        "STATE_DETACH",
        "STATE_DFU_IDLE",
        "STATE_DFU_DOWNLOAD_SYNC",
        "STATE_DFU_DOWNLOAD_BUSY",
        "STATE_DFU_DOWNLOAD_IDLE",
        "STATE_DFU_MANIFEST_SYNC",
        "STATE_DFU_MANIFEST",
        "STATE_DFU_MANIFEST_WAIT_RESET",
        "STATE_DFU_UPLOAD_IDLE",
        "STATE_DFU_ERROR",
    };
    // bState is a byte the device supplies, so a value past 10 must give null instead of reading
    // beyond the table.
    return state < kLabels.size() ? kLabels[state] : nullptr;
}

const char* StateName(std::uint8_t state) {
    static constexpr std::array<const char*, 11> kNames = {
        "appIDLE",          "appDETACH",   "dfuIDLE",
        "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
        "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
        "dfuUPLOAD-IDLE",   "dfuERROR",
    };
    return state < kNames.size() ? kNames[state] : nullptr;
}

// Entries follow bStatus from 0 to 15; one inserted in the middle would shift the labels after it.
const char* StatusLabel(std::uint8_t status) {
    static constexpr std::array<const char*, 16> kLabels = {
        "STATUS_OK",
        "STATUS_errTARGET",
        "STATUS_errFILE",
        "STATUS_errWRITE",
        "STATUS_errERASE",
        "STATUS_errCHECK_ERASE",
        "STATUS_errPROG",
        "STATUS_errVERIFY",
        "STATUS_errADDRESS",
        "STATUS_errNOTDONE",
        "STATUS_errFIRMWARE",
        "STATUS_errVENDOR",
        "STATUS_errUSBR",
        "STATUS_errPOR",
        "STATUS_errUNKNOWN",
        "STATUS_errSTALLEDPKT",
    };
    return status < kLabels.size() ? kLabels[status] : nullptr;
}

bool FreshOperationContext(std::string_view deviceLink, std::uint32_t operation, ImageHandle image,
                           OperationContext* out) {
    // Clearing comes first, so the reserved bytes are zero and the copied link needs no NUL of its
    // own. ErrorCode also starts at 0, which is not kResultOk.
    std::memset(out, 0, sizeof *out);
    out->InterfaceGuid = kDfuInterfaceGuid;
    out->SecondaryGuid = kSecondaryGuid;
    out->Operation = operation;
    out->Image = image;
    // DeviceLink has 264 bytes, so the longest link that fits is 263 characters. The other fields
    // are already filled when this fails.
    if (deviceLink.size() >= sizeof out->DeviceLink) return false;
    std::memcpy(out->DeviceLink, deviceLink.data(), deviceLink.size());
    return true;
}

std::string GuidText(const Guid& g) {
    // Two braces, four hyphens and 32 digits make 38 characters, plus the NUL.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::string(text, 38);
}

bool operator==(const Guid& a, const Guid& b) {
    // Comparing raw bytes works because Guid is packed to 16 bytes with no padding.
    return std::memcmp(&a, &b, sizeof(Guid)) == 0;
}

}  // namespace dfulib
