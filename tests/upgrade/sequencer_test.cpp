/*
 * Runs the dialog's whole upgrade sequence against a scripted DFU library and platform, checking
 * which calls are made, in what order, and what the window shows. A button press plans the loaded
 * slots and launches the first erase. After that, timer ticks poll the running pass, turn a
 * finished erase into a write, and turn a finished write into a pause or the end of the run. The
 * tests move the tick count and the clock by hand and choose what the status calls report. Many of
 * them also count image copies, because each copy made for a run must be released exactly once
 * however the run ends.
 */
#include <gtest/gtest.h>

#include <QPushButton>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/dialog_template.h"
#include "support/dialog_fixture.h"
#include "support/table_rows.h"
#include "upgrade/failure_report.h"

namespace {

using table_rows::PrintTo;

using namespace dfulib;

const std::string kPath = "\\\\?\\USB#VID_1209&PID_2F00#1-4.2#{3FE809AB-FB91-4CB5-A643-69670D52366E}";
const std::string kDone = "\xD0\x93\xD0\xBE\xD1\x82\xD0\xBE\xD0\xB2\xD0\xBE";  // Готово
const std::string kNotSupported = "This feature is not supported by this firmware.";
constexpr std::int64_t kStartSeconds = 1'700'000'000;

// Fixture for a device with three memory areas, a one-second pause between files and passes that
// finish on their second status call. Tests change the script after SetUp where they need
// something else.
class UpgradeRun : public DialogTest {
protected:
    void SetUp() override {
        Create();
        library.mappingNames = {"Internal Flash", "Data", "Extra"};
        // The names must be set first, since the mapping is created from them.
        MakeMapping();
        dlg->m_strDevicePath = kPath;
        UsePause(1000);
        dlg->m_btnUpgrade->setEnabled(true);
        // A value no start time here equals, so finding kStartSeconds later proves that the launch
        // stamped it.
        s_tmStart = -1;
        s_tsElapsed = 0;
        platform.now = kStartSeconds;
        platform.tick = 5000;
        AdvanceBy(50);
        // Drops the call that created the mapping, so tests can compare the log from their own
        // first step.
        library.calls.clear();
    }

    // The texts of these tests, and the pause between two files, from lang.ini.
    void UsePause(std::uint32_t pauseMs) {
        // Key 9000 is the pause in milliseconds. The other keys are the erase and write bar texts,
        // the finished text, the pause countdown and the text shown while stopping.
        UseLangIni("[message]\n1035=Erase %i%% (%i/%i)\n1034=Write %i%% (%i/%i)\n1030=" + kDone +
                   "\n1091=next in %i s\n1060=STOPPING\n[control]\n9000=" + std::to_string(pauseMs) + "\n");
    }

    void MakeMapping() {
        ASSERT_EQ(library.DFUPRT_CreateMappingFromDevice(kPath.c_str(), &dlg->m_pMapping, &dlg->m_nMappings),
                  kResultOk);
    }

    ImageHandle Load(int slot, std::uint32_t size) {
        // Stores the handle in the slot and also returns it, so a test can tell the slot's own
        // image from the copies a run makes.
        return dlg->m_hImageSlot[static_cast<std::size_t>(slot)] = library.AddImage(size);
    }

    // Each status call of an operation moves its Percent on by `step`, from
    // the first call of that operation, up to 100.
    // A fresh package of two files, for a run of its own with this pause.
    void LoadTwoFilesAfresh(std::uint32_t pauseMs) {
        // Stop first: a run left over from an earlier round still holds its own copies and an open
        // operation.
        dlg->StopRunningOperation();
        dlg->ReleaseImageSlots();
        Load(0, 1024);
        Load(1, 1024);
        UsePause(pauseMs);
    }

    void AdvanceBy(int step) {
        library.onStatus = [this, step](OperationHandle h, OperationContext& r) {
            // Counting per handle makes each launched pass start from zero. With a step of 50 a
            // pass reports 50, then 100; with 100 it is finished at its first status call.
            const int n = ++statusCalls_[h];
            r.Percent = static_cast<std::uint8_t>(std::min(n * step, 100));
        };
    }

    void Tick() {
        platform.tick += 300;
        // A snapshot of the log, so that only the calls made by this one tick are counted below.
        const auto before = library.calls;
        dlg->OnTimer(1);
        // A tick never makes more than one of each operation call.
        const std::vector<std::string> made(library.calls.begin() + static_cast<long>(before.size()),
                                            library.calls.end());
        for (const char* call : {"DFUPRT_GetOperationStatus", "DFUPRT_StopOperation", "DFUPRT_LaunchOperation"})
            EXPECT_LE(std::count(made.begin(), made.end(), call), 1) << call;
    }

