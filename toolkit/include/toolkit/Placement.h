// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Placing widgets in twips, through the one mapping of Twips.h. A widget sits
// on whole pixels: each of left, top, width and height goes to the nearest
// pixel (sizes never below 0), and reads back as that pixel times 15.

#include "toolkit/toolkit_export.h"

#include <QRect>
#include <QRectF>

class QWidget;

namespace toolkit {

TOOLKIT_EXPORT QRect twipsToPixelRect(double left, double top, double width, double height);
TOOLKIT_EXPORT void placeTwips(QWidget *widget, double left, double top, double width, double height);
// The widget's geometry inside its parent, in twips.
TOOLKIT_EXPORT QRectF placementTwips(const QWidget *widget);

} // namespace toolkit
