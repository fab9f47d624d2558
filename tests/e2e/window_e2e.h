// The window as the program runs it, over the real library and a simulated
// device on a manual clock: it initialises as the program does (texts from
// lang.ini, registrations for the DFU and the HID class), the simulated bus
// raises the device events, they are queued to the window and handled there.
// A pass moves on only when the test lets device time pass, so it is always
// caught mid-way.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dialog_template.h"
#include "app/kvx_downloader_dlg.h"
#include "device/backend_interface_lister.h"
#include "device/sim_device_notifier.h"
#include "dfulib/library.h"
#include "dfulib/sim/sim_backend.h"
#include "e2e/e2e_packages.h"
#include "support/fake_platform.h"
#include "support/forwarding_library.h"
#include "support/lang_ini.h"

namespace e2e {

using namespace dfulib;
using namespace dfulib::sim;

inline const std::string kNoDevice = "NO DEVICE";
inline const std::string kConnected = "CONNECTED";
inline const std::string kDisconnected = "DISCONNECTED";
inline const std::string kDone = "DONE";

class WindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        platform.exePath = dir.filePath("kvx_downloader").toStdString();
        WriteLangIni();
        for (const Package& p : packages) WritePackage(dir, p);
        device = Make(Ostrel());
        devicePath = bus->Plug(device, 1, {4});
        ASSERT_FALSE(devicePath.empty());

        dlg = std::make_unique<Ckvx_downloaderDlg>(DialogServices{&platform, &library, windowLister, &notifier});
        dlg->CreateFromTemplate();
        dlg->OnInitDialog();
        ASSERT_FALSE(dlg->m_strMsgConnected.empty());
        ASSERT_EQ(dlg->m_strTitleMessage, dlg->m_strMsgConnected);
        ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());
        ASSERT_TRUE(platform.boxes.empty());
    }

    void TearDown() override {
        if (dlg) dlg->DestroyWindow();
        if (dlg && dlg->m_pMapping) library.DFUPRT_DestroyMapping(&dlg->m_pMapping);
        dlg.reset();
        EXPECT_EQ(log.refusedReleases, 0) << "an image was released twice or after it was gone";
        EXPECT_EQ(real.images().size(), 0u) << "an image was never released";
    }

    static SimConfig Ostrel() {
        SimConfig c = SimConfig::Ostrel();
        c.timing = SimTiming::Realistic();
        return c;
    }

    std::shared_ptr<SimDevice> Make(SimConfig config) {
        std::string why;
        auto made = SimDevice::Create(std::move(config), clock, &why);
        EXPECT_TRUE(made) << why;
        return made;
    }

    // The device in the port is replaced by one made from `config`, and the
    // window hears of both events.
    void Replug(SimConfig config) {
        bus->Unplug(devicePath);
        device = Make(std::move(config));
        devicePath = bus->Plug(device, 1, {4});
        DeliverEvents();
    }

    void WriteLangIni() {
        ::WriteLangIni(dir.path(), langIni);
    }

    // Hands the window the device events queued to it, as its event loop would.
    static void DeliverEvents() { QCoreApplication::sendPostedEvents(); }

    void Tick() {
        platform.tick += 300;
        dlg->OnTimer(1);
    }

    bool Idle() const { return dlg->Run().Operation() == 0 && !dlg->Run().Pausing(); }

    // Lets device time pass and ticks as the window's timer would until
    // `done`; the pass works on its own thread meanwhile. The deadline only
    // keeps a broken run from hanging the suite.
    bool TickUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // Time moves only while a pass waits on the device, so a slow
            // pass thread (under the sanitizers) never sees a request
            // outlast the device's busy limit.
            if (clock->WaitForSleeper(std::chrono::milliseconds(20))) clock->Advance(1000);
            Tick();
        }
        return done();
    }

    std::uint32_t LastLaunched() const { return log.launched.empty() ? 0xFFu : log.launched.back().Operation; }

    // Returns once the running pass is blocked on the device in the middle
    // of a request.
    void WaitUntilThePassWaitsOnTheDevice() { ASSERT_TRUE(clock->WaitForSleeper(std::chrono::seconds(20))); }

    void StartAndReachWritePass() {
        dlg->OnBnClickedUpgrade();
        ASSERT_NE(dlg->Run().Operation(), 0u);
        ASSERT_TRUE(TickUntil([&] { return LastLaunched() == kOperationUpgrade; }));
        ASSERT_NE(dlg->Run().Operation(), 0u);
    }

    const std::vector<Package> packages = {
        {"firm.dfu", 0, 0x08000000, Pattern(24 * 1024, 1)},
        {"fdata.dfu", 1, 0x90000000, Pattern(6 * 1024, 2)},
    };
    // What SetUp writes as lang.ini beside the executable; a fixture that
    // needs other texts sets it in its constructor.
    std::string langIni =
        "[message]\n1021=NO DEVICE\n1024=CONNECTED\n1025=DISCONNECTED\n1030=DONE\n"
        "1034=Write %i%%\n1035=Erase %i%%\n[control]\n9000=1000\n";
    QTemporaryDir dir;
    std::shared_ptr<SimClock> clock = std::make_shared<SimClock>(SimClock::Mode::Manual);
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    std::shared_ptr<SimBackend> backend = std::make_shared<SimBackend>(bus, clock);
    std::shared_ptr<SimDevice> device;
    std::string devicePath;
    Library real{backend};
    ForwardingLibrary log{real};
    DfuLibraryApi& library = log;
    BackendInterfaceLister lister{backend};
    // The window's lister; a fixture may put its own in front of `lister`
    // in its constructor.
    InterfaceLister* windowLister = &lister;
    SimDeviceNotifier notifier{bus};
    FakePlatform platform;
    std::unique_ptr<Ckvx_downloaderDlg> dlg;
};

}  // namespace e2e