    // Both parts matter: a run counts as over only when no operation is open and no pause is
    // waiting to start the next file.
    bool Idle() const { return dlg->Run().Operation() == 0 && !dlg->Run().Pausing(); }

    // Ticks until the run is over; the bar texts as each tick left them,
    // each change once.
    std::vector<std::string> RunToEnd() {
        std::vector<std::string> texts;
        // 200 ticks of 300 ms are a minute of simulated time, far beyond the one-second pauses
        // used here. A run that never finishes fails the Idle check instead of hanging.
        for (int i = 0; i < 200 && !Idle(); ++i) {
            Tick();
            if (texts.empty() || texts.back() != Bar()) texts.push_back(Bar());
        }
        EXPECT_TRUE(Idle());
        return texts;
    }

    std::string Bar() const { return dlg->m_ctrlProgress.GetWindowText(); }
    bool ButtonEnabled() const { return dlg->m_btnUpgrade->isEnabled(); }
    // A discovery shows up as a question to the device lister, which tests use to see whether one
    // has happened yet.
    bool Discovered() const { return !lister.asked.empty(); }

    std::vector<int> FilterEntries() const {
        std::vector<int> entries;
        for (const auto& f : library.filters) entries.push_back(f.entry);
        return entries;
    }

    // Not cleared by AdvanceBy, so changing the step in the middle of a pass continues from the
    // calls already made.
    std::map<OperationHandle, int> statusCalls_;
};

// ---- whole runs -------------------------------------------------------

struct RunCase {
    const char* name;
    std::vector<int> loaded;
    // Two per slot, one for the write copy and one for the erase copy, hence the pairs in the
    // table.
    std::vector<int> entries;  // memory-map entry of each filter call
    std::vector<std::string> texts;
};

// Whole runs for different sets of loaded slots, using the pause and the 50 % steps set by the
// fixture.
class UpgradeRuns : public UpgradeRun, public ::testing::WithParamInterface<RunCase> {};

TEST_P(UpgradeRuns, VisitLoadedSlotsInOrderWithTheirSteps) {
    for (int s : GetParam().loaded) Load(s, 3000);
    dlg->OnBnClickedUpgrade();
    // The last write never appears at 100 %, because the tick that sees it finish already puts the
    // finished text in the bar.
    EXPECT_EQ(RunToEnd(), GetParam().texts);
    EXPECT_EQ(FilterEntries(), GetParam().entries);
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), kDone);
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), 100);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_FALSE(ButtonEnabled());
    // Only the slot images are left: every copy was released, once.
    EXPECT_EQ(library.liveImages.size(), GetParam().loaded.size());
    // Each slot gives the run two copies, one to erase with and one to write with.
    EXPECT_EQ(library.destroyed.size(), 2 * GetParam().loaded.size());
    EXPECT_TRUE(library.running.empty());
    EXPECT_TRUE(platform.boxes.empty());
}

// Steps count passes, not slots: two slots give four. An unloaded slot is skipped without using up
// a step, so slot 2 alone starts at 1/2. The empty text between files is the bar being reset by
// the next erase launch; the write launch leaves "Erase 100%" standing.
INSTANTIATE_TEST_SUITE_P(
    Slots, UpgradeRuns,
    ::testing::Values(
        RunCase{"OnlySlot2", {2}, {2, 2},
                {"Erase 50% (1/2)", "Erase 100% (1/2)", "Write 50% (2/2)", kDone}},
        RunCase{"Slots0And2", {0, 2}, {0, 0, 2, 2},
                {"Erase 50% (1/4)", "Erase 100% (1/4)", "Write 50% (2/4)", "Write 100% (2/4)", "",
                 "Erase 50% (3/4)", "Erase 100% (3/4)", "Write 50% (4/4)", kDone}},
        RunCase{"Slots1And2", {1, 2}, {1, 1, 2, 2},
                {"Erase 50% (1/4)", "Erase 100% (1/4)", "Write 50% (2/4)", "Write 100% (2/4)", "",
                 "Erase 50% (3/4)", "Erase 100% (3/4)", "Write 50% (4/4)", kDone}},
        RunCase{"AllThree", {0, 1, 2}, {0, 0, 1, 1, 2, 2},
                {"Erase 50% (1/6)", "Erase 100% (1/6)", "Write 50% (2/6)", "Write 100% (2/6)", "",
                 "Erase 50% (3/6)", "Erase 100% (3/6)", "Write 50% (4/6)", "Write 100% (4/6)", "",
                 "Erase 50% (5/6)", "Erase 100% (5/6)", "Write 50% (6/6)", kDone}}),
    table_rows::ByName());

