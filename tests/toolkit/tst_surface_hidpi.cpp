// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The drawing surface on a screen with two device pixels to a pixel (CTest
// runs this with QT_SCALE_FACTOR=2): its backing image has the screen's
// resolution, and lines are drawn sharp at it rather than scaled up.

#include <toolkit/DrawingSurface.h>
#include <toolkit/Twips.h>

#include <QTest>

using namespace toolkit;

namespace {

const QColor White(255, 255, 255);
const QColor Red(255, 0, 0);

// The device pixels of `image` in `colour`.
QList<QPoint> pixelsIn(const QImage &image, const QColor &colour)
{
    QList<QPoint> found;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                found.append(QPoint(x, y));
    return found;
}

// Twips for a position in device pixels at ratio 2: 7.5 twips each.
QPointF devicePx(double x, double y)
{
    return pixelsToTwips(QPointF(x, y) / 2);
}

} // namespace

class TestSurfaceHiDpi : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_surface = std::make_unique<DrawingSurface>();
        m_surface->resize(100, 80);
        m_surface->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_surface.get()));
        QCOMPARE(m_surface->devicePixelRatio(), 2.0);
    }
    void cleanup() { m_surface.reset(); }

    void backingImageHasTheScreensResolution();
    void lineIsSharpAndOnePixelWide();
    void endsLandOnTheDevicePixelsThatHoldThem();
    void theSurfaceShowsTheImageUnscaled();

private:
    std::unique_ptr<DrawingSurface> m_surface;
};

void TestSurfaceHiDpi::backingImageHasTheScreensResolution()
{
    const QImage &strokes = m_surface->strokes();
    QCOMPARE(strokes.size(), QSize(200, 160));
    QCOMPARE(strokes.devicePixelRatio(), 2.0);
    QCOMPARE(strokes.deviceIndependentSize(), QSizeF(100, 80));
    QCOMPARE(m_surface->rendered().size(), QSize(200, 160));

    // Growing keeps the ratio and what is drawn.
    m_surface->drawLine(devicePx(4, 4), devicePx(4, 4), Red);
    m_surface->resize(120, 90);
    QCOMPARE(m_surface->strokes().size(), QSize(240, 180));
    QCOMPARE(m_surface->strokes().pixelColor(4, 4), Red);
}

void TestSurfaceHiDpi::lineIsSharpAndOnePixelWide()
{
    // Pixels 10 to 40 of row 10: device pixels 20 to 81 of rows 20 and 21.
    m_surface->drawLine(pixelsToTwips(QPointF(10, 10)), pixelsToTwips(QPointF(40, 10)), Red);
    const QImage &image = m_surface->strokes();
    const QList<QPoint> red = pixelsIn(image, Red);
    QCOMPARE(red.size(), 2 * 62);
    for (const QPoint &p : red) {
        QVERIFY2(p.y() == 20 || p.y() == 21, qPrintable(QStringLiteral("row %1").arg(p.y())));
        QVERIFY(p.x() >= 20 && p.x() <= 81);
    }
    // Nothing blended: every other pixel is the background.
    QCOMPARE(pixelsIn(image, White).size() + red.size(), qsizetype(image.width()) * image.height());
}

void TestSurfaceHiDpi::endsLandOnTheDevicePixelsThatHoldThem()
{
    // A dot at device pixel (3, 5), which lies in pixel (1, 2): scaled up, it
    // would cover device pixels 2 and 3 across and 4 and 5 down.
    m_surface->drawLine(devicePx(3.5, 5.2), devicePx(3.5, 5.2), Red);
    const QList<QPoint> expected { { 3, 5 }, { 4, 5 }, { 3, 6 }, { 4, 6 } };
    QList<QPoint> red = pixelsIn(m_surface->strokes(), Red);
    std::sort(red.begin(), red.end(), [](const QPoint &a, const QPoint &b) {
        return std::pair(a.y(), a.x()) < std::pair(b.y(), b.x());
    });
    QCOMPARE(red, expected);

    // A slanted line steps by device pixels: from device (0, 0) to (20, 10)
    // the rows change every two device columns, not every four.
    m_surface->setBackgroundColour(QColor(0, 0, 0));
    m_surface->setBackgroundColour(White);
    m_surface->drawLine(devicePx(0, 0), devicePx(20, 10), Red);
    const QImage &image = m_surface->strokes();
    int topRowAt3 = -1;
    for (int y = 0; y < 16 && topRowAt3 < 0; ++y)
        if (image.pixelColor(3, y) == Red)
            topRowAt3 = y;
    int topRowAt5 = -1;
    for (int y = 0; y < 16 && topRowAt5 < 0; ++y)
        if (image.pixelColor(5, y) == Red)
            topRowAt5 = y;
    QCOMPARE(topRowAt3, 1);
    QCOMPARE(topRowAt5, 2);
}

void TestSurfaceHiDpi::theSurfaceShowsTheImageUnscaled()
{
    m_surface->drawLine(devicePx(3.5, 5.2), devicePx(30, 5.2), Red);
    const QImage shown = m_surface->grab().toImage();
    QCOMPARE(shown.size(), QSize(200, 160));
    for (int y = 3; y < 9; ++y)
        for (int x = 0; x < 40; ++x)
            QCOMPARE(shown.pixelColor(x, y), m_surface->strokes().pixelColor(x, y));
}

QTEST_MAIN(TestSurfaceHiDpi)
#include "tst_surface_hidpi.moc"
