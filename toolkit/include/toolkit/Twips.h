// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The one mapping between twips and pixels used everywhere in the system.
//
// A twip is 1/1440 of a logical inch. Qt lays widgets out in device-independent
// pixels at 96 logical dots per inch (high-DPI screens are scaled by Qt on top
// of that), so one device-independent pixel is 1440 / 96 = 15 twips.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <cmath>

namespace toolkit {

constexpr double TwipsPerInch = 1440.0;
constexpr double LogicalDpi = 96.0;
constexpr double TwipsPerPixel = TwipsPerInch / LogicalDpi; // 15

inline double twipsToPixels(double twips) { return twips / TwipsPerPixel; }
inline double pixelsToTwips(double pixels) { return pixels * TwipsPerPixel; }
// Widgets sit on whole pixels: the pixel a twips position is placed on.
inline int twipsToWholePixels(double twips) { return int(std::lround(twipsToPixels(twips))); }

inline QPointF twipsToPixels(const QPointF &p) { return p / TwipsPerPixel; }
inline QPointF pixelsToTwips(const QPointF &p) { return p * TwipsPerPixel; }
inline QRectF twipsToPixels(const QRectF &r)
{
    return QRectF(r.topLeft() / TwipsPerPixel, r.size() / TwipsPerPixel);
}

} // namespace toolkit
