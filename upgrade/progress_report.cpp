// The three displays that follow a run: the progress bar's step text and
// position, the transferred-size line and the elapsed-time line.
#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "upgrade/progress_figures.h"
#include "upgrade/template_format.h"

void Ckvx_downloaderDlg::ShowTransferTotal() {
    UpdateData(TRUE);
    m_strTransferred = upgrade::TransferTotalLine(dfu_.DFUFILES_GetImageSize(m_hWriteImage));
    UpdateData(FALSE);
}

void Ckvx_downloaderDlg::UpdateElapsedTime() {
    s_tsElapsed = platform_.TimeSeconds() - s_tmStart;
    UpdateData(TRUE);
    m_strElapsed = upgrade::ElapsedText(s_tsElapsed);
    UpdateData(FALSE);
}

void Ckvx_downloaderDlg::ShowPassProgress(const dfulib::OperationContext& ctx) {
    const std::uint8_t percent = ctx.Percent;
    const upgrade::PassSteps steps = upgrade::CountPassSteps(m_hImageSlot, m_hCurrentImage);
    std::string barText;
    // The templates come from lang.ini: only our own formatter touches them.
    if (ctx.Operation != dfulib::kOperationUpgrade) {
        barText = upgrade::FormatIntegers(m_strFmtErase, {percent, steps.erase, steps.total});
    } else {
        UpdateData(TRUE);
        const std::uint32_t size = dfu_.DFUFILES_GetImageSize(ctx.Image);
        m_strTransferred = upgrade::TransferLine(upgrade::TransferredSoFar(size, percent));
        UpdateData(FALSE);
        barText = upgrade::FormatIntegers(m_strFmtWrite, {percent, steps.write, steps.total});
    }
    m_ctrlProgress.SetWindowText(barText);
    m_ctrlProgress.SetPosition(percent);
}
