// Blocks no larger than the USB stack carries: a device that offers a larger
// wTransferSize is written and read in blocks of the backend's limit, with
// block numbers and addresses counted in that size.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "dfulib/device_info.h"
#include "dfulib/file_fixtures.h"
#include "dfulib/sim_rig.h"

namespace dfulib {
namespace {

using simtest::SimRig;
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

class BlockSizes : public ::testing::TestWithParam<SizeCase> {};

// The data lengths of every DNLOAD and UPLOAD of blocks >= 2 in the log.
std::vector<std::size_t> DataLengths(const std::vector<sim::SimRequest>& log) {
    std::vector<std::size_t> lengths;
    for (const sim::SimRequest& r : log)
        if ((r.bRequest == kDfuDnload || r.bRequest == kDfuUpload) && r.wValue >= 2) lengths.push_back(r.wLength);
    return lengths;
}

TEST_P(BlockSizes, AWriteAndItsReadBackFollowTheSizeTheBackendCarries) {
    const SizeCase& c = GetParam();
    SimConfig config = SimConfig::Ostrel();
    config.transferSize = c.offered;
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

    const std::vector<std::size_t> lengths = DataLengths(rig.device->Log());
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), c.used);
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
                         ::testing::Values(SizeCase{4097, kUsbfsControlLimit, 4096},
                                           SizeCase{8192, kUsbfsControlLimit, 4096},
                                           SizeCase{65535, kUsbfsControlLimit, 4096},
                                           SizeCase{4096, kUsbfsControlLimit, 4096},
                                           SizeCase{8192, 65535, 8192}));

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
