// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "pixels.h"

#include <cstdlib>

namespace pixels {

// Compares channel by channel and ignores alpha. The share and coverage functions below rest on
// this test, and each clips its area to the image before reading pixels; brightestStretch compares
// grey levels instead.
bool matches(QRgb pixel, QRgb colour, int tolerance)
{
    return std::abs(qRed(pixel) - qRed(colour)) <= tolerance
        && std::abs(qGreen(pixel) - qGreen(colour)) <= tolerance
        && std::abs(qBlue(pixel) - qBlue(colour)) <= tolerance;
}

int count(const QImage &image, const QRect &area, QRgb colour, int tolerance)
{
    // An area wholly outside the image gives an empty rectangle, whose bottom lies above its top,
    // so the loops do not run and the count is 0.
    const QRect inside = area.intersected(image.rect());
    int n = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            n += matches(image.pixel(x, y), colour, tolerance);
    return n;
}

double share(const QImage &image, const QRect &area, QRgb colour, int tolerance)
{
    if (area.isEmpty())
        return 0;
    // Divides by the whole area, not the clipped one: a 10 x 10 area half off the image reaches
    // 0.5 at most.
    return double(count(image, area, colour, tolerance)) / (area.width() * area.height());
}

double lineCoverage(
    const QImage &image, QPoint from, QPoint to, QRgb colour, int slack, int tolerance)
{
    // For a segment that is not horizontal only from's x is used, so both ends must share it.
    const bool horizontal = from.y() == to.y();
    const int start = horizontal ? qMin(from.x(), to.x()) : qMin(from.y(), to.y());
    const int end = horizontal ? qMax(from.x(), to.x()) : qMax(from.y(), to.y());
    int covered = 0;
    for (int along = start; along <= end; ++along) {
        const QRect across = horizontal ? QRect(along, from.y() - slack, 1, 2 * slack + 1)
                                        : QRect(from.x() - slack, along, 2 * slack + 1, 1);
        // One matching pixel in the strip covers this position; slack 2 makes the strip 5 pixels
        // wide.
        covered += count(image, across, colour, tolerance) > 0;
    }
    return double(covered) / (end - start + 1);
}

double downwardShare(const QImage &image, const QRect &area, QRgb colour, int tolerance)
{
    // Dropping the last column and row keeps the neighbour at x + 1, y + 1 inside both image and
    // area.
    const QRect inside = area.intersected(image.rect()).adjusted(0, 0, -1, -1);
    int coloured = 0;
    int downward = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (!matches(image.pixel(x, y), colour, tolerance))
                continue;
            ++coloured;
            downward += matches(image.pixel(x + 1, y + 1), colour, tolerance);
        }
    }
    return coloured ? double(downward) / coloured : 0;
}

int brightestStretch(const QImage &image, int y, int left, int right)
{
    if (y < 0 || y >= image.height())
        return -1;
    left = qMax(left, 0);
    right = qMin(right, image.width() - 1);
    int brightest = 0;
    for (int x = left; x <= right; ++x)
        brightest = qMax(brightest, qGray(image.pixel(x, y)));
    int best = -1, bestLength = 0, start = -1;
    // The extra step past right closes a stretch that reaches the end; no pixel is read there.
    for (int x = left; x <= right + 1; ++x) {
        const bool bright = x <= right && qGray(image.pixel(x, y)) >= brightest - 8;
        if (bright && start < 0)
            start = x;
        if (!bright && start >= 0) {
            // Of equally long stretches the leftmost wins.
            if (x - start > bestLength) {
                bestLength = x - start;
                // Here x is one past the stretch: start 10 and x 15 give 12.
                best = (start + x - 1) / 2;
            }
            start = -1;
        }
    }
    return best;
}

} // namespace pixels
