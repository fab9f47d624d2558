#include "app/kvx_downloader_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "app/dialog_template.h"
#include "app/dialog_units.h"
#include "app/platform.h"
#include "app/text_codec.h"
#include "dfulib/shown_text.h"
#include "device/device_change_event.h"
#include "device/device_notifier.h"
#include "run/drive.h"
#include "ui/fitting_label.h"

std::int64_t s_tmStart = 0;
std::int64_t s_tsElapsed = 0;

namespace {

constexpr int kTimerPeriodMs = 300;

}  // namespace

Ckvx_downloaderDlg::Ckvx_downloaderDlg(const DialogServices& services, QWidget* parent)
    : QDialog(parent),
      m_hIcon(QStringLiteral(":/res/kvx_downloader.png")),
      m_strElapsed("00:00:00"),
      m_strTransferred("0 KB(0 Bytes) of 0 KB(0 Bytes)"),
      platform_(*services.platform),
      dfu_(*services.dfu),
      lister_(*services.lister),
      notifier_(services.notifier),
      simulatedDevice_(services.simulatedDevice),
      run_(*services.dfu) {
    timer_.setInterval(kTimerPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { OnTimerTick(); });
}

Ckvx_downloaderDlg::~Ckvx_downloaderDlg() = default;

void Ckvx_downloaderDlg::OnDestroy() {
    // A pass still running on the library's thread works on the run's
    // copies; the run is stopped, and they released, before the slots go.
    // A pending pause ends with it.
    StopRunningOperation();
    ReleaseImageSlots();
}

int Ckvx_downloaderDlg::DoModal() {
    CreateFromTemplate();
    OnInitDialog();
    const int result = exec();
    DestroyWindow();
    return result;
}

void Ckvx_downloaderDlg::CreateFromTemplate() {
    if (created_) return;
    created_ = true;
    const DialogTemplate& tpl = MainDialogTemplate();

    // "MS Shell Dlg" is the platform's alias for its dialog face; here that is
    // the application's own face, at the template's size.
    QFont font = QApplication::font();
    font.setPointSize(tpl.fontPointSize);
    setFont(font);
    const DialogBaseUnits base = BaseUnitsOf(font);

    style_ = tpl.style;
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    SetWindowText(tpl.caption);

    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& c : tpl.controls) {
        const QRect rect = DialogUnitsToPixels(base, c.x, c.y, c.w, c.h);
        QWidget* widget = nullptr;
        switch (c.kind) {
            case ControlKind::GroupBox:
                widget = new QGroupBox(QString::fromUtf8(c.text), this);
                break;
            case ControlKind::PushButton: {
                auto* button = new QPushButton(QString::fromUtf8(c.text), this);
                button->setAutoDefault(false);
                widget = button;
                break;
            }
            case ControlKind::StaticText: {
                if (c.flags & kCtlWrap) {
                    widget = new FittingLabel(QString::fromUtf8(c.text), this);
                    break;
                }
                auto* label = new QLabel(QString::fromUtf8(c.text), this);
                label->setAlignment(((c.flags & kCtlCentred) ? Qt::AlignHCenter : Qt::AlignLeft) |
                                    Qt::AlignTop);
                label->setTextFormat(Qt::PlainText);
                widget = label;
                break;
            }
            case ControlKind::ProgressBar:
                m_ctrlProgress.Attach(this, rect, (c.flags & kCtlBorder) != 0);
                widget = &m_ctrlProgress;
                break;
        }
        widget->setGeometry(rect);
        widget->setEnabled((c.flags & kCtlDisabled) == 0);
        widget->setVisible((c.flags & kCtlVisible) != 0);
        widget->setFocusPolicy((c.flags & kCtlTabStop) ? Qt::StrongFocus : Qt::NoFocus);
        // The first control of a template lies on top of the stacking order.
        widget->lower();
        if (c.flags & kCtlTabStop) {
            if (previousTabStop) setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        }
        controls_[c.id] = widget;
    }
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDC_QUIT)), &QPushButton::clicked, this,
            [this] { OnBnClickedQuit(); });
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDC_UPGRADE)), &QPushButton::clicked, this,
            [this] { OnBnClickedUpgrade(); });

    setFixedSize(DialogUnitsToPixels(base, tpl.x, tpl.y, tpl.w, tpl.h).size());
}

BOOL Ckvx_downloaderDlg::OnInitDialog() {
    // The first exchange binds the controls, so everything after it finds
    // them attached.
    UpdateData(false);
    // Before anything else is set up: without lang.ini the process ends here,
    // and every later step shows texts from it.
    LoadLanguageTexts();
    // The template has no system menu; this gives the caption its close button.
    ModifyStyle(0, kWsSysMenu);
    // One window icon serves as the big and the small one here.
    setWindowIcon(m_hIcon);
    // A HID device coming or going also brings a discovery, like a DFU device.
    if (notifier_) {
        notifier_->RegisterDeviceNotification(this, dfulib::kDfuInterfaceGuid);
        notifier_->RegisterDeviceNotification(this, dfulib::kHidInterfaceGuid);
    }
    timer_.start();
    m_bmpLogo.load(QStringLiteral(":/res/logo.bmp"));
    // Last, so that its boxes come after every other part of the window is
    // ready; it loads the package when it identifies a device.
    RefreshDevice();
    return TRUE;
}

