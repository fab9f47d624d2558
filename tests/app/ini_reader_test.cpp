#include <QString>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "app/ini_reader.h"
#include "app/text_encoding.h"
#include "support/table_rows.h"
#include "support/utf16_text.h"

namespace {

// One lookup in one in-memory file. The file is a std::string so that a case can build long
// values.
struct StringCase {
    const char* name;
    std::string file;
    const char* section;
    const char* key;
    std::string expected;  // "DEF" is the default the read is given
};

using table_rows::PrintTo;

class IniReadString : public ::testing::TestWithParam<StringCase> {};

TEST_P(IniReadString, GivesThePlatformsResult) {
    const StringCase& c = GetParam();
    EXPECT_EQ(IniFile(c.file).ReadString(c.section, c.key, "DEF"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, IniReadString,
    ::testing::Values(
        StringCase{"Plain", "[title]\n100=Hello\n", "title", "100", "Hello"},
        StringCase{"NamesIgnoreCase", "[TiTlE]\n100=Hello\n", "title", "100", "Hello"},
        StringCase{"KeyIgnoresCase", "[m]\nAbC=x\n", "M", "aBc", "x"},
        StringCase{"WhiteSpaceTrimmed", "  [ title ]  \n\t100 \t=  Hello world \t\n", "title", "100",
                   "Hello world"},
        StringCase{"DoubleQuotesStripped", "[t]\nk=\" padded \"\n", "t", "k", " padded "},
        StringCase{"SingleQuotesStripped", "[t]\nk='x'\n", "t", "k", "x"},
        StringCase{"UnmatchedQuotesKept", "[t]\nk=\"x'\n", "t", "k", "\"x'"},
        StringCase{"LoneQuoteKept", "[t]\nk=\"\n", "t", "k", "\""},
        StringCase{"EmptyQuotesGiveEmpty", "[t]\nk=\"\"\n", "t", "k", ""},
        StringCase{"EmptyValueIsNotTheDefault", "[t]\nk=\n", "t", "k", ""},
        StringCase{"NoEqualsGivesTheDefault", "[t]\nk\n", "t", "k", "DEF"},
        StringCase{"MissingKey", "[t]\nother=1\n", "t", "k", "DEF"},
        StringCase{"MissingSection", "[u]\nk=1\n", "t", "k", "DEF"},
        StringCase{"EmptyFile", "", "t", "k", "DEF"},
        StringCase{"FirstKeyWins", "[t]\nk=first\nK=second\n", "t", "k", "first"},
        StringCase{"OnlyFirstSectionSearched", "[t]\na=1\n[T]\nk=later\n", "t", "k", "DEF"},
        StringCase{"SemicolonLineIsComment", "[t]\n  ;k=commented\nk=real\n", "t", "k", "real"},
        StringCase{"HashLineIsAnOrdinaryKey", "[t]\n#k=x\n", "t", "#k", "x"},
        StringCase{"SemicolonInsideValueKept", "[t]\nk=a ; b\n", "t", "k", "a ; b"},
        StringCase{"EqualsInsideValueKept", "[t]\nk=a=b\n", "t", "k", "a=b"},
        StringCase{"TextAfterBracketIgnored", "[t] trailing\nk=v\n", "t", "k", "v"},
        StringCase{"BracketLineWithoutCloseIsNoSection", "[t]\n[u\nk=v\n", "t", "k", "v"},
        StringCase{"LinesBeforeFirstSectionBelongToNone", "k=v\n[t]\n", "t", "k", "DEF"},
        StringCase{"CrLfEndings", "[t]\r\nk=v\r\nj=w\r\n", "t", "j", "w"},
        StringCase{"CrEndings", "[t]\rk=v\rj=w", "t", "j", "w"},
        StringCase{"Utf8ByteOrderMarkSkipped", "\xEF\xBB\xBF[t]\nk=v\n", "t", "k", "v"},
        StringCase{"CtrlZIsWhiteSpace", "[t]\nk=v\n\x1A", "t", "k", "v"},
        StringCase{"Utf8Kept", "[t]\nk=Готово\n", "t", "k", "Готово"},
        StringCase{"Windows1251Decoded", "[t]\nk=\xC3\xEE\xF2\xEE\xE2\xEE\n", "t", "k", "Готово"},
        StringCase{"ThreeHundredBytesCutTo255", "[t]\nk=" + std::string(300, 'x') + "\n", "t", "k",
                   std::string(255, 'x')},
        StringCase{"Exactly255BytesKept", "[t]\nk=" + std::string(255, 'y') + "\n", "t", "k",
                   std::string(255, 'y')}),
    table_rows::ByName());

TEST(IniReader, LongCyrillicIsCutOnACharacterBoundary) {
    std::string longText;
    for (int i = 0; i < 200; ++i) longText += "Ж";  // two bytes each
    const std::string got = IniFile("[t]\nk=" + longText + "\n").ReadString("t", "k", "");
    // 255 would split the 128th letter; 127 whole letters remain.
    EXPECT_EQ(got.size(), 254u);
    // A cut at byte 255 would leave half a letter, which is not valid UTF-8.
    EXPECT_TRUE(IsValidUtf8(got));
    EXPECT_EQ(got, longText.substr(0, 254));
}

TEST(IniReader, Windows1251ValueIsCutAt255BytesOfTheFileThenDecoded) {
    // 300 letters of Windows-1251: the cut is made in the file's encoding,
    // one byte a letter, so 255 letters remain, 510 bytes once in UTF-8.
    const std::string got = IniFile("[t]\nk=" + std::string(300, '\xC6') + "\n").ReadString("t", "k", "");
    std::string expected;
    for (int i = 0; i < 255; ++i) expected += "Ж";
    EXPECT_EQ(got, expected);
}

// The same file in UTF-8 and in UTF-16 with either byte order: every value,
// a letter beyond the Basic Multilingual Plane and a value cut at 255 bytes
// among them, reads the same.
TEST(IniReader, Utf16FilesReadAsTheSameTextInUtf8) {
    // 200 letters take 400 bytes in UTF-8, well past the limit, so the cut is exercised in both
    // byte orders too.
    std::string cyrillic;
    for (int i = 0; i < 200; ++i) cyrillic += "Ж";
    const std::string utf8 = "; comment\r\n[Message]\r\n1030=Готово\r\n1024=GPS \xF0\x9F\x9B\xB0 ok\r\n"
                             "[control]\r\n9000=2500\r\n1001=" + cyrillic + "\r\n";
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "UTF-16 BE" : "UTF-16 LE");
        const IniFile file(Utf16File(utf8, bigEndian));
        const IniFile reference(utf8);
        EXPECT_EQ(file.ReadString("message", "1030", "-"), "Готово");
        EXPECT_EQ(file.ReadString("message", "1024", "-"), "GPS \xF0\x9F\x9B\xB0 ok");
        EXPECT_EQ(file.ReadInt("control", "9000", 0), 2500u);
        EXPECT_EQ(file.ReadString("control", "1001", "-"), reference.ReadString("control", "1001", "-"));
        // The fixed expectation is needed besides the reference: two readings wrong in the same
        // way would still agree with each other.
        EXPECT_EQ(file.ReadString("control", "1001", "-"), cyrillic.substr(0, 254));
    }
}

TEST(IniReader, LongDefaultIsCutToo) {
    // An IniFile without text has no section, so the default comes back, cut by the same 255-byte
    // rule as a value.
    EXPECT_EQ(IniFile().ReadString("t", "k", std::string(300, 'd')), std::string(255, 'd'));
}

struct IntCase {
    const char* name;
    const char* value;  // nullptr: no such key
    std::uint32_t expected;
};

// Streaming a null const char* is undefined, hence the substitute text.
void PrintTo(const IntCase& c, std::ostream* os) { *os << (c.value ? c.value : "(no key)"); }

class IniReadInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniReadInt, ReadsLeadingDecimalDigits) {
    const IntCase& c = GetParam();
    const std::string file = c.value ? std::string("[control]\n9000=") + c.value + "\n" : "[control]\n";
    EXPECT_EQ(IniFile(file).ReadInt("control", "9000", 1000), c.expected) << (c.value ? c.value : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Values, IniReadInt,
    ::testing::Values(IntCase{"NoKey", nullptr, 1000}, IntCase{"Empty", "", 1000},
                      IntCase{"EmptyQuotes", "\"\"", 1000}, IntCase{"Zero", "0", 0}, IntCase{"Plain", "2500", 2500},
                      IntCase{"Padded", "  42  ", 42}, IntCase{"SingleQuoted", "'250'", 250},
                      IntCase{"PlusSign", "+7", 7}, IntCase{"DigitsThenLetters", "12abc", 12},
                      IntCase{"Letters", "abc", 0}, IntCase{"Negative", "-5", 0}, IntCase{"MinusSpace", "- 5", 0},
                      IntCase{"Hex", "0x10", 0}, IntCase{"Largest", "4294967295", 4294967295u},
                      IntCase{"TwoToThe32", "4294967296", 0}),
    table_rows::ByName());

// Unlike the 32-bit reading, which gives 0 for 2^32, this one holds at 2^64 - 1 =
// 18446744073709551615 however many digits follow.
TEST(IniReader, SixtyFourBitReadingStopsAtItsLargestValue) {
    struct Case {
        const char* text;
        std::uint64_t value;
    };
    for (const Case& c : {Case{"4294967296", 4294967296u}, Case{"18446744073709551615", 18446744073709551615u},
                          Case{"18446744073709551616", 18446744073709551615u},
                          Case{"99999999999999999999999999x", 18446744073709551615u}, Case{"-99", 0},
                          Case{"12abc", 12}, Case{"abc", 0}})
        EXPECT_EQ(ParseProfileInt64(c.text), c.value) << c.text;
    // 5000000000 does not fit in 32 bits, so this also shows that the value is not narrowed on its
    // way out of the file. An empty value gives the default, here 7.
    EXPECT_EQ(IniFile("[c]\nn=5000000000\n").ReadInt64("c", "n", 7), 5000000000u);
    EXPECT_EQ(IniFile("[c]\nn=\n").ReadInt64("c", "n", 7), 7u);
}

TEST(IniReader, FileFunctionsReadFromDisk) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("x.ini")).toStdString();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reads below.
    std::ofstream(path, std::ios::binary) << "[a]\ns=text\nn=77\n";
    EXPECT_EQ(ReadString(path, "A", "S", "d"), "text");
    EXPECT_EQ(ReadInt(path, "a", "n", 5), 77u);
    // A file that does not exist reads like an empty one: both functions give their default.
    const std::string missing = dir.filePath(QStringLiteral("none.ini")).toStdString();
    EXPECT_EQ(ReadString(missing, "a", "s", "d"), "d");
    EXPECT_EQ(ReadInt(missing, "a", "n", 5), 5u);
}

