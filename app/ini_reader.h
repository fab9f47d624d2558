// Our own reader of private-profile (INI) files, with the platform's lookup
// rules: section and key names match without regard to ASCII letter case and
// around their white space, the first matching section is the only one
// searched and its first matching key wins, values lose surrounding white
// space and one pair of matching quotes, and a text comes back as UTF-8, cut
// to 255 bytes of the file's encoding on a character boundary.
//
// Syntax, line by line (a line ends at CR, LF or any run of them; white space
// is space, tab, vertical tab, form feed and Ctrl-Z):
//   [name]      starts a section; the name is what lies between the '[' and
//               the last ']' of the line, trimmed; anything after it is
//               ignored. A '[' line without a later ']' is an ordinary line.
//   ; text      a comment, when ';' is the first character after white space.
//   key=value   an entry; the key ends at the first '='.
//   key         an entry without a value: reads give the default.
// Lines before the first section belong to a section with an empty name.
// A UTF-8 byte-order mark at the start of the file is skipped. A file that
// starts with a UTF-16 byte-order mark (LE or BE) is UTF-16 and reads as
// the same text in UTF-8 would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class IniFile {
public:
    // A text holds at most this many bytes, as the platform's 256-byte
    // buffer allows.
    static constexpr std::size_t kMaxTextBytes = 255;

    IniFile() = default;
    explicit IniFile(std::string_view contents);
    // The file's contents; a file that cannot be read reads as empty, so
    // every lookup gives its default, as with the platform's reader.
    static IniFile Load(const std::string& path);

    // The value as UTF-8 (valid UTF-8 kept, anything else read as
    // Windows-1251), or the default when the section, the key or its '='
    // is missing; either is cut to kMaxTextBytes of its own encoding, a
    // Windows-1251 value before it is converted.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultText) const;
    // The value read as an integer (ParseProfileInt), or the default when
    // the key is missing or its value is empty.
    std::uint32_t ReadInt(std::string_view section, std::string_view key,
                          std::uint32_t defaultValue) const;
    // The same reading without the wrap at 2^32 (ParseProfileInt64), for a
    // value that must not turn small when someone types a large one.
    std::uint64_t ReadInt64(std::string_view section, std::string_view key,
                            std::uint64_t defaultValue) const;

private:
    struct Entry {
        std::string key;
        std::optional<std::string> value;  // none: the line had no '='
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    // The raw value with its quotes removed; none when reads give the default.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;

    std::vector<Section> sections_;
};

// One lookup in the named file, reading it afresh.
std::string ReadString(const std::string& file, std::string_view section, std::string_view key,
                       std::string_view defaultText);
std::uint32_t ReadInt(const std::string& file, std::string_view section, std::string_view key,
                      std::uint32_t defaultValue);

// The platform's reading of a profile integer: an optional '+' or '-', then
// decimal digits up to the first other character, taken modulo 2^32.
// No digits at all gives 0 ("abc" -> 0, "12abc" -> 12); a negative number
// gives 0, as the platform documents for its profile integers.
std::uint32_t ParseProfileInt(std::string_view text);
// The same digits read as a 64-bit number that stops at its largest value
// instead of wrapping.
std::uint64_t ParseProfileInt64(std::string_view text);

// One pair of matching single or double quotes around a value of at least
// two characters is removed.
std::string_view StripQuotes(std::string_view value);
