// A simulated unit across its two faces: its application's run-time DFU
// interface, the switch into DFU mode, the firmware it starts, and how it
// shows up again on the sim clock, driven through the simulator's backend.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "dfulib/sim_unit.h"
#include "support/table_rows.h"

namespace dfulib::sim {
namespace {

using table_rows::PrintTo;
using unittest::Exchange;
using unittest::Told;
using unittest::Unit;

// A plain device that starts in run-time mode and takes a detach of up to
// a second.
SimConfig Running() {
    SimConfig c = unittest::SmallPlain({{"image", 4096}});
    // This time reaches the host in the functional descriptor as 0xE8 0x03, low byte first, and
    // caps the window that a DETACH can ask for.
    c.detachTimeout = 1000;
    c.startMode = SimMode::Runtime;
    return c;
}

// An extended device of one small memory.
SimConfig Extended() {
    SimConfig c;
    // The layout string stands for two 1 KB sectors from 0x08000000, each readable, erasable and
    // writable.
    c.alternates = {{"@Flash /0x08000000/02*001Kg", std::nullopt}};
    c.transferSize = 256;
    return c;
}

// Puts a space before a part once `s` holds something, so {"ok", "gone"} gives "ok gone", the form
// in which Switch::answers is written.
std::string Join(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : " ") + p;
    return s;
}

TEST(RuntimeFace, ARunningUnitShowsItsApplicationAndARunTimeDfuInterface) {
    Unit unit(Running());
    EXPECT_EQ(unit.device->Mode(), SimMode::Runtime);
    EXPECT_EQ(unit.kind, InterfaceKind::DfuRuntime);
    // The path is built from vendor and product id, bus 1, the port chain {1} and the GUID of the
    // run-time interface, so the same unit gets a different path in DFU mode.
    EXPECT_EQ(unit.path, MakeInterfacePath(0x1209, 0x2F01, 1, std::vector<std::uint8_t>{1}, kDfuRuntimeInterfaceGuid));
    std::vector<std::uint8_t> raw;
    ASSERT_EQ(unit.usb->ReadDeviceDescriptor(&raw), UsbStatus::Ok);
    // Bytes 8 to 11 of a device descriptor are idVendor and idProduct, low byte first: 09 12 is
    // 0x1209 and 01 2F is 0x2F01.
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 8, raw.begin() + 12), (std::vector<std::uint8_t>{0x09, 0x12, 0x01, 0x2F}));
    const unittest::Described d = unit.Describe();
    // Two vendor-specific interfaces (class 0xFF) come before the DFU one, which is therefore
    // number 2. Its class 0xFE with subclass 1 means DFU, and protocol 1 means run-time mode.
    EXPECT_EQ(d.interfaces, (std::vector<std::vector<std::uint8_t>>{
                                {0, 0, 0xFF, 0, 0, 0}, {1, 0, 0xFF, 0, 0, 0}, {2, 0, 0xFE, 0x01, 0x01, 0}}));
    // Length 9, type 0x21, attributes 0x07 (download, upload, manifestation tolerant), detach
    // timeout 0x03E8 = 1000 ms, transfer size 0x0100 = 256, DFU version 0x0110. The will-detach
    // bit, 0x08, is clear, so the host has to reset the unit itself.
    EXPECT_EQ(d.functional, (std::vector<std::uint8_t>{9, 0x21, 0x07, 0xE8, 0x03, 0, 1, 0x10, 0x01}));
    EXPECT_EQ(unit.String(3), "000000000001");
    EXPECT_EQ(unit.String(4), "none");
    EXPECT_EQ(unit.usb->ClaimInterface(2), UsbStatus::Ok);
    // The interfaces are numbered 0 to 2, so 3 is the first that cannot be claimed.
    EXPECT_EQ(unit.usb->ClaimInterface(3), UsbStatus::Failed);
    EXPECT_EQ(unit.usb->SetAltSetting(2, 1), UsbStatus::Stall);
    EXPECT_EQ(unit.State(), kStateAppIdle);
}

class RuntimeRequests : public ::testing::TestWithParam<unittest::Exchange> {};

