// The figures of a write add up, whatever the device held: bytes written
// and left unchanged make the image, each byte counted once however often
// it was sent; a sector erased after a refused write counts as erased and
// is said to be rewritten; the result line, the --json report and the --log
// line say the same.
#include <gmock/gmock.h>

#include "flash_rig.h"

namespace kvxflash::testing {
namespace {

using ::testing::HasSubstr;

// Two 16 KiB sectors, 0x08000000 and 0x08004000, whole.
constexpr std::size_t kImage = 32 * 1024;
constexpr std::uint8_t kSeed = 21;

struct FiguresCase {
    const char* name;
    std::uint8_t fill;   // the flash at power-up
    bool programOnce;    // one write per byte between erases (SimConfig::programOnce)
    // What else it holds, through LoadFlash (programmed, for programOnce).
    std::function<void(SimDevice&, const std::vector<std::uint8_t>& image)> prepare;
    std::uint64_t written;
    std::uint32_t erased, rewritten, unchanged, blank;
    const char* figures;  // on the result line
    const char* writePass;  // the write pass's own figures, on its line
};

void PrintTo(const FiguresCase& c, std::ostream* os) { *os << c.name; }

class FlashFigures : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(FlashFigures, AddUpToTheImageAndAgreeInEveryRecord) {
    const FiguresCase& c = GetParam();
    FlashRig rig;
    SimConfig config = Device("SN-F");
    config.fill = c.fill;
    config.programOnce = c.programOnce;
    auto device = rig.Plug(config, 1);
    const std::vector<std::uint8_t> image = Pattern(kImage, kSeed);
    if (c.prepare) c.prepare(*device, image);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, kImage, kSeed}}));
    const std::string json = rig.dir.Path("report.json");
    const std::string log = rig.dir.Path("run.log");

    ASSERT_EQ(rig.Run({"write", "--json", json, "--log", log, file}), 0) << rig.out.str();
    EXPECT_TRUE(Holds(*device, 0, kFlash, kImage, kSeed));
    EXPECT_EQ(device->ErasedSectors().size(), c.erased);
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-F ok "));
    EXPECT_THAT(rig.out.str(), HasSubstr(std::string(" s: ") + c.figures + "\n"));
    EXPECT_THAT(rig.out.str(), HasSubstr(std::string("f.dfu write: done: ") + c.writePass + "\n"));

    const nlohmann::json report = FlashRig::ReadJson(json)["devices"][0];
    const nlohmann::json file0 = report["files"][0];
    const nlohmann::json line = nlohmann::json::parse(ReadText(log));
    for (const auto& [record, unchanged] : {std::pair{report, "unchanged"}, std::pair{file0, "unchanged"},
                                            std::pair{line, "skipped"}}) {
        SCOPED_TRACE(record.dump());
        const std::string bytesUnchanged = std::string("bytes_") + unchanged;
        EXPECT_EQ(record["bytes"], kImage);
        EXPECT_EQ(record["bytes_written"].get<std::uint64_t>() + record[bytesUnchanged].get<std::uint64_t>(), kImage);
        EXPECT_EQ(record["bytes_written"], c.written);
        EXPECT_EQ(record["bytes_verified"], c.written);
        EXPECT_EQ(record["sectors_erased"], c.erased);
        EXPECT_EQ(record["sectors_rewritten"], c.rewritten);
        EXPECT_EQ(record[std::string("sectors_") + unchanged], c.unchanged);
        EXPECT_EQ(record["sectors_blank"], c.blank);
    }
    EXPECT_EQ(c.erased + c.unchanged + c.blank, 2u) << "every sector the image touches, once";
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashFigures,
    ::testing::Values(
        FiguresCase{"Blank", 0xFF, false, {}, kImage, 0, 0, 0, 2,
                    "32768 bytes written, 0 unchanged, 32768 verified; 0 sectors erased, 0 unchanged, 2 found blank",
                    "32768 bytes written, 0 unchanged, 32768 verified"},
        FiguresCase{"Used", 0x00, false, {}, kImage, 2, 0, 0, 0,
                    "32768 bytes written, 0 unchanged, 32768 verified; 2 sectors erased, 0 unchanged",
                    "32768 bytes written, 0 unchanged, 32768 verified"},
        FiguresCase{"Unchanged", 0x00, false,
                    [](SimDevice& d, const std::vector<std::uint8_t>& image) { ASSERT_TRUE(d.LoadFlash(0, kFlash, image)); },
                    0, 0, 0, 2, 0, "0 bytes written, 32768 unchanged, 0 verified; 0 sectors erased, 2 unchanged",
                    "0 bytes written, 32768 unchanged, 0 verified"},
        // A run cut after the first half of sector 0: that half is held,
        // the other half blank; sector 1 holds other data.
        FiguresCase{"Resume", 0x00, false,
                    [](SimDevice& d, const std::vector<std::uint8_t>& image) {
                        std::vector<std::uint8_t> half(image.begin(), image.begin() + 8 * 1024);
                        half.resize(16 * 1024, 0xFF);
                        ASSERT_TRUE(d.LoadFlash(0, kFlash, half));
                    },
                    24 * 1024, 1, 0, 0, 1,
                    "24576 bytes written, 8192 unchanged, 24576 verified; 1 sectors erased, 0 unchanged, 1 found blank",
                    "24576 bytes written, 8192 unchanged, 24576 verified"},
        // Flash that takes one write per byte: sector 0 holds the image but
        // for its first block, which is erased, and its last, which an
        // earlier version programmed with 0xFF. The first block is written,
        // the last refused; the sector is erased and written whole, and its
        // first block counts once.
        FiguresCase{"Rewrite", 0xFF, true,
                    [](SimDevice& d, const std::vector<std::uint8_t>& image) {
                        const auto at = [&](std::size_t offset) { return image.begin() + static_cast<std::ptrdiff_t>(offset); };
                        ASSERT_TRUE(d.LoadFlash(0, kFlash + 2048, std::vector<std::uint8_t>(at(2048), at(14 * 1024))));
                        ASSERT_TRUE(d.LoadFlash(0, kFlash + 14 * 1024, std::vector<std::uint8_t>(2048, 0xFF)));
                    },
                    kImage, 1, 1, 0, 1,
                    "32768 bytes written, 0 unchanged, 32768 verified; 1 sectors erased (1 rewritten after a refused "
                    "write), 0 unchanged, 1 found blank",
                    "32768 bytes written, 0 unchanged, 32768 verified; 1 sector erased and written again after a "
                    "refused write"}),
    CaseName());

}  // namespace
}  // namespace kvxflash::testing
