#pragma once

#include <QRect>
#include <Qt>

class QWidget;

namespace app {

// Window elements are laid out in twips, like everything else in the system;
// these helpers put them on whole pixels through the toolkit's one mapping.
QRect twipsToPixelRect(double left, double top, double width, double height);
void placeTwips(QWidget *widget, double left, double top, double width, double height);

// The widget's geometry inside its parent, in twips.
QRectF placementTwips(const QWidget *widget);

// Both windows: a title, a close and a minimise button, no maximise button.
constexpr Qt::WindowFlags WindowFlags = Qt::Window | Qt::WindowTitleHint
    | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

} // namespace app
