#pragma once

#include <QRect>
#include <QSize>

namespace layout {

/// The windows give positions and sizes in twips, 15 to the pixel.
constexpr int TwipsPerPixel = 15;

/// A rectangle in twips. A label with a zero size sizes itself to its caption
/// at that position.
struct TwipsRect
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

struct TwipsSize
{
    int width = 0;
    int height = 0;
};

/// The nearest whole pixel.
int pixels(int twips);
/// Each of the four values converted on its own, so a control's right edge
/// follows from its rounded left and width, never from its rounded right.
QRect pixels(const TwipsRect& rect);
QSize pixels(const TwipsSize& size);

} // namespace layout