// Each row runs against a unit set up from Running(), and the strings its exchange gives back must
// equal the row's `answers` in number and order.
TEST_P(RuntimeRequests, AreAnsweredAsTheApplicationDoes) { EXPECT_EQ(unittest::Answers(Running(), GetParam()), GetParam().answers); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRequests,
    ::testing::Values(
        Exchange{"StatusAnswersAppIdle", {}, [](Unit& u) { return std::vector<std::string>{u.Status()}; },
                 {"appIDLE 0"}},
        Exchange{"StatusStallsWhenTold",
                 [](SimConfig& c) { c.runtime.statusStalls = true; },
                 [](Unit& u) { return std::vector<std::string>{u.Status(), Told(u.Out(kDfuDetach, 500))}; },
                 {"stalled", "ok"}},
        Exchange{"DetachAnswersAppDetach", {},
                 [](Unit& u) { return std::vector<std::string>{Told(u.Out(kDfuDetach, 500)), u.Status()}; },
                 {"ok", "appDETACH 0"}},
        Exchange{"DetachRefused",
                 [](SimConfig& c) { c.runtime.refusesDetach = true; },
                 [](Unit& u) { return std::vector<std::string>{Told(u.Out(kDfuDetach, 500)), u.Status()}; },
                 {"stalled", "appIDLE 0"}},
        Exchange{"AnotherRequestStallsAndEndsTheDetach", {},
                 [](Unit& u) {
                     // The parts of a braced list are evaluated left to right, so the DETACH goes
                     // out first, then the upload, then the status that shows the detach is over.
                     // Built with a function call's arguments instead, the order would not be
                     // fixed.
                     return std::vector<std::string>{Told(u.Out(kDfuDetach, 500)), u.Upload(0, 16) ? "read" : "stalled",
                                                     u.Status()};
                 },
                 {"ok", "stalled", "appIDLE 0"}},
        Exchange{"DetachWindowRunsOut", {},
                 [](Unit& u) {
                     std::vector<std::string> a{Told(u.Out(kDfuDetach, 500))};
                     // The window is the 500 ms asked for, since that is below the device's 1000.
                     // It has closed once exactly 500 ms have passed, and without a reset the unit
                     // is back in appIDLE.
                     u.clock->Advance(500);
                     a.push_back(u.Status());
                     return a;
                 },
                 {"ok", "appIDLE 0"}},
        Exchange{"RequestToAnotherInterfaceStalls", {},
                 [](Unit& u) {
                     // Interface 0 belongs to the application, not to DFU, so a DFU request
                     // addressed to it stalls.
                     u.itf = 0;
                     return std::vector<std::string>{u.Status()};
                 },
                 {"stalled"}}),
    table_rows::ByName());

// A reset within the detach window takes the unit off the bus; it shows up
// in DFU mode SimRuntime::returnMs later, where it was or at returnPorts.
struct Switch {
    const char* name;
    // Changes the configuration made by Running(); an empty function leaves it as it is.
    std::function<void(SimConfig&)> configure;
    std::function<std::vector<std::string>(Unit&)> act;
    // What `act` gave back, joined with single spaces.
    std::string answers;
    std::uint32_t waitMs;            // sim-clock time before it is back; 0: it never left
    std::vector<std::string> heard;  // once it is back (or would be)
    // The mode once `waitMs` has passed; Absent for a unit that does not return.
    SimMode mode;
};

class Reenumeration : public ::testing::TestWithParam<Switch> {};

TEST_P(Reenumeration, TheUnitShowsUpWhenAndWhereItShould) {
    const Switch& row = GetParam();
    SimConfig config = Running();
    // Must come before the Unit is made, which is built from the finished configuration.
    if (row.configure) row.configure(config);
    Unit unit(config);
    EXPECT_EQ(Join(row.act(unit)), row.answers);
    if (row.waitMs > 0) {  // it left, and is not back a millisecond early
        unit.clock->Advance(row.waitMs - 1);
        // One millisecond early the leaving is the one change heard. A row with a wait therefore
        // has to list at least one entry in `heard`, or at() throws.
        EXPECT_EQ(unit.Heard(), std::vector<std::string>{row.heard.at(0)});
        unit.clock->Advance(1);
    }
    EXPECT_EQ(unit.Heard(), row.heard);
    EXPECT_EQ(unit.device->Mode(), row.mode);
}