TEST_F(UpgradeRun, LaunchRecordsCarryExactlyTheirFields) {
    const ImageHandle slot = Load(2, 3000);
    dlg->OnBnClickedUpgrade();
    EXPECT_EQ(s_tmStart, kStartSeconds);
    ASSERT_EQ(library.launched.size(), 1u);
    ASSERT_EQ(library.filters.size(), 2u);
    // The write copy is made and filtered before the erase copy, although the erase runs first.
    // Both are ready before anything touches the device.
    const ImageHandle writeCopy = library.filters[0].image;
    const ImageHandle eraseCopy = library.filters[1].image;
    EXPECT_EQ(library.filters[0].operation, kOperationUpgrade);
    EXPECT_EQ(library.filters[1].operation, kOperationErase);
    EXPECT_NE(writeCopy, slot);
    EXPECT_NE(eraseCopy, slot);
    // The run holds on to the write copy until the erase is done.
    EXPECT_EQ(dlg->Run().WriteCopy(), writeCopy);

    OperationContext erase{};
    erase.InterfaceGuid = kDfuInterfaceGuid;
    erase.SecondaryGuid = kSecondaryGuid;
    erase.Operation = kOperationErase;
    erase.Image = eraseCopy;
    std::memcpy(erase.DeviceLink, kPath.c_str(), kPath.size() + 1);
    // The comparison covers the whole record, so any field set beyond the ones above would fail it
    // too.
    EXPECT_EQ(std::memcmp(&library.launched[0], &erase, sizeof erase), 0);

    // A successful launch resets the bar and disables the button.
    EXPECT_EQ(Bar(), "");
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), 0);
    EXPECT_TRUE(dlg->m_ctrlProgress.GetShowText());
    EXPECT_FALSE(ButtonEnabled());
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TRANSFERRED), "0 KB(0 Bytes) of 2 KB(3000 Bytes)");

    // The write pass is the erase pass's returned record with only the pass
    // and the image changed.
    AdvanceBy(100);
    // Gives the erase distinctive progress values, so the test can see them carried into the next
    // launch.
    library.onStatus = [](OperationHandle, OperationContext& r) {
        r.Percent = 100;
        r.TransferSize = 2048;
        r.Request = kRequestGetStatus;
        r.Status.bState = kStateDfuIdle;
    };
    Tick();
    ASSERT_EQ(library.launched.size(), 2u);
    // Built on the erase record because the GUIDs and the device link must come through unchanged.
    OperationContext write = erase;
    write.Operation = kOperationUpgrade;
    write.Image = writeCopy;
    write.Percent = 100;
    write.TransferSize = 2048;
    write.Request = kRequestGetStatus;
    write.Status.bState = kStateDfuIdle;
    write.ErrorCode = kResultOk;
    EXPECT_EQ(std::memcmp(&library.launched[1], &write, sizeof write), 0);
    // Only the erase copy is gone; the write copy is in use by the pass just launched.
    EXPECT_EQ(library.destroyed, (std::vector<ImageHandle>{eraseCopy}));
}

TEST_F(UpgradeRun, FirstStatusAt100StopsTheEraseAndLaunchesTheWriteOnThatTick) {
    Load(0, 1024);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    library.calls.clear();
    const OperationHandle erase = dlg->Run().Operation();
    Tick();
    // The order matters: the finished operation is closed before its image is destroyed, and the
    // write is launched only after both.
    EXPECT_EQ(library.calls,
              (std::vector<std::string>{"DFUPRT_GetOperationStatus", "DFUPRT_StopOperation",
                                        "DFUFILES_DestroyImage", "DFUPRT_LaunchOperation"}));
    EXPECT_EQ(library.stopped, (std::vector<OperationHandle>{erase}));
    EXPECT_NE(dlg->Run().Operation(), 0u);
    EXPECT_NE(dlg->Run().Operation(), erase);
    // The write is already running, but the bar still shows the pass this tick polled.
    EXPECT_EQ(Bar(), "Erase 100% (1/2)");
}

TEST_F(UpgradeRun, LastWriteAt100ReleasesTheWriteCopyOnce) {
    Load(1, 1024);
    dlg->OnBnClickedUpgrade();
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    RunToEnd();
    // Counted and not merely looked up, because a double release is as wrong as none.
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    // A later launch has no write copy left to release (the library fails the
    // test on a second release).
    dlg->OnBnClickedUpgrade();
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    EXPECT_NE(dlg->Run().WriteCopy(), 0u);
}

