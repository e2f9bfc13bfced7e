// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "toolkit/Placement.h"

#include "toolkit/Twips.h"

#include <QWidget>
#include <algorithm>

namespace toolkit {

QRect twipsToPixelRect(double left, double top, double width, double height)
{
    // Each value is rounded on its own, so edges can shift: left 10 and width 10 twips both become
    // 1 pixel. A negative size becomes 0; a negative position stays.
    return QRect(twipsToWholePixels(left), twipsToWholePixels(top),
        std::max(0, twipsToWholePixels(width)), std::max(0, twipsToWholePixels(height)));
}

void placeTwips(QWidget *widget, double left, double top, double width, double height)
{
    widget->setGeometry(twipsToPixelRect(left, top, width, height));
}

QRectF placementTwips(const QWidget *widget)
{
    // Reads back whole pixels, so 20 twips placed come back as 15.
    const QRect g = widget->geometry();
    return QRectF(pixelsToTwips(g.x()), pixelsToTwips(g.y()), pixelsToTwips(g.width()),
        pixelsToTwips(g.height()));
}

} // namespace toolkit
