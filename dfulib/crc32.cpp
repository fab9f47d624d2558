/*
 * Computes a CRC-32 one byte at a time from a 256-entry table built at compile time, so calls
 * share no mutable state.
 */
#include "dfulib/crc32.h"

#include <array>

namespace dfulib {
namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Bits leave at the low end, which is why the polynomial is reflected.
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

std::uint32_t DfuCrc(std::span<const std::uint8_t> bytes, std::uint32_t state) {
    for (const std::uint8_t b : bytes) state = kTable[(state ^ b) & 0xFFu] ^ (state >> 8);
    return state;
}

}  // namespace dfulib
