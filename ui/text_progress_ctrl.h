// A progress bar that paints itself: the filled part and the empty part in
// two solid colours, with one centred line of text whose colour changes at
// the boundary, even within a letter. Painting goes through an off-screen
// buffer and the background is never erased separately, so updating it
// every 300 ms does not flicker.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

using COLORREF = std::uint32_t;  // 0x00BBGGRR

inline constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

class CTextProgressCtrl : public QWidget {
    Q_OBJECT
public:
    CTextProgressCtrl();
    ~CTextProgressCtrl() override;

    // Makes this object the window of a dialog control: parent and place.
    void Attach(QWidget* parent, const QRect& geometry);
    bool HasWindow() const;

    int SetPosition(int position);
    void SetShowText(bool show);
    void SetBarColor(COLORREF colour);
    void SetBackgroundColor(COLORREF colour);
    void SetBarTextColor(COLORREF colour);
    void SetBackgroundTextColor(COLORREF colour);

    // The window text (byte string).
    void SetWindowText(const std::string& text);
    // Copies at most size - 1 bytes and a terminating zero, never splitting
    // a character; returns the bytes copied. 0 without a buffer.
    int GetWindowText(char* buffer, int size) const;
    std::string GetWindowText() const;

    int GetPosition() const { return m_nPosition; }
    bool GetShowText() const { return m_bShowText; }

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
    int paintCount_ = 0;
};
