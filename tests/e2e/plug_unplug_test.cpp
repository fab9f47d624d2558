// Plug and unplug through the whole chain: the window initialises as the
// program does (texts from lang.ini, registrations for the DFU and the HID
// class), the simulated bus raises the events, they are queued to the
// window and handled there, and the real library works over the simulated
// device. The device runs on a manual clock: a pass moves on only when the
// test lets device time pass, so it is always caught mid-way.
#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_template.h"
#include "app/kvx_downloader_dlg.h"
#include "device/backend_interface_lister.h"
#include "device/sim_device_notifier.h"
#include "dfulib/dfu_file.h"
#include "dfulib/library.h"
#include "dfulib/sim/sim_backend.h"
#include "e2e/e2e_packages.h"
#include "support/fake_platform.h"
#include "support/forwarding_library.h"

using namespace dfulib;
using namespace dfulib::sim;

namespace {

const std::string kNoDevice = "NO DEVICE";
const std::string kConnected = "CONNECTED";
const std::string kDisconnected = "DISCONNECTED";
const std::string kDone = "DONE";

class PlugUnplugE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        platform.exePath = dir.filePath("kvx_downloader").toStdString();
        WriteLangIni();
        for (const Package& p : packages) WritePackage(dir, p);
        device = Make(Ostrel());
        devicePath = bus->Plug(device, 1, {4});
        ASSERT_FALSE(devicePath.empty());

        dlg = std::make_unique<Ckvx_downloaderDlg>(DialogServices{&platform, &library, &lister, &notifier});
        dlg->CreateFromTemplate();
        dlg->OnInitDialog();
        ASSERT_EQ(dlg->m_strTitleMessage, kConnected);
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

    void WriteLangIni() {
        QFile ini(dir.filePath("lang.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[message]\n1021=NO DEVICE\n1024=CONNECTED\n1025=DISCONNECTED\n1030=DONE\n"
                  "1034=Write %i%%\n1035=Erase %i%%\n[control]\n9000=1000\n");
    }

    // Hands the window the device events queued to it, as its event loop would.
    static void DeliverEvents() { QCoreApplication::sendPostedEvents(); }

    void Tick() {
        platform.tick += 300;
        dlg->OnTimer(1);
    }

    bool Idle() const { return dlg->m_dwOperation == 0 && !dlg->m_bWaitingNext; }

    // Lets device time pass and ticks as the window's timer would until
    // `done`; the pass works on its own thread meanwhile. The deadline only
    // keeps a broken run from hanging the suite.
    bool TickUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            clock->Advance(1000);
            std::this_thread::yield();
            Tick();
        }
        return done();
    }

    std::uint32_t LastLaunched() const { return log.launched.empty() ? 0xFFu : log.launched.back().Operation; }

    void StartAndReachWritePass() {
        dlg->OnBnClickedUpgrade();
        ASSERT_NE(dlg->m_dwOperation, 0u);
        ASSERT_TRUE(TickUntil([&] { return LastLaunched() == kOperationUpgrade; }));
        ASSERT_NE(dlg->m_dwOperation, 0u);
    }

    const std::vector<Package> packages = {
        {"firm.dfu", 0, 0x08000000, Pattern(24 * 1024, 1)},
        {"fdata.dfu", 1, 0x90000000, Pattern(6 * 1024, 2)},
    };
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
    SimDeviceNotifier notifier{bus};
    FakePlatform platform;
    std::unique_ptr<Ckvx_downloaderDlg> dlg;
};

