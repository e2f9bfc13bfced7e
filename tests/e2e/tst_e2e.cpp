// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Three people draw together, each at their own machine.
//
// Each one runs the program on an X server of its own and in a directory of
// its own; Anna's overview acts as the server and starts the shared
// dictionary's server, Bert's and later Cara's programs join it as clients
// over loopback. The test works the windows with real mouse and keyboard
// input, as the people would: Anna and Bert fill in the settings (Bert also
// scrolls down first), connect, draw a stroke each, scroll, and Anna steps
// her privacy up to "Full" and back. Then Cara comes late: Anna shades her
// viewport again, Cara starts her program, scrolls a little and joins, and
// must find the workspace as it is: both strokes, both others at their
// current viewports, Anna's shading. Anna, the host, closes her program
// first; the dictionary's server lives on without her, and Bert and Cara go
// on drawing together. Bert disconnects, joins again and closes his program,
// and Cara disconnects and closes hers last; then the server ends after its
// grace. After each step the test checks what the screens show and what the
// dictionary holds (read with voskdict). What it expects on a screen is
// computed from the twips the windows are laid out in and from the positions
// the dictionary reports.
//
// Run with E2E_SCREENSHOT=<file.png> to also save Anna's windows while both
// draw, as shown in the README.

#include "pixels.h"
#include "xsession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>

namespace {

constexpr quint16 DictionaryPort = 47613;
// The grace of the dictionary server started for the programs; short, so that
// its end comes soon after the last participant's.
constexpr int ServerGraceSeconds = 2;

// The path in the environment variable `variable` when it is set, else `built`.
QString programUnderTest(const char *variable, const char *built)
{
    const QString named = qEnvironmentVariable(variable);
    return named.isEmpty() ? QString::fromLocal8Bit(built) : named;
}
constexpr int TwipsPerPixel = 15;
constexpr double OverviewScale = 4.0;

// Screen colours.
constexpr QRgb White = 0xffffffu;
constexpr QRgb Black = 0x000000u;
constexpr QRgb ShadeGrey = 0xc0c0c0u;
constexpr QRgb Red = 0xff0000u;
constexpr QRgb Blue = 0x0000ffu;
constexpr QRgb Green = 0x00ff00u;

int pixelsOf(double twips)
{
    return int(std::lround(twips / TwipsPerPixel));
}

// Elements of the main window, in twips from its client area's top-left.
namespace mainWindow {
    constexpr QSize clientSize { 12330, 8190 };
    constexpr QPoint clientOnScreen { 60, 540 };
    constexpr QRect viewport { 0, 0, 8295, 7935 };
    constexpr QRect hScroll { 0, 7920, 8535, 255 };
    constexpr QRect vScroll { 8280, 0, 255, 7935 };
    // Frame2 lies at 8520, 0; Frame1 (colours), Frame4 (type) and Frame3
    // (privacy) at 480, 2400 / 480, 3360 / 480, 4800 inside it.
    constexpr QRect txtName { 8520 + 1920, 480, 1575, 285 };
    constexpr QRect text1 { 8520 + 1920, 960, 1575, 285 };
    constexpr QRect txtDictName { 8520 + 1920, 1440, 1575, 285 };
    constexpr QRect txtLocation { 8520 + 1920, 1920, 1575, 285 };
    constexpr QRect optColour[4]
        = { { 9000 + 840, 2400 + 240, 855, 255 }, { 9000 + 840, 2400 + 480, 855, 255 },
              { 9000 + 1920, 2400 + 240, 855, 255 }, { 9000 + 1920, 2400 + 480, 855, 255 } };
    constexpr QRect optClient { 9000 + 840, 3360 + 360, 735, 255 };
    constexpr QRect optServer { 9000 + 1920, 3360 + 360, 975, 255 };
    constexpr QRect cmdConnect { 9000, 4200, 3135, 375 };
    constexpr QRect privacySlider { 9000 + 360, 4800 + 360, 2415, 375 };
} // namespace mainWindow

namespace overviewWindow {
    constexpr QPoint onScreen { 10125, 1875 };
    constexpr QSize outerSize { 5000, 5000 };
    // Vistrel1 reaches 120 twips past the client area's top and left edges.
    constexpr QPoint controlOffset { -120, -120 };
    // Every viewport rectangle: the main window's viewport at scale 4.
    constexpr QSize spaceSize { 2073, 1983 };
    constexpr int pointerSize = 135;
} // namespace overviewWindow

// One value as the command-line participant prints it: "TYPE:VALUE".
struct Entry
{
    QString type;
    QString value;
    double number() const { return value.toDouble(); }
};
using Dictionary = QMap<QString, Entry>;

// True when something on this machine listens on `port` (read from the
// kernel's socket tables, so no connection is made).
bool listening(quint16 port)
{
    const QString hexPort = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const char *table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Fields: sl local_address rem_address st ...; st 0A is LISTEN.
            if (fields.size() > 3 && fields[1].endsWith(hexPort.toLatin1()) && fields[3] == "0A")
                return true;
        }
    }
    return false;
}

// The keys that carry `who` as their identity.
QStringList keysOf(const Dictionary &dictionary, const QString &who)
{
    QStringList keys;
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it)
        if (it.key().contains(QLatin1Char('/') + who + QLatin1Char('/')))
            keys << it.key();
    return keys;
}

QPoint centre(const QRect &r)
{
    return QPoint(r.x() + r.width() / 2, r.y() + r.height() / 2);
}

// A segment of a stroke, in workspace twips; horizontal or vertical.
struct Segment
{
    QPoint from;
    QPoint to;
};

} // namespace

// One of the people: their settings, their machine and their program.
struct Participant
{
    Participant(const QString &name, QSize pictureSize, QRgb pictureColour, int colour, QRgb ink,
        bool server, QPoint shadeProbe)
        : name(name)
        , picture(name.toLower() + QStringLiteral(".png"))
        , pictureSize(pictureSize)
        , pictureColour(pictureColour)
        , colour(colour)
        , ink(ink)
        , server(server)
        , shadeProbe(shadeProbe)
    {
    }

    const QString name;
    const QString picture;
    const QSize pictureSize; // pixels
    const QRgb pictureColour;
    const int colour; // index of the colour option, the participant's ColourCode
    const QRgb ink;
    const bool server;
    // Where in its viewport rectangle the shading shows clear of everything
    // else, once all have scrolled; pixels from the rectangle's corner.
    const QPoint shadeProbe;

    XSession x;
    QTemporaryDir dir;
    QProcess program;
    quint64 mainWindow = 0;
    quint64 overviewWindow = 0;
    QPoint client; // the main window's client area on the screen
    QPoint surface; // the overview's drawing surface on the screen
    QRect overviewArea; // the overview window on the screen
    QString who; // identity of this participant's canvas
    QPoint scroll; // the viewport's origin in the workspace, twips, as published
    QPointF pointer; // last published pointer position, twips
    QImage shot;

    // A place on the main window, from twips within its client area.
    QPoint onMain(QPoint twips) const
    {
        return client + QPoint(pixelsOf(twips.x()), pixelsOf(twips.y()));
    }
    QPoint onMain(const QRect &element) const { return onMain(centre(element)); }
    // A workspace point on this participant's canvas, at the current scroll.
    QPoint onCanvas(QPoint workspace) const { return onMain(workspace - scroll); }
    // A workspace point in this participant's overview.
    QPoint onOverview(QPointF workspace) const
    {
        const double perPixel = OverviewScale * TwipsPerPixel;
        return surface
            + QPoint(int(std::lround(workspace.x() / perPixel)),
                int(std::lround(workspace.y() / perPixel)));
    }
    QRect canvasArea() const
    {
        return QRect(onMain(mainWindow::viewport.topLeft()),
            QSize(pixelsOf(mainWindow::viewport.width()), pixelsOf(mainWindow::viewport.height())));
    }
    void takeScreenshot() { shot = x.screenshot(); }
};

class TestEndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void startsWithBothWindowsInPlace();
    void connectsServerThenClient();
    void strokesReachEveryCanvasAndOverview();
    void scrollingMovesViewports();
    void privacyShadesTheViewport();
    void lateJoinerFindsTheWorkspaceAsItIs();
    void hostClosesFirstAndTheOthersDrawOn();
    void disconnectRemovesParticipant();
    void reconnectThenCloseWhileConnected();
    void lastOneDisconnectsThenTheServerEnds();

