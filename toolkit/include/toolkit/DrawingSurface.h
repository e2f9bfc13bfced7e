// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "toolkit/toolkit_export.h"

#include <QColor>
#include <QImage>
#include <QWidget>
#include <memory>
#include <vector>

namespace toolkit {

class Element;

// A child drawing surface that keeps what is drawn on it (a backing image),
// draws straight lines between points given in twips, and reports the mouse
// with positions in floating-point twips.
//
// Button values: 1 left, 2 right, 4 middle. On mouseDown and mouseUp the value
// names the one button; on mouseMove it is the set of buttons held, as bits.
// Shift state: 1 shift, 2 control, 4 alt.
//
// Elements (shapes, images) placed on the surface are drawn above the lines.
class TOOLKIT_EXPORT DrawingSurface : public QWidget
{
    Q_OBJECT
public:
    explicit DrawingSurface(QWidget *parent = nullptr);
    ~DrawingSurface() override;

    // A new colour clears the surface to it, like a fresh sheet; set it before drawing.
    void setBackgroundColour(const QColor &colour);
    QColor backgroundColour() const;

    // Draws a thin solid line onto the backing image and repaints only the part that changed.
    // Each end lands on the pixel that holds it (pixel i covers twips [15 i, 15 i + 15));
    // both ends are drawn, and a line whose ends meet is one pixel. On a screen
    // with a device pixel ratio the line keeps that width and is drawn at the
    // device's resolution: its ends land on the device pixels that hold them.
    void drawLine(const QPointF &fromTwips, const QPointF &toTwips, const QColor &colour);
    // The lines drawn so far, without elements, at the surface's device pixel
    // ratio (the image's devicePixelRatio()): at least the surface's size in
    // device pixels (it grows with the surface and never shrinks, so no line is lost).
    const QImage &strokes() const;
    // What the surface shows: lines with the visible elements on top, at the
    // surface's device pixel ratio.
    QImage rendered() const;

    // Elements are owned by the surface; painted in the order they were added.
    // removeElement deletes the element; one that belongs to an ElementArray
    // goes through the array's destroy() instead.
    void addElement(Element *element);
    void removeElement(Element *element);
    // Called by an element whose appearance or placement changed; rect in twips.
    void elementChanged(const QRectF &oldTwips, const QRectF &newTwips);

Q_SIGNALS:
    void mouseDown(qint16 button, qint16 shift, float x, float y);
    void mouseMove(qint16 buttons, qint16 shift, float x, float y);
    void mouseUp(qint16 button, qint16 shift, float x, float y);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace toolkit
