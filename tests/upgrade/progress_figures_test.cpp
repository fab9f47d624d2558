#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upgrade/progress_figures.h"
#include "upgrade/run_order.h"

namespace upgrade {
namespace {

constexpr dfulib::ImageHandle A = 0x101, B = 0x102, C = 0x103;

struct StepCase {
    ImageSlots slots;
    dfulib::ImageHandle current;
    PassSteps expected;
};

class StepNumbers : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepNumbers, CountLoadedSlotsBeforeTheCurrentOne) {
    const StepCase& t = GetParam();
    const PassSteps s = CountPassSteps(t.slots, t.current);
    EXPECT_EQ(s.erase, t.expected.erase);
    EXPECT_EQ(s.write, t.expected.write);
    EXPECT_EQ(s.total, t.expected.total);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StepNumbers,
    ::testing::Values(StepCase{{0, 0, C}, C, {1, 2, 2}}, StepCase{{0, B, 0}, B, {1, 2, 2}},
                      StepCase{{A, 0, 0}, A, {1, 2, 2}}, StepCase{{A, B, C}, A, {1, 2, 6}},
                      StepCase{{A, B, C}, B, {3, 4, 6}}, StepCase{{A, B, C}, C, {5, 6, 6}},
                      StepCase{{0, B, C}, B, {1, 2, 4}}, StepCase{{0, B, C}, C, {3, 4, 4}},
                      StepCase{{A, 0, C}, A, {1, 2, 4}}, StepCase{{A, 0, C}, C, {3, 4, 4}},
                      StepCase{{A, B, 0}, B, {3, 4, 4}}));

// Walks a whole run through the first-slot and next-slot rules.
std::vector<int> Visit(const ImageSlots& slots) {
    std::vector<int> order;
    for (int s = FirstLoadedSlot(slots); s != kNoSlot && order.size() < 4;
         s = NextSlot(slots, slots[static_cast<std::size_t>(s)]))
        order.push_back(s);
    return order;
}

TEST(RunOrder, VisitsTheLoadedSlotsInAscendingOrder) {
    EXPECT_EQ(Visit({A, B, C}), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(Visit({A, B, 0}), (std::vector<int>{0, 1}));
    EXPECT_EQ(Visit({A, 0, C}), (std::vector<int>{0, 2}));
    EXPECT_EQ(Visit({0, B, C}), (std::vector<int>{1, 2}));
    EXPECT_EQ(Visit({A, 0, 0}), (std::vector<int>{0}));
    EXPECT_EQ(Visit({0, B, 0}), (std::vector<int>{1}));
    EXPECT_EQ(Visit({0, 0, C}), (std::vector<int>{2}));
    EXPECT_EQ(Visit({0, 0, 0}), (std::vector<int>{}));
}

TEST(RunOrder, PauseEndsAtItsTickModulo32Bits) {
    EXPECT_FALSE(PauseOver(999, 1000));
    EXPECT_TRUE(PauseOver(1000, 1000));
    EXPECT_TRUE(PauseOver(1300, 1000));
    // The end wrapped past 2^32 while the tick count has not yet.
    EXPECT_FALSE(PauseOver(0xFFFFFF00u, 0x000002E8u));
    EXPECT_FALSE(PauseOver(0x0000002Cu, 0x000002E8u));
    EXPECT_TRUE(PauseOver(0x000002E8u, 0x000002E8u));
    // The tick count wrapped during the pause, past an end that did not.
    EXPECT_TRUE(PauseOver(0x000000B0u, 0xFFFFFFE8u));
}

struct TransferCase {
    std::uint32_t size;
    std::uint8_t percent;
    const char* line;
};

class TransferLines : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferLines, AreExactQuotientsRoundedDown) {
    const TransferCase& t = GetParam();
    EXPECT_EQ(TransferLine(TransferredSoFar(t.size, t.percent)), t.line);
}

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
                      TransferCase{0, 100, "0 KB(0 Bytes) of 0 KB(0 Bytes)"}));

TEST(TransferLines, TotalLineCountsNothingYet) {
    EXPECT_EQ(TransferTotalLine(3000), "0 KB(0 Bytes) of 2 KB(3000 Bytes)");
    EXPECT_EQ(TransferTotalLine(0xFFFFFFFFu), "0 KB(0 Bytes) of 4194303 KB(4294967295 Bytes)");
}

struct ElapsedCase {
    std::int64_t seconds;
    const char* text;
};

class ElapsedTexts : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedTexts, ShowHoursModulo24AndSignedFields) { EXPECT_EQ(ElapsedText(GetParam().seconds), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Durations, ElapsedTexts,
                         ::testing::Values(ElapsedCase{0, "00:00:00"}, ElapsedCase{59, "00:00:59"},
                                           ElapsedCase{3661, "01:01:01"}, ElapsedCase{86399, "23:59:59"},
                                           ElapsedCase{86400, "00:00:00"},
                                           ElapsedCase{25 * 3600 + 3 * 60 + 4, "01:03:04"},
                                           // The clock set back: truncation toward zero, minus signs.
                                           ElapsedCase{-65, "00:-01:-05"},
                                           ElapsedCase{-(3600 + 2 * 60 + 5), "-01:-02:-05"},
                                           ElapsedCase{-(25 * 3600 + 3 * 60 + 4), "-01:-03:-04"}));

TEST(ElapsedFieldsSplit, NegativeDifferenceGivesNegativeFields) {
    const ElapsedFields f = SplitElapsed(-(2 * 3600 + 30 * 60 + 15));
    EXPECT_EQ(f.hours, -2);
    EXPECT_EQ(f.minutes, -30);
    EXPECT_EQ(f.seconds, -15);
}

}  // namespace
}  // namespace upgrade
