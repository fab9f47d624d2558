// An off-screen drawing context for one paint. Everything drawn through it
// lands in a buffer the size of the repainted area and reaches the target in
// one copy when the object goes out of scope, so the screen never shows a
// half-drawn control. Drawing uses the target's own logical coordinates.
// A printer target is drawn on directly: there is no screen to protect.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>

class CMemDC2 {
public:
    // target: the painter of the paint in progress, active on its device.
    // clipBox: the area being repainted, in the target's logical coordinates.
    CMemDC2(QPainter& target, const QRect& clipBox);
    ~CMemDC2();

    CMemDC2(const CMemDC2&) = delete;
    CMemDC2& operator=(const CMemDC2&) = delete;

    QPainter* operator->() { return m_pDC; }
    QPainter& operator*() { return *m_pDC; }

    bool IsBuffered() const { return m_bBuffered; }
    const QRect& Area() const { return m_rcArea; }

private:
    QImage m_bitmap;         // the buffer; null when not buffered
    QPainter* m_pTargetDC;   // not owned
    QRect m_rcArea;          // the target's repainted area
    bool m_bBuffered;
    QPainter m_memDC;        // draws into m_bitmap
    QPainter* m_pDC;         // where drawing goes: &m_memDC or the target
};
