/*
 * Checks the buffered painter by drawing on a small red image and reading single pixels before and
 * after the buffer goes out of scope, which is when its content reaches the target. It also covers
 * the unbuffered case for an empty area and the rounding used to centre an icon.
 */
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "ui/dialog_paint.h"
#include "ui/mem_dc2.h"

namespace {

TEST(MemDc2, DrawsIntoTheBufferAndCopiesOnlyTheAreaInOneGo) {
    QImage target(60, 40, QImage::Format_RGB32);
    target.fill(Qt::red);
    {
        QPainter painter(&target);
        CMemDC2 dc(painter, QRect(10, 5, 20, 10));
        EXPECT_TRUE(dc.IsBuffered());
        // The same coordinates as on the target; a fill of everything only
        // reaches the repainted area.
        dc->fillRect(QRect(0, 0, 60, 40), Qt::blue);
        dc->fillRect(QRect(12, 7, 1, 1), Qt::green);
        EXPECT_EQ(target.pixelColor(15, 8), QColor(Qt::red));  // nothing on the target yet
    }
    // The area covers columns 10 to 29 and rows 5 to 14, so these are its corners, followed by the
    // nearest pixels just outside.
    EXPECT_EQ(target.pixelColor(10, 5), QColor(Qt::blue));
    EXPECT_EQ(target.pixelColor(29, 14), QColor(Qt::blue));
    EXPECT_EQ(target.pixelColor(12, 7), QColor(Qt::green));
    EXPECT_EQ(target.pixelColor(9, 5), QColor(Qt::red));
    EXPECT_EQ(target.pixelColor(30, 14), QColor(Qt::red));
    EXPECT_EQ(target.pixelColor(10, 15), QColor(Qt::red));
}

TEST(MemDc2, AnEmptyAreaDrawsStraightOnTheTargetAndLeavesItsStateAlone) {
    QImage target(20, 20, QImage::Format_RGB32);
    target.fill(Qt::red);
    QPainter painter(&target);
    painter.setPen(Qt::yellow);
    {
        CMemDC2 dc(painter, QRect());
        EXPECT_FALSE(dc.IsBuffered());
        dc->setPen(Qt::blue);
        dc->fillRect(QRect(0, 0, 5, 5), Qt::blue);
    }
    // The blue pen was set through dc, so finding yellow again shows that the painter's state was
    // restored when dc ended.
    EXPECT_EQ(painter.pen().color(), QColor(Qt::yellow));
    painter.end();
    EXPECT_EQ(target.pixelColor(2, 2), QColor(Qt::blue));
}

// The expected values fit (client - icon + 1) / 2: 0 and 32 give -31 / 2 = -15, where rounding
// down would give -16.
TEST(DialogPaint, MinimisedIconOriginTruncatesTowardZero) {
    struct Case {
        int client, icon, origin;
    };
    for (const Case& c : {Case{0, 32, -15}, Case{1, 32, -15}, Case{32, 32, 0}, Case{48, 32, 8}, Case{49, 32, 9},
                          Case{160, 32, 64}}) {
        SCOPED_TRACE(testing::Message() << c.client << " - " << c.icon);
        EXPECT_EQ(CentredIconOrigin(c.client, c.icon), c.origin);
    }
    static_assert(CentredIconOrigin(0, 32) == -15);
}

}  // namespace
