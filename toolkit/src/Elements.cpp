// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "toolkit/Elements.h"

#include "toolkit/DrawingSurface.h"
#include "toolkit/Twips.h"

#include "Logging.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace toolkit {

// --- Element -------------------------------------------------------------

Element::~Element() = default;

// A copy starts hidden and on no surface; its owner places it.
Element::Element(const Element &other)
    : m_rect(other.m_rect)
    , m_visible(false)
{
}

void Element::setLeft(float twips)
{
    setRect(QRectF(twips, m_rect.top(), m_rect.width(), m_rect.height()));
}

void Element::setTop(float twips)
{
    setRect(QRectF(m_rect.left(), twips, m_rect.width(), m_rect.height()));
}

void Element::setWidth(float twips)
{
    setRect(QRectF(m_rect.left(), m_rect.top(), twips, m_rect.height()));
}

void Element::setHeight(float twips)
{
    setRect(QRectF(m_rect.left(), m_rect.top(), m_rect.width(), twips));
}

void Element::setVisible(bool visible)
{
    if (visible == m_visible)
        return;
    m_visible = visible;
    if (m_surface)
        m_surface->elementChanged(m_rect, m_rect);
}

void Element::changed()
{
    if (m_visible && m_surface)
        m_surface->elementChanged(m_rect, m_rect);
}

void Element::setRect(const QRectF &rect)
{
    if (rect == m_rect)
        return;
    const QRectF old = m_rect;
    m_rect = rect;
    if (m_visible && m_surface)
        m_surface->elementChanged(old, m_rect);
}

// --- ShapeElement --------------------------------------------------------

namespace {

    Qt::BrushStyle brushStyle(FillStyle style)
    {
        switch (style) {
        case FillStyle::Solid:
            return Qt::SolidPattern;
        case FillStyle::Transparent:
            return Qt::NoBrush;
        case FillStyle::Horizontal:
            return Qt::HorPattern;
        case FillStyle::Vertical:
            return Qt::VerPattern;
        case FillStyle::UpwardDiagonal: // bottom left to top right
            return Qt::BDiagPattern;
        case FillStyle::DownwardDiagonal: // top left to bottom right
            return Qt::FDiagPattern;
        case FillStyle::Cross:
            return Qt::CrossPattern;
        case FillStyle::DiagonalCross:
            return Qt::DiagCrossPattern;
        }
        return Qt::NoBrush; // a value outside the enumeration fills nothing
    }

} // namespace

ShapeElement::ShapeElement(Kind kind)
    : m_kind(kind)
{
}

void ShapeElement::setBorderColour(const QColor &c)
{
    m_borderColour = c;
    changed();
}

void ShapeElement::setBorderWidth(int pixels)
{
    m_borderWidth = pixels;
    changed();
}

void ShapeElement::setBorderStyle(BorderStyle s)
{
    m_borderStyle = s;
    changed();
}

void ShapeElement::setBackgroundOpaque(bool opaque)
{
    m_backgroundOpaque = opaque;
    changed();
}

void ShapeElement::setBackgroundColour(const QColor &c)
{
    m_backgroundColour = c;
    changed();
}

void ShapeElement::setFillColour(const QColor &c)
{
    m_fillColour = c;
    changed();
}

void ShapeElement::setFillStyle(FillStyle s)
{
    m_fillStyle = s;
    changed();
}

std::unique_ptr<Element> ShapeElement::clone() const
{
    return std::unique_ptr<Element>(new ShapeElement(*this));
}

