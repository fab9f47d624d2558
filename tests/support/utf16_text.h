// UTF-8 text as a file saved in UTF-16 would hold it: the byte-order mark,
// then each UTF-16 code unit (surrogate pairs included) in that byte order.
#pragma once

#include <QString>

#include <string>
#include <string_view>

inline std::string Utf16File(std::string_view utf8, bool bigEndian) {
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const QChar c : text) {
        const char hi = static_cast<char>(c.unicode() >> 8);
        const char lo = static_cast<char>(c.unicode() & 0xFF);
        bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
}
