// The upgrade run: every loaded slot, in ascending order, is erased and then
// written, each pass a library operation polled on the 300 ms tick, with a
// pause between files. Nothing here waits; each tick makes at most one
// status, one stop and one launch call.
//
// Ownership of the copies: the write copy of the current file belongs to
// m_hWriteImage; the erase copy belongs to the erase pass's record and is
// released through the record the stop call fills. Whoever releases a
// handle clears the field that held it.
//
// Before any message box opens here, m_dwOperation is 0 and no pause is
// pending, so the ticks the box's own event loop delivers find nothing to do.
#include <QPushButton>

#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "package/image_release.h"
#include "upgrade/run_order.h"
#include "upgrade/template_format.h"

namespace {

constexpr const char* kMsgNotSupported = "This feature is not supported by this firmware.";

// What a run leaves on screen: its result, which a discovery that reloads
// the package would otherwise wipe.
struct RunDisplay {
    std::string status;
    std::string barText;
    int position;
    bool showText;
    COLORREF barColour, backgroundColour, barTextColour, backgroundTextColour;
    std::string elapsed;
    std::string transferred;
    bool upgradeEnabled;
};

}  // namespace

void Ckvx_downloaderDlg::OnBnClickedUpgrade() {
    UpdateData(TRUE);
    m_bWaitingNext = FALSE;
    m_dwNextStartTick = 0;
    m_hCurrentImage = 0;
    const int first = upgrade::FirstLoadedSlot(m_hImageSlot);
    if (first != upgrade::kNoSlot) {
        m_hCurrentImage = m_hImageSlot[static_cast<std::size_t>(first)];
        s_tmStart = platform_.TimeSeconds();
        LaunchSlot(first);
    }
    UpdateData(FALSE);
}

void Ckvx_downloaderDlg::LaunchSlot(int slot) {
    // A path that does not fit with its NUL is not cut short (that would name
    // another device); the launch is refused below instead.
    dfulib::OperationContext ctx;
    const bool pathFits = dfulib::FreshOperationContext(m_strDevicePath, dfulib::kOperationErase, 0, &ctx);

    package::ReleaseImage(dfu_, m_hWriteImage);

    // Slot i is written to memory-map entry i. A slot without an entry (the
    // device lists fewer areas than there are package files, or the map is
    // gone) is never handed to the library: it goes the way of a failed
    // launch, as "Bad parameter", before any copy is made, so there is
    // nothing to release and the run stops here.
    const bool entryExists = slot >= 0 && slot < static_cast<int>(m_hImageSlot.size()) &&
                             m_pMapping != nullptr && static_cast<std::uint32_t>(slot) < m_nMappings;
    if (!entryExists || !pathFits) {
        ctx.ErrorCode = dfulib::kResultBadParameter;
        m_dwOperation = 0;
        ReportOperationFailure(ctx, entryExists ? std::string("the device path does not fit the operation record")
                                                : upgrade::FormatIntegers(m_strMsgNoMemory, {slot}));
        return;
    }
    const dfulib::MemoryMap* entry = &m_pMapping[slot];

    dfu_.DFUFILES_DuplicateImage(m_hCurrentImage, &m_hWriteImage);
    dfu_.DFUFILES_FilterImageForOperation(m_hWriteImage, entry, dfulib::kOperationUpgrade, 0);

    dfulib::ImageHandle eraseCopy = 0;
    dfu_.DFUFILES_DuplicateImage(m_hCurrentImage, &eraseCopy);
    dfu_.DFUFILES_FilterImageForOperation(eraseCopy, entry, dfulib::kOperationErase, 0);
    ctx.Image = eraseCopy;

    ShowTransferTotal();

    const dfulib::DfuResult result = dfu_.DFUPRT_LaunchOperation(&ctx, &m_dwOperation);
    if (result != dfulib::kResultOk) {
        const std::string reason = LastFailureSentence();
        // No operation runs, whatever the failed call left in the handle.
        m_dwOperation = 0;
        ctx.ErrorCode = result;
        ReportOperationFailure(ctx, reason);
        package::ReleaseRecordImage(dfu_, ctx);
        return;
    }

    m_ctrlProgress.SetPosition(0);
    m_ctrlProgress.SetWindowText(std::string());  // the bar shows its own percentage
    m_ctrlProgress.SetShowText(true);
    m_ctrlProgress.SetBarColor(RGB(0, 128, 0));
    m_ctrlProgress.SetBackgroundTextColor(RGB(0, 128, 0));
    m_ctrlProgress.SetBackgroundColor(RGB(255, 255, 250));
    m_ctrlProgress.SetBarTextColor(RGB(255, 255, 250));
    if (m_btnUpgrade) m_btnUpgrade->setEnabled(false);
}

