// Byte-string helpers for device paths and target names. Strings are UTF-8
// here: only ASCII letters change case and only ASCII white space is
// trimmed, so no byte of a multi-byte character (all >= 0x80) is ever
// mistaken for a letter or a space.
#pragma once

#include <string>
#include <string_view>

namespace ansi {

// The space character and the control characters 0x09 to 0x0D.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\x09' && c <= '\x0D'); }

constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToUpper(c);
    return out;
}

// Without leading and trailing white space.
constexpr std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Whole-string equality, ignoring the case of ASCII letters.
constexpr bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ToUpper(a[i]) != ToUpper(b[i])) return false;
    return true;
}

}  // namespace ansi
