/*
 * Turns container bytes into a DfuFile and back. ReadDfuFile loads a file through ReadFileBytes,
 * which bounds its size first, and hands the bytes to ParseDfuFile, which checks both ends of the
 * file and its CRC before it walks the targets and elements with a single offset. BuildDfuFile
 * goes the other way: it throws unless CheckDfuFile finds nothing wrong, then appends the bytes in
 * file order with the CRC last. Reader and writer share the signatures and size constants but each
 * spell out the field offsets or order, so a layout change has to be made in both.
 */
#include "dfulib/dfu_file.h"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "dfulib/crc32.h"
#include "dfulib/reason_format.h"
#include "platform/input_file.h"

namespace dfulib {
namespace {

constexpr std::uint8_t kPrefixSignature[] = {'D', 'f', 'u', 'S', 'e'};
constexpr std::uint8_t kTargetSignature[] = {'T', 'a', 'r', 'g', 'e', 't'};
constexpr std::uint8_t kSuffixSignature[] = {'U', 'F', 'D'};
constexpr std::uint8_t kPrefixVersion = 0x01;
// One past the highest 32-bit address, held in 64 bits so that data ending exactly there can still
// be compared.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Le32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would land in the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Lowest byte first, whatever the host's byte order: 0x12345678 is appended as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFFu));
}

template <std::size_t N>
bool Matches(const std::uint8_t* p, const std::uint8_t (&signature)[N]) {
    // Reads N bytes without a bound of its own, so callers check first that they are there. The
    // signatures are lists of characters, so N counts no terminating NUL.
    return std::memcmp(p, signature, N) == 0;
}

// Returns false so that a check can report and leave in one statement. ReadFileBytes ignores the
// result and returns its own code.
bool Fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return false;
}

// Gives a size_t the exact type that %llu names, as size_t may be narrower on some platforms.
unsigned long long U(std::size_t v) { return v; }

}  // namespace

std::string QuoteBytes(std::span<const std::uint8_t> bytes) {
    std::string text = "\"";
    for (const std::uint8_t b : bytes) {
        // The quote and the backslash are escaped too, so the closing quote and each \x stay
        // unambiguous: the bytes 55 22 00 print as "U\x22\x00".
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            text.push_back(static_cast<char>(b));
        } else {
            text += Printf("\\x%02X", static_cast<unsigned>(b));
        }
    }
    return text + "\"";
}

