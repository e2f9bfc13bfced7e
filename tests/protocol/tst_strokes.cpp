// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The workspace's picture at full size: segments recorded in order and
// rendered exactly as a canvas draws them on its surface, and the picture
// written to a file.

#include "toolkit/DrawingSurface.h"
#include "workspace/Strokes.h"

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>
#include <limits>

using workspace::Segment;

namespace {

// Records segments in twips, renders them to a picture and checks the pixels three ways: against
// fixed probes, against a canvas surface given the same lines, and against the file read back. The
// plain renderer is also the reference for the concurrent one, so the probe tests support the
// others. Each test builds its own recorder and temporary folder, so no state passes between them.
const QRgb Red = qRgb(255, 0, 0);
const QRgb Blue = qRgb(0, 0, 255);
const QRgb Green = qRgb(0, 255, 0);
const QRgb Yellow = qRgb(255, 255, 0);
const QRgb White = qRgb(255, 255, 255);

struct Probe
{
    QPoint pixel;
    QRgb colour;
};

// Colours pass through QColor::fromRgb, which ignores alpha, so what is recorded is opaque.
workspace::StrokeRecorder recorderOf(const QList<Segment> &segments)
{
    workspace::StrokeRecorder recorder;
    for (const Segment &s : segments)
        recorder.record(QPointF(s.x0, s.y0), QPointF(s.x1, s.y1), QColor::fromRgb(s.colour));
    return recorder;
}

// The same segments drawn by a canvas's own surface, at one pixel per pixel.
QImage drawnBySurface(const QList<Segment> &segments, const QSize &pixels)
{
    toolkit::DrawingSurface surface;
    surface.resize(pixels);
    surface.setBackgroundColour(workspace::workspaceBackground());
    for (const Segment &s : segments)
        surface.drawLine(QPointF(s.x0, s.y0), QPointF(s.x1, s.y1), QColor::fromRgb(s.colour));
    // QImage::copy returns exactly the requested size, so the later comparison depends on pixels
    // and not on how large the surface's image is.
    return surface.strokes().copy(QRect(QPoint(0, 0), pixels));
}

// Compares whole QRgb values, alpha included, so only opaque pixels match the constants above.
int countOf(const QImage &image, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == colour;
    return n;
}

} // namespace

// Test columns hold their values through Qt's metatypes. The macro has to stand at global scope,
// outside the namespace above.
Q_DECLARE_METATYPE(QList<Segment>)
Q_DECLARE_METATYPE(QList<Probe>)