void Ckvx_downloaderDlg::DestroyWindow() {
    if (destroyed_) return;
    destroyed_ = true;
    OnDestroy();
    timer_.stop();
    hide();
}

void Ckvx_downloaderDlg::DoDataExchange(bool saveAndValidate) {
    const auto text = [&](int id, std::string& field) {
        if (saveAndValidate)
            field = GetDlgItemText(id);
        else
            SetDlgItemText(id, field);
    };
    m_btnUpgrade = qobject_cast<QPushButton*>(GetDlgItem(IDC_UPGRADE));
    text(IDC_ELAPSED, m_strElapsed);
    // Control 1009 is m_ctrlProgress itself, adopted when the template was built.
    text(IDC_TRANSFERRED, m_strTransferred);
    m_grpLogo = qobject_cast<QGroupBox*>(GetDlgItem(IDC_LOGO_AREA));
    text(IDC_TITLE_NAME, m_strTitleName);
    text(IDC_TITLE_MESSAGE, m_strTitleMessage);
}

bool Ckvx_downloaderDlg::UpdateData(bool saveAndValidate) {
    if (!created_) return false;
    DoDataExchange(saveAndValidate);
    return true;
}

void Ckvx_downloaderDlg::OnBnClickedQuit() {
    if (HoldQuitForRun()) return;
    platform_.PostQuitMessage(0);
}

void Ckvx_downloaderDlg::OnClose() { OnCancel(); }

void Ckvx_downloaderDlg::OnOK() {
    // Enter during a run does nothing: a key pressed by chance must not end
    // a write half-way.
    if (RunUnderWay() || quitting_ != Quitting::No) return;
    UpdateData(true);
    QDialog::accept();
}

void Ckvx_downloaderDlg::OnCancel() {
    if (HoldQuitForRun()) return;
    QDialog::reject();
}

void Ckvx_downloaderDlg::accept() { OnOK(); }

void Ckvx_downloaderDlg::reject() { OnCancel(); }

void Ckvx_downloaderDlg::closeEvent(QCloseEvent* event) {
    OnClose();
    // While the run goes on, or winds down before the quit, the window stays.
    if (RunUnderWay() || quitting_ != Quitting::No)
        event->ignore();
    else
        event->accept();
}

bool Ckvx_downloaderDlg::HoldQuitForRun() {
    if (quitting_ != Quitting::No) return true;
    if (!RunUnderWay()) return false;
    // Ticks and device events go on while the question is open: the run
    // does not wait for the answer.
    quitting_ = Quitting::Asking;
    stopRequested_ = false;
    const bool yes = platform_.AskYesNo(m_strMsgConfirmStop, m_strMsgYes, m_strMsgNo) || stopRequested_;
    stopRequested_ = false;
    quitting_ = Quitting::No;
    if (!yes) return true;
    // The run ended by itself while the question was open: nothing is left
    // to stop, and the quit is an ordinary one.
    if (!RunUnderWay()) return false;
    BeginStopping();
    return true;
}

void Ckvx_downloaderDlg::BeginStopping() {
    quitting_ = Quitting::Stopping;
    if (QWidget* quit = GetDlgItem(IDC_QUIT)) quit->setEnabled(false);
    UpdateData(TRUE);
    m_strTitleMessage = m_strMsgStopping;
    UpdateData(FALSE);
    ContinueStopping();
}

void Ckvx_downloaderDlg::OnTimerTick() {
    OnTimer(1);
    CloseQuestionOfEndedRun();
}

void Ckvx_downloaderDlg::CloseQuestionOfEndedRun() {
    // Stopping what has already stopped is no longer the question; the
    // run's result stays on screen for the person to read.
    if (quitting_ == Quitting::Asking && !RunUnderWay()) platform_.CloseQuestion();
}

void Ckvx_downloaderDlg::OnStopRequest() {
    switch (quitting_) {
        case Quitting::Asking:
            // The open question's loop holds the call that will stop the
            // run; it takes the request as its answer.
            stopRequested_ = true;
            platform_.CloseQuestion();
            return;
        case Quitting::Stopping:
        case Quitting::Posted:
            return;
        case Quitting::No:
            break;
    }
    if (RunUnderWay())
        BeginStopping();
    else
        platform_.PostQuitMessage(0);
}

