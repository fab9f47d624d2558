// --wait with devices that arrive one after another, and Ctrl-C in the
// middle of a write.
#include <gmock/gmock.h>

#include <future>

#include "cli/device_listing.h"
#include "flash_rig.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using ::testing::HasSubstr;

// Runs the write command with --wait against simulated devices and checks what it writes, prints,
// reports and returns. Run blocks until the command ends, so tests that plug or interrupt during a
// run start it on a std::async thread and steer it from the test thread through the simulated bus,
// rig.env.wakeup and, for the mid-write cases, a manual clock. WaitForDone and the counters of a
// wrapping backend tell the test thread when the next step may happen. The settings in rig.env are
// changed before Run starts. Getting the future's value joins the run, and the output, the report
// and the device memories are checked after that.
TEST(FlashWait, WritesEachDeviceAsItArrivesUntilCtrlC) {
    FlashRig rig;
    // Nothing rings when a device arrives: only the bus's listener, not a
    // rescan, can find it before the test gives up.
    rig.env.rescanPeriod = std::chrono::hours(1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 8192, 4}}));
    const std::string json = rig.dir.Path("report.json");
    auto present = rig.Plug(Device("SN-0"), 1);
    // Make builds a device without attaching it, so the test can plug it in later and still look
    // into its memory at the end.
    auto first = rig.Make(Device("SN-1"));
    auto second = rig.Make(Device("SN-2"));

    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--wait", "--json", json, file}); });
    ASSERT_TRUE(rig.WaitForDone(1));
    // Each device goes in only after the one before it has been reported. That fixes the order of
    // the results, which is compared exactly below.
    rig.Plug(first, 2);
    ASSERT_TRUE(rig.WaitForDone(2));
    rig.Plug(second, 3);
    ASSERT_TRUE(rig.WaitForDone(3));
    // Leaving and coming back is an arrival like any other.
    rig.bus->Unplug(rig.bus->Interfaces()[0].path);
    // The same simulated device returns to port 1 with the image already in its memory. It still
    // gets a report of its own, so three devices give four results.
    rig.Plug(present, 1);
    ASSERT_TRUE(rig.WaitForDone(4));
    // Interrupting while the command waits for the next device is the normal way to end it, so the
    // status is 0. An interrupt in the middle of a write gives 1, as the FlashInterrupt cases
    // check.
    rig.env.wakeup->Interrupt();
    EXPECT_EQ(run.get(), 0) << rig.err.str();

    for (const auto& device : {present, first, second}) EXPECT_TRUE(Holds(*device, 0, kFlash, 8192, 4));
    std::vector<std::string> order;
    for (const DeviceReport& r : rig.Done()) order.push_back(r.serial + " " + ResultWord(r.result));
    EXPECT_THAT(order, ::testing::ElementsAre("SN-0 ok", "SN-1 ok", "SN-2 ok", "SN-0 ok"));
    const nlohmann::json report = FlashRig::ReadJson(json);
    EXPECT_EQ(report["devices"].size(), 4u);
    EXPECT_EQ(report["interrupted"], true);
    EXPECT_EQ(report["exit_status"], 0);
}

TEST(FlashWait, LeavesADeviceWithAnotherSerialAlone) {
    FlashRig rig;
    rig.env.rescanPeriod = std::chrono::hours(1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}));
    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--wait", "--serial", "SN-B", file}); });
    // The unwanted device goes in first, so it is already on the bus when the wanted one is
    // written and reported. Zero DFU requests shows that it was not even asked for its status.
    auto other = rig.Plug(Device("SN-A"), 1);
    auto wanted = rig.Plug(Device("SN-B"), 2);
    ASSERT_TRUE(rig.WaitForDone(1));
    rig.env.wakeup->Interrupt();
    EXPECT_EQ(run.get(), 0);
    EXPECT_TRUE(Holds(*wanted, 0, kFlash, 4096, 4));
    EXPECT_EQ(other->Stats().dfuRequests, 0u);
    EXPECT_EQ(rig.Done().size(), 1u);
}

