/*
 * Checks the arithmetic and wording of the transferred-size line and the elapsed-time text,
 * without a dialog. The size tests pass a file size and a percentage through TransferredSoFar into
 * TransferLine, while TransferTotalLine covers the line before anything is written. The time tests
 * give ElapsedText a signed number of seconds, and SplitElapsed is checked on its own for the
 * signs of its fields.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "upgrade/progress_figures.h"

namespace upgrade {
namespace {

struct TransferCase {
    std::uint32_t size;
    std::uint8_t percent;
    const char* line;
};

// The percentage is widened to int because a std::uint8_t would be streamed as a character.
// GoogleTest finds this function by argument-dependent lookup, so it stays in the namespace of
// TransferCase.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.size << " bytes at " << int{c.percent} << "%"; }

class TransferLines : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferLines, AreExactQuotientsRoundedDown) {
    const TransferCase& t = GetParam();
    EXPECT_EQ(TransferLine(TransferredSoFar(t.size, t.percent)), t.line);
}

// The KB figure is a share of the whole KB total, not the byte figure divided by 1024. For the
// largest size, 4194303 KB * 99 / 100 gives 4152359, while 4252017622 / 1024 would round down to
// 4152360.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TransferLines,
    ::testing::Values(TransferCase{500, 50, "0 KB(250 Bytes) of 0 KB(500 Bytes)"},
                      TransferCase{3000, 100, "2 KB(3000 Bytes) of 2 KB(3000 Bytes)"},
                      TransferCase{50'000'000, 99, "48339 KB(49500000 Bytes) of 48828 KB(50000000 Bytes)"},
                      TransferCase{3000, 0, "0 KB(0 Bytes) of 2 KB(3000 Bytes)"},
                      TransferCase{3000, 33, "0 KB(990 Bytes) of 2 KB(3000 Bytes)"},
                      // The largest size: unsigned, and the product does not wrap.
                      TransferCase{0xFFFFFFFFu, 99, "4152359 KB(4252017622 Bytes) of 4194303 KB(4294967295 Bytes)"},
                      TransferCase{0xFFFFFFFFu, 100,
                                   "4194303 KB(4294967295 Bytes) of 4194303 KB(4294967295 Bytes)"},
                      TransferCase{0, 100, "0 KB(0 Bytes) of 0 KB(0 Bytes)"}),
    [](const ::testing::TestParamInfo<TransferCase>& c) {
        return "Of" + std::to_string(c.param.size) + "BytesAt" + std::to_string(c.param.percent) + "Percent";
    });

TEST(TransferLines, TotalLineCountsNothingYet) {
    EXPECT_EQ(TransferTotalLine(3000), "0 KB(0 Bytes) of 2 KB(3000 Bytes)");
    EXPECT_EQ(TransferTotalLine(0xFFFFFFFFu), "0 KB(0 Bytes) of 4194303 KB(4294967295 Bytes)");
}

struct ElapsedCase {
    std::int64_t seconds;
    const char* text;
};

void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.seconds << " s"; }

class ElapsedTexts : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedTexts, ShowHoursModulo24AndSignedFields) { EXPECT_EQ(ElapsedText(GetParam().seconds), GetParam().text); }

// Hours wrap at a day: 86400 s reads 00:00:00 and 25 h 3 min 4 s reads 01:03:04. For -65 s the
// hours are zero and carry no sign, while minutes and seconds carry one each.
INSTANTIATE_TEST_SUITE_P(Durations, ElapsedTexts,
                         ::testing::Values(ElapsedCase{0, "00:00:00"}, ElapsedCase{59, "00:00:59"},
                                           ElapsedCase{3661, "01:01:01"}, ElapsedCase{86399, "23:59:59"},
                                           ElapsedCase{86400, "00:00:00"},
                                           ElapsedCase{25 * 3600 + 3 * 60 + 4, "01:03:04"},
                                           // The clock set back: truncation toward zero, minus signs.
                                           ElapsedCase{-65, "00:-01:-05"},
                                           ElapsedCase{-(3600 + 2 * 60 + 5), "-01:-02:-05"},
                                           ElapsedCase{-(25 * 3600 + 3 * 60 + 4), "-01:-03:-04"}),
                         [](const ::testing::TestParamInfo<ElapsedCase>& c) {
                             const std::int64_t s = c.param.seconds;
                             // GoogleTest names may not contain a minus sign, so -65 becomes
                             // MinusSeconds65.
                             return (s < 0 ? "MinusSeconds" : "Seconds") + std::to_string(s < 0 ? -s : s);
                         });

TEST(ElapsedFieldsSplit, NegativeDifferenceGivesNegativeFields) {
    // -9015 s splits into -2 h, leaving -1815 s, then -30 min, leaving -15 s.
    const ElapsedFields f = SplitElapsed(-(2 * 3600 + 30 * 60 + 15));
    EXPECT_EQ(f.hours, -2);
    EXPECT_EQ(f.minutes, -30);
    EXPECT_EQ(f.seconds, -15);
}

}  // namespace
}  // namespace upgrade
