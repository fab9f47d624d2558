/*
 * Tests the progress bar in two ways: by its plain values (position, filled width, texts, colours)
 * and by rendering it into an image and counting pixels of four distinct colours. Tests of
 * repainting compare paintCount before and after a call, with Flush in between when a paint is
 * expected to wait for the event loop. A move of the filled boundary paints at once, text changes
 * paint later, and colour setters schedule nothing. The fixture puts the bar on a shown host
 * window; the other tests build their own bar, some without a window.
 */
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPalette>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "ui/text_progress_ctrl.h"

namespace {

// Far apart, so anti-aliased text edges can never be mistaken for another
// colour.
constexpr COLORREF kBar = RGB(0, 0, 160);
constexpr COLORREF kBackground = RGB(255, 255, 255);
constexpr COLORREF kBarText = RGB(255, 255, 0);
constexpr COLORREF kBackgroundText = RGB(220, 0, 0);

// Several rounds are run because handling one event may post another, such as a show that leads to
// a paint.
void Flush() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Allows 24 per channel for blended edges. Any two of the test colours differ by at least 220 in
// some channel, so no pixel can be near both.
bool Near(QRgb pixel, COLORREF colour) {
    const QColor c = ToQColor(colour);
    return std::abs(qRed(pixel) - c.red()) <= 24 && std::abs(qGreen(pixel) - c.green()) <= 24 &&
           std::abs(qBlue(pixel) - c.blue()) <= 24;
}

// Pixels of `image` within columns [x0, x1) that are near `colour`.
int CountNear(const QImage& image, int x0, int x1, COLORREF colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = x0; x < x1; ++x)
            if (Near(image.pixel(x, y), colour)) ++n;
    return n;
}

class TextProgressCtrlTest : public ::testing::Test {
protected:
    // A bar of the given size on a shown host window, in the test colours.
    void Show(int width, int height = 24, bool border = false) {
        host.resize(width + 40, height + 40);
        bar.Attach(&host, QRect(10, 10, width, height), border);
        bar.SetBarColor(kBar);
        bar.SetBackgroundColor(kBackground);
        bar.SetBarTextColor(kBarText);
        bar.SetBackgroundTextColor(kBackgroundText);
        bar.show();
        host.show();
        // Lets the first paints happen now, so that a paintCount read after Show is not raised
        // later by the window appearing.
        Flush();
    }

    QImage Render() {
        QImage image(bar.size(), QImage::Format_RGB32);
        image.fill(Qt::magenta);  // shows through wherever the bar fails to paint
        bar.render(&image);
        return image;
    }

    // The host must be declared before the bar: members are destroyed in reverse order, so the bar
    // is gone before its host and the host does not try to delete it as a child.
    QWidget host;
    CTextProgressCtrl bar;
};

TEST(TextProgressCtrlAlone, StartsWithItsInitialSettings) {
    CTextProgressCtrl bar;
    const COLORREF highlight = ToColorRef(QApplication::palette().color(QPalette::Active, QPalette::Highlight));
    EXPECT_FALSE(bar.HasWindow());
    EXPECT_EQ(bar.GetPosition(), 0);
    EXPECT_EQ(bar.GetWindowText(), "");
    EXPECT_TRUE(bar.GetShowText());
    // -1 means that no boundary is known yet. It differs from every width an empty or filled bar
    // can have, so the first SetPosition always counts as a move.
    EXPECT_EQ(bar.GetFilledWidth(), -1);
    EXPECT_EQ(bar.GetBarColor(), highlight);
    EXPECT_EQ(bar.GetBackgroundTextColor(), highlight);
    // In blue-green-red order 0xFAFFFF is red 255, green 255, blue 250, a very pale yellow.
    EXPECT_EQ(bar.GetBackgroundColor(), 0xFAFFFFu);
    EXPECT_EQ(bar.GetBarTextColor(), 0xFAFFFFu);
}

TEST(TextProgressCtrlAlone, ColoursAreBlueGreenRed) {
    EXPECT_EQ(RGB(1, 2, 3), 0x030201u);
    EXPECT_EQ(ToQColor(0x00FA8001u), QColor(1, 0x80, 0xFA));
    EXPECT_EQ(ToColorRef(QColor(1, 0x80, 0xFA)), 0x00FA8001u);
}