// `ms` is the window the DETACH asks for and `waitMs` the sim-clock time that passes before the
// reset. With 100 and 100 the window has just closed, so the reset answers "ok" and the unit stays
// where it is.
std::vector<std::string> DetachThenReset(Unit& u, std::uint16_t ms = 1000, std::uint32_t waitMs = 0) {
    std::vector<std::string> a{Told(u.Out(kDfuDetach, ms))};
    u.clock->Advance(waitMs);
    a.push_back(Told(u.usb->Reset()));
    return a;
}

// The place is written as bus, dash, ports: 1-1 is port 1 of bus 1, and 1-3.2 is port 2 of what
// hangs on port 3.
const char* const kLeft = "left runtime 1209:2f01 at 1-1";
const char* const kBack = "came dfu 1209:2f00 at 1-1";

// The window is the shorter of the time asked for and detachTimeout: 1000 asked of a device that
// allows 50 has closed after 50 ms. With kAttrWillDetach the DETACH alone makes the unit leave, so
// the status after it finds it gone. Rows that leave returnMs alone expect the return after 300
// ms; the one that clears it waits an hour of sim time and still hears just the leaving.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reenumeration,
    ::testing::Values(
        Switch{"ResetWithinTheDetachWindow", {}, [](Unit& u) { return DetachThenReset(u); }, "ok gone", 300,
               {kLeft, kBack}, SimMode::Dfu},
        Switch{"ResetAfterTheWindow", {}, [](Unit& u) { return DetachThenReset(u, 100, 100); }, "ok ok", 0, {},
               SimMode::Runtime},
        Switch{"DeviceBoundsTheWindow",
               [](SimConfig& c) { c.detachTimeout = 50; },
               [](Unit& u) { return DetachThenReset(u, 1000, 50); }, "ok ok", 0, {}, SimMode::Runtime},
        Switch{"ResetWithoutADetach", {}, [](Unit& u) { return std::vector<std::string>{Told(u.usb->Reset())}; },
               "ok", 0, {}, SimMode::Runtime},
        Switch{"WillDetachLeavesByItself",
               [](SimConfig& c) { c.attributes |= kAttrWillDetach; },
               [](Unit& u) { return std::vector<std::string>{Told(u.Out(kDfuDetach, 1000)), u.Status()}; },
               "ok gone", 300, {kLeft, kBack}, SimMode::Dfu},
        Switch{"DetachRefused",
               [](SimConfig& c) { c.runtime.refusesDetach = true; },
               [](Unit& u) { return DetachThenReset(u); }, "stalled ok", 0, {}, SimMode::Runtime},
        Switch{"SlowToComeBack",
               [](SimConfig& c) { c.runtime.returnMs = 5000; },
               [](Unit& u) { return DetachThenReset(u); }, "ok gone", 5000, {kLeft, kBack}, SimMode::Dfu},
        Switch{"NeverComesBack",
               [](SimConfig& c) { c.runtime.returnMs.reset(); },
               [](Unit& u) { return DetachThenReset(u); }, "ok gone", 3600000, {kLeft}, SimMode::Absent},
        Switch{"BackAtAnotherPortWithANewProductId",
               [](SimConfig& c) {
                   c.runtime.returnPorts = {3, 2};
                   // Changes the id of the DFU face alone: the unit still leaves as 2f01 and comes
                   // back as 2f07.
                   c.pid = 0x2F07;
               },
               [](Unit& u) { return DetachThenReset(u); }, "ok gone", 300, {kLeft, "came dfu 1209:2f07 at 1-3.2"},
               SimMode::Dfu}),
    table_rows::ByName());