void Ckvx_downloaderDlg::OnTimer(std::uintptr_t) {
    // The person asked to stop the run: it goes no further than the
    // request in hand.
    if (quitting_ == Quitting::Stopping) {
        ContinueStopping();
        return;
    }
    if (quitting_ == Quitting::Posted) return;

    if (m_bWaitingNext) {
        if (upgrade::PauseOver(platform_.TickCount(), m_dwNextStartTick)) {
            m_bWaitingNext = FALSE;
            if (m_dwOperation != 0) {
                // The finished write pass was kept open through the pause.
                dfulib::OperationContext ctx{};
                dfu_.DFUPRT_StopOperation(m_dwOperation, &ctx);
                m_dwOperation = 0;
                package::ReleaseRecordImage(dfu_, ctx);
                m_hWriteImage = 0;
            }
            const int next = upgrade::NextSlot(m_hImageSlot, m_hCurrentImage);
            if (next != upgrade::kNoSlot) {
                m_hCurrentImage = m_hImageSlot[static_cast<std::size_t>(next)];
                LaunchSlot(next);
            }
        }
        UpdateElapsedTime();
    } else if (m_dwOperation != 0) {
        UpdateElapsedTime();
        dfulib::OperationContext ctx{};
        dfu_.DFUPRT_GetOperationStatus(m_dwOperation, &ctx);

        if (ctx.ErrorCode != dfulib::kResultOk) {
            dfu_.DFUPRT_StopOperation(m_dwOperation, &ctx);
            // The stop copied back the failed record, and with it why it failed.
            const std::string reason = LastFailureSentence();
            // The image about to be released is the write copy itself.
            if (ctx.Operation == dfulib::kOperationUpgrade) m_hWriteImage = 0;
            package::ReleaseRecordImage(dfu_, ctx);
            m_dwOperation = 0;
            // The discovery below stands for any that an arrival deferred.
            m_bRefreshDeferred = FALSE;
            if (ctx.ErrorCode == dfulib::kResultUnsupported)
                platform_.MessageBox(WithReason(kMsgNotSupported, reason));
            else
                ReportOperationFailure(ctx, reason);
            RefreshDevice();
            return;
        }

        ShowPassProgress(ctx);

        if (ctx.Percent == 100) {
            if (ctx.Operation == dfulib::kOperationErase) {
                dfu_.DFUPRT_StopOperation(m_dwOperation, &ctx);
                package::ReleaseRecordImage(dfu_, ctx);
                m_dwOperation = 0;
                // The write pass goes on from the record the library handed
                // back; only the pass and its image change.
                ctx.Operation = dfulib::kOperationUpgrade;
                ctx.Image = m_hWriteImage;
                const dfulib::DfuResult result = dfu_.DFUPRT_LaunchOperation(&ctx, &m_dwOperation);
                if (result != dfulib::kResultOk) {
                    const std::string reason = LastFailureSentence();
                    m_dwOperation = 0;
                    ctx.ErrorCode = result;
                    ReportOperationFailure(ctx, reason);
                }
            } else if (ctx.Operation == dfulib::kOperationUpgrade) {
                if (upgrade::NextSlot(m_hImageSlot, m_hCurrentImage) != upgrade::kNoSlot) {
                    // The pause is measured on later ticks, never by waiting here.
                    m_bWaitingNext = TRUE;
                    m_dwNextStartTick = upgrade::PauseEnd(platform_.TickCount(), m_nFilePauseMs);
                } else {
                    dfu_.DFUPRT_StopOperation(m_dwOperation, &ctx);
                    m_dwOperation = 0;
                    package::ReleaseRecordImage(dfu_, ctx);
                    m_hWriteImage = 0;
                    UpdateData(TRUE);
                    m_strTitleMessage = m_strMsgDone;
                    m_ctrlProgress.SetWindowText(m_strMsgDone);
                    UpdateData(FALSE);
                }
            }
        }
    }
    // The run has ended on this tick (done, or a launch that failed): the
    // discovery a device arrival asked for during the run is due now.
    if (m_bRefreshDeferred && m_dwOperation == 0 && !m_bWaitingNext) {
        m_bRefreshDeferred = FALSE;
        RefreshKeepingRunDisplay();
    }
    // Qt delivers the timer through a slot; there is no default processing
    // left to pass the tick on to.
}

