// Device-change events on their way to the window: delivery to registered
// windows only and on their own thread, the simulated bus's events, the USB
// watcher (a backend's change events, or its listings compared), and the
// demo's plug control.
#include <QCoreApplication>
#include <QObject>
#include <QShortcut>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device/demo_plug.h"
#include "device/device_change_event.h"
#include "device/device_event_targets.h"
#include "device/hotplug_watcher.h"
#include "device/sim_device_notifier.h"
#include "dfulib/device_path.h"
#include "dfulib/sim/sim_backend.h"
#include "dfulib/sim/sim_bus.h"
#include "dfulib/sim/sim_clock.h"
#include "dfulib/sim/sim_device.h"
#include "dfulib/usb/libusb_backend.h"
#include "support/table_rows.h"

namespace {

using dfulib::InterfaceKind;
using dfulib::PresentInterface;

// A copy of what one event carried. It is held by value because Qt deletes a posted event once it
// has been handled, while the tests look at it later.
struct Received {
    std::uint32_t type;
    DeviceBroadcastInterface record;
};

// A window that notes each device-change event it is sent.
class Recorder : public QObject {
public:
    std::vector<Received> got;

protected:
    // The type check has to come before the static_cast, which is valid only for a
    // DeviceChangeEvent. Everything else goes on to QObject, and returning true marks the event as
    // handled.
    bool event(QEvent* e) override {
        if (e->type() != DeviceChangeEvent::EventType()) return QObject::event(e);
        const auto* change = static_cast<const DeviceChangeEvent*>(e);
        got.push_back({change->changeType(), change->record()});
        return true;
    }
};

// Hands out the events posted to objects of the calling thread without running an event loop. A
// test can therefore check that nothing has arrived before this call and that everything has after
// it.
void Pump() { QCoreApplication::sendPostedEvents(); }

// What a window was sent, in order: (type, interface path, class).
using Seen = std::tuple<std::uint32_t, std::string, std::string>;
std::vector<Seen> SeenBy(const Recorder& window) {
    std::vector<Seen> seen;
    for (const Received& r : window.got) {
        const dfulib::Guid& c = r.record.dbcc_classguid;
        seen.emplace_back(r.type, r.record.dbcc_name,
                          c == dfulib::kDfuInterfaceGuid ? "DFU" : c == dfulib::kHidInterfaceGuid ? "HID" : "other");
    }
    return seen;
}

// Only the port and the class GUID vary, so the three interfaces below get distinct paths.
std::string Path(std::uint8_t port, const dfulib::Guid& guid) {
    const std::uint8_t ports[] = {port};
    return dfulib::MakeInterfacePath(0x1209, 0x2f00, 1, ports, guid);
}

const PresentInterface kDfuA{Path(1, dfulib::kDfuInterfaceGuid), InterfaceKind::Dfu};
const PresentInterface kDfuB{Path(2, dfulib::kDfuInterfaceGuid), InterfaceKind::Dfu};
const PresentInterface kHid{Path(3, dfulib::kHidInterfaceGuid), InterfaceKind::Hid};

// ---- delivery --------------------------------------------------------------

TEST(DeviceEventTargets, EachWindowGetsTheClassesItRegisteredFor) {
    auto targets = std::make_shared<DeviceEventTargets>();
    Recorder dfuOnly, both, none;
    targets->Register(&dfuOnly, dfulib::kDfuInterfaceGuid);
    targets->Register(&both, dfulib::kDfuInterfaceGuid);
    targets->Register(&both, dfulib::kHidInterfaceGuid);

    // The last argument chooses the event: true becomes DBT_DEVICEARRIVAL, false becomes
    // DBT_DEVICEREMOVECOMPLETE. The window registered for both classes gets the two in this order,
    // as got[0] and got[1].
    targets->Deliver(InterfaceKind::Dfu, kDfuA.path, true);
    targets->Deliver(InterfaceKind::Hid, kHid.path, false);
    EXPECT_TRUE(dfuOnly.got.empty());  // queued, not sent
    Pump();

    ASSERT_EQ(dfuOnly.got.size(), 1u);
    EXPECT_EQ(dfuOnly.got[0].type, DBT_DEVICEARRIVAL);
    EXPECT_EQ(dfuOnly.got[0].record.dbch_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(dfuOnly.got[0].record.dbcc_classguid, dfulib::kDfuInterfaceGuid);
    EXPECT_EQ(dfuOnly.got[0].record.dbcc_name, kDfuA.path);
    ASSERT_EQ(both.got.size(), 2u);
    EXPECT_EQ(both.got[1].type, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(both.got[1].record.dbcc_classguid, dfulib::kHidInterfaceGuid);
    EXPECT_EQ(both.got[1].record.dbcc_name, kHid.path);
    EXPECT_TRUE(none.got.empty());

    // After Clear the list has no windows left, so the next delivery posts nothing and the count
    // stays at the one event received earlier.
    targets->Clear();
    targets->Deliver(InterfaceKind::Dfu, kDfuA.path, true);
    Pump();
    EXPECT_EQ(dfuOnly.got.size(), 1u);
}

TEST(DeviceEventTargets, EventsFromAnotherThreadAreHandledOnTheWindowsThread) {
    auto targets = std::make_shared<DeviceEventTargets>();
    Recorder window;
    targets->Register(&window, dfulib::kDfuInterfaceGuid);
    // The join makes sure Deliver has returned before the next check. An empty list there shows
    // that the event was queued for the window's thread and not handled on the worker.
    std::thread([&] { targets->Deliver(InterfaceKind::Dfu, kDfuB.path, true); }).join();
    EXPECT_TRUE(window.got.empty());
    Pump();
    ASSERT_EQ(window.got.size(), 1u);
    EXPECT_EQ(window.got[0].record.dbcc_name, kDfuB.path);
}

TEST(DeviceEventTargets, ARegistrationEndsWithItsWindow) {
    auto targets = std::make_shared<DeviceEventTargets>();
    auto window = std::make_unique<Recorder>();
    targets->Register(window.get(), dfulib::kDfuInterfaceGuid);
    // Two cases are covered: this event is already queued when the window dies, and Qt drops the
    // posted events of a destroyed object; the delivery after the reset must find that the
    // registration is gone.
    targets->Deliver(InterfaceKind::Dfu, kDfuA.path, true);  // still queued when the window goes
    window.reset();
    targets->Deliver(InterfaceKind::Dfu, kDfuA.path, false);
    Pump();  // nothing is sent to the dead window (the sanitizer run would see it)

    // A window that outlives the list is not touched by it either.
    Recorder survivor;
    {
        auto shortLived = std::make_shared<DeviceEventTargets>();
        shortLived->Register(&survivor, dfulib::kDfuInterfaceGuid);
    }
    Pump();
    EXPECT_TRUE(survivor.got.empty());
}

// ---- the simulated bus -------------------------------------------------------

class SimEvents : public ::testing::Test {
protected:
    // A failed Create is reported with EXPECT because the fatal ASSERT macros work only in
    // functions returning void. The caller then gets a null device.
    std::shared_ptr<dfulib::sim::SimDevice> Make(dfulib::sim::SimConfig config) {
        std::string why;
        auto device = dfulib::sim::SimDevice::Create(std::move(config), clock, &why);
        EXPECT_TRUE(device) << why;
        return device;
    }

    // GoogleTest builds a new fixture for each test, so no device or registration on this bus
    // carries over from one test to the next.
    std::shared_ptr<dfulib::sim::SimClock> clock = std::make_shared<dfulib::sim::SimClock>();
    std::shared_ptr<dfulib::sim::SimBus> bus = std::make_shared<dfulib::sim::SimBus>();
};

TEST_F(SimEvents, PlugsAndUnplugsReachTheWindowWithTheBusPaths) {
    SimDeviceNotifier notifier(bus);
    Recorder window;
    ASSERT_TRUE(notifier.RegisterDeviceNotification(&window, dfulib::kDfuInterfaceGuid));
    ASSERT_TRUE(notifier.RegisterDeviceNotification(&window, dfulib::kHidInterfaceGuid));

    const std::string dfu = bus->Plug(Make(dfulib::sim::SimConfig::Ostrel()), 1, {4});
    const std::string hid = bus->Plug(Make(dfulib::sim::SimConfig::Hid(0xFFFF, 0xFFFF)), 1, {5});
    ASSERT_TRUE(bus->Unplug(dfu));
    Pump();

    EXPECT_EQ(SeenBy(window), (std::vector<Seen>{{DBT_DEVICEARRIVAL, dfu, "DFU"},
                                                 {DBT_DEVICEARRIVAL, hid, "HID"},
                                                 {DBT_DEVICEREMOVECOMPLETE, dfu, "DFU"}}));
}

TEST_F(SimEvents, NothingArrivesAfterTheNotifierIsGone) {
    Recorder window;
    {
        // The inner scope ends the notifier while the bus and the window live on, so the Plug that
        // follows must not reach the window through the old registration.
        SimDeviceNotifier notifier(bus);
        notifier.RegisterDeviceNotification(&window, dfulib::kDfuInterfaceGuid);
    }
    bus->Plug(Make(dfulib::sim::SimConfig::Ostrel()), 1, {4});
    Pump();
    EXPECT_TRUE(window.got.empty());
}

// ---- the demo's plug control -------------------------------------------------

TEST_F(SimEvents, DemoPlugTakesTheDeviceOutAndPutsItBack) {
    auto device = Make(dfulib::sim::SimConfig::Ostrel());
    const std::string path = bus->Plug(device, 1, {4});
    // The control is given the place where the device already sits, 1 and {4}. That is why Unplug
    // works first and why plugging back in yields the same path.
    DemoPlug plug(bus, device, 1, {4});

    EXPECT_TRUE(plug.Unplug());
    EXPECT_TRUE(bus->Interfaces().empty());
    // A repeated call changes nothing and returns false, here with the device already out and at
    // the end with it already in.
    EXPECT_FALSE(plug.Unplug());
    EXPECT_TRUE(plug.Plug());
    ASSERT_EQ(bus->Interfaces().size(), 1u);
    EXPECT_EQ(bus->Interfaces()[0].path, path);  // the same path as before
    EXPECT_FALSE(plug.Plug());
}

TEST_F(SimEvents, DemoPlugAnswersItsShortcutsAndSignals) {
    auto device = Make(dfulib::sim::SimConfig::Ostrel());
    bus->Plug(device, 1, {4});
    DemoPlug plug(bus, device, 1, {4});
    QWidget window;
    plug.AddShortcuts(&window);
    // Finds a shortcut among the window's children by its key sequence and returns null if there
    // is none. The two ASSERTs below must therefore come before the pointers are used.
    const auto shortcut = [&](const char* keys) -> QShortcut* {
        for (QShortcut* s : window.findChildren<QShortcut*>())
            if (s->key() == QKeySequence(QString::fromLatin1(keys))) return s;
        return nullptr;
    };
    ASSERT_NE(shortcut("Ctrl+Shift+U"), nullptr);
    ASSERT_NE(shortcut("Ctrl+Shift+P"), nullptr);

    // Emitting the signal directly needs neither a shown window nor keyboard focus. The device's
    // state is checked at once, with no events pumped in between.
    emit shortcut("Ctrl+Shift+U")->activated();
    EXPECT_FALSE(device->Plugged());
    emit shortcut("Ctrl+Shift+P")->activated();
    EXPECT_TRUE(device->Plugged());

    std::string why;
    // This must succeed before any signal is raised, since the default action of SIGUSR1 and
    // SIGUSR2 is to end the process, and the whole test program with it.
    ASSERT_TRUE(plug.CatchSignals(&why)) << why;
    // The effect of a signal may need the event loop to run, so this makes up to 100 passes and
    // stops as soon as the condition holds. The final call to done gives the verdict, so a change
    // that never comes fails the test instead of hanging it.
    const auto pumpUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) QCoreApplication::processEvents();
        return done();
    };
    std::raise(SIGUSR1);
    EXPECT_TRUE(pumpUntil([&] { return !device->Plugged(); }));
    std::raise(SIGUSR2);
    EXPECT_TRUE(pumpUntil([&] { return device->Plugged(); }));

    // A second catcher in the same process is refused while the first lives.
    DemoPlug other(bus, device, 1, {4});
    EXPECT_FALSE(other.CatchSignals(&why));
    EXPECT_FALSE(why.empty());
}

// ---- the USB watcher ----------------------------------------------------------

// The simulated bus without its change events: a backend like one whose
// libusb has no hot-plug support here.
class DeafBackend final : public dfulib::UsbBackend {
public:
    explicit DeafBackend(std::shared_ptr<dfulib::UsbBackend> inner) : inner_(std::move(inner)) {}
    dfulib::UsbStatus Open(std::string_view path, std::unique_ptr<dfulib::UsbDevice>* device) override {
        return inner_->Open(path, device);
    }
    std::vector<PresentInterface> ListInterfaces() override { return inner_->ListInterfaces(); }
    bool WaitPoll(std::uint32_t ms, dfulib::StopSignal& stop) override { return inner_->WaitPoll(ms, stop); }
    std::uint64_t NowMs() const override { return inner_->NowMs(); }
    std::size_t MaxControlTransfer() const override { return inner_->MaxControlTransfer(); }

private:
    std::shared_ptr<dfulib::UsbBackend> inner_;
};

struct WatcherCase {
    const char* name;
    HotplugWatcher::Mode asked;
    bool backendHearsChanges;
    HotplugWatcher::Mode runs;
};
using table_rows::PrintTo;

class Watcher : public SimEvents, public ::testing::WithParamInterface<WatcherCase> {
protected:
    // Runs the window's event loop (the rescan timer among it) until `done`;
    // the deadline only keeps a broken watcher from hanging the suite.
    static bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    }
};

