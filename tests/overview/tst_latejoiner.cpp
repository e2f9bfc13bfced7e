// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT

// A participant who joins after the drawing was made sees what those present
// from the start see: the same strokes, pixel for pixel, on its canvas and in
// its overview, and nobody who has left; so does a picture exported by
// voskdict, which joins later still.

#include "LineProbe.h"
#include "sketchwell/ShDictCanvas.h"
#include "toolkit/DrawingSurface.h"
#include "toolkit/Elements.h"
#include "toolkit/Twips.h"
#include "vistrelkit/Vistrel.h"
#include "vosk/DictionaryServer.h"
#include "vosk/SharedDictionary.h"
#include "vosk/Subscriber.h"

#include <QMouseEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

constexpr int Timeout = 15000;

void mouse(ShDictCanvas &canvas, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
    QPointF px)
{
    QWidget *surface = canvas.surface();
    QMouseEvent event(type, px, surface->mapToGlobal(px), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &event);
}

// A stroke through `points`, in surface pixels.
void stroke(ShDictCanvas &canvas, std::initializer_list<QPointF> points)
{
    auto it = points.begin();
    mouse(canvas, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, *it);
    for (++it; it != points.end(); ++it)
        mouse(canvas, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, *it);
    mouse(canvas, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, *(points.end() - 1));
}

bool sameStrokes(const toolkit::DrawingSurface *a, const toolkit::DrawingSurface *b)
{
    return a->strokes() == b->strokes();
}

// Counts the full-state announcements (code 6) of each sender and its stroke
// notifications (codes 1 and 2).
class Announcements : public IVoskShDictSubscriber
{
public:
    void OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnRemove(vosk::SharedDictionary *, const QString &) override { }
    void OnNotify(vosk::SharedDictionary *, const QString &, const vosk::Value &value,
        const QString &who) override
    {
        if (value.toDouble() == 6)
            ++states[who];
        else if (value.toDouble() == 1 || value.toDouble() == 2)
            ++strokes[who];
    }
    QHash<QString, int> states;
    QHash<QString, int> strokes;
};

} // namespace

class TestLateJoiner : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QVERIFY(m_server.port() != 0);
    }
    void seesWhatThosePresentSee();
    void keptRequestIsNotAnsweredAgain();

private:
    std::unique_ptr<ShDictCanvas> canvas(qint16 colour)
    {
        auto c = std::make_unique<ShDictCanvas>();
        c->InitProperties();
        c->setDictionaryName(QStringLiteral("late"));
        c->setDictionaryLocation(location());
        c->setColour(colour);
        c->resize(300, 200);
        c->show();
        return c;
    }
    std::unique_ptr<Vistrel> overview()
    {
        auto o = std::make_unique<Vistrel>();
        o->InitProperties();
        o->setPlacement(0, 0, 6000, 6000);
        o->show();
        o->setScaleX(4.0);
        o->setScaleY(4.0);
        o->setClientORServer(QStringLiteral("Client"));
        o->setDictionaryName(QStringLiteral("late"));
        o->setDictionaryLocation(location());
        return o;
    }
    QString location() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.port()); }

    vosk::DictionaryServer m_server;
};

