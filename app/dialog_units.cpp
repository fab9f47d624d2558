/*
 * Scales dialog units to pixels from a font's measured size, rounding halves away from zero: 7
 * units at base 6 give 42 / 4 = 10.5, so 11.
 */
#include "app/dialog_units.h"

#include <QFontMetrics>

int MulDivRound(int number, int numerator, int denominator) {
    // Widened first, so the multiplication cannot overflow an int.
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halving after the +1 rounds: 546 / 26 = 21 gives 11.
    return {(width / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnitsToPixels(const DialogBaseUnits& base, int x, int y, int w, int h) {
    return {MulDivRound(x, base.x, 4), MulDivRound(y, base.y, 8), MulDivRound(w, base.x, 4),
            MulDivRound(h, base.y, 8)};
}