TEST(TextProgressCtrlAlone, SetPositionWithoutAWindowIsRefused) {
    CTextProgressCtrl bar;
    EXPECT_EQ(bar.SetPosition(40), -1);
    EXPECT_EQ(bar.GetPosition(), 0);
    EXPECT_EQ(bar.GetFilledWidth(), -1);
    EXPECT_EQ(bar.paintCount(), 0);

    QWidget host;
    bar.Attach(&host, QRect(0, 0, 100, 20));
    // SetPosition returns the previous position. Getting 0 here shows that the refused 40 was not
    // stored.
    EXPECT_EQ(bar.SetPosition(40), 0);
    EXPECT_EQ(bar.SetPosition(41), 40);
    EXPECT_EQ(bar.GetFilledWidth(), 41);
    // The host was declared after the bar and is destroyed first; detaching keeps it from deleting
    // a child that lives on the stack.
    bar.setParent(nullptr);
}

TEST(TextProgressCtrlAlone, FilledWidthTruncatesTheDoubleProduct) {
    struct Case {
        int width, position, filled;
    };
    // 201 pixels at 50 give 100.5, cut to 100, and 305 at 57 give 173.85, cut to 173. Positions
    // outside the range are not clamped: -50 gives -100.5, cut toward zero to -100. At INT_MAX and
    // INT_MIN the product no longer fits an int and stops at the limit.
    for (const Case& c : {Case{201, 50, 100}, Case{201, 100, 201}, Case{201, 0, 0}, Case{50, 1, 0},
                          Case{50, 2, 1}, Case{305, 57, 173}, Case{201, 1000, 2010}, Case{201, -50, -100},
                          Case{201, INT_MAX, INT_MAX}, Case{201, INT_MIN, INT_MIN}}) {
        SCOPED_TRACE(testing::Message() << c.width << " px at " << c.position);
        EXPECT_EQ(FilledWidthOf(c.width, c.position, 0, 100), c.filled);
    }
}

TEST(TextProgressCtrlAlone, PercentTextTruncatesTheDoubleFraction) {
    // 0.29, 0.57 and 0.58 have no exact double, and multiplied by 100 they land just below the
    // whole number: 0.29 gives 28.999..., which is cut to 28. The loop below pins that these three
    // are the only such positions from 0 to 100.
    EXPECT_EQ(PercentText(29, 0, 100), "28%");
    EXPECT_EQ(PercentText(57, 0, 100), "56%");
    EXPECT_EQ(PercentText(58, 0, 100), "57%");
    for (int p = 0; p <= 100; ++p) {
        if (p == 29 || p == 57 || p == 58) continue;
        EXPECT_EQ(PercentText(p, 0, 100), std::to_string(p) + "%");
    }
    // Positions are not clamped; far outside the range the text saturates.
    EXPECT_EQ(PercentText(250, 0, 100), "250%");
    EXPECT_EQ(PercentText(INT_MAX, 0, 100), "2147483647%");
}

TEST(TextProgressCtrlAlone, ShownTextIsOwnTextOrPercentOrNothing) {
    QWidget host;
    CTextProgressCtrl bar;
    bar.Attach(&host, QRect(0, 0, 100, 20));
    bar.SetPosition(29);
    EXPECT_EQ(bar.DisplayText(), "28%");
    // The bar's own text wins over the percentage and is shown literally, percent sign included.
    // Turning the text off hides both.
    bar.SetWindowText("Write 3% (1/2)");
    EXPECT_EQ(bar.DisplayText(), "Write 3% (1/2)");
    bar.SetShowText(false);
    EXPECT_EQ(bar.DisplayText(), "");
    bar.setParent(nullptr);
}