private:
    // Polls `check` with fresh screenshots until it holds or the time is up;
    // prints what it verified, or keeps what it saw last for the failure.
    bool expect(const QString &what, const std::function<bool(QString &seen)> &check,
        int timeoutMs = 30000);
    bool readDictionary(Dictionary &dictionary, QString &seen);
    // A key with "%1" for the identity, and its expected "TYPE:VALUE".
    struct Field
    {
        const char *key;
        QString typedValue;
    };
    bool expectState(const Participant &p, const QList<Field> &fields);
    bool waitForIdentity(Participant &p);
    // Bert's keys and elements are gone; his stroke and the others stay.
    bool expectBertGone();
    // No key of `p` remains while the dictionary's server still runs.
    bool expectNoKeysLeft(const Participant &p);
    // `p` still shows its two windows with their connected titles and no
    // other (no message box), and its settings stay locked.
    bool expectStillConnected(Participant &p);
    bool readLocation(Participant &p, QString &seen);
    bool readPointer(Participant &p, QPointF expected);

    void startProgram(Participant &p);
    // Finds the two windows where the program puts them and moves the
    // overview aside, as each person does first.
    void placeWindows(Participant &p);
    void enterSettings(Participant &p);
    // Clicks cmdConnect and waits until the participant is connected.
    void connectParticipant(Participant &p);
    // Steps Anna's privacy slider one level towards `level` and checks
    // that every overview shades her viewport so.
    void stepAnnaPrivacy(int level);
    // Drags along the stroke on the participant's canvas, then rests the pointer.
    bool draw(Participant &p, const Segment &stroke, QPoint restAt);
    void saveFailureScreens();
    void saveScreenshot(const Participant &p, const QString &file);

    // Checks on one screenshot.
    // How many of the four text boxes of the settings panel look enabled.
    int textBoxesEnabled(const Participant &p, QString &seen);
    bool showsStrokeOnCanvas(const Participant &viewer, const Segment &stroke, QString &seen);
    bool showsStrokeOnOverview(
        const Participant &viewer, const Participant &drawer, const Segment &stroke, QString &seen);
    // How much of each of a participant's elements shows in an overview,
    // each as a share (0..1) of what it would be fully drawn.
    struct Look
    {
        double picture = 0;
        double frame = 0;
        double outline = 0;
        double pointer = 0;
        // Where each share was taken, on the screen.
        QList<QRect> areas;
        QString toString() const;
    };
    Look look(const Participant &viewer, const Participant &shown) const;
    bool showsParticipant(const Participant &viewer, const Participant &shown, QString &seen);
    bool showsNoParticipant(const Participant &viewer, const Participant &gone, QString &seen);
    bool showsPointer(const Participant &viewer, const Participant &shown, QString &seen);
    QRect shadingProbe(const Participant &viewer, const Participant &shown) const;
    bool showsShading(
        const Participant &viewer, const Participant &shown, int level, QString &seen) const;
    // Whether the two overview windows show the same, pixel for pixel.
    static bool sameOverview(const Participant &a, const Participant &b, QString &seen);
    // Whether `area` can show an absence: the viewer's screenshot is there
    // and at least `share` of the area lies on the viewer's overview window
    // within it. Seen anywhere else, nothing would pass for nothing shown.
    static bool onOverviewWindow(
        const Participant &viewer, const QRect &area, QString &seen, double share = 1.0);

    QString m_program;
    QString m_voskdict;
    Participant m_anna { QStringLiteral("Anna"), { 40, 40 }, 0xff8c00u, 1, Blue, true, { 60, 45 } };
    Participant m_bert { QStringLiteral("Bert"), { 56, 36 }, 0x008c8cu, 2, Green, false,
        { 10, 75 } };
    // Cara's viewport rectangle holds the others' elements, so it has no
    // patch clear for a shading probe; her privacy is never changed.
    Participant m_cara { QStringLiteral("Cara"), { 44, 30 }, 0x8c008cu, 0, Red, false, {} };
    QList<Participant *> m_everyone { &m_anna, &m_bert, &m_cara };
    // Those whose program runs: Cara joins once Anna and Bert have drawn,
    // Anna's and then Bert's programs end before hers.
    QList<Participant *> m_people { &m_anna, &m_bert };
    // Where each stroke lies in the workspace, in twips. They, the pointers'
    // rest points and the scrolls below are chosen so that no element of one
    // participant covers what the test looks for of another. In the
    // overviews (60 twips a pixel) Anna's viewport ends up at 100, 0 and
    // Bert's at 17, 67 pixels, each 138 x 132; Cara's, at 10, 3, holds all
    // of Anna's and Bert's strokes, and its right edge passes between Anna's
    // picture and her shading probe, its bottom edge between Anna's strokes
    // and Bert's shading probe.
    const Segment m_annaStroke { { 3000, 6900 }, { 7200, 6900 } };
    const Segment m_bertStroke { { 7500, 4500 }, { 7500, 7050 } };
    // Cara's, drawn once Anna has gone, where both Bert's and Cara's
    // viewports show it: below Anna's stroke, left of Bert's.
    const Segment m_caraStroke { { 1500, 7500 }, { 6000, 7500 } };
    // Cara scrolls before she joins: three steps right and one down.
    const QPoint m_caraScroll { 600, 200 };
    // Where Cara's pointer rests: right of her picture, left of Anna's pointer.
    const QPoint m_caraRest { 3300, 2700 };
    int m_annaPrivacy = 0;
    QString m_failure;
    bool m_broken = false;
};

bool TestEndToEnd::expect(
    const QString &what, const std::function<bool(QString &seen)> &check, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QString seen;
    for (;;) {
        for (Participant *p : m_people)
            if (p->program.state() == QProcess::Running)
                p->takeScreenshot();
        seen.clear();
        if (check(seen)) {
            qInfo().noquote() << "verified:" << what
                              << (seen.isEmpty() ? QString() : "(" + seen + ")");
            return true;
        }
        if (deadline.hasExpired())
            break;
        QTest::qWait(150);
    }
    m_failure = QStringLiteral("not so: %1; last seen: %2").arg(what, seen);
    return false;
}

#define EXPECT(...)                                                                                \
    do {                                                                                           \
        if (!expect(__VA_ARGS__))                                                                  \
            QFAIL(qPrintable(m_failure));                                                          \
    } while (false)

bool TestEndToEnd::readDictionary(Dictionary &dictionary, QString &seen)
{
    // The command-line participant joins whatever listens on the default
    // port, and would start a server of its own if nothing did, so it is
    // only asked while the server Anna's overview started is running.
    if (!listening(DictionaryPort)) {
        seen = QStringLiteral("nothing listens on port %1").arg(DictionaryPort);
        return false;
    }
    QProcess tool;
    killWithParent(tool);
    tool.start(m_voskdict,
        { QStringLiteral("--location"), QStringLiteral("localhost"), QStringLiteral("--name"),
            QStringLiteral("ShDict"), QStringLiteral("list"), QStringLiteral("*") });
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit
        || tool.exitCode() != 0) {
        tool.kill();
        tool.waitForFinished();
        seen = QStringLiteral("voskdict list failed: %1")
                   .arg(QString::fromLocal8Bit(tool.readAllStandardError()).trimmed());
        return false;
    }
    dictionary.clear();
    const QStringList lines
        = QString::fromUtf8(tool.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const qsizetype eq = line.indexOf(QLatin1String(" = "));
        const qsizetype colon = line.indexOf(QLatin1Char(':'), eq + 3);
        if (eq < 0 || colon < 0)
            continue;
        Entry entry { line.mid(eq + 3, colon - eq - 3), line.mid(colon + 1).trimmed() };
        if (entry.value.size() >= 2 && entry.value.startsWith(QLatin1Char('"'))
            && entry.value.endsWith(QLatin1Char('"')))
            entry.value = entry.value.mid(1, entry.value.size() - 2);
        dictionary.insert(line.left(eq), entry);
    }
    return true;
}

