// Following a unit on the bus while it leaves and comes back, over a bus
// whose interfaces change on a timeline of the backend's own clock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dfulib/device_path.h"
#include "dfulib/unit_watch.h"
#include "support/table_rows.h"

namespace dfulib {
namespace {

using table_rows::PrintTo;

std::string At(const std::string& location, InterfaceKind kind, std::uint16_t pid = 0x2F00) {
    std::vector<std::uint8_t> ports;
    for (std::size_t at = 2; at < location.size(); at += 2) ports.push_back(static_cast<std::uint8_t>(location[at] - '0'));
    return MakeInterfacePath(0x1209, pid, static_cast<std::uint8_t>(location[0] - '0'), ports, ClassGuidOf(kind));
}

// What is on the bus from each time on; time moves only when the watch
// waits. Removals are heard as events when `events` is on, as a hot-plug
// backend would send them.
class TimelineBus final : public UsbBackend {
public:
    TimelineBus(std::map<std::uint64_t, std::vector<PresentInterface>> timeline, bool events)
        : timeline_(std::move(timeline)), events_(events) {}

    UsbStatus Open(std::string_view, std::unique_ptr<UsbDevice>*) override { return UsbStatus::Gone; }
    std::vector<PresentInterface> ListInterfaces() override { return Now(); }
    std::function<void()> WatchChanges(std::function<void(const InterfaceChange&)> onChange) override {
        if (!events_) return {};
        listener_ = std::move(onChange);
        return [this] { listener_ = nullptr; };
    }
    bool WaitPoll(std::uint32_t ms, StopSignal&) override {
        const std::vector<PresentInterface> before = Now();
        nowMs_ += ms;
        // Everything that went and came back meanwhile, as events tell it.
        if (listener_)
            for (auto it = timeline_.upper_bound(nowMs_ - ms); it != timeline_.end() && it->first <= nowMs_; ++it)
                for (const PresentInterface& itf : before)
                    if (std::none_of(it->second.begin(), it->second.end(),
                                     [&](const PresentInterface& p) { return p.path == itf.path; }))
                        listener_({itf, false});
        return true;
    }
    std::uint64_t NowMs() const override { return nowMs_; }
    std::size_t MaxControlTransfer() const override { return 4096; }

private:
    std::vector<PresentInterface> Now() const { return std::prev(timeline_.upper_bound(nowMs_))->second; }

    std::map<std::uint64_t, std::vector<PresentInterface>> timeline_;
    const bool events_;
    std::function<void(const InterfaceChange&)> listener_;
    std::uint64_t nowMs_ = 0;
};

const PresentInterface kRuntime{At("1-2", InterfaceKind::DfuRuntime, 0x2F01), InterfaceKind::DfuRuntime};
const PresentInterface kBack{At("1-2", InterfaceKind::Dfu), InterfaceKind::Dfu};
const PresentInterface kOther{At("1-3", InterfaceKind::Dfu), InterfaceKind::Dfu};

struct WatchCase {
    const char* name;
    std::map<std::uint64_t, std::vector<PresentInterface>> timeline;
    bool events;
    UnitWatch::Outcome outcome;
    std::string path;        // found, when seen
    std::uint64_t afterMs;   // at least, when seen
};

class UnitWatchCases : public ::testing::TestWithParam<WatchCase> {};

TEST_P(UnitWatchCases, FindsTheUnitInDfuModeAndNothingElse) {
    const WatchCase& c = GetParam();
    TimelineBus bus(c.timeline, c.events);
    UnitWatch watch(bus, kRuntime.path, {});
    StopSignal stop;
    UnitWatch::Arrival arrival;
    EXPECT_EQ(watch.AwaitArrival(2000, stop, {InterfaceKind::Dfu}, &arrival), c.outcome);
    EXPECT_LE(bus.NowMs(), 2000u);
    if (c.outcome != UnitWatch::Outcome::Seen) return;
    EXPECT_EQ(arrival.path, c.path);
    EXPECT_GE(arrival.afterMs, c.afterMs);
    EXPECT_LT(arrival.afterMs, c.afterMs + 2 * kUnitLookMs);  // a look after it came, not a fixed sleep
}

INSTANTIATE_TEST_SUITE_P(
    Timelines, UnitWatchCases,
    ::testing::Values(
        WatchCase{"BackAtItsPort", {{0, {kRuntime}}, {50, {}}, {300, {kBack}}}, false, UnitWatch::Outcome::Seen,
                  kBack.path, 300},
        // A unit already in DFU mode beside it is never taken for it.
        WatchCase{"NotTheOneAlreadyThere", {{0, {kRuntime, kOther}}, {50, {kOther}}, {900, {kOther, kBack}}}, false,
                  UnitWatch::Outcome::Seen, kBack.path, 900},
        WatchCase{"NeverBack", {{0, {kRuntime, kOther}}, {50, {kOther}}}, true, UnitWatch::Outcome::TimedOut, "", 0},
        // One that was there, went and came back is new: it may be the unit.
        WatchCase{"WentAndCameBack", {{0, {kRuntime, kBack}}, {40, {kRuntime}}, {200, {}}, {400, {kBack}}}, false,
                  UnitWatch::Outcome::Seen, kBack.path, 400},
        // Gone and back within one look: only the event tells it went.
        WatchCase{"BackBetweenTwoLooksHeardByItsEvent", {{0, {kBack, kRuntime}}, {3, {kRuntime}}, {5, {kBack}}}, true,
                  UnitWatch::Outcome::Seen, kBack.path, 5},
        WatchCase{"BackBetweenTwoLooksUnheard", {{0, {kBack, kRuntime}}, {3, {kRuntime}}, {5, {kBack}}}, false,
                  UnitWatch::Outcome::TimedOut, "", 0}),
    table_rows::ByName());

TEST(UnitWatch, SeesTheUnitLeaveAndSaysWhenItNeverDid) {
    TimelineBus leaves({{0, {kBack}}, {120, {}}}, false);
    UnitWatch gone(leaves, kBack.path, {});
    StopSignal stop;
    EXPECT_EQ(gone.AwaitDeparture(1000, stop), UnitWatch::Outcome::Seen);
    EXPECT_GE(leaves.NowMs(), 120u);
    EXPECT_FALSE(gone.NeverLeft());

    TimelineBus stays({{0, {kBack}}}, false);
    UnitWatch there(stays, kBack.path, {});
    EXPECT_EQ(there.AwaitDeparture(500, stop), UnitWatch::Outcome::TimedOut);
    EXPECT_EQ(stays.NowMs(), 500u);
    EXPECT_TRUE(there.NeverLeft());
}

}  // namespace
}  // namespace dfulib