// How a unit starts its firmware, and what it shows once it has.
INSTANTIATE_TEST_SUITE_P(
    FirmwareStart, Reenumeration,
    ::testing::Values(
        Switch{"ExtendedLeaveGoneForGood",
               [](SimConfig& c) {
                   // Replaces everything Running() set, the run-time start included, so it has to
                   // come before the other settings of the row.
                   c = Extended();
                   c.startMs = 10;
               },
               [](Unit& u) {
                   // 0x21 in block 0 sets the address pointer, here to 0x08000000, low byte first.
                   // The zero-length download that follows then asks the unit to leave DFU mode.
                   u.Write(0, {0x21, 0x00, 0x00, 0x00, 0x08});
                   return std::vector<std::string>{Told(u.Out(kDfuDnload, 0)), u.Status()};
               },
               "ok dfuMANIFEST 0", 10, {"left dfu 1209:2f00 at 1-1"}, SimMode::Absent},
        Switch{"ExtendedLeaveOnResetBackInDfuMode",
               [](SimConfig& c) {
                   c = Extended();
                   // The unit now stays on the bus after manifestation, answering
                   // dfuMANIFEST-WAIT-RESET, until the reset in `act` takes it off.
                   c.leave = SimLeave::AfterReset;
                   c.start = SimStart::BackInDfu;
                   c.startMs = 10;
               },
               [](Unit& u) {
                   u.Write(0, {0x21, 0x00, 0x00, 0x00, 0x08});
                   u.Out(kDfuDnload, 0);
                   return std::vector<std::string>{u.Status(), u.Status(), Told(u.usb->Reset())};
               },
               "dfuMANIFEST 0 dfuMANIFEST-WAIT-RESET 0 gone", 10,
               {"left dfu 1209:2f00 at 1-1", "came dfu 1209:2f00 at 1-1"}, SimMode::Dfu},
        Switch{"PlainWaitResetIntoItsApplication",
               [](SimConfig& c) {
                   c.startMode = SimMode::Dfu;
                   // Assigned rather than added to, which drops the manifestation-tolerant bit:
                   // the unit ends in dfuMANIFEST-WAIT-RESET and needs the reset below to start
                   // its application.
                   c.attributes = kAttrCanDnload | kAttrCanUpload;
                   c.start = SimStart::Runtime;
               },
               [](Unit& u) {
                   u.Write(0, std::vector<std::uint8_t>(16, 1));
                   // The zero-length block that ends the download carries the number after the
                   // last data block, here 1 after 0.
                   u.Out(kDfuDnload, 1);
                   std::vector<std::string> a = u.Poll();
                   a.push_back(Told(u.usb->Reset()));
                   return a;
               },
               "dfuMANIFEST 0 dfuMANIFEST-WAIT-RESET 0 gone", 300,
               {"left dfu 1209:2f00 at 1-1", "came runtime 1209:2f01 at 1-1"}, SimMode::Runtime},
        Switch{"PlainResetInDfuIdleIntoItsApplication",
               [](SimConfig& c) {
                   c.startMode = SimMode::Dfu;
                   // Nothing is downloaded in this row; a reset in dfuIDLE is enough to start the
                   // application.
                   c.start = SimStart::Runtime;
               },
               [](Unit& u) { return std::vector<std::string>{Told(u.usb->Reset())}; }, "gone", 300,
               {"left dfu 1209:2f00 at 1-1", "came runtime 1209:2f01 at 1-1"}, SimMode::Runtime},
        Switch{"PlainResetWhileItDownloadsOnlyStartsAgain",
               [](SimConfig& c) {
                   c.startMode = SimMode::Dfu;
                   c.start = SimStart::Runtime;
               },
               [](Unit& u) {
                   // The block just written leaves the unit in dfuDNLOAD-IDLE. A reset there
                   // answers "ok" and puts it back in dfuIDLE, still in DFU mode and with no
                   // change heard.
                   return std::vector<std::string>{u.Write(0, std::vector<std::uint8_t>(16, 1)), Told(u.usb->Reset()),
                                                   u.Status()};
               },
               "dfuDNLOAD-IDLE 0 ok dfuIDLE 0", 0, {}, SimMode::Dfu},
        Switch{"PlainVanishBackInDfuMode",
               [](SimConfig& c) {
                   c.startMode = SimMode::Dfu;
                   c.plain.manifest = SimManifest::Vanish;
                   c.start = SimStart::BackInDfu;
                   c.startMs = 1200;
               },
               [](Unit& u) {
                   u.Write(0, std::vector<std::uint8_t>(16, 1));
                   u.Out(kDfuDnload, 1);
                   // The first poll already finds the unit gone, so no manifest state appears in
                   // the answers.
                   return u.Poll();
               },
               "gone", 1200, {"left dfu 1209:2f00 at 1-1", "came dfu 1209:2f00 at 1-1"}, SimMode::Dfu},
        Switch{"PlainWillDetachIntoItsApplication",
               [](SimConfig& c) {
                   c.startMode = SimMode::Dfu;
                   // With the will-detach bit the unit leaves by itself after
                   // dfuMANIFEST-WAIT-RESET, so `act` sends no reset.
                   c.attributes = kAttrCanDnload | kAttrWillDetach;
                   c.start = SimStart::Runtime;
               },
               [](Unit& u) {
                   u.Write(0, std::vector<std::uint8_t>(16, 1));
                   u.Out(kDfuDnload, 1);
                   return u.Poll();
               },
               "dfuMANIFEST 0 dfuMANIFEST-WAIT-RESET 0", 300,
               {"left dfu 1209:2f00 at 1-1", "came runtime 1209:2f01 at 1-1"}, SimMode::Runtime}),
    table_rows::ByName());

