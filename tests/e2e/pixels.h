// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRgb>

// Questions about a screenshot, in screen pixels. Parts of a rectangle
// outside the image count as not matching.
namespace pixels {

// A colour matches when each channel is within `tolerance` of it.
bool matches(QRgb pixel, QRgb colour, int tolerance);

// Pixels of `colour` inside `area`.
int count(const QImage &image, const QRect &area, QRgb colour, int tolerance = 24);

// Share (0..1) of `area`'s pixels that have `colour`.
double share(const QImage &image, const QRect &area, QRgb colour, int tolerance = 24);

// Share (0..1) of the positions along the horizontal or vertical segment
// from `from` to `to` near which (within `slack` pixels across it) `colour`
// shows: 1 means the line is drawn all along.
double lineCoverage(
    const QImage &image, QPoint from, QPoint to, QRgb colour, int slack = 2, int tolerance = 24);

// Of the pixels of `colour` inside `area`, the share whose lower-right
// neighbour has it too: near 1 for lines running from top left to bottom
// right, near 0 for lines the other way, about a half for a cross-hatch.
double downwardShare(const QImage &image, const QRect &area, QRgb colour, int tolerance = 24);

// The middle of the longest stretch of the brightest pixels on row `y`
// between `left` and `right`: where a scrollbar's thumb stands on its
// darker groove. -1 when the row is outside the image.
int brightestStretch(const QImage &image, int y, int left, int right);

} // namespace pixels
