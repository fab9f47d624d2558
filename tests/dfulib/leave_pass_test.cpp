// The leave pass through the real library and the simulated device: the
// firmware counts as started only once the device has gone from the bus,
// after the request or after the one reset it gets, and has stayed away for
// the settle time; the watch is bounded by the device's wDetachTimeOut on
// the device's clock.
#include <gmock/gmock.h>

#include <algorithm>

#include "sim_rig.h"
#include "support/table_rows.h"

namespace dfulib::simtest {
namespace {

struct LeaveCase {
    const char* name;
    sim::SimLeave leave;
    std::uint16_t detachTimeout;
    bool started;
    std::size_t resets;
    std::uint64_t watchedMs;  // of the device's time, at least (and less than 100 ms more)
    const char* sentence;     // when not started
};

using table_rows::PrintTo;

class LeavePass : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(LeavePass, CountsAsDoneOnlyOnceTheDeviceHasGoneFromTheBus) {
    const LeaveCase& c = GetParam();
    FaultedPass pass(
        [&](SimConfig& config) {
            config.leave = c.leave;
            config.detachTimeout = c.detachTimeout;
        },
        {}, kOperationUpgrade);
    ASSERT_NE(pass.map, nullptr);
    pass.rig.device->ClearLog();
    const std::uint64_t before = pass.rig.clock->RequestedMs();

    const OperationContext end = pass.rig.Run(pass.rig.Record(kOperationLeave, pass.copy));

    const std::vector<std::string> log = pass.rig.Log();
    const auto request = std::find(log.begin(), log.end(), "DNLOAD 2 len 0");
    ASSERT_NE(request, log.end());
    ASSERT_NE(request + 1, log.end());
    EXPECT_EQ(*(request + 1), "GETSTATUS");
    const auto resets = static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [](const std::string& r) { return r.rfind("RESET", 0) == 0; }));
    EXPECT_EQ(resets, c.resets);
    const std::uint64_t watched = pass.rig.clock->RequestedMs() - before;
    EXPECT_GE(watched, c.watchedMs);
    EXPECT_LT(watched, c.watchedMs + 100);
    EXPECT_EQ(pass.rig.simBus->Interfaces().empty(), c.started);
    if (c.started) {
        EXPECT_EQ(+end.ErrorCode, +kResultOk);
        EXPECT_EQ(+end.Percent, 100);
        return;
    }
    EXPECT_EQ(+end.ErrorCode, +kResultBadStateMachine);
    EXPECT_LT(+end.Percent, 100);
    const Failure failure = pass.rig.library->LastFailure();
    EXPECT_EQ(failure.sentence, c.sentence);
    EXPECT_EQ(failure.detail.state, std::optional<std::uint8_t>(kStateDfuIdle));
    EXPECT_EQ(pass.rig.device->State(), kStateDfuIdle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeavePass,
    ::testing::Values(
        // Gone, it is watched for the settle time (1.5 s) before it counts
        // as started: a loader that rejects the image comes straight back.
        LeaveCase{"LeavesAtOnce", sim::SimLeave::AtOnce, 255, true, 0, 1500, ""},
        // 255 ms is less than a disconnect may take to be seen: half a second.
        LeaveCase{"StartsOnlyAfterAReset", sim::SimLeave::AfterReset, 255, true, 1, 500 + 1500, ""},
        LeaveCase{"Stays", sim::SimLeave::Stays, 255, false, 1, 1000,
                  "state dfuIDLE after the leave request and a reset"},
        LeaveCase{"StaysThroughItsLongerDetachTimeOut", sim::SimLeave::Stays, 3000, false, 1, 6000,
                  "state dfuIDLE after the leave request and a reset"},
        // 65 s would keep a line waiting: five seconds at most, each time.
        LeaveCase{"StaysThroughNoMoreThanFiveSeconds", sim::SimLeave::Stays, 65535, false, 1, 10000,
                  "state dfuIDLE after the leave request and a reset"}),
    table_rows::ByName());

}  // namespace
}  // namespace dfulib::simtest
