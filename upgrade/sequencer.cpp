// The upgrade run as the window shows it: the run engine (run/runs.h)
// plans every loaded slot against its memory-map entry before the first
// erase, launches and polls the passes and owns every copy of an image; the
// handlers here hand it the slots and the tick, and show what it reports.
// Each tick makes at most one status, one stop and one launch call.
//
// Before any message box opens here, the run has ended, so the ticks the
// box's own event loop delivers find nothing to do.
#include <QPushButton>

#include <algorithm>

#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "dfulib/shown_text.h"
#include "run/drive.h"
#include "upgrade/template_format.h"

namespace {

constexpr const char* kMsgNotSupported = "This feature is not supported by this firmware.";

// A run that wrote everything but could not read it all back: amber, between
// the green of done and a failure, so that a glance at the full bar does not
// read success. The text is dark: on a light amber the done text's near-white
// would barely show, and dark keeps at least the done state's contrast.
constexpr COLORREF kUnverifiedBar = RGB(255, 191, 0);
constexpr COLORREF kUnverifiedBarText = RGB(40, 28, 0);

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
    m_hCurrentImage = 0;
    statusBeforePause_.reset();
    // The run goes in the plan's order: the loaded slots, each into the
    // memory-map entry of its number, in ascending order.
    if (PlanRun()) {
        const std::uint32_t first = run_.Memories().front().entry;
        m_hCurrentImage = m_hImageSlot[first];
        s_tmStart = platform_.TimeSeconds();
        LaunchSlot(static_cast<int>(first));
    }
    UpdateData(FALSE);
}

bool Ckvx_downloaderDlg::PlanRun() {
    // Slot i is written to memory-map entry i. A slot without an entry (the
    // device lists fewer areas than there are package files, or the map is
    // gone) refuses the whole run before anything is touched.
    std::vector<run::RunImage> images;
    for (std::size_t slot = 0; slot < m_hImageSlot.size(); ++slot) {
        if (m_hImageSlot[slot] == 0) continue;
        if (m_pMapping == nullptr || slot >= m_nMappings) {
            dfulib::OperationContext ctx{};
            ctx.Operation = dfulib::kOperationErase;
            ctx.ErrorCode = dfulib::kResultBadParameter;
            ReportOperationFailure(ctx, upgrade::FormatIntegers(m_strMsgNoMemory, {static_cast<int>(slot)}));
            return false;
        }
        images.push_back({m_hImageSlot[slot], static_cast<std::uint32_t>(slot), "slot " + std::to_string(slot)});
    }
    // No slot loaded: there is nothing to run, and nothing to tell.
    if (images.empty()) return false;
    if (run_.Plan(run::Device{m_strDevicePath, m_pMapping, m_nMappings},
                  run::WriteJob{std::move(images), false, m_nFilePauseMs}))
        return true;
    const run::RunFailure refused = run_.Result().failed;
    if (refused.failure.kind == dfulib::FailureKind::Overlap)
        platform_.MessageBox(WithReason(m_strMsgBadFirmware, refused.failure.sentence));
    else
        ReportOperationFailure(refused.record, refused.failure.sentence);
    return false;
}

