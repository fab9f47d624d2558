#include "ui/mem_dc2.h"

#include <QPaintDevice>

namespace {

bool IsPrinter(const QPainter& painter) {
    const QPaintDevice* device = painter.device();
    return device != nullptr && device->devType() == QInternal::Printer;
}

}  // namespace

CMemDC2::CMemDC2(QPainter& target, const QRect& clipBox)
    : m_pTargetDC(&target), m_bBuffered(!IsPrinter(target)), m_pDC(&target) {
    if (!m_bBuffered || clipBox.isEmpty()) {
        // Nothing to buffer: an empty area would give a null image that no
        // painter can begin on, and drawing straight to the target is then
        // as flicker-free as it gets (it draws nothing visible).
        m_bBuffered = false;
        target.save();
        return;
    }
    m_rcArea = clipBox;
    // The buffer matches the target's pixel density, so text and edges come
    // out exactly as they would have on the target itself.
    const qreal ratio = target.device() ? target.device()->devicePixelRatioF() : 1.0;
    m_bitmap = QImage(m_rcArea.size() * ratio, QImage::Format_RGB32);
    m_bitmap.setDevicePixelRatio(ratio);
    m_memDC.begin(&m_bitmap);
    m_memDC.translate(-m_rcArea.topLeft());
    m_pDC = &m_memDC;
}

CMemDC2::~CMemDC2() {
    if (!m_bBuffered) {
        // The target's painter stays its owner's, as it was handed over.
        m_pTargetDC->restore();
        return;
    }
    m_memDC.end();
    m_pTargetDC->drawImage(m_rcArea.topLeft(), m_bitmap);
}
