// The status line's label: a text wraps over the label's lines and is
// painted whole when it fits them; one that does not (a long folder, a long
// name a device gives, with or without blanks to wrap at) is painted from
// its start, cut at its end with an ellipsis, within the label, while the
// label's text stays whole.
#include <QApplication>
#include <QFontMetrics>

#include <gtest/gtest.h>

#include <string>

#include "support/table_rows.h"
#include "ui/fitting_label.h"

namespace {

struct FitCase {
    const char* name;
    QString text;
    int lines;  // lines the painted text takes; 0: cut, painted over every line
};

using table_rows::PrintTo;

class FittingLabelTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FittingLabelTest, PaintsTheWholeTextOrItsStartWithinItsLines) {
    const FitCase& c = GetParam();
    FittingLabel label(c.text);
    const QFontMetrics metrics = label.fontMetrics();
    // Two lines, 300 pixels wide.
    label.setGeometry(0, 0, 300, 2 * metrics.height());

    const QString shown = label.ShownText();
    const QRect area = label.contentsRect();
    const QRect painted = metrics.boundingRect(area, label.TextFlags(), shown);
    EXPECT_TRUE(area.contains(painted)) << shown.toStdString();
    EXPECT_EQ(label.text(), c.text);
    if (c.lines > 0) {
        EXPECT_EQ(shown, c.text);
        EXPECT_TRUE(label.ShowsWhole());
        EXPECT_EQ(painted.height(), c.lines * metrics.height());
        return;
    }
    EXPECT_FALSE(label.ShowsWhole());
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(c.text.startsWith(shown.chopped(1))) << shown.toStdString();
    // The cut comes after a word, not after a blank, and uses both lines.
    EXPECT_FALSE(shown.chopped(1).endsWith(QLatin1Char(' ')));
    EXPECT_EQ(painted.height(), 2 * metrics.height());
}

QString Words(int count) {
    QString text;
    for (int i = 0; i < count; ++i) text += QStringLiteral("слово%1 ").arg(i);
    return text.trimmed();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FittingLabelTest,
    ::testing::Values(FitCase{"OneLine", QStringLiteral("Talvenor GPS подключен."), 1},
                      FitCase{"TwoLines", Words(8), 2},
                      FitCase{"MoreThanTwoLines", Words(40), 0},
                      FitCase{"AWordLongerThanALine", QStringLiteral("Нет пакета для устройства \"") +
                                                          QString(200, QLatin1Char('X')) + QStringLiteral("\""),
                              0}),
    table_rows::ByName());

// A line that stays short sits centred, where a one-line label of the old
// height put it.
TEST(FittingLabel, OneLineSitsCentredInTheLabel) {
    FittingLabel label(QStringLiteral("Готово"));
    const int line = label.fontMetrics().height();
    label.setGeometry(0, 0, 300, 2 * line);
    const QRect painted = label.fontMetrics().boundingRect(label.contentsRect(), label.TextFlags(), label.text());
    EXPECT_EQ(painted.top(), line / 2);
}

}  // namespace