bool TestEndToEnd::expectState(const Participant &p, const QList<Field> &fields)
{
    QStringList wanted;
    for (const Field &f : fields)
        wanted << QStringLiteral("%1 = %2").arg(
            QString::fromLatin1(f.key).arg(p.who), f.typedValue);
    return expect(
        QStringLiteral("the dictionary holds %1's state: %2").arg(p.name, wanted.join(", ")),
        [&](QString &seen) {
            Dictionary d;
            if (!readDictionary(d, seen))
                return false;
            QStringList wrong;
            for (const Field &f : fields) {
                const QString key = QString::fromLatin1(f.key).arg(p.who);
                const Entry e = d.value(key);
                if (e.type + QLatin1Char(':') + e.value != f.typedValue)
                    wrong << QStringLiteral("%1 = %2:%3").arg(key, e.type, e.value);
            }
            seen = wrong.isEmpty() ? QString() : wrong.join(QStringLiteral(", "));
            return wrong.isEmpty();
        },
        15000);
}

bool TestEndToEnd::waitForIdentity(Participant &p)
{
    return expect(QStringLiteral("%1's canvas published its picture %2").arg(p.name, p.picture),
        [&](QString &seen) {
            Dictionary d;
            if (!readDictionary(d, seen))
                return false;
            for (auto it = d.cbegin(); it != d.cend(); ++it) {
                const QStringList parts = it.key().split(QLatin1Char('/'));
                // "/picture/" + who + "/filename"
                if (parts.size() == 4 && parts[1] == QLatin1String("picture")
                    && parts[3] == QLatin1String("filename") && it->value == p.picture) {
                    p.who = parts[2];
                    seen = QStringLiteral("identity %1").arg(p.who);
                    return true;
                }
            }
            seen = QStringLiteral("%1 keys, none for %2").arg(d.size()).arg(p.picture);
            return false;
        });
}

bool TestEndToEnd::readLocation(Participant &p, QString &seen)
{
    Dictionary d;
    if (!readDictionary(d, seen))
        return false;
    p.scroll = QPoint(d.value(QStringLiteral("/location/%1/x").arg(p.who)).value.toInt(),
        d.value(QStringLiteral("/location/%1/y").arg(p.who)).value.toInt());
    return true;
}

bool TestEndToEnd::readPointer(Participant &p, QPointF expected)
{
    return expect(QStringLiteral("%1's pointer is published in workspace twips near %2, %3")
                      .arg(p.name)
                      .arg(expected.x())
                      .arg(expected.y()),
        [&](QString &seen) {
            Dictionary d;
            if (!readDictionary(d, seen))
                return false;
            const Entry x = d.value(QStringLiteral("/mouse/%1/x").arg(p.who));
            const Entry y = d.value(QStringLiteral("/mouse/%1/y").arg(p.who));
            p.pointer = QPointF(x.number(), y.number());
            seen = QStringLiteral("%1:%2, %3:%4").arg(x.type, x.value, y.type, y.value);
            // One pixel is 15 twips; the pointer lands on whole pixels.
            return x.type == QLatin1String("float") && y.type == QLatin1String("float")
                && std::abs(p.pointer.x() - expected.x()) <= TwipsPerPixel
                && std::abs(p.pointer.y() - expected.y()) <= TwipsPerPixel;
        });
}

void TestEndToEnd::initTestCase()
{
    // The programs built beside this test, unless the environment names
    // others: scripts/check-package.sh tests the installed ones this way.
    m_program = programUnderTest("VISTREL_PROGRAM", VISTREL_PROGRAM);
    m_voskdict = programUnderTest("VOSKDICT_PROGRAM", VOSKDICT_PROGRAM);
    qInfo().noquote() << "testing" << m_program << "and" << m_voskdict;
    QVERIFY2(QFile::exists(m_program), qPrintable(m_program));
    QVERIFY2(QFile::exists(m_voskdict), qPrintable(m_voskdict));
    // Anna's overview must open the dictionary itself; anything already on
    // the default port would take its place.
    QVERIFY2(!listening(DictionaryPort),
        "something already listens on the dictionary's default port 47613");

    for (Participant *p : m_everyone) {
        QString error;
        QVERIFY2(p->x.start(&error), qPrintable(error));
        qInfo().noquote() << p->name << "sits at display" << p->x.display();

        // Each machine holds its own picture and a copy of the others', since
        // every overview loads each participant's picture by the published
        // name from its own directory.
        QVERIFY(p->dir.isValid());
        for (const Participant *q : m_everyone) {
            QImage picture(q->pictureSize, QImage::Format_RGB32);
            picture.fill(q->pictureColour);
            QVERIFY(picture.save(p->dir.filePath(q->picture)));
        }
    }
    for (Participant *p : m_people) {
        startProgram(*p);
        if (QTest::currentTestFailed())
            return;
    }
}

void TestEndToEnd::startProgram(Participant &p)
{
    killWithParent(p.program);
    p.program.setWorkingDirectory(p.dir.path());
    QProcessEnvironment env = p.x.environment();
    // Under the sanitizers: the X keyboard library that the toolkit's X
    // platform loads hands strndup a buffer without a terminating zero, which
    // strict string checks report although strndup reads no further than told.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
            env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    // A runtime directory of its own, as a desktop session would give it.
    const QString runtime = p.dir.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // The server Anna's overview starts lives on for this long after the
    // last participant has left; the test waits for it to go at the end.
    env.insert(QStringLiteral("VOSK_SERVER_EXIT_WHEN_IDLE"), QString::number(ServerGraceSeconds));
    p.program.setProcessEnvironment(env);
    p.program.setProcessChannelMode(QProcess::ForwardedChannels);
    p.program.start(m_program, {});
    QVERIFY2(p.program.waitForStarted(10000), qPrintable(p.program.errorString()));
}

void TestEndToEnd::init()
{
    if (m_broken)
        QSKIP("an earlier step failed");
}

void TestEndToEnd::cleanup()
{
    if (QTest::currentTestFailed()) {
        m_broken = true;
        saveFailureScreens();
    }
}

void TestEndToEnd::saveFailureScreens()
{
    // Only the screens of those still there: a departed one's last
    // screenshot is old.
    for (Participant *p : m_people) {
        if (p->shot.isNull())
            continue;
        const QString file = QDir::current().absoluteFilePath(
            QStringLiteral("e2e-%1-%2.png")
                .arg(QString::fromLatin1(QTest::currentTestFunction()), p->name.toLower()));
        if (p->shot.save(file))
            qInfo().noquote() << "screen of" << p->name << "saved to" << file;
    }
}

void TestEndToEnd::cleanupTestCase()
{
    for (Participant *p : m_everyone) {
        if (p->program.state() != QProcess::NotRunning) {
            p->program.kill();
            p->program.waitForFinished(10000);
        }
        p->x.stop();
    }
}

void TestEndToEnd::startsWithBothWindowsInPlace()
{
    for (Participant *p : m_people) {
        placeWindows(*p);
        if (QTest::currentTestFailed())
            return;
    }
}

