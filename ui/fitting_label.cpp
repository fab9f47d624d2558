#include "ui/fitting_label.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace {

// The first `n` UTF-16 units of `text`, never ending inside a surrogate
// pair, and without the blanks before the cut: "…" follows a word.
QString StartOf(const QString& text, qsizetype n) {
    if (n > 0 && n < text.size() && text.at(n - 1).isHighSurrogate()) --n;
    while (n > 0 && text.at(n - 1).isSpace()) --n;
    return text.left(n);
}

}  // namespace

FittingLabel::FittingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

int FittingLabel::TextFlags() const { return static_cast<int>(alignment()) | Qt::TextWordWrap; }

bool FittingLabel::Fits(const QString& text) const {
    const QRect area = contentsRect();
    return area.contains(fontMetrics().boundingRect(area, TextFlags(), text));
}

QString FittingLabel::ShownText() const {
    const QString whole = text();
    if (Fits(whole)) return whole;
    const QString ellipsis(QChar(0x2026));
    // A longer start never fits where a shorter one does not, near enough
    // for a search by halves; `fits` always names a start that fits (the
    // ellipsis alone, at worst) and `fails` one that does not.
    qsizetype fits = 0;
    qsizetype fails = whole.size();
    while (fails - fits > 1) {
        const qsizetype middle = fits + (fails - fits) / 2;
        if (Fits(StartOf(whole, middle) + ellipsis))
            fits = middle;
        else
            fails = middle;
    }
    return StartOf(whole, fits) + ellipsis;
}

void FittingLabel::paintEvent(QPaintEvent*) {
    // QLabel's own painting of plain text, given the text that fits.
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, contentsRect(), TextFlags(), option.palette, isEnabled(), ShownText(),
                          foregroundRole());
}
