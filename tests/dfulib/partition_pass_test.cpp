// The partition passes through the real library and the simulated plain
// device: what goes on the wire when the bytes are not what was checked, and
// the polling rule for devices that ask odd poll time-outs.
#include <gmock/gmock.h>

#include <algorithm>

#include "dfulib/byte_stream.h"
#include "sim_rig.h"
#include "support/table_rows.h"

namespace dfulib::simtest {
namespace {

using table_rows::PrintTo;

SimConfig SmallPlain() {
    SimConfig config = SimConfig::Plain();
    config.partitions = {{"boot", 64 * 1024}};
    return config;
}

// Bytes that read differently from what their CRC says they were when
// checked: a file changed under the run.
class ChangedBytes final : public ByteSource {
public:
    explicit ChangedBytes(std::vector<std::uint8_t> bytes) : inner_(MemoryBytes(std::move(bytes))) {}
    std::uint64_t Size() const override { return inner_->Size(); }
    std::optional<std::uint32_t> Crc() const override { return *inner_->Crc() ^ 1u; }
    std::unique_ptr<ByteReader> Open(std::string* why) const override { return inner_->Open(why); }

private:
    std::shared_ptr<const ByteSource> inner_;
};

OperationContext WritePartition(SimRig& rig, std::shared_ptr<const ByteSource> bytes) {
    ImageHandle image = 0;
    EXPECT_EQ(rig.library->PlanPartition(kOperationPartitionWrite, 0, std::move(bytes), nullptr, &image), kResultOk);
    const OperationContext end = rig.Run(rig.Record(kOperationPartitionWrite, image));
    rig.library->DFUFILES_DestroyImage(&image);
    return end;
}

TEST(PartitionWrite, BytesThatAreNotThoseCheckedAreNeverManifested) {
    SimRig rig(SmallPlain());
    const OperationContext end = WritePartition(rig, std::make_shared<ChangedBytes>(testing::Pattern(9000, 3)));
    EXPECT_NE(+end.ErrorCode, +kResultOk);
    EXPECT_EQ(rig.library->LastFailure().kind, FailureKind::FileFault);
    EXPECT_THAT(rig.library->LastFailure().sentence, ::testing::HasSubstr("the file changed while it was downloaded"));
    const std::vector<std::string> log = rig.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "DNLOAD 3 len 0"), 0);  // the zero-length one after blocks 0..2
    EXPECT_EQ(rig.device->Stats().manifestations, 0u);
    EXPECT_EQ(rig.device->State(), kStateDfuIdle);
}

struct PollCase {
    const char* name;
    std::optional<std::uint32_t> reportedMs;  // what the device asks for each block, whatever its work
    std::uint32_t programMs;                  // how long each block takes
    std::uint64_t waitedAtMost;               // of the device's time, over the three blocks
};

class PartitionPolls : public ::testing::TestWithParam<PollCase> {};

// One rule: 0 is polled by a short back-off, an honest ask is waited
// exactly, and one beyond a request's whole time is not believed.
TEST_P(PartitionPolls, ReachTheEndOfEveryBlockWithinBoundedWaits) {
    SimConfig config = SmallPlain();
    config.timing = {};
    config.timing.programMsPerBlock = GetParam().programMs;
    config.timing.reportedPollMs = GetParam().reportedMs;
    config.attributes = kAttrCanDnload | kAttrManifestationTolerant;  // nothing read: only the blocks' waits
    SimRig rig(config);
    const std::uint64_t before = rig.clock->RequestedMs();
    const OperationContext end = WritePartition(rig, MemoryBytes(testing::Pattern(3 * 4096, 2)));
    EXPECT_EQ(+end.ErrorCode, +kResultOk) << rig.library->LastFailure().sentence;
    EXPECT_EQ(+end.Percent, 100);
    EXPECT_LE(rig.clock->RequestedMs() - before, GetParam().waitedAtMost);
    EXPECT_EQ(rig.device->ReadPartition(0, 0, 3 * 4096), testing::Pattern(3 * 4096, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PartitionPolls,
    ::testing::Values(PollCase{"AsksWhatItTakes", std::nullopt, 40, 3 * 40 + 10},
                      // Busy for 40 ms but asks 0: the back-off reaches it in steps of at most 8 ms.
                      PollCase{"AsksZero", 0, 40, 3 * (40 + 8) + 10},
                      // Asks hours for a block of 5 ms: asked again after a second.
                      PollCase{"AsksHours", 0xFFFFFF, 5, 3 * 1000 + 10}),
    table_rows::ByName());

}  // namespace
}  // namespace dfulib::simtest