TEST_F(PlugUnplugE2E, WhileIdleEveryPlugAndUnplugBringsADiscovery) {
    auto hid = Make(SimConfig::Hid(0x046d, 0xc077));
    std::string hidPath;
    struct Step {
        const char* what;
        std::function<void()> act;
        const std::string& status;
        bool upgradeEnabled;
    };
    const Step steps[] = {
        {"HID plugged in", [&] { hidPath = bus->Plug(hid, 1, {7}); }, kConnected, true},
        {"HID pulled out", [&] { ASSERT_TRUE(bus->Unplug(hidPath)); }, kConnected, true},
        {"DFU device pulled out", [&] { bus->Unplug(devicePath); }, kNoDevice, false},
        {"DFU device plugged back", [&] { bus->Plug(device, 1, {4}); }, kConnected, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        dlg->m_strTitleMessage = "stale";
        s.act();
        DeliverEvents();
        EXPECT_EQ(dlg->m_strTitleMessage, s.status);
        EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), s.status);
        EXPECT_EQ(dlg->m_btnUpgrade->isEnabled(), s.upgradeEnabled);
    }
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(PlugUnplugE2E, UnpluggingDuringTheWritePassReleasesTheWriteCopyOnce) {
    StartAndReachWritePass();
    const ImageHandle writeCopy = dlg->m_hWriteImage;
    ASSERT_EQ(log.launched.back().Image, writeCopy);
    std::string statusAtBox;
    platform.onBox = [&](const std::string&) { statusAtBox = dlg->m_strTitleMessage; };
    const std::size_t releasedBefore = log.destroyed.size();

    ASSERT_TRUE(bus->Unplug(devicePath));
    DeliverEvents();

    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
    EXPECT_EQ(statusAtBox, kNoDevice);
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
    EXPECT_EQ(dlg->m_dwOperation, 0u);
    EXPECT_EQ(dlg->m_hWriteImage, 0u);
    EXPECT_EQ(std::vector<ImageHandle>(log.destroyed.begin() + static_cast<long>(releasedBefore), log.destroyed.end()),
              (std::vector<ImageHandle>{writeCopy}));
    EXPECT_EQ(real.images().size(), packages.size());  // only the slots are left
    EXPECT_FALSE(dlg->m_btnUpgrade->isEnabled());
    EXPECT_EQ(dlg->m_pMapping, nullptr);
}

TEST_F(PlugUnplugE2E, UnpluggingDuringTheErasePassKeepsTheWriteCopyUntilTheNextRelease) {
    dlg->OnBnClickedUpgrade();
    ASSERT_EQ(LastLaunched(), kOperationErase);
    const ImageHandle eraseCopy = log.launched.back().Image;
    const ImageHandle writeCopy = dlg->m_hWriteImage;
    ASSERT_TRUE(clock->WaitForSleeps(1));  // the pass waits on the device

    ASSERT_TRUE(bus->Unplug(devicePath));
    DeliverEvents();

    EXPECT_EQ(log.destroyed, (std::vector<ImageHandle>{eraseCopy}));
    EXPECT_EQ(dlg->m_hWriteImage, writeCopy);
    EXPECT_GT(real.DFUFILES_GetImageSize(writeCopy), 0u);
    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);

    // Plugged back in, the device is found again and the package reloaded:
    // that release takes the write copy, once.
    bus->Plug(device, 1, {4});
    DeliverEvents();
    EXPECT_EQ(dlg->m_strTitleMessage, kConnected);
    EXPECT_EQ(dlg->m_hWriteImage, 0u);
    EXPECT_EQ(std::count(log.destroyed.begin(), log.destroyed.end(), writeCopy), 1);
}

TEST_F(PlugUnplugE2E, RemovalOfAnotherInterfaceDuringAPassChangesNothing) {
    const std::string hidPath = bus->Plug(Make(SimConfig::Hid(0x046d, 0xc077)), 1, {7});
    DeliverEvents();
    dlg->OnBnClickedUpgrade();
    const OperationHandle running = dlg->m_dwOperation;
    const std::size_t callsBefore = log.calls.size();

    ASSERT_TRUE(bus->Unplug(hidPath));
    DeliverEvents();

    EXPECT_EQ(log.calls.size(), callsBefore);
    EXPECT_EQ(dlg->m_dwOperation, running);
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    EXPECT_TRUE(platform.boxes.empty());
    for (const Package& p : packages) EXPECT_EQ(device->ReadFlash(p.alternate, p.address, p.data.size()), p.data);
}

