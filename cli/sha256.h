// SHA-256 (FIPS 180-4) of bytes held in memory, for the --log line that
// says which file went into a device: no hashing library is among the
// build's dependencies, and this is the only digest the program needs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kvxflash {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> bytes);
// Lower-case hex, 64 characters.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace kvxflash