TEST(TextEncoding, StrictUtf8) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    // The last case shows why the fallback to Windows-1251 works: 0xC3 opens a two-byte sequence,
    // but 0xEE is no continuation byte (0x80 to 0xBF), so the text is rejected as UTF-8.
    const Case cases[] = {
        {"plain ASCII", true},
        {"Ж\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // 2, 3 and 4 bytes
        {"\xC0\x80", false},                        // overlong
        {"\xE0\x80\xAF", false},                    // overlong
        {"\xED\xA0\x80", false},                    // surrogate
        {"\xF4\x90\x80\x80", false},                // above U+10FFFF
        {"\xD0", false},                            // cut short
        {"\xE2\x82", false},                        // cut short
        {"\x80", false},                            // stray continuation
        {"\xC3\xEE", false},                        // 1251 letters
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextEncoding, Windows1251MatchesTheReferenceTable) {
    // Checked against Qt's ICU-backed decoder where the Qt build has one.
    QStringDecoder reference("windows-1251");
    if (!reference.isValid()) GTEST_SKIP() << "this Qt has no Windows-1251 decoder";
    // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        // A decoder keeps state between calls, so each byte gets a new one and cannot be affected
        // by the byte before it.
        QStringDecoder decoder("windows-1251");
        const QString expected = decoder.decode(QByteArrayView(&byte, 1));
        EXPECT_EQ(Windows1251ToUtf8(std::string_view(&byte, 1)), expected.toStdString()) << "byte " << b;
    }
    EXPECT_EQ(Windows1251ToUtf8("\xC2\xFB\xF5\xEE\xE4 \xA8\xB8 \xB9"), "Выход Ёё №");
}

