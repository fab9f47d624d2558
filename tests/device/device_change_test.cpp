// Plug and unplug on the scripted library: which events start a discovery,
// and what the removal of the device in use releases, in which order, and
// how often. The scripted library fails the test on any double or stale
// release, so "exactly once" is checked wherever an image goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dfulib/ascii_text.h"
#include "device/device_change.h"
#include "support/dialog_fixture.h"

namespace {

using namespace dfulib;

// As discovery keeps it (upper case) and as the system reports it (lower).
const std::string kPath = "\\\\?\\USB#VID_1209&PID_2F00#1-4#{3FE809AB-FB91-4CB5-A643-69670D52366E}";
const std::string kPathAsReported = "\\\\?\\usb#vid_1209&pid_2f00#1-4#{3fe809ab-fb91-4cb5-a643-69670d52366e}";
const std::string kOtherDfuPath = "\\\\?\\usb#vid_1209&pid_2f00#1-5#{3fe809ab-fb91-4cb5-a643-69670d52366e}";
const std::string kHidPath = "\\\\?\\usb#vid_ffff&pid_ffff#1-2#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const std::string kNoDevice = "NO DEVICE (1021)";
const std::string kDisconnected = "DISCONNECTED (1025)";
const std::string kStale = "stale status line";

enum class Phase { Erase, Write, Pause };

const char* Name(Phase p) {
    switch (p) {
        case Phase::Erase: return "erase pass";
        case Phase::Write: return "write pass";
        case Phase::Pause: return "pause between files";
    }
    return "?";
}

class DeviceChange : public DialogTest {
protected:
    void SetUp() override {
        Create();
        library.mappingNames = {"ostrel", "Data Flash", "File System"};
        ASSERT_EQ(library.DFUPRT_CreateMappingFromDevice(kPath.c_str(), &dlg->m_pMapping, &dlg->m_nMappings),
                  kResultOk);
        dlg->m_strDevicePath = kPath;
        UseLangIni("[message]\n1021=" + kNoDevice + "\n1024=CONNECTED (1024)\n1025=" + kDisconnected +
                   "\n1030=DONE (1030)\n1035=Erase %i%%\n1034=Write %i%%\n[control]\n9000=1000\n");
        platform.tick = 5000;
        // The device is gone from the system's list by the time its removal
        // arrives, so every discovery here finds no device.
        lister.present.clear();
        AdvanceBy(50);
        library.calls.clear();
    }

    BOOL Event(std::uint32_t type, const std::string& path, std::uint32_t deviceType = DBT_DEVTYP_DEVICEINTERFACE) {
        DeviceBroadcastInterface record;
        record.dbch_devicetype = deviceType;
        record.dbcc_name = path;
        return dlg->OnDeviceChange(type, &record);
    }

    // Each status call of an operation moves its Percent on by `step`.
    void AdvanceBy(int step) {
        library.onStatus = [this, step](OperationHandle h, OperationContext& r) {
            r.Percent = static_cast<std::uint8_t>(std::min(++statusCalls_[h] * step, 100));
        };
    }

    void Tick() {
        platform.tick += 300;
        dlg->OnTimer(1);
    }

    bool Idle() const { return dlg->Run().Operation() == 0 && !dlg->Run().Pausing(); }

    void RunToEnd() {
        for (int i = 0; i < 100 && !Idle(); ++i) Tick();
        EXPECT_TRUE(Idle());
    }

    // A run over slots 0 and 1, brought to `phase` of the first file.
    void Enter(Phase phase) {
        slot0 = dlg->m_hImageSlot[0] = library.AddImage(4096);
        slot1 = dlg->m_hImageSlot[1] = library.AddImage(2048);
        dlg->OnBnClickedUpgrade();
        ASSERT_NE(dlg->Run().Operation(), 0u);
        eraseCopy = library.launched.back().Image;
        writeCopy = dlg->Run().WriteCopy();
        if (phase != Phase::Erase) {
            AdvanceBy(100);
            Tick();  // erase at 100 %: the write pass starts
            ASSERT_EQ(library.launched.back().Operation, kOperationUpgrade);
        }
        if (phase == Phase::Pause) {
            Tick();  // write at 100 %: the pause starts
            ASSERT_TRUE(dlg->Run().Pausing());
        }
        AdvanceBy(50);
        library.calls.clear();
        lister.asked.clear();
    }

