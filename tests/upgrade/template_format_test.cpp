#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/table_rows.h"
#include "upgrade/template_format.h"

namespace upgrade {
namespace {

using table_rows::PrintTo;

struct FormatCase {
    const char* name;
    const char* pattern;
    // 64 bits wide because one row passes 2147483648, one more than a 32-bit int holds.
    std::int64_t a, b, c;
    const char* expected;
};

class TemplateFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TemplateFormat, FillsOnlyOurConversionsWithTheThreeIntegers) {
    const FormatCase& t = GetParam();
    EXPECT_EQ(FormatIntegers(t.pattern, {t.a, t.b, t.c}), t.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateFormat,
    ::testing::Values(
        FormatCase{"EraseStep", "Erase %i%% (%i/%i)", 40, 1, 4, "Erase 40% (1/4)"},
        FormatCase{"WriteStep", "Write %i%% (%i/%i)", 100, 6, 6, "Write 100% (6/6)"},
        FormatCase{"CyrillicText", "\xD0\x97\xD0\xB0\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C %i%% (%i/%i)", 7, 2, 2,
                   "\xD0\x97\xD0\xB0\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C 7% (2/2)"},
        FormatCase{"TwoDigitsWithColons", "%.2i:%.2i:%.2i", 1, 3, 4, "01:03:04"},
        FormatCase{"TwoDigitsSignedAndWide", "%.2i|%.2i|%.2i", -5, 123, 0, "-05|123|00"},
        FormatCase{"BeyondThirtyTwoBits", "%i %i %i", -7, 0, 2147483648, "-7 0 2147483648"},
        // The order is the template's: a reordered template reads them in turn.
        FormatCase{"ReorderedTemplate", "(%i/%i) %i%%", 40, 1, 4, "(40/1) 4%"},
        // A fourth placeholder has nothing left to read and stays as typed.
        FormatCase{"FourthPlaceholderStays", "%i %i %i %i", 1, 2, 3, "1 2 3 %i"},
        FormatCase{"FourthTwoDigitPlaceholderStays", "%.2i%.2i%.2i%.2i", 1, 2, 3, "010203%.2i"},
        // Fewer placeholders simply leave integers unused.
        FormatCase{"FewerPlaceholders", "Erase %i%%", 50, 1, 2, "Erase 50%"},
        FormatCase{"NoPlaceholder", "no placeholder", 1, 2, 3, "no placeholder"},
        FormatCase{"Empty", "", 1, 2, 3, ""},
        // Every other conversion is text and consumes nothing.
        FormatCase{"OtherConversionsAreText", "%s %d %u %x %n %p %f %c", 1, 2, 3, "%s %d %u %x %n %p %f %c"},
        FormatCase{"TextConversionBeforeOurs", "%s then %i", 9, 2, 3, "%s then 9"},
        FormatCase{"FlagsWidthsAndLengthsAreText", "%5i %-i %+i %li %I %.3i %.2d", 1, 2, 3,
                   "%5i %-i %+i %li %I %.3i %.2d"},
        FormatCase{"EscapedPercent", "%%i %%%i", 8, 2, 3, "%i %8"},
        FormatCase{"TrailingPercent", "100%", 1, 2, 3, "100%"},
        FormatCase{"LonePercent", "%", 1, 2, 3, "%"},
        FormatCase{"CutPrecision", "%.2", 1, 2, 3, "%.2"},
        FormatCase{"CutAfterDot", "%.", 1, 2, 3, "%."}),
    table_rows::ByName());

// The minimum has no positive counterpart in 64 bits, so a formatter that negated it as a signed
// value would overflow.
TEST(TemplateFormatExtremes, PrintsTheWholeRangeOfA64BitInteger) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(FormatIntegers("%i %.2i", {lo, hi}), "-9223372036854775808 9223372036854775807");
}

// Running out of integers does not stop the scan: both placeholders stay as typed, while the %%
// between them still collapses to one sign.
TEST(TemplateFormatExtremes, ReadsNothingWhenGivenNothing) {
    EXPECT_EQ(FormatIntegers("%i%%%.2i", {}), "%i%%.2i");
}

}  // namespace
}  // namespace upgrade