// A host that waits with WaitPoll on the instant clock moves time itself
// and hears the unit come back; the old handle and path are gone, the new
// face answers, and one log and one set of counts span both faces.
TEST(Reenumeration, AHostWaitingOnTheInstantClockHearsTheUnitComeBack) {
    Unit unit(Running());
    // Taken after the unit was opened, so that the counts compared at the end cover just what this
    // test does.
    const SimStats before = unit.device->Stats();
    std::vector<InterfaceChange> heard;
    const std::function<void()> end = unit.backend.WatchChanges([&](const InterfaceChange& c) { heard.push_back(c); });
    const std::string runtimePath = unit.path;
    EXPECT_EQ(Join(DetachThenReset(unit)), "ok gone");
    const std::uint64_t leftAt = unit.clock->NowUs();
    StopSignal stop;
    int waits = 0;
    // The limit of ten ends the loop even if the unit does not come back.
    while (heard.size() < 2 && waits < 10) {
        // Each wait moves the instant clock by 100 ms, so the return after 300 ms is heard in the
        // third.
        ASSERT_TRUE(unit.backend.WaitPoll(100, stop));
        ++waits;
    }
    // The callback refers to `heard`, which is destroyed before `unit` because it is declared
    // later, so the watch ends while the vector still exists.
    end();
    EXPECT_EQ(waits, 3);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_FALSE(heard[0].arrived);
    EXPECT_EQ(heard[0].itf.kind, InterfaceKind::DfuRuntime);
    EXPECT_TRUE(heard[1].arrived);
    EXPECT_EQ(heard[1].itf.kind, InterfaceKind::Dfu);
    // The clock counts in microseconds: 300000 is the 300 ms of the return.
    EXPECT_EQ(unit.device->AppearedAtUs(), leftAt + 300000);

    EXPECT_EQ(unit.Status(), "gone");  // the handle of the run-time face
    std::unique_ptr<UsbDevice> stale;
    // The old path names the run-time product id and GUID, which the unit no longer shows.
    EXPECT_EQ(unit.backend.Open(runtimePath, &stale), UsbStatus::Gone);
    ASSERT_TRUE(unit.Open());
    EXPECT_EQ(unit.path, heard[1].itf.path);
    EXPECT_EQ(unit.Status(), "dfuIDLE 0");
    EXPECT_EQ(unit.String(3), "000000000001");

    std::vector<std::string> log;
    for (const SimRequest& r : unit.device->Log()) log.push_back(Describe(r));
    // There is one GETSTATUS here although two were sent: the one on the stale handle is missing,
    // the one after the second Open is logged.
    EXPECT_EQ(log, (std::vector<std::string>{"DETACH 1000", "RESET -> gone", "GETSTATUS",
                                             "GET_DESCRIPTOR string 3"}));
    const SimStats spent = unit.device->Stats() - before;
    EXPECT_EQ(spent.detaches, 1u);
    EXPECT_EQ(spent.resets, 1u);
    // The DETACH and the GETSTATUS answered in DFU mode.
    EXPECT_EQ(spent.dfuRequests, 2u);  // a request to a unit off the bus never reaches it
}

TEST(Reenumeration, OnTheManualClockTheUnitShowsUpWhenTimeIsMovedPastItsReturn) {
    Unit unit(Running(), SimClock::Mode::Manual);
    EXPECT_EQ(Join(DetachThenReset(unit)), "ok gone");
    unit.clock->Advance(299);
    EXPECT_EQ(unit.device->Mode(), SimMode::Absent);
    // An empty path means that the bus refused the unit. The attempt must not disturb the pending
    // return, which is still expected at 300 ms.
    EXPECT_EQ(unit.bus->Plug(unit.device), "");  // still held while it re-enumerates
    unit.clock->Advance(1);
    EXPECT_EQ(unit.Heard(), (std::vector<std::string>{kLeft, kBack}));
    EXPECT_EQ(unit.device->Mode(), SimMode::Dfu);
}