void TestEndToEnd::placeWindows(Participant &p)
{
    EXPECT(
        QStringLiteral("%1's screen shows the windows \"Easelwick\" and \"Vistrel\"").arg(p.name),
        [&](QString &seen) {
            const QList<quint64> mains = p.x.visibleWindows(QStringLiteral("^Easelwick$"));
            const QList<quint64> overviews = p.x.visibleWindows(QStringLiteral("^Vistrel$"));
            seen = QStringLiteral("%1 main, %2 overview windows")
                       .arg(mains.size())
                       .arg(overviews.size());
            if (mains.size() != 1 || overviews.size() != 1)
                return false;
            p.mainWindow = mains.first();
            p.overviewWindow = overviews.first();
            return true;
        });

    // Without a window manager the windows stand where the program puts
    // them and have no frame: outer size is client size.
    const QRect main = p.x.windowGeometry(p.mainWindow);
    const QRect expectedMain(
        QPoint(pixelsOf(mainWindow::clientOnScreen.x()), pixelsOf(mainWindow::clientOnScreen.y())),
        QSize(pixelsOf(mainWindow::clientSize.width()), pixelsOf(mainWindow::clientSize.height())));
    QCOMPARE(main, expectedMain);
    const QRect overview = p.x.windowGeometry(p.overviewWindow);
    const QRect expectedOverview(
        QPoint(pixelsOf(overviewWindow::onScreen.x()), pixelsOf(overviewWindow::onScreen.y())),
        QSize(pixelsOf(overviewWindow::outerSize.width()),
            pixelsOf(overviewWindow::outerSize.height())));
    QVERIFY2(std::abs(overview.x() - expectedOverview.x()) <= 1
            && std::abs(overview.y() - expectedOverview.y()) <= 1
            && std::abs(overview.width() - expectedOverview.width()) <= 1
            && std::abs(overview.height() - expectedOverview.height()) <= 1,
        qPrintable(QStringLiteral("overview window at %1,%2 %3x%4")
                       .arg(overview.x())
                       .arg(overview.y())
                       .arg(overview.width())
                       .arg(overview.height())));
    qInfo().noquote() << QStringLiteral(
        "verified: %1's main window and overview stand at their places")
                             .arg(p.name);

    // The overview overlaps the settings panel; the person drags it aside.
    QVERIFY(p.x.moveWindow(p.overviewWindow, QPoint(840, overview.y())));
    EXPECT(QStringLiteral("%1's overview window moved aside").arg(p.name), [&](QString &seen) {
        p.overviewArea = p.x.windowGeometry(p.overviewWindow);
        seen = QStringLiteral("at %1,%2").arg(p.overviewArea.x()).arg(p.overviewArea.y());
        return p.overviewArea.x() == 840;
    });
    p.client = main.topLeft();
    p.surface = p.overviewArea.topLeft()
        + QPoint(pixelsOf(overviewWindow::controlOffset.x()),
            pixelsOf(overviewWindow::controlOffset.y()));

    EXPECT(
        QStringLiteral("%1's canvas and overview are blank white").arg(p.name), [&](QString &seen) {
            const double canvas
                = pixels::share(p.shot, p.canvasArea().adjusted(2, 2, -2, -2), White, 0);
            // The control has the window's size but is shifted up and left,
            // so the window's own background shows along its right and bottom.
            const QRect surface
                = QRect(p.surface, p.overviewArea.size()).intersected(p.overviewArea);
            const double overview = pixels::share(p.shot, surface.adjusted(2, 2, -2, -2), White, 0);
            seen = QStringLiteral("white: canvas %1, overview %2").arg(canvas).arg(overview);
            return canvas > 0.999 && overview > 0.999;
        });
}

void TestEndToEnd::enterSettings(Participant &p)
{
    QVERIFY(p.x.typeInto(p.onMain(mainWindow::txtName), p.name));
    QVERIFY(p.x.typeInto(p.onMain(mainWindow::text1), p.picture));
    QVERIFY(p.x.typeInto(p.onMain(mainWindow::txtLocation), QStringLiteral("localhost")));
    // Option buttons: click on the round indicator at their left.
    const auto option = [&](const QRect &r) {
        return p.onMain(QPoint(r.x(), r.y() + r.height() / 2)) + QPoint(7, 0);
    };
    QVERIFY(p.x.click(option(mainWindow::optColour[p.colour])));
    QVERIFY(p.x.click(option(p.server ? mainWindow::optServer : mainWindow::optClient)));
}

