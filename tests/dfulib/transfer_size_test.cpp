// Blocks no larger than the USB stack carries: a device that offers a larger
// wTransferSize is written and read in blocks of the backend's limit, each
// such block sent as block 2 after an address command of its own, since the
// device places block n by its own wTransferSize. Every case runs on a
// device of each placement rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "dfulib/block_walk.h"
#include "dfulib/device_info.h"
#include "dfulib/file_fixtures.h"
#include "dfulib/sim_rig.h"

namespace dfulib {
namespace {

using simtest::SimRig;
using sim::BlockRule;
using sim::SimConfig;

// Runs that span several blocks of any size in the table, one of them
// starting off a block boundary and crossing sectors.
std::vector<ImageElement> Elements() {
    return {testing::Element(0x08000000, 70000, 1), testing::Element(0x08020010, 20000, 3),
            testing::Element(0x08040000, 130, 4)};
}

struct SizeCase {
    std::uint16_t offered;    // the device's wTransferSize
    std::size_t carried;      // the backend's limit
    std::uint16_t used;       // the block size the passes must use
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.offered << " over " << c.carried; }

class BlockSizes : public ::testing::TestWithParam<std::tuple<SizeCase, BlockRule>> {};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<SizeCase, BlockRule>>& info) {
    const auto& [c, rule] = info.param;
    return std::to_string(c.offered) + "Over" + std::to_string(c.carried) + sim::NameOf(rule);
}

// The data DNLOADs and UPLOADs (blocks >= 2) in the log.
std::vector<sim::SimRequest> DataBlocks(const std::vector<sim::SimRequest>& log) {
    std::vector<sim::SimRequest> blocks;
    for (const sim::SimRequest& r : log)
        if ((r.bRequest == kDfuDnload || r.bRequest == kDfuUpload) && r.wValue >= 2 && r.wLength > 0)
            blocks.push_back(r);
    return blocks;
}

TEST_P(BlockSizes, AWriteAndItsReadBackFollowTheSizeTheBackendCarries) {
    const auto& [c, rule] = GetParam();
    SimConfig config = SimConfig::Ostrel();
    config.transferSize = c.offered;
    config.blockRule = rule;
    config.fill = 0x5A;
    SimRig rig(config, sim::SimClock::Mode::Instant, 1, {2, 1}, c.carried);
    MemoryMap* map = rig.Map();
    ASSERT_NE(map, nullptr);
    ImageHandle image = rig.library->images().Add(Image{0, false, "", Elements(), {}});
    ImageHandle erase = rig.Filtered(image, map[0], kOperationErase);
    ImageHandle write = rig.Filtered(image, map[0], kOperationUpgrade);
    rig.device->ClearLog();

    const OperationContext erased = rig.Run(rig.Record(kOperationErase, erase));
    ASSERT_EQ(+erased.ErrorCode, kResultOk);
    const OperationContext written = rig.Run(rig.Record(kOperationUpgrade, write));
    ASSERT_EQ(+written.ErrorCode, kResultOk);
    EXPECT_EQ(written.Percent, 100);
    EXPECT_EQ(+written.TransferSize, c.offered);  // the record keeps what the device offers

    for (const ImageElement& e : Elements())
        EXPECT_EQ(rig.device->ReadFlash(0, e.address, e.data.size()), e.data) << std::hex << e.address;
    // Bytes of the touched sectors that no element covers are erased; a
    // block written one block too far would have landed on them.
    constexpr std::uint32_t kGap = 0x08020010 - (0x08000000 + 70000);
    EXPECT_EQ(rig.device->ReadFlash(0, 0x08000000 + 70000, kGap), std::vector<std::uint8_t>(kGap, 0xFF));

    const std::vector<sim::SimRequest> blocks = DataBlocks(rig.device->Log());
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(std::max_element(blocks.begin(), blocks.end(),
                               [](const auto& a, const auto& b) { return a.wLength < b.wLength; })
                  ->wLength,
              c.used);
    // Whatever rule the device counts by, a block shorter than its size is
    // placed only as block 2; blocks of its size keep their numbering.
    for (const sim::SimRequest& b : blocks) {
        if (b.wLength < c.offered) {
            EXPECT_EQ(b.wValue, 2) << sim::Describe(b);
        }
    }
    const bool numbered = std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.wValue > 2; });
    EXPECT_EQ(numbered, c.used == c.offered);
    // The write was verified by reading it back (UPLOAD), not only sent.
    EXPECT_GT(rig.device->Stats().uploadBytes, 0u);

    const auto limited = std::count_if(rig.diagnostics.begin(), rig.diagnostics.end(), [](const std::string& d) {
        return d.find("transfer size limited to") != std::string::npos;
    });
    if (c.used < c.offered) {
        EXPECT_EQ(limited, 2);  // once per pass
        EXPECT_TRUE(rig.Diagnosed("transfer size limited to " + std::to_string(c.used) + " bytes (the device offers " +
                                  std::to_string(c.offered) + ")"));
    } else {
        EXPECT_EQ(limited, 0);
    }

    rig.library->DFUFILES_DestroyImage(&write);
    rig.library->DFUFILES_DestroyImage(&erase);
    rig.library->DFUFILES_DestroyImage(&image);
    rig.library->DFUPRT_DestroyMapping(&map);
}

