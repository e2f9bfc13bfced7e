// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The drawing surface: the twips mapping, lines that stay, partial repaints
// and the mouse reported as button values and twips.

#include <toolkit/DrawingSurface.h>
#include <toolkit/Elements.h>
#include <toolkit/SystemColours.h>
#include <toolkit/Twips.h>

#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

using namespace toolkit;

namespace {

// White is what a surface shows where nothing was drawn, unless the test sets another background.
const QColor White(255, 255, 255);
const QColor Red(255, 0, 0);
const QColor Blue(0, 0, 255);

// Records the areas it was asked to repaint.
class RecordingSurface : public DrawingSurface
{
public:
    // Grows with every paint event. A test empties it before the step it wants to measure.
    QRegion painted;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        painted += event->region();
        // Still hands the event on, so the surface is drawn as usual.
        DrawingSurface::paintEvent(event);
    }
};

// Lets tests give line ends in pixels: px(10, 20) is (150, 300) in twips.
QPointF px(double x, double y)
{
    return pixelsToTwips(QPointF(x, y));
}

// Delivers the event directly and returns once it is handled, so the widget need not be shown. The
// button argument is the one that caused the event; buttons are those held down after it.
void sendMouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButton button,
    Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, buttons, modifiers);
    QCoreApplication::sendEvent(w, &event);
}

} // namespace

// Lines are checked by three routes: strokes() holds the lines alone, rendered() adds the
// elements, and grab() goes through paintEvent. Where a test uses more than one, it checks that
// the routes agree, or differ only by the elements.
class TestSurface : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void twipsMapping_data();
    void twipsMapping();
    void systemColours();
    void linePixels();
    void linesSurviveResizeAndRepaint();
    void copiesKeepTheirPixels();
    void linesLieBeneathElements();
    void repaintsOnlyWhatChanged();
    void mouseButtons_data();
    void mouseButtons();
    void mouseMoveReportsHeldButtons();
    void mousePositionInFractionalTwips();
};

void TestSurface::twipsMapping_data()
{
    QTest::addColumn<double>("twips");
    QTest::addColumn<double>("pixels");
    QTest::addColumn<int>("wholePixels");
    QTest::newRow("one pixel") << 15.0 << 1.0 << 1;
    QTest::newRow("one inch") << 1440.0 << 96.0 << 96;
    // The pixels column keeps the fraction, 1333.33, while the last column is rounded to 1333.
    QTest::newRow("workspace") << 20000.0 << 20000.0 / 15 << 1333;
    QTest::newRow("negative workspace") << -20000.0 << -20000.0 / 15 << -1333;
    QTest::newRow("rounds down") << 7.0 << 7.0 / 15 << 0;
    QTest::newRow("rounds up") << 8.0 << 8.0 / 15 << 1;
}

void TestSurface::twipsMapping()
{
    QFETCH(double, twips);
    QFETCH(double, pixels);
    QFETCH(int, wholePixels);
    QCOMPARE(twipsToPixels(twips), pixels);
    QCOMPARE(pixelsToTwips(pixels), twips);
    QCOMPARE(twipsToWholePixels(twips), wholePixels);
    // Position and size are scaled alike: a width of 1440 becomes 96 and a height of 15 becomes 1.
    QCOMPARE(twipsToPixels(QRectF(twips, 0, 1440, 15)), QRectF(pixels, 0, 96, 1));
}

void TestSurface::systemColours()
{
    // The title bar text is a fixed white, while the window text follows the application's
    // palette.
    QCOMPARE(titleBarText(), White);
    QCOMPARE(windowText(), QGuiApplication::palette().color(QPalette::WindowText));
}

void TestSurface::linePixels()
{
    DrawingSurface surface;
    surface.resize(60, 40);
    surface.drawLine(px(10, 20), px(40, 20), Red); // horizontal
    surface.drawLine(px(5, 5), px(8, 8), Blue); // diagonal
    surface.drawLine(px(50, 30), px(50, 30), Red); // both ends meet: one pixel
    // 14.9 twips is 0.99 of a pixel. Line ends belong to the pixel they fall in and are not
    // rounded to the nearest, so this must not ink pixel 1.
    surface.drawLine(QPointF(14.9, 0), QPointF(0, 0), Blue); // within pixel 0

    // There are no elements here, so both images must show the same.
    for (const QImage &image : { surface.strokes(), surface.rendered() }) {
        QCOMPARE(image.size(), QSize(60, 40));
        // Both ends are inked: 10 to 40 is 31 pixels. The neighbours checked next show that the
        // line is one pixel thick and does not run over.
        for (int x = 10; x <= 40; ++x)
            QCOMPARE(image.pixelColor(x, 20), Red);
        QCOMPARE(image.pixelColor(9, 20), White);
        QCOMPARE(image.pixelColor(41, 20), White);
        QCOMPARE(image.pixelColor(25, 19), White);
        QCOMPARE(image.pixelColor(25, 21), White);
        for (int i = 5; i <= 8; ++i)
            QCOMPARE(image.pixelColor(i, i), Blue);
        QCOMPARE(image.pixelColor(9, 9), White);
        QCOMPARE(image.pixelColor(50, 30), Red);
        QCOMPARE(image.pixelColor(51, 30), White);
        QCOMPARE(image.pixelColor(0, 0), Blue);
        QCOMPARE(image.pixelColor(1, 0), White);
    }
}

