// Files opened by their UTF-8 names, on every system: judged on what was
// opened, and said why when they cannot be read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dfulib/file_fixtures.h"
#include "platform/input_file.h"
#include "platform/utf8_path.h"

namespace platform {
namespace {

using dfulib::testing::TempDir;

TEST(Utf8Path, TakesCyrillicNamesAndGivesThemBackAsTheyWere) {
    for (const std::string name : {"Ёлка", "C-Users-Ёлка-прошивка.dfu", "plain.dfu"})
        EXPECT_EQ(Utf8Name(Utf8Path(name)), name);
    // Not UTF-8 (a lone continuation byte): taken some way, never thrown.
    EXPECT_NO_THROW(Utf8Path("\x80.dfu"));
}

TEST(InputFile, ReadsAFileWithCyrillicLettersInItsNameAndFolder) {
    TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(Utf8Path(dir.Path("Ёлка"))));
    const std::string path = dir.Write("Ёлка/прошивка.dfu", {1, 2, 3, 4, 5});
    std::string why;
    const std::unique_ptr<InputFile> file = InputFile::Open(path, &why);
    ASSERT_TRUE(file) << why;
    EXPECT_EQ(file->Size(), 5u);
    std::uint8_t bytes[8] = {};
    EXPECT_EQ(file->Read(bytes, sizeof bytes, &why), 5);
    EXPECT_EQ(bytes[4], 5);
    EXPECT_EQ(file->Read(bytes, sizeof bytes, &why), 0);
}

TEST(InputFile, RefusesWhatCannotBeReadWithTheReason) {
    TempDir dir;
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {dir.Path("none.dfu"), "cannot open: No such file or directory"},
        {dir.Path("Ёлка-нет/none.dfu"), "cannot open: No such file or directory"},
        {dir.Path(""), "cannot open: not a regular file"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(InputFile::Open(c.path, &why)) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
    }
}

}  // namespace
}  // namespace platform
