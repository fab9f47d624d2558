#include "ui/text_progress_ctrl.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/text_codec.h"
#include "ui/mem_dc2.h"

namespace {

// double to int truncating toward zero; beyond the int range it saturates,
// since positions are not clamped and a plain cast would be undefined there.
int TruncateToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

double Fraction(int position, int lower, int upper) {
    return (static_cast<double>(position) - static_cast<double>(lower)) /
           (static_cast<double>(upper) - static_cast<double>(lower));
}

constexpr COLORREF kInitialBackground = RGB(255, 255, 250);

}  // namespace

QColor ToQColor(COLORREF colour) {
    return QColor(static_cast<int>(colour & 0xFFu), static_cast<int>((colour >> 8) & 0xFFu),
                  static_cast<int>((colour >> 16) & 0xFFu));
}

COLORREF ToColorRef(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return RGB(rgb.red(), rgb.green(), rgb.blue());
}

int FilledWidthOf(int width, int position, int lower, int upper) {
    return TruncateToInt(static_cast<double>(width) * Fraction(position, lower, upper));
}

std::string PercentText(int position, int lower, int upper) {
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", TruncateToInt(Fraction(position, lower, upper) * 100.0));
    return text;
}

// The highlight colour stands in for the platform's system highlight: the
// palette the application runs with decides it, as the desktop's scheme
// would.
CTextProgressCtrl::CTextProgressCtrl()
    : m_crBar(ToColorRef(QApplication::palette().color(QPalette::Active, QPalette::Highlight))),
      m_crBackground(kInitialBackground),
      m_crBackgroundText(m_crBar),
      m_crBarText(kInitialBackground) {
    // Every pixel comes from paintEvent: no background fill before it, so
    // nothing flashes between the erase and the paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
}

CTextProgressCtrl::~CTextProgressCtrl() = default;

void CTextProgressCtrl::Attach(QWidget* parent, const QRect& geometry, bool border) {
    setParent(parent);
    border_ = border;
    setGeometry(geometry);
    attached_ = true;
}

QRect CTextProgressCtrl::ClientRect() const { return border_ ? rect().adjusted(1, 1, -1, -1) : rect(); }

bool CTextProgressCtrl::HasWindow() const { return attached_; }

int CTextProgressCtrl::FilledWidth() const {
    return FilledWidthOf(ClientRect().width(), m_nPosition, m_nLower, m_nUpper);
}

int CTextProgressCtrl::SetPosition(int position) {
    if (!HasWindow()) return -1;
    const int old = m_nPosition;
    m_nPosition = position;
    const int filled = FilledWidth();
    if (filled != m_nFilledWidth) {
        m_nFilledWidth = filled;
        repaint();
    }
    return old;
}

void CTextProgressCtrl::SetShowText(bool show) {
    if (HasWindow() && show != m_bShowText) update();
    m_bShowText = show;
}

void CTextProgressCtrl::SetBarColor(COLORREF colour) { m_crBar = colour; }
void CTextProgressCtrl::SetBackgroundColor(COLORREF colour) { m_crBackground = colour; }
void CTextProgressCtrl::SetBarTextColor(COLORREF colour) { m_crBarText = colour; }
void CTextProgressCtrl::SetBackgroundTextColor(COLORREF colour) { m_crBackgroundText = colour; }

void CTextProgressCtrl::SetWindowText(const std::string& text) {
    if (text == m_strText) return;
    m_strText = text;
    // Lazily: the step text changes on every tick, the position repaint (or
    // the next paint) shows it.
    if (HasWindow()) update();
}

int CTextProgressCtrl::GetWindowText(char* buffer, int size) const {
    if (buffer == nullptr || size <= 0) return 0;
    std::size_t n = std::min(m_strText.size(), static_cast<std::size_t>(size - 1));
    if (n < m_strText.size()) {
        // Cut before the lead byte of a character whose continuation bytes
        // would not fit.
        while (n > 0 && (static_cast<unsigned char>(m_strText[n]) & 0xC0u) == 0x80u) --n;
    }
    std::memcpy(buffer, m_strText.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

std::string CTextProgressCtrl::GetWindowText() const { return m_strText; }

std::string CTextProgressCtrl::DisplayText() const {
    if (!m_bShowText) return {};
    return m_strText.empty() ? PercentText(m_nPosition, m_nLower, m_nUpper) : m_strText;
}

// No font of the dialog's: the application's default face, at this
// widget's resolution.
QFont CTextProgressCtrl::TextFont() const { return QFont(QApplication::font(), this); }

QString CTextProgressCtrl::PaintedText() const {
    return QFontMetrics(TextFont()).elidedText(ToQt(DisplayText()), Qt::ElideRight, ClientRect().width());
}

void CTextProgressCtrl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_nFilledWidth = -1;
}

void CTextProgressCtrl::paintEvent(QPaintEvent* event) {
    ++paintCount_;
    const QRect r = ClientRect();
    QPainter target(this);
    CMemDC2 dc(target, event->rect());

    if (border_) {
        dc->setPen(palette().color(QPalette::WindowText));
        dc->setBrush(Qt::NoBrush);
        dc->drawRect(rect().adjusted(0, 0, -1, -1));
    }

    // The boundary is kept inside the bar: a position beyond the range
    // fills all of it, one below the range none of it.
    const int boundary = r.left() + std::clamp(FilledWidth(), 0, r.width());
    const QRect filled(QPoint(r.left(), r.top()), QPoint(boundary - 1, r.bottom()));
    const QRect empty(QPoint(boundary, r.top()), r.bottomRight());
    dc->fillRect(filled, ToQColor(m_crBar));
    dc->fillRect(empty, ToQColor(m_crBackground));

    if (m_bShowText) {
        const QString text = PaintedText();
        dc->setFont(TextFont());
        constexpr int kFlags = Qt::AlignCenter | Qt::TextSingleLine;
        dc->setClipRect(filled);
        dc->setPen(ToQColor(m_crBarText));
        dc->drawText(r, kFlags, text);
        dc->setClipRect(empty);
        dc->setPen(ToQColor(m_crBackgroundText));
        dc->drawText(r, kFlags, text);
    }
}