void TestSurface::linesSurviveResizeAndRepaint()
{
    DrawingSurface surface;
    // Set before drawing, because a new background clears the lines drawn so far.
    surface.setBackgroundColour(Blue);
    surface.resize(50, 50);
    surface.drawLine(px(0, 40), px(49, 40), Red);

    // Shrinking hides the line's end, growing again brings it back.
    surface.resize(20, 20);
    surface.show();
    QVERIFY(QTest::qWaitForWindowExposed(&surface));
    surface.resize(100, 80);
    // The window system may apply the new size later, so the test waits for it.
    QTRY_COMPARE(surface.size(), QSize(100, 80));

    const QImage shown = surface.grab().toImage(); // through paintEvent
    for (const QImage &image : { surface.strokes(), surface.rendered(), shown }) {
        // The images may be larger than the surface, so only a lower bound is checked.
        QVERIFY(image.width() >= 100 && image.height() >= 80);
        QCOMPARE(image.pixelColor(0, 40), Red);
        QCOMPARE(image.pixelColor(49, 40), Red);
        QCOMPARE(image.pixelColor(50, 40), Blue); // new area takes the background
        QCOMPARE(image.pixelColor(99, 79), Blue);
        QCOMPARE(image.pixelColor(10, 10), Blue);
    }
    // A repaint does not wipe what was drawn.
    surface.repaint();
    QCOMPARE(surface.grab().toImage().pixelColor(30, 40), Red);
}

// Lines go onto the image through a painter that stays open between them; a
// copy taken in between, a repaint, a growth or a new background must not
// see later lines, nor lose them.
void TestSurface::copiesKeepTheirPixels()
{
    DrawingSurface surface;
    surface.resize(40, 30);
    surface.show();
    QVERIFY(QTest::qWaitForWindowExposed(&surface));
    surface.drawLine(px(2, 2), px(12, 2), Red);
    const QImage before = surface.strokes(); // a copy, while lines are being drawn
    // QImage shares its pixels between copies until one is written to. Without a detach before
    // this line, it would appear in the copy taken above.
    surface.drawLine(px(2, 10), px(12, 10), Blue);
    QCOMPARE(before.pixelColor(5, 2), Red);
    QCOMPARE(before.pixelColor(5, 10), White);
    QCOMPARE(surface.strokes().pixelColor(5, 10), Blue);

    // Shown through paintEvent between lines, and the line after it too.
    QCOMPARE(surface.grab().toImage().pixelColor(5, 10), Blue);
    surface.drawLine(px(2, 20), px(12, 20), Red);
    QCOMPARE(surface.grab().toImage().pixelColor(5, 20), Red);
    QCOMPARE(before.pixelColor(5, 20), White);

    // Growing replaces the image: lines before and after it stay.
    surface.resize(80, 60);
    // Waits for the new size, because the next line lies beyond the old 40 by 30 area.
    QTRY_COMPARE(surface.size(), QSize(80, 60));
    surface.drawLine(px(60, 50), px(70, 50), Blue);
    const QImage grown = surface.strokes();
    QCOMPARE(grown.pixelColor(5, 20), Red);
    QCOMPARE(grown.pixelColor(65, 50), Blue);

    // A new background is a fresh sheet; the next line is drawn on it.
    surface.setBackgroundColour(Blue);
    surface.drawLine(px(2, 2), px(12, 2), Red);
    QCOMPARE(surface.strokes().pixelColor(5, 2), Red);
    // The red line drawn here earlier is gone and the new background shows.
    QCOMPARE(surface.strokes().pixelColor(5, 20), Blue);
    // The copy taken before the background changed still has its own lines.
    QCOMPARE(grown.pixelColor(5, 2), Red);
    QCOMPARE(grown.pixelColor(65, 50), Blue);
}

