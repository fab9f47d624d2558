#include <gtest/gtest.h>

#include "app/dialog_template.h"
#include "support/dialog_fixture.h"

namespace {

using dfulib::OperationContext;

class ProgressReport : public DialogTest {
protected:
    void SetUp() override {
        Create();
        dlg->m_strFmtErase = "Erase %i%% (%i/%i)";
        dlg->m_strFmtWrite = "Write %i%% (%i/%i)";
    }

    OperationContext Record(std::uint32_t operation, std::uint8_t percent, dfulib::ImageHandle image) {
        OperationContext ctx{};
        ctx.Operation = operation;
        ctx.Percent = percent;
        ctx.Image = image;
        ctx.ErrorCode = dfulib::kResultOk;
        return ctx;
    }

    std::string Transferred() const { return dlg->GetDlgItemText(IDC_TRANSFERRED); }
};

TEST_F(ProgressReport, ErasePassShowsItsStepAndPositionOnly) {
    for (auto& slot : dlg->m_hImageSlot) slot = library.AddImage(4096);
    dlg->m_hCurrentImage = dlg->m_hImageSlot[1];
    dlg->ShowPassProgress(Record(dfulib::kOperationErase, 40, 0));
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), "Erase 40% (3/6)");
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), 40);
    EXPECT_EQ(Transferred(), "0 KB(0 Bytes) of 0 KB(0 Bytes)");
    EXPECT_EQ(library.count("DFUFILES_GetImageSize"), 0);
}

struct WriteCase {
    std::uint32_t size;
    std::uint8_t percent;
    const char* transferred;
    const char* bar;
};

class WritePassProgress : public ProgressReport, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WritePassProgress, ShowsTheBytesOfTheRecordsImage) {
    const WriteCase& t = GetParam();
    dlg->m_hImageSlot[2] = library.AddImage(t.size);
    dlg->m_hCurrentImage = dlg->m_hImageSlot[2];
    const dfulib::ImageHandle writeCopy = library.AddImage(t.size);
    dlg->ShowPassProgress(Record(dfulib::kOperationUpgrade, t.percent, writeCopy));
    EXPECT_EQ(Transferred(), t.transferred);
    EXPECT_EQ(dlg->m_strTransferred, t.transferred);
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), t.bar);
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), t.percent);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WritePassProgress,
    ::testing::Values(WriteCase{500, 50, "0 KB(250 Bytes) of 0 KB(500 Bytes)", "Write 50% (2/2)"},
                      WriteCase{3000, 100, "2 KB(3000 Bytes) of 2 KB(3000 Bytes)", "Write 100% (2/2)"},
                      WriteCase{50'000'000, 99, "48339 KB(49500000 Bytes) of 48828 KB(50000000 Bytes)",
                                "Write 99% (2/2)"}));

TEST_F(ProgressReport, TemplateFromTheFileCannotReadMoreThanThreeIntegers) {
    dlg->m_hImageSlot[0] = library.AddImage(10);
    dlg->m_hCurrentImage = dlg->m_hImageSlot[0];
    dlg->m_strFmtErase = "%s %i%% %n (%i/%i) %i %d";
    dlg->ShowPassProgress(Record(dfulib::kOperationErase, 40, 0));
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), "%s 40% %n (1/2) %i %d");
}

TEST_F(ProgressReport, TransferTotalShowsNothingWrittenOfTheWriteCopy) {
    dlg->m_hCurrentImage = library.AddImage(3000);
    dlg->ShowTransferTotal();
    EXPECT_EQ(Transferred(), "0 KB(0 Bytes) of 2 KB(3000 Bytes)");
}

TEST_F(ProgressReport, ElapsedTimeCountsFromTheStartOfTheRun) {
    s_tmStart = 1'700'000'000;
    platform.now = s_tmStart + 25 * 3600 + 3 * 60 + 4;
    dlg->UpdateElapsedTime();
    EXPECT_EQ(s_tsElapsed, 90184);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "01:03:04");

    platform.now = s_tmStart - 65;  // the clock set back
    dlg->UpdateElapsedTime();
    EXPECT_EQ(s_tsElapsed, -65);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "00:-01:-05");
}

}  // namespace
