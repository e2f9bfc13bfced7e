// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "toolkit/DrawingSurface.h"

#include "toolkit/Elements.h"
#include "toolkit/Twips.h"

#include "Logging.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

namespace toolkit {

namespace {

    // A position in twips lands on the pixel that contains it: pixel i covers the
    // twips [15 i, 15 i + 15).
    QPoint twipsToPixel(const QPointF &twips)
    {
        return QPoint(
            int(std::floor(twipsToPixels(twips.x()))), int(std::floor(twipsToPixels(twips.y()))));
    }

    // The same at the device's resolution: `ratio` device pixels to a pixel.
    QPoint twipsToDevicePixel(const QPointF &twips, qreal ratio)
    {
        if (ratio == 1)
            return twipsToPixel(twips);
        return QPoint(int(std::floor(twipsToPixels(twips.x()) * ratio)),
            int(std::floor(twipsToPixels(twips.y()) * ratio)));
    }

    // An area in twips covers the pixels between its edges, each edge snapped to
    // the nearest pixel boundary, as widgets are placed.
    QRect twipsToPixelRect(const QRectF &twips)
    {
        const QRectF r = twips.normalized();
        const int left = twipsToWholePixels(r.left());
        const int top = twipsToWholePixels(r.top());
        const int right = twipsToWholePixels(r.right());
        const int bottom = twipsToWholePixels(r.bottom());
        return QRect(left, top, right - left, bottom - top);
    }

    qint16 buttonValue(Qt::MouseButton button)
    {
        switch (button) {
        case Qt::LeftButton:
            return 1;
        case Qt::RightButton:
            return 2;
        case Qt::MiddleButton:
            return 4;
        default:
            return 0;
        }
    }

    qint16 buttonBits(Qt::MouseButtons buttons)
    {
        qint16 bits = 0;
        if (buttons & Qt::LeftButton)
            bits |= 1;
        if (buttons & Qt::RightButton)
            bits |= 2;
        if (buttons & Qt::MiddleButton)
            bits |= 4;
        return bits;
    }

    qint16 shiftState(Qt::KeyboardModifiers modifiers)
    {
        qint16 state = 0;
        if (modifiers & Qt::ShiftModifier)
            state |= 1;
        if (modifiers & Qt::ControlModifier)
            state |= 2;
        if (modifiers & Qt::AltModifier)
            state |= 4;
        return state;
    }

} // namespace

class DrawingSurface::Private
{
public:
    // Grows the backing image to cover the widget at its device pixel ratio,
    // keeping what is drawn. Hidden widgets get no resize event until they are
    // shown, so everything that touches the image asks for this first. A new
    // ratio (the window went to another screen) makes a new image at that
    // ratio, with the old lines scaled onto it.
    void ensureSize(const QWidget *widget)
    {
        const qreal ratio = widget->devicePixelRatio();
        const QSize device = devicePixels(widget->size(), ratio);
        QSize wanted = device;
        if (!image.isNull()) {
            // Never smaller than what is drawn, so no line is lost.
            const QSizeF drawn = image.deviceIndependentSize();
            wanted = wanted.expandedTo(devicePixels(drawn, ratio));
            if (wanted == image.size() && image.devicePixelRatio() == ratio)
                return;
        }
        QImage grown(wanted.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
        if (grown.isNull()) {
            // Too large to allocate: keep what is drawn rather than lose it.
            qCWarning(lcToolkit) << "cannot allocate a drawing surface of" << wanted
                                 << "device pixels; it keeps" << image.size();
            return;
        }
        grown.setDevicePixelRatio(ratio);
        grown.fill(background);
        endLines();
        if (!image.isNull()) {
            QPainter painter(&grown);
            painter.drawImage(QPointF(0, 0), image); // at its own size, whatever its ratio
        }
        image = std::move(grown);
    }

    static QSize devicePixels(const QSizeF &logical, qreal ratio)
    {
        return QSize(int(std::ceil(logical.width() * ratio - 1e-9)),
            int(std::ceil(logical.height() * ratio - 1e-9)));
    }

    void paintElements(QPainter &painter, const QRect &area) const
    {
        for (const auto &[order, element] : elements) {
            if (!element->visible())
                continue;
            const QRect pixels = twipsToPixelRect(element->rect());
            if (!pixels.intersects(area))
                continue;
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, false);
            element->paint(painter, QRectF(pixels));
            painter.restore();
        }
    }

    // The painter that draws lines onto the image, kept open from one line to
    // the next: opening a painter on the image costs more than drawing a short
    // line, and lines come one per notification. It is closed whenever the
    // image is replaced, filled, drawn at another ratio, or shared with a copy
    // (an open painter would write into the copy's pixels too).
    QPainter &lines()
    {
        if (linePainter && !image.isDetached())
            endLines();
        if (!linePainter) {
            linePainter = std::make_unique<QPainter>(&image);
            linePainter->setRenderHint(QPainter::Antialiasing, false);
        }
        return *linePainter;
    }
    void endLines() { linePainter.reset(); }