TEST_F(UpgradeRun, ElapsedTimeRunsThroughPassesAndPauseAndStopsAtTheEnd) {
    Load(0, 1024);
    Load(1, 1024);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    // 3661 s after the start, shown as 01:01:01.
    platform.now = kStartSeconds + 3661;
    Tick();  // erase done
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "01:01:01");
    Tick();  // write done, pause begins
    ASSERT_TRUE(dlg->Run().Pausing());
    platform.now = kStartSeconds + 3662;
    Tick();  // pausing
    EXPECT_TRUE(dlg->Run().Pausing());
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "01:01:02");
    RunToEnd();
    // The run is over, so moving the clock on must not change the text any more.
    platform.now = kStartSeconds + 7200;
    Tick();
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "01:01:02");
}

// ---- the pause ----------------------------------------------------------

TEST_F(UpgradeRun, PauseZeroStartsTheNextEraseOnTheFollowingTick) {
    Load(0, 1024);
    Load(1, 1024);
    // With no pause the end tick equals the current tick, yet the next erase still waits for
    // another tick. The tick that finishes a write never launches the next file itself.
    UsePause(0);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    Tick();  // erase done, write launched
    Tick();  // write done
    EXPECT_TRUE(dlg->Run().Pausing());
    EXPECT_EQ(dlg->Run().PauseEndTick(), platform.tick);
    EXPECT_EQ(library.launched.size(), 2u);
    const OperationHandle write = dlg->Run().Operation();
    EXPECT_NE(write, 0u);  // kept open through the pause

    // Tick adds 300 again, so the dialog sees exactly the end tick. The pause must count as over
    // at its end, not only after it.
    platform.tick -= 300;  // the same tick count again
    Tick();
    EXPECT_FALSE(dlg->Run().Pausing());
    ASSERT_EQ(library.launched.size(), 3u);
    EXPECT_EQ(library.launched[2].Operation, kOperationErase);
    // The write operation is closed when the pause ends, not when the write reaches 100 %.
    EXPECT_EQ(library.stopped.back(), write);
    EXPECT_EQ(dlg->m_hCurrentImage, dlg->m_hImageSlot[1]);
}

TEST_F(UpgradeRun, PauseWhoseEndWrapsPastZeroLastsItsFullLength) {
    Load(0, 1024);
    Load(2, 1024);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    // Two ticks of 300 bring the count to 2^32 - 700, where the write finishes. Adding the 1000 ms
    // pause wraps to 300, which is 0x12C.
    platform.tick = 0xFFFFFD44u - 600;
    Tick();
    Tick();  // write done at 2^32 - 700
    ASSERT_TRUE(dlg->Run().Pausing());
    EXPECT_EQ(dlg->Run().PauseEndTick(), 0x12Cu);  // the sum wrapped
    int waited = 0;
    // The limit on waited keeps a pause that never ends from looping forever.
    while (dlg->Run().Pausing() && waited < 5000) {
        Tick();
        waited += 300;
    }
    // After 900 ms the count is 200, still short of 300; after 1200 ms it is 500. Comparing the
    // raw numbers would end the pause on the first tick, where 2^32 - 400 is far above 300.
    EXPECT_EQ(waited, 1200);  // the first tick at or after the end, not the next tick
    EXPECT_EQ(library.launched.size(), 3u);
}

TEST_F(UpgradeRun, TickCountWrappingDuringThePauseDoesNotHoldTheRun) {
    Load(0, 1024);
    Load(1, 1024);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    // Here the write finishes at 2^32 - 1100 and the pause ends at 2^32 - 100, so the counter
    // itself wraps during the wait.
    platform.tick = 0xFFFFFBB4u - 600;
    Tick();
    Tick();  // write done at 2^32 - 1100
    ASSERT_TRUE(dlg->Run().Pausing());
    EXPECT_EQ(dlg->Run().PauseEndTick(), 0xFFFFFF9Cu);  // no wrap in the sum
    int waited = 0;
    while (dlg->Run().Pausing() && waited < 5000) {
        Tick();
        waited += 300;
    }
    // A raw comparison would see 100 as earlier than 0xFFFFFF9C and keep the run waiting until the
    // counter came round again. The difference between the two has to be judged modulo 2^32.
    EXPECT_EQ(waited, 1200);  // the counter read 100 then, numerically below the end
    EXPECT_EQ(library.launched.size(), 3u);
}