TEST_F(PlugUnplugE2E, AnArrivalDuringARunLetsItFinishThenDiscoversKeepingTheDoneDisplay) {
    dlg->OnBnClickedUpgrade();
    MemoryMap* const map = dlg->m_pMapping;
    const auto slotImages = dlg->m_hImageSlot;
    platform.now = 3725;  // the run's clock reads 1 h 2 min 5 s from here on

    bus->Plug(Make(SimConfig::Hid(0x046d, 0xc077)), 1, {7});
    DeliverEvents();

    EXPECT_EQ(dlg->m_pMapping, map);
    EXPECT_EQ(dlg->m_hImageSlot, slotImages);
    EXPECT_NE(dlg->m_dwOperation, 0u);

    ASSERT_TRUE(TickUntil([&] { return Idle(); }));

    EXPECT_TRUE(platform.boxes.empty());
    for (const Package& p : packages) EXPECT_EQ(device->ReadFlash(p.alternate, p.address, p.data.size()), p.data);
    // The discovery came after the last pass was stopped, found the device
    // and reloaded its package...
    EXPECT_GT(log.LastIndexOf("DFUPRT_CreateMappingFromDevice"), log.LastIndexOf("DFUPRT_StopOperation"));
    EXPECT_NE(dlg->m_hImageSlot, slotImages);
    // ...and the window still shows the run's result, with the button as the
    // run left it: nothing invites a second flash.
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), kDone);
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), kDone);
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), 100);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "01:02:05");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TRANSFERRED), "6 KB(6144 Bytes) of 6 KB(6144 Bytes)");
    EXPECT_FALSE(dlg->m_btnUpgrade->isEnabled());

    // A later arrival, the run long over, is an ordinary discovery.
    bus->Plug(Make(SimConfig::Hid(0x046d, 0xc078)), 1, {8});
    DeliverEvents();
    EXPECT_EQ(dlg->m_strTitleMessage, kConnected);
    EXPECT_TRUE(dlg->m_btnUpgrade->isEnabled());
}

TEST_F(PlugUnplugE2E, UnpluggingDuringThePauseEndsTheRun) {
    StartAndReachWritePass();
    ASSERT_TRUE(TickUntil([&] { return dlg->m_bWaitingNext != FALSE; }));
    const ImageHandle writeCopy = dlg->m_hWriteImage;
    const std::size_t launches = log.launched.size();

    ASSERT_TRUE(bus->Unplug(devicePath));
    DeliverEvents();

    EXPECT_TRUE(Idle());
    EXPECT_EQ(dlg->m_hWriteImage, 0u);
    EXPECT_EQ(std::count(log.destroyed.begin(), log.destroyed.end(), writeCopy), 1);
    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
    platform.tick += 5000;  // past the pause's end
    Tick();
    EXPECT_EQ(log.launched.size(), launches);
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
}

TEST_F(PlugUnplugE2E, ClosingDuringAPassStopsItBeforeItsImagesGo) {
    for (bool inWrite : {false, true}) {
        SCOPED_TRACE(inWrite ? "write pass" : "erase pass");
        if (inWrite) {
            // The device again as at start-up.
            if (dlg->m_pMapping) library.DFUPRT_DestroyMapping(&dlg->m_pMapping);
            dlg = std::make_unique<Ckvx_downloaderDlg>(DialogServices{&platform, &library, &lister, &notifier});
            dlg->CreateFromTemplate();
            dlg->OnInitDialog();
            ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled());
            StartAndReachWritePass();
        } else {
            dlg->OnBnClickedUpgrade();
            ASSERT_TRUE(clock->WaitForSleeps(1));
        }
        const std::size_t firstRelease = log.calls.size();

        dlg->OnCancel();  // Escape, or the caption's close button
        dlg->DestroyWindow();

        const std::vector<std::string> after(log.calls.begin() + static_cast<long>(firstRelease), log.calls.end());
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front(), "DFUPRT_StopOperation");
        EXPECT_EQ(dlg->m_dwOperation, 0u);
        EXPECT_EQ(real.images().size(), 0u);
        // Events still queued for the window are not handled after it went.
        bus->Unplug(devicePath);
        DeliverEvents();
        EXPECT_TRUE(platform.boxes.empty());
        bus->Plug(device, 1, {4});
        DeliverEvents();
    }
}

}  // namespace