TEST(TextEncoding, ValidUtf8KeptOtherwiseWindows1251) {
    EXPECT_EQ(TextFromFileBytes("Готово"), "Готово");
    EXPECT_EQ(TextFromFileBytes("\xC3\xEE\xF2\xEE\xE2\xEE"), "Готово");
    EXPECT_EQ(TextFromFileBytes("ascii"), "ascii");
}

TEST(TextEncoding, Utf16SurrogatesPairOrBecomeReplacements) {
    // U+1F6F0 as a pair, then a lone high and a lone low surrogate, then an
    // odd byte at the end.
    EXPECT_EQ(Utf16ToUtf8(std::string("\x3D\xD8\xF0\xDE", 4), false), "\xF0\x9F\x9B\xB0");
    EXPECT_EQ(Utf16ToUtf8(std::string("\x3D\xD8" "a\0", 4), false), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(Utf16ToUtf8(std::string("\xDE\xF0\0b\x01", 5), true), "\xEF\xBF\xBD" "b");
}

// The limit counts bytes, and a character that does not fit whole is dropped. "abЖ" has 4 bytes,
// so a limit of 3 gives "ab" and 4 keeps it; when the first character alone is too long, as in the
// last line, nothing remains.
TEST(TextEncoding, CutNeverSplitsACharacter) {
    EXPECT_EQ(CutUtf8("abc", 5), "abc");
    EXPECT_EQ(CutUtf8("abЖ", 3), "ab");
    EXPECT_EQ(CutUtf8("abЖ", 4), "abЖ");
    EXPECT_EQ(CutUtf8("a\xE2\x82\xAC", 3), "a");
    EXPECT_EQ(CutUtf8("\xF0\x9F\x98\x80z", 3), "");
}

}  // namespace
