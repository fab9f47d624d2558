// Plug and unplug through the whole chain, on the window as the program
// runs it (window_e2e.h).
#include <algorithm>

#include "e2e/window_e2e.h"

using namespace e2e;

namespace {

using PlugUnplugE2E = WindowE2E;

TEST_F(PlugUnplugE2E, WhileIdleEveryPlugAndUnplugBringsADiscovery) {
    auto hid = Make(SimConfig::Hid(0xFFFF, 0xFFFF));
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
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    ASSERT_EQ(log.launched.back().Image, writeCopy);
    std::string statusAtBox;
    platform.onBox = [&](const std::string&) { statusAtBox = dlg->m_strTitleMessage; };
    const std::size_t releasedBefore = log.destroyed.size();

    ASSERT_TRUE(bus->Unplug(devicePath));
    DeliverEvents();

    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
    EXPECT_EQ(statusAtBox, kNoDevice);
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    // The run's copies go with it, each once: the write copy first.
    const std::vector<ImageHandle> released(log.destroyed.begin() + static_cast<long>(releasedBefore),
                                            log.destroyed.end());
    ASSERT_FALSE(released.empty());
    EXPECT_EQ(released.front(), writeCopy);
    EXPECT_EQ(std::count(released.begin(), released.end(), writeCopy), 1);
    EXPECT_EQ(real.images().size(), packages.size());  // only the slots are left
    EXPECT_FALSE(dlg->m_btnUpgrade->isEnabled());
    EXPECT_EQ(dlg->m_pMapping, nullptr);
}

TEST_F(PlugUnplugE2E, UnpluggingDuringTheErasePassReleasesEveryCopyOfTheRunOnce) {
    dlg->OnBnClickedUpgrade();
    ASSERT_EQ(LastLaunched(), kOperationErase);
    const ImageHandle eraseCopy = log.launched.back().Image;
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    ASSERT_TRUE(clock->WaitForSleeps(1));  // the pass waits on the device

    ASSERT_TRUE(bus->Unplug(devicePath));
    DeliverEvents();

    // The pass's copy first; the run owns every copy and releases them in
    // one place, so none outlives the run.
    ASSERT_FALSE(log.destroyed.empty());
    EXPECT_EQ(log.destroyed.front(), eraseCopy);
    EXPECT_EQ(std::count(log.destroyed.begin(), log.destroyed.end(), writeCopy), 1);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_EQ(real.images().size(), packages.size());
    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);

    // Plugged back in, the device is found again and the package reloaded.
    bus->Plug(device, 1, {4});
    DeliverEvents();
    EXPECT_EQ(dlg->m_strTitleMessage, kConnected);
    EXPECT_EQ(std::count(log.destroyed.begin(), log.destroyed.end(), writeCopy), 1);
}

TEST_F(PlugUnplugE2E, RemovalOfAnotherInterfaceDuringAPassChangesNothing) {
    const std::string hidPath = bus->Plug(Make(SimConfig::Hid(0xFFFF, 0xFFFF)), 1, {7});
    DeliverEvents();
    dlg->OnBnClickedUpgrade();
    const OperationHandle running = dlg->Run().Operation();
    const std::size_t callsBefore = log.calls.size();

    ASSERT_TRUE(bus->Unplug(hidPath));
    DeliverEvents();

    EXPECT_EQ(log.calls.size(), callsBefore);
    EXPECT_EQ(dlg->Run().Operation(), running);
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

    bus->Plug(Make(SimConfig::Hid(0xFFFF, 0xFFFF)), 1, {7});
    DeliverEvents();

    EXPECT_EQ(dlg->m_pMapping, map);
    EXPECT_EQ(dlg->m_hImageSlot, slotImages);
    EXPECT_NE(dlg->Run().Operation(), 0u);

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
    bus->Plug(Make(SimConfig::Hid(0xFFFF, 0xFFFF)), 1, {8});
    DeliverEvents();
    EXPECT_EQ(dlg->m_strTitleMessage, kConnected);
    EXPECT_TRUE(dlg->m_btnUpgrade->isEnabled());
}

TEST_F(PlugUnplugE2E, UnpluggingDuringThePauseEndsTheRun) {
    StartAndReachWritePass();
    ASSERT_TRUE(TickUntil([&] { return dlg->Run().Pausing() != FALSE; }));
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    const std::size_t launches = log.launched.size();

    ASSERT_TRUE(bus->Unplug(devicePath));
    DeliverEvents();

    EXPECT_TRUE(Idle());
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_EQ(std::count(log.destroyed.begin(), log.destroyed.end(), writeCopy), 1);
    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
    platform.tick += 5000;  // past the pause's end
    Tick();
    EXPECT_EQ(log.launched.size(), launches);
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
}

TEST_F(PlugUnplugE2E, DestroyingTheWindowDuringAPassStopsItBeforeItsImagesGo) {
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

        // Escape or the caption's close button asks first; answered no, the
        // run goes on. The window may still go (the session ends).
        const std::size_t asked = platform.questions.size();
        dlg->OnCancel();
        EXPECT_EQ(platform.questions.size(), asked + 1);
        EXPECT_NE(dlg->Run().Operation(), 0u);
        dlg->DestroyWindow();

        const std::vector<std::string> after(log.calls.begin() + static_cast<long>(firstRelease), log.calls.end());
        // The pass is stopped before any image goes (its figures may be
        // read first).
        const auto stop = std::find(after.begin(), after.end(), "DFUPRT_StopOperation");
        const auto release = std::find(after.begin(), after.end(), "DFUFILES_DestroyImage");
        ASSERT_NE(stop, after.end());
        EXPECT_LT(stop, release);
        EXPECT_TRUE(std::all_of(after.begin(), stop, [](const std::string& c) { return c == "GetPassSummary"; }));
        EXPECT_EQ(dlg->Run().Operation(), 0u);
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