TEST_F(UpgradeRun, ALongPauseSaysHowLongIsLeftAndAShortOneSaysNothing) {
    for (const std::uint32_t pause : {10'000u, 3'000u}) {
        SCOPED_TRACE(pause);
        LoadTwoFilesAfresh(pause);
        dlg->OnBnClickedUpgrade();
        // Set after the launch and pushed to the control by UpdateData(FALSE), so it stands for a
        // message the countdown must put back later.
        dlg->m_strTitleMessage = "connected";
        dlg->UpdateData(FALSE);
        AdvanceBy(100);
        Tick();
        Tick();  // write done: the pause starts
        ASSERT_TRUE(dlg->Run().Pausing());

        platform.tick += 300;
        Tick();
        // 600 ms into the pause 9.4 s are left, rounded up to 10.
        EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), pause > 3'000u ? "next in 10 s" : "connected");
        platform.tick += 5'000;
        Tick();
        // 5900 ms have passed, so 4.1 s are left and shown as 5. The 3-second pause is already
        // over by this tick and its next file has started.
        EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), pause > 3'000u ? "next in 5 s" : "connected");
        platform.tick += 5'000;
        Tick();  // the next file starts: the run's own line is back
        EXPECT_FALSE(dlg->Run().Pausing());
        EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), "connected");
    }
}

// ---- quitting during a run ----------------------------------------------

TEST_F(UpgradeRun, AConfirmedStopLetsThePassEndAfterItsRequestAndAdvancesNothingMeanwhile) {
    const ImageHandle slot0 = Load(0, 1024);
    const ImageHandle slot1 = Load(1, 1024);
    dlg->OnBnClickedUpgrade();
    const OperationHandle erase = dlg->Run().Operation();
    // The scripted pass keeps running after it has been asked to end, which holds the dialog in
    // its stopping state for the checks below.
    library.passEndsWhenAsked = false;
    platform.answerYes = true;
    library.calls.clear();

    qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT))->click();

    EXPECT_EQ(platform.questions.size(), 1u);
    // The confirmation only asks the pass to end after its current request; it does not stop the
    // operation there and then.
    EXPECT_EQ(library.calls, std::vector<std::string>{"DFUPRT_EndAfterRequest"});
    EXPECT_EQ(dlg->m_strTitleMessage, "STOPPING");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), "STOPPING");
    EXPECT_FALSE(dlg->GetDlgItem(IDC_QUIT)->isEnabled());
    EXPECT_TRUE(platform.quits.empty());

    // The pass would be at 100 % now: nothing is stopped or launched until
    // it has ended, and another quit asks nothing more.
    AdvanceBy(100);
    for (int i = 0; i < 3; ++i) Tick();
    dlg->OnCancel();
    EXPECT_EQ(platform.questions.size(), 1u);
    // One request from the click and one from each of the three ticks. The second quit adds
    // neither a request nor a question.
    EXPECT_EQ(library.endRequests, std::vector<OperationHandle>(4, erase));
    EXPECT_EQ(library.count("DFUPRT_GetOperationStatus"), 0);
    EXPECT_EQ(library.count("DFUPRT_LaunchOperation"), 0);
    EXPECT_TRUE(library.stopped.empty());
    EXPECT_TRUE(platform.quits.empty());

    // Now the pass ends when asked, so the next tick closes the operation and quits.
    library.passEndsWhenAsked = true;
    Tick();
    EXPECT_EQ(library.stopped, std::vector<OperationHandle>{erase});
    EXPECT_TRUE(Idle());
    // Quitting out of an unfinished run gives exit status 1; an ordinary quit gives 0.
    EXPECT_EQ(platform.quits, std::vector<int>{1});
    EXPECT_EQ(dlg->ExitStatus(), 1);
    // The run's copies went with it; the slots go with the window, each once.
    EXPECT_EQ(library.liveImages.size(), 2u);
    const std::size_t calls = library.calls.size();
    Tick();
    // The finished stop leaves nothing behind for a later tick to poll or to end.
    EXPECT_EQ(library.calls.size(), calls);
    dlg->DestroyWindow();
    EXPECT_TRUE(library.liveImages.empty());
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), slot0), 1);
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), slot1), 1);
}

TEST_F(UpgradeRun, ARunThatEndsWhileTheQuestionIsOpenMakesAnOrdinaryQuit) {
    Load(0, 1024);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    platform.answerYes = true;
    // The box's own event loop delivers the ticks that finish the run.
    platform.onQuestion = [this](const std::string&) { RunToEnd(); };

    qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT))->click();

    // The answer was yes, but by then there was no pass to end. The dialog has to look at the run
    // again after the question returns, since ticks go on while the box is open.
    EXPECT_TRUE(library.endRequests.empty());
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    EXPECT_EQ(platform.quits, std::vector<int>{0});
    EXPECT_EQ(dlg->ExitStatus(), 0);
}

