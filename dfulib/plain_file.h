// A file for a partition of a plain DFU device: raw bytes, with or without
// the 16-byte DFU suffix that DFU 1.0/1.1 tools append (bcdDevice,
// idProduct, idVendor, bcdDFU, "UFD", bLength, dwCRC: the same layout and CRC
// as a container's, dfu-notes.md). Read once, as a stream, however large:
//   - a suffix is recognised by its signature; its bLength must be at least
//     16 and fit the file, and dwCRC must be the DfuCrc of every byte before
//     it, else the file is refused, saying what was expected and found. A
//     bLength above 16 (files from some tools carry more) is stripped whole;
//   - a file that starts with a DfuSe prefix is told apart and judged no
//     further: it is a container for a device of the extended protocol,
//     which the container reader (dfu_file.h) checks;
//   - the payload (the file without its suffix) gets its DfuCrc, which a
//     partition pass checks again as it downloads (byte_stream.h).
// Refused too: a file that cannot be read, one that is empty or holds no
// payload, and one whose payload is over 4 GiB - 1.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace dfulib {

struct PlainFile {
    std::uint64_t fileSize = 0;
    std::uint64_t payloadSize = 0;  // what a partition gets
    std::uint32_t payloadCrc = 0;   // DfuCrc of the payload
    bool hasSuffix = false;
    std::uint8_t suffixLength = 0;
    std::uint16_t bcdDevice = 0xFFFF;
    std::uint16_t idProduct = 0xFFFF;  // 0xFFFF: any
    std::uint16_t idVendor = 0xFFFF;
    std::uint16_t bcdDFU = 0;
    bool dfuse = false;  // starts with "DfuSe": a container (only fileSize is set then)
};

// `onBytes`, when given, sees every byte of the file in order (a hash).
bool ReadPlainFile(const std::string& path, PlainFile* out, std::string* why,
                   const std::function<void(std::span<const std::uint8_t>)>& onBytes = {});

}  // namespace dfulib
