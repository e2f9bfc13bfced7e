// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>

// Whether a line of `colour` passes within a few pixels of `px`. Lines may be
// smoothed against the background, so the hue decides.
inline bool lineNear(const QImage &strokes, QPointF px, const QColor &colour)
{
    const QPoint centre = px.toPoint();
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const QPoint p = centre + QPoint(dx, dy);
            if (!strokes.valid(p))
                continue;
            const QColor pixel = strokes.pixelColor(p);
            if (pixel.alpha() > 64 && pixel.hsvSaturation() > 64
                && qAbs(pixel.hsvHue() - colour.hsvHue()) <= 10)
                return true;
        }
    return false;
}