TEST(TextProgressCtrlAlone, GetWindowTextNeverSplitsACharacter) {
    CTextProgressCtrl bar;
    bar.SetWindowText("Жук");  // three two-byte characters
    struct Case {
        int size;
        int copied;
        const char* text;
    };
    // The size includes the terminator and the returned count does not. Size 4 leaves room for
    // three bytes, but only one whole two-byte character fits, so 2 is returned; size 5 takes two
    // characters.
    for (const Case& c : {Case{1, 0, ""}, Case{2, 0, ""}, Case{3, 2, "Ж"}, Case{4, 2, "Ж"}, Case{5, 4, "Жу"},
                          Case{6, 4, "Жу"}, Case{7, 6, "Жук"}, Case{64, 6, "Жук"}}) {
        SCOPED_TRACE(c.size);
        char buffer[64];
        // Filled with a marker so that a missing terminator would show up as stray characters in
        // the comparison.
        std::fill(std::begin(buffer), std::end(buffer), '#');
        EXPECT_EQ(bar.GetWindowText(buffer, c.size), c.copied);
        EXPECT_STREQ(buffer, c.text);
    }
    // With size 0 there is no room even for a terminator, so the buffer must stay untouched.
    char untouched[4] = {'#', '#', '#', '\0'};
    EXPECT_EQ(bar.GetWindowText(untouched, 0), 0);
    EXPECT_STREQ(untouched, "###");
    EXPECT_EQ(bar.GetWindowText(nullptr, 10), 0);
}

TEST_F(TextProgressCtrlTest, HalfOf201PixelsFillsExactly100) {
    Show(201);
    // Without text there are no blended edges, so each pixel can be compared exactly: columns 0 to
    // 99 filled, the rest empty.
    bar.SetShowText(false);
    bar.SetPosition(50);
    const QImage image = Render();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ASSERT_EQ(ToColorRef(image.pixelColor(x, y)), x < 100 ? kBar : kBackground) << x << "," << y;
        }
    }
}

// With its border the bar's extent shows even when it is empty: a frame of
// one pixel in the window text colour, and the bar's own width (the filled
// part at 50 % included) within it.
TEST_F(TextProgressCtrlTest, BorderFramesTheBarWhichFillsTheInside) {
    Show(203, 24, true);
    bar.SetShowText(false);
    const COLORREF frame = ToColorRef(bar.palette().color(QPalette::WindowText));
    // If the palette's text colour equalled the background, the loop below could not tell the
    // frame from the inside.
    ASSERT_NE(frame, kBackground);
    EXPECT_EQ(bar.ClientRect(), QRect(1, 1, 201, 22));
    for (const int position : {0, 50}) {
        SCOPED_TRACE(position);
        bar.SetPosition(position);
        const QImage image = Render();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const bool edge = x == 0 || y == 0 || x == image.width() - 1 || y == image.height() - 1;
                // The inside starts at x = 1 and is 201 wide, so at 50 % its 100 filled columns
                // are x = 1 to 100.
                const COLORREF expected = edge ? frame : (position == 50 && x <= 100) ? kBar : kBackground;
                ASSERT_EQ(ToColorRef(image.pixelColor(x, y)), expected) << x << "," << y;
            }
        }
    }
}

TEST_F(TextProgressCtrlTest, ALetterOnTheBoundaryShowsBothTextColours) {
    Show(201);
    bar.SetWindowText("M");
    bar.SetPosition(50);
    const QImage image = Render();
    // Half the letter's width plus two pixels of slack for rounding and soft edges, measured in
    // the font the bar is expected to use. The letter is centred near x = 100, which is also the
    // boundary at 50 %.
    const int half = QFontMetrics(QFont(QApplication::font(), &bar)).horizontalAdvance(QLatin1Char('M')) / 2 + 2;
    // The letter's left half lies over the filled part, its right half over
    // the empty part; each colour stays on its own side.
    EXPECT_GT(CountNear(image, 100 - half, 100, kBarText), 0);
    EXPECT_GT(CountNear(image, 100, 100 + half, kBackgroundText), 0);
    EXPECT_EQ(CountNear(image, 0, 100, kBackgroundText), 0);
    EXPECT_EQ(CountNear(image, 100, 201, kBarText), 0);
    // Nothing of the letter away from the centre.
    EXPECT_EQ(CountNear(image, 0, 100 - half, kBarText), 0);
    EXPECT_EQ(CountNear(image, 100 + half, 201, kBackgroundText), 0);
}

