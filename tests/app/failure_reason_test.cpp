// The reason line in the window's language: a failure's kind chooses the
// text, its values fill the named placeholders, and nothing else of the
// text is ever interpreted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "upgrade/failure_reason.h"

using dfulib::Failure;
using dfulib::FailureDetail;
using dfulib::FailureKind;

namespace {

std::optional<std::string> OnlyAddress(std::string_view name) {
    if (name == "address") return std::string("0x08000000");
    return std::nullopt;
}

TEST(FillPlaceholders, KnownNamesOnlyEveryOtherBraceAsTyped) {
    struct Case {
        const char* pattern;
        const char* filled;
    };
    const Case cases[] = {
        {"at {address}.", "at 0x08000000."},
        {"{address}{address}", "0x080000000x08000000"},
        {"{unknown} {address}", "{unknown} 0x08000000"},
        {"{ADDRESS}", "{ADDRESS}"},
        {"{}", "{}"},
        {"{address", "{address"},
        {"address}", "address}"},
        {"{{address}}", "{0x08000000}"},
        {"%s %n %08X {address}", "%s %n %08X 0x08000000"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(upgrade::FillPlaceholders(c.pattern, OnlyAddress), c.filled) << c.pattern;
}

TEST(FailureReason, OtherNoneAndKindsWithoutTextKeepTheLibrarysSentence) {
    upgrade::FailureTexts texts;
    texts[FailureKind::Mismatch] = "MISMATCH";
    texts[FailureKind::Other] = "never used";
    EXPECT_EQ(upgrade::FailureReason(Failure{FailureKind::None, "stale"}, texts), "");
    EXPECT_EQ(upgrade::FailureReason(Failure{FailureKind::Other, "I/O error"}, texts), "I/O error");
    EXPECT_EQ(upgrade::FailureReason(Failure{FailureKind::Locked, "read-protected"}, texts), "read-protected");
    EXPECT_EQ(upgrade::FailureReason(Failure{FailureKind::Mismatch, "verification failed"}, texts), "MISMATCH");
}

TEST(FailureReason, ValuesAreFormattedAsTheirPlaceholdersSay) {
    upgrade::FailureTexts texts;
    texts[FailureKind::Refused] = "{address} {expected} {read} {status} {state} {file}";
    FailureDetail all;
    all.address = 0x1A;
    all.expected = 0x5;
    all.read = 0xFF;
    all.status = 0x0A;  // errFIRMWARE
    all.state = 10;
    all.file = "firm.dfu";
    EXPECT_EQ(upgrade::FailureReason(Failure{FailureKind::Refused, "s", all}, texts),
              "0x0000001A 0x05 0xFF errFIRMWARE 10 firm.dfu");
    // A status past the named ones is its number; a value the failure does
    // not carry leaves its placeholder as typed.
    FailureDetail some;
    some.status = 0x20;
    EXPECT_EQ(upgrade::FailureReason(Failure{FailureKind::Refused, "s", some}, texts),
              "{address} {expected} {read} 0x20 {state} {file}");
}

}  // namespace