bool ParseDfuFile(std::span<const std::uint8_t> bytes, DfuFile* out, std::string* why,
                  DfuFileFacts* facts) {
    const std::size_t size = bytes.size();
    const std::uint8_t* data = bytes.data();

    // 1. Room for the prefix and the suffix.
    if (size < kDfuPrefixSize + kDfuSuffixSize) {
        return Fail(why, Printf("file size: expected at least %llu bytes (prefix and suffix), found %llu",
                                U(kDfuPrefixSize + kDfuSuffixSize), U(size)));
    }

    // 2. Suffix signature and length.
    const std::uint8_t* suffix = data + size - kDfuSuffixSize;
    // The suffix holds bcdDevice at 0, idProduct at 2, idVendor at 4, bcdDFU at 6, the signature
    // at 8, its length at 11 and the CRC at 12. Step 1 makes these fixed offsets readable.
    if (!Matches(suffix + 8, kSuffixSignature)) {
        return Fail(why, "suffix signature: expected \"UFD\", found " + QuoteBytes({suffix + 8, 3}));
    }
    if (suffix[11] != kDfuSuffixSize) {
        return Fail(why, Printf("suffix length: expected %llu, found %u", U(kDfuSuffixSize),
                                static_cast<unsigned>(suffix[11])));
    }

    // 3. CRC over everything before the CRC field.
    const std::uint32_t stored = Le32(suffix + 12);
    // Only the last 4 bytes are left out, so the ids, signature and length in the suffix are
    // covered as well.
    const std::uint32_t computed = DfuCrc(bytes.first(size - 4));
    if (stored != computed) {
        return Fail(why, Printf("CRC: expected 0x%08X (computed over the file), found 0x%08X (stored)",
                                computed, stored));
    }

    // 4. Prefix signature and version.
    if (!Matches(data, kPrefixSignature)) {
        return Fail(why, "prefix signature: expected \"DfuSe\", found " + QuoteBytes({data, 5}));
    }
    if (data[5] != kPrefixVersion) {
        return Fail(why, Printf("prefix version: expected 0x%02X, found 0x%02X",
                                static_cast<unsigned>(kPrefixVersion), static_cast<unsigned>(data[5])));
    }

    // 5. DFUImageSize: writers disagree whether it counts the suffix.
    const std::uint32_t imageSize = Le32(data + 6);
    const std::size_t withoutSuffix = size - kDfuSuffixSize;
    // One target with one 4-byte element makes a file of 11 + 274 + 8 + 4 + 16 = 313 bytes, for
    // which both 297 and 313 are accepted.
    if (imageSize != withoutSuffix && imageSize != size) {
        return Fail(why, Printf("DFUImageSize: expected %llu (file without suffix) or %llu (whole file), found %u",
                                U(withoutSuffix), U(size), imageSize));
    }

    // 6. Size limit (a file on disk is measured before it is read, too).
    if (size > kMaxDfuFileSize) {
        return Fail(why, Printf("file size: expected at most %llu bytes, found %llu", U(kMaxDfuFileSize), U(size)));
    }

    const unsigned targetCount = data[10];
    if (targetCount == 0) return Fail(why, "targets: expected at least 1, found 0");

    // Built aside: *out and *facts are written only after every check has passed.
    DfuFile file;
    file.bcdDevice = Le16(suffix + 0);
    file.idProduct = Le16(suffix + 2);
    file.idVendor = Le16(suffix + 4);
    file.bcdDFU = Le16(suffix + 6);

    // 7. Targets and their elements, each inside its target and the file.
    std::size_t pos = kDfuPrefixSize;
    const std::size_t end = withoutSuffix;
    for (unsigned t = 0; t < targetCount; ++t) {
        // pos never passes end: it starts at 11, step 1 makes end at least 11, and each advance is
        // checked first. The unsigned differences here and below therefore cannot wrap.
        if (end - pos < kDfuTargetPrefixSize) {
            return Fail(why, Printf("target %u at offset %llu: expected a %llu-byte target prefix, found %llu bytes before the suffix",
                                    t, U(pos), U(kDfuTargetPrefixSize), U(end - pos)));
        }
        const std::uint8_t* tp = data + pos;
        if (!Matches(tp, kTargetSignature)) {
            return Fail(why, Printf("target %u at offset %llu: expected signature \"Target\", found ", t, U(pos)) +
                                 QuoteBytes({tp, 6}));
        }
        DfuTarget target;
        target.alternate = tp[6];
        target.named = Le32(tp + 7) != 0;
        const auto* nameBytes = reinterpret_cast<const char*>(tp + 11);
        // A name may fill all 255 bytes with no NUL after it, so the search for one is bounded.
        // Bytes after the first NUL are ignored.
        target.name.assign(nameBytes, strnlen(nameBytes, kDfuTargetNameSize));
        // The name starts at 11, after the signature (6), alternate (1) and named flag (4), so the
        // size follows at 11 + 255 = 266 and the count at 270.
        const std::uint32_t targetSize = Le32(tp + 266);
        const std::uint32_t elementCount = Le32(tp + 270);
        pos += kDfuTargetPrefixSize;
        // Compared with the room left rather than added to pos, since the sum could wrap where
        // size_t has 32 bits.
        if (targetSize > end - pos) {
            return Fail(why, Printf("target %u: expected dwTargetSize at most %llu (bytes before the suffix), found %u",
                                    t, U(end - pos), targetSize));
        }
        const std::size_t targetEnd = pos + targetSize;
        // The stored count is not used to reserve memory. Each element takes at least its 8-byte
        // header, so a count that is too large runs out of target bytes and is refused.
        for (std::uint32_t e = 0; e < elementCount; ++e) {
            if (targetEnd - pos < kDfuElementHeaderSize) {
                return Fail(why, Printf("target %u element %u at offset %llu: expected an %llu-byte element header inside dwTargetSize, found %llu bytes left",
                                        t, e, U(pos), U(kDfuElementHeaderSize), U(targetEnd - pos)));
            }
            ImageElement element;
            element.address = Le32(data + pos);
            const std::uint32_t elementSize = Le32(data + pos + 4);
            pos += kDfuElementHeaderSize;
            if (elementSize > targetEnd - pos) {
                return Fail(why, Printf("target %u element %u: expected dwElementSize at most %llu (bytes left in the target), found %u",
                                        t, e, U(targetEnd - pos), elementSize));
            }
            // The sum is taken in 64 bits. Data of 16 bytes at 0xFFFFFFF0 ends exactly at 4 GiB
            // and passes; 17 bytes do not.
            if (element.address + std::uint64_t{elementSize} > kAddressSpace) {
                return Fail(why, Printf("target %u element %u: expected data to end within the 4 GiB address space, found 0x%08X + %u bytes",
                                        t, e, element.address, elementSize));
            }
            element.data.assign(data + pos, data + pos + elementSize);
            pos += elementSize;
            target.elements.push_back(std::move(element));
        }
        // The count and dwTargetSize must agree, since the next target is looked for at pos. A
        // target with no elements passes only with size 0.
        if (pos != targetEnd) {
            return Fail(why, Printf("target %u: expected its %u elements to fill dwTargetSize %u, found %llu bytes left over",
                                    t, elementCount, targetSize, U(targetEnd - pos)));
        }
        file.targets.push_back(std::move(target));
    }

    // 8. Nothing between the last target and the suffix.
    if (pos != end) {
        return Fail(why, Printf("after target %u: expected the suffix at offset %llu, found %llu bytes left over",
                                targetCount - 1, U(pos), U(end - pos)));
    }

    if (facts) {
        facts->fileSize = size;
        facts->crc = stored;
        facts->imageSizeField = imageSize;
        facts->imageSizeIsWholeFile = imageSize == size;
    }
    if (out) *out = std::move(file);
    return true;
}

