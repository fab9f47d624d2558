// Container files (.dfu): a prefix, one or more targets of address/data
// elements, and a 16-byte suffix with the device ids and a CRC. The reader
// checks a file in a fixed order and says, for the first fault it meets,
// what it expected and what it found; the writer produces files the reader
// accepts byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dfulib/image.h"

namespace dfulib {

inline constexpr std::size_t kDfuPrefixSize = 11;
inline constexpr std::size_t kDfuTargetPrefixSize = 274;
inline constexpr std::size_t kDfuElementHeaderSize = 8;
inline constexpr std::size_t kDfuSuffixSize = 16;
inline constexpr std::size_t kDfuTargetNameSize = 255;
// Files come from users: anything larger is refused before it is read, so a
// wrong file chosen by mistake cannot exhaust memory. Flash and external data
// of the devices in this field are a few megabytes.
inline constexpr std::size_t kMaxDfuFileSize = std::size_t{128} * 1024 * 1024;

struct DfuTarget {
    std::uint8_t alternate = 0;
    bool named = false;     // bTargetNamed != 0
    std::string name;       // szTargetName up to its first NUL (at most 255 bytes)
    std::vector<ImageElement> elements;
};

struct DfuFile {
    std::uint16_t idVendor = 0xFFFF;
    std::uint16_t idProduct = 0xFFFF;
    std::uint16_t bcdDevice = 0x0000;
    std::uint16_t bcdDFU = 0x011A;
    std::vector<DfuTarget> targets;
};

// What the reader learned beyond the contents, for display.
struct DfuFileFacts {
    std::size_t fileSize = 0;
    std::uint32_t crc = 0;              // stored and verified
    std::uint32_t imageSizeField = 0;   // DFUImageSize as stored
    bool imageSizeIsWholeFile = false;  // the convention that counts the suffix too
};

// Parses a whole file held in memory. On failure returns false and sets *why
// to the reason; *out is then unspecified.
bool ParseDfuFile(std::span<const std::uint8_t> bytes, DfuFile* out, std::string* why,
                  DfuFileFacts* facts = nullptr);

enum class DfuFileRead {
    kOk,
    kUnreadable,  // missing, not a regular file, an I/O error
    kRejected,    // read, but not a valid container (or over the size limit)
};

// Reads a whole regular file of at most maxSize bytes (kRejected when it is
// larger); its size is checked before anything is read.
DfuFileRead ReadFileBytes(const std::string& path, std::uintmax_t maxSize,
                          std::vector<std::uint8_t>* bytes, std::string* why);

// Reads and parses a file from disk; its size is checked before it is read.
DfuFileRead ReadDfuFile(const std::string& path, DfuFile* out, std::string* why,
                        DfuFileFacts* facts = nullptr);

// Empty when BuildDfuFile can write the file, else why not (more than 255
// targets, a name that does not fit or holds a NUL, an element that passes
// the end of the address space, a result over kMaxDfuFileSize).
std::string CheckDfuFile(const DfuFile& file);

// Writes a container with DFUImageSize = file size without the suffix.
// Throws std::invalid_argument with CheckDfuFile's reason on a file it cannot
// represent.
std::vector<std::uint8_t> BuildDfuFile(const DfuFile& file);

// The printable form of raw signature bytes in a reason: ASCII as is,
// anything else as \xNN.
std::string QuoteBytes(std::span<const std::uint8_t> bytes);

}  // namespace dfulib