void Ckvx_downloaderDlg::ContinueStopping() {
    // A pass stopped mid-request can leave the device busy or in the middle
    // of a download; it is let finish the request in hand and brought back
    // to dfuIDLE first, tick by tick.
    if (!run_.EndRequested()) {
        run_.EndAfterRequest();
        if (run_.UnderWay()) return;
    } else if (run_.UnderWay()) {
        run::Step(run_, platform_.TickCount());
        if (run_.UnderWay()) return;
    }
    StopRunningOperation();
    quitting_ = Quitting::Posted;
    exitStatus_ = 1;
    platform_.PostQuitMessage(exitStatus_);
}

std::string Ckvx_downloaderDlg::WithReason(const std::string& text, const std::string& reason) const {
    const std::string shown = WordedReason(reason);
    if (shown.empty()) return text;
    std::string out = text;
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!m_strMsgReason.empty()) out += m_strMsgReason + ' ';
    return out + shown;
}

std::string Ckvx_downloaderDlg::WordedReason(const std::string& sentence) const {
    // A reason is the sentence of the failure it came from: the run's, or
    // the library's last. That failure's kind and values word it in the
    // window's language; the library has written the sentence itself to the
    // debug output, where a developer searches for it. It may quote what a
    // device named itself: shown with its controls escaped, never raw.
    if (sentence.empty()) return sentence;
    for (const dfulib::Failure& failure : {run_.Result().failed.failure, dfu_.LastFailure()}) {
        if (failure.kind != dfulib::FailureKind::None && failure.sentence == sentence)
            return dfulib::ShownText(upgrade::FailureReason(failure, m_failureTexts));
    }
    return dfulib::ShownText(sentence);
}

std::string Ckvx_downloaderDlg::LastFailureSentence() const {
    const dfulib::Failure failure = dfu_.LastFailure();
    return failure.kind == dfulib::FailureKind::None ? std::string() : failure.sentence;
}

void Ckvx_downloaderDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            OnCancel();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // During a run Enter does nothing at all, whichever control has
            // the focus: a key pressed by chance must not click the quit
            // button any more than it may end the dialog.
            if (RunUnderWay() || quitting_ != Quitting::No) return;
            // A focused push button takes Enter as its own click; otherwise
            // Enter is the dialog's OK.
            if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
                if (button->isEnabled()) button->click();
            } else {
                OnOK();
            }
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

bool Ckvx_downloaderDlg::event(QEvent* e) {
    if (e->type() == DeviceChangeEvent::EventType()) {
        // A destroyed window gets no more device events, as its registrations
        // went with it.
        if (!destroyed_) {
            const auto* change = static_cast<const DeviceChangeEvent*>(e);
            OnDeviceChange(change->changeType(), &change->record());
            // A removal can end the run while its stop question is open.
            CloseQuestionOfEndedRun();
        }
        return true;
    }
    return QDialog::event(e);
}

QWidget* Ckvx_downloaderDlg::GetDlgItem(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

void Ckvx_downloaderDlg::SetDlgItemText(int id, const std::string& text) {
    QWidget* w = GetDlgItem(id);
    if (auto* label = qobject_cast<QLabel*>(w)) {
        const QString shown = ToQt(text);
        label->setText(shown);
        // A text too long for the label's one line is clipped (a wrapping
        // label's lines: cut with an ellipsis); the whole of it can still be
        // read as the tooltip, escaped so that markup in it is shown as
        // typed there too.
        const auto* fitting = qobject_cast<FittingLabel*>(label);
        const bool clipped = fitting ? !fitting->ShowsWhole()
                                     : label->fontMetrics().horizontalAdvance(shown) > label->contentsRect().width();
        label->setToolTip(clipped ? QStringLiteral("<qt>") + shown.toHtmlEscaped() + QStringLiteral("</qt>")
                                  : QString());
    } else if (auto* button = qobject_cast<QPushButton*>(w))
        button->setText(ToQt(text));
    else if (auto* group = qobject_cast<QGroupBox*>(w))
        group->setTitle(ToQt(text));
    else if (w == &m_ctrlProgress)
        m_ctrlProgress.SetWindowText(text);
}

std::string Ckvx_downloaderDlg::GetDlgItemText(int id) const {
    QWidget* w = GetDlgItem(id);
    if (auto* label = qobject_cast<QLabel*>(w)) return FromQt(label->text());
    if (auto* button = qobject_cast<QPushButton*>(w)) return FromQt(button->text());
    if (auto* group = qobject_cast<QGroupBox*>(w)) return FromQt(group->title());
    if (w == &m_ctrlProgress) return m_ctrlProgress.GetWindowText();
    return {};
}

void Ckvx_downloaderDlg::SetWindowText(const std::string& text) { setWindowTitle(ToQt(text)); }

std::string Ckvx_downloaderDlg::GetWindowText() const { return FromQt(windowTitle()); }

void Ckvx_downloaderDlg::ModifyStyle(std::uint32_t remove, std::uint32_t add) {
    style_ = (style_ & ~remove) | add;
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (style_ & kWsSysMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    const bool wasVisible = isVisible();
    setWindowFlags(flags);
    if (wasVisible) show();
}

bool Ckvx_downloaderDlg::IsIconic() const { return isMinimized(); }
