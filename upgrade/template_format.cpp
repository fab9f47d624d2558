/*
 * Fills integer placeholders in one left-to-right pass: text is copied, and each recognised
 * conversion takes the next value, whose digits are appended to the same string. Values left over
 * when the pattern ends are ignored.
 */
#include "upgrade/template_format.h"

namespace upgrade {
namespace {

void AppendInteger(std::string& out, std::int64_t value, std::size_t minDigits) {
    // The magnitude is taken in unsigned arithmetic so the most negative
    // value prints too.
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        out += '-';
        magnitude = ~magnitude + 1;
    }
    // The largest magnitude, 2^63, has 19 digits, so the buffer cannot overflow; padding bypasses
    // it.
    char digits[20];
    std::size_t n = 0;
    // Digits come out lowest first; testing at the end lets zero yield one digit.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // The sign is already written and does not count: -1 with minDigits 2 gives "-01".
    for (std::size_t pad = n; pad < minDigits; ++pad) out += '0';
    while (n > 0) out += digits[--n];
}

}  // namespace

std::string FormatIntegers(std::string_view pattern, std::initializer_list<std::int64_t> values) {
    std::string out;
    out.reserve(pattern.size() + 16);
    const std::int64_t* next = values.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        // For a final '%', i + 1 equals the size, which substr accepts, giving an empty view.
        const std::string_view rest = pattern.substr(i + 1);
        if (rest.starts_with('%')) {
            out += '%';
            i += 2;
            continue;
        }
        std::size_t length = 0;  // of the conversion, '%' included
        std::size_t minDigits = 1;
        if (rest.starts_with('i')) {
            length = 2;
        } else if (rest.starts_with(".2i")) {
            length = 4;
            minDigits = 2;
        }
        if (length == 0) {
            // Not one of ours: the '%' is text, and so is what follows it.
            out += '%';
            ++i;
            continue;
        }
        if (next == values.end()) {
            out.append(pattern.substr(i, length));
        } else {
            AppendInteger(out, *next++, minDigits);
        }
        i += length;
    }
    return out;
}

}  // namespace upgrade
