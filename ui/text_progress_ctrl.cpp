// Placeholder: filled in by the work on the text progress bar.
#include "ui/text_progress_ctrl.h"

CTextProgressCtrl::CTextProgressCtrl()
    : m_crBar(0), m_crBackground(RGB(255, 255, 250)), m_crBackgroundText(0), m_crBarText(RGB(255, 255, 250)) {
    hide();
}
CTextProgressCtrl::~CTextProgressCtrl() = default;
void CTextProgressCtrl::Attach(QWidget* parent, const QRect& geometry) {
    setParent(parent);
    setGeometry(geometry);
    attached_ = true;
}
bool CTextProgressCtrl::HasWindow() const { return attached_; }
int CTextProgressCtrl::SetPosition(int position) {
    if (!attached_) return -1;
    const int old = m_nPosition;
    m_nPosition = position;
    return old;
}
void CTextProgressCtrl::SetShowText(bool show) { m_bShowText = show; }
void CTextProgressCtrl::SetBarColor(COLORREF c) { m_crBar = c; }
void CTextProgressCtrl::SetBackgroundColor(COLORREF c) { m_crBackground = c; }
void CTextProgressCtrl::SetBarTextColor(COLORREF c) { m_crBarText = c; }
void CTextProgressCtrl::SetBackgroundTextColor(COLORREF c) { m_crBackgroundText = c; }
void CTextProgressCtrl::SetWindowText(const std::string& text) { m_strText = text; }
int CTextProgressCtrl::GetWindowText(char*, int) const { return 0; }
std::string CTextProgressCtrl::GetWindowText() const { return m_strText; }
void CTextProgressCtrl::paintEvent(QPaintEvent*) { ++paintCount_; }
void CTextProgressCtrl::resizeEvent(QResizeEvent*) { m_nFilledWidth = -1; }
int CTextProgressCtrl::FilledWidth() const { return 0; }
