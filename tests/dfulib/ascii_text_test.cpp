#include "dfulib/ascii_text.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiText, UpperChangesAsciiLettersOnly) {
    EXPECT_EQ(ascii::Upper("\\\\?\\usb#vid_1209&pid_2f00#1-4.2#{3fe809ab-fb91}"),
              "\\\\?\\USB#VID_1209&PID_2F00#1-4.2#{3FE809AB-FB91}");
    // UTF-8 "ä" (C3 A4) and "я" (D1 8F) pass unchanged, as does every byte >= 0x80.
    EXPECT_EQ(ascii::Upper("a\xC3\xA4z\xD1\x8F"), "A\xC3\xA4Z\xD1\x8F");
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
    EXPECT_EQ(ascii::Upper(high), high);
    EXPECT_EQ(ascii::Upper("`az{@AZ["), "`AZ{@AZ[");
}

TEST(AsciiText, WhiteSpaceIsSpaceAndNineToThirteen) {
    for (int b = 0; b <= 0xFF; ++b) {
        const bool expected = b == 0x20 || (b >= 0x09 && b <= 0x0D);
        EXPECT_EQ(ascii::IsSpace(static_cast<char>(b)), expected) << "byte " << b;
    }
}

TEST(AsciiText, TrimTakesOnlyOuterWhiteSpace) {
    EXPECT_EQ(ascii::Trim(" \t\n\v\f\rostrel \r\n"), "ostrel");
    EXPECT_EQ(ascii::Trim("Internal Flash   "), "Internal Flash");
    EXPECT_EQ(ascii::Trim(" \t "), "");
    EXPECT_EQ(ascii::Trim(""), "");
    // A no-break space (C2 A0) and NEL-like bytes (0x85, 0xA0) are not ASCII
    // white space and stay, so a multi-byte character is never cut in two.
    EXPECT_EQ(ascii::Trim("\xC2\xA0name\xC2\xA0 "), "\xC2\xA0name\xC2\xA0");
    EXPECT_EQ(ascii::Trim("\x85name\xA0"), "\x85name\xA0");
    // 0x08 and 0x0E lie just outside the range.
    EXPECT_EQ(ascii::Trim("\x08name\x0E"), "\x08name\x0E");
}

TEST(AsciiText, EqualNoCaseComparesWholeStringsByAsciiLetter) {
    EXPECT_TRUE(ascii::EqualNoCase("OSTREL2", "ostrel2"));
    EXPECT_TRUE(ascii::EqualNoCase("OsTrEl", "ostrel"));
    EXPECT_TRUE(ascii::EqualNoCase("", ""));
    EXPECT_FALSE(ascii::EqualNoCase("ostrel2", "ostrel"));
    EXPECT_FALSE(ascii::EqualNoCase("ostrel", "ostrel "));
    // Bytes >= 0x80 compare as they are: "Ä" is not "ä".
    EXPECT_FALSE(ascii::EqualNoCase("\xC3\x84", "\xC3\xA4"));
    // '@' and '`' differ from 'A' and 'a' only by the case bit; they are no letters.
    EXPECT_FALSE(ascii::EqualNoCase("@", "`"));
}

TEST(AsciiText, HexPrintsWhatPercentZeroNXPrints) {
    EXPECT_EQ(ascii::Hex(0x1A, 4), "001A");
    EXPECT_EQ(ascii::Hex(0x12345, 4), "12345");
    EXPECT_EQ(ascii::Hex(0, 2), "00");
    EXPECT_EQ(ascii::Hex(0, 0), "0");
    EXPECT_EQ(ascii::Hex(0xFFFFFFFFu, 8), "FFFFFFFF");
    EXPECT_EQ(ascii::Hex(0x2F00, 4, ascii::Digits::Lower), "2f00");
    EXPECT_EQ(ascii::Lower("VID_1209&PID_2F00\xC3\x84"), "vid_1209&pid_2f00\xC3\x84");
}

}  // namespace