void TestEndToEnd::connectsServerThenClient()
{
    for (Participant *p : m_people) {
        enterSettings(*p);
        if (QTest::currentTestFailed())
            return;
    }

    // Bert looks further down before he connects: the scroll is published
    // with his state when he joins. Eight clicks on the scrollbar's track
    // below the thumb, 500 twips each.
    for (int i = 0; i < 8; ++i)
        QVERIFY(m_bert.x.click(m_bert.onMain(
            QPoint(mainWindow::vScroll.center().x(), mainWindow::vScroll.bottom() - 600))));

    for (Participant *p : m_people) {
        connectParticipant(*p);
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY(m_anna.who != m_bert.who);

    for (Participant *p : m_people) {
        // Typed as the canvas writes them; Bert's y is checked below.
        QVERIFY2(
            expectState(*p,
                { { "/picture/%1/filename", "string:" + p->picture },
                    { "/shdictcanvas/%1/colour", "int16:" + QString::number(p->colour) },
                    { "/location/%1/x", "int32:0" }, { "/location/%1/width", "int32:8295" },
                    { "/location/%1/height", "int32:7935" }, { "/privacy/%1/value", "int16:0" } }),
            qPrintable(m_failure));
        QString seen;
        QVERIFY2(readLocation(*p, seen), qPrintable(seen));
    }
    // The canvas sits on whole pixels, so eight steps of 500 twips come out
    // within a pixel of 4000.
    QVERIFY2(std::abs(m_bert.scroll.y() - 4000) <= TwipsPerPixel,
        qPrintable(QStringLiteral("Bert's published y is %1").arg(m_bert.scroll.y())));
    QCOMPARE(m_anna.scroll, QPoint(0, 0));
    qInfo() << "verified: Bert's scroll before connecting was published with his state:"
            << m_bert.scroll.y();

    for (Participant *viewer : m_people)
        for (const Participant *shown : m_people)
            EXPECT(QStringLiteral("%1's overview shows %2's picture, frame and viewport")
                       .arg(viewer->name, shown->name),
                [&](QString &seen) { return showsParticipant(*viewer, *shown, seen); });
}

void TestEndToEnd::connectParticipant(Participant &p)
{
    QVERIFY(p.x.click(p.onMain(mainWindow::cmdConnect)));
    if (p.server)
        EXPECT(QStringLiteral("%1's program opened the dictionary on port %2")
                   .arg(p.name)
                   .arg(DictionaryPort),
            [](QString &) { return listening(DictionaryPort); });
    QVERIFY2(waitForIdentity(p), qPrintable(m_failure));
    const QString title = p.name + QStringLiteral("'s Vistrel");
    EXPECT(
        QStringLiteral("%1's overview window reads \"%2\"").arg(p.name, title), [&](QString &seen) {
            seen = p.x.windowTitle(p.overviewWindow);
            return seen == title;
        });
    EXPECT(QStringLiteral("%1's text boxes are disabled while connected").arg(p.name),
        [&](QString &seen) { return textBoxesEnabled(p, seen) == 0; });
}

TestEndToEnd::Look TestEndToEnd::look(const Participant &viewer, const Participant &shown) const
{
    const QImage &img = viewer.shot;
    const QPoint origin = viewer.onOverview(shown.scroll);
    const QRect picture(origin, shown.pictureSize);
    const QRect visible = viewer.overviewArea;
    Look look;
    // The picture's middle, clear of the frame's border.
    look.picture = pixels::share(
        img, picture.adjusted(8, 8, -8, -8).intersected(visible), shown.pictureColour, 8);
    // The frame's 5-pixel border in the participant's colour, along the
    // picture's right and bottom edges (the top and left may be off the window).
    const QRect rightBand(picture.right() - 5, picture.top() + 8, 7, picture.height() - 16);
    const QRect bottomBand(picture.left() + 8, picture.bottom() - 5, picture.width() - 16, 7);
    look.frame = (pixels::count(img, rightBand.intersected(visible), shown.ink)
                     + pixels::count(img, bottomBand.intersected(visible), shown.ink))
        / double(5 * (rightBand.height() + bottomBand.width()));
    // The viewport rectangle's dash-dot-dot outline along its bottom edge,
    // right of the picture.
    const int bottom = origin.y() + pixelsOf(overviewWindow::spaceSize.height()) - 1;
    const int right = origin.x() + pixelsOf(overviewWindow::spaceSize.width()) - 1;
    look.outline = pixels::lineCoverage(
        img, QPoint(picture.right() + 4, bottom), QPoint(right - 4, bottom), Black, 1, 60);
    // The telepointer's disc, its top-left corner at the scaled pointer position.
    const int size = pixelsOf(overviewWindow::pointerSize);
    const QRect pointerBox
        = QRect(viewer.onOverview(shown.pointer), QSize(size, size)).adjusted(-1, -1, 1, 1);
    look.pointer = pixels::count(img, pointerBox, shown.ink) / double(size * size);
    look.areas = { picture.adjusted(8, 8, -8, -8), rightBand, bottomBand,
        QRect(QPoint(picture.right() + 4, bottom - 1), QPoint(right - 4, bottom + 1)), pointerBox };
    return look;
}

QString TestEndToEnd::Look::toString() const
{
    return QStringLiteral("picture %1, frame %2, outline %3, pointer %4")
        .arg(picture, 0, 'f', 2)
        .arg(frame, 0, 'f', 2)
        .arg(outline, 0, 'f', 2)
        .arg(pointer, 0, 'f', 2);
}

bool TestEndToEnd::showsParticipant(
    const Participant &viewer, const Participant &shown, QString &seen)
{
    const Look l = look(viewer, shown);
    seen = l.toString();
    // A dash-dot-dot line covers about half its length.
    return l.picture > 0.95 && l.frame > 0.6 && l.outline > 0.35 && l.outline < 0.9;
}

bool TestEndToEnd::onOverviewWindow(
    const Participant &viewer, const QRect &area, QString &seen, double share)
{
    if (viewer.shot.isNull()) {
        seen = QStringLiteral("no screenshot of %1's screen").arg(viewer.name);
        return false;
    }
    const QRect window = viewer.overviewArea.intersected(viewer.shot.rect());
    const QRect on = area.intersected(window);
    const double onShare = area.isEmpty()
        ? 0
        : double(on.width()) * on.height() / (double(area.width()) * area.height());
    if (onShare < share) {
        seen = QStringLiteral("the area %1,%2 %3x%4 lies off %5's overview window %6,%7 %8x%9")
                   .arg(area.x())
                   .arg(area.y())
                   .arg(area.width())
                   .arg(area.height())
                   .arg(viewer.name)
                   .arg(window.x())
                   .arg(window.y())
                   .arg(window.width())
                   .arg(window.height());
        return false;
    }
    return true;
}

bool TestEndToEnd::showsNoParticipant(
    const Participant &viewer, const Participant &gone, QString &seen)
{
    const Look l = look(viewer, gone);
    for (const QRect &area : l.areas)
        if (!onOverviewWindow(viewer, area, seen))
            return false;
    seen = l.toString();
    return l.picture == 0 && l.frame == 0 && l.outline < 0.05 && l.pointer == 0;
}

bool TestEndToEnd::showsPointer(const Participant &viewer, const Participant &shown, QString &seen)
{
    const Look l = look(viewer, shown);
    seen = l.toString();
    // A stroke through the disc's box would colour a ninth of it at most.
    return l.pointer > 0.3;
}

int TestEndToEnd::textBoxesEnabled(const Participant &p, QString &seen)
{
    // An enabled text box has a white background, a disabled one a grey.
    int enabled = 0;
    QStringList shares;
    for (const QRect &box : { mainWindow::txtName, mainWindow::text1, mainWindow::txtDictName,
             mainWindow::txtLocation }) {
        const QRect inside(p.onMain(box.topLeft()) + QPoint(3, 3),
            QSize(pixelsOf(box.width()) - 6, pixelsOf(box.height()) - 6));
        const double white = pixels::share(p.shot, inside, White, 0);
        shares << QString::number(white, 'f', 2);
        enabled += white > 0.5;
    }
    seen = QStringLiteral("white shares %1").arg(shares.join(QStringLiteral(", ")));
    return enabled;
}

bool TestEndToEnd::showsStrokeOnCanvas(
    const Participant &viewer, const Segment &stroke, QString &seen)
{
    // Only the part inside the viewport shows; every canvas draws in its own colour.
    const QRect view = viewer.canvasArea().adjusted(1, 1, -1, -1);
    QPoint from = viewer.onCanvas(stroke.from);
    QPoint to = viewer.onCanvas(stroke.to);
    from = QPoint(
        qBound(view.left(), from.x(), view.right()), qBound(view.top(), from.y(), view.bottom()));
    to = QPoint(
        qBound(view.left(), to.x(), view.right()), qBound(view.top(), to.y(), view.bottom()));
    if ((to - from).manhattanLength() < 20) {
        seen = QStringLiteral("the stroke lies outside the viewport");
        return false;
    }
    const double coverage = pixels::lineCoverage(viewer.shot, from, to, viewer.ink);
    seen = QStringLiteral("%1 of its length").arg(coverage);
    return coverage > 0.95;
}

bool TestEndToEnd::showsStrokeOnOverview(
    const Participant &viewer, const Participant &drawer, const Segment &stroke, QString &seen)
{
    const double coverage = pixels::lineCoverage(
        viewer.shot, viewer.onOverview(stroke.from), viewer.onOverview(stroke.to), drawer.ink);
    seen = QStringLiteral("%1 of its length").arg(coverage);
    return coverage > 0.95;
}

bool TestEndToEnd::draw(Participant &p, const Segment &stroke, QPoint restAt)
{
    QList<QPoint> path;
    const int steps = 12;
    for (int i = 0; i <= steps; ++i)
        path << p.onCanvas(stroke.from + (stroke.to - stroke.from) * i / steps);
    return p.x.drag(path) && p.x.moveMouse(p.onCanvas(restAt));
}

void TestEndToEnd::strokesReachEveryCanvasAndOverview()
{
    struct Drawn
    {
        Participant *drawer;
        Segment stroke;
    };
    // The pointers rest, after each drag, where nothing else is drawn.
    const QPoint annaRest(4500, 2250);
    const QPoint bertRest(5400, 5500);
    QVERIFY(draw(m_anna, m_annaStroke, annaRest));
    QVERIFY(draw(m_bert, m_bertStroke, bertRest));
    QVERIFY2(readPointer(m_anna, annaRest), qPrintable(m_failure));
    QVERIFY2(readPointer(m_bert, bertRest), qPrintable(m_failure));

    for (Participant *viewer : m_people) {
        for (const Drawn &d :
            { Drawn { &m_anna, m_annaStroke }, Drawn { &m_bert, m_bertStroke } }) {
            EXPECT(QStringLiteral("%1's stroke shows on %2's canvas in %2's colour")
                       .arg(d.drawer->name, viewer->name),
                [&](QString &seen) { return showsStrokeOnCanvas(*viewer, d.stroke, seen); });
            EXPECT(QStringLiteral("%1's stroke shows in %2's overview in %1's colour")
                       .arg(d.drawer->name, viewer->name),
                [&](QString &seen) {
                    return showsStrokeOnOverview(*viewer, *d.drawer, d.stroke, seen);
                });
        }
        for (const Participant *shown : m_people)
            EXPECT(QStringLiteral("%1's overview shows %2's telepointer")
                       .arg(viewer->name, shown->name),
                [&](QString &seen) { return showsPointer(*viewer, *shown, seen); });
    }
}

void TestEndToEnd::scrollingMovesViewports()
{
    const QPoint annaBefore = m_anna.scroll;
    const QPoint bertBefore = m_bert.scroll;
    // Anna pages right with twelve clicks on the horizontal track (500 twips
    // each); Bert steps right with five clicks on its arrow (200 twips each).
    const QPoint annaTrack(mainWindow::hScroll.right() - 600, mainWindow::hScroll.center().y());
    const QPoint bertArrow(mainWindow::hScroll.right() - 120, mainWindow::hScroll.center().y());
    for (int i = 0; i < 12; ++i)
        QVERIFY(m_anna.x.click(m_anna.onMain(annaTrack)));
    for (int i = 0; i < 5; ++i)
        QVERIFY(m_bert.x.click(m_bert.onMain(bertArrow)));

    struct Scrolled
    {
        Participant *p;
        QPoint expected;
    };
    for (const Scrolled &s : { Scrolled { &m_anna, annaBefore + QPoint(6000, 0) },
             Scrolled { &m_bert, bertBefore + QPoint(1000, 0) } }) {
        EXPECT(QStringLiteral("%1's new viewport is published near x %2")
                   .arg(s.p->name)
                   .arg(s.expected.x()),
            [&](QString &seen) {
                if (!readLocation(*s.p, seen))
                    return false;
                seen = QStringLiteral("%1, %2").arg(s.p->scroll.x()).arg(s.p->scroll.y());
                return std::abs(s.p->scroll.x() - s.expected.x()) <= TwipsPerPixel
                    && s.p->scroll.y() == s.expected.y();
            });
    }

    // Then Anna drags the thumb to the right and, still holding it, sees her
    // viewport published as it moves; she lets it go where she took it.
    const QRect bar(m_anna.onMain(mainWindow::hScroll.topLeft()),
        QSize(pixelsOf(mainWindow::hScroll.width()), pixelsOf(mainWindow::hScroll.height())));
    m_anna.takeScreenshot();
    const int thumb = pixels::brightestStretch(
        m_anna.shot, bar.center().y(), bar.left() + 20, bar.right() - 40);
    QVERIFY2(thumb > 0, "Anna's scrollbar shows no thumb");
    const QPoint grip(thumb, bar.center().y());
    const int dragged = m_anna.scroll.x();
    QVERIFY(m_anna.x.press(grip));
    QVERIFY(m_anna.x.moveMouse(grip + QPoint(20, 0)));
    QVERIFY(m_anna.x.moveMouse(grip + QPoint(40, 0)));
    EXPECT(QStringLiteral("Anna's viewport is published while she drags the thumb"),
        [&](QString &seen) {
            if (!readLocation(m_anna, seen))
                return false;
            seen = QString::number(m_anna.scroll.x());
            return m_anna.scroll.x() > dragged + 1000;
        });
    QVERIFY(m_anna.x.moveMouse(grip));
    QVERIFY(m_anna.x.release());
    EXPECT(QStringLiteral("Anna's viewport is back where the drag began"), [&](QString &seen) {
        if (!readLocation(m_anna, seen))
            return false;
        seen = QString::number(m_anna.scroll.x());
        // Where a pixel of the thumb's travel stands for some 40 twips.
        return std::abs(m_anna.scroll.x() - dragged) < 60;
    });

    for (Participant *viewer : m_people) {
        for (const Participant *shown : m_people) {
            EXPECT(QStringLiteral(
                       "%1's overview shows %2's picture, frame and viewport at the new place")
                       .arg(viewer->name, shown->name),
                [&](QString &seen) { return showsParticipant(*viewer, *shown, seen); });
            const QPoint before = shown == &m_anna ? annaBefore : bertBefore;
            EXPECT(QStringLiteral("%1's overview shows nothing of %2's picture where it was")
                       .arg(viewer->name, shown->name),
                [&](QString &seen) {
                    const QRect was(viewer->onOverview(before), shown->pictureSize);
                    const QRect is(viewer->onOverview(shown->scroll), shown->pictureSize);
                    const QRect visible = viewer->overviewArea;
                    // A picture at the workspace's corner is partly cut off
                    // by the window's edge; most of it must be in view.
                    if (!onOverviewWindow(*viewer, was, seen, 0.5))
                        return false;
                    const int left = pixels::count(viewer->shot, was.intersected(visible),
                                         shown->pictureColour, 8)
                        - pixels::count(viewer->shot, was.intersected(is).intersected(visible),
                            shown->pictureColour, 8);
                    seen = QStringLiteral("%1 pixels left behind").arg(left);
                    return left == 0;
                });
        }
        // The canvas moved under the viewport: the strokes show shifted.
        for (const Segment &stroke : { m_annaStroke, m_bertStroke })
            EXPECT(
                QStringLiteral("a stroke shows shifted on %1's scrolled canvas").arg(viewer->name),
                [&](QString &seen) { return showsStrokeOnCanvas(*viewer, stroke, seen); });
        // Scrolling does not move telepointers.
        for (const Participant *shown : m_people)
            EXPECT(QStringLiteral("%1's telepointer stays put in %2's overview")
                       .arg(shown->name, viewer->name),
                [&](QString &seen) { return showsPointer(*viewer, *shown, seen); });
    }
}

QRect TestEndToEnd::shadingProbe(const Participant &viewer, const Participant &shown) const
{
    // A patch inside the viewport rectangle where nothing else is drawn.
    return QRect(viewer.onOverview(shown.scroll) + shown.shadeProbe, QSize(70, 50));
}

bool TestEndToEnd::showsShading(
    const Participant &viewer, const Participant &shown, int level, QString &seen) const
{
    const QRect probe = shadingProbe(viewer, shown);
    if (!onOverviewWindow(viewer, probe, seen))
        return false;
    const double grey = pixels::share(viewer.shot, probe, ShadeGrey, 8);
    const double downward = pixels::downwardShare(viewer.shot, probe, ShadeGrey, 8);
    seen = QStringLiteral("grey share %1, downward %2").arg(grey).arg(downward);
    // The probed patch's grey share and, of its grey pixels, the share that
    // continue down to the right, for each level: nothing; hatching from
    // top left to bottom right (one pixel in eight); cross-hatching (one in
    // four); solid.
    switch (level) {
    case 0:
        return grey < 0.02;
    case 1:
        return grey > 0.08 && grey < 0.18 && downward > 0.9;
    case 2:
        return grey > 0.19 && grey < 0.35 && downward > 0.3 && downward < 0.7;
    default:
        return grey > 0.97;
    }
}

void TestEndToEnd::stepAnnaPrivacy(int level)
{
    // The groove runs along the slider's upper part, above the tick marks;
    // a click on it beside the handle steps one level towards the click.
    const QPoint slider = m_anna.onMain(mainWindow::privacySlider.topLeft());
    const QPoint grooveLeft = slider + QPoint(10, 8);
    const QPoint grooveRight = slider + QPoint(pixelsOf(mainWindow::privacySlider.width()) - 10, 8);
    QVERIFY(std::abs(level - m_annaPrivacy) == 1);
    QVERIFY(m_anna.x.click(level > m_annaPrivacy ? grooveRight : grooveLeft));
    m_annaPrivacy = level;
    EXPECT(QStringLiteral("Anna's privacy level %1 is published").arg(level), [&](QString &seen) {
        Dictionary d;
        if (!readDictionary(d, seen))
            return false;
        const Entry e = d.value(QStringLiteral("/privacy/%1/value").arg(m_anna.who));
        seen = e.type + QLatin1Char(':') + e.value;
        return seen == QStringLiteral("int16:%1").arg(level);
    });
    for (Participant *viewer : m_people) {
        EXPECT(QStringLiteral("%1's overview shades Anna's viewport for level %2")
                   .arg(viewer->name)
                   .arg(level),
            [&](QString &seen) { return showsShading(*viewer, m_anna, level, seen); });
        EXPECT(QStringLiteral("%1's overview leaves Bert's viewport unshaded").arg(viewer->name),
            [&](QString &seen) { return showsShading(*viewer, m_bert, 0, seen); });
    }
}

void TestEndToEnd::privacyShadesTheViewport()
{
    // Up to "Full" and back to "None".
    for (const int level : { 1, 2, 3, 2, 1, 0 }) {
        stepAnnaPrivacy(level);
        if (QTest::currentTestFailed())
            return;
        if (level == 2 && qEnvironmentVariableIsSet("E2E_SCREENSHOT"))
            saveScreenshot(m_anna, qEnvironmentVariable("E2E_SCREENSHOT"));
    }
}

void TestEndToEnd::saveScreenshot(const Participant &p, const QString &file)
{
    // Both windows of one participant on a plain desktop, for the README.
    const QRect main(p.client,
        QSize(pixelsOf(mainWindow::clientSize.width()), pixelsOf(mainWindow::clientSize.height())));
    const QRect area = main.united(p.overviewArea).adjusted(-12, -12, 12, 12);
    QImage picture(area.size(), QImage::Format_RGB32);
    picture.fill(QColor(0x4a, 0x5a, 0x6a));
    QPainter painter(&picture);
    for (const QRect &window : { main, p.overviewArea })
        painter.drawImage(window.topLeft() - area.topLeft(), p.shot.copy(window));
    painter.end();
    QVERIFY(picture.save(file));
    qInfo().noquote() << "screenshot saved to" << file;
}

void TestEndToEnd::lateJoinerFindsTheWorkspaceAsItIs()
{
    // Anna shades her viewport again before Cara comes: what Cara must see
    // is the state now, not the empty workspace nor any earlier level.
    stepAnnaPrivacy(1);
    if (QTest::currentTestFailed())
        return;

    m_people << &m_cara;
    startProgram(m_cara);
    if (QTest::currentTestFailed())
        return;
    placeWindows(m_cara);
    if (QTest::currentTestFailed())
        return;
    enterSettings(m_cara);
    if (QTest::currentTestFailed())
        return;
    // Three steps right and one down on the scrollbars' arrows (200 twips
    // each), published with her state when she joins.
    for (int i = 0; i < 3; ++i)
        QVERIFY(m_cara.x.click(m_cara.onMain(
            QPoint(mainWindow::hScroll.right() - 120, mainWindow::hScroll.center().y()))));
    QVERIFY(m_cara.x.click(m_cara.onMain(
        QPoint(mainWindow::vScroll.center().x(), mainWindow::vScroll.bottom() - 120))));
    connectParticipant(m_cara);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_cara.who != m_anna.who && m_cara.who != m_bert.who);
    QVERIFY2(expectState(m_cara,
                 { { "/picture/%1/filename", "string:" + m_cara.picture },
                     { "/shdictcanvas/%1/colour", "int16:" + QString::number(m_cara.colour) },
                     { "/location/%1/width", "int32:8295" },
                     { "/location/%1/height", "int32:7935" }, { "/privacy/%1/value", "int16:0" } }),
        qPrintable(m_failure));
    QString seen;
    QVERIFY2(readLocation(m_cara, seen), qPrintable(seen));
    QVERIFY2(std::abs(m_cara.scroll.x() - m_caraScroll.x()) <= TwipsPerPixel
            && std::abs(m_cara.scroll.y() - m_caraScroll.y()) <= TwipsPerPixel,
        qPrintable(QStringLiteral("Cara's published viewport is at %1, %2")
                       .arg(m_cara.scroll.x())
                       .arg(m_cara.scroll.y())));
    // The others have not moved since: their published places still hold.
    for (Participant *p : { &m_anna, &m_bert }) {
        const QPoint was = p->scroll;
        QVERIFY2(readLocation(*p, seen), qPrintable(seen));
        QCOMPARE(p->scroll, was);
    }

    // Her canvas draws the strokes made before she came, in her colour.
    for (const Segment &stroke : { m_annaStroke, m_bertStroke })
        EXPECT(QStringLiteral("a stroke drawn before Cara came shows on her canvas in her colour"),
            [&](QString &seen) { return showsStrokeOnCanvas(m_cara, stroke, seen); });
    // Her overview shows everybody where they are now, the others'
    // telepointers where they rest, and Anna's shading as it is now. The
    // shading lies over Anna's picture, so that is looked at once it is gone.
    for (const Participant *shown : { &m_bert, &m_cara })
        EXPECT(QStringLiteral("Cara's overview shows %1's picture, frame and viewport at %2, %3")
                   .arg(shown->name)
                   .arg(shown->scroll.x())
                   .arg(shown->scroll.y()),
            [&](QString &seen) { return showsParticipant(m_cara, *shown, seen); });
    for (const Participant *shown : { &m_anna, &m_bert })
        EXPECT(QStringLiteral("Cara's overview shows %1's telepointer").arg(shown->name),
            [&](QString &seen) { return showsPointer(m_cara, *shown, seen); });
    EXPECT(QStringLiteral("Cara's overview shades Anna's viewport for level 1"),
        [&](QString &seen) { return showsShading(m_cara, m_anna, 1, seen); });
    EXPECT(QStringLiteral("Cara's overview leaves Bert's viewport unshaded"),
        [&](QString &seen) { return showsShading(m_cara, m_bert, 0, seen); });
    // The others see her come in.
    for (Participant *viewer : { &m_anna, &m_bert })
        EXPECT(QStringLiteral("%1's overview shows Cara's picture, frame and viewport")
                   .arg(viewer->name),
            [&](QString &seen) { return showsParticipant(*viewer, m_cara, seen); });

    // Her pointer comes to rest on her canvas; everybody sees it there.
    QVERIFY(m_cara.x.moveMouse(m_cara.onCanvas(m_caraRest)));
    QVERIFY2(readPointer(m_cara, m_caraRest), qPrintable(m_failure));
    for (Participant *viewer : m_people)
        EXPECT(QStringLiteral("%1's overview shows Cara's telepointer").arg(viewer->name),
            [&](QString &seen) { return showsPointer(*viewer, m_cara, seen); });
    // Everything at once: what she came to see is what the two who were
    // there all along see, to the pixel.
    for (const Participant *other : { &m_anna, &m_bert })
        EXPECT(QStringLiteral("Cara's overview looks exactly like %1's").arg(other->name),
            [&](QString &seen) { return sameOverview(m_cara, *other, seen); });

    // Anna clears her shading, live now for Cara too. The shading lies over
    // the strokes under Anna's viewport, so the strokes in Cara's overview
    // are looked at once it is gone.
    stepAnnaPrivacy(0);
    if (QTest::currentTestFailed())
        return;
    EXPECT(QStringLiteral("Cara's overview shows Anna's picture, frame and viewport at %1, %2")
               .arg(m_anna.scroll.x())
               .arg(m_anna.scroll.y()),
        [&](QString &seen) { return showsParticipant(m_cara, m_anna, seen); });
    for (const Participant *drawer : { &m_anna, &m_bert })
        EXPECT(QStringLiteral("%1's stroke, drawn before Cara came, shows in her overview in %1's "
                              "colour")
                   .arg(drawer->name),
            [&](QString &seen) {
                return showsStrokeOnOverview(
                    m_cara, *drawer, drawer == &m_anna ? m_annaStroke : m_bertStroke, seen);
            });
}

