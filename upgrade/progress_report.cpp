// The three displays that follow a run: the progress bar's step text and
// position, the transferred-size line and the elapsed-time line.
#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "upgrade/progress_figures.h"
#include "upgrade/template_format.h"

void Ckvx_downloaderDlg::ShowTransferTotal() {
    UpdateData(TRUE);
    m_strTransferred = upgrade::TransferTotalLine(CurrentWriteBytes());
    UpdateData(FALSE);
}

std::uint32_t Ckvx_downloaderDlg::CurrentWriteBytes() const {
    // The file's data bytes: what its write pass is given, and alive for
    // the whole run, unlike the run's copies.
    return m_hCurrentImage == 0 ? 0 : dfu_.DFUFILES_GetImageSize(m_hCurrentImage);
}

void Ckvx_downloaderDlg::UpdateElapsedTime() {
    s_tsElapsed = platform_.TimeSeconds() - s_tmStart;
    UpdateData(TRUE);
    m_strElapsed = upgrade::ElapsedText(s_tsElapsed);
    UpdateData(FALSE);
}

void Ckvx_downloaderDlg::ShowPassProgress(const dfulib::OperationContext& ctx) {
    const std::uint8_t percent = ctx.Percent;
    // Every file of the run has two steps, its erase pass and its write
    // pass, numbered in the order the plan runs them.
    const run::PassStep step = run_.CurrentStep();
    std::string barText;
    // The templates come from lang.ini: only our own formatter touches them.
    if (ctx.Operation != dfulib::kOperationUpgrade) {
        barText = upgrade::FormatIntegers(m_strFmtErase, {percent, step.number, step.total});
    } else {
        UpdateData(TRUE);
        m_strTransferred = upgrade::TransferLine(upgrade::TransferredSoFar(CurrentWriteBytes(), percent));
        UpdateData(FALSE);
        barText = upgrade::FormatIntegers(m_strFmtWrite, {percent, step.number, step.total});
    }
    m_ctrlProgress.SetWindowText(barText);
    m_ctrlProgress.SetPosition(percent);
}
