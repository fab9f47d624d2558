/*
 * Turns a memory-layout string into a name and a flat list of sectors, or into a sentence saying
 * where the text went wrong. A Parser moves one cursor forward through the name, the address
 * blocks and their sector groups, and does not go back. A step that fails stores the reason before
 * it returns false, so its callers just pass the false on. The overlap check comes last because it
 * needs the complete sector list, and the caller's layout is written only after it.
 */
#include "dfulib/memory_layout.h"

#include <algorithm>

#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

// One past the highest 32-bit address, hence the 64-bit type; an exclusive end may equal it.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// What stands at a position, for a reason: the character, or the end.
std::string Found(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return "the end of the string";
    // Where char is signed, a byte of 0x80 or more would be negative and print as a wrong hex
    // value without this cast.
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F) return Printf("'%c' at offset %zu", static_cast<char>(c), pos);
    return Printf("byte 0x%02X at offset %zu", static_cast<unsigned>(c), pos);
}

// Good for one Parse: the cursor is not rewound and the layout is moved out. The text is viewed,
// not copied, so it must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, std::string* why) : text_(text), why_(why) {}

    bool Parse(MemoryLayout* out) {
        if (!Expect('@', "'@' opening the name")) return false;
        // The first '/' ends the name, so a name cannot contain one. The cursor stays on it
        // because Block starts by stepping over it.
        const std::size_t slash = text_.find('/', pos_);
        if (slash == std::string_view::npos) return Fail("'/' closing the name", text_.size());
        layout_.name = CutName(text_.substr(pos_, slash - pos_));
        pos_ = slash;
        // One or more blocks: "/0xADDRESS/" and comma-separated groups.
        do {
            if (!Block()) return false;
        } while (pos_ < text_.size() && text_[pos_] == '/');
        // Devices pad their strings now and then; anything else is garbage.
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\0')) ++pos_;
        if (pos_ != text_.size()) return Fail("',' or '/' or the end of the string", pos_);
        if (!NoOverlaps()) return false;
        // A null out checks the string without handing back the layout.
        if (out) *out = std::move(layout_);
        return true;
    }

