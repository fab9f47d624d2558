// Text a device (or a file) supplied, as a person is shown it: a product
// name, a serial number, a memory's name, a reason that quotes one. Such
// bytes come from the other side of a USB cable and must not steer the
// terminal or the window that shows them: an ESC would clear the screen or
// set the title, a newline would forge a line of our own.
//
// ShownText keeps printable ASCII and every valid UTF-8 character that is
// not a control (Cyrillic stays Cyrillic) and writes each other byte as
// "\xhh": the C0 controls (newline and tab included), DEL, the C1 controls
// U+0080 to U+009F (each byte of their UTF-8 form), and every byte that is
// not part of a valid character (a lone continuation byte, 0xC0, 0xC1,
// 0xF5 to 0xFF, a truncated sequence, an overlong form, a surrogate,
// anything above U+10FFFF). The backslash is kept as it is, so what `list`
// shows of a serial is what --serial takes; the price is that a device that
// names itself with a literal "\x1b" looks like one whose name holds an
// ESC. The JSON outputs hold the exact bytes. Since nothing it writes is
// escaped again, ShownText(ShownText(s)) == ShownText(s): a line built
// from shown parts may be shown again safely.
//
// The stored strings stay as the device gave them; only what is printed
// passes through here. Knows no Qt: the command line and the window share it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dfulib {

// The length of the strict UTF-8 character at `at` (1 to 4 bytes; no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the
// bytes there are not one.
std::size_t Utf8CharLength(std::string_view text, std::size_t at);

std::string ShownText(std::string_view text);

}  // namespace dfulib
