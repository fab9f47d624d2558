// The checksum of a container file's suffix.
#pragma once

#include <cstdint>
#include <span>

namespace dfulib {

// CRC-32 with the reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF
// and no final inversion: the bitwise complement of zlib's crc32(). Feed
// pieces by passing the previous result back as state.
inline constexpr std::uint32_t kDfuCrcInitial = 0xFFFFFFFFu;
std::uint32_t DfuCrc(std::span<const std::uint8_t> bytes, std::uint32_t state = kDfuCrcInitial);

}  // namespace dfulib