private:
    // A name longer than the MemoryMap field is cut, never split inside a
    // UTF-8 sequence; the device stays usable.
    static std::string CutName(std::string_view name) {
        if (name.size() <= kMaxLayoutNameBytes) return std::string(name);
        // name[cut] is the first byte dropped, and the cut moves back while that is a continuation
        // byte. With a three-byte character at offsets 258 to 260, name[259] is a continuation
        // byte and name[258] the lead byte, so 258 bytes are kept.
        std::size_t cut = kMaxLayoutNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0u) == 0x80u) --cut;
        return std::string(name.substr(0, cut));
    }

    // A group not followed by ',' ends the block and leaves that character for Parse to judge.
    // After a ',' another group must follow, so a trailing comma fails.
    bool Block() {
        ++pos_;  // the '/'
        if (!Expect('0', "'0x' starting an address") || !ExpectOneOf("xX", "'0x' starting an address")) return false;
        std::uint64_t address = 0;
        if (!Number(16, 8, kAddressSpace - 1, "a hexadecimal address", &address)) return false;
        if (!Expect('/', "'/' after the address")) return false;
        // The running address passes from group to group: from 0x08000000, "04*016Kg" covers 4 x
        // 16384 = 0x10000 bytes, so the next group starts at 0x08010000.
        std::uint64_t next = address;
        while (Group(&next)) {
            if (pos_ >= text_.size() || text_[pos_] != ',') return true;
            ++pos_;
        }
        return false;
    }

    // "NN*SSSmt": NN sectors of SSS units m, with the type letter t.
    bool Group(std::uint64_t* next) {
        std::uint64_t count = 0;
        std::uint64_t units = 0;
        // The size and range checks run after the whole group is read; their reasons point back to
        // its start.
        const std::size_t countAt = pos_;
        if (!Number(10, 10, kMaxLayoutSectors, "a sector count", &count)) return false;
        if (!Expect('*', "'*' after the sector count")) return false;
        if (!Number(10, 10, kAddressSpace - 1, "a sector size", &units)) return false;
        std::uint64_t unit = 0;
        switch (pos_ < text_.size() ? text_[pos_] : '\0') {
            case ' ': unit = 1; break;
            case 'K': unit = 1024; break;
            case 'M': unit = 1024 * 1024; break;
            default: return Fail("a unit (' ', 'K' or 'M')", pos_);
        }
        ++pos_;
        const char type = pos_ < text_.size() ? text_[pos_] : '\0';
        if (type < 'a' || type > 'g') return Fail("a type letter 'a' to 'g'", pos_);
        ++pos_;
        const std::uint64_t sectorSize = units * unit;
        // Size is a 32-bit field, so 4096M, exactly 2^32 bytes, is refused. The product cannot
        // wrap: units stay below 2^32 and unit is at most 2^20.
        if (sectorSize == 0 || sectorSize >= kAddressSpace) {
            return Fail(Printf("a sector size of 1 byte to 4 GiB - 1, found %llu bytes at offset %zu",
                               static_cast<unsigned long long>(sectorSize), countAt));
        }
        if (layout_.sectors.size() + count > kMaxLayoutSectors) {
            return Fail(Printf("at most %zu sectors in all, found %llu more at offset %zu", kMaxLayoutSectors,
                               static_cast<unsigned long long>(count), countAt));
        }
        // Sectors may end exactly at 4 GiB. *next is then 2^32, which StartAddress cannot hold,
        // but this test refuses any further sector there, so the cast below loses nothing.
        if (*next + count * sectorSize > kAddressSpace) {
            return Fail(Printf("sectors within the 4 GiB address space, found %llu x %llu bytes from 0x%08llX at offset %zu",
                               static_cast<unsigned long long>(count), static_cast<unsigned long long>(sectorSize),
                               static_cast<unsigned long long>(*next), countAt));
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            MemorySector sector{};
            sector.StartAddress = static_cast<std::uint32_t>(*next);
            sector.Size = static_cast<std::uint32_t>(sectorSize);
            // 'a' (0x61) gives 1 and 'g' (0x67) gives 7.
            sector.TypeFlags = static_cast<std::uint8_t>(type - 0x60);
            layout_.sectors.push_back(sector);
            *next += sectorSize;
        }
        return true;
    }

    // Blocks may come in any order but must not claim the same byte twice:
    // the filter could not tell which sector's flags hold.
    bool NoOverlaps() {
        // Sorting a copy keeps the caller's sectors in string order. Once sorted, comparing
        // neighbours is enough to find an overlap.
        std::vector<MemorySector> sorted = layout_.sectors;
        std::sort(sorted.begin(), sorted.end(),
                  [](const MemorySector& a, const MemorySector& b) { return a.StartAddress < b.StartAddress; });
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            // In 32 bits the end of a sector that reaches 4 GiB would wrap to 0 and hide an
            // overlap.
            const std::uint64_t prevEnd = std::uint64_t{sorted[i - 1].StartAddress} + sorted[i - 1].Size;
            if (prevEnd > sorted[i].StartAddress) {
                return Fail(Printf("sectors that do not overlap, found 0x%08X (%u bytes) and 0x%08X",
                                   sorted[i - 1].StartAddress, sorted[i - 1].Size, sorted[i].StartAddress));
            }
        }
        return true;
    }

    // Digits in the given base, at most maxDigits of them and at most max.
    bool Number(unsigned base, std::size_t maxDigits, std::uint64_t max, const char* what, std::uint64_t* value) {
        const std::size_t start = pos_;
        std::uint64_t v = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (base == 16 && c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                break;
            }
            // Leading zeros count as digits. The limit also keeps v from overflowing, since
            // callers allow at most 8 hexadecimal or 10 decimal digits.
            if (pos_ - start == maxDigits) {
                return Fail(Printf("%s of at most %zu digits, found more at offset %zu", what, maxDigits, start));
            }
            v = v * base + digit;
            ++pos_;
        }
        if (pos_ == start) return Fail(what, pos_);
        if (v > max) {
            return Fail(Printf("%s of at most %llu, found %llu at offset %zu", what, static_cast<unsigned long long>(max),
                               static_cast<unsigned long long>(v), start));
        }
        *value = v;
        return true;
    }

    // The cursor moves only on a match, so a failure reports the character that did not fit.
    bool Expect(char c, const char* what) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return Fail(what, pos_);
    }

    bool ExpectOneOf(const char* set, const char* what) {
        if (pos_ < text_.size() && text_[pos_] != '\0' && std::string_view(set).find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return Fail(what, pos_);
    }

    // Adds what stands at the offset; the overload below takes reasons that already say what was
    // found.
    bool Fail(const std::string& expected, std::size_t at) { return Fail(expected + ", found " + Found(text_, at)); }

    bool Fail(const std::string& reason) {
        if (why_) *why_ = "memory layout: expected " + reason;
        return false;
    }

    std::string_view text_;
    std::string* why_;
    std::size_t pos_ = 0;
    MemoryLayout layout_;
};

}  // namespace

bool ParseMemoryLayout(std::string_view text, MemoryLayout* out, std::string* why) {
    return Parser(text, why).Parse(out);
}

}  // namespace dfulib