TEST_F(UpgradeRun, AnsweredNoTheRunGoesOnAndQuitAsksAgainLater) {
    Load(0, 1024);
    dlg->OnBnClickedUpgrade();
    library.calls.clear();

    qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT))->click();
    // The button and OnCancel are two ways to quit, and each one asks while a run is going.
    dlg->OnCancel();

    EXPECT_EQ(platform.questions.size(), 2u);
    EXPECT_TRUE(library.calls.empty());
    EXPECT_TRUE(dlg->GetDlgItem(IDC_QUIT)->isEnabled());
    EXPECT_TRUE(platform.quits.empty());
    AdvanceBy(100);
    RunToEnd();
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
    // Idle again, quitting is as it always was.
    qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT))->click();
    // Still two questions: an idle dialog quits without asking.
    EXPECT_EQ(platform.questions.size(), 2u);
    EXPECT_EQ(platform.quits, std::vector<int>{0});
}

// ---- failures -----------------------------------------------------------

TEST_F(UpgradeRun, UnsupportedStatusShowsItsBoxThenADiscovery) {
    Load(0, 1024);
    dlg->OnBnClickedUpgrade();
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    AdvanceBy(100);
    Tick();  // writing now
    const std::string barBefore = Bar();
    library.onStatus = [](OperationHandle, OperationContext& r) {
        r.Percent = 30;
        r.ErrorCode = kResultUnsupported;
    };
    bool discoveredBeforeBox = true;
    int statusCallsInBox = -1;
    platform.onBox = [&](const std::string&) {
        discoveredBeforeBox = Discovered();
        // The run is already closed when the box opens. Otherwise the tick below would poll the
        // failed operation again from inside the box.
        EXPECT_EQ(dlg->Run().Operation(), 0u);
        EXPECT_FALSE(dlg->Run().Pausing());
        const int before = library.count("DFUPRT_GetOperationStatus");
        dlg->OnTimer(1);  // a tick inside the box's own event loop
        statusCallsInBox = library.count("DFUPRT_GetOperationStatus") - before;
    };
    Tick();
    // This one error has a plain sentence of its own and not the detailed report.
    EXPECT_EQ(platform.boxes, (std::vector<std::string>{kNotSupported}));
    EXPECT_FALSE(discoveredBeforeBox);
    EXPECT_EQ(statusCallsInBox, 0);
    EXPECT_TRUE(Discovered());
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    // The write had been launched, so its copy is released with the failed operation.
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    EXPECT_EQ(Bar(), barBefore);  // the failed tick never reaches the display
}

TEST_F(UpgradeRun, OtherStatusErrorShowsTheReportThenADiscovery) {
    Load(0, 1024);
    dlg->OnBnClickedUpgrade();
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    const ImageHandle eraseCopy = library.launched[0].Image;
    library.onStatus = [](OperationHandle, OperationContext& r) {
        r.Percent = 40;
        r.TransferSize = 2048;
        r.Status.bStatus = kStatusErrErase;
        r.Status.bState = kStateError;
        r.Request = kRequestDownload;
        r.CurrentNBlock = 0x1A;
        r.CurrentLength = 0x800;
        r.ErrorCode = kResultDfuError;
    };
    bool discoveredBeforeBox = true;
    platform.onBox = [&](const std::string&) { discoveredBeforeBox = Discovered(); };
    Tick();
    ASSERT_EQ(platform.boxes.size(), 1u);
    // The failing pass is an erase, so the report has no Operation line.
    EXPECT_EQ(platform.boxes[0],
              "Error Code: DFU error\n"
              "TransferSize: 2048\n"
              "DFU State: STATE_DFU_ERROR\n"
              "DFU Status: STATUS_errERASE\n"
              "Request: Download Request. \n"
              "CurrentNBlock: 0x001A\n"
              "CurrentLength: 0x0800\n"
              "Percent: 40%\n");
    EXPECT_FALSE(discoveredBeforeBox);
    EXPECT_TRUE(Discovered());
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    // The failed pass's copy first, then the rest of the run's, each once.
    EXPECT_EQ(library.destroyed, (std::vector<ImageHandle>{eraseCopy, writeCopy}));
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_TRUE(library.running.empty());
}