TEST_F(TextProgressCtrlTest, EmptyBarShowsZeroPercentInTheEmptyPartsTextColour) {
    Show(201);
    bar.SetPosition(0);
    const QImage image = Render();
    EXPECT_EQ(CountNear(image, 0, 201, kBar), 0);
    EXPECT_EQ(CountNear(image, 0, 201, kBarText), 0);
    // "0%" sits in the middle.
    EXPECT_GT(CountNear(image, 80, 121, kBackgroundText), 0);
    // The outer 60 columns on either side must be free of text, which together with the check
    // above pins the text to the centre.
    EXPECT_EQ(CountNear(image, 0, 60, kBackgroundText) + CountNear(image, 141, 201, kBackgroundText), 0);
}

TEST_F(TextProgressCtrlTest, FullBarShowsHundredPercentInTheFilledPartsTextColour) {
    Show(201);
    bar.SetPosition(100);
    const QImage image = Render();
    EXPECT_EQ(CountNear(image, 0, 201, kBackground), 0);
    EXPECT_EQ(CountNear(image, 0, 201, kBackgroundText), 0);
    EXPECT_GT(CountNear(image, 70, 131, kBarText), 0);
}

TEST_F(TextProgressCtrlTest, PositionsOutsideTheRangeFillAllOrNothing) {
    Show(201);
    bar.SetShowText(false);
    bar.SetPosition(1000);
    EXPECT_EQ(CountNear(Render(), 0, 201, kBar), 201 * 24);
    // -10 gives a filled width of -20, which must draw as an empty bar and not spill outside it.
    bar.SetPosition(-10);
    EXPECT_EQ(CountNear(Render(), 0, 201, kBackground), 201 * 24);
}

TEST_F(TextProgressCtrlTest, WithTextOffOnlyTheTwoPartsAreDrawn) {
    Show(201);
    bar.SetWindowText("Erase 40% (1/2)");
    bar.SetPosition(40);
    bar.SetShowText(false);
    const QImage image = Render();
    // 40 % of 201 is 80.4, cut to 80 filled columns, which leaves 121 empty ones. Counting every
    // pixel of both parts leaves no room for text.
    EXPECT_EQ(CountNear(image, 0, 80, kBar), 80 * 24);
    EXPECT_EQ(CountNear(image, 80, 201, kBackground), 121 * 24);
}

TEST_F(TextProgressCtrlTest, TextIsNotDrawnInTheHostsFont) {
    QFont big = QApplication::font();
    big.setPointSize(48);
    host.setFont(big);  // the dialog's font; the bar must not take it
    // The bar is made 80 pixels high so that large text would not be clipped to a height that
    // passes by accident.
    Show(201, 80);
    bar.SetPosition(0);
    const QImage image = Render();
    // Start values that mean no text pixel was found: if none turns up, bottom stays below top and
    // the ASSERT_GE fails.
    int top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (Near(image.pixel(x, y), kBackgroundText)) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_GE(bottom, top);
    EXPECT_LE(bottom - top + 1, QFontMetrics(QFont(QApplication::font(), &bar)).height());
}

TEST_F(TextProgressCtrlTest, PositionRepaintsAtOnceOnlyWhenTheBoundaryMoves) {
    // On 50 pixels each position is worth half a pixel, so positions 0, 1, 2 and 3 give widths 0,
    // 0, 1 and 1. Only the first and third calls paint, yet the returned values show that the
    // position is stored each time.
    Show(50);
    const int start = bar.paintCount();
    EXPECT_EQ(bar.SetPosition(0), 0);  // first width since attaching: repaints
    EXPECT_EQ(bar.paintCount(), start + 1);
    EXPECT_EQ(bar.SetPosition(1), 0);  // 0.5 px: same boundary, no repaint
    Flush();
    EXPECT_EQ(bar.paintCount(), start + 1);
    EXPECT_EQ(bar.SetPosition(2), 1);  // 1 px: at once, before any event is handled
    EXPECT_EQ(bar.paintCount(), start + 2);
    EXPECT_EQ(bar.SetPosition(3), 2);  // 1.5 px
    Flush();
    EXPECT_EQ(bar.paintCount(), start + 2);
}

TEST_F(TextProgressCtrlTest, AResizeMakesTheSamePositionRepaint) {
    Show(50);
    bar.SetPosition(2);
    Flush();
    const int before = bar.paintCount();
    bar.SetPosition(2);
    EXPECT_EQ(bar.paintCount(), before);

    bar.resize(50, 30);  // same width: the boundary is still 1 px
    Flush();
    // Any resize forgets the last boundary, even when only the height changed, so setting the same
    // position again paints although the width comes out as 1 once more.
    EXPECT_EQ(bar.GetFilledWidth(), -1);
    const int resized = bar.paintCount();
    bar.SetPosition(2);
    EXPECT_EQ(bar.paintCount(), resized + 1);
    EXPECT_EQ(bar.GetFilledWidth(), 1);
}

