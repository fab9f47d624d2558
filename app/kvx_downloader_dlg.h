// The main dialog: the window's state and every handler of its messages.
// The handlers live beside the subsystem they belong to: texts in app/,
// drawing in ui/, discovery and plug events in device/, the package in
// package/, the upgrade run in upgrade/.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPixmap>
#include <QTimer>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dfulib/dfu_library_api.h"
#include "dfulib/records.h"
#include "run/runs.h"
#include "ui/text_progress_ctrl.h"
#include "upgrade/failure_reason.h"

class Platform;
class InterfaceLister;
class DeviceNotifier;
class QGroupBox;
class QLabel;
class QPushButton;
struct DeviceBroadcastInterface;

using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// The run-wide values of the upgrade: wall-clock second at which the run
// started, and its elapsed seconds at the last tick.
extern std::int64_t s_tmStart;
extern std::int64_t s_tsElapsed;

struct DialogServices {
    Platform* platform = nullptr;
    dfulib::DfuLibraryApi* dfu = nullptr;
    InterfaceLister* lister = nullptr;
    DeviceNotifier* notifier = nullptr;  // may be null: no device events
    // The device is the simulated one (the demo): the caption says so, so a
    // run that ends with the done text is never taken for a real one.
    bool simulatedDevice = false;
};

// Where the window's files come from, when not from the executable's folder
// alone.
struct DialogFiles {
    // The texts' file; empty: lang.ini beside the executable.
    std::string langFile;
    // The package files' only folder; empty: the executable's folder, then
    // userPackageFolder when that holds none of them.
    std::string packageFolder;
    // The per-user folder for package files (package::UserPackageFolder);
    // empty where there is none, as for the portable folder.
    std::string userPackageFolder;
};

class Ckvx_downloaderDlg : public QDialog {
    Q_OBJECT
public:
    explicit Ckvx_downloaderDlg(const DialogServices& services, QWidget* parent = nullptr);
    ~Ckvx_downloaderDlg() override;

    // Before the window is created: where its texts and package come from.
    void UseFiles(DialogFiles files) { files_ = std::move(files); }

    // Creates the window from template 102, initialises it, runs it modally
    // and destroys it; returns the dialog's result.
    int DoModal();
    // The window from the template (controls, fixed size, caption, font).
    void CreateFromTemplate();
    BOOL OnInitDialog();
    void DestroyWindow();

    // Data exchange between the bound controls and their fields.
    void DoDataExchange(bool saveAndValidate);
    bool UpdateData(bool saveAndValidate = true);

    // Message handlers.
    void OnPaint();
    QIcon OnQueryDragIcon() const;
    void OnBnClickedQuit();
    void OnBnClickedUpgrade();
    void OnClose();
    void OnTimer(std::uintptr_t nIDEvent);
    void OnDestroy();
    BOOL OnDeviceChange(std::uint32_t nEventType, const DeviceBroadcastInterface* pData);
    void OnOK();
    void OnCancel();

    // Texts and layout.
    void LoadLanguageTexts();
    void ApplyCompactLayout();
    // Discovery and package.
    void RefreshDevice();
    void LoadPackageFiles();
    void ReleaseImageSlots();
    // The upgrade run.
    void LaunchSlot(int slot);
    void ShowTransferTotal();
    void UpdateElapsedTime();
    void ShowPassProgress(const dfulib::OperationContext& ctx);
    // `reason`, when there is one, is the last line of the box.
    void ReportOperationFailure(const dfulib::OperationContext& ctx, const std::string& reason = {});
    // Stops the running pass, if any, and ends any pause between files,
    // releasing every copy the run made: nothing of the run is left to
    // touch the images or the memory map afterwards.
    void StopRunningOperation();

    // A run is under way: a pass runs or the pause between files is pending.
    bool RunUnderWay() const { return run_.UnderWay(); }
    // The run: its passes, its copies and its outcome.
    const run::WriteRun& Run() const { return run_; }
    // The process's exit status once the dialog has ended: 1 after a run
    // was stopped on the person's word, 0 otherwise.
    int ExitStatus() const { return exitStatus_; }
    // The box text with the reason as its last line, headed by text
    // message/1050; the text alone when there is no reason. A reason that is
    // a failure's sentence is shown in the window's language (WordedReason).
    std::string WithReason(const std::string& text, const std::string& reason) const;
    // The sentence of the run's failure or of the library's last one,
    // worded by its kind from m_failureTexts (upgrade::FailureReason); any
    // other reason as it is.
    std::string WordedReason(const std::string& sentence) const;

    // Window helpers in the shape the handlers use them.
    QWidget* GetDlgItem(int id) const;
    void SetDlgItemText(int id, const std::string& text);
    std::string GetDlgItemText(int id) const;
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    std::uint32_t GetStyle() const { return style_; }
    void ModifyStyle(std::uint32_t remove, std::uint32_t add);
    bool IsIconic() const;
    bool timerRunning() const { return timer_.isActive(); }
    int timerInterval() const { return timer_.interval(); }

