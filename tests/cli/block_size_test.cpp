// kvx-flash over devices whose wTransferSize is more than the USB stack
// carries in one transfer (a page): the blocks are cut, and a device places
// block n at the pointer + (n - 2) x its own wTransferSize, so each byte
// lands where the file says only when every cut block is placed on its own.
// What is checked is the device's memory, not only the result line.
#include <gmock/gmock.h>

#include "dfulib/ascii_text.h"
#include "dfulib/dfu_file.h"
#include "flash_rig.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using dfulib::sim::BlockRule;
using ::testing::HasSubstr;

struct SizeCase {
    const char* name;
    std::uint16_t transferSize;
};

class CutBlocks : public ::testing::TestWithParam<SizeCase> {
protected:
    SimConfig Strict(const std::string& serial) const {
        SimConfig config = Device(serial);
        config.transferSize = GetParam().transferSize;
        config.blockRule = BlockRule::Strict;
        return config;
    }
};

// Every byte of each memory of the demo device.
struct Memory {
    std::uint8_t alternate;
    std::uint32_t address;
    std::size_t size;
};
const Memory kMemories[] = {{0, kFlash, 1024 * 1024}, {1, kData, 256 * 1024}, {2, kFiles, 512 * 1024}};

std::vector<std::vector<std::uint8_t>> Contents(const SimDevice& device) {
    std::vector<std::vector<std::uint8_t>> all;
    for (const Memory& m : kMemories) all.push_back(device.ReadFlash(m.alternate, m.address, m.size).value());
    return all;
}

bool Erased(const SimDevice& device, std::uint8_t alternate, std::uint32_t from, std::uint32_t to) {
    return device.ReadFlash(alternate, from, to - from) == std::vector<std::uint8_t>(to - from, 0xFF);
}

// Images off every block boundary and across sectors, on a device that holds
// other bytes (0x00): the write puts them where the file says and nothing
// beside them; verify finds them there and a changed byte at its address;
// a read-out holds what the memory holds.
TEST_P(CutBlocks, WriteVerifyAndReadPutAndFindEveryByteWhereTheFileSays) {
    FlashRig rig;
    auto device = rig.Plug(Strict("SN-B"), 1);
    const std::string file =
        rig.dir.Write("fw.dfu", Container({{0, kFlash + 0x10, 70000, 1}, {2, kFiles + 100, 9000, 2}}));

    ASSERT_EQ(rig.Run({"write", file}), 0) << rig.out.str() << rig.err.str();
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-B ok"));
    EXPECT_TRUE(Holds(*device, 0, kFlash + 0x10, 70000, 1));
    EXPECT_TRUE(Holds(*device, 2, kFiles + 100, 9000, 2));
    // The rest of each sector written into is erased: a block placed past
    // where it belonged would show here.
    EXPECT_TRUE(Erased(*device, 0, kFlash, kFlash + 0x10));
    EXPECT_TRUE(Erased(*device, 0, kFlash + 0x10 + 70000, kFlash + 0x20000));
    EXPECT_TRUE(Erased(*device, 2, kFiles, kFiles + 100));
    EXPECT_TRUE(Erased(*device, 2, kFiles + 9100, kFiles + 3 * 4096));

    rig.out.str("");
    EXPECT_EQ(rig.Run({"verify", file}), 0) << rig.out.str() << rig.err.str();
    EXPECT_THAT(rig.out.str(), HasSubstr("79000 bytes compared, all equal"));

    // A byte in the fourth cut block: found at its own address.
    const std::uint32_t changed = kFlash + 0x10 + 3 * 4096 + 7;
    const std::uint8_t other = static_cast<std::uint8_t>(device->ReadFlash(0, changed, 1).value()[0] ^ 0x5A);
    ASSERT_TRUE(device->LoadFlash(0, changed, std::span(&other, 1)));
    rig.out.str("");
    EXPECT_EQ(rig.Run({"verify", file}), 1);
    EXPECT_THAT(rig.out.str(), HasSubstr("fw.dfu image 0 differs at 0x" + ascii::Hex(changed, 8)));

    const std::string saved = rig.dir.Path("unit.dfu");
    ASSERT_EQ(rig.Run({"read", "-o", saved}), 0) << rig.err.str();
    dfulib::DfuFile read;
    std::string why;
    ASSERT_EQ(dfulib::ReadDfuFile(saved, &read, &why), dfulib::DfuFileRead::kOk) << why;
    ASSERT_EQ(read.targets.size(), 3u);
    const auto memory = Contents(*device);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(read.targets[i].elements.size(), 1u);
        EXPECT_EQ(read.targets[i].elements[0].address, kMemories[i].address);
        EXPECT_EQ(read.targets[i].elements[0].data, memory[i]);
    }
}

// A unit read out and written back to a fresh one of the same kind: the
// fresh unit's memories are the first one's, every byte.
TEST_P(CutBlocks, AReadOutWrittenBackToAFreshDeviceIsByteExact) {
    FlashRig rig;
    auto first = rig.Make(Strict("SN-R"));
    const std::string firstPath = rig.Plug(first, 1);
    ASSERT_TRUE(first->LoadFlash(0, kFlash + 0x100, Pattern(70000, 1)));
    ASSERT_TRUE(first->LoadFlash(1, kData + 4096 * 3 + 17, Pattern(9000, 2)));
    ASSERT_TRUE(first->LoadFlash(2, kFiles + 512 * 1024 - 100, Pattern(100, 3)));
    const std::string saved = rig.dir.Path("unit.dfu");
    ASSERT_EQ(rig.Run({"read", "-o", saved}), 0) << rig.err.str();

    ASSERT_TRUE(rig.bus->Unplug(firstPath));
    auto fresh = rig.Plug(Strict("SN-F"), 1);
    for (const Memory& m : kMemories) ASSERT_TRUE(fresh->LoadFlash(m.alternate, m.address, Pattern(m.size, 9)));
    ASSERT_EQ(rig.Run({"write", saved}), 0) << rig.out.str() << rig.err.str();
    EXPECT_EQ(Contents(*fresh), Contents(*first));
}

INSTANTIATE_TEST_SUITE_P(OfTheDevice, CutBlocks,
                         ::testing::Values(SizeCase{"TransferSize4097", 4097}, SizeCase{"TransferSize8192", 8192},
                                           SizeCase{"TransferSize65535", 65535}),
                         CaseName());

}  // namespace
}  // namespace kvxflash::testing