    // Between the cases of a table: no run, the device identified again.
    void ResetRun() {
        dlg->StopRunningOperation();
        dlg->ReleaseImageSlots();
        if (!dlg->m_pMapping) {
            ASSERT_EQ(library.DFUPRT_CreateMappingFromDevice(kPath.c_str(), &dlg->m_pMapping, &dlg->m_nMappings),
                      kResultOk);
        }
        dlg->m_strDevicePath = kPath;
        library.launched.clear();
        library.statusResults.clear();
        statusCalls_.clear();
        AdvanceBy(50);
        platform.boxes.clear();
        platform.onBox = nullptr;
        library.calls.clear();
        lister.asked.clear();
    }

    std::size_t LastIndexOf(const std::string& call) const {
        auto it = std::find(library.calls.rbegin(), library.calls.rend(), call);
        return it == library.calls.rend() ? std::string::npos
                                          : static_cast<std::size_t>(library.calls.rend() - it - 1);
    }

    std::map<OperationHandle, int> statusCalls_;
    ImageHandle slot0 = 0, slot1 = 0, eraseCopy = 0, writeCopy = 0;
};

// ---- no run ------------------------------------------------------------

TEST_F(DeviceChange, IdleArrivalsAndRemovalsOfEitherClassRunADiscovery) {
    struct Case {
        std::uint32_t type;
        std::string path;
    };
    for (const Case& c : {Case{DBT_DEVICEARRIVAL, kPathAsReported}, Case{DBT_DEVICEREMOVECOMPLETE, kPathAsReported},
                          Case{DBT_DEVICEARRIVAL, kHidPath}, Case{DBT_DEVICEREMOVECOMPLETE, kHidPath}}) {
        SCOPED_TRACE(c.type == DBT_DEVICEARRIVAL ? "arrival of " + c.path : "removal of " + c.path);
        lister.asked.clear();
        dlg->m_strTitleMessage = kStale;
        dlg->UpdateData(false);

        EXPECT_EQ(Event(c.type, c.path), TRUE);

        EXPECT_EQ(lister.asked.size(), 1u);
        EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
        EXPECT_TRUE(platform.boxes.empty());
        EXPECT_FALSE(dlg->m_bRefreshDeferred);
    }
}

TEST_F(DeviceChange, OtherEventsAndOtherDeviceTypesChangeNothing) {
    constexpr std::uint32_t kQueryRemove = 0x8001;
    constexpr std::uint32_t kDevNodesChanged = 0x0007;
    constexpr std::uint32_t kVolume = 2;
    constexpr std::uint32_t kPort = 3;
    struct Case {
        const char* what;
        std::uint32_t type;
        std::uint32_t deviceType;
    };
    const Case cases[] = {
        {"query remove", kQueryRemove, DBT_DEVTYP_DEVICEINTERFACE},
        {"device nodes changed", kDevNodesChanged, DBT_DEVTYP_DEVICEINTERFACE},
        {"arrival of a volume", DBT_DEVICEARRIVAL, kVolume},
        {"removal of a port", DBT_DEVICEREMOVECOMPLETE, kPort},
    };
    for (bool running : {false, true}) {
        if (running) Enter(Phase::Write);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (running ? " during a pass" : " while idle"));
            EXPECT_EQ(Event(c.type, kPathAsReported, c.deviceType), TRUE);
            EXPECT_TRUE(lister.asked.empty());
            EXPECT_TRUE(library.calls.empty());
            EXPECT_FALSE(dlg->m_bRefreshDeferred);
        }
    }
    // An event without a record (as the system sends for node changes).
    EXPECT_EQ(dlg->OnDeviceChange(DBT_DEVICEARRIVAL, nullptr), TRUE);
    EXPECT_EQ(dlg->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, nullptr), TRUE);
    EXPECT_TRUE(library.calls.empty());
    EXPECT_TRUE(platform.boxes.empty());
}