    QColor background = Qt::white;
    QImage image; // never shrinks, so lines survive a shrink and regrow
    // After the image: it must close before the image goes.
    std::unique_ptr<QPainter> linePainter;
    // Bottom to top, keyed by the order of adding; the index finds an element
    // at once, so tearing down many participants does not take quadratic time.
    std::map<quint64, std::unique_ptr<Element>> elements;
    std::unordered_map<const Element *, quint64> orderOf;
    quint64 nextOrder = 0;
};

DrawingSurface::DrawingSurface(QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Private>())
{
    // The telepointer follows the mouse even with no button held.
    setMouseTracking(true);
    // paintEvent covers every pixel it is asked for.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

DrawingSurface::~DrawingSurface()
{
    for (const auto &[order, element] : d->elements)
        element->attach(nullptr);
}

void DrawingSurface::setBackgroundColour(const QColor &colour)
{
    if (colour == d->background)
        return;
    // Like a fresh sheet of another colour: what was drawn before is cleared.
    d->background = colour;
    d->endLines();
    if (!d->image.isNull())
        d->image.fill(colour);
    update();
}

QColor DrawingSurface::backgroundColour() const
{
    return d->background;
}

void DrawingSurface::drawLine(
    const QPointF &fromTwips, const QPointF &toTwips, const QColor &colour)
{
    d->ensureSize(this);
    const qreal ratio = d->image.devicePixelRatio();
    const QPoint from = twipsToDevicePixel(fromTwips, ratio);
    const QPoint to = twipsToDevicePixel(toTwips, ratio);
    // A line is one logical pixel wide, drawn at the device's resolution: a
    // square tip of that width swept along it, so that the line stays as wide
    // as on an ordinary screen and sharp on a dense one. The painter works in
    // device pixels, with the image's ratio set aside meanwhile.
    const int tip = std::max(1, int(std::lround(ratio)));
    QPen pen(colour, 0, Qt::SolidLine, Qt::SquareCap);
    pen.setCosmetic(true);
    if (ratio == 1) {
        // The usual screen: one pixel, drawn with the painter kept open.
        QPainter &painter = d->lines();
        painter.setPen(pen);
        if (from == to)
            painter.drawPoint(from);
        else
            painter.drawLine(from, to);
        update(QRect(from, to).normalized().adjusted(-1, -1, 1, 1));
        return;
    }
    d->endLines();
    d->image.setDevicePixelRatio(1);
    {
        QPainter painter(&d->image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(pen);
        for (int dy = 0; dy < tip; ++dy) {
            for (int dx = 0; dx < tip; ++dx) {
                const QPoint offset(dx, dy);
                // A line whose two ends meet, as at the start of a stroke, is one pixel.
                if (from == to)
                    painter.drawPoint(from + offset);
                else
                    painter.drawLine(from + offset, to + offset);
            }
        }
    }
    d->image.setDevicePixelRatio(ratio);
    const auto logical = [ratio](const QPoint &p) {
        return QPoint(int(std::floor(p.x() / ratio)), int(std::floor(p.y() / ratio)));
    };
    update(QRect(logical(from), logical(to)).normalized().adjusted(-1, -1, 1, 1));
}

const QImage &DrawingSurface::strokes() const
{
    d->ensureSize(this);
    return d->image;
}

QImage DrawingSurface::rendered() const
{
    d->ensureSize(this);
    const qreal ratio = d->image.devicePixelRatio();
    QImage out = d->image.copy(QRect(QPoint(0, 0), Private::devicePixels(size(), ratio)));
    QPainter painter(&out);
    d->paintElements(painter, out.rect());
    return out;
}

void DrawingSurface::addElement(Element *element)
{
    if (!element)
        return;
    const quint64 order = d->nextOrder++;
    d->elements.emplace(order, element);
    d->orderOf.emplace(element, order);
    element->attach(this);
    if (element->visible())
        elementChanged(element->rect(), element->rect());
}

void DrawingSurface::removeElement(Element *element)
{
    const auto it = d->orderOf.find(element);
    if (it == d->orderOf.end())
        return;
    const bool wasVisible = element->visible();
    const QRectF area = element->rect();
    element->attach(nullptr);
    d->elements.erase(it->second);
    d->orderOf.erase(it);
    if (wasVisible)
        elementChanged(area, area);
}

void DrawingSurface::elementChanged(const QRectF &oldTwips, const QRectF &newTwips)
{
    // A pixel of margin takes in the rounding of the edges.
    update(twipsToPixelRect(oldTwips).adjusted(-1, -1, 1, 1));
    update(twipsToPixelRect(newTwips).adjusted(-1, -1, 1, 1));
}

void DrawingSurface::paintEvent(QPaintEvent *event)
{
    d->ensureSize(this);
    QPainter painter(this);
    const QRect area = event->rect();
    // The source is in the image's device pixels.
    const qreal ratio = d->image.devicePixelRatio();
    // While the line painter is open on the image, any copy of it is a deep
    // one; a view of its pixels is not, so that is what gets drawn.
    const QImage &image = d->image;
    const QImage source = d->linePainter ? QImage(image.constBits(), image.width(),
                                               image.height(), image.bytesPerLine(), image.format())
                                         : image;
    painter.drawImage(QRectF(area), source,
        QRectF(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio));
    d->paintElements(painter, area);
}

void DrawingSurface::resizeEvent(QResizeEvent *event)
{
    d->ensureSize(this);
    QWidget::resizeEvent(event);
}

void DrawingSurface::mousePressEvent(QMouseEvent *event)
{
    // Only the button that went down counts, whatever else is held.
    const qint16 button = buttonValue(event->button());
    if (button == 0)
        return QWidget::mousePressEvent(event);
    const QPointF twips = pixelsToTwips(event->position());
    Q_EMIT mouseDown(button, shiftState(event->modifiers()), float(twips.x()), float(twips.y()));
}

void DrawingSurface::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF twips = pixelsToTwips(event->position());
    Q_EMIT mouseMove(buttonBits(event->buttons()), shiftState(event->modifiers()), float(twips.x()),
        float(twips.y()));
}

void DrawingSurface::mouseReleaseEvent(QMouseEvent *event)
{
    const qint16 button = buttonValue(event->button());
    if (button == 0)
        return QWidget::mouseReleaseEvent(event);
    const QPointF twips = pixelsToTwips(event->position());
    Q_EMIT mouseUp(button, shiftState(event->modifiers()), float(twips.x()), float(twips.y()));
}

} // namespace toolkit