class TestStrokes : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this slot first and skips the test functions if it fails, so a scaled screen
    // shows up as one wrong ratio and not as many wrong pixels.
    void initTestCase()
    {
        // The surface draws at the screen's resolution; the picture is one pixel a pixel.
        QVERIFY(qFuzzyCompare(qApp->devicePixelRatio(), 1.0));
    }

    void rendersAsACanvasDraws_data()
    {
        QTest::addColumn<QList<Segment>>("segments");
        QTest::addColumn<QList<Probe>>("probes");
        // Pixel i holds the twips [15 i, 15 i + 15).
        QTest::newRow("three colours")
            << QList<Segment> { { 150, 150, 450, 150, Red }, { 150, 300, 450, 300, Blue },
                   { 150, 450, 450, 450, Green } }
            << QList<Probe> { { { 10, 10 }, Red }, { { 30, 10 }, Red }, { { 31, 10 }, White },
                   { { 20, 20 }, Blue }, { { 20, 30 }, Green }, { { 20, 25 }, White } };
        QTest::newRow("a stroke start is one pixel")
            << QList<Segment> { { 3000, 1500, 3000, 1500, Blue } }
            << QList<Probe> { { { 200, 100 }, Blue }, { { 201, 100 }, White },
                   { { 199, 100 }, White }, { { 200, 101 }, White }, { { 200, 99 }, White } };
        // Positions are rounded down to a pixel, not to the nearest: 14.9 / 15 is 0.99 and gives
        // pixel 0, 29.99 / 15 is 1.99 and gives pixel 1, while exactly 15 gives pixel 1.
        QTest::newRow("ends on the pixels that hold them")
            << QList<Segment> { { 14.9f, 29.99f, 14.9f, 29.99f, Red },
                   { 15, 60, 15, 60, Green } }
            << QList<Probe> { { { 0, 1 }, Red }, { { 1, 4 }, Green }, { { 0, 2 }, White } };
        // Yellow runs down x = 750 / 15 = 50 over the red row 50, and green at row 1050 / 15 = 70
        // then covers yellow. Drawing in any other order would change a crossing.
        QTest::newRow("a later colour covers an earlier one")
            << QList<Segment> { { 0, 750, 1500, 750, Red }, { 750, 0, 750, 1500, Yellow },
                   { 0, 1050, 1500, 1050, Green } }
            << QList<Probe> { { { 50, 50 }, Yellow }, { { 40, 50 }, Red }, { { 50, 70 }, Green } };
        QTest::newRow("steep, shallow and backward lines")
            << QList<Segment> { { 9000, 9000, 9150, 12000, Blue }, { 12000, 3000, 3000, 3150, Red },
                   { 6000, 18000, 6000, 9000, Green } }
            << QList<Probe> { { { 600, 600 }, Blue }, { { 610, 800 }, Blue },
                   { { 200, 210 }, Red }, { { 400, 1200 }, Green }, { { 400, 600 }, Green } };
        // The last pixel is 1332. Red runs from pixel -200 to 200 and must be cut at 0, not
        // dropped; blue starts at 19950 / 15 = 1330 and runs off the right edge; green lies wholly
        // outside and leaves the corner white.
        QTest::newRow("beyond the workspace is cut off")
            << QList<Segment> { { -3000, 150, 3000, 150, Red }, { 19950, 19950, 40000, 19950, Blue },
                   { -500, -500, -100, -100, Green } }
            << QList<Probe> { { { 0, 10 }, Red }, { { 200, 10 }, Red }, { { 1330, 1330 }, Blue },
                   { { 1332, 1330 }, Blue }, { { 0, 0 }, White } };
    }
    // Pixel for pixel what a canvas's surface shows for the same segments, in
    // the drawers' colours on white, at the workspace's size.
    void rendersAsACanvasDraws()
    {
        QFETCH(QList<Segment>, segments);
        QFETCH(QList<Probe>, probes);
        const QImage picture = workspace::renderStrokes(recorderOf(segments));
        QCOMPARE(picture.size(), QSize(1333, 1333));
        // The probes are fixed expectations. The comparison with the surface below would still
        // pass if both drew the same wrong picture.
        for (const Probe &probe : probes)
            QVERIFY2(picture.pixel(probe.pixel) == probe.colour,
                qPrintable(QStringLiteral("pixel %1,%2 is %3")
                               .arg(probe.pixel.x())
                               .arg(probe.pixel.y())
                               .arg(QColor(picture.pixel(probe.pixel)).name())));
        const QImage canvas = drawnBySurface(segments, picture.size());
        // QImage treats images of different formats as unequal, so both sides are brought to one
        // format first.
        QCOMPARE(picture.convertToFormat(QImage::Format_RGB32),
            canvas.convertToFormat(QImage::Format_RGB32));
    }

    void emptyWorkspaceIsWhite()
    {
        const QImage picture = workspace::renderStrokes(workspace::StrokeRecorder());
        QCOMPARE(picture.size(), workspace::workspacePixels());
        QCOMPARE(countOf(picture, White), 1333 * 1333);
    }

    // A segment no canvas can draw leaves the rest of the picture as it is.
    void segmentsOutOfReachAreSkipped()
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        const float huge = std::numeric_limits<float>::max();
        // One bad coordinate at either end drops the whole segment: no red pixel may appear, not
        // even near the valid end at 150, 150.
        workspace::StrokeRecorder recorder = recorderOf({ { nan, 0, 150, 150, Red },
            { 0, inf, 150, 150, Red }, { 150, 150, 450, 150, Blue } });
        // These ends are finite, though far outside, so the line still has to show where it
        // crosses the picture, in row 15 / 15 = 1.
        recorder.record(QPointF(-huge, 15), QPointF(huge, 15), Green);
        const QImage picture = workspace::renderStrokes(recorder);
        QCOMPARE(countOf(picture, Red), 0);
        // Pixels 10 to 30 inclusive make 21, and the green row does not touch them.
        QCOMPARE(countOf(picture, Blue), 21);
        QVERIFY(countOf(picture, Green) > 0);
    }

    // Segments keep their order and their values across the recorder's blocks,
    // at about 20 bytes each.
    void recorderKeepsEverySegmentCompactly()
    {
        workspace::StrokeRecorder recorder;
        // Two full blocks and three segments in a third, so both block boundaries are crossed and
        // the last block is only partly filled.
        const qsizetype count = 2 * workspace::StrokeRecorder::BlockSize + 3;
        for (qsizetype i = 0; i < count; ++i)
            recorder.record(QPointF(i, 0.5), QPointF(-i, 1.25), QColor::fromRgb(QRgb(i)));
        QCOMPARE(recorder.size(), count);
        // The first segment, the two on either side of the first block boundary, and the last one
        // in the partial block.
        for (qsizetype i : { qsizetype(0), workspace::StrokeRecorder::BlockSize - 1,
                 workspace::StrokeRecorder::BlockSize, count - 1 }) {
            const Segment &s = recorder.at(i);
            QCOMPARE(s.x0, float(i));
            QCOMPARE(s.y0, 0.5f);
            QCOMPARE(s.x1, float(-i));
            QCOMPARE(s.y1, 1.25f);
            // QRgb(i) has no alpha for small i, but the recorder was given an opaque colour, so
            // the expected value takes the same conversion.
            QCOMPARE(s.colour, QColor::fromRgb(QRgb(i)).rgb());
        }
        qsizetype visited = 0;
        // Each segment's x0 is its index, so a run must start at the number of segments already
        // visited; a skipped, repeated or reordered run fails here.
        recorder.forEachRun([&](const Segment *first, qsizetype n) {
            QCOMPARE(first->x0, float(visited));
            visited += n;
        });
        QCOMPARE(visited, count);
        // Three blocks hold the count, at four floats and a 32-bit colour per segment; the extra
        // 1024 bytes leave room for bookkeeping.
        QVERIFY(recorder.memoryBytes() <= 3 * workspace::StrokeRecorder::BlockSize * 20 + 1024);
        recorder.clear();
        QVERIFY(recorder.isEmpty());
        // Clearing must give the blocks back, not just reset the count.
        QCOMPARE(recorder.memoryBytes(), qsizetype(0));
    }

    void concurrentRendererDrawsTheSame_data()
    {
        QTest::addColumn<int>("segments");
        QTest::addColumn<int>("updateEvery"); // 0: no update before finish
        QTest::newRow("nothing") << 0 << 0;
        QTest::newRow("all at the end") << 20000 << 0;
        // Updates come at i = 0, 997 and so on up to 19940, so the last 59 segments reach the
        // renderer only through finish.
        QTest::newRow("while recording") << 20000 << 997;
    }
    // Crossing lines of four colours: a later one covers an earlier one, so
    // any change of order shows.
    void concurrentRendererDrawsTheSame()
    {
        QFETCH(int, segments);
        QFETCH(int, updateEvery);
        const QColor colours[] = { Red, Blue, Green, qRgb(255, 255, 0) };
        workspace::StrokeRecorder recorder;
        workspace::ConcurrentRenderer renderer;
        for (int i = 0; i < segments; ++i) {
            // Spreads the ends over the workspace without random numbers: i = 1 gives a = 7919 and
            // b = 4729. The largest product, 19999 * 104729, still fits in an int; many more
            // segments would overflow it.
            const double a = (i * 7919) % 20000;
            const double b = (i * 104729) % 20000;
            // The colour changes every 300 segments and comes round again after 1200.
            recorder.record(QPointF(a, b), QPointF(b, 19999 - a), colours[(i / 300) % 4]);
            if (updateEvery && i % updateEvery == 0)
                renderer.update(recorder);
        }
        const QImage drawn = renderer.finish(recorder);
        QCOMPARE(drawn, workspace::renderStrokes(recorder));
    }

    // One that is dropped before it finishes stops its thread.
    void concurrentRendererStopsUnfinished()
    {
        workspace::StrokeRecorder recorder;
        for (int i = 0; i < 40000; ++i)
            recorder.record(QPointF(i % 20000, 0), QPointF(0, i % 20000), QColor(Blue));
        // Declared after the recorder and so destroyed before it: the recorder outlives the
        // renderer's thread. Nothing is compared; the test passes by returning.
        workspace::ConcurrentRenderer renderer;
        renderer.update(recorder);
    }

    void writesThePicture_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<int>("colours"); // in the picture; more than 256 take no palette
        QTest::newRow("png") << "picture.png" << QByteArray("png") << 2;
        QTest::newRow("PNG in capitals") << "PICTURE.PNG" << QByteArray("png") << 2;
        QTest::newRow("no suffix: png") << "picture" << QByteArray("png") << 2;
        QTest::newRow("unknown suffix: png") << "picture.drawing" << QByteArray("png") << 2;
        QTest::newRow("bmp") << "picture.bmp" << QByteArray("bmp") << 2;
        QTest::newRow("png, 256 colours") << "picture.png" << QByteArray("png") << 256;
        QTest::newRow("png, 257 colours") << "picture.png" << QByteArray("png") << 257;
    }
    // Whatever the colours, the file holds exactly the picture's pixels.
    void writesThePicture()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, format);
        QFETCH(int, colours);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        // The loop below adds colours - 2 distinct colours: i = 0 gives (0, 1, 7), i = 200 gives
        // (0, 2, 7). Green is at least 1 and blue is 7, so none equals the white or blue already
        // there.
        QImage picture = workspace::renderStrokes(recorderOf({ { 0, 0, 300, 300, Blue } }));
        // White and blue so far; the others along the bottom line.
        for (int i = 0; i < colours - 2; ++i)
            picture.setPixel(i, picture.height() - 1, qRgb(i % 200, i / 200 + 1, 7));
        // A palette holds at most 256 entries, so 256 colours still get one and 257 give a null
        // image.
        QCOMPARE(workspace::withPalette(picture).isNull(), colours > 256);
        workspace::PictureWriter writer(path);
        QVERIFY2(writer.write(picture), qPrintable(writer.errorString()));
        QImageReader reader(path);
        QCOMPARE(reader.format(), format);
        // A file with a palette may be read as an indexed image, hence the conversion. The picture
        // is compared as it stands, so it must already be RGB32.
        QCOMPARE(reader.read().convertToFormat(QImage::Format_RGB32), picture);
    }

    void failuresAreToldAndLeaveTheOldFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << "absent/picture.png"
                                        << "No such file or directory";
        QTest::newRow("a folder") << "folder"
                                  << "it is a folder";
        QTest::newRow("no name") << ""
                                 << "no file name was given";
    }
    void failuresAreToldAndLeaveTheOldFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        // An empty name is passed on as an empty path; joined to the folder it would name the
        // folder itself and fail for the wrong reason.
        const QString path = name.isEmpty() ? QString() : dir.filePath(name);
        workspace::PictureWriter writer(path);
        QVERIFY(!writer.write(workspace::renderStrokes(workspace::StrokeRecorder())));
        QVERIFY2(writer.errorString().startsWith(
                     QStringLiteral("Cannot write the picture to \"%1\": ").arg(path)),
            qPrintable(writer.errorString()));
        QVERIFY2(writer.errorString().contains(reason), qPrintable(writer.errorString()));

        // A picture that cannot be made replaces nothing.
        const QString old = dir.filePath(QStringLiteral("old.png"));
        QFile file(old);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept");
        // Closing flushes the old contents to disk before the writer is tried on the same path.
        file.close();
        workspace::PictureWriter replacing(old);
        QVERIFY(!replacing.write(QImage()));
        QVERIFY(replacing.errorString().contains(QStringLiteral("could not be made")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A writer that opened and truncated the file before checking the image would leave it
        // empty here.
        QCOMPARE(file.readAll(), QByteArray("kept"));
    }
};

// Creates the application object that initTestCase asks for the pixel ratio.
QTEST_MAIN(TestStrokes)
#include "tst_strokes.moc"
