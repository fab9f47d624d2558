/*
 * Decides which encoding a byte string is in and rewrites it as UTF-8, shortening it on request
 * without splitting a character. File values pass through TextFromFileBytes, which tests the whole
 * value for valid UTF-8 and otherwise converts it from Windows-1251. Both converters build their
 * output through AppendUtf8, and nothing is kept between calls.
 */
#include "app/text_encoding.h"

#include <array>
#include <cstdint>

#include "dfulib/shown_text.h"

namespace {

// Windows-1251, 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F in order.
// 0x98 has no character in the code page; like the web's and ICU's tables
// it passes through as the C1 control U+0098.
constexpr std::array<char16_t, 64> kCp1251High = {
    u'\u0402', u'\u0403', u'\u201A', u'\u0453', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u20AC', u'\u2030', u'\u0409', u'\u2039', u'\u040A', u'\u040C', u'\u040B', u'\u040F',
    u'\u0452', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u0098', u'\u2122', u'\u0459', u'\u203A', u'\u045A', u'\u045C', u'\u045B', u'\u045F',
    u'\u00A0', u'\u040E', u'\u045E', u'\u0408', u'\u00A4', u'\u0490', u'\u00A6', u'\u00A7',
    u'\u0401', u'\u00A9', u'\u0404', u'\u00AB', u'\u00AC', u'\u00AD', u'\u00AE', u'\u0407',
    u'\u00B0', u'\u00B1', u'\u0406', u'\u0456', u'\u0491', u'\u00B5', u'\u00B6', u'\u00B7',
    u'\u0451', u'\u2116', u'\u0454', u'\u00BB', u'\u0458', u'\u0405', u'\u0455', u'\u0457',
};

// Picks the length from the code point's size, then stores six bits in each continuation byte:
// U+0410 becomes 0xC0 | 0x10 and 0x80 | 0x10, so D0 90. Surrogates are not checked here, so
// callers must replace them first.
void AppendUtf8(std::string& out, char32_t c) {
    const auto byte = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        byte(u);
    } else if (u < 0x800) {
        byte(0xC0u | (u >> 6));
        byte(0x80u | (u & 0x3Fu));
    } else if (u < 0x10000) {
        byte(0xE0u | (u >> 12));
        byte(0x80u | ((u >> 6) & 0x3Fu));
        byte(0x80u | (u & 0x3Fu));
    } else {
        byte(0xF0u | (u >> 18));
        byte(0x80u | ((u >> 12) & 0x3Fu));
        byte(0x80u | ((u >> 6) & 0x3Fu));
        byte(0x80u | (u & 0x3Fu));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) { return (b & 0xC0u) == 0x80u; }

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = dfulib::Utf8CharLength(bytes, i);
        // Zero means no valid character starts here; a non-zero length keeps the loop advancing.
        // Empty input counts as valid.
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string Windows1251ToUtf8(std::string_view bytes) {
    std::string out;
    // Two bytes suit Cyrillic letters; punctuation such as U+2014 takes three, and the string then
    // grows by itself.
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out.push_back(ch);
        else if (b < 0xC0)
            AppendUtf8(out, kCp1251High[b - 0x80u]);
        else
            AppendUtf8(out, static_cast<char32_t>(0x0410u + (b - 0xC0u)));
    }
    return out;
}

std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    const auto unit = [&](std::size_t i) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    };
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    for (std::size_t k = 0; k < units; ++k) {
        const char32_t u = unit(2 * k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char32_t low = unit(2 * (k + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // U+1F600. The extra step of k skips the low half, which would otherwise be read
                // again as unpaired.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        // Only the unpaired unit is replaced; the one after it is still decoded on its own.
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    return out;
}

std::string TextFromFileBytes(std::string_view bytes) {
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return Windows1251ToUtf8(bytes);
}

std::string TextFromFileBytes(std::string_view bytes, std::size_t maxBytes) {
    // Validity is tested before cutting, because a cut through a character would make good UTF-8
    // look like Windows-1251.
    if (IsValidUtf8(bytes)) return CutUtf8(bytes, maxBytes);
    return Windows1251ToUtf8(bytes.substr(0, maxBytes));
}

std::string CutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // The text is longer than maxBytes here, so text[end] exists. For D0 AF D0 AF and a limit of
    // 3, text[3] is a continuation byte, and end drops to 2.
    std::size_t end = maxBytes;
    // Back up to the lead byte of the character that would be split.
    while (end > 0 && IsContinuation(static_cast<unsigned char>(text[end]))) --end;
    return std::string(text.substr(0, end));
}