bool TestEndToEnd::sameOverview(const Participant &a, const Participant &b, QString &seen)
{
    if (a.shot.isNull() || b.shot.isNull() || a.overviewArea.size() != b.overviewArea.size()) {
        seen = QStringLiteral("no two overview windows of one size to compare");
        return false;
    }
    const QImage left = a.shot.copy(a.overviewArea).convertToFormat(QImage::Format_RGB32);
    const QImage right = b.shot.copy(b.overviewArea).convertToFormat(QImage::Format_RGB32);
    int differing = 0;
    QPoint first;
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width(); ++x)
            if ((left.pixel(x, y) & 0xffffffu) != (right.pixel(x, y) & 0xffffffu)
                && differing++ == 0)
                first = QPoint(x, y);
    seen = differing == 0 ? QString()
                          : QStringLiteral("%1 pixels differ, the first at %2, %3 in the window")
                                .arg(differing)
                                .arg(first.x())
                                .arg(first.y());
    return differing == 0;
}

bool TestEndToEnd::expectNoKeysLeft(const Participant &p)
{
    return expect(
        QStringLiteral("no key of %1 (%2) remains").arg(p.name, p.who), [&](QString &seen) {
            Dictionary d;
            if (!readDictionary(d, seen))
                return false;
            const QStringList left = keysOf(d, p.who);
            seen = QStringLiteral("keys left: [%1]").arg(left.join(QStringLiteral(", ")));
            return left.isEmpty();
        });
}