INSTANTIATE_TEST_SUITE_P(OfDeviceAndBackend, BlockSizes,
                         ::testing::Combine(::testing::Values(SizeCase{4097, kUsbfsControlLimit, 4096},
                                                              SizeCase{8192, kUsbfsControlLimit, 4096},
                                                              SizeCase{65535, kUsbfsControlLimit, 4096},
                                                              SizeCase{4096, kUsbfsControlLimit, 4096},
                                                              SizeCase{8192, 65535, 8192}),
                                            ::testing::Values(BlockRule::Strict, BlockRule::Lenient)),
                         CaseName);

// Where the blocks of one stretch go: (offset, length, block number), an
// address command before each block 2.
struct WalkCase {
    const char* name;
    std::size_t size;
    std::uint16_t device;
    std::uint16_t carried;
    std::vector<std::array<std::size_t, 3>> blocks;
};

TEST(BlockWalk, OnlyBlocksOfTheDevicesOwnSizeFollowOnePointer) {
    const WalkCase cases[] = {
        {"whole blocks, short last", 6000, 2048, 2048, {{0, 2048, 2}, {2048, 2048, 3}, {4096, 1904, 2}}},
        {"whole blocks only", 4096, 2048, 2048, {{0, 2048, 2}, {2048, 2048, 3}}},
        {"one short block", 1000, 2048, 2048, {{0, 1000, 2}}},
        {"cut to a page", 9000, 4097, 4096, {{0, 4096, 2}, {4096, 4096, 2}, {8192, 808, 2}}},
        {"cut far below", 8193, 65535, 4096, {{0, 4096, 2}, {4096, 4096, 2}, {8192, 1, 2}}},
        {"nothing", 0, 2048, 2048, {}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::array<std::size_t, 3>> walked;
        for (BlockWalk b(0x08000010, c.size, c.device, c.carried); b.More(); b.Next()) {
            EXPECT_EQ(b.address(), 0x08000010 + b.offset());
            EXPECT_EQ(b.setsPointer(), b.number() == 2);
            walked.push_back({b.offset(), b.length(), b.number()});
        }
        EXPECT_EQ(walked, c.blocks);
    }
}

// Block numbers end at 0xFFFF: the next block starts again at a pointer.
TEST(BlockWalk, AfterBlock0xFFFFTheNumberingStartsAgainAtAPointer) {
    BlockWalk b(0, 0x10000 + 5, 1, 1);
    for (std::size_t i = 0; i < 0xFFFF - 2; ++i) b.Next();
    EXPECT_EQ(b.number(), 0xFFFF);
    EXPECT_FALSE(b.setsPointer());
    b.Next();
    EXPECT_EQ(b.number(), 2);
    EXPECT_TRUE(b.setsPointer());
    EXPECT_EQ(b.address(), 0xFFFEu);
}

TEST(BlockSizes, TheListingReadsTheSizeAPassWouldUse) {
    SimConfig config = SimConfig::Ostrel();
    config.transferSize = 65535;
    SimRig rig(config);
    sim::SimBackend backend(rig.simBus, rig.clock);
    DeviceInfo info;
    Failure failure;
    ASSERT_TRUE(ReadDeviceInfo(backend, rig.path, &info, &failure)) << failure.sentence;
    EXPECT_EQ(+info.dfu.functional.wTransferSize, 65535);  // by value: the record is packed
    EXPECT_EQ(info.usableTransferSize, 4096);
}

// usbfs refuses a control transfer with more data than a page before the
// device sees it; the simulated backend does the same at its own limit.
TEST(SimBackendLimit, AnOversizeControlTransferFailsWithoutReachingTheDevice) {
    struct Case {
        std::size_t carried;
        std::size_t bytes;
        UsbStatus out;  // a DNLOAD of that many bytes to the address command's block
    };
    const Case cases[] = {
        {kUsbfsControlLimit, 4097, UsbStatus::Failed},
        {kUsbfsControlLimit, 65535, UsbStatus::Failed},
        {kUsbfsControlLimit, 4096, UsbStatus::Ok},
        {8192, 8192, UsbStatus::Ok},
        {8192, 8193, UsbStatus::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes over " + std::to_string(c.carried));
        SimConfig config = SimConfig::Ostrel();
        config.transferSize = 65535;
        config.fill = 0xFF;
        SimRig rig(config, sim::SimClock::Mode::Instant, 1, {2, 1}, c.carried);
        sim::SimBackend backend(rig.simBus, rig.clock, c.carried);
        std::unique_ptr<UsbDevice> usb;
        ASSERT_EQ(backend.Open(rig.path, &usb), UsbStatus::Ok);
        rig.device->ClearLog();

        const std::vector<std::uint8_t> data(c.bytes, 0x42);
        EXPECT_EQ(usb->ControlOut({0x21, kDfuDnload, 2, 0}, data, kControlTimeoutMs), c.out);
        std::vector<std::uint8_t> in(c.bytes);
        std::size_t received = 1;
        const UsbStatus upload = usb->ControlIn({0xA1, kDfuUpload, 0, 0}, in, &received, kControlTimeoutMs);
        if (c.out == UsbStatus::Failed) {
            EXPECT_EQ(upload, UsbStatus::Failed);
            EXPECT_EQ(received, 0u);
            EXPECT_TRUE(rig.device->Log().empty());
            EXPECT_EQ(rig.device->State(), kStateDfuIdle);
        } else {
            EXPECT_EQ(rig.device->Log().size(), 2u);  // both reached the device
        }
    }
}

}  // namespace
}  // namespace dfulib