DfuFileRead ReadFileBytes(const std::string& path, std::uintmax_t maxSize,
                          std::vector<std::uint8_t>* bytes, std::string* why) {
    std::string problem;
    const std::unique_ptr<platform::InputFile> input = platform::InputFile::Open(path, &problem);
    if (!input) {
        Fail(why, problem);
        return DfuFileRead::kUnreadable;
    }
    const std::uintmax_t size = input->Size();
    if (size > maxSize) {
        Fail(why, Printf("file size: expected at most %llu bytes, found %llu",
                         static_cast<unsigned long long>(maxSize), static_cast<unsigned long long>(size)));
        return DfuFileRead::kRejected;
    }
    bytes->assign(static_cast<std::size_t>(size), 0);
    std::size_t done = 0;
    // One Read may deliver fewer bytes than asked for, so the loop continues from where the last
    // one ended.
    while (done < bytes->size()) {
        const std::ptrdiff_t n = input->Read(bytes->data() + done, bytes->size() - done, &problem);
        if (n < 0) {
            Fail(why, problem);
            return DfuFileRead::kUnreadable;
        }
        // The file ended before its measured size; the comparison after the loop reports it.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A file that changed size meanwhile is caught here (short read) or, for
    // a container, by the checks (it no longer ends where its suffix says).
    if (done != size) {
        Fail(why, Printf("read: expected %llu bytes, found %llu", static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(done)));
        return DfuFileRead::kUnreadable;
    }
    return DfuFileRead::kOk;
}

DfuFileRead ReadDfuFile(const std::string& path, DfuFile* out, std::string* why, DfuFileFacts* facts) {
    std::vector<std::uint8_t> bytes;
    const DfuFileRead read = ReadFileBytes(path, kMaxDfuFileSize, &bytes, why);
    if (read != DfuFileRead::kOk) return read;
    // The bytes were read by now, so a parse failure counts as kRejected, not kUnreadable.
    return ParseDfuFile(bytes, out, why, facts) ? DfuFileRead::kOk : DfuFileRead::kRejected;
}

std::string CheckDfuFile(const DfuFile& file) {
    if (file.targets.empty()) return "targets: expected at least 1, found 0";
    // The prefix stores the number of targets in a single byte.
    if (file.targets.size() > 255) return Printf("targets: expected at most 255, found %llu", U(file.targets.size()));
    std::uint64_t total = kDfuPrefixSize + kDfuSuffixSize;
    for (std::size_t t = 0; t < file.targets.size(); ++t) {
        const DfuTarget& target = file.targets[t];
        if (target.name.size() > kDfuTargetNameSize) {
            return Printf("target %llu: expected a name of at most %llu bytes, found %llu", U(t),
                          U(kDfuTargetNameSize), U(target.name.size()));
        }
        // The reader cuts a name at its first NUL, so such a name would not come back as it was
        // written.
        if (target.name.find('\0') != std::string::npos) {
            return Printf("target %llu: expected a name without NUL bytes", U(t));
        }
        total += kDfuTargetPrefixSize;
        for (std::size_t e = 0; e < target.elements.size(); ++e) {
            const ImageElement& element = target.elements[e];
            if (element.address + std::uint64_t{element.data.size()} > kAddressSpace) {
                return Printf("target %llu element %llu: expected data to end within the 4 GiB address space, found 0x%08X + %llu bytes",
                              U(t), U(e), element.address, U(element.data.size()));
            }
            total += kDfuElementHeaderSize + element.data.size();
            // Checked after each element with a 64-bit total, so an oversized image is refused
            // before BuildDfuFile allocates anything for it.
            if (total > kMaxDfuFileSize) {
                return Printf("file size: expected at most %llu bytes, found more", U(kMaxDfuFileSize));
            }
        }
    }
    return {};
}

std::vector<std::uint8_t> BuildDfuFile(const DfuFile& file) {
    if (std::string why = CheckDfuFile(file); !why.empty()) throw std::invalid_argument(why);

    // Built from the signature rather than inserted into an empty vector:
    // GCC 12 at -O3 takes that insert for an overflow (stringop-overflow).
    std::vector<std::uint8_t> out(std::begin(kPrefixSignature), std::end(kPrefixSignature));
    out.push_back(kPrefixVersion);
    Put32(out, 0);  // DFUImageSize, known at the end
    out.push_back(static_cast<std::uint8_t>(file.targets.size()));
    for (const DfuTarget& target : file.targets) {
        // dwTargetSize is written ahead of the elements, so it is summed in a pass of its own. It
        // counts headers and data but not the target prefix: one 4-byte element gives 12.
        std::size_t targetSize = 0;
        for (const ImageElement& element : target.elements) targetSize += kDfuElementHeaderSize + element.data.size();
        out.insert(out.end(), std::begin(kTargetSignature), std::end(kTargetSignature));
        out.push_back(target.alternate);
        // The reader takes any nonzero flag as named; the writer stores just 0 or 1.
        Put32(out, target.named ? 1u : 0u);
        const std::size_t nameAt = out.size();
        // The field has a fixed width: zeros fill whatever the name does not. CheckDfuFile has
        // limited the name to 255 bytes, so the copy stays inside it.
        out.resize(nameAt + kDfuTargetNameSize, 0);
        std::memcpy(out.data() + nameAt, target.name.data(), target.name.size());
        // The running total in CheckDfuFile keeps element sizes and counts far below 4 GiB, so
        // these casts lose nothing.
        Put32(out, static_cast<std::uint32_t>(targetSize));
        Put32(out, static_cast<std::uint32_t>(target.elements.size()));
        for (const ImageElement& element : target.elements) {
            Put32(out, element.address);
            Put32(out, static_cast<std::uint32_t>(element.data.size()));
            out.insert(out.end(), element.data.begin(), element.data.end());
        }
    }
    // Taken before the suffix is appended, which gives the form that leaves the suffix out. It is
    // patched in at offset 6, after the 5-byte signature and the version.
    const auto imageSize = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((imageSize >> (8 * i)) & 0xFFu);
    // The suffix order differs from the field order in DfuFile: device release, product, vendor,
    // then DFU version.
    Put16(out, file.bcdDevice);
    Put16(out, file.idProduct);
    Put16(out, file.idVendor);
    Put16(out, file.bcdDFU);
    out.insert(out.end(), std::begin(kSuffixSignature), std::end(kSuffixSignature));
    out.push_back(static_cast<std::uint8_t>(kDfuSuffixSize));
    // DfuCrc runs before Put32 appends anything, so it covers exactly the bytes in front of the
    // CRC field, as the reader expects. Nothing may be changed or added after this.
    Put32(out, DfuCrc(out));
    return out;
}

}  // namespace dfulib