TEST_F(UpgradeRun, FailedEraseLaunchReleasesTheEraseCopyAndKeepsTheWriteCopy) {
    Load(0, 1024);
    // Marks the bar with values of its own, to show that a refused launch does not reset it.
    dlg->m_ctrlProgress.SetWindowText("before");
    dlg->m_ctrlProgress.SetPosition(37);
    library.launchResults = {kResultAlreadyRunning};
    dlg->OnBnClickedUpgrade();
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0],
              "Error Code: DFU already running\n"
              "TransferSize: 0\n"
              "DFU State: STATE_IDLE\n"
              "DFU Status: STATUS_OK\n"
              "Request: (unknown 0x00000000). \n"
              "CurrentNBlock: 0x0000\n"
              "CurrentLength: 0x0000\n"
              "Percent: 0%\n");
    // The run's copies go with the failed launch, each once.
    const ImageHandle eraseCopy = library.launched[0].Image;
    // The erase copy and the write copy: the latter is released as well, although its pass was
    // never tried.
    EXPECT_EQ(library.destroyed.size(), 2u);
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), eraseCopy), 1);
    EXPECT_EQ(library.liveImages.size(), 1u);  // the slot
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    // The button is disabled only by a launch that succeeds, so after this refusal the user can
    // try again.
    EXPECT_TRUE(ButtonEnabled());
    EXPECT_EQ(Bar(), "before");
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), 37);
    EXPECT_FALSE(Discovered());
    Tick();
    // No operation was opened, so the tick has nothing to poll.
    EXPECT_EQ(library.count("DFUPRT_GetOperationStatus"), 0);

    // The next press plans and launches afresh.
    dlg->OnBnClickedUpgrade();
    EXPECT_NE(dlg->Run().Operation(), 0u);
}

TEST_F(UpgradeRun, FailedWriteLaunchReportsAndStopsTheRun) {
    Load(0, 1024);
    Load(1, 1024);
    // Results are handed out in launch order: the erase starts and the write is refused.
    library.launchResults = {kResultOk, kResultThreadProblem};
    dlg->OnBnClickedUpgrade();
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    AdvanceBy(100);
    Tick();
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].rfind("Error Code: Unable to launch operation (Thread problem)\n"
                                      "Operation: UPGRADE\n",
                                      0),
              0u);
    // The write record carries the erase pass's progress, hence 100 % in a report about a write
    // that never started.
    EXPECT_NE(platform.boxes[0].find("Percent: 100%\n"), std::string::npos);
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_FALSE(library.liveImages.count(writeCopy));
    // The erase launch had already disabled the button, and the refused write does not bring it
    // back.
    EXPECT_FALSE(ButtonEnabled());
    // A refused launch brings no discovery, unlike an error reported by a status call.
    EXPECT_FALSE(Discovered());
    const auto calls = library.calls.size();
    Tick();
    EXPECT_EQ(library.calls.size(), calls);
}

TEST_F(UpgradeRun, ButtonWithNoSlotLoadedOnlyExchangesData) {
    // A run that was stopped, then a package that was released: the file
    // that run was on is still the current one.
    Load(0, 1024);
    dlg->OnBnClickedUpgrade();
    dlg->StopRunningOperation();
    dlg->ReleaseImageSlots();
    // Confirms the starting point: the press below has a current image to clear.
    ASSERT_NE(dlg->m_hCurrentImage, 0u);
    const std::int64_t started = s_tmStart;
    const bool enabled = ButtonEnabled();
    platform.now = kStartSeconds + 100;
    library.calls.clear();

    dlg->SetDlgItemText(IDC_TITLE_MESSAGE, "typed");
    dlg->m_ctrlProgress.SetWindowText("kept");
    dlg->OnBnClickedUpgrade();
    EXPECT_EQ(dlg->m_strTitleMessage, "typed");  // controls to fields
    EXPECT_FALSE(dlg->Run().Pausing());
    EXPECT_EQ(dlg->Run().PauseEndTick(), 0u);
    EXPECT_EQ(dlg->m_hCurrentImage, 0u);
    // With nothing to launch, the start time of the earlier run is left alone.
    EXPECT_EQ(s_tmStart, started);
    EXPECT_TRUE(library.calls.empty());
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_EQ(Bar(), "kept");
    EXPECT_EQ(ButtonEnabled(), enabled);
}

// ---- a slot the device has no memory area for ---------------------------

TEST_F(UpgradeRun, SlotWithoutAMemoryMapEntryIsRefusedBeforeAnyCopy) {
    // Slot numbers are indexes into the memory map, so with two areas slot 2 has no entry.
    library.mappingNames = {"Internal Flash", "Data"};
    library.DFUPRT_DestroyMapping(&dlg->m_pMapping);  // the device found again, with two areas
    MakeMapping();
    library.calls.clear();
    Load(2, 1024);
    dlg->OnBnClickedUpgrade();
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].rfind("Error Code: Bad parameter\nTransferSize: 0\n", 0), 0u);
    // The refusal comes before any library call, so there is no copy to release afterwards.
    EXPECT_TRUE(library.calls.empty());
    EXPECT_EQ(library.liveImages.size(), 1u);
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_TRUE(ButtonEnabled());
}