bool TestEndToEnd::expectStillConnected(Participant &p)
{
    const QString overviewTitle = p.name + QStringLiteral("'s Vistrel");
    return expect(QStringLiteral("%1 sees just the windows \"Easelwick\" and \"%2\", and locked "
                                 "settings")
                      .arg(p.name, overviewTitle),
               [&](QString &seen) {
                   // A message box would be one more named window.
                   const QList<quint64> all = p.x.visibleWindows(QStringLiteral("."));
                   const QString main = p.x.windowTitle(p.mainWindow);
                   const QString overview = p.x.windowTitle(p.overviewWindow);
                   const int enabled = textBoxesEnabled(p, seen);
                   seen = QStringLiteral("%1 windows, \"%2\" and \"%3\"; %4")
                              .arg(all.size())
                              .arg(main, overview, seen);
                   return all.size() == 2 && all.contains(p.mainWindow)
                       && all.contains(p.overviewWindow) && main == QLatin1String("Easelwick")
                       && overview == overviewTitle && enabled == 0;
               })
        && expect(QStringLiteral("%1's program runs").arg(p.name),
            [&](QString &) { return p.program.state() == QProcess::Running; });
}

void TestEndToEnd::hostClosesFirstAndTheOthersDrawOn()
{
    // Anna, whose overview started the dictionary's server, closes her
    // program while Bert and Cara are connected. The server is a process
    // of its own and stays for them.
    QVERIFY(m_anna.x.closeWindow(m_anna.mainWindow));
    QVERIFY2(m_anna.program.waitForFinished(30000), "Anna's program did not end");
    QCOMPARE(m_anna.program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_anna.program.exitCode(), 0);
    qInfo("verified: Anna's program ended cleanly after its main window closed");
    m_people.removeOne(&m_anna);
    QVERIFY2(
        listening(DictionaryPort), "the dictionary's server went with the program that started it");
    qInfo("verified: the dictionary's server still listens with Anna's program gone");

    QVERIFY2(expectNoKeysLeft(m_anna), qPrintable(m_failure));
    for (Participant *p : m_people)
        QVERIFY2(expectState(*p,
                     { { "/picture/%1/filename", "string:" + p->picture },
                         { "/shdictcanvas/%1/colour", "int16:" + QString::number(p->colour) } }),
            qPrintable(m_failure));
    for (Participant *viewer : m_people) {
        EXPECT(QStringLiteral("%1's overview no longer shows Anna's picture, frame, viewport or "
                              "telepointer")
                   .arg(viewer->name),
            [&](QString &seen) { return showsNoParticipant(*viewer, m_anna, seen); });
        EXPECT(QStringLiteral("%1's overview keeps Anna's stroke in her colour").arg(viewer->name),
            [&](QString &seen) {
                return showsStrokeOnOverview(*viewer, m_anna, m_annaStroke, seen);
            });
        EXPECT(QStringLiteral("%1's canvas keeps Anna's stroke").arg(viewer->name),
            [&](QString &seen) { return showsStrokeOnCanvas(*viewer, m_annaStroke, seen); });
        for (const Participant *shown : m_people)
            EXPECT(QStringLiteral("%1's overview still shows %2").arg(viewer->name, shown->name),
                [&](QString &seen) { return showsParticipant(*viewer, *shown, seen); });
    }

    // Bert and Cara draw on together: Cara's stroke goes round through the
    // server to both of them.
    QVERIFY(draw(m_cara, m_caraStroke, m_caraRest));
    for (Participant *viewer : m_people) {
        EXPECT(
            QStringLiteral("Cara's stroke shows on %1's canvas in %1's colour").arg(viewer->name),
            [&](QString &seen) { return showsStrokeOnCanvas(*viewer, m_caraStroke, seen); });
        EXPECT(QStringLiteral("Cara's stroke shows in %1's overview in Cara's colour")
                   .arg(viewer->name),
            [&](QString &seen) {
                return showsStrokeOnOverview(*viewer, m_cara, m_caraStroke, seen);
            });
    }
    // Her stroke came round, so each program has seen the host go and the
    // server since: had either lost its connection or told its user so, it
    // would show by now.
    for (Participant *p : m_people)
        QVERIFY2(expectStillConnected(*p), qPrintable(m_failure));
}

