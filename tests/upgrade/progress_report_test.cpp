// The three displays that follow a run, each looked at during a run that
// has reached the pass in question: the bar's step text and position, the
// transferred-size line and the elapsed-time line.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "app/dialog_template.h"
#include "support/dialog_fixture.h"

namespace {

using dfulib::ImageHandle;
using dfulib::OperationContext;

const std::string kPath = "\\\\?\\USB#VID_1209&PID_2F00#1-4.2#{3FE809AB-FB91-4CB5-A643-69670D52366E}";

// Drives the real sequence of passes through the dialog with a scripted library, then hands
// ShowPassProgress a record with a chosen percentage.
class ProgressReport : public DialogTest {
protected:
    void SetUp() override {
        Create();
        // The three %i are the percentage, the step and the number of steps. Key 9000 is the pause
        // between two files, set to zero so that ReachPass needs few ticks.
        UseLangIni("[message]\n1035=Erase %i%% (%i/%i)\n1034=Write %i%% (%i/%i)\n[control]\n9000=0\n");
        library.mappingNames = {"Internal Flash", "Data", "Extra"};
        ASSERT_EQ(library.DFUPRT_CreateMappingFromDevice(kPath.c_str(), &dlg->m_pMapping, &dlg->m_nMappings),
                  dfulib::kResultOk);
        dlg->m_strDevicePath = kPath;
    }

    void TearDown() override {
        // The run is stopped before the slots and the memory map are released, so no pass is still
        // open when they go.
        dlg->StopRunningOperation();
        dlg->ReleaseImageSlots();
        library.DFUPRT_DestroyMapping(&dlg->m_pMapping);
    }

    // The package: these slots loaded with images of `size` bytes.
    void Load(std::initializer_list<int> loaded, std::uint32_t size) {
        for (const int slot : loaded) dlg->m_hImageSlot[static_cast<std::size_t>(slot)] = library.AddImage(size);
    }

    // Starts the run and ticks it on until the `launch`-th pass launched
    // (from 0) is running: every pass before it reports 100 %, that one 0 %.
    void ReachPass(std::size_t launch) {
        // Exactly launch + 1 launches means the wanted pass is running. For launch 2, one or two
        // launches give 100 % and let the run move on, while the third stays at 0 % and is held
        // there.
        library.onStatus = [this, launch](dfulib::OperationHandle, OperationContext& r) {
            r.Percent = library.launched.size() > launch + 1 || library.launched.size() <= launch ? 100 : 0;
        };
        dlg->OnBnClickedUpgrade();
        // The button press makes launch 0 itself, so ReachPass(0) needs no tick. The limit of 20
        // turns a run that stalls into a failed assertion below instead of an endless loop.
        for (int i = 0; i < 20 && library.launched.size() <= launch; ++i) Tick();
        ASSERT_EQ(library.launched.size(), launch + 1);
        ASSERT_NE(dlg->Run().Operation(), 0u);
    }

    void Tick() {
        platform.tick += 300;
        dlg->OnTimer(1);
    }

    // The running pass's record as its status call hands it back.
    OperationContext Record(std::uint8_t percent) const {
        // A copy, so the chosen percentage does not change the library's own record. The at() call
        // throws if the dialog's operation is not running.
        OperationContext ctx = library.running.at(dlg->Run().Operation());
        ctx.Percent = percent;
        return ctx;
    }

    std::string Transferred() const { return dlg->GetDlgItemText(IDC_TRANSFERRED); }
};

TEST_F(ProgressReport, ErasePassShowsItsStepAndPositionOnly) {
    Load({0, 1, 2}, 4096);
    // Launches count from 0: slot 0 erase, slot 0 write, slot 1 erase. That is why the bar reads
    // step 3 of 6.
    ReachPass(2);  // slot 1's erase pass
    ASSERT_EQ(library.launched.back().Operation, dfulib::kOperationErase);
    const std::string transferred = Transferred();
    // Remembered so the test can show that an erase tick does not ask for the image size again.
    const int sizes = library.count("DFUFILES_GetImageSize");

    dlg->ShowPassProgress(Record(40));

    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), "Erase 40% (3/6)");
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), 40);
    EXPECT_EQ(Transferred(), transferred);
    // This line was written when the slot's erase was launched, and an erase at 40 % leaves it at
    // zero bytes.
    EXPECT_EQ(transferred, "0 KB(0 Bytes) of 4 KB(4096 Bytes)");
    EXPECT_EQ(library.count("DFUFILES_GetImageSize"), sizes);
}

