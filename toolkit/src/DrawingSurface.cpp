#include "toolkit/DrawingSurface.h"

#include "toolkit/Elements.h"
#include "toolkit/Twips.h"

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
    // Grows the backing image to cover the widget, keeping what is drawn.
    // Hidden widgets get no resize event until they are shown, so everything
    // that touches the image asks for this first.
    void ensureSize(const QSize &widgetSize)
    {
        const QSize wanted = image.size().expandedTo(widgetSize);
        if (wanted == image.size() && !image.isNull())
            return;
        QImage grown(wanted.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
        if (grown.isNull())
            return; // too large to allocate: keep what is drawn rather than lose it
        grown.fill(background);
        if (!image.isNull()) {
            QPainter painter(&grown);
            painter.drawImage(0, 0, image);
        }
        image = std::move(grown);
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

    QColor background = Qt::white;
    QImage image; // never shrinks, so lines survive a shrink and regrow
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
    d->ensureSize(size());
    const QPoint from = twipsToPixel(fromTwips);
    const QPoint to = twipsToPixel(toTwips);
    {
        QPainter painter(&d->image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        QPen pen(colour, 0, Qt::SolidLine, Qt::SquareCap);
        pen.setCosmetic(true);
        painter.setPen(pen);
        // A line whose two ends meet, as at the start of a stroke, is one pixel.
        if (from == to)
            painter.drawPoint(from);
        else
            painter.drawLine(from, to);
    }
    update(QRect(from, to).normalized().adjusted(-1, -1, 1, 1));
}

const QImage &DrawingSurface::strokes() const
{
    d->ensureSize(size());
    return d->image;
}

QImage DrawingSurface::rendered() const
{
    d->ensureSize(size());
    QImage out = d->image.copy(rect());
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
    d->ensureSize(size());
    QPainter painter(this);
    const QRect area = event->rect();
    painter.drawImage(area.topLeft(), d->image, area);
    d->paintElements(painter, area);
}

void DrawingSurface::resizeEvent(QResizeEvent *event)
{
    d->ensureSize(size());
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