void TestSurface::linesLieBeneathElements()
{
    DrawingSurface surface;
    surface.resize(40, 40);
    auto *cover = new ShapeElement(ShapeElement::Kind::Rectangle);
    cover->setLeft(pixelsToTwips(10));
    cover->setTop(pixelsToTwips(10));
    cover->setWidth(pixelsToTwips(10));
    cover->setHeight(pixelsToTwips(10));
    cover->setBorderWidth(0);
    cover->setBackgroundOpaque(true);
    cover->setBackgroundColour(Blue);
    surface.addElement(cover);
    // Drawn after the element was placed, and still beneath it.
    surface.drawLine(px(0, 15), px(39, 15), Red);

    // The shape covers columns 10 to 19, so column 15 is under it while 5 and 25 are to either
    // side.
    QImage image = surface.rendered();
    QCOMPARE(image.pixelColor(5, 15), Red);
    QCOMPARE(image.pixelColor(15, 15), Blue);
    QCOMPARE(image.pixelColor(25, 15), Red);
    // The line is whole in strokes(): elements are laid over it when rendering and do not erase
    // it.
    QCOMPARE(surface.strokes().pixelColor(15, 15), Red);
    QCOMPARE(surface.grab().toImage().pixelColor(15, 15), Blue);

    // A transparent shape lets the line show through.
    cover->setBackgroundOpaque(false);
    QCOMPARE(surface.rendered().pixelColor(15, 15), Red);

    // Hidden or removed, the element shows nothing.
    cover->setBackgroundOpaque(true);
    cover->setVisible(false);
    // Row 12 is clear of the line in row 15, so only the bare surface can show here.
    QCOMPARE(surface.rendered().pixelColor(12, 12), White);
    cover->setVisible(true);
    QCOMPARE(surface.rendered().pixelColor(12, 12), Blue);
    surface.removeElement(cover);
    QCOMPARE(surface.rendered().pixelColor(12, 12), White);
}

void TestSurface::repaintsOnlyWhatChanged()
{
    RecordingSurface surface;
    surface.resize(200, 200);
    auto *shape = new ShapeElement;
    shape->setWidth(pixelsToTwips(10));
    shape->setHeight(pixelsToTwips(10));
    surface.addElement(shape);
    surface.show();
    QVERIFY(QTest::qWaitForWindowExposed(&surface));
    // Showing the window paints all of it. That first paint must be over before the region is
    // emptied, or it would be counted as part of the next step.
    QTRY_VERIFY(!surface.painted.isEmpty());

    surface.painted = QRegion();
    surface.drawLine(px(50, 60), px(70, 65), Red);
    // Repaints arrive later through the event loop, so the test waits for one.
    QTRY_VERIFY(!surface.painted.isEmpty());
    // The line's box runs from (50, 60) to (70, 65), and one pixel is added on every side. A QRect
    // made from two points includes both.
    QCOMPARE(surface.painted.boundingRect(), QRect(QPoint(49, 59), QPoint(71, 66)));

    // Moving an element repaints where it was and where it is now.
    surface.painted = QRegion();
    // Between these two calls the shape is at (100, 0), so that area may be repainted as well and
    // nothing is claimed about it.
    shape->setLeft(pixelsToTwips(100));
    shape->setTop(pixelsToTwips(150));
    QTRY_VERIFY(!surface.painted.isEmpty());
    QVERIFY(surface.painted.contains(QRect(0, 0, 10, 10)));
    QVERIFY(surface.painted.contains(QRect(100, 150, 10, 10)));
    // This point lies between the old and new places, so one large box around both would contain
    // it. The next point lies beyond that box and would only be touched by a full repaint.
    QVERIFY(!surface.painted.contains(QPoint(50, 80)));
    QVERIFY(!surface.painted.contains(QPoint(150, 50)));
}

void TestSurface::mouseButtons_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("held"); // the other buttons already down
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("shift");
    // The buttons count as 1 for left, 2 for right and 4 for middle. Shift, control and alt use
    // the same three values in the last column.
    QTest::newRow("left") << int(Qt::LeftButton) << 0 << int(Qt::NoModifier) << 1 << 0;
    QTest::newRow("right") << int(Qt::RightButton) << 0 << int(Qt::NoModifier) << 2 << 0;
    QTest::newRow("middle") << int(Qt::MiddleButton) << 0 << int(Qt::NoModifier) << 4 << 0;
    // A press reports only the button that changed, so the right button held down adds nothing.
    QTest::newRow("left while right held")
        << int(Qt::LeftButton) << int(Qt::RightButton) << int(Qt::NoModifier) << 1 << 0;
    QTest::newRow("shift") << int(Qt::LeftButton) << 0 << int(Qt::ShiftModifier) << 1 << 1;
    QTest::newRow("control") << int(Qt::LeftButton) << 0 << int(Qt::ControlModifier) << 1 << 2;
    QTest::newRow("alt") << int(Qt::LeftButton) << 0 << int(Qt::AltModifier) << 1 << 4;
    // All three keys together give 1 + 2 + 4 = 7.
    QTest::newRow("shift control alt")
        << int(Qt::RightButton) << 0
        << int(Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier) << 2 << 7;
}

