// Windows only: the command line split and turned into UTF-8 as the programs
// take it, and the sentences of Windows' error codes.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/windows_text.h"

namespace platform {
namespace {

TEST(Utf8Arguments, SplitTheWideCommandLineAsWindowsDoesAndKeepEveryLetter) {
    const struct {
        const wchar_t* line;
        std::vector<std::string> arguments;
    } cases[] = {
        {L"kvx-flash.exe", {}},
        {L"kvx-flash.exe write C:\\Users\\Ёлка\\firm.dfu",
         {"write", "C:\\Users\\Ёлка\\firm.dfu"}},
        {L"\"C:\\Program Files\\kvx\\kvx-flash.exe\" --json \"C:\\Отчёты за май\\r.json\" f.dfu",
         {"--json", "C:\\Отчёты за май\\r.json", "f.dfu"}},
        // Backslashes count only before a quote; \" is a quote in the argument.
        {L"dfufile.exe build --target 0 \"say \\\"hi\\\"\" a\\\\b", {"build", "--target", "0", "say \"hi\"", "a\\\\b"}},
        // Beyond the basic plane: a surrogate pair becomes one 4-byte letter.
        {L"dfufile.exe show \U0001F600.dfu", {"show", "\xF0\x9F\x98\x80.dfu"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8Arguments(c.line), c.arguments);
}

TEST(Utf8, RoundTripsThroughWideAndReplacesALoneSurrogate) {
    EXPECT_EQ(Utf8(Wide("Ёлка/прошивка.dfu")), "Ёлка/прошивка.dfu");
    EXPECT_EQ(Wide("Ёлка"), L"Ёлка");
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    EXPECT_EQ(Utf8(lone), "a\xEF\xBF\xBD" "b");
}

TEST(ErrorText, CommonFileErrorsReadAsOnPosixAndOthersAsWindowsSaysThem) {
    EXPECT_EQ(ErrorText(ERROR_FILE_NOT_FOUND), "No such file or directory");
    EXPECT_EQ(ErrorText(ERROR_PATH_NOT_FOUND), "No such file or directory");
    EXPECT_EQ(ErrorText(ERROR_ACCESS_DENIED), "Permission denied");
    EXPECT_EQ(ErrorText(ERROR_DISK_FULL), "No space left on device");
    EXPECT_EQ(ErrorText(ERROR_FILE_EXISTS), "File exists");
    // The system's own message, as a clause: no full stop, no line break.
    const std::string other = ErrorText(ERROR_INVALID_FUNCTION);
    ASSERT_FALSE(other.empty());
    EXPECT_NE(other.back(), '.');
    EXPECT_EQ(other.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace platform