TEST(FlashWait, CountEndsTheRunAfterThatManyDevicesWithATally) {
    FlashRig rig;
    rig.env.rescanPeriod = std::chrono::hours(1);
    auto a = rig.Plug(Device("SN-A"), 1);
    auto b = rig.Plug(Device("SN-B"), 2);
    auto c = rig.Plug(Device("SN-C"), 3);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}));

    // No Ctrl-C: the run ends by itself.
    EXPECT_EQ(rig.Run({"write", "--wait", "--count", "2", file}), 0) << rig.err.str();
    EXPECT_EQ(rig.Done().size(), 2u);
    // Adding the three booleans checks that exactly two devices hold the image without saying
    // which two, since all three were attached before the run began.
    EXPECT_EQ(Holds(*a, 0, kFlash, 4096, 4) + Holds(*b, 0, kFlash, 4096, 4) + Holds(*c, 0, kFlash, 4096, 4), 2);
    EXPECT_THAT(rig.out.str(), HasSubstr("2 devices: 2 written, 2 verified, 0 started, 0 failed, 0 unverified\n"));
}

// A refused device counts towards --count: one failure and one success make 2, so the run ends
// without an interrupt. The failure still turns the exit status into 1, though the second device
// is written and verified.
TEST(FlashWait, ADeviceWithOtherIdsIsRefusedAndTheLineGoesOn) {
    FlashRig rig;
    rig.env.rescanPeriod = std::chrono::hours(1);
    SimConfig otherConfig = Device("SN-O");
    otherConfig.pid = 0x2F01;
    auto other = rig.Plug(otherConfig, 1);
    auto right = rig.Plug(Device("SN-R"), 2);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}, 0x1209, 0x2F00));

    EXPECT_EQ(rig.Run({"write", "--wait", "--count", "2", file}), 1) << rig.err.str();
    EXPECT_TRUE(Holds(*right, 0, kFlash, 4096, 4));
    EXPECT_EQ(other->Stats().erases + other->Stats().dataBlocks, 0u);
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-O failed "));
    EXPECT_THAT(rig.out.str(), HasSubstr(" s: " + file +
                                         " is made for devices 1209:2f00, and the device at 1-1 (serial SN-O) is "
                                         "1209:2f01"));
    EXPECT_THAT(rig.out.str(), HasSubstr("2 devices: 1 written, 1 verified, 0 started, 1 failed, 0 unverified\n"));
}

// The simulated backend, counting the opens it is asked for and the
// listings it has answered; hearing the bus's events unless told not to.
class CountingBackend final : public dfulib::UsbBackend {
public:
    explicit CountingBackend(std::shared_ptr<dfulib::UsbBackend> inner, bool hearsChanges = true)
        : inner_(std::move(inner)), hearsChanges_(hearsChanges) {}
    dfulib::UsbStatus Open(std::string_view path, std::unique_ptr<dfulib::UsbDevice>* device) override {
        // Counted before the inner call, so refused opens are included, and WaitForOpens(2) may
        // return while the second open is still in progress.
        Count(opens_);
        return inner_->Open(path, device);
    }
    std::vector<dfulib::PresentInterface> ListInterfaces() override {
        // The list is taken first and counted afterwards. Once WaitForListings(1) returns, the
        // first listing is complete, so a device plugged in after that cannot be in it.
        std::vector<dfulib::PresentInterface> listed = inner_->ListInterfaces();
        Count(listings_);
        return listed;
    }
    // When told not to hear changes, it drops onChange without registering it and returns an empty
    // function, which leaves periodic listing as the way to find a device.
    std::function<void()> WatchChanges(std::function<void(const dfulib::InterfaceChange&)> onChange) override {
        return hearsChanges_ ? inner_->WatchChanges(std::move(onChange)) : std::function<void()>();
    }
    bool WaitPoll(std::uint32_t ms, dfulib::StopSignal& stop) override { return inner_->WaitPoll(ms, stop); }
    std::uint64_t NowMs() const override { return inner_->NowMs(); }
    std::size_t MaxControlTransfer() const override { return inner_->MaxControlTransfer(); }
    bool WaitForOpens(int count) { return WaitFor(opens_, count); }
    bool WaitForListings(int count) { return WaitFor(listings_, count); }
    int Listings() {
        std::lock_guard lock(mutex_);
        return listings_;
    }

private:
    // Both counters share one mutex and one condition variable, so each increment wakes the
    // waiters of either counter, and each waiter checks its own counter again.
    void Count(int& counter) {
        std::lock_guard lock(mutex_);
        ++counter;
        cv_.notify_all();
    }
    // The counter is passed by reference because the predicate must read its current value under
    // the lock. A count already reached returns true at once; otherwise the wait gives up after 30
    // seconds and returns false.
    bool WaitFor(const int& counter, int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return counter >= count; });
    }

    std::shared_ptr<dfulib::UsbBackend> inner_;
    const bool hearsChanges_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int opens_ = 0;
    int listings_ = 0;
};

