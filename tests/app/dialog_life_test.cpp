// The dialog's life from OnInitDialog to destruction, and what it paints.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "app/dialog_template.h"
#include "support/dialog_fixture.h"
#include "ui/dialog_paint.h"

namespace {

// Gives each test its own directory for lang.ini and points the fake platform's executable path
// there. The constructor leaves the dialog uninitialised, so a test can look at it between Create
// and OnInitDialog.
class DialogLifeTest : public DialogTest {
protected:
    DialogLifeTest() {
        // lang.ini must lie beside the executable, or initialisation ends the
        // process.
        QFile ini(dir.filePath(QStringLiteral("lang.ini")));
        // The section holds no keys. The file object closes at the end of the constructor, so the
        // text is on disk before a test initialises the dialog.
        if (ini.open(QIODevice::WriteOnly)) ini.write("[title]\n");
        platform.exePath = dir.filePath(QStringLiteral("kvx_downloader")).toStdString();
    }

    void Init() {
        Create();
        dlg->OnInitDialog();
    }

    // sendEvent delivers the key before it returns, so the effect can be checked on the next line.
    // It goes to the dialog itself, not to the focused control.
    void Key(int key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(dlg.get(), &press);
    }

    // The fixed format makes pixel() comparable with qRgb() and QColor::rgb(), which both carry an
    // opaque alpha.
    QImage Shot() { return dlg->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    QRect LogoArea() const { return dlg->GetDlgItem(IDC_LOGO_AREA)->geometry(); }

    QTemporaryDir dir;
};

TEST_F(DialogLifeTest, InitialisationAddsCloseButtonIconTimerAndLogo) {
    Create();
    EXPECT_EQ(dlg->GetStyle() & kWsSysMenu, 0u);
    EXPECT_FALSE(dlg->timerRunning());
    EXPECT_TRUE(dlg->m_bmpLogo.isNull());

    EXPECT_EQ(dlg->OnInitDialog(), TRUE);

    EXPECT_NE(dlg->GetStyle() & kWsSysMenu, 0u);
    EXPECT_TRUE(dlg->windowFlags().testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(dlg->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(dlg->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(dlg->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    ASSERT_FALSE(dlg->m_hIcon.isNull());
    EXPECT_TRUE(dlg->m_hIcon.availableSizes().contains(QSize(48, 48)));
    // QIcon has no equality operator; equal cache keys show that both share the same icon data.
    EXPECT_EQ(dlg->windowIcon().cacheKey(), dlg->m_hIcon.cacheKey());
    EXPECT_TRUE(dlg->timerRunning());
    EXPECT_EQ(dlg->timerInterval(), 300);
    EXPECT_EQ(dlg->m_bmpLogo.size(), QSize(200, 50));
    EXPECT_EQ(platform.quits, std::vector<int>{});
}

TEST_F(DialogLifeTest, DragImageIsTheApplicationIcon) {
    Create();
    EXPECT_EQ(dlg->OnQueryDragIcon().cacheKey(), dlg->m_hIcon.cacheKey());
}

TEST_F(DialogLifeTest, QuitPostsQuitWithExitCodeZero) {
    Init();
    qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT))->click();
    EXPECT_EQ(platform.quits, std::vector<int>{0});
}

TEST_F(DialogLifeTest, CloseAndEscapeEndTheDialogAsCancelled) {
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"close", [&] { dlg->close(); }},
        {"escape", [&] { Key(Qt::Key_Escape); }},
    };
    for (const auto& [name, end] : ways) {
        SCOPED_TRACE(name);
        // A fresh dialog for each way, so that the second is not judged on one the first has
        // already ended.
        dlg = std::make_unique<Ckvx_downloaderDlg>(services());
        Init();
        dlg->show();
        // QDialog starts with result 0, which is Rejected. With -1 in place, the check below
        // passes only if the dialog was really ended.
        dlg->setResult(-1);
        end();
        EXPECT_EQ(dlg->result(), QDialog::Rejected);
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(platform.quits, std::vector<int>{});
    }
}

TEST_F(DialogLifeTest, EnterWithoutAFocusedButtonCopiesTheBoundTextsThenAccepts) {
    Init();
    // With a button focused, Enter would click it instead of accepting, as the next test shows, so
    // the premise is asserted first.
    ASSERT_EQ(dlg->focusWidget(), nullptr);
    // Only the controls are given these texts; the members compared below receive them through the
    // data exchange that Enter triggers.
    dlg->SetDlgItemText(IDC_ELAPSED, "00:01:02");
    dlg->SetDlgItemText(IDC_TRANSFERRED, "1 KB(1024 Bytes) of 2 KB(2048 Bytes)");
    dlg->SetDlgItemText(IDC_TITLE_NAME, "Заголовок");
    dlg->SetDlgItemText(IDC_TITLE_MESSAGE, "Готово");
    dlg->setResult(-1);

    Key(Qt::Key_Return);

    EXPECT_EQ(dlg->m_strElapsed, "00:01:02");
    EXPECT_EQ(dlg->m_strTransferred, "1 KB(1024 Bytes) of 2 KB(2048 Bytes)");
    EXPECT_EQ(dlg->m_strTitleName, "Заголовок");
    EXPECT_EQ(dlg->m_strTitleMessage, "Готово");
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(DialogLifeTest, EnterOnAFocusedButtonClicksIt) {
    Init();
    // Qt remembers the focus widget of a window that is not shown, so the dialog need not be
    // visible or active here.
    dlg->GetDlgItem(IDC_QUIT)->setFocus();
    ASSERT_EQ(dlg->focusWidget(), dlg->GetDlgItem(IDC_QUIT));
    dlg->setResult(-1);
    Key(Qt::Key_Return);
    EXPECT_EQ(platform.quits, std::vector<int>{0});
    // An unchanged -1 shows that the click took the place of accepting the dialog, rather than
    // coming before it.
    EXPECT_EQ(dlg->result(), -1);
}

TEST_F(DialogLifeTest, DestroyReleasesEveryImageSlot) {
    Init();
    // Three distinct handles, so that a slot that was skipped would show up as an image still
    // live.
    dlg->m_hImageSlot = {library.AddImage(100), library.AddImage(200), library.AddImage(300)};

    dlg->DestroyWindow();

    EXPECT_EQ(dlg->m_hImageSlot, (std::array<dfulib::ImageHandle, 3>{}));
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    EXPECT_TRUE(library.liveImages.empty());
    // Three releases with no live image left mean that each handle was given back once.
    EXPECT_EQ(library.destroyed.size(), 3u);
    EXPECT_FALSE(dlg->timerRunning());
}

TEST_F(DialogLifeTest, FirstTimerTickDoesNothing) {
    Init();
    // Everything a tick could touch is recorded first: library calls, the four texts, and the
    // bar's position and caption. The assertions after that pin the idle state, with no pause and
    // operation 0.
    const std::size_t calls = library.calls.size();
    const std::vector<std::string> texts = {dlg->GetDlgItemText(IDC_ELAPSED), dlg->GetDlgItemText(IDC_TRANSFERRED),
                                            dlg->GetDlgItemText(IDC_TITLE_NAME),
                                            dlg->GetDlgItemText(IDC_TITLE_MESSAGE)};
    const int position = dlg->m_ctrlProgress.GetPosition();
    const std::string barText = dlg->m_ctrlProgress.GetWindowText();
    ASSERT_EQ(dlg->Run().Pausing(), FALSE);
    ASSERT_EQ(dlg->Run().Operation(), 0u);

    // The handler is called directly, so the test does not wait for the 300 ms interval.
    dlg->OnTimer(1);

    EXPECT_EQ(library.calls.size(), calls);
    EXPECT_EQ(texts, (std::vector<std::string>{dlg->GetDlgItemText(IDC_ELAPSED), dlg->GetDlgItemText(IDC_TRANSFERRED),
                                               dlg->GetDlgItemText(IDC_TITLE_NAME),
                                               dlg->GetDlgItemText(IDC_TITLE_MESSAGE)}));
    EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), position);
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), barText);
    EXPECT_EQ(dlg->Run().Pausing(), FALSE);
    EXPECT_EQ(dlg->Run().Operation(), 0u);
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(DialogLifeTest, LogoSitsAt120By25InAWhiteLogoArea) {
    Init();
    const QImage shot = Shot();
    const QImage logo = dlg->m_bmpLogo.toImage().convertToFormat(QImage::Format_RGB32);
    const QRect area = LogoArea();
    // The 200 by 50 logo at offset 120, 25 covers columns 120 to 319 and rows 25 to 74 of the
    // area.
    const QRect picture(area.topLeft() + QPoint(kLogoOffsetX, kLogoOffsetY), logo.size());
    // Both rectangles are checked first, because reading a pixel outside an image gives no
    // meaningful value.
    ASSERT_TRUE(shot.rect().contains(area));
    ASSERT_TRUE(area.contains(picture));
    int mismatches = 0;
    // QRect::bottom() and right() are the last row and column inside the rectangle, hence the <=
    // in both loops.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb expected =
                picture.contains(x, y) ? logo.pixel(x - picture.left(), y - picture.top()) : qRgb(255, 255, 255);
            // The counter moves only on a wrong pixel, and the first five are reported, so a
            // shifted logo does not flood the log with thousands of lines.
            if (shot.pixel(x, y) != expected && ++mismatches <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << shot.pixel(x, y) << ", not "
                              << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The template gives the bar a border: empty on the grey dialog, its extent
// still shows.
TEST_F(DialogLifeTest, ProgressBarDrawsTheBorderItsTemplateAsksFor) {
    Init();
    ASSERT_EQ(dlg->m_ctrlProgress.GetPosition(), 0);
    const QImage shot = Shot();
    const QRect bar = dlg->GetDlgItem(IDC_PROGRESS)->geometry();
    const QRgb frame = dlg->m_ctrlProgress.palette().color(QPalette::WindowText).rgb();
    // If the frame had the dialog's own colour, the checks below would pass with no border drawn.
    ASSERT_NE(frame, dlg->palette().color(QPalette::Window).rgb());
    // QRect's corner points lie inside the rectangle, so these are the outermost pixels of the bar
    // itself.
    for (const QPoint corner : {bar.topLeft(), bar.topRight(), bar.bottomLeft(), bar.bottomRight()})
        EXPECT_EQ(shot.pixel(corner), frame) << corner.x() << "," << corner.y();
    EXPECT_EQ(shot.pixel(bar.center().x(), bar.top()), frame);
    EXPECT_EQ(shot.pixel(bar.left(), bar.center().y()), frame);
}

TEST_F(DialogLifeTest, LogoIsNotClippedToTheLogoArea) {
    Init();
    // Wider than the room left in the area: from offset 120 this logo would run to column 719.
    QPixmap big(600, 200);
    big.fill(Qt::red);
    dlg->m_bmpLogo = big;
    const QImage shot = Shot();
    const QRect area = LogoArea();
    ASSERT_LT(area.right() + 3, shot.width());
    // Three columns past the area's last one and ten rows below the logo's top edge, a point that
    // is red only if painting goes on beyond the area.
    EXPECT_EQ(shot.pixel(area.right() + 3, area.top() + kLogoOffsetY + 10), qRgb(255, 0, 0));
}

TEST_F(DialogLifeTest, WithoutALogoTheAreaIsPaintedTheStandardWay) {
    Init();
    dlg->m_bmpLogo = QPixmap();
    const QImage shot = Shot();
    const QRgb standard = dlg->palette().color(QPalette::Window).rgb();
    // White is what the area is filled with when there is a logo, so the two cases must be
    // distinguishable by colour.
    ASSERT_NE(standard, qRgb(255, 255, 255));
    const QRect area = LogoArea();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ASSERT_EQ(shot.pixel(x, y), standard) << x << "," << y;
}

TEST_F(DialogLifeTest, MinimisedDialogPaintsOnlyItsIconCentred) {
    Init();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->IsIconic());
    // The dialog's own paint alone: the controls are not part of it.
    QImage shot(dlg->size(), QImage::Format_RGB32);
    // Magenta marks whatever the paint leaves untouched: such a pixel differs from the standard
    // colour and is counted.
    shot.fill(Qt::magenta);
    // Empty flags leave out both the children and the window background that render() would draw
    // by default.
    dlg->render(&shot, QPoint(), QRegion(), QWidget::RenderFlags());
    const QRgb standard = dlg->palette().color(QPalette::Window).rgb();
    const int icon = dlg->style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, dlg.get());
    const QRect at(CentredIconOrigin(shot.width(), icon), CentredIconOrigin(shot.height(), icon), icon, icon);
    int inside = 0;
    int outside = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixel(x, y) != standard) ++(at.contains(x, y) ? inside : outside);
    EXPECT_EQ(outside, 0);
    // The icon may have transparent pixels, so more than half of its square has to differ, not the
    // whole: over 512 pixels for a 32-pixel icon.
    EXPECT_GT(inside, icon * icon / 2);
}

}  // namespace