TEST_F(TextProgressCtrlTest, SameTextTwiceRepaintsOnceAndLazily) {
    Show(100);
    const int start = bar.paintCount();
    bar.SetWindowText("Erase 10% (1/2)");
    EXPECT_EQ(bar.paintCount(), start);  // invalidated, not painted yet
    Flush();
    EXPECT_EQ(bar.paintCount(), start + 1);
    // Setting an equal text must not invalidate the bar, so even after the events are handled the
    // count stays.
    bar.SetWindowText("Erase 10% (1/2)");
    Flush();
    EXPECT_EQ(bar.paintCount(), start + 1);
    EXPECT_EQ(bar.GetWindowText(), "Erase 10% (1/2)");
}

TEST_F(TextProgressCtrlTest, ShowTextRepaintsOnlyOnAChange) {
    Show(100);
    const int start = bar.paintCount();
    bar.SetShowText(true);
    Flush();
    EXPECT_EQ(bar.paintCount(), start);
    bar.SetShowText(false);
    // The count is unchanged until Flush: switching the text only schedules a paint, unlike a
    // moved boundary.
    EXPECT_EQ(bar.paintCount(), start);
    Flush();
    EXPECT_EQ(bar.paintCount(), start + 1);
    EXPECT_FALSE(bar.GetShowText());
}

TEST_F(TextProgressCtrlTest, ColourSettersWaitForTheNextPaint) {
    Show(100);
    bar.SetShowText(false);
    bar.SetPosition(50);
    Flush();
    const int start = bar.paintCount();
    bar.SetBarColor(RGB(0, 128, 0));
    bar.SetBackgroundColor(RGB(255, 255, 250));
    bar.SetBarTextColor(RGB(255, 255, 250));
    bar.SetBackgroundTextColor(RGB(0, 128, 0));
    Flush();
    EXPECT_EQ(bar.paintCount(), start);
    // Rendering paints the bar afresh, so the new colours appear here although no setter asked for
    // a repaint. Column 10 lies in the filled half and column 90 in the empty one.
    const QImage image = Render();
    EXPECT_EQ(ToColorRef(image.pixelColor(10, 5)), RGB(0, 128, 0));
    EXPECT_EQ(ToColorRef(image.pixelColor(90, 5)), RGB(255, 255, 250));
}

// A text wider than the bar is drawn from its start and cut at its end with
// an ellipsis, never cut at both ends off the centred line; one that fits is
// drawn whole.
TEST_F(TextProgressCtrlTest, ATextWiderThanTheBarIsCutAtItsEndOnly) {
    Show(201, 24, true);
    const QFontMetrics metrics(bar.TextFont());
    const std::string fits = "Write 40% (1/2)";
    const std::string wide = "The firmware was written but not verified by reading it back";
    // Guards the test itself: with a font so narrow that this text fitted, nothing would be cut
    // and the checks below would mean nothing.
    ASSERT_GT(metrics.horizontalAdvance(QString::fromStdString(wide)), bar.ClientRect().width());
    bar.SetWindowText(fits);
    EXPECT_EQ(bar.PaintedText().toStdString(), fits);
    bar.SetWindowText(wide);
    const QString painted = bar.PaintedText();
    ASSERT_TRUE(painted.endsWith(QChar(0x2026))) << painted.toStdString();
    // chopped(1) drops the ellipsis; what remains must be a prefix of the full text, so nothing
    // was lost at the start.
    EXPECT_TRUE(QString::fromStdString(wide).startsWith(painted.chopped(1))) << painted.toStdString();
    // Rules out a cut that leaves hardly more than the ellipsis, which would pass the prefix and
    // width checks.
    EXPECT_GT(painted.size(), 10);
    EXPECT_LE(metrics.horizontalAdvance(painted), bar.ClientRect().width());
    // The control's own text stays whole.
    EXPECT_EQ(bar.GetWindowText(), wide);
}

}  // namespace