TEST_P(Watcher, PlugsAndUnplugsAfterItStartsReachTheWindowWithTheListedPaths) {
    const WatcherCase& c = GetParam();
    std::shared_ptr<dfulib::UsbBackend> backend = std::make_shared<dfulib::sim::SimBackend>(bus, clock);
    if (!c.backendHearsChanges) backend = std::make_shared<DeafBackend>(backend);
    bus->Plug(Make(dfulib::sim::SimConfig::Ostrel()), 1, {3});  // there before: no change
    auto watcher = std::make_unique<HotplugWatcher>(backend, c.asked, std::chrono::milliseconds(1));
    EXPECT_EQ(watcher->mode(), c.runs);
    Recorder window;
    ASSERT_TRUE(watcher->RegisterDeviceNotification(&window, dfulib::kDfuInterfaceGuid));
    ASSERT_TRUE(watcher->RegisterDeviceNotification(&window, dfulib::kHidInterfaceGuid));
    EXPECT_FALSE(watcher->RegisterDeviceNotification(nullptr, dfulib::kDfuInterfaceGuid));

    const std::string dfu = bus->Plug(Make(dfulib::sim::SimConfig::Ostrel()), 1, {4});
    ASSERT_TRUE(PumpUntil([&] { return window.got.size() >= 1; }));
    const std::string hid = bus->Plug(Make(dfulib::sim::SimConfig::Hid(0xFFFF, 0xFFFF)), 1, {6});
    ASSERT_TRUE(PumpUntil([&] { return window.got.size() >= 2; }));
    ASSERT_TRUE(bus->Unplug(dfu));
    ASSERT_TRUE(PumpUntil([&] { return window.got.size() >= 3; }));
    Pump();
    EXPECT_EQ(SeenBy(window), (std::vector<Seen>{{DBT_DEVICEARRIVAL, dfu, "DFU"},
                                                 {DBT_DEVICEARRIVAL, hid, "HID"},
                                                 {DBT_DEVICEREMOVECOMPLETE, dfu, "DFU"}}));

    // Once the watcher is gone, nothing more reaches the window.
    watcher.reset();
    bus->Plug(Make(dfulib::sim::SimConfig::Ostrel()), 1, {5});
    QCoreApplication::processEvents();
    EXPECT_EQ(window.got.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Watcher,
    ::testing::Values(WatcherCase{"HotplugEvents", HotplugWatcher::Mode::Hotplug, true, HotplugWatcher::Mode::Hotplug},
                      WatcherCase{"RescanAskedFor", HotplugWatcher::Mode::Rescan, true, HotplugWatcher::Mode::Rescan},
                      WatcherCase{"RescanWhereTheBackendHearsNone", HotplugWatcher::Mode::Hotplug, false,
                                  HotplugWatcher::Mode::Rescan}),
    table_rows::ByName());

TEST(HotplugWatcher, OverLibusbStartsInTheModeAskedForAndStopsCleanly) {
    std::string why;
    const std::shared_ptr<dfulib::LibusbBackend> backend = dfulib::LibusbBackend::Create(&why);
    if (!backend) GTEST_SKIP() << "no USB here: " << why;
    for (HotplugWatcher::Mode mode : {HotplugWatcher::Mode::Rescan, HotplugWatcher::Mode::Hotplug}) {
        HotplugWatcher watcher(backend, mode, std::chrono::milliseconds(1));
        if (mode == HotplugWatcher::Mode::Rescan) {
            EXPECT_EQ(watcher.mode(), HotplugWatcher::Mode::Rescan);
        }
        Recorder window;
        EXPECT_TRUE(watcher.RegisterDeviceNotification(&window, dfulib::kDfuInterfaceGuid));
        QCoreApplication::processEvents();
        // The destructor ends the backend's watch or the timer; the window,
        // made after the watcher, goes first and takes its registration
        // with it.
    }
}

}  // namespace