void Ckvx_downloaderDlg::RefreshKeepingRunDisplay() {
    // The arrival that asked for this discovery was another device (a
    // mouse, a keyboard, a second DFU device): the run's result must stay on
    // screen, and the button stay as the run left it, or the window would
    // look as if nothing had happened and invite a second flash.
    UpdateData(TRUE);
    const RunDisplay kept{m_strTitleMessage,
                          m_ctrlProgress.GetWindowText(),
                          m_ctrlProgress.GetPosition(),
                          m_ctrlProgress.GetShowText(),
                          m_ctrlProgress.GetBarColor(),
                          m_ctrlProgress.GetBackgroundColor(),
                          m_ctrlProgress.GetBarTextColor(),
                          m_ctrlProgress.GetBackgroundTextColor(),
                          m_strElapsed,
                          m_strTransferred,
                          m_btnUpgrade && m_btnUpgrade->isEnabled()};

    RefreshDevice();

    // Not identified, the window says what the discovery found; the bar and
    // the figures were not touched, as no package was reloaded.
    if (m_pMapping == nullptr || m_nMappings == 0) return;
    m_ctrlProgress.SetBarColor(kept.barColour);
    m_ctrlProgress.SetBackgroundColor(kept.backgroundColour);
    m_ctrlProgress.SetBarTextColor(kept.barTextColour);
    m_ctrlProgress.SetBackgroundTextColor(kept.backgroundTextColour);
    m_ctrlProgress.SetShowText(kept.showText);
    m_ctrlProgress.SetWindowText(kept.barText);
    m_ctrlProgress.SetPosition(kept.position);
    if (m_btnUpgrade) m_btnUpgrade->setEnabled(kept.upgradeEnabled);
    UpdateData(TRUE);
    m_strTitleMessage = kept.status;
    m_strElapsed = kept.elapsed;
    m_strTransferred = kept.transferred;
    UpdateData(FALSE);
}

void Ckvx_downloaderDlg::StopRunningOperation() {
    m_bWaitingNext = FALSE;
    m_dwNextStartTick = 0;
    // Whoever stops the run from outside decides what follows; a discovery
    // an arrival deferred is not run behind its back.
    m_bRefreshDeferred = FALSE;
    if (m_dwOperation == 0) return;
    dfulib::OperationContext ctx{};
    dfu_.DFUPRT_StopOperation(m_dwOperation, &ctx);
    m_dwOperation = 0;
    // The stopped pass's image is the erase copy or, during a write pass or
    // the pause after one, the write copy; the latter is cleared with it.
    if (ctx.Image != 0 && ctx.Image == m_hWriteImage) m_hWriteImage = 0;
    package::ReleaseRecordImage(dfu_, ctx);
}