void TestSurface::mouseButtons()
{
    QFETCH(int, button);
    QFETCH(int, held);
    QFETCH(int, modifiers);
    QFETCH(int, value);
    QFETCH(int, shift);
    DrawingSurface surface;
    surface.resize(100, 100);
    QSignalSpy downs(&surface, &DrawingSurface::mouseDown);
    QSignalSpy ups(&surface, &DrawingSurface::mouseUp);
    const auto b = Qt::MouseButton(button);
    const auto mods = Qt::KeyboardModifiers(modifiers);

    // A button counts among the held ones during its own press but no longer during its release,
    // as Qt reports it.
    sendMouse(
        &surface, QEvent::MouseButtonPress, QPointF(10, 20), b, Qt::MouseButtons(held) | b, mods);
    sendMouse(
        &surface, QEvent::MouseButtonRelease, QPointF(30, 40), b, Qt::MouseButtons(held), mods);

    QCOMPARE(downs.count(), 1);
    // The arguments are two 16-bit numbers and two floats. At 15 twips per pixel, (10, 20) arrives
    // as 150 and 300.
    QCOMPARE(downs.at(0), (QVariantList { qint16(value), qint16(shift), 150.0f, 300.0f }));
    QCOMPARE(ups.count(), 1);
    QCOMPARE(ups.at(0), (QVariantList { qint16(value), qint16(shift), 450.0f, 600.0f }));
}

void TestSurface::mouseMoveReportsHeldButtons()
{
    DrawingSurface surface;
    surface.resize(100, 100);
    // Events sent directly arrive whether or not the widget tracks the mouse, so tracking is
    // checked separately at the end.
    QSignalSpy moves(&surface, &DrawingSurface::mouseMove);

    sendMouse(&surface, QEvent::MouseMove, QPointF(1, 2), Qt::NoButton, Qt::NoButton);
    sendMouse(&surface, QEvent::MouseMove, QPointF(3, 4), Qt::NoButton, Qt::LeftButton,
        Qt::ShiftModifier);
    sendMouse(&surface, QEvent::MouseMove, QPointF(5, 6), Qt::NoButton,
        Qt::LeftButton | Qt::RightButton | Qt::MiddleButton);
    sendMouse(&surface, QEvent::MouseMove, QPointF(7, 8), Qt::NoButton,
        Qt::RightButton | Qt::MiddleButton);

    QCOMPARE(moves.count(), 4);
    QCOMPARE(moves.at(0), (QVariantList { qint16(0), qint16(0), 15.0f, 30.0f }));
    QCOMPARE(moves.at(1), (QVariantList { qint16(1), qint16(1), 45.0f, 60.0f }));
    // A move reports every held button as a sum: all three give 1 + 2 + 4 = 7, and right with
    // middle gives 6.
    QCOMPARE(moves.at(2), (QVariantList { qint16(7), qint16(0), 75.0f, 90.0f }));
    QCOMPARE(moves.at(3), (QVariantList { qint16(6), qint16(0), 105.0f, 120.0f }));

    // Moves with no button held arrive at all only with mouse tracking.
    QVERIFY(surface.hasMouseTracking());
}

void TestSurface::mousePositionInFractionalTwips()
{
    DrawingSurface surface;
    surface.resize(100, 100);
    QSignalSpy downs(&surface, &DrawingSurface::mouseDown);
    sendMouse(
        &surface, QEvent::MouseButtonPress, QPointF(10.5, 2.25), Qt::LeftButton, Qt::LeftButton);
    QCOMPARE(downs.count(), 1);
    // The position is not cut to whole pixels first: 10.5 * 15 = 157.5 and 2.25 * 15 = 33.75, both
    // exact as floats.
    QCOMPARE(downs.at(0).at(2).toFloat(), 157.5f);
    QCOMPARE(downs.at(0).at(3).toFloat(), 33.75f);
}

// Supplies main for this program. The surfaces are widgets, so they need the application object it
// creates.
QTEST_MAIN(TestSurface)
#include "tst_surface.moc"
