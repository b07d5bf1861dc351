/*
 * Converts twips to the nearest whole pixel at 15 per pixel; rectangles and sizes convert field by
 * field.
 */
#include "layout/twips.h"

namespace layout {

int pixels(int twips)
{
    return qRound(twips / double(TwipsPerPixel));
}

QRect pixels(const TwipsRect& rect)
{
    return {pixels(rect.left), pixels(rect.top), pixels(rect.width), pixels(rect.height)};
}

QSize pixels(const TwipsSize& size)
{
    return {pixels(size.width), pixels(size.height)};
}

} // namespace layout