void Ckvx_downloaderDlg::LaunchSlot(int slot) {
    ShowTransferTotal();
    // The slot is one of the plan's: the plan was made from the loaded slots.
    if (!run_.Launch(run_.MemoryOfEntry(static_cast<std::uint32_t>(slot)))) {
        const run::RunFailure refused = run_.Result().failed;
        ReportOperationFailure(refused.record, refused.failure.sentence);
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

    if (run_.Pausing()) {
        run::StepHooks hooks;
        hooks.launch = [this](std::size_t next) {
            if (statusBeforePause_) {
                UpdateData(TRUE);
                m_strTitleMessage = *statusBeforePause_;
                UpdateData(FALSE);
                statusBeforePause_.reset();
            }
            const std::uint32_t entry = run_.Memories()[next].entry;
            m_hCurrentImage = m_hImageSlot[entry];
            LaunchSlot(static_cast<int>(entry));
        };
        if (!run::Step(run_, platform_.TickCount(), hooks).next) ShowPauseLeft();
        UpdateElapsedTime();
    } else if (run_.PassRunning()) {
        UpdateElapsedTime();
        run::StepHooks hooks;
        hooks.show = [this](const dfulib::OperationContext& status) { ShowPassProgress(status); };
        if (run::Step(run_, platform_.TickCount(), hooks).ended) {
            ShowRunEnd();
            const run::WriteResult ended = run_.Result();
            if (ended.kind == run::WriteResult::Kind::Failed && !ended.failed.launchRefused) return;
        }
    }
    // The run has ended on this tick (done, or a launch that failed): the
    // discovery a device arrival asked for during the run is due now.
    if (m_bRefreshDeferred && !run_.UnderWay()) {
        m_bRefreshDeferred = FALSE;
        RefreshKeepingRunDisplay();
    }
    // Qt delivers the timer through a slot; there is no default processing
    // left to pass the tick on to.
}

void Ckvx_downloaderDlg::ShowPauseLeft() {
    // A pause of a few seconds passes unremarked; a longer one (lang.ini may
    // ask for minutes) must not look like a window that has stopped.
    constexpr std::int64_t kShownFromMs = 3000;
    if (!run_.Pausing()) return;
    const std::int64_t leftMs =
        std::max<std::int64_t>(0, static_cast<std::int32_t>(run_.PauseEndTick() - platform_.TickCount()));
    if (!statusBeforePause_ && leftMs <= kShownFromMs) return;
    UpdateData(TRUE);
    if (!statusBeforePause_) statusBeforePause_ = m_strTitleMessage;
    // Our own formatter: the template comes from lang.ini.
    m_strTitleMessage = upgrade::FormatIntegers(m_strMsgPauseLeft, {(leftMs + 999) / 1000});
    UpdateData(FALSE);
}

void Ckvx_downloaderDlg::ShowRunEnd() {
    const run::WriteResult outcome = run_.Result();
    switch (outcome.kind) {
    case run::WriteResult::Kind::Verified:
    case run::WriteResult::Kind::Unverified: {
        // Written but not all read back: the person is told so, and why, in
        // the window's language, instead of the plain done text.
        std::string why = dfulib::ShownText(outcome.why);
        const std::string* worded = nullptr;
        switch (outcome.unverifiedCause) {
        case dfulib::UnverifiedCause::NoUpload: worded = &m_strMsgNoUpload; break;
        case dfulib::UnverifiedCause::ReadRefused: worded = &m_strMsgReadRefused; break;
        case dfulib::UnverifiedCause::ShortRead: worded = &m_strMsgShortRead; break;
        case dfulib::UnverifiedCause::UnreadableSectors: worded = &m_strMsgUnreadable; break;
        case dfulib::UnverifiedCause::VerificationOff:
        case dfulib::UnverifiedCause::LeftDfuMode:  // plain devices only, which the window does not write
        case dfulib::UnverifiedCause::None: break;
        }
        if (worded && !worded->empty()) why = *worded;
        const std::string text = outcome.kind == run::WriteResult::Kind::Verified
                                     ? m_strMsgDone
                                     : m_strMsgUnverified + (why.empty() ? "" : ": " + why);
        UpdateData(TRUE);
        m_strTitleMessage = text;
        // The bar has one short line: the result alone; the reason is the
        // status line's, which has room for it.
        if (outcome.kind == run::WriteResult::Kind::Unverified) {
            m_ctrlProgress.SetBarColor(kUnverifiedBar);
            m_ctrlProgress.SetBarTextColor(kUnverifiedBarText);
        }
        m_ctrlProgress.SetWindowText(outcome.kind == run::WriteResult::Kind::Verified ? text : m_strMsgUnverified);
        UpdateData(FALSE);
        return;
    }
    case run::WriteResult::Kind::Failed: {
        const run::RunFailure& failed = outcome.failed;
        if (failed.launchRefused) {
            ReportOperationFailure(failed.record, failed.failure.sentence);
            return;
        }
        // The discovery below stands for any that an arrival deferred.
        m_bRefreshDeferred = FALSE;
        if (failed.record.ErrorCode == dfulib::kResultUnsupported)
            platform_.MessageBox(WithReason(kMsgNotSupported, failed.failure.sentence));
        else
            ReportOperationFailure(failed.record, failed.failure.sentence);
        RefreshDevice();
        return;
    }
    case run::WriteResult::Kind::Interrupted:
    case run::WriteResult::Kind::Running:
        return;
    }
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
    // Whoever stops the run from outside decides what follows; a discovery
    // an arrival deferred is not run behind its back.
    m_bRefreshDeferred = FALSE;
    statusBeforePause_.reset();
    run_.Stop();
}
