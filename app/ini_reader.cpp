/*
 * Parses INI text once into sections of key and value strings, then answers lookups from that
 * copy. The constructor settles the encoding first, then splits and trims the lines; Find does the
 * matching for the three typed reads, which differ in how they convert the raw value and when they
 * fall back to the default. Number parsing stands apart from the lookup, so it can be used on any
 * text.
 */
#include "app/ini_reader.h"

#include <fstream>
#include <limits>
#include <sstream>

#include "app/text_encoding.h"
#include "dfulib/ascii_text.h"

namespace {

// A split line holds no CR or LF any more, but a section name, key or number passed in by a caller
// may.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' ||
           c == '\x1A';
}

// The reader's white space also takes Ctrl-Z, which old editors left at the
// end of a file.
std::string_view Trim(std::string_view s) { return ascii::Trim(s, IsBlank); }

// Trims `text` and takes one leading sign off it: true when it was '-'.
bool TakeSign(std::string_view& text) {
    // Only white space before the sign goes. What follows the sign is left as it is, so "- 5"
    // yields no digits and reads as 0.
    text = Trim(text);
    if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    return negative;
}

}  // namespace

IniFile::IniFile(std::string_view contents) {
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
    constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
    // A file saved as "Unicode" by a Windows editor is UTF-16; it reads as
    // the same text saved as UTF-8 would.
    std::string decoded;
    // The view is moved onto the decoded text, which is declared outside this block because the
    // parsing loop below still reads from it.
    if (contents.starts_with(kUtf16LeBom) || contents.starts_with(kUtf16BeBom)) {
        decoded = Utf16ToUtf8(contents.substr(2), contents.starts_with(kUtf16BeBom));
        contents = decoded;
    }
    if (contents.substr(0, kUtf8Bom.size()) == kUtf8Bom) contents.remove_prefix(kUtf8Bom.size());

    // The unnamed section guarantees that back() has an element when an entry comes before any
    // header. Being first, it also hides a later "[]" section from Find.
    sections_.push_back(Section{});
    while (!contents.empty()) {
        const std::size_t eol = contents.find_first_of("\r\n");
        std::string_view line = contents.substr(0, eol);
        // One line-end character is taken at a time, so CR LF produces an extra empty line, which
        // is skipped below.
        contents.remove_prefix(eol == std::string_view::npos ? contents.size() : eol + 1);

        line = Trim(line);
        if (line.empty() || line.front() == ';') continue;

        if (line.front() == '[') {
            // Searching from the end lets a name contain brackets: "[a]b]" names the section
            // "a]b".
            const std::size_t close = line.rfind(']');
            if (close != 0 && close != std::string_view::npos) {
                sections_.push_back(Section{std::string(Trim(line.substr(1, close - 1))), {}});
                continue;
            }
        }

        Entry entry;
        // Later '=' signs stay in the value: "a=b=c" gives key "a" and value "b=c".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            entry.key = std::string(line);
        } else {
            entry.key = std::string(Trim(line.substr(0, eq)));
            entry.value = std::string(Trim(line.substr(eq + 1)));
        }
        sections_.back().entries.push_back(std::move(entry));
    }
}

IniFile IniFile::Load(const std::string& path) {
    // Binary mode hands CR and Ctrl-Z to the parser unchanged on every platform.
    std::ifstream in(path, std::ios::binary);
    if (!in) return IniFile{};
    std::ostringstream contents;
    contents << in.rdbuf();
    return IniFile{contents.str()};
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
    section = Trim(section);
    key = Trim(key);
    for (const Section& s : sections_) {
        if (!ascii::EqualNoCase(s.name, section)) continue;
        // Only the first section of that name is searched.
        for (const Entry& e : s.entries) {
            if (!ascii::EqualNoCase(e.key, key)) continue;
            // A bare key ends the search too, so a later "key=value" line for the same key is not
            // reached.
            if (!e.value) return std::nullopt;
            return std::string(StripQuotes(*e.value));
        }
        // A key missing here is not looked for in a later section of the same name.
        return std::nullopt;
    }
    return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultText) const {
    const std::optional<std::string> raw = Find(section, key);
    if (!raw) return CutUtf8(defaultText, kMaxTextBytes);
    // Cut in the file's own encoding, as the platform's 256-byte buffer
    // held it, and only then converted.
    return TextFromFileBytes(*raw, kMaxTextBytes);
}

std::uint32_t IniFile::ReadInt(std::string_view section, std::string_view key,
                               std::uint32_t defaultValue) const {
    const std::optional<std::string> raw = Find(section, key);
    // Quotes are already off, so a value of "" counts as empty and gives the default. Text without
    // digits does not: it reads as 0.
    if (!raw || raw->empty()) return defaultValue;
    return ParseProfileInt(*raw);
}

std::uint64_t IniFile::ReadInt64(std::string_view section, std::string_view key,
                                 std::uint64_t defaultValue) const {
    const std::optional<std::string> raw = Find(section, key);
    if (!raw || raw->empty()) return defaultValue;
    return ParseProfileInt64(*raw);
}

std::string ReadString(const std::string& file, std::string_view section, std::string_view key,
                       std::string_view defaultText) {
    // Each call parses the whole file again; for several values, keep one IniFile, which also
    // makes them come from the same contents.
    return IniFile::Load(file).ReadString(section, key, defaultText);
}

std::uint32_t ReadInt(const std::string& file, std::string_view section, std::string_view key,
                      std::uint32_t defaultValue) {
    return IniFile::Load(file).ReadInt(section, key, defaultValue);
}

std::uint32_t ParseProfileInt(std::string_view text) {
    const bool negative = TakeSign(text);
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        // Unsigned arithmetic wraps by definition: "4294967297" gives 1.
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return negative ? 0u : value;
}

std::uint64_t ParseProfileInt64(std::string_view text) {
    const bool negative = TakeSign(text);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The limit is tested before multiplying, since the product itself could wrap. At
        // 1844674407370955161 a next digit 5 still fits exactly, while 6 lowers the quotient to
        // 1844674407370955160 and the value sticks at the maximum, also for further digits.
        value = value > (kMax - digit) / 10u ? kMax : value * 10u + digit;
    }
    return negative ? 0u : value;
}

std::string_view StripQuotes(std::string_view value) {
    // Without the length test a lone quote would match itself at both ends. White space inside the
    // quotes is kept, which lets a value begin or end with it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}
