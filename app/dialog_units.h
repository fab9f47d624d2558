// Dialog units to pixels, by the platform's dialog rules: the horizontal base
// unit is the font's average width of the 52 Latin letters, the vertical one
// its height; x pixels = x units * base / 4, y pixels = y units * base / 8,
// each rounded to the nearest pixel.
#pragma once

#include <QFont>
#include <QRect>

struct DialogBaseUnits {
    int x;
    int y;
};

DialogBaseUnits BaseUnitsOf(const QFont& font);
QRect DialogUnitsToPixels(const DialogBaseUnits& base, int x, int y, int w, int h);
int MulDivRound(int number, int numerator, int denominator);
