/*
 * Checks that the dialog built from its template matches it in pixels, flags and texts, and that
 * data exchange moves texts both ways between controls and members. The unit conversion is tested
 * first on fixed numbers, since the layout test computes its expected rectangles with the same
 * function.
 */
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "app/dialog_template.h"
#include "app/dialog_units.h"
#include "support/dialog_fixture.h"

namespace {

TEST(DialogUnits, RoundToNearestPixel) {
    const DialogBaseUnits base{6, 13};
    // Horizontal units are base/4 and vertical ones base/8: 323*6/4 = 484.5 gives 485, and
    // 194*13/8 = 315.25 gives 315. Halves go away from zero, so -7.5 becomes -8 below.
    EXPECT_EQ(DialogUnitsToPixels(base, 323, 194, 7, 3), QRect(485, 315, 11, 5));
    EXPECT_EQ(MulDivRound(-5, 6, 4), -8);
}

using DialogTemplateTest = DialogTest;

TEST_F(DialogTemplateTest, EveryControlSitsWhereTheTemplatePutsIt) {
    dlg->CreateFromTemplate();
    const DialogBaseUnits base = BaseUnitsOf(dlg->font());
    for (const ControlTemplate& c : MainDialogTemplate().controls) {
        SCOPED_TRACE(c.id);
        QWidget* w = dlg->GetDlgItem(c.id);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), DialogUnitsToPixels(base, c.x, c.y, c.w, c.h));
        // The dialog is not shown, so isVisible() would be false throughout; isVisibleTo() tells
        // the control's own flag.
        EXPECT_EQ(w->isVisibleTo(dlg.get()), (c.flags & kCtlVisible) != 0);
        EXPECT_EQ(w->isEnabled(), (c.flags & kCtlDisabled) == 0);
    }
    EXPECT_EQ(dlg->size(), DialogUnitsToPixels(base, 0, 0, 323, 194).size());
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());
    EXPECT_EQ(dlg->GetWindowText(), "Q742 Ver.0.94");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), "TITLE_MESSAGE");
}

TEST_F(DialogTemplateTest, DataExchangeMovesTheFourBoundTexts) {
    Create();
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "00:00:00");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TRANSFERRED), "0 KB(0 Bytes) of 0 KB(0 Bytes)");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_NAME), "");
    ASSERT_NE(dlg->m_btnUpgrade, nullptr);
    EXPECT_EQ(dlg->m_btnUpgrade, dlg->GetDlgItem(IDC_UPGRADE));
    EXPECT_EQ(dlg->m_grpLogo, dlg->GetDlgItem(IDC_LOGO_AREA));

    dlg->SetDlgItemText(IDC_TITLE_MESSAGE, "Подключен");
    dlg->UpdateData(true);
    EXPECT_EQ(dlg->m_strTitleMessage, "Подключен");
    dlg->m_strElapsed = "01:02:03";
    dlg->UpdateData(false);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "01:02:03");
}

}  // namespace
