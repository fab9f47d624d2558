// A progress bar that paints itself: the filled part and the empty part in
// two solid colours, with one centred line of text whose colour changes at
// the boundary, even within a letter. Painting goes through an off-screen
// buffer and the background is never erased separately, so updating it
// every 300 ms does not flicker.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>

using COLORREF = std::uint32_t;  // 0x00BBGGRR

inline constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

QColor ToQColor(COLORREF colour);
COLORREF ToColorRef(const QColor& colour);

// Width in whole pixels of the filled part of a bar `width` pixels wide:
// width times the fraction of the range, in double precision, truncated
// toward zero. Positions outside the range give widths outside 0..width.
int FilledWidthOf(int width, int position, int lower, int upper);
// What the bar shows when it has no text of its own, e.g. "28%" for
// position 29 of 0..100 (the fraction times 100.0, truncated).
std::string PercentText(int position, int lower, int upper);

class CTextProgressCtrl : public QWidget {
    Q_OBJECT
public:
    CTextProgressCtrl();
    ~CTextProgressCtrl() override;

    // Makes this object the window of a dialog control: parent and place.
    // Until then the control has no window: positions are refused and
    // nothing is painted. With `border` a one-pixel frame in the window
    // text colour surrounds the bar, as a template's border flag asks, so
    // its extent shows even when it is empty; the bar, its filled width and
    // its text then lie within the frame (the client rectangle).
    void Attach(QWidget* parent, const QRect& geometry, bool border = false);
    bool HasWindow() const;

    // Returns the previous position, or -1 without a window (then nothing
    // changes). Repaints at once, but only when the boundary moves by a
    // whole pixel.
    int SetPosition(int position);
    // Switching the text on or off repaints with the next paint.
    void SetShowText(bool show);
    // The colours take effect with the next paint; none repaints by itself.
    void SetBarColor(COLORREF colour);
    void SetBackgroundColor(COLORREF colour);
    void SetBarTextColor(COLORREF colour);         // text over the filled part
    void SetBackgroundTextColor(COLORREF colour);  // text over the empty part

    // The window text (byte string). A changed text repaints with the next
    // paint; setting the text it already has repaints nothing.
    void SetWindowText(const std::string& text);
    // Copies at most size - 1 bytes and a terminating zero, never splitting
    // a character; returns the bytes copied. 0 without a buffer.
    int GetWindowText(char* buffer, int size) const;
    std::string GetWindowText() const;

    int GetPosition() const { return m_nPosition; }
    bool GetShowText() const { return m_bShowText; }
    COLORREF GetBarColor() const { return m_crBar; }
    COLORREF GetBackgroundColor() const { return m_crBackground; }
    COLORREF GetBarTextColor() const { return m_crBarText; }
    COLORREF GetBackgroundTextColor() const { return m_crBackgroundText; }
    // Filled width at the last position change that moved it; -1 when none
    // has since construction or the last resize.
    int GetFilledWidth() const { return m_nFilledWidth; }
    // The text the next paint draws (empty when the text is switched off).
    std::string DisplayText() const;
    // The font the text is drawn in: the application's, not the dialog's.
    QFont TextFont() const;
    // DisplayText() as painted: whole when it fits the bar's one line;
    // otherwise cut at its end with an ellipsis, so its start still reads
    // instead of both its ends being lost off the centred line.
    QString PaintedText() const;

    // The area the bar is drawn in: the whole control, or inside its frame.
    QRect ClientRect() const;

    // How many paints ran (tests watch the repaint rules with it).
    int paintCount() const { return paintCount_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int FilledWidth() const;

    int m_nPosition = 0;
    int m_nUpper = 100;
    int m_nLower = 0;
    std::string m_strText;
    bool m_bShowText = true;
    int m_nFilledWidth = -1;
    COLORREF m_crBar;
    COLORREF m_crBackground;
    COLORREF m_crBackgroundText;
    COLORREF m_crBarText;
    bool attached_ = false;
    bool border_ = false;
    int paintCount_ = 0;
};
