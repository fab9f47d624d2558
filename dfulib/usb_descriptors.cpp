#include "dfulib/usb_descriptors.h"

#include <algorithm>
#include <cstring>

namespace dfulib {
namespace {

// Put together byte by byte, so neither alignment nor the host's byte order matters: 0x00, 0x08
// gives 2048.
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

}  // namespace

bool ParseDeviceDescriptor(std::span<const std::uint8_t> raw, UsbDeviceDescriptor* out,
                           std::string* why) {
    if (raw.size() < sizeof(UsbDeviceDescriptor)) {
        Fail(why, "device descriptor: expected 18 bytes, got " + std::to_string(raw.size()));
        return false;
    }
    if (raw[0] != sizeof(UsbDeviceDescriptor) || raw[1] != 0x01) {
        Fail(why, "device descriptor: expected length 18 type 1, found length " +
                      std::to_string(raw[0]) + " type " + std::to_string(raw[1]));
        return false;
    }
    // Bytes beyond the structure's size are ignored.
    std::memcpy(out, raw.data(), sizeof(UsbDeviceDescriptor));
    return true;
}

bool ParseDfuInterface(std::span<const std::uint8_t> config, DfuInterfaceInfo* out,
                       std::string* why) {
    if (config.size() < 9 || config[0] < 9 || config[1] != 0x02) {
        Fail(why, "configuration descriptor: expected a header of 9 bytes and type 2");
        return false;
    }
    const std::size_t total = Le16(&config[2]);
    if (total > config.size() || total < 9) {
        Fail(why, "configuration descriptor: says " + std::to_string(total) + " bytes, " +
                      std::to_string(config.size()) + " arrived");
        return false;
    }

    // Both kinds are collected as the walk meets them; DFU mode wins.
    struct Found {
        DfuInterfaceInfo info;
        bool found = false;
        bool haveFunctional = false;
    };
    Found dfuMode, runtime;
    runtime.info.mode = DfuMode::Runtime;
    Found* in = nullptr;  // the interface whose descriptors are being walked
    for (std::size_t at = 0; at < total;) {
        const std::size_t length = config[at];
        if (length < 2 || at + length > total) {
            Fail(why, "configuration descriptor: a descriptor of length " + std::to_string(length) +
                          " at offset " + std::to_string(at) + " does not fit " +
                          std::to_string(total) + " bytes");
            return false;
        }
        const std::uint8_t* d = &config[at];
        const std::uint8_t type = d[1];
        if (type == 0x04) {
            if (length < 9) {
                Fail(why, "interface descriptor of " + std::to_string(length) + " bytes, expected 9");
                return false;
            }
            in = nullptr;
            if (d[5] == kDfuClass && d[6] == kDfuSubclass) {
                if (d[7] == kDfuModeProtocol || d[7] == kDfuModeProtocolOld) in = &dfuMode;
                else if (d[7] == kDfuRuntimeProtocol) in = &runtime;
            }
            if (in && in->found && d[2] != in->info.number) in = nullptr;  // a second one: the first counts
            if (in) {
                if (!in->found) in->info.number = d[2];
                in->found = true;
                std::vector<DfuAlternate>& alternates = in->info.alternates;
                const bool duplicate = std::any_of(alternates.begin(), alternates.end(),
                                                   [&](const DfuAlternate& a) { return a.alternate == d[3]; });
                if (duplicate) {
                    Fail(why, "alternate setting " + std::to_string(d[3]) + " described twice");
                    return false;
                }
                alternates.push_back({d[3], d[8]});
            }
        } else if (type == kDfuFunctionalType && in && !in->haveFunctional) {
            if (length < 7) {
                Fail(why, "DFU functional descriptor of " + std::to_string(length) +
                              " bytes, expected 9 (or 7 for DFU 1.0)");
                return false;
            }
            std::memcpy(&in->info.functional, d, std::min<std::size_t>(length, 9));
            if (length < 9) in->info.functional.bcdDFUVersion = 0x0100;
            in->haveFunctional = true;
        }
        at += length;
    }
    Found* chosen = dfuMode.found ? &dfuMode : runtime.found ? &runtime : nullptr;
    if (!chosen) {
        Fail(why, "no DFU interface (class FE, subclass 01, protocol 02 for DFU mode or 01 for run-time)");
        return false;
    }
    DfuInterfaceInfo info = std::move(chosen->info);
    if (!chosen->haveFunctional) info.functional = kAssumedDfu10Functional;
    std::sort(info.alternates.begin(), info.alternates.end(),
              [](const DfuAlternate& a, const DfuAlternate& b) { return a.alternate < b.alternate; });
    *out = std::move(info);
    return true;
}

bool DecodeStringDescriptor(std::span<const std::uint8_t> raw, std::string* text, std::string* why) {
    // The length the descriptor states rules the decoding, not the count received; surplus bytes
    // are ignored.
    if (raw.size() < 2 || raw[1] != 0x03 || raw[0] < 2 || raw[0] > raw.size()) {
        Fail(why, "string descriptor: expected type 3 with a length inside the " +
                      std::to_string(raw.size()) + " bytes received");
        return false;
    }
    std::string s;
    const std::size_t end = raw[0];
    // An odd last byte is dropped: a length of 7 gives the units at 2 and 4, and a length of 2
    // gives an empty text.
    for (std::size_t i = 2; i + 1 < end; i += 2) {
        const unsigned unit = raw[i] | (unsigned{raw[i + 1]} << 8);
        // One byte for each UTF-16 unit: 0x00E9 becomes the byte E9, 0x20AC becomes '?', and a
        // surrogate pair becomes two of them.
        s += unit <= 0xFF ? static_cast<char>(static_cast<unsigned char>(unit)) : '?';
    }
    *text = std::move(s);
    return true;
}

}  // namespace dfulib
