// Texts inside the window are UTF-8. lang.ini files written on Linux are
// UTF-8 already; files carried over from Russian Windows systems are in
// Windows-1251, and must not turn into garbage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

// Every byte of Windows-1251 to its character, as UTF-8.
std::string Windows1251ToUtf8(std::string_view bytes);

// UTF-16 text (no byte-order mark) as UTF-8. A surrogate without its pair
// becomes U+FFFD; an odd last byte is dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian);

// A value as lang.ini holds it: kept when it is valid UTF-8, otherwise read
// as Windows-1251.
std::string TextFromFileBytes(std::string_view bytes);

// The same, cut to at most maxBytes of the value's own encoding and never
// inside a character: a UTF-8 value on a character boundary, a Windows-1251
// value (one byte a character) before it is converted, so a long Cyrillic
// text keeps as many letters as the file gave it room for.
std::string TextFromFileBytes(std::string_view bytes, std::size_t maxBytes);

// The longest prefix of UTF-8 text that fits in maxBytes and ends on a
// character boundary.
std::string CutUtf8(std::string_view text, std::size_t maxBytes);