// The bus's arrival event, heard through the backend, is what finds a
// device plugged in while the command waits: the next listing is an hour
// away.
TEST(FlashWait, AnArrivalEventWakesTheWaitAtOnce) {
    FlashRig rig;
    rig.env.rescanPeriod = std::chrono::hours(1);
    // The wrapper takes the rig's own backend as its inner one and then replaces it in env, which
    // has to be done before Run starts.
    auto counting = std::make_shared<CountingBackend>(rig.env.backend);
    rig.env.backend = counting;
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}));
    auto device = rig.Make(Device("SN-E"));

    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--wait", "--count", "1", file}); });
    ASSERT_TRUE(counting->WaitForListings(1));  // the bus was empty then
    rig.Plug(device, 1);
    // The outcome is kept in a variable, not asserted, because a future from std::async waits for
    // its task in its destructor. Returning here with the command still waiting for a device would
    // block the test.
    const bool done = rig.WaitForDone(1);
    if (!done) rig.env.wakeup->Interrupt();  // not heard: end the wait rather than hang
    EXPECT_TRUE(done);
    EXPECT_EQ(run.get(), 0) << rig.err.str();
    EXPECT_TRUE(Holds(*device, 0, kFlash, 4096, 4));
}

// Where no event comes, listing the bus every rescanPeriod still finds it.
TEST(FlashWait, WithoutEventsTheListingStillFindsAnArrival) {
    FlashRig rig;
    rig.env.rescanPeriod = std::chrono::milliseconds(1);
    auto counting = std::make_shared<CountingBackend>(rig.env.backend, false);
    rig.env.backend = counting;
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}));
    auto device = rig.Make(Device("SN-F"));

    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--wait", "--count", "1", file}); });
    ASSERT_TRUE(counting->WaitForListings(1));
    rig.Plug(device, 1);
    const bool done = rig.WaitForDone(1);
    if (!done) rig.env.wakeup->Interrupt();
    EXPECT_TRUE(done);
    EXPECT_EQ(run.get(), 0) << rig.err.str();
    EXPECT_TRUE(Holds(*device, 0, kFlash, 4096, 4));
    // The first listing was complete before the device was plugged in and no events were passed
    // on, so at least one more listing was needed to find it.
    EXPECT_GE(counting->Listings(), 2);
}

TEST(FlashWait, AnArrivalThatCannotBeOpenedYetIsTriedAgainThenWritten) {
    FlashRig rig;
    rig.env.rescanPeriod = std::chrono::hours(1);
    // With an hour of grace, a refused open does not become a failure during the test. The rescan
    // is an hour away as well, so the second open, awaited for 30 seconds at most, cannot come
    // from the periodic listing.
    rig.env.arrivalGrace = std::chrono::hours(1);
    auto counting = std::make_shared<CountingBackend>(rig.env.backend);
    rig.env.backend = counting;
    SimConfig config = Device("SN-L");
    config.faults.openFault = dfulib::sim::OpenFault::NoPermission;
    auto device = rig.Plug(config, 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}));

    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--wait", file}); });
    ASSERT_TRUE(counting->WaitForOpens(2));  // refused, and tried again
    device->SetFaults({});                   // the permission has come
    ASSERT_TRUE(rig.WaitForDone(1));
    rig.env.wakeup->Interrupt();
    EXPECT_EQ(run.get(), 0);
    EXPECT_TRUE(Holds(*device, 0, kFlash, 4096, 4));
}

