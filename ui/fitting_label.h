// A static text a person can read whole: it wraps at word boundaries over
// as many lines as its height holds, centred vertically, so one line sits
// where a one-line label would put it. A text that needs more room than
// that (a long folder, a long name a device gives) is painted cut at its
// end, with an ellipsis after the cut, never cut at both ends or through a
// line; the window gives it the whole text as its tooltip.
//
// text() stays the whole text, as set: only the painting is cut, so the
// dialog's data exchange reads back exactly what it wrote.
#pragma once

#include <QLabel>
#include <QString>

class FittingLabel : public QLabel {
    Q_OBJECT
public:
    explicit FittingLabel(const QString& text, QWidget* parent = nullptr);

    // The flags the text is laid out and painted with.
    int TextFlags() const;
    // Whether `text` lies within the contents rectangle, laid out as painted.
    bool Fits(const QString& text) const;
    // What a paint draws: text() when it fits, otherwise the longest start
    // of it that fits with the ellipsis after it.
    QString ShownText() const;
    bool ShowsWhole() const { return Fits(text()); }

protected:
    void paintEvent(QPaintEvent* event) override;
};
