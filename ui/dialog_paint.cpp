// The main dialog's own painting: the logo strip in the area of the hidden
// group box 1018, and the icon while the window is minimised. The controls
// paint themselves.
#include "ui/dialog_paint.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>

#include "app/dialog_template.h"
#include "app/kvx_downloader_dlg.h"

void Ckvx_downloaderDlg::OnPaint() {
    if (IsIconic()) {
        // Most window managers draw a minimised window's icon themselves and
        // never ask for this paint; where one does ask, the icon sits centred.
        QPainter dc(this);
        // The standard icon background.
        dc.fillRect(rect(), palette().brush(backgroundRole()));
        const int icon = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
        const QRect client = rect();
        const int x = CentredIconOrigin(client.width(), icon);
        const int y = CentredIconOrigin(client.height(), icon);
        m_hIcon.paint(&dc, QRect(x, y, icon, icon));
        return;  // no standard painting over the icon
    }

    if (!m_bmpLogo.isNull()) {
        if (QWidget* area = GetDlgItem(IDC_LOGO_AREA)) {
            // The group box is a direct child: its geometry is already in
            // the dialog's client coordinates.
            const QRect a = area->geometry();
            QPainter dc(this);
            dc.fillRect(a, Qt::white);
            // At its own size and not clipped to the area.
            dc.drawPixmap(a.topLeft() + QPoint(kLogoOffsetX, kLogoOffsetY), m_bmpLogo);
        }
    }

    QPaintEvent standard(rect());
    QDialog::paintEvent(&standard);
}

QIcon Ckvx_downloaderDlg::OnQueryDragIcon() const { return m_hIcon; }

void Ckvx_downloaderDlg::paintEvent(QPaintEvent*) { OnPaint(); }