// ---- removal of the device in use ------------------------------------------

TEST_F(DeviceChange, UnpluggingDuringTheWritePassReleasesTheWriteCopyOnceThroughTheRecord) {
    Enter(Phase::Write);
    std::string statusAtBox;
    platform.onBox = [&](const std::string&) {
        statusAtBox = dlg->m_strTitleMessage;
        library.calls.push_back("box");
    };

    EXPECT_EQ(Event(DBT_DEVICEREMOVECOMPLETE, kPathAsReported), TRUE);

    // Stop, the run's copies released (the pass's first), then the
    // discovery (which drops the map), then the box.
    const auto stop = std::find(library.calls.begin(), library.calls.end(), "DFUPRT_StopOperation");
    const auto map = std::find(library.calls.begin(), library.calls.end(), "DFUPRT_DestroyMapping");
    ASSERT_NE(stop, library.calls.end());
    EXPECT_TRUE(std::all_of(stop + 1, map, [](const std::string& c) { return c == "DFUFILES_DestroyImage"; }));
    EXPECT_EQ(library.calls.back(), "box");
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_TRUE(library.running.empty());
    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
    EXPECT_EQ(statusAtBox, kNoDevice);
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
    EXPECT_EQ(lister.asked.size(), 1u);

    // Nothing releases the write copy again; the slots go once each.
    dlg->ReleaseImageSlots();
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    EXPECT_TRUE(library.liveImages.empty());
    // The next ticks find nothing to do.
    library.calls.clear();
    Tick();
    EXPECT_TRUE(library.calls.empty());
}

TEST_F(DeviceChange, UnpluggingDuringTheErasePassReleasesEveryCopyOfTheRunOnce) {
    Enter(Phase::Erase);

    Event(DBT_DEVICEREMOVECOMPLETE, kPathAsReported);

    ASSERT_FALSE(library.destroyed.empty());
    EXPECT_EQ(library.destroyed.front(), eraseCopy);
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);

    dlg->ReleaseImageSlots();
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_TRUE(library.liveImages.empty());
}

TEST_F(DeviceChange, TheDevicePathIsComparedWithoutRegardToCase) {
    for (const std::string& name : {kPathAsReported, kPath, ascii::Upper(kPathAsReported)}) {
        SCOPED_TRACE(name);
        ResetRun();
        Enter(Phase::Write);
        Event(DBT_DEVICEREMOVECOMPLETE, name);
        EXPECT_EQ(dlg->Run().Operation(), 0u);
        EXPECT_EQ(library.count("DFUPRT_StopOperation"), 1);
    }
}

TEST_F(DeviceChange, RemovalOfAnotherInterfaceDuringAPassChangesNothing) {
    const std::string almost = kPathAsReported.substr(0, kPathAsReported.size() - 1);
    for (const std::string& other : {kOtherDfuPath, kHidPath, almost}) {
        SCOPED_TRACE(other);
        ResetRun();
        Enter(Phase::Erase);
        const OperationHandle running = dlg->Run().Operation();
        dlg->m_strTitleMessage = kStale;

        EXPECT_EQ(Event(DBT_DEVICEREMOVECOMPLETE, other), TRUE);

        EXPECT_TRUE(library.calls.empty());
        EXPECT_TRUE(lister.asked.empty());
        EXPECT_EQ(dlg->Run().Operation(), running);
        EXPECT_EQ(dlg->m_strTitleMessage, kStale);
        RunToEnd();  // and the run goes on to its end
        EXPECT_EQ(library.launched.size(), 4u);
        EXPECT_EQ(dlg->m_strTitleMessage, "DONE (1030)");
        EXPECT_TRUE(platform.boxes.empty());
        EXPECT_TRUE(lister.asked.empty());
    }
}

