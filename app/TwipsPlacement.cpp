/*
 * Converts between twips and whole-pixel widget geometry; a placement read back describes the
 * pixels in use, which may differ from the twips passed in.
 */
#include "TwipsPlacement.h"

#include <toolkit/Twips.h>

#include <QWidget>

namespace app {

QRect twipsToPixelRect(double left, double top, double width, double height)
{
    // Each value is converted alone, so the right edge is the converted left plus the converted
    // width.
    return QRect(toolkit::twipsToWholePixels(left), toolkit::twipsToWholePixels(top),
        toolkit::twipsToWholePixels(width), toolkit::twipsToWholePixels(height));
}

void placeTwips(QWidget *widget, double left, double top, double width, double height)
{
    widget->setGeometry(twipsToPixelRect(left, top, width, height));
}

QRectF placementTwips(const QWidget *widget)
{
    const QRect g = widget->geometry();
    return QRectF(toolkit::pixelsToTwips(g.x()), toolkit::pixelsToTwips(g.y()),
        toolkit::pixelsToTwips(g.width()), toolkit::pixelsToTwips(g.height()));
}

} // namespace app