TEST(FlashWait, AnArrivalStillLockedAfterTheGraceFailsWithTheReason) {
    FlashRig rig;
    // No grace at all: the refusal is reported as a failure. The interrupt then only ends the
    // waiting, and the status is 1 because of the failed device.
    rig.env.arrivalGrace = std::chrono::milliseconds(0);
    SimConfig config = Device("SN-L");
    config.faults.openFault = dfulib::sim::OpenFault::NoPermission;
    rig.Plug(config, 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 4}}));

    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--wait", file}); });
    ASSERT_TRUE(rig.WaitForDone(1));
    rig.env.wakeup->Interrupt();
    EXPECT_EQ(run.get(), 1);
    // The device was configured with serial SN-L, but the result line has a dash in the serial's
    // place.
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 - failed"));
    // With what this system's user can do about it.
    EXPECT_THAT(rig.out.str(), HasSubstr("no permission (" + FailureHint(dfulib::FailureKind::NoPermission) + ")"));
}

struct InterruptCase {
    const char* name;
    int presses;
    const char* says;
};

class FlashInterrupt : public ::testing::TestWithParam<InterruptCase> {};

// The manual clock holds every poll wait until the test moves it, so the
// write is caught in its middle whatever the machine's speed.
TEST_P(FlashInterrupt, MidWriteEndsTheRunWithOneAndWhatWasDone) {
    FlashRig rig(SimClock::Mode::Manual);
    auto device = rig.Plug(Device("SN-I"), 1);
    constexpr std::size_t kBlocks = 32;
    const std::string json = rig.dir.Path("report.json");
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, kBlocks * 2048, 8}}));

    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--json", json, file}); });
    std::uint64_t sleeps = 0;
    while (device->Stats().dataBlocks < 4) {
        // The clock moves only after the run has gone into its next sleep; advancing earlier could
        // miss that sleep. The loop ends once the device has taken at least 4 of the 32 blocks,
        // which leaves most of the image unwritten.
        ASSERT_TRUE(rig.clock->WaitForSleeps(++sleeps));
        rig.clock->Advance(5000);
    }
    // The clock does not move between the presses, so in the second case both arrive while the
    // same point of the write is held.
    for (int i = 0; i < GetParam().presses; ++i) rig.env.wakeup->Interrupt();
    // The request in hand still needs its poll time-outs to pass.
    while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        // The run may finish without sleeping again, so this waits only 5 ms before the loop looks
        // at the future once more. The counter goes up only for a sleep that was seen, which keeps
        // it in step with the clock.
        if (rig.clock->WaitForSleeps(sleeps + 1, std::chrono::milliseconds(5))) {
            ++sleeps;
            rig.clock->Advance(5000);
        }
    }
    EXPECT_EQ(run.get(), 1);

    EXPECT_LT(device->Stats().dataBlocks, kBlocks);
    // Only a single press promises an orderly end that brings the device back to dfuIDLE. After
    // two presses the state is left unchecked.
    if (GetParam().presses == 1) {
        EXPECT_EQ(device->State(), dfulib::kStateDfuIdle);
    }
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-I interrupted"));
    EXPECT_THAT(rig.out.str(), HasSubstr(GetParam().says));
    const nlohmann::json report = FlashRig::ReadJson(json);
    EXPECT_EQ(report["interrupted"], true);
    EXPECT_EQ(report["devices"][0]["result"], "interrupted");
    EXPECT_EQ(report["devices"][0]["files"][0]["erased"], true);
    EXPECT_GT(report["devices"][0]["bytes_written"], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashInterrupt,
                         ::testing::Values(InterruptCase{"Once", 1, "the device is in dfuIDLE"},
                                           InterruptCase{"Twice", 2, "stopped at once"}),
                         CaseName());

}  // namespace
}  // namespace kvxflash::testing