TEST_F(DeviceChange, ABoxThatFailsToAppearBringsASecondDiscovery) {
    Enter(Phase::Write);
    platform.boxResult = 0;
    Event(DBT_DEVICEREMOVECOMPLETE, kPathAsReported);
    EXPECT_EQ(lister.asked.size(), 2u);
    EXPECT_EQ(dlg->m_strTitleMessage, kNoDevice);
}

TEST_F(DeviceChange, UnpluggingDuringThePauseEndsTheRun) {
    Enter(Phase::Pause);

    Event(DBT_DEVICEREMOVECOMPLETE, kPathAsReported);

    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_TRUE(Idle());
    EXPECT_EQ(dlg->m_pMapping, nullptr);
    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));

    // The pause would have run out here: the next file is never launched
    // against the released map, and nothing is stopped or released again.
    const std::size_t launches = library.launched.size();
    library.calls.clear();
    platform.tick += 10'000;
    Tick();
    EXPECT_EQ(library.launched.size(), launches);
    EXPECT_TRUE(library.calls.empty());
    EXPECT_EQ(platform.boxes.size(), 1u);
}

// The removal of the device in use stops the pass without asking its
// status first, whatever its record names (a status the library could not
// give, a record that names no image), and every copy of the run is
// released once, the pass's first, since the run owns them all.
TEST_F(DeviceChange, RemovalStopsThePassWithoutAskingItsStatusAndReleasesEachCopyOnce) {
    struct Case {
        const char* what;
        Phase phase;
        bool stopNamesTheImage;
    };
    for (const Case& c : {Case{"write pass, named", Phase::Write, true}, Case{"erase pass, named", Phase::Erase, true},
                          Case{"write pass, nothing named", Phase::Write, false},
                          Case{"erase pass, nothing named", Phase::Erase, false}}) {
        SCOPED_TRACE(c.what);
        ResetRun();
        Enter(c.phase);
        const ImageHandle passImage = c.phase == Phase::Write ? writeCopy : eraseCopy;
        if (!c.stopNamesTheImage) library.running[dlg->Run().Operation()] = OperationContext{};
        library.statusResults = {kResultBadParameter};
        const std::size_t releasedBefore = library.destroyed.size();

        EXPECT_EQ(Event(DBT_DEVICEREMOVECOMPLETE, kPathAsReported), TRUE);

        EXPECT_EQ(library.count("DFUPRT_GetOperationStatus"), 0);
        EXPECT_EQ(dlg->Run().Operation(), 0u);
        EXPECT_TRUE(library.running.empty());
        EXPECT_EQ(platform.boxes, (std::vector<std::string>{kDisconnected}));
        const std::vector<ImageHandle> released(library.destroyed.begin() + static_cast<long>(releasedBefore),
                                                library.destroyed.end());
        ASSERT_FALSE(released.empty());
        EXPECT_EQ(released.front(), passImage);
        EXPECT_EQ(std::count(released.begin(), released.end(), passImage), 1);
        EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
        dlg->ReleaseImageSlots();
        EXPECT_EQ(library.liveImages.count(writeCopy), 0u);
        EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    }
}

// ---- arrivals during a run ---------------------------------------------------

