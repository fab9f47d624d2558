/*
 * Feeds memory layout strings to ParseMemoryLayout and checks the sectors it yields or the
 * sentence it refuses them with. Parsed sectors are reduced to a small comparable struct, so a
 * whole layout is compared with one list and printed readably on a mismatch. Accepted strings
 * cover several blocks, units, type letters and overlong names. Refused ones are compared by full
 * sentence, including the offset at which reading stopped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dfulib/memory_layout.h"
#include "dfulib/file_fixtures.h"

namespace dfulib {
namespace {

struct Sector {
    std::uint32_t start;
    std::uint32_t size;
    std::uint8_t flags;
    // Memberwise comparison, which the comparison of whole vectors rests on.
    bool operator==(const Sector&) const = default;
};

std::vector<Sector> Simple(const std::vector<MemorySector>& sectors) {
    std::vector<Sector> out;
    for (const MemorySector& s : sectors) out.push_back({s.StartAddress, s.Size, s.TypeFlags});
    return out;
}

// GoogleTest finds this by argument lookup when a comparison fails. The flags are widened to int
// because a std::uint8_t would be printed as a character.
void PrintTo(const Sector& s, std::ostream* os) {
    *os << std::hex << "{0x" << s.start << ", 0x" << s.size << ", " << int{s.flags} << "}";
}

TEST(MemoryLayout, ReadsTheFlashOfTheDevices) {
    MemoryLayout layout;
    std::string why;
    ASSERT_TRUE(ParseMemoryLayout(testing::kFlashLayout, &layout, &why)) << why;
    EXPECT_EQ(layout.name, "Internal Flash  ");
    std::vector<Sector> expected;
    // Four sectors of 16 KiB end at 0x08010000, one of 64 KiB ends at 0x08020000, and seven of 128
    // KiB end at 0x08100000: twelve sectors, 1 MiB without a gap. The type letter gives flags 7.
    for (std::uint32_t i = 0; i < 4; ++i) expected.push_back({0x08000000 + i * 0x4000, 0x4000, 7});
    expected.push_back({0x08010000, 0x10000, 7});
    for (std::uint32_t i = 0; i < 7; ++i) expected.push_back({0x08020000 + i * 0x20000, 0x20000, 7});
    EXPECT_EQ(Simple(layout.sectors), expected);
}

TEST(MemoryLayout, ReadsSeveralBlocksUnitsAndTypes) {
    MemoryLayout layout;
    std::string why;
    // Groups after a comma continue where the last one ended: 2 x 1 MiB from 0x90000000 puts the
    // 512-byte sector at 0x90200000. A space as unit means bytes, 016 is read as decimal 16, and
    // letters a, c, e and g give 1, 3, 5 and 7. The last block ends exactly at 4 GiB, which is
    // still allowed.
    ASSERT_TRUE(ParseMemoryLayout("@Mixed/0x90000000/2*1Ma,1*512 c/0x1FFFC000/01*016 e/0xFFFF0000/1*64Kg  ", &layout,
                                  &why))
        << why;
    EXPECT_EQ(layout.name, "Mixed");
    EXPECT_EQ(Simple(layout.sectors), (std::vector<Sector>{{0x90000000, 0x100000, 1},
                                                           {0x90100000, 0x100000, 1},
                                                           {0x90200000, 512, 3},
                                                           {0x1FFFC000, 16, 5},
                                                           {0xFFFF0000, 0x10000, 7}}));
}

TEST(MemoryLayout, CutsAnOverlongNameToTheMapField) {
    MemoryLayout layout;
    std::string why;
    const std::string ascii(300, 'N');
    ASSERT_TRUE(ParseMemoryLayout("@" + ascii + "/0x0/1*1Kg", &layout, &why)) << why;
    EXPECT_EQ(layout.name, ascii.substr(0, kMaxLayoutNameBytes));
    // The cut concerns the name alone; the address and sectors behind it must still be read.
    ASSERT_EQ(layout.sectors.size(), 1u);

    // "\xD0\x96" is one character across bytes 258 and 259: it goes whole.
    const std::string utf8 = std::string(258, 'N') + "\xD0\x96" + "tail";
    ASSERT_TRUE(ParseMemoryLayout("@" + utf8 + "/0x0/1*1Kg", &layout, &why)) << why;
    EXPECT_EQ(layout.name, std::string(258, 'N'));
}

struct Hostile {
    std::string text;
    std::string reason;
};

TEST(MemoryLayout, RefusesHostileStringsSayingWhatItExpectedAndFound) {
    // Offsets count from 0 at the '@'. Several cases sit just past a limit: 4096 M is 4294967296,
    // one more than 32 bits hold, and 2047 MiB from 0x80000000 ends at 0xFFF00000, leaving 1 MiB
    // where 2 are asked for.
    const Hostile cases[] = {
        {"", "'@' opening the name, found the end of the string"},
        {"Internal/0x0/1*1Kg", "'@' opening the name, found 'I' at offset 0"},
        {"@Flash", "'/' closing the name, found the end of the string"},
        {"@F/08000000/1*1Kg", "'0x' starting an address, found '8' at offset 4"},
        {"@F/0x/1*1Kg", "a hexadecimal address, found '/' at offset 5"},
        {"@F/0x123456789/1*1Kg", "a hexadecimal address of at most 8 digits, found more at offset 5"},
        {"@F/0x08000000/", "a sector count, found the end of the string"},
        {"@F/0x08000000/12345678901*1Kg", "a sector count of at most 10 digits, found more at offset 14"},
        {"@F/0x08000000/4294967296*1Kg", "a sector count of at most 65536, found 4294967296 at offset 14"},
        {"@F/0x00000000/65536*1 g,1*1 g", "at most 65536 sectors in all, found 1 more at offset 24"},
        {"@F/0x0/1*9999999999Mg", "a sector size of at most 4294967295, found 9999999999 at offset 9"},
        {"@F/0x0/1*4096Mg", "a sector size of 1 byte to 4 GiB - 1, found 4294967296 bytes at offset 7"},
        {"@F/0x0/1*0Kg", "a sector size of 1 byte to 4 GiB - 1, found 0 bytes at offset 7"},
        {"@F/0xFFFF0000/2*64Kg",
         "sectors within the 4 GiB address space, found 2 x 65536 bytes from 0xFFFF0000 at offset 14"},
        {"@F/0x80000000/1*2047Mg,1*2Mg",
         "sectors within the 4 GiB address space, found 1 x 2097152 bytes from 0xFFF00000 at offset 23"},
        {"@F/0x0/1*16Xg", "a unit (' ', 'K' or 'M'), found 'X' at offset 11"},
        {"@F/0x0/1*16Kz", "a type letter 'a' to 'g', found 'z' at offset 12"},
        {"@F/0x0/1*16K", "a type letter 'a' to 'g', found the end of the string"},
        {std::string("@F/0x0/1*16K\x01", 13), "a type letter 'a' to 'g', found byte 0x01 at offset 12"},
        {"@F/0x0/1*16Kg;", "',' or '/' or the end of the string, found ';' at offset 13"},
        {"@F/0x0/1*16Kg,", "a sector count, found the end of the string"},
        {"@F/0x0/1*16Kg/", "'0x' starting an address, found the end of the string"},
        {"@F/0x08000000/2*16Kg/0x08004000/1*16Ka",
         "sectors that do not overlap, found 0x08004000 (16384 bytes) and 0x08004000"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryLayout layout;
        std::string why;
        EXPECT_FALSE(ParseMemoryLayout(c.text, &layout, &why));
        // The prefix is shared by the refusals, so the table holds just the part that varies.
        // Comparing the full sentence pins the offset too.
        EXPECT_EQ(why, "memory layout: expected " + c.reason);
    }
}

}  // namespace
}  // namespace dfulib
