// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Keeping the picture: Ctrl+S on the overview window saves the workspace at
// full size with the strokes the overview has drawn, against a real
// dictionary server on loopback. The file dialog is replaced by a chooser
// that names the file, and failures are recorded instead of shown.

#include "AppFixture.h"

#include <sketchwell/ShDictCanvas.h>
#include <toolkit/DrawingSurface.h>
#include <vistrelkit/Vistrel.h>
#include <vosk/DictionaryServer.h>
#include <workspace/Strokes.h>

#include <QDir>
#include <QImageReader>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTemporaryDir>

namespace {

// Drives the main window and its overview through a save with real mouse and key events, against a
// server running inside the test. A stroke drawn on the canvas reaches the overview through that
// server, so the test connects first, then draws, and saves only once the overview shows the
// stroke. The data rows decide whether the chooser gives a usable path, none, or one in a missing
// folder. The rows share one server, and each connects to a dictionary of its own.
const QColor Blue(0, 0, 255);

// Sends the event straight to the surface and returns once it is handled. As Qt expects, held is
// the state after the event: a press includes its own button, a release no longer does, and a move
// has no button of its own.
void mouse(QWidget *surface, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
    QPoint px)
{
    QMouseEvent event(type, QPointF(px), surface->mapToGlobal(QPointF(px)), button, held,
        Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &event);
}

} // namespace

class TestPicture : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        // Port 0 asks for a free port, so the location can be put together only after listening.
        m_location = QStringLiteral("127.0.0.1:%1").arg(m_server.port());
    }
    // The test's chooser refers to its local variables, so it must not outlive the test. This runs
    // after each row, also when a failed check has returned early.
    void cleanup() { app::setSaveFileNameChooser({}); }

    void savesWithCtrlS_data();
    void savesWithCtrlS();

private:
    vosk::DictionaryServer m_server;
    QString m_location;
    // Counted up for each row, giving picture1, picture2 and so on, so that strokes of an earlier
    // row cannot turn up in a later one.
    int m_instances = 0;
};

void TestPicture::savesWithCtrlS_data()
{
    QTest::addColumn<QString>("name"); // in a fresh folder; empty: cancelled
    QTest::addColumn<QString>("failure"); // the reason told; empty: saved
    QTest::newRow("saved") << "workspace.png" << QString();
    QTest::newRow("cancelled") << QString() << QString();
    QTest::newRow("a folder that does not exist") << "absent/workspace.png"
                                                  << "No such file or directory";
}

void TestPicture::savesWithCtrlS()
{
    QFETCH(QString, name);
    QFETCH(QString, failure);
    FailureRecorder failures;
    auto window = startMainWindow();
    element<QLineEdit>(window.get(), "txtLocation")->setText(m_location);
    element<QLineEdit>(window.get(), "txtDictName")
        ->setText(QStringLiteral("picture%1").arg(++m_instances));
    QTest::mouseClick(element(window.get(), "optColour(1)"), Qt::LeftButton);
    QTest::mouseClick(element(window.get(), "cmdConnect"), Qt::LeftButton);
    ShDictCanvas *canvas = window->Canvas1();
    Vistrel *overview = window->overviewWindow()->Vistrel1();
    // The overview learns of the canvas through the server, so this polls; 0 means that it has no
    // slot for it yet.
    QTRY_VERIFY_WITH_TIMEOUT(overview->personSlot(canvas->identity()) != 0, 10000);

    // The picture is as large as the canvas that spans the workspace.
    QCOMPARE(canvas->surface()->size(), workspace::workspacePixels());

    // A stroke on the canvas, in surface pixels, which are the picture's.
    QWidget *surface = canvas->surface();
    mouse(surface, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(100, 50));
    mouse(surface, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint(140, 50));
    mouse(surface, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(140, 50));
    // Column 120 lies halfway between the two event positions, so blue there shows that the line
    // between them has arrived, not just its ends.
    QTRY_COMPARE_WITH_TIMEOUT(overview->strokePicture().pixelColor(120, 50), Blue, 10000);

    QTemporaryDir dir;
    // A cancelled dialog is an empty path. Joining an empty name to the folder would give the
    // folder itself instead.
    const QString path = name.isEmpty() ? QString() : dir.filePath(name);
    QStringList asked;
    app::setSaveFileNameChooser(
        [&](QWidget *, const QString &, const QString &filter, const QString &suffix) {
            asked << filter << suffix;
            return path;
        });
    frmOverview *overviewWindow = window->overviewWindow();
    overviewWindow->activateWindow();
    // Keyboard shortcuts work only in the active window.
    QVERIFY(QTest::qWaitForWindowActive(overviewWindow));
    QTest::keyClick(overviewWindow, Qt::Key_S, Qt::ControlModifier);
    // Two entries also mean that the chooser was asked exactly once.
    QCOMPARE(asked, QStringList({ QStringLiteral("PNG pictures (*.png)"), QStringLiteral("png") }));

    if (!failure.isEmpty()) {
        QCOMPARE(failures.texts.size(), 1);
        QCOMPARE(failures.windows, QList<QWidget *> { overviewWindow });
        QVERIFY2(failures.texts.first().startsWith(QStringLiteral("Could not save the picture.")),
            qPrintable(failures.texts.first()));
        QVERIFY2(failures.texts.first().contains(path), qPrintable(failures.texts.first()));
        QVERIFY2(failures.texts.first().contains(failure), qPrintable(failures.texts.first()));
    } else {
        QVERIFY2(failures.texts.isEmpty(), qPrintable(failures.texts.join(QLatin1Char('\n'))));
    }
    if (name.isEmpty() || !failure.isEmpty()) {
        // Neither a partial file nor the missing folder may have been created.
        QVERIFY(QDir(dir.path()).isEmpty());
        return;
    }
    QImageReader reader(path);
    QCOMPARE(reader.format(), QByteArray("png"));
    // Images of different formats compare as unequal, so the loaded file is brought to one fixed
    // format first.
    const QImage saved = reader.read().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(saved, overview->strokePicture());
    QCOMPARE(saved.size(), QSize(1333, 1333));
    for (const QPoint p : { QPoint(100, 50), QPoint(120, 50), QPoint(140, 50) })
        QCOMPARE(saved.pixelColor(p), Blue);
    // The pixels just beyond both ends and just above and below the middle are white, so the line
    // is one pixel thick and runs from column 100 to 140.
    for (const QPoint p : { QPoint(99, 50), QPoint(141, 50), QPoint(120, 49), QPoint(120, 51) })
        QCOMPARE(saved.pixelColor(p), QColor(Qt::white));
}

QTEST_MAIN(TestPicture)
#include "tst_picture.moc"