TEST_F(DeviceChange, AnArrivalDuringARunWaitsForTheRunToEndThenDiscoversOnce) {
    for (Phase phase : {Phase::Erase, Phase::Write, Phase::Pause}) {
        SCOPED_TRACE(Name(phase));
        ResetRun();
        Enter(phase);
        MemoryMap* const map = dlg->m_pMapping;

        EXPECT_EQ(Event(DBT_DEVICEARRIVAL, kHidPath), TRUE);
        EXPECT_EQ(Event(DBT_DEVICEARRIVAL, kOtherDfuPath), TRUE);

        // Nothing the run uses has gone: no discovery, no release.
        EXPECT_TRUE(lister.asked.empty());
        EXPECT_TRUE(library.calls.empty());
        EXPECT_EQ(dlg->m_pMapping, map);
        EXPECT_EQ(dlg->m_hImageSlot[0], slot0);
        EXPECT_EQ(dlg->m_hImageSlot[1], slot1);
        EXPECT_TRUE(dlg->m_bRefreshDeferred);

        AdvanceBy(100);
        RunToEnd();

        // Both files were erased and written, and then one discovery ran.
        EXPECT_EQ(library.launched.size(), 4u);
        EXPECT_EQ(library.running.size(), 0u);
        EXPECT_TRUE(platform.boxes.empty());
        EXPECT_EQ(lister.asked.size(), 1u);
        EXPECT_GT(LastIndexOf("DFUPRT_DestroyMapping"), LastIndexOf("DFUPRT_StopOperation"));
        EXPECT_FALSE(dlg->m_bRefreshDeferred);
        Tick();
        EXPECT_EQ(lister.asked.size(), 1u);
    }
}

TEST_F(DeviceChange, AnArrivalDuringARunThatFailsIsServedByTheFailuresDiscovery) {
    Enter(Phase::Write);
    Event(DBT_DEVICEARRIVAL, kHidPath);
    library.onStatus = [](OperationHandle, OperationContext& r) { r.ErrorCode = kResultUnexpected; };

    Tick();

    EXPECT_TRUE(Idle());
    EXPECT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(lister.asked.size(), 1u);
    Tick();
    EXPECT_EQ(lister.asked.size(), 1u);
}

TEST_F(DeviceChange, AnArrivalThenTheRemovalOfTheDeviceInUseDiscoversOnce) {
    Enter(Phase::Erase);
    Event(DBT_DEVICEARRIVAL, kHidPath);
    Event(DBT_DEVICEREMOVECOMPLETE, kPathAsReported);
    EXPECT_EQ(lister.asked.size(), 1u);
    Tick();
    EXPECT_EQ(lister.asked.size(), 1u);
}

TEST_F(DeviceChange, AnArrivalWhenTheLaunchAfterThePauseFailsIsDiscoveredOnThatTick) {
    Enter(Phase::Pause);
    Event(DBT_DEVICEARRIVAL, kHidPath);
    library.launchResults = {kResultUnexpected};
    platform.tick += 10'000;

    Tick();

    EXPECT_TRUE(Idle());
    EXPECT_EQ(platform.boxes.size(), 1u);  // the failure report
    EXPECT_EQ(lister.asked.size(), 1u);
}

// ---- the window goes while a run is under way -------------------------------------

TEST_F(DeviceChange, DestroyingTheWindowStopsTheRunBeforeAnythingIsReleased) {
    for (Phase phase : {Phase::Erase, Phase::Write, Phase::Pause}) {
        SCOPED_TRACE(Name(phase));
        ResetRun();
        Enter(phase);
        Event(DBT_DEVICEARRIVAL, kHidPath);  // its discovery is not run on the way out

        dlg->OnDestroy();

        ASSERT_FALSE(library.calls.empty());
        EXPECT_EQ(library.calls.front(), "DFUPRT_StopOperation");
        EXPECT_EQ(library.count("DFUPRT_StopOperation"), 1);
        EXPECT_TRUE(library.running.empty());
        EXPECT_TRUE(Idle());
        // Every image went, each once: the pass's own through its record, then
        // the write copy if it was not that one, then the slots.
        EXPECT_TRUE(library.liveImages.empty());
        EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
        EXPECT_TRUE(lister.asked.empty());
        EXPECT_FALSE(dlg->m_bRefreshDeferred);
    }
}

}  // namespace
