#pragma once

#include <QRect>

class QWidget;

namespace app {

// Window elements are laid out in twips, like everything else in the system;
// these helpers put them on whole pixels through the toolkit's one mapping.
QRect twipsToPixelRect(double left, double top, double width, double height);
void placeTwips(QWidget *widget, double left, double top, double width, double height);

// The widget's geometry inside its parent, in twips.
QRectF placementTwips(const QWidget *widget);

} // namespace app