TEST_F(UpgradeRun, MissingMemoryMapRefusesTheLaunch) {
    Load(0, 1024);
    // Without a map even slot 0 has no entry, and the press is refused in the same way as for a
    // slot beyond the last area.
    dlg->RefreshDevice();  // the device has gone: its map is released, the package kept
    ASSERT_EQ(dlg->m_pMapping, nullptr);
    library.calls.clear();
    dlg->OnBnClickedUpgrade();
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].rfind("Error Code: Bad parameter\n", 0), 0u);
    EXPECT_TRUE(library.calls.empty());
}

// The whole device is planned before the first erase: a later slot without
// an entry refuses the run before anything is copied or launched.
TEST_F(UpgradeRun, SlotWithoutAnEntryRefusesTheRunBeforeAnythingIsTouched) {
    library.mappingNames = {"Internal Flash", "Data"};
    library.DFUPRT_DestroyMapping(&dlg->m_pMapping);  // the device found again, with two areas
    MakeMapping();
    Load(0, 1024);
    Load(2, 1024);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    RunToEnd();
    // Slot 0 has an entry and could have been erased. Planning all slots first keeps the device
    // from being left with only part of the package.
    EXPECT_TRUE(FilterEntries().empty());
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].rfind("Error Code: Bad parameter\n", 0), 0u);
    EXPECT_EQ(library.launched.size(), 0u);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_EQ(library.liveImages.size(), 2u);  // the two slot images only
    EXPECT_TRUE(ButtonEnabled());  // as after any first launch that was refused
}

TEST_F(UpgradeRun, DevicePathFillsDeviceLinkOrIsRefused) {
    Load(0, 1024);
    // 263 characters and the terminating zero are the longest path accepted; one character more is
    // refused below.
    dlg->m_strDevicePath = std::string(263, 'P');
    dlg->OnBnClickedUpgrade();
    ASSERT_EQ(library.launched.size(), 1u);
    EXPECT_EQ(std::string(library.launched[0].DeviceLink), dlg->m_strDevicePath);

    dlg->StopRunningOperation();  // as if that run had ended
    // The library's list is emptied as well, so the second press starts with no operation left
    // from the first.
    library.running.clear();
    library.calls.clear();
    dlg->m_strDevicePath = std::string(264, 'P');
    dlg->OnBnClickedUpgrade();
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].rfind("Error Code: Bad parameter\n", 0), 0u);
    EXPECT_EQ(library.count("DFUPRT_LaunchOperation"), 0);
    // The path is checked before the image is duplicated, so a refusal leaves no copy behind.
    EXPECT_EQ(library.count("DFUFILES_DuplicateImage"), 0);
}

// ---- stopping a run from outside ------------------------------------------

TEST_F(UpgradeRun, StopRunningOperationDuringTheWriteReleasesTheWriteCopyOnce) {
    Load(0, 1024);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    Tick();
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    ASSERT_NE(dlg->Run().Operation(), 0u);
    dlg->StopRunningOperation();
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_EQ(std::count(library.destroyed.begin(), library.destroyed.end(), writeCopy), 1);
    EXPECT_TRUE(library.running.empty());
    dlg->StopRunningOperation();  // nothing left to stop
    // One stop closed the finished erase and one closed the write. The repeated call finds no
    // operation and adds none.
    EXPECT_EQ(library.count("DFUPRT_StopOperation"), 2);
}

TEST_F(UpgradeRun, StopRunningOperationDuringTheEraseReleasesTheRunsCopiesOnce) {
    Load(0, 1024);
    dlg->OnBnClickedUpgrade();
    const ImageHandle eraseCopy = library.launched[0].Image;
    const ImageHandle writeCopy = dlg->Run().WriteCopy();
    dlg->StopRunningOperation();
    // The copy of the running pass goes first, then the one kept for the write that will not
    // happen.
    EXPECT_EQ(library.destroyed, (std::vector<ImageHandle>{eraseCopy, writeCopy}));
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
}

TEST_F(UpgradeRun, StopRunningOperationEndsThePause) {
    Load(0, 1024);
    Load(1, 1024);
    dlg->OnBnClickedUpgrade();
    AdvanceBy(100);
    Tick();
    Tick();
    ASSERT_TRUE(dlg->Run().Pausing());
    dlg->StopRunningOperation();
    EXPECT_FALSE(dlg->Run().Pausing());
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_TRUE(Idle());
    // Well past the one-second pause, so a pause that had survived the stop would launch the next
    // erase on this tick.
    platform.tick += 5000;
    Tick();
    EXPECT_EQ(library.launched.size(), 2u);  // the next file never starts
}

}  // namespace
