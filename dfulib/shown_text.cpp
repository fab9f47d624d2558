#include "dfulib/shown_text.h"

namespace dfulib {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0u) == 0x80u; }

void AppendEscaped(std::string& out, unsigned char b) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xFu];
}

}  // namespace

std::size_t Utf8CharLength(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    // The range the second byte may take rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (!IsContinuation(static_cast<unsigned char>(text[at + k]))) return 0;
    return length;
}

std::string ShownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto b = static_cast<unsigned char>(text[at]);
        const std::size_t length = Utf8CharLength(text, at);
        // U+0080 to U+009F are C2 80 to C2 9F: controls, however valid.
        const bool control = b < 0x20 || b == 0x7F ||
                             (length == 2 && b == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0);
        if (length == 0 || control) {
            // One escape per offending byte; the next byte is looked at
            // afresh, so a broken sequence never swallows a good character.
            AppendEscaped(out, b);
            if (control && length == 2) AppendEscaped(out, static_cast<unsigned char>(text[at + 1]));
            at += control ? length : 1;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace dfulib
