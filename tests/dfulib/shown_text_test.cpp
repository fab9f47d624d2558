// What a device's hostile string looks like once shown: every control and
// every byte outside a valid character as \xhh, every real character kept.
#include "dfulib/shown_text.h"

#include <gtest/gtest.h>

#include "support/table_rows.h"

namespace {

using table_rows::PrintTo;

struct ShownCase {
    const char* name;
    std::string text;  // as the device sent it
    std::string shown;
};

class Shown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(Shown, EscapesWhatCouldSteerAndKeepsWhatReads) {
    const std::string shown = dfulib::ShownText(GetParam().text);
    EXPECT_EQ(shown, GetParam().shown);
    for (const char c : shown) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "a control byte " << unsigned{b} << " is left";
    }
    // Nothing it writes needs escaping again.
    EXPECT_EQ(dfulib::ShownText(shown), shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, Shown,
    ::testing::Values(
        ShownCase{"Plain", "STM32 BOOTLOADER", "STM32 BOOTLOADER"},
        ShownCase{"ClearScreen", "\x1b[2J\x1b[Hok", "\\x1b[2J\\x1b[Hok"},
        ShownCase{"TerminalTitle", "\x1b]0;pwned\x07name", "\\x1b]0;pwned\\x07name"},
        ShownCase{"Newline", "SN1\n1-9 SN2 ok", "SN1\\x0a1-9 SN2 ok"},
        ShownCase{"CarriageReturnAndTab", "real\rfake\t", "real\\x0dfake\\x09"},
        ShownCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
        ShownCase{"Del", "a\x7f" "b", "a\\x7fb"},
        // U+009B, the one-byte CSI, as UTF-8: both bytes escaped.
        ShownCase{"C1AsUtf8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        ShownCase{"FirstAboveC1Kept", "\xc2\xa0|\xc2\xa9", "\xc2\xa0|\xc2\xa9"},
        ShownCase{"LoneFF", "a\xff" "b", "a\\xffb"},
        ShownCase{"LoneContinuation", "\x80z", "\\x80z"},
        // A sequence cut short, at the end and before a good character.
        ShownCase{"TruncatedAtTheEnd", "ab\xd0", "ab\\xd0"},
        ShownCase{"TruncatedBeforeACharacter", "\xe2\x82" "A\xd0\xaf", "\\xe2\\x82A\xd0\xaf"},
        // '/' (0x2F) written in two bytes, and NUL in three.
        ShownCase{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
        ShownCase{"OverlongNul", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
        ShownCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        ShownCase{"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        ShownCase{"CyrillicKept", "\xd0\x9f\xd1\x80\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb2\xd0\xba\xd0\xb0",
                  "\xd0\x9f\xd1\x80\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb2\xd0\xba\xd0\xb0"},
        ShownCase{"FourByteKept", "\xf0\x9f\x94\xa7", "\xf0\x9f\x94\xa7"},
        // Kept as typed, so a serial shown is a serial --serial takes.
        ShownCase{"BackslashKept", "C:\\x1b", "C:\\x1b"}),
    table_rows::ByName());

TEST(Utf8CharLength, CountsOnlyWholeValidCharacters) {
    EXPECT_EQ(dfulib::Utf8CharLength("A", 0), 1u);
    EXPECT_EQ(dfulib::Utf8CharLength("\xd0\xaf", 0), 2u);
    EXPECT_EQ(dfulib::Utf8CharLength("\xe2\x82\xac", 0), 3u);
    EXPECT_EQ(dfulib::Utf8CharLength("\xf0\x9f\x94\xa7", 0), 4u);
    EXPECT_EQ(dfulib::Utf8CharLength("\xe2\x82", 0), 0u);
    EXPECT_EQ(dfulib::Utf8CharLength("\xa7", 0), 0u);
    EXPECT_EQ(dfulib::Utf8CharLength("A", 1), 0u);
}

}  // namespace
