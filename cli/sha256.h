// SHA-256 (FIPS 180-4), for the --log line that says which file went into a
// device: no hashing library is among the build's dependencies, and this is
// the only digest the program needs. Fed in pieces, so a file of hundreds of
// megabytes is hashed as it is read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kvxflash {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256Stream {
public:
    void Update(std::span<const std::uint8_t> bytes);
    // Once, after the last Update.
    Sha256Digest Finish();

private:
    std::array<std::uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t held_ = 0;
    std::uint64_t total_ = 0;
};

Sha256Digest Sha256(std::span<const std::uint8_t> bytes);
// Lower-case hex, 64 characters.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
std::string HexDigest(const Sha256Digest& digest);

}  // namespace kvxflash