// Once its bus is gone a unit that was coming back calls into nothing, and
// can be plugged into another bus.
TEST(Reenumeration, AUnitComingBackToADestroyedBusCallsNothing) {
    auto clock = std::make_shared<SimClock>(SimClock::Mode::Manual);
    auto device = SimDevice::Create(Running(), clock, nullptr);
    ASSERT_NE(device, nullptr);
    {
        // The bus, its backend and the open handle all end with this block, while the clock and
        // the device live on with the return still pending.
        auto bus = std::make_shared<SimBus>();
        SimBackend backend(bus, clock);
        const std::string path = bus->Plug(device);
        std::unique_ptr<UsbDevice> usb;
        ASSERT_EQ(backend.Open(path, &usb), UsbStatus::Ok);
        // A class request to an interface (0x21), with the window of 1000 ms as its value and the
        // DFU interface, number 2, as its index.
        ASSERT_EQ(usb->ControlOut({0x21, kDfuDetach, 1000, 2}, {}, kControlTimeoutMs), UsbStatus::Ok);
        ASSERT_EQ(usb->Reset(), UsbStatus::Gone);
    }
    // Well past the 300 ms at which the unit would have come back; with no bus to return to it
    // stays Absent.
    clock->Advance(1000);
    EXPECT_EQ(device->Mode(), SimMode::Absent);
    SimBus other;
    EXPECT_NE(other.Plug(device), "");
    // Plugged in anew, the unit begins in its configured start mode; the switch to DFU mode that
    // was under way is not carried over.
    EXPECT_EQ(device->Mode(), SimMode::Runtime);
}

TEST(SimClock, VirtualClocksRunCallbacksInTheOrderOfTheirTimes) {
    for (const SimClock::Mode mode : {SimClock::Mode::Manual, SimClock::Mode::Instant}) {
        SimClock clock(mode);
        std::vector<int> ran;
        // Registered out of order, so that running them as registered would fail. RunAt takes an
        // absolute time in microseconds.
        for (const int ms : {30, 10, 20}) clock.RunAt(std::uint64_t(ms) * 1000, [&ran, ms] { ran.push_back(ms); });
        clock.Advance(15);
        EXPECT_EQ(ran, std::vector<int>{10});
        if (mode == SimClock::Mode::Instant) {
            StopSignal stop;
            // On the instant clock a sleep moves time itself, from 15 to 25 ms here, and runs what
            // falls due on the way, as Advance does on the manual clock.
            clock.Sleep(10, stop);
        } else {
            clock.Advance(10);
        }
        EXPECT_EQ(ran, (std::vector<int>{10, 20}));
        clock.RunAt(0, [&ran] { ran.push_back(0); });  // due already: at once
        EXPECT_EQ(ran, (std::vector<int>{10, 20, 0}));
        // From 25 to 30 ms: a callback runs when its exact time is reached, not just after it.
        clock.Advance(5);
        EXPECT_EQ(ran, (std::vector<int>{10, 20, 0, 30}));
    }
}

TEST(SimClock, RealTimeRunsCallbacksOnATimerThreadOnceDue) {
    auto clock = std::make_shared<SimClock>(SimClock::Mode::RealTime);
    const std::uint64_t at = clock->NowUs() + 2000;
    // Shared, because a promise cannot be copied but a lambda holding a shared pointer to one can,
    // and because the timer thread may still be inside set_value when the test has its result.
    auto done = std::make_shared<std::promise<std::pair<std::uint64_t, std::thread::id>>>();
    auto result = done->get_future();
    clock->RunAt(at, [clock, done] { done->set_value({clock->NowUs(), std::this_thread::get_id()}); });
    bool later = false;
    clock->RunAt(at + 3600000000ull, [&later] { later = true; });
    // Bounded, so that a callback which never runs fails the test instead of hanging it.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [ranAt, thread] = result.get();
    // A real timer may run late but must not run early, hence no exact time.
    EXPECT_GE(ranAt, at);
    EXPECT_NE(thread, std::this_thread::get_id());
    clock.reset();  // the callback that ran held it too; the one an hour away never runs
    EXPECT_FALSE(later);
}

}  // namespace
}  // namespace dfulib::sim
