// Files for the partitions of plain DFU devices: raw, or with a DFU suffix,
// read as a stream and judged on the suffix's length and CRC.
#include <gtest/gtest.h>

#include "support/table_rows.h"

#include <cstdlib>

#include "dfulib/file_fixtures.h"
#include "dfulib/plain_file.h"

namespace dfulib::testing {
namespace {

using table_rows::PrintTo;

// `payload` followed by a suffix of `length` bytes (extra bytes first, as
// tools that carry more put them), with a sound CRC.
std::vector<std::uint8_t> Suffixed(std::vector<std::uint8_t> payload, std::uint8_t length = 16,
                                   std::uint16_t vid = 0x1209, std::uint16_t pid = 0x2F00) {
    payload.insert(payload.end(), length - 16u, 0xA5);
    const std::uint8_t fields[12] = {0x00, 0x22, static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                                     static_cast<std::uint8_t>(vid), static_cast<std::uint8_t>(vid >> 8), 0x10, 0x01,
                                     'U', 'F', 'D', length};
    payload.insert(payload.end(), std::begin(fields), std::end(fields));
    payload.insert(payload.end(), 4, 0);
    FixCrc(payload);
    return payload;
}

struct FileCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t payload;       // 0: refused
    const char* refusal = "";    // part of the sentence
    std::uint16_t vid = 0xFFFF;
    bool dfuse = false;
};

class PlainFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(PlainFiles, AreReadAsTheirSuffixSays) {
    const FileCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Write("image.bin", c.bytes);
    PlainFile file;
    std::string why;
    std::uint64_t seen = 0;
    const bool read = ReadPlainFile(path, &file, &why, [&](std::span<const std::uint8_t> b) { seen += b.size(); });
    if (c.payload == 0) {
        EXPECT_FALSE(read);
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        return;
    }
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(seen, c.bytes.size());
    EXPECT_EQ(file.dfuse, c.dfuse);
    if (c.dfuse) return;  // judged by the container reader
    EXPECT_EQ(file.payloadSize, c.payload);
    EXPECT_EQ(file.payloadCrc, DfuCrc(std::span(c.bytes).first(c.payload)));
    EXPECT_EQ(file.idVendor, c.vid);
}

std::vector<std::uint8_t> BadCrc() {
    std::vector<std::uint8_t> b = Suffixed(Pattern(100, 1));
    b[3] ^= 1;
    return b;
}
std::vector<std::uint8_t> ShortLength() {
    std::vector<std::uint8_t> b = Suffixed(Pattern(100, 1));
    b[b.size() - 5] = 12;
    FixCrc(b);
    return b;
}
std::vector<std::uint8_t> DfuSe() {
    DfuFile f;
    f.targets.push_back({0, false, "", {Element(0x08000000, 64, 3)}});
    return BuildDfuFile(f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainFiles,
    ::testing::Values(FileCase{"Raw", Pattern(5000, 2), 5000},
                      // Large enough that the suffix straddles the reader's chunks.
                      FileCase{"Suffixed", Suffixed(Pattern((1 << 20) + 7, 4)), (1 << 20) + 7, "", 0x1209},
                      FileCase{"LongSuffixStrippedWhole", Suffixed(Pattern(300, 5), 40), 300, "", 0x1209},
                      FileCase{"BadCrc", BadCrc(), 0, "CRC"},
                      FileCase{"SuffixLengthBelow16", ShortLength(), 0, "bLength 12"},
                      FileCase{"SuffixOnly", Suffixed({}), 0, "no data"},
                      FileCase{"Empty", {}, 0, "empty"},
                      FileCase{"DfuSeContainer", DfuSe(), DfuSe().size() - 16, "", 0xFFFF, true}),
    table_rows::ByName());

// dfu-suffix (dfu-util) is another writer: what it appends, we strip.
TEST(PlainFiles, ASuffixThatDfuSuffixAddsIsRead) {
    if (std::system("command -v dfu-suffix >/dev/null 2>&1") != 0) GTEST_SKIP() << "dfu-suffix is not installed";
    TempDir dir;
    const std::vector<std::uint8_t> payload = Pattern(3000, 9);
    const std::string path = dir.Write("app.bin", payload);
    ASSERT_EQ(std::system(("dfu-suffix -v 1209 -p 2f00 -d 0x0100 -S 0x0100 -a " + path + " >/dev/null 2>&1").c_str()), 0);
    PlainFile file;
    std::string why;
    ASSERT_TRUE(ReadPlainFile(path, &file, &why)) << why;
    EXPECT_TRUE(file.hasSuffix);
    EXPECT_EQ(file.payloadSize, payload.size());
    EXPECT_EQ(file.payloadCrc, DfuCrc(payload));
    EXPECT_EQ(file.idVendor, 0x1209);
    EXPECT_EQ(file.idProduct, 0x2F00);
    EXPECT_EQ(file.bcdDFU, 0x0100);
}

}  // namespace
}  // namespace dfulib::testing
