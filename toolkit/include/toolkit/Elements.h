// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "toolkit/ToolkitError.h"
#include "toolkit/toolkit_export.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <map>
#include <memory>

namespace toolkit {

class DrawingSurface;

// A lightweight element drawn on a DrawingSurface, above its lines.
// Placement is in twips from the surface's top-left corner.
class TOOLKIT_EXPORT Element
{
public:
    virtual ~Element();

    float left() const { return float(m_rect.left()); }
    float top() const { return float(m_rect.top()); }
    float width() const { return float(m_rect.width()); }
    float height() const { return float(m_rect.height()); }
    void setLeft(float twips);
    void setTop(float twips);
    void setWidth(float twips);
    void setHeight(float twips);
    QRectF rect() const { return m_rect; }

    bool visible() const { return m_visible; }
    void setVisible(bool visible);

    // A hidden copy with the same appearance and placement, not yet on a surface.
    virtual std::unique_ptr<Element> clone() const = 0;
    // Paints the element at `pixelRect` (its placement mapped to pixels).
    virtual void paint(class QPainter &painter, const QRectF &pixelRect) const = 0;

    void attach(DrawingSurface *surface) { m_surface = surface; }
    DrawingSurface *surface() const { return m_surface; }

protected:
    Element() = default;
    Element(const Element &other);
    void changed(); // tells the surface to repaint the element's area
    void setRect(const QRectF &rect);

private:
    QRectF m_rect;
    bool m_visible = true;
    DrawingSurface *m_surface = nullptr;
};

// Fill patterns by their usual numbering.
enum class FillStyle : int {
    Solid = 0,
    Transparent = 1,
    Horizontal = 2,
    Vertical = 3,
    UpwardDiagonal = 4,
    DownwardDiagonal = 5,
    Cross = 6,
    DiagonalCross = 7,
};

enum class BorderStyle { Solid, DashDotDot };

// A rectangle or circle with a border, a background colour that is opaque or
// transparent, and a fill colour with a fill pattern drawn over the background.
class TOOLKIT_EXPORT ShapeElement : public Element
{
public:
    enum class Kind { Rectangle, Circle };

    explicit ShapeElement(Kind kind = Kind::Rectangle);

    Kind kind() const { return m_kind; }
    QColor borderColour() const { return m_borderColour; }
    void setBorderColour(const QColor &c);
    int borderWidth() const { return m_borderWidth; } // pixels
    void setBorderWidth(int pixels);
    BorderStyle borderStyle() const { return m_borderStyle; }
    void setBorderStyle(BorderStyle s);
    bool backgroundOpaque() const { return m_backgroundOpaque; }
    void setBackgroundOpaque(bool opaque);
    QColor backgroundColour() const { return m_backgroundColour; }
    void setBackgroundColour(const QColor &c);
    QColor fillColour() const { return m_fillColour; }
    void setFillColour(const QColor &c);
    FillStyle fillStyle() const { return m_fillStyle; }
    void setFillStyle(FillStyle s);

    std::unique_ptr<Element> clone() const override;
    void paint(QPainter &painter, const QRectF &pixelRect) const override;

private:
    Kind m_kind;
    QColor m_borderColour = Qt::black;
    int m_borderWidth = 1;
    BorderStyle m_borderStyle = BorderStyle::Solid;
    bool m_backgroundOpaque = false;
    QColor m_backgroundColour = Qt::white;
    QColor m_fillColour = Qt::black;
    FillStyle m_fillStyle = FillStyle::Transparent;
};

// An image loaded from a picture file, shown at its natural size.
class TOOLKIT_EXPORT ImageElement : public Element
{
public:
    ImageElement() = default;

    // Limits on what a picture file may cost, since its name may come from
    // another participant.
    static constexpr qint64 MaxFileBytes = 32ll << 20;
    static constexpr int MaxImagePixels = 16 * 1024 * 1024;

    // Loads `fileName` and takes the picture's natural size in twips: its
    // pixels at 96 dpi (15 twips a pixel), whatever resolution the file
    // records. Only a regular file of sane size is opened, never a pipe,
    // device or directory, so loading cannot hang. Throws ToolkitError when it cannot
    // be loaded; the element then keeps its picture and size.
    void load(const QString &fileName);
    bool hasPicture() const { return !m_image.isNull(); }
    const QImage &image() const { return m_image; }

    std::unique_ptr<Element> clone() const override;
    void paint(QPainter &painter, const QRectF &pixelRect) const override;

private:
    QImage m_image;
};

// An element array: element 0 is the template, created with the array and
// never destroyed; elements 1 and up are created at run time as hidden
// copies of element 0 (appearance and placement) and destroyed again.
template<typename T>
class ElementArray
{
public:
    ElementArray(DrawingSurface *surface, const QString &name, std::unique_ptr<T> templ);
    ~ElementArray();

    const QString &name() const { return m_name; }
    bool exists(int index) const { return m_elements.count(index) != 0; }
    // Throws ToolkitError when the element does not exist.
    T &operator[](int index) const;
    // Throws ToolkitError when the element already exists or the index is negative.
    T &create(int index);
    // Throws ToolkitError for element 0 or an element that does not exist.
    void destroy(int index);
    int count() const { return int(m_elements.size()); }

private:
    QPointer<DrawingSurface> m_surface; // may go before the array does
    QString m_name;
    std::map<int, T *> m_elements; // owned by the surface
};

} // namespace toolkit

#include "toolkit/ElementArray_impl.h"