// Painted in three layers: the background (when opaque), the fill pattern in
// the fill colour over it, and the border, which lies inside the shape's area.
void ShapeElement::paint(QPainter &painter, const QRectF &pixelRect) const
{
    if (pixelRect.isEmpty())
        return;
    const auto drawShape = [&](const QRectF &r) {
        if (m_kind == Kind::Circle)
            painter.drawEllipse(r);
        else
            painter.drawRect(r);
    };

    // The border runs along this outline, inside the shape's area. A circle
    // is filled within it too, or its interior would bleed past the border.
    const qreal w = qMax(m_borderWidth, 1);
    const QRectF outline = pixelRect.adjusted(w / 2, w / 2, -w / 2, -w / 2);
    const QRectF interior = m_kind == Kind::Circle ? outline : pixelRect;

    painter.setPen(Qt::NoPen);
    // Patterns start at the shape's corner, so a shape looks the same wherever it stands.
    painter.setBrushOrigin(pixelRect.topLeft());
    if (m_backgroundOpaque) {
        painter.setBrush(m_backgroundColour);
        drawShape(interior);
    }
    const Qt::BrushStyle pattern = brushStyle(m_fillStyle);
    if (pattern != Qt::NoBrush) {
        painter.setBrush(QBrush(m_fillColour, pattern));
        drawShape(interior);
    }

    if (m_borderWidth <= 0)
        return;
    QPen pen(m_borderColour, w,
        m_borderStyle == BorderStyle::DashDotDot ? Qt::DashDotDotLine : Qt::SolidLine, Qt::FlatCap,
        Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    drawShape(outline);
}

// --- ImageElement --------------------------------------------------------

namespace {

    [[noreturn]] void refuse(const QString &fileName, const char *reason)
    {
        qCDebug(lcToolkit) << "picture" << fileName << "refused:" << reason;
        throw ToolkitError(QStringLiteral("Cannot load the picture \"%1\": %2")
                               .arg(fileName, QLatin1String(reason)));
    }

    // Reads the whole of a regular file of at most `limit` bytes. The file is
    // opened without blocking and checked again once open, so that a name that
    // turns into a pipe or a device after the first look can never hang the UI.
    QByteArray readRegularFile(const QString &fileName, qint64 limit)
    {
        const QByteArray path = QFile::encodeName(fileName);
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            refuse(fileName, errno == ENOENT ? "no such file." : "cannot be opened.");
        struct Closer
        {
            int fd;
            ~Closer() { ::close(fd); }
        } closer { fd };

        struct stat status;
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
            refuse(fileName, "not a regular file.");
        if (status.st_size > limit)
            refuse(fileName, "too large.");

        QByteArray bytes;
        bytes.resize(qsizetype(status.st_size));
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                refuse(fileName, "cannot be read.");
            if (n == 0)
                break; // the file shrank meanwhile
            done += n;
        }
        bytes.truncate(done);
        return bytes;
    }

} // namespace

void ImageElement::load(const QString &fileName)
{
    // First look, for a clear answer; readRegularFile checks again on the open file.
    const QFileInfo info(fileName);
    if (fileName.isEmpty() || !info.exists())
        refuse(fileName, "no such file.");
    // isFile() follows symbolic links, so a link to a device or a pipe is refused too.
    if (!info.isFile())
        refuse(fileName, "not a regular file.");
    if (info.size() > MaxFileBytes)
        refuse(fileName, "too large.");

    QByteArray bytes = readRegularFile(fileName, MaxFileBytes);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The decoder may not allocate more than the largest picture we accept
    // needs, at up to eight bytes a pixel, whatever the header claims.
    reader.setAllocationLimit(int((qint64(MaxImagePixels) * 8 >> 20) + 1));
    if (!reader.canRead())
        refuse(fileName, "not a picture in a known format.");
    const QSize claimed = reader.size();
    if (claimed.isValid() && qint64(claimed.width()) * claimed.height() > MaxImagePixels)
        refuse(fileName, "too large.");

    QImage image = reader.read();
    if (image.isNull())
        refuse(fileName, "not a picture in a known format.");
    if (qint64(image.width()) * image.height() > MaxImagePixels)
        refuse(fileName, "too large.");

    // The natural size is the pixel size at 96 dpi; the file's own resolution
    // is ignored, so a picture shows as many pixels wide as it has.
    m_image = std::move(image);
    const QRectF old = rect();
    const QRectF natural(
        old.left(), old.top(), pixelsToTwips(m_image.width()), pixelsToTwips(m_image.height()));
    if (natural == old)
        changed(); // same size, new picture
    else
        setRect(natural);
}

std::unique_ptr<Element> ImageElement::clone() const
{
    return std::unique_ptr<Element>(new ImageElement(*this));
}

// Shown at its natural size from the element's corner, never stretched; an
// element smaller than the picture shows its top-left part.
void ImageElement::paint(QPainter &painter, const QRectF &pixelRect) const
{
    if (m_image.isNull() || pixelRect.isEmpty())
        return;
    const QRectF source(0, 0, qMin<qreal>(pixelRect.width(), m_image.width()),
        qMin<qreal>(pixelRect.height(), m_image.height()));
    painter.drawImage(QRectF(pixelRect.topLeft(), source.size()), m_image, source);
}

} // namespace toolkit
