// Byte-string helpers for paths, names, INI keys and figures, written once
// for every folder. Strings are UTF-8 (or another ASCII-compatible encoding):
// only ASCII letters change case and only ASCII white space is trimmed, so
// no byte of a multi-byte character (all >= 0x80) is ever mistaken for a
// letter or a space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ascii {

// The space character and the control characters 0x09 to 0x0D.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\x09' && c <= '\x0D'); }

constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToUpper(c);
    return out;
}

inline std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToLower(c);
    return out;
}

// Without leading and trailing bytes that `blank` accepts (white space by
// default).
template <typename Blank = bool (*)(char)>
constexpr std::string_view Trim(std::string_view text, Blank blank = IsSpace) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Whole-string equality, ignoring the case of ASCII letters.
constexpr bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ToUpper(a[i]) != ToUpper(b[i])) return false;
    return true;
}

enum class Digits : std::uint8_t { Upper, Lower };

// Hexadecimal digits of `value`, at least `minDigits` of them (zero-padded,
// more when the value needs them): what "%0<n>X" prints, without printf.
inline std::string Hex(std::uint64_t value, std::size_t minDigits, Digits digits = Digits::Upper) {
    const char* set = digits == Digits::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), set[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (out.size() < minDigits) out.insert(0, minDigits - out.size(), '0');
    return out;
}

}  // namespace ascii