void TestLateJoiner::seesWhatThosePresentSee()
{
    auto presentOverview = overview();
    presentOverview->ConnectToDictionary();
    // The overview numbers canvases in the order their announcements reach
    // it, and each canvas's network thread sends its own: one canvas at a
    // time, so that the slots below are the order of these lines.
    auto present = canvas(2);
    present->ConnectToDictionary();
    QTRY_COMPARE_WITH_TIMEOUT(presentOverview->personCount(), qint16(1), Timeout);
    auto drawer = canvas(1);
    drawer->ConnectToDictionary();
    QTRY_COMPARE_WITH_TIMEOUT(presentOverview->personCount(), qint16(2), Timeout);
    auto leaver = canvas(0);
    leaver->ConnectToDictionary();
    QTRY_COMPARE_WITH_TIMEOUT(presentOverview->personCount(), qint16(3), Timeout);

    stroke(*drawer, { { 10, 10 }, { 120, 40 }, { 200, 180 } });
    drawer->setXLocation(4000);
    drawer->setPrivacy(2);
    stroke(*leaver, { { 250, 20 }, { 30, 150 } });
    stroke(*present, { { 50, 100 }, { 60, 190 } });
    const QString gone = leaver->identity();
    leaver->CloseConnection();
    QTRY_VERIFY_WITH_TIMEOUT(!presentOverview->space().exists(3), Timeout);
    // The last stroke has reached both: everything before it has too.
    stroke(*drawer, { { 290, 5 }, { 290, 195 } });
    const QPointF last(290, 100);
    // In the overview: the same point in twips, scaled down by 4.
    const QPointF lastScaled = toolkit::twipsToPixels(toolkit::pixelsToTwips(last) / 4.0);
    QTRY_VERIFY_WITH_TIMEOUT(
        lineNear(present->surface()->strokes(), last, QColor(0, 255, 0)), Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(
        lineNear(presentOverview->surface()->strokes(), lastScaled, QColor(0, 0, 255)), Timeout);

    auto lateOverview = overview();
    lateOverview->ConnectToDictionary();
    auto late = canvas(2);
    late->ConnectToDictionary();
    QTRY_VERIFY_WITH_TIMEOUT(sameStrokes(late->surface(), present->surface()), Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(
        sameStrokes(lateOverview->surface(), presentOverview->surface()), Timeout);

    // The same participants in the same slots, the one who left not among
    // them; the late canvas comes last, in both.
    QTRY_COMPARE_WITH_TIMEOUT(lateOverview->personSlot(late->identity()), qint16(4), Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(presentOverview->personSlot(late->identity()), qint16(4), Timeout);
    QCOMPARE(lateOverview->personCount(), qint16(4));
    QCOMPARE(lateOverview->personSlot(present->identity()), qint16(1));
    QCOMPARE(lateOverview->personSlot(drawer->identity()), qint16(2));
    QCOMPARE(lateOverview->personSlot(gone), qint16(3));
    QVERIFY(!lateOverview->space().exists(3));
    QVERIFY(!lateOverview->picPerson().exists(3));
    QVERIFY(lateOverview->space().exists(2));
    QCOMPARE(lateOverview->space()[2].left(), presentOverview->space()[2].left());
    QCOMPARE(lateOverview->space()[2].fillStyle(), presentOverview->space()[2].fillStyle());
    // Nothing replayed made anyone publish: the late canvas's own code 6 and
    // the late overview's request are all that the late ones sent.
    QVERIFY(sameStrokes(late->surface(), present->surface()));

    // The exported picture is the present overview's, pixel for pixel. The
    // server runs in this process: the loop turns while voskdict works.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("late.png"));
    QProcess voskdict;
    voskdict.start(QStringLiteral(VOSKDICT_PATH),
        { QStringLiteral("--location"), location(), QStringLiteral("--name"),
            QStringLiteral("late"), QStringLiteral("export"), file });
    QTRY_COMPARE_WITH_TIMEOUT(voskdict.state(), QProcess::NotRunning, Timeout);
    QVERIFY2(voskdict.exitCode() == 0, voskdict.readAllStandardError().constData());
    const QImage exported = QImage(file).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(exported, presentOverview->strokePicture().convertToFormat(QImage::Format_RGB32));
}

// A peer may ask for its request to be kept; a canvas that joins later hears
// it while catching up, and must not publish because of it: it was answered
// when it was made.
void TestLateJoiner::keptRequestIsNotAnsweredAgain()
{
    Announcements heard;
    vosk::SharedDictionary watcher;
    watcher.Subscriptions(&heard).Add(QStringLiteral("/shdictcanvas/change"));
    watcher.Open(QStringLiteral("kept-request"), vosk::Value(location()));
    watcher.Activate();
    auto present = canvas(1);
    present->setDictionaryName(QStringLiteral("kept-request"));
    present->ConnectToDictionary();
    QTRY_COMPARE_WITH_TIMEOUT(heard.states.value(present->identity()), 1, Timeout);

    vosk::SharedDictionary peer;
    peer.Open(QStringLiteral("kept-request"), vosk::Value(location()));
    peer.Activate();
    peer.Notify(QStringLiteral("/newoverview"), vosk::Value(qint16(7)), vosk::Retention::History);
    QTRY_COMPARE_WITH_TIMEOUT(heard.states.value(present->identity()), 2, Timeout);
    // Kept after the request: once the late canvas shows it, it has been
    // through the request too.
    stroke(*present, { { 10, 10 }, { 200, 150 } });

    auto late = canvas(2);
    late->setDictionaryName(QStringLiteral("kept-request"));
    late->ConnectToDictionary();
    QTRY_VERIFY_WITH_TIMEOUT(lineNear(late->surface()->strokes(), { 105, 80 }, QColor(0, 255, 0)),
        Timeout);
    // Anything it sent while catching up reaches the watcher before this.
    stroke(*late, { { 250, 20 }, { 260, 30 } });
    QTRY_VERIFY_WITH_TIMEOUT(heard.strokes.value(late->identity()) > 0, Timeout);
    QCOMPARE(heard.states.value(late->identity()), 1);
    QCOMPARE(heard.states.value(present->identity()), 2);
}

QTEST_MAIN(TestLateJoiner)
#include "tst_latejoiner.moc"
