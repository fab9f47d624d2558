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
inline constexpr std::uint8_t kDfuFunctionalType = 0x21;

struct DfuAlternate {
    std::uint8_t alternate = 0;
    std::uint8_t iInterface = 0;  // index of its memory-layout string
};

// The DFU-mode interface of a configuration (class 0xFE, subclass 1,
// protocol 2), the first one when a device has several.
struct DfuInterfaceInfo {
    std::uint8_t number = 0;
    std::vector<DfuAlternate> alternates;  // ascending by alternate setting
    // A DFU 1.0 descriptor has 7 bytes; the missing bcdDFUVersion reads 0.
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
