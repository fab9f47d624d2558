/*
 * Reads a file once, in chunks of up to 1 MiB, and tells a DfuSe container from plain data with or
 * without a DFU suffix. A suffix can be recognised only at the file's end, so the running CRC
 * stays up to 255 bytes behind, and both the suffix's check and the payload's CRC are finished
 * from it. *out is written only on success. onBytes gets every chunk before the verdict, suffix
 * bytes included, so a caller must drop what it gathered when the result is false.
 */
#include "dfulib/plain_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dfulib/crc32.h"
#include "dfulib/reason_format.h"
#include "platform/input_file.h"

namespace dfulib {
namespace {

constexpr std::size_t kSuffixFields = 16;
// The most a suffix can be (bLength is one byte): the tail kept unhashed by
// the running CRC until the file's end says where the payload ends.
constexpr std::size_t kTail = 255;
constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFull;

// Put together byte by byte, so neither the host's byte order nor alignment matters: 34 12 gives
// 0x1234.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

bool ReadPlainFile(const std::string& path, PlainFile* out, std::string* why,
                   const std::function<void(std::span<const std::uint8_t>)>& onBytes) {
    std::unique_ptr<platform::InputFile> file = platform::InputFile::Open(path, why);
    if (!file) return false;
    PlainFile facts;
    std::vector<std::uint8_t> chunk(1 << 20);
    std::vector<std::uint8_t> tail;  // the file's last bytes, up to kTail, not in `crc` yet
    std::uint32_t crc = kDfuCrcInitial;
    std::uint8_t head[5] = {};
    for (;;) {
        const std::ptrdiff_t n = file->Read(chunk.data(), chunk.size(), why);
        if (n < 0) return false;
        if (n == 0) break;
        const std::span<const std::uint8_t> got(chunk.data(), static_cast<std::size_t>(n));
        if (onBytes) onBytes(got);
        // A read may return fewer than five bytes, so the head is filled across chunks; fileSize
        // must still be the count before this chunk.
        for (std::size_t i = 0; i < got.size() && facts.fileSize + i < sizeof head; ++i) head[facts.fileSize + i] = got[i];
        facts.fileSize += got.size();
        // A coarse bound that stops an oversized file early. It leaves room for the longest
        // suffix; the exact limit is checked once the payload's size is known.
        if (facts.fileSize > kMaxPayload + kTail) {
            *why = "it is larger than 4 GiB; a partition takes at most 4 GiB - 1 here";
            return false;
        }
        tail.insert(tail.end(), got.begin(), got.end());
        // After a first chunk of 1048576 bytes, 1048321 are hashed and 255 stay.
        if (tail.size() > kTail) {
            const std::size_t settled = tail.size() - kTail;
            crc = DfuCrc(std::span(tail.data(), settled), crc);
            tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(settled));
        }
    }
    facts.dfuse = facts.fileSize >= sizeof head && std::memcmp(head, "DfuSe", sizeof head) == 0;
    if (facts.dfuse) {
        // The container reader judges a container, suffix and all.
        *out = facts;
        return true;
    }
    const std::size_t t = tail.size();
    const std::uint8_t* end = tail.data() + t;
    if (t >= kSuffixFields && end[-8] == 'U' && end[-7] == 'F' && end[-6] == 'D') {
        const std::uint8_t length = end[-5];
        // A length beyond the tail would place the payload's end before the file's start.
        if (length < kSuffixFields || length > t) {
            *why = Printf("its DFU suffix says bLength %u; expected 16 to %zu", unsigned{length}, t);
            return false;
        }
        const std::uint32_t stored = Le32(end - 4);
        // The stored CRC covers everything but its own four bytes.
        const std::uint32_t computed = DfuCrc(std::span(tail.data(), t - 4), crc);
        if (stored != computed) {
            *why = Printf("its DFU suffix's CRC is 0x%08X, the file's bytes give 0x%08X: the file is damaged", stored,
                          computed);
            return false;
        }
        facts.hasSuffix = true;
        facts.suffixLength = length;
        facts.bcdDevice = Le16(end - 16);
        facts.idProduct = Le16(end - 14);
        facts.idVendor = Le16(end - 12);
        facts.bcdDFU = Le16(end - 10);
    }
    // Needs suffixLength to be 0 when no suffix was found. For 1000 bytes with a 16-byte suffix,
    // 745 are hashed already and 239 of the tail follow, 984 in all.
    facts.payloadSize = facts.fileSize - facts.suffixLength;
    facts.payloadCrc = DfuCrc(std::span(tail.data(), t - facts.suffixLength), crc);
    if (facts.payloadSize == 0) {
        *why = facts.hasSuffix ? "it holds a DFU suffix and no data: nothing to write" : "it is empty: nothing to write";
        return false;
    }
    if (facts.payloadSize > kMaxPayload) {
        *why = "it holds more than 4 GiB - 1 bytes; a partition takes at most that here";
        return false;
    }
    *out = facts;
    return true;
}

}  // namespace dfulib