bool TestEndToEnd::expectBertGone()
{
    QList<Participant *> others = m_people;
    others.removeOne(&m_bert);
    if (!expect(
            QStringLiteral("no key of Bert (%1) remains while the others' stay").arg(m_bert.who),
            [&](QString &seen) {
                Dictionary d;
                if (!readDictionary(d, seen))
                    return false;
                const QStringList left = keysOf(d, m_bert.who);
                QStringList missing;
                for (const Participant *p : others)
                    if (!d.contains(QStringLiteral("/picture/%1/filename").arg(p->who)))
                        missing << p->name;
                seen
                    = QStringLiteral("keys left: [%1]; picture keys missing: [%2]")
                          .arg(left.join(QStringLiteral(", ")), missing.join(QStringLiteral(", ")));
                return left.isEmpty() && missing.isEmpty();
            }))
        return false;
    for (Participant *viewer : others) {
        if (!expect(QStringLiteral("%1's overview no longer shows Bert's picture, frame, viewport "
                                   "or telepointer")
                        .arg(viewer->name),
                [&](QString &seen) { return showsNoParticipant(*viewer, m_bert, seen); })
            || !expect(
                QStringLiteral("%1's overview keeps Bert's stroke in his colour").arg(viewer->name),
                [&](QString &seen) {
                    return showsStrokeOnOverview(*viewer, m_bert, m_bertStroke, seen);
                })
            || !expect(QStringLiteral("%1's canvas keeps Bert's stroke").arg(viewer->name),
                [&](QString &seen) { return showsStrokeOnCanvas(*viewer, m_bertStroke, seen); }))
            return false;
        for (const Participant *shown : others)
            if (!expect(
                    QStringLiteral("%1's overview still shows %2").arg(viewer->name, shown->name),
                    [&](QString &seen) { return showsParticipant(*viewer, *shown, seen); }))
                return false;
    }
    return true;
}

void TestEndToEnd::disconnectRemovesParticipant()
{
    QVERIFY(m_bert.x.click(m_bert.onMain(mainWindow::cmdConnect)));
    QVERIFY2(expectBertGone(), qPrintable(m_failure));
    EXPECT(QStringLiteral("Bert's text boxes are enabled again"),
        [&](QString &seen) { return textBoxesEnabled(m_bert, seen) == 4; });
    EXPECT(QStringLiteral("Bert's overview window keeps its title"), [&](QString &seen) {
        seen = m_bert.x.windowTitle(m_bert.overviewWindow);
        return seen == QLatin1String("Bert's Vistrel");
    });
}

void TestEndToEnd::reconnectThenCloseWhileConnected()
{
    // Bert joins again: a new connection, so a new identity, which every
    // overview registers as a newcomer at his unchanged viewport.
    const QString before = m_bert.who;
    QVERIFY(m_bert.x.click(m_bert.onMain(mainWindow::cmdConnect)));
    QVERIFY2(waitForIdentity(m_bert), qPrintable(m_failure));
    QVERIFY(m_bert.who != before);
    QString seen;
    QVERIFY2(readLocation(m_bert, seen), qPrintable(seen));
    for (Participant *viewer : m_people)
        EXPECT(QStringLiteral("%1's overview shows Bert again").arg(viewer->name),
            [&](QString &seen) { return showsParticipant(*viewer, m_bert, seen); });

    // Closing only his overview window leaves his program and his canvas
    // running: Cara still sees him.
    QVERIFY(m_bert.x.closeWindow(m_bert.overviewWindow));
    EXPECT(
        QStringLiteral("Bert's overview window closed, his main window stays"), [&](QString &seen) {
            const int overviews = m_bert.x.visibleWindows(QStringLiteral("Vistrel$")).size();
            const int mains = m_bert.x.visibleWindows(QStringLiteral("^Easelwick$")).size();
            seen = QStringLiteral("%1 overview, %2 main windows").arg(overviews).arg(mains);
            return overviews == 0 && mains == 1 && m_bert.program.state() == QProcess::Running;
        });
    EXPECT(QStringLiteral("Cara's overview still shows Bert"),
        [&](QString &seen) { return showsParticipant(m_cara, m_bert, seen); });

    // Closing the main window while connected closes his controls first.
    QVERIFY(m_bert.x.closeWindow(m_bert.mainWindow));
    QVERIFY2(m_bert.program.waitForFinished(30000), "Bert's program did not end");
    QCOMPARE(m_bert.program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_bert.program.exitCode(), 0);
    qInfo("verified: Bert's program ended cleanly after its main window closed");
    m_people.removeOne(&m_bert);
    QVERIFY2(expectBertGone(), qPrintable(m_failure));
}

void TestEndToEnd::lastOneDisconnectsThenTheServerEnds()
{
    QVERIFY(m_cara.x.click(m_cara.onMain(mainWindow::cmdConnect)));
    // The server lives on while anybody is connected and for its grace
    // after; while it does, it must hold none of her keys.
    EXPECT(QStringLiteral("no key of Cara remains"), [&](QString &seen) {
        Dictionary d;
        if (!listening(DictionaryPort))
            return true;
        if (!readDictionary(d, seen))
            return false;
        const QStringList left = keysOf(d, m_cara.who);
        seen = QStringLiteral("keys left: [%1]").arg(left.join(QStringLiteral(", ")));
        return left.isEmpty();
    });
    EXPECT(QStringLiteral("Cara's text boxes are enabled again"),
        [&](QString &seen) { return textBoxesEnabled(m_cara, seen) == 4; });

    QVERIFY(m_cara.x.closeWindow(m_cara.mainWindow));
    QVERIFY2(m_cara.program.waitForFinished(30000), "Cara's program did not end");
    QCOMPARE(m_cara.program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_cara.program.exitCode(), 0);
    qInfo("verified: Cara's program ended cleanly after its main window closed");
    m_people.removeOne(&m_cara);
    // With everybody gone, the server Anna's overview started ends after
    // its grace, and nothing of it stays behind.
    EXPECT(QStringLiteral("the dictionary's port is free again"),
        [](QString &) { return !listening(DictionaryPort); });
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Without its tools the test cannot run at all. A developer's machine
    // may skip it; under CI a skip would pass for a run, so it fails.
    const bool ci = qEnvironmentVariable("CI") == QLatin1String("true");
    for (const char *tool : { "Xvfb", "xdotool" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            qWarning("%s is not installed (scripts/deps.sh installs it): %s", tool,
                ci ? "failing, as under CI every test must run" : "skipping");
            return ci ? 1 : 77;
        }
    }
    TestEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e.moc"
