// Judging the raw descriptors a device sends. A device in DFU mode may send
// anything; every length is checked before it is followed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dfulib/records.h"

namespace dfulib {

inline constexpr std::uint8_t kDfuClass = 0xFE;
inline constexpr std::uint8_t kDfuSubclass = 0x01;
inline constexpr std::uint8_t kDfuModeProtocol = 0x02;
inline constexpr std::uint8_t kDfuRuntimeProtocol = 0x01;
// Some loaders report DFU mode with protocol 0.
inline constexpr std::uint8_t kDfuModeProtocolOld = 0x00;
inline constexpr std::uint8_t kDfuFunctionalType = 0x21;

struct DfuAlternate {
    std::uint8_t alternate = 0;
    std::uint8_t iInterface = 0;  // index of its memory-layout string
};

// Which DFU interface a configuration has: DFU mode (the device's loader
// takes downloads), or run-time (it runs its application; DETACH switches
// it into DFU mode).
enum class DfuMode : std::uint8_t { Dfu, Runtime };

// A DFU 1.0 device that sends no functional descriptor at all: downloads and
// uploads are tried (a refused upload only means it cannot be read), blocks
// are 64 bytes, the most every full-speed control endpoint takes in one
// packet, so no buffer of the device's is overrun, and DETACH waits 1 s.
inline constexpr DfuFunctionalDescriptor kAssumedDfu10Functional = {
    0, kDfuFunctionalType, kAttrCanDnload | kAttrCanUpload, 1000, 64, 0x0100};

// The DFU interface of a configuration: the DFU-mode one (class 0xFE,
// subclass 1, protocol 2, or 0 as some loaders report it) when there is one,
// else the run-time one (protocol 1); the first such when there are several.
struct DfuInterfaceInfo {
    std::uint8_t number = 0;
    DfuMode mode = DfuMode::Dfu;
    std::vector<DfuAlternate> alternates;  // ascending by alternate setting
    // bLength as sent: 9, or 7 for DFU 1.0, whose missing bcdDFUVersion then
    // reads 0x0100; 0 when there is none (kAssumedDfu10Functional).
    DfuFunctionalDescriptor functional{};
};

// The versions that have the extended commands (erase, set address):
// 0x011A and its revisions up to 0x011F. Discovery and the passes both judge
// a device by this rule, so a device the window accepts is one a pass writes.
inline constexpr std::uint16_t kExtendedDfuFirst = 0x011A;
inline constexpr std::uint16_t kExtendedDfuLast = 0x011F;
constexpr bool SpeaksExtendedDfu(std::uint16_t bcdDFUVersion) {
    return bcdDFUVersion >= kExtendedDfuFirst && bcdDFUVersion <= kExtendedDfuLast;
}

bool ParseDeviceDescriptor(std::span<const std::uint8_t> raw, UsbDeviceDescriptor* out,
                           std::string* why);
bool ParseDfuInterface(std::span<const std::uint8_t> config, DfuInterfaceInfo* out,
                       std::string* why);
// UTF-16LE to bytes; characters above 0xFF become '?', as they have no place
// in the byte strings the window works with.
bool DecodeStringDescriptor(std::span<const std::uint8_t> raw, std::string* text, std::string* why);

}  // namespace dfulib