    // ---- Dialog state, in declaration order ----
    std::uint32_t m_nFilePauseMs = 1000;
    std::string m_strMsgNoConnection;
    std::string m_strMsgConnected;
    std::string m_strMsgDisconnected;
    std::string m_strMsgDone;
    std::string m_strMsgBadFirmware;
    std::string m_strFmtWrite;
    std::string m_strFmtErase;
    std::string m_strTargetName;
    QPixmap m_bmpLogo;
    std::string m_strDevicePath;
    BOOL m_bPackageLoaded = FALSE;
    dfulib::ImageHandle m_hCurrentImage = 0;
    std::array<dfulib::ImageHandle, 3> m_hImageSlot{};
    QIcon m_hIcon;
    dfulib::UsbDeviceDescriptor m_DeviceDescriptor{};
    dfulib::DfuFunctionalDescriptor m_DfuDescriptor{};
    dfulib::MemoryMap* m_pMapping = nullptr;
    std::uint32_t m_nMappings = 0;
    BOOL m_bCanDownload = FALSE;
    std::string m_strElapsed;
    CTextProgressCtrl m_ctrlProgress;
    std::string m_strTransferred;
    QPushButton* m_btnUpgrade = nullptr;
    QGroupBox* m_grpLogo = nullptr;
    std::string m_strTitleName;
    std::string m_strTitleMessage;

    // Set by a device arrival while a pass runs or the pause between files
    // is pending: the discovery it asks for would release what the run
    // still uses, so it waits until the run has ended, then runs once.
    BOOL m_bRefreshDeferred = FALSE;

    // Texts of lang.ini beyond the first table, section message: reasons a
    // person can act on, and the question before a run is stopped.
    std::string m_strMsgReason;        // 1050: heads a box's reason line
    std::string m_strMsgNoPermission;  // 1051: open refused, no permission
    std::string m_strMsgBusy;          // 1052: open refused, held by another program
    std::string m_strMsgGone;          // 1053: open refused, the device went away
    std::string m_strMsgMissingFiles;  // 1054: heads the names of missing package files
    std::string m_strMsgNoPackage;     // 1055: no package for the device's target name
    std::string m_strMsgNoMemory;      // 1056: a file for a memory the device lacks (%i)
    std::string m_strMsgConfirmStop;   // 1057: the question before a run is stopped
    std::string m_strMsgYes;           // 1058
    std::string m_strMsgNo;            // 1059
    std::string m_strMsgStopping;      // 1060: status line while the run winds down
    std::string m_strMsgUnverified;    // 1090: the run wrote everything but could not read it all back
    std::string m_strMsgPauseLeft;     // 1091: status line during a long pause (%i: seconds left)
    // 1092-1095: why a run could not read back what it wrote.
    std::string m_strMsgNoUpload;
    std::string m_strMsgReadRefused;
    std::string m_strMsgShortRead;
    std::string m_strMsgUnreadable;
    // 1061 to 1067, and 1051 to 1053 again: the reason of a failure by its
    // kind, with named placeholders (upgrade/failure_reason.h).
    upgrade::FailureTexts m_failureTexts;

    // The timer's tick as the window's timer delivers it: OnTimer, then a
    // question about stopping the run is closed if the run has ended.
    void OnTimerTick();
    // A request to stop from outside the window (SIGTERM, SIGHUP), taken as
    // a yes to the stop question: a run ends after the request in hand and
    // the process with status 1; with no run the window quits at once.
    void OnStopRequest();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void accept() override;
    void reject() override;

private:
    // Where quitting during a run stands: the question is open, or the
    // person said yes and the pass is being brought to dfuIDLE, or that is
    // done and the quit has been posted.
    enum class Quitting { No, Asking, Stopping, Posted };

    // Quit, Escape or close while a run is under way. True when the caller
    // must not end the dialog itself (the run goes on, or is being stopped
    // and will end the dialog when it has).
    bool HoldQuitForRun();
    // One step of the wind-down: asks the pass to end after its request;
    // once it has, stops it, releases its image and posts the quit.
    void ContinueStopping();
    // The deferred discovery at a run's end, keeping what the run left on
    // screen when it finds the device again.
    void RefreshKeepingRunDisplay();
    // Status line after a refused open: the reason when the library knows
    // one a person can act on.
    void ShowOpenRefusal(const dfulib::Failure& failure);
    // The library's sentence for why its last call failed; empty when
    // nothing failed.
    std::string LastFailureSentence() const;
    // Hands the loaded slots to the run engine; false (and the person told
    // why) when the run is refused before anything is touched.
    bool PlanRun();
    // The end of the run as the window shows it: the done text, the
    // not-verified text, or the failure's box.
    void ShowRunEnd();
    // A pause longer than a few seconds says on the status line how long
    // is left; the line the run had is put back when the next file starts.
    void ShowPauseLeft();
    // The bytes the write pass of the file being processed is given.
    std::uint32_t CurrentWriteBytes() const;
    // The person (or a signal) said yes: the run winds down to dfuIDLE and
    // the process ends with status 1.
    void BeginStopping();
    // A stop question left open by a run that has ended says no by itself.
    void CloseQuestionOfEndedRun();
    // The folders the package files are looked for in, in order.
    std::vector<std::string> PackageFolders() const;

    Platform& platform_;
    dfulib::DfuLibraryApi& dfu_;
    InterfaceLister& lister_;
    DeviceNotifier* notifier_;
    std::map<int, QWidget*> controls_;
    std::uint32_t style_ = 0;
    QTimer timer_;
    bool created_ = false;
    bool destroyed_ = false;
    const bool simulatedDevice_;
    Quitting quitting_ = Quitting::No;
    run::WriteRun run_;
    std::optional<std::string> statusBeforePause_;
    // A stop request came while the question was open: its answer is yes.
    bool stopRequested_ = false;
    int exitStatus_ = 0;
    DialogFiles files_;
};