struct WriteCase {
    std::uint32_t size;
    std::uint8_t percent;
    const char* transferred;
    const char* bar;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.size << " bytes at " << int{c.percent} << "%"; }

// ProgressReport is a plain fixture, so the parameter comes in through WithParamInterface, not
// TestWithParam.
class WritePassProgress : public ProgressReport, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WritePassProgress, ShowsTheBytesOfTheFileBeingWritten) {
    const WriteCase& t = GetParam();
    // With one slot loaded the run has two passes, so launch 1 is the write and the bar reads
    // (2/2).
    Load({2}, t.size);
    ReachPass(1);  // its write pass
    ASSERT_EQ(library.launched.back().Operation, dfulib::kOperationUpgrade);

    dlg->ShowPassProgress(Record(t.percent));

    EXPECT_EQ(Transferred(), t.transferred);
    // The field must agree with the control, otherwise a later UpdateData(FALSE) would put an
    // older text back.
    EXPECT_EQ(dlg->m_strTransferred, t.transferred);
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), t.bar);
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), t.percent);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WritePassProgress,
    ::testing::Values(WriteCase{500, 50, "0 KB(250 Bytes) of 0 KB(500 Bytes)", "Write 50% (2/2)"},
                      WriteCase{3000, 100, "2 KB(3000 Bytes) of 2 KB(3000 Bytes)", "Write 100% (2/2)"},
                      WriteCase{50'000'000, 99, "48339 KB(49500000 Bytes) of 48828 KB(50000000 Bytes)",
                                "Write 99% (2/2)"}),
    [](const ::testing::TestParamInfo<WriteCase>& c) {
        return "Of" + std::to_string(c.param.size) + "BytesAt" + std::to_string(c.param.percent) + "Percent";
    });

TEST_F(ProgressReport, TemplateFromTheFileCannotReadMoreThanThreeIntegers) {
    // Only the first three %i are filled, here with 40, 1 and 2. %s, %n, %d and the fourth %i stay
    // as plain text, so a template cannot make the formatter read arguments that were not passed.
    UseLangIni("[message]\n1035=%s %i%% %n (%i/%i) %i %d\n");
    Load({0}, 10);
    ReachPass(0);
    dlg->ShowPassProgress(Record(40));
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), "%s 40% %n (1/2) %i %d");
}

TEST_F(ProgressReport, TransferTotalShowsNothingWrittenOfTheFileAtItsLaunch) {
    Load({0}, 3000);
    dlg->OnBnClickedUpgrade();
    ASSERT_NE(dlg->Run().Operation(), 0u);
    // No tick has run yet, so the launch itself writes this line: 3000 / 1024 rounds down to 2 KB.
    EXPECT_EQ(Transferred(), "0 KB(0 Bytes) of 2 KB(3000 Bytes)");
}

TEST_F(ProgressReport, ElapsedTimeCountsFromTheStartOfTheRun) {
    Load({0}, 1024);
    platform.now = 1'700'000'000;
    dlg->OnBnClickedUpgrade();
    EXPECT_EQ(s_tmStart, 1'700'000'000);

    platform.now = s_tmStart + 25 * 3600 + 3 * 60 + 4;
    dlg->UpdateElapsedTime();
    // The stored figure keeps the full 90184 seconds; only the text drops whole days.
    EXPECT_EQ(s_tsElapsed, 90184);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "01:03:04");

    platform.now = s_tmStart - 65;  // the clock set back
    dlg->UpdateElapsedTime();
    EXPECT_EQ(s_tsElapsed, -65);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "00:-01:-05");
}

}  // namespace
