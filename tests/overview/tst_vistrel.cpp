// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The overview against a real dictionary server on loopback, with
// participants played through plain connections.

#include "LineProbe.h"
#include "Participant.h"

#include "toolkit/DrawingSurface.h"
#include "toolkit/Elements.h"
#include "toolkit/Hosting.h"
#include "vistrelkit/Vistrel.h"
#include "Relay.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Location.h"
#include "workspace/Strokes.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QLineF>
#include <map>
#include <memory>

using toolkit::FillStyle;

namespace {

// Drives an overview by letting scripted participants write keys and send codes, then checks the
// elements and strokes it shows. The tests that connect one work in a dictionary instance of their
// own on a shared server, and since updates arrive through the event loop, their effects are
// awaited with a timeout. To show that an update changed nothing, a test sends a later one with a
// visible effect, waits for that, and then checks what should have stayed. Element positions are
// in twips, the published value divided by the scale, and 15 twips make a pixel. Slot 0 holds the
// hidden templates that participants' elements are copied from, so participants count from slot 1.
constexpr int Timeout = 15000;

// In this order the four are what the overview shows for colour codes 0, 1 and 2, and for any
// other code tried here. They are fully saturated and their hues lie 60 degrees or more apart,
// well beyond the 10 degrees that lineNear allows, so one cannot pass for another.
const QColor Red(255, 0, 0);
const QColor Blue(0, 0, 255);
const QColor Green(0, 255, 0);
const QColor Yellow(255, 255, 0);

// Joins the four measures of an element into one rectangle in twips, so that a single comparison
// checks position and size and a failure prints both.
QRectF placement(const toolkit::Element &element)
{
    return QRectF(element.left(), element.top(), element.width(), element.height());
}

// Whether a line of `colour` passes within a few pixels of the twips point.
bool strokeNear(const QImage &strokes, const QPointF &twips, const QColor &colour)
{
    // A pixel is 15 twips, so (750, 750) is looked for around pixel (50, 50). The two pixels of
    // tolerance in lineNear amount to 30 twips each way, which is the least distance a check for
    // an absent line has to keep.
    return lineNear(strokes, twips / 15.0, colour);
}

// One thing a participant does in a scripted workspace.
struct Step
{
    // The order of a row's steps is the order in which they are carried out. A Draw with no Join
    // before it comes from a sender the overview has not registered.
    enum Kind { Join, Draw, ChooseColour, Leave };
    Kind kind;
    // Index of the participant within the script, counted from 0. It is not a slot: the connection
    // is opened at the first step that names the index, and a slot is given by the overview at
    // registration.
    int participant;
    // The defaults from here on let a row stop early: { Step::Leave, 0 } is complete, and a Draw
    // without a code is an ordinary segment.
    qint16 colour = 0; // Join, ChooseColour
    QLineF line = {}; // Draw, in twips
    qint16 code = workspace::StrokeSegment; // Draw
};

// A pixel of the full-size picture and the exact colour expected there. Unlike lineNear this
// allows no neighbouring pixel and no deviation, so it can also claim that a pixel beside a line
// is still white.
struct Probe
{
    QPoint pixel;
    QColor colour;
};

// An overview that, inside its own handling of each stroke or pointer code and
// before it returns to the event loop, looks at what it shows: has itself
// painted as a screen would, or renders its picture at full size.
class LookingVistrel : public Vistrel
{
public:
    // True to look at the full-size picture, false to look at the painted control. Set it before
    // connecting, as the handler reads it at each code.
    bool atPicture = false;
    // One image for each stroke or pointer code handled, in order of arrival. Code 6 adds none, so
    // after a plain registration the first image belongs to the first update sent.
    QList<QImage> seen;

    void OnNotify(vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value,
        const QString &Who) override
    {
        // The base class goes first: the look has to come after the update was taken in, but
        // before control returns to the event loop, where a delayed repaint could hide that the
        // drawing was late.
        Vistrel::OnNotify(ShDict, Key, Value, Who);
        // The value alone selects the codes to look at, as in the overview itself, which pays no
        // heed to the key a code arrives on.
        switch (Value.toInt16()) {
        case workspace::StrokeStart:
        case workspace::StrokeSegment:
        case workspace::PointerMoved:
            // grab() paints the widget into a pixmap at once, without waiting for a paint event
            // from the loop. That is what makes this the first paint after the update.
            seen.append(atPicture ? strokePicture() : grab().toImage());
            break;
        default:
            break;
        }
    }
};

// The areas a widget was asked to paint.
class PaintWatcher : public QObject
{
public:
    // Union of the areas over all paint events so far, in the watched widget's own pixels. It only
    // grows, so areas painted in separate events can be checked together.
    QRegion painted;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Other event types pass through here too; the cast to QPaintEvent is valid only after
        // this check.
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(event)->region();
        // False hands the event on to the widget. With true the filter would swallow the paint,
        // and the widget would record an area that was never drawn.
        return false;
    }
};

} // namespace

// The test tables store these lists as column values, for which Qt has to know them as meta-types.
// The macro specialises a Qt template and therefore stands outside the unnamed namespace, though
// the types live inside it.
Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(QList<Probe>)

class TestVistrel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the tests, and runs none of them if it fails, so the tests
    // may rely on the server listening and on the picture file being there.
    void initTestCase();

    void defaults();
    void persistence();
    // Qt Test pairs a slot with the one of the same name ending in _data: that one fills the
    // table, and the test then runs once for each row. The suffix is the only link between them,
    // so both have to be renamed together.
    void propertySetsMarkChanged_data();
    void propertySetsMarkChanged();
    void baseKeyRefusedWhileConnected();

    void registersParticipantsInOrder();
    void colours_data();
    void colours();
    void privacyShading_data();
    void privacyShading();
    void viewportAndPointerFollow();
    void codesHandledByValue_data();
    void codesHandledByValue();
    void strokesInRecordedColour();
    void missingPictureStillShowsParticipant();
    void relativePictureFromDataFolder();
    void unregisteredIdentityMovesTemplates();
    void paintShowsUpdateAtOnce_data();
    void paintShowsUpdateAtOnce();
    void eventLoopRepaintsUpdates();

    void leaveRemovesElementsKeepsStrokes();
    void zeroScaleStopsRegistrationPartWay();
    void baseKeySeparatesWorkspaces();
    void closeFreezesDisplayAndReconnectResumes();
    void cutLinkLeavesNoFrozenParticipant();

    void pictureAtFullSize_data();
    void pictureAtFullSize();

private:
    // The port is known only once the server listens, so this is of use from initTestCase on.
    QString location() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.port()); }
    // Every test works in its own dictionary instance.
    QString newInstance() { return QStringLiteral("overview%1").arg(++m_instances); }

    // Through the server's own port unless `via` names another (a relay).
    std::unique_ptr<Vistrel> connectOverview(
        const QString &instance, const QString &baseKey = QString(), const QString &via = QString())
    {
        // Built on the heap and handed to the caller, whose unique_ptr closes the scope of the
        // overview at the end of the test, also when a failed check returns early.
        auto overview = std::make_unique<Vistrel>();
        overview->InitProperties();
        // 6000 twips are 400 pixels a side. At a scale of 4 this shows published positions up to
        // 24000 twips, which covers the ones used in the tests.
        overview->setPlacement(0, 0, 6000, 6000);
        overview->show();
        // The scale is a divisor: a viewport published at 8000 appears at 2000. A test that needs
        // another scale changes it after connecting, and it then holds for positions computed from
        // there on.
        overview->setScaleX(4.0);
        overview->setScaleY(4.0);
        // Has to come before the connection is made, because a connected overview refuses a new
        // base key and keeps the old one.
        overview->setBaseKey(baseKey);
        overview->setClientORServer(QStringLiteral("Client"));
        overview->setDictionaryName(instance);
        // Name and location are taken up when connecting, so both are set before the call below;
        // setting them later would not move an existing connection.
        overview->setDictionaryLocation(via.isEmpty() ? location() : via);
        overview->ConnectToDictionary();
        return overview;
    }
    // Opens the connection without publishing anything, so the participant is still unknown to an
    // overview that is already connected. It does answer a request heard later by publishing its
    // `state`, which starts out with the default values.
    std::unique_ptr<Participant> openParticipant(const QString &instance)
    {
        auto participant = std::make_unique<Participant>();
        participant->open(instance, location());
        return participant;
    }
    // A participant that joins a connected overview, into `participant`;
    // false unless the overview registered it in `expectedSlot`. Use it as
    // QVERIFY(join(...)), so that the test stops there.
    [[nodiscard]] bool join(std::unique_ptr<Participant> &participant, Vistrel &overview,
        const QString &instance, const ParticipantState &state, qint16 expectedSlot)
    {
        // Stored with the caller before the wait, so that the connection outlives this call; if it
        // closed here, the overview would remove the participant again.
        participant = openParticipant(instance);
        // Ends with code 6, on which the overview registers the sender. It also keeps `state`, so
        // a later request is answered with the same values.
        participant->publish(state);
        // The viewport rectangle is what to wait for: a registration that stops part way does not
        // get as far as creating it. The identity is compared as well, as the slot could otherwise
        // have gone to somebody else. On a timeout the second half is not evaluated.
        return QTest::qWaitFor([&] { return overview.space().exists(expectedSlot); }, Timeout)
            && overview.personSlot(participant->who()) == expectedSlot;
    }

    // Shared by all tests in this object. What keeps them apart is the instance name, not the
    // server, so identities and strokes of one test do not reach another.
    vosk::DictionaryServer m_server;
    // Removed with its contents when the test object is destroyed; the pictures have to stay
    // readable until then, because the overview loads them at registration.
    QTemporaryDir m_dir;
    QString m_picture; // 80 x 60 pixels: 1200 x 900 twips
    // Raised before it is used, so the names begin with "overview1". A test with a data table
    // draws a new name in each row, as its function runs anew for it.
    int m_instances = 0;
};

void TestVistrel::initTestCase()
{
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The check below
    // tells whether listening worked.
    m_server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(m_server.port() != 0);
    QVERIFY(m_dir.isValid());
    m_picture = m_dir.filePath(QStringLiteral("person.png"));
    QImage image(80, 60, QImage::Format_RGB32);
    // The hue of this colour is 180, at least 60 away from those of the participants' colours, so
    // lineNear cannot take a picture shown on the control for a stroke.
    image.fill(Qt::darkCyan);
    QVERIFY(image.save(m_picture));
}

// Works on an overview that is never connected, so what it finds comes from InitProperties and the
// control's own set-up.
void TestVistrel::defaults()
{
    Vistrel overview;
    overview.InitProperties();
    QCOMPARE(overview.BaseKey(), QString());
    QCOMPARE(overview.DictionaryName(), QStringLiteral("ShDict"));
    QCOMPARE(overview.DictionaryLocation(), vosk::localMachineName());
    QCOMPARE(overview.scaleX(), 1.0);
    QCOMPARE(overview.scaleY(), 1.0);
    QCOMPARE(overview.ClientORServer(), QString());
    QCOMPARE(overview.personCount(), qint16(0));
    QVERIFY(!overview.connected());

    QCOMPARE(overview.description("DictionaryName"),
        QStringLiteral(
            "This is used to describe the name of the shared dictionary instance to connect to."));
    QCOMPARE(overview.description("DictionaryLocation"),
        QStringLiteral(
            "This is a machine name (ip or machine/domain) that the desired shared dictionary "
            "resides on."));
    QCOMPARE(overview.description("ClientORServer"),
        QStringLiteral("If the overview acts as a client or server"));
    QCOMPARE(overview.description("ConnectToDictionary"),
        QStringLiteral("Connect to a shared dictionary using the name and location stored in local "
                       "properties."));
    QCOMPARE(overview.description("CloseConnection"),
        QStringLiteral("Closes an established connection to a dictionary object."));
    QCOMPARE(overview.description("BaseKey"), QString());

    // Only the four hidden templates exist.
    QCOMPARE(overview.colourLine().count(), 1);
    // A count of 1 in each of the four arrays means slot 0 alone. Later counts in this file
    // include it: three participants give 4.
    QCOMPARE(overview.picPerson().count(), 1);
    QCOMPARE(overview.pointer().count(), 1);
    QCOMPARE(overview.space().count(), 1);

    const toolkit::ShapeElement &frame = overview.colourLine()[0];
    // These sizes matter beyond this test. A participant's elements are copies, so a size that
    // registration does not set, such as that of the viewport rectangle or the telepointer, stays
    // what it is here.
    QCOMPARE(placement(frame), QRectF(0, 0, 975, 975));
    QCOMPARE(frame.borderWidth(), 5);
    QCOMPARE(frame.borderStyle(), toolkit::BorderStyle::Solid);
    QCOMPARE(frame.borderColour(), QColor(0, 0, 0));
    QCOMPARE(frame.fillStyle(), FillStyle::Transparent);
    QVERIFY(!frame.backgroundOpaque());
    QVERIFY(!frame.visible());

    const toolkit::ImageElement &picture = overview.picPerson()[0];
    QCOMPARE(placement(picture), QRectF(0, 0, 735, 735));
    QVERIFY(!picture.hasPicture());
    QVERIFY(!picture.visible());

    const toolkit::ShapeElement &pointer = overview.pointer()[0];
    QCOMPARE(pointer.kind(), toolkit::ShapeElement::Kind::Circle);
    QCOMPARE(placement(pointer), QRectF(0, 0, 135, 135));
    QVERIFY(pointer.backgroundOpaque());
    QCOMPARE(pointer.backgroundColour(), Red);
    QCOMPARE(pointer.borderWidth(), 1);
    QVERIFY(!pointer.visible());

    const toolkit::ShapeElement &space = overview.space()[0];
    QCOMPARE(space.kind(), toolkit::ShapeElement::Kind::Rectangle);
    QCOMPARE(placement(space), QRectF(0, 0, 2073, 1983));
    QCOMPARE(space.borderStyle(), toolkit::BorderStyle::DashDotDot);
    QVERIFY(!space.backgroundOpaque());
    QCOMPARE(space.fillColour(), QColor(192, 192, 192));
    QCOMPARE(space.fillStyle(), FillStyle::Transparent);
    QVERIFY(!space.visible());

    // The white surface follows the control's size.
    overview.setPlacement(0, 0, 4830, 3645);
    // The surface takes its size through events once the control is shown, hence the waiting
    // comparisons. A single size could match by chance, so a second one follows: 3000 x 1500
    // twips, or 200 x 100 pixels.
    overview.show();
    QTRY_COMPARE(overview.surface()->size(), overview.size());
    QCOMPARE(overview.surface()->backgroundColour(), QColor(255, 255, 255));
    overview.setPlacement(0, 0, 3000, 1500);
    QTRY_COMPARE(overview.surface()->size(), overview.size());
}

void TestVistrel::persistence()
{
    Vistrel saved;
    saved.InitProperties();
    // The values saved here differ from the defaults, so finding them in `loaded` proves that they
    // came from the bag.
    saved.setDictionaryName(QStringLiteral("Room"));
    saved.setDictionaryLocation(QStringLiteral("10.0.0.7"));
    saved.setBaseKey(QStringLiteral("/b"));
    saved.setScaleX(2.5);
    saved.setScaleY(0.5);
    saved.setClientORServer(QStringLiteral("Server"));
    toolkit::PropertyBag bag;
    saved.WriteProperties(bag);
    // The comparison covers the order as well as the names: adding, renaming or reordering a
    // stored property shows up here.
    QCOMPARE(bag.names(),
        QStringList({ "DictionaryName", "DictionaryLocation", "BaseKey", "ScaleX", "ScaleY",
            "ClientORServer" }));

    Vistrel loaded;
    // Read into a new control without InitProperties, so reading alone has to leave all six
    // properties set.
    loaded.ReadProperties(bag);
    QCOMPARE(loaded.DictionaryName(), QStringLiteral("Room"));
    QCOMPARE(loaded.DictionaryLocation(), QStringLiteral("10.0.0.7"));
    QCOMPARE(loaded.BaseKey(), QStringLiteral("/b"));
    QCOMPARE(loaded.scaleX(), 2.5);
    QCOMPARE(loaded.scaleY(), 0.5);
    QCOMPARE(loaded.ClientORServer(), QStringLiteral("Server"));

    // Missing values read as their defaults.
    toolkit::PropertyBag partial;
    // The bag now holds a single name. The check on scaleX tells that a value absent from the bag
    // does not borrow its neighbour's.
    partial.WriteProperty(QStringLiteral("ScaleY"), 3.0, 1.0);
    Vistrel fromPartial;
    fromPartial.ReadProperties(partial);
    QCOMPARE(fromPartial.scaleX(), 1.0);
    QCOMPARE(fromPartial.scaleY(), 3.0);
    QCOMPARE(fromPartial.DictionaryName(), QStringLiteral("ShDict"));
    QCOMPARE(fromPartial.DictionaryLocation(), vosk::localMachineName());
}

void TestVistrel::propertySetsMarkChanged_data()
{
    // `property` is the name used to set the value and `storedName` the one the change signal
    // reports. They differ in case for the scales: scaleX is reported as ScaleX, the name it is
    // saved under.
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("storedName");
    QTest::newRow("BaseKey") << QByteArray("BaseKey") << QVariant(QStringLiteral("/x"))
                             << "BaseKey";
    QTest::newRow("DictionaryName")
        << QByteArray("DictionaryName") << QVariant(QStringLiteral("D")) << "DictionaryName";
    QTest::newRow("DictionaryLocation") << QByteArray("DictionaryLocation")
                                        << QVariant(QStringLiteral("h")) << "DictionaryLocation";
    // Zero and negative scales are accepted by the setter. A zero makes itself felt later, when a
    // position is divided by it, as zeroScaleStopsRegistrationPartWay shows.
    QTest::newRow("scaleX") << QByteArray("scaleX") << QVariant(0.0) << "ScaleX";
    QTest::newRow("scaleY") << QByteArray("scaleY") << QVariant(-2.0) << "ScaleY";
    QTest::newRow("ClientORServer")
        << QByteArray("ClientORServer") << QVariant(QStringLiteral("server ")) << "ClientORServer";
}

void TestVistrel::propertySetsMarkChanged()
{
    QFETCH(QByteArray, property);
    QFETCH(QVariant, value);
    QFETCH(QString, storedName);

    Vistrel overview;
    overview.InitProperties();
    // Created after InitProperties, so that signals from setting the defaults cannot be counted;
    // the one signal expected is from the assignment below.
    QSignalSpy changed(&overview, &toolkit::HostedControl::propertyChanged);
    toolkit::setProperty(&overview, property.constData(), value);
    QCOMPARE(changed.count(), 1);
    // The first index picks the signal, the second its argument: the name of the property that
    // changed.
    QCOMPARE(changed.at(0).at(0).toString(), storedName);
    // Stored unchanged, without any check of the value.
    QCOMPARE(toolkit::getProperty(&overview, property.constData()), value);
}

void TestVistrel::baseKeyRefusedWhileConnected()
{
    // Connects under "/old", so that a refused change can be told from a base key that was simply
    // empty.
    auto overview = connectOverview(newInstance(), QStringLiteral("/old"));
    QVERIFY(overview->connected());
    QSignalSpy changed(overview.get(), &toolkit::HostedControl::propertyChanged);

    // The refusal is silent: no exception and no return value. The caller can tell by the value
    // being unchanged and by no change signal having been sent.
    overview->setBaseKey(QStringLiteral("/new"));
    QCOMPARE(overview->BaseKey(), QStringLiteral("/old"));
    QCOMPARE(changed.count(), 0);

    // The connection settings stay settable; they apply at the next connect.
    overview->setDictionaryName(QStringLiteral("elsewhere"));
    QCOMPARE(overview->DictionaryName(), QStringLiteral("elsewhere"));
    // This one signal is from the dictionary name; the refused base key has added none. After
    // closing, the base key brings it to 2.
    QCOMPARE(changed.count(), 1);

    overview->CloseConnection();
    QVERIFY(!overview->connected());
    // Accepted now that the connection is closed. The spy goes on counting across the close, which
    // by itself reports no property as changed.
    overview->setBaseKey(QStringLiteral("/new"));
    QCOMPARE(overview->BaseKey(), QStringLiteral("/new"));
    QCOMPARE(changed.count(), 2);
}

void TestVistrel::registersParticipantsInOrder()
{
    const QString instance = newInstance();

    // The first participant is there before the overview: it is registered
    // from its answer to the overview's request.
    auto first = openParticipant(instance);
    // Assigned and not published: the participant stays silent until it hears the request, so the
    // registration can only come from its answer.
    first->state = ParticipantState { m_picture, 1, 8000, 4000, 8295, 7935, 2 };
    auto overview = connectOverview(instance);
    // The full list is compared, so this also fails if the overview asks twice or sends another
    // code on that key.
    QTRY_COMPARE_WITH_TIMEOUT(first->requests, QList<qint16> { 7 }, Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(overview->space().exists(1), Timeout);
    QCOMPARE(overview->personSlot(first->who()), qint16(1));

    std::unique_ptr<Participant> second;
    // Joined one at a time, each waited for, because the slots follow the order in which code 6
    // reaches the overview and separate connections give no order of their own.
    QVERIFY(join(second, *overview, instance, ParticipantState { m_picture, 0, 0, 0 }, 2));
    std::unique_ptr<Participant> third;
    QVERIFY(join(third, *overview, instance, ParticipantState { QString(), 2, 400, 800 }, 3));
    QCOMPARE(overview->personCount(), qint16(3));
    QCOMPARE(overview->personSlot(second->who()), qint16(2));
    QCOMPARE(overview->personSlot(third->who()), qint16(3));

    // Picture, frame and viewport rectangle share the scaled viewport origin;
    // the frame is 3 twips larger than the 1200 x 900 twips picture.
    QCOMPARE(placement(overview->picPerson()[1]), QRectF(2000, 1000, 1200, 900));
    QVERIFY(overview->picPerson()[1].hasPicture());
    QCOMPARE(placement(overview->colourLine()[1]), QRectF(2000, 1000, 1203, 903));
    // The rectangle has the size of its template. The published width and height, 8295 and 7935,
    // are not what is checked against here, and the later change to 100 x 100 leaves it alone as
    // well.
    QCOMPARE(placement(overview->space()[1]), QRectF(2000, 1000, 2073, 1983));
    // The telepointer waits at the corner until the first pointer move.
    QCOMPARE(placement(overview->pointer()[1]), QRectF(0, 0, 135, 135));
    QCOMPARE(overview->space()[1].fillStyle(), FillStyle::DiagonalCross);
    // 400 / 4 and 800 / 4: each slot is placed by its own participant's keys.
    QCOMPARE(placement(overview->space()[3]), QRectF(100, 200, 2073, 1983));
    for (int slot = 1; slot <= 3; ++slot) {
        QVERIFY(overview->picPerson()[slot].visible());
        QVERIFY(overview->colourLine()[slot].visible());
        QVERIFY(overview->pointer()[slot].visible());
        QVERIFY(overview->space()[slot].visible());
    }

    // A later code 6 from a registered participant changes nothing, even with
    // every key changed; the pointer move after it shows it was handled.
    first->publish(ParticipantState { QString(), 2, 12000, 12000, 100, 100, 0 });
    // Sent on the same connection after the code 6, so it is handled after it. 400 / 4 moves the
    // telepointer from 0 to 100, a change the wait can see.
    first->movePointer(400, 400);
    QTRY_COMPARE_WITH_TIMEOUT(overview->pointer()[1].left(), 100.0f, Timeout);
    QCOMPARE(overview->personCount(), qint16(3));
    QCOMPARE(placement(overview->picPerson()[1]), QRectF(2000, 1000, 1200, 900));
    QCOMPARE(placement(overview->colourLine()[1]), QRectF(2000, 1000, 1203, 903));
    // Blue is colour 1 from the registration, though the participant has meanwhile published 2,
    // which would be green.
    QCOMPARE(overview->colourLine()[1].borderColour(), Blue);
    QCOMPARE(placement(overview->space()[1]), QRectF(2000, 1000, 2073, 1983));
    QCOMPARE(overview->space()[1].fillStyle(), FillStyle::DiagonalCross);
    // The template and three participants. A second registration of the first one would have made
    // it 5.
    QCOMPARE(overview->space().count(), 4);
}

void TestVistrel::colours_data()
{
    QTest::addColumn<qint16>("code");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("0 red") << qint16(0) << Red;
    QTest::newRow("1 blue") << qint16(1) << Blue;
    QTest::newRow("2 green") << qint16(2) << Green;
    QTest::newRow("3 yellow") << qint16(3) << Yellow;
    // Codes above and below the known range take the same way as 3: there is no error and no
    // clamping, so -1 does not turn into red.
    QTest::newRow("7 yellow") << qint16(7) << Yellow;
    QTest::newRow("-1 yellow") << qint16(-1) << Yellow;
}

void TestVistrel::colours()
{
    QFETCH(qint16, code);
    QFETCH(QColor, colour);

    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    ParticipantState state;
    state.colour = code;
    std::unique_ptr<Participant> participant;
    QVERIFY(join(participant, *overview, instance, state, 1));
    QTRY_VERIFY_WITH_TIMEOUT(overview->space().exists(1), Timeout);
    // One code colours two things, the border of the picture's frame and the inside of the
    // telepointer, so both are checked.
    QCOMPARE(overview->colourLine()[1].borderColour(), colour);
    QCOMPARE(overview->pointer()[1].backgroundColour(), colour);
}

void TestVistrel::privacyShading_data()
{
    QTest::addColumn<qint16>("level");
    QTest::addColumn<FillStyle>("fill");
    QTest::newRow("0 outline only") << qint16(0) << FillStyle::Transparent;
    QTest::newRow("1 downward diagonal") << qint16(1) << FillStyle::DownwardDiagonal;
    QTest::newRow("2 diagonal cross") << qint16(2) << FillStyle::DiagonalCross;
    QTest::newRow("3 solid") << qint16(3) << FillStyle::Solid;
    // Levels from 3 up are solid: 5 stands for those beyond the named ones.
    QTest::newRow("5 solid") << qint16(5) << FillStyle::Solid;
}

void TestVistrel::privacyShading()
{
    QFETCH(qint16, level);
    QFETCH(FillStyle, fill);

    const QString instance = newInstance();
    auto overview = connectOverview(instance);

    // At registration...
    ParticipantState state;
    // The level goes out before the participant is known, so the fill has to be set by the
    // registration and not by a privacy code.
    state.privacy = level;
    std::unique_ptr<Participant> registered;
    QVERIFY(join(registered, *overview, instance, state, 1));
    QTRY_VERIFY_WITH_TIMEOUT(overview->space().exists(1), Timeout);
    QCOMPARE(overview->space()[1].fillStyle(), fill);

    // ...and on a change, from a level shaded otherwise, so that the change shows.
    state.privacy = fill == FillStyle::Transparent ? 3 : 0;
    std::unique_ptr<Participant> changing;
    QVERIFY(join(changing, *overview, instance, state, 2));
    QTRY_VERIFY_WITH_TIMEOUT(overview->space().exists(2), Timeout);
    // Guards the wait below: if the fill were right already, that wait would succeed before the
    // change arrived. The row for level 0 therefore starts from 3, solid, and the others from 0,
    // transparent.
    QVERIFY(overview->space()[2].fillStyle() != fill);
    changing->setPrivacy(level);
    QTRY_COMPARE_WITH_TIMEOUT(overview->space()[2].fillStyle(), fill, Timeout);
    // A change of level touches the fill pattern alone; the outline and the fill colour remain
    // those of the template.
    QCOMPARE(overview->space()[2].borderStyle(), toolkit::BorderStyle::DashDotDot);
    QCOMPARE(overview->space()[2].fillColour(), QColor(192, 192, 192));
}

void TestVistrel::viewportAndPointerFollow()
{
    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    std::unique_ptr<Participant> participant;
    QVERIFY(join(participant, *overview, instance, ParticipantState { m_picture, 1, 800, 800 }, 1));

    // A viewport move takes the rectangle, the picture and its frame along,
    // and leaves the telepointer and every size alone.
    participant->moveViewport(10000, 6000);
    // One wait is enough for the three elements: they are moved while a single code is handled,
    // and the condition is looked at between events, not in the middle of that.
    QTRY_COMPARE_WITH_TIMEOUT(
        placement(overview->colourLine()[1]), QRectF(2500, 1500, 1203, 903), Timeout);
    QCOMPARE(placement(overview->space()[1]), QRectF(2500, 1500, 2073, 1983));
    QCOMPARE(placement(overview->picPerson()[1]), QRectF(2500, 1500, 1200, 900));
    QCOMPARE(placement(overview->pointer()[1]), QRectF(0, 0, 135, 135));

    // The pointer's top-left corner goes to the scaled mouse position.
    participant->movePointer(4000, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(
        placement(overview->pointer()[1]), QRectF(1000, 500, 135, 135), Timeout);
    QCOMPARE(placement(overview->space()[1]), QRectF(2500, 1500, 2073, 1983));

    // A new scale applies from the next computed position on.
    overview->setScaleX(2.0);
    // Read right after the scale was set: elements already placed are not computed anew, so the
    // rectangle stays at 10000 / 4 = 2500 although 10000 / 2 would be 5000.
    QCOMPARE(placement(overview->space()[1]), QRectF(2500, 1500, 2073, 1983));
    // 4001 / 2 = 2000.5, so the fraction is kept and not rounded to whole twips. The vertical
    // scale is still 4 and leaves the top at 2000 / 4 = 500.
    participant->movePointer(4001, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(overview->pointer()[1].left(), 2000.5f, Timeout);
    QCOMPARE(overview->pointer()[1].top(), 500.0f);
}

void TestVistrel::codesHandledByValue_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint16>("code");
    QTest::addColumn<bool>("pointerMoves");
    QTest::addColumn<bool>("viewportMoves");
    QTest::addColumn<bool>("shadingChanges");
    // In the first three rows the key belongs to another kind of update than the code. Just the
    // effect of the code may show: 3 moves the telepointer, 4 the viewport, 5 changes the shading.
    QTest::newRow("3 on the privacy key")
        << workspace::PrivacyChangeKey << qint16(3) << true << false << false;
    QTest::newRow("4 on the mouse key")
        << workspace::MouseChangeKey << qint16(4) << false << true << false;
    QTest::newRow("5 on the location key")
        << workspace::LocationChangeKey << qint16(5) << false << false << true;
    // Codes without an effect on the display. They must neither move anything nor keep the stroke
    // sent afterwards from being handled.
    QTest::newRow("0") << workspace::CanvasChangeKey << qint16(0) << false << false << false;
    QTest::newRow("7") << workspace::CanvasChangeKey << qint16(7) << false << false << false;
    QTest::newRow("8") << workspace::MouseChangeKey << qint16(8) << false << false << false;
    QTest::newRow("-1") << workspace::LocationChangeKey << qint16(-1) << false << false << false;
}

void TestVistrel::codesHandledByValue()
{
    QFETCH(QString, key);
    QFETCH(qint16, code);
    QFETCH(bool, pointerMoves);
    QFETCH(bool, viewportMoves);
    QFETCH(bool, shadingChanges);

    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    std::unique_ptr<Participant> participant;
    QVERIFY(join(participant, *overview, instance, ParticipantState { QString(), 0, 0, 0 }, 1));

    // New values for every code, written without their own notification.
    participant->write(workspace::MousePrefix, workspace::XField, 4000.0f);
    participant->write(workspace::MousePrefix, workspace::YField, 2000.0f);
    participant->write(workspace::LocationPrefix, workspace::XField, qint32(10000));
    participant->write(workspace::LocationPrefix, workspace::YField, qint32(6000));
    participant->write(workspace::PrivacyPrefix, workspace::ValueField, qint16(3));
    participant->notify(key, code);
    // A stroke start afterwards shows the code was handled.
    participant->segment(3000, 3000, 3000, 3000, workspace::StrokeStart);
    QTRY_VERIFY_WITH_TIMEOUT(
        strokeNear(overview->surface()->strokes(), QPointF(750, 750), Red), Timeout);

    // 4000 / 4 = 1000 if the telepointer was moved and 10000 / 4 = 2500 if the viewport was;
    // otherwise both are at 0, where the registration left them.
    QCOMPARE(overview->pointer()[1].left(), pointerMoves ? 1000.0f : 0.0f);
    QCOMPARE(overview->space()[1].left(), viewportMoves ? 2500.0f : 0.0f);
    QCOMPARE(overview->space()[1].fillStyle(),
        shadingChanges ? FillStyle::Solid : FillStyle::Transparent);
}

void TestVistrel::strokesInRecordedColour()
{
    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    std::unique_ptr<Participant> blue;
    QVERIFY(join(blue, *overview, instance, ParticipantState { QString(), 1, 0, 0 }, 1));

    // A stroke start is a segment whose two ends are the press point.
    blue->segment(16000, 16000, 16000, 16000, workspace::StrokeStart);
    QTRY_VERIFY_WITH_TIMEOUT(
        strokeNear(overview->surface()->strokes(), QPointF(4000, 4000), Blue), Timeout);
    // Runs from (1000, 1000) to (2000, 1000) on the display. It is probed in the middle and at the
    // start, and 500 twips past the end, about 33 pixels and so far outside the tolerance, nothing
    // may be found.
    blue->segment(4000, 4000, 8000, 4000);
    QTRY_VERIFY_WITH_TIMEOUT(
        strokeNear(overview->surface()->strokes(), QPointF(1500, 1000), Blue), Timeout);
    QVERIFY(strokeNear(overview->surface()->strokes(), QPointF(1000, 1000), Blue));
    QVERIFY(!strokeNear(overview->surface()->strokes(), QPointF(2500, 1000), Blue));

    // A colour chosen after registration is not seen.
    blue->write(workspace::CanvasPrefix, workspace::ColourField, qint16(2));
    // The colour key now says green, yet the line at 12000 / 4 = 3000 is awaited in blue: the
    // sender's colour was recorded at registration, and the key is not read again for a stroke.
    blue->segment(4000, 12000, 8000, 12000);
    QTRY_VERIFY_WITH_TIMEOUT(
        strokeNear(overview->surface()->strokes(), QPointF(1500, 3000), Blue), Timeout);

    // An identity that never registered draws in red.
    auto stranger = openParticipant(instance);
    // Drawing does not register a sender. The line appears, but the count of persons below is
    // still 1.
    stranger->segment(4000, 16000, 8000, 16000);
    QTRY_VERIFY_WITH_TIMEOUT(
        strokeNear(overview->surface()->strokes(), QPointF(1500, 4000), Red), Timeout);
    QCOMPARE(overview->personCount(), qint16(1));
}

void TestVistrel::missingPictureStillShowsParticipant()
{
    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    // Has to stand before the join that causes the warning. It also demands it: Qt Test fails the
    // test if no such message is printed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot be shown")));
    std::unique_ptr<Participant> participant;
    QVERIFY(join(participant, *overview, instance,
        ParticipantState { m_dir.filePath(QStringLiteral("absent.png")), 2, 4000, 8000 }, 1));

    // An empty picture of the template's size, framed, with pointer and viewport.
    QVERIFY(!overview->picPerson()[1].hasPicture());
    // With no picture to take a size from, the element keeps the template's 735 x 735. The frame
    // follows the usual rule of 3 twips more, which makes 738.
    QCOMPARE(placement(overview->picPerson()[1]), QRectF(1000, 2000, 735, 735));
    QCOMPARE(placement(overview->colourLine()[1]), QRectF(1000, 2000, 738, 738));
    QCOMPARE(overview->colourLine()[1].borderColour(), Green);
    QVERIFY(overview->colourLine()[1].visible());
    QVERIFY(overview->pointer()[1].visible());
    QCOMPARE(placement(overview->space()[1]), QRectF(1000, 2000, 2073, 1983));
    QVERIFY(overview->space()[1].visible());

    // Updates have to work as for a participant with a picture, so that a failed load has no
    // effect beyond the empty image: 8000 / 4 = 2000, and the pointer goes to 800 / 4 = 200.
    participant->moveViewport(8000, 8000);
    QTRY_COMPARE_WITH_TIMEOUT(overview->colourLine()[1].left(), 2000.0f, Timeout);
    QCOMPARE(overview->picPerson()[1].left(), 2000.0f);
    QCOMPARE(overview->space()[1].left(), 2000.0f);
    participant->movePointer(800, 800);
    QTRY_COMPARE_WITH_TIMEOUT(overview->pointer()[1].left(), 200.0f, Timeout);
}

// A relative name that the current folder does not hold is read from the
// program's data folders, as the default picture installed with it is.
void TestVistrel::relativePictureFromDataFolder()
{
    const QString system = m_dir.filePath(QStringLiteral("system"));
    QVERIFY(QDir().mkpath(system + QStringLiteral("/vistrel")));
    // The process id makes it unlikely that the current folder holds a file of this name; the
    // check below makes sure, since such a file would be found without the data folders.
    const QString name = QStringLiteral("installed-%1.png").arg(QCoreApplication::applicationPid());
    QVERIFY(QFile::copy(m_picture, system + QStringLiteral("/vistrel/") + name));
    QVERIFY(!QFile::exists(name));
    // Whether the variable was set is kept apart from its value, because qgetenv returns an empty
    // array both for an unset and for an empty variable, and the two are restored differently.
    const bool wasSet = qEnvironmentVariableIsSet("XDG_DATA_DIRS");
    const QByteArray old = qgetenv("XDG_DATA_DIRS");
    // Set before the participant joins, as its picture is looked up during the registration. The
    // search adds "vistrel" to the folder, hence the subfolder made above.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(system));
    // Runs however the test ends. A failed QVERIFY returns from the function at once, and later
    // tests in this process would otherwise see the changed variable.
    const auto restore = qScopeGuard([&] {
        if (wasSet)
            qputenv("XDG_DATA_DIRS", old);
        else
            qunsetenv("XDG_DATA_DIRS");
    });

    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    std::unique_ptr<Participant> participant;
    QVERIFY(join(participant, *overview, instance, ParticipantState { name, 1, 0, 0 }, 1));
    // The picture element would exist even if the file had not been found, so it is asked for a
    // picture. The size of 1200 x 900 then tells that it is the copied file.
    QVERIFY(overview->picPerson()[1].hasPicture());
    QCOMPARE(placement(overview->picPerson()[1]), QRectF(0, 0, 1200, 900));
}

void TestVistrel::unregisteredIdentityMovesTemplates()
{
    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    auto stranger = openParticipant(instance);

    // Without a slot of its own, an identity's updates land on the hidden templates.
    stranger->setPrivacy(2);
    // Shading first, then viewport, then pointer: the wait below is for the last of them, and once
    // it has arrived the two before it have been handled too.
    stranger->moveViewport(8000, 4000);
    stranger->movePointer(4000, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(overview->pointer()[0].left(), 1000.0f, Timeout);
    QCOMPARE(overview->space()[0].fillStyle(), FillStyle::DiagonalCross);
    QCOMPARE(placement(overview->space()[0]), QRectF(2000, 1000, 2073, 1983));
    // The frame template moves along with the viewport but stays 975 x 975, the size it has before
    // any picture is fitted.
    QCOMPARE(placement(overview->colourLine()[0]), QRectF(2000, 1000, 975, 975));
    QVERIFY(!overview->pointer()[0].visible());
    QVERIFY(!overview->space()[0].visible());
    QCOMPARE(overview->personCount(), qint16(0));

    // Copies made later start from there; registration places all but the pointer.
    stranger->publish(ParticipantState { QString(), 1, 0, 0 });
    QTRY_VERIFY_WITH_TIMEOUT(overview->space().exists(1), Timeout);
    // Inherited from the template, at 4000 / 4 and 2000 / 4, where another test finds a new
    // telepointer at the corner. Viewport and shading are set from the published keys, so the
    // template's (2000, 1000) and diagonal cross do not carry over.
    QCOMPARE(placement(overview->pointer()[1]), QRectF(1000, 500, 135, 135));
    QCOMPARE(placement(overview->space()[1]), QRectF(0, 0, 2073, 1983));
    QCOMPARE(overview->space()[1].fillStyle(), FillStyle::Transparent);
}

// What the overview shows of an update is there at the first paint after
// the update was handled, and in the picture at full size, however late the
// overview gets round to drawing it.
void TestVistrel::paintShowsUpdateAtOnce_data()
{
    // `seenAt` depends on what is looked at. A point at 16000 twips is pixel 16000 / 4 / 15 = 266
    // of the control, but pixel 16000 / 15 = 1066 of the picture, which the scale does not reduce.
    QTest::addColumn<qint16>("code");
    QTest::addColumn<QLineF>("twips"); // a segment's ends, or the pointer's position in p1
    QTest::addColumn<bool>("atPicture");
    QTest::addColumn<QPoint>("seenAt"); // pixel of the control, or of the picture
    QTest::newRow("stroke start painted")
        << qint16(workspace::StrokeStart) << QLineF(16000, 16000, 16000, 16000) << false
        << QPoint(266, 266);
    // On the control this line runs from pixel 66 to pixel 333 at height 266, so the probe at 200
    // lies in its middle.
    QTest::newRow("segment painted")
        << qint16(workspace::StrokeSegment) << QLineF(4000, 16000, 20000, 16000) << false
        << QPoint(200, 266);
    // The same line in the picture runs from pixel 266 to 1333 at height 1066, with its middle at
    // 800.
    QTest::newRow("segment in the picture")
        << qint16(workspace::StrokeSegment) << QLineF(4000, 16000, 20000, 16000) << true
        << QPoint(800, 1066);
    // The pointer's top-left corner at (200, 66), 9 pixels wide.
    QTest::newRow("pointer move painted")
        << qint16(workspace::PointerMoved) << QLineF(12000, 4000, 0, 0) << false << QPoint(204, 70);
}

void TestVistrel::paintShowsUpdateAtOnce()
{
    QFETCH(qint16, code);
    QFETCH(QLineF, twips);
    QFETCH(bool, atPicture);
    QFETCH(QPoint, seenAt);

    const QString instance = newInstance();
    // Set up by hand in the order connectOverview uses, because that one creates a plain Vistrel,
    // which takes no images.
    LookingVistrel overview;
    overview.atPicture = atPicture;
    overview.InitProperties();
    overview.setPlacement(0, 0, 6000, 6000);
    overview.show();
    overview.setScaleX(4.0);
    overview.setScaleY(4.0);
    overview.setClientORServer(QStringLiteral("Client"));
    overview.setDictionaryName(instance);
    overview.setDictionaryLocation(location());
    overview.ConnectToDictionary();
    std::unique_ptr<Participant> blue;
    QVERIFY(join(blue, overview, instance, ParticipantState { QString(), 1, 0, 0 }, 1));
    const QImage before = atPicture ? overview.strokePicture() : overview.grab().toImage();
    // The probed pixel must be clear beforehand. The participant's own blue frame, 738 twips or
    // about 49 pixels wide, and its telepointer are in the top-left corner, far from the points
    // probed.
    QVERIFY(!lineNear(before, seenAt, Blue));

    // A pointer has a position and no second point, so its row uses the first end of the line and
    // leaves the other at 0.
    if (code == workspace::PointerMoved)
        blue->movePointer(float(twips.x1()), float(twips.y1()));
    else
        blue->segment(
            float(twips.x1()), float(twips.y1()), float(twips.x2()), float(twips.y2()), code);
    // One update, one look: the image tested is the one taken inside the handler and not a later
    // paint that had more time to catch up.
    QTRY_COMPARE_WITH_TIMEOUT(overview.seen.size(), 1, Timeout);
    QVERIFY(lineNear(overview.seen.first(), seenAt, Blue));
}

// The event loop alone brings a line and a pointer move to the screen:
// their areas are repainted with nobody looking at the control.
void TestVistrel::eventLoopRepaintsUpdates()
{
    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    std::unique_ptr<Participant> blue;
    QVERIFY(join(blue, *overview, instance, ParticipantState { QString(), 1, 0, 0 }, 1));
    // Found by name: the inspection that hands out the surface would draw first.
    auto *surface = overview->findChild<toolkit::DrawingSurface *>(QStringLiteral("Picture1"));
    QVERIFY(surface);
    PaintWatcher watcher;
    // Installed after the join, so the paints up to then are not recorded. Neither of the two
    // points awaited lies on the elements of the registration, which sit in the top-left corner.
    surface->installEventFilter(&watcher);

    blue->segment(4000, 16000, 20000, 16000);
    // The telepointer goes to 12000 / 4 / 15 = 200 and 4000 / 4 / 15 = 66 in pixels. It is 9
    // pixels wide, so (204, 70) is about its centre.
    blue->movePointer(12000, 4000);
    QTRY_VERIFY_WITH_TIMEOUT(
        watcher.painted.contains(QPoint(200, 266)) && watcher.painted.contains(QPoint(204, 70)),
        Timeout);
    // Grabbing paints the surface by itself, so it has to wait until both areas have been seen;
    // done earlier, it would supply the very paint events the test is waiting for.
    QVERIFY(lineNear(surface->grab().toImage(), QPoint(200, 266), Blue));
}

void TestVistrel::leaveRemovesElementsKeepsStrokes()
{
    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    std::unique_ptr<Participant> leaving;
    QVERIFY(join(leaving, *overview, instance, ParticipantState { m_picture, 1, 0, 0 }, 1));
    std::unique_ptr<Participant> staying;
    QVERIFY(join(staying, *overview, instance, ParticipantState { m_picture, 0, 8000, 8000 }, 2));
    // Taken while the connection is open, for use after it has been closed.
    const QString leaver = leaving->who();
    // Shown from (250, 2500) to (750, 2500), and probed in the middle. It has to be on the display
    // before its owner leaves, or its survival would prove nothing.
    leaving->segment(1000, 10000, 3000, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        strokeNear(overview->surface()->strokes(), QPointF(500, 2500), Blue), Timeout);

    // Every departure below ends quietly, without a failure for the service to report.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("callback threw")));

    // A connection that never registered leaves: nothing changes.
    auto stranger = openParticipant(instance);
    // An identity without a slot has its updates applied to the templates. Its departure must not
    // be treated likewise, which the checks on slot 0 further down confirm.
    stranger->close();

    leaving->close();
    QTRY_VERIFY_WITH_TIMEOUT(!overview->colourLine().exists(1), Timeout);
    QVERIFY(!overview->picPerson().exists(1));
    QVERIFY(!overview->pointer().exists(1));
    QVERIFY(!overview->space().exists(1));
    // Strokes belong to the surface and not to a participant's elements, so removing the four
    // elements leaves the line in place.
    QVERIFY(strokeNear(overview->surface()->strokes(), QPointF(500, 2500), Blue));

    // The registry keeps the departed identity; the others and the templates stay.
    QCOMPARE(overview->personCount(), qint16(2));
    // Slots are not reused or shifted: the departed identity keeps number 1, and the one that
    // stays keeps 2. The element count, by contrast, is of what exists: the template and slot 2.
    QCOMPARE(overview->personSlot(leaver), qint16(1));
    QCOMPARE(overview->space().count(), 2);
    QCOMPARE(placement(overview->space()[2]), QRectF(2000, 2000, 2073, 1983));
    QVERIFY(overview->picPerson().exists(0));
    QVERIFY(overview->colourLine().exists(0));
    QVERIFY(overview->pointer().exists(0));
    QVERIFY(overview->space().exists(0));

    // The one left over is still followed.
    staying->moveViewport(0, 4000);
    // 4000 / 4 = 1000. The update still finds slot 2 although there is a gap before it.
    QTRY_COMPARE_WITH_TIMEOUT(overview->space()[2].top(), 1000.0f, Timeout);
}

void TestVistrel::zeroScaleStopsRegistrationPartWay()
{
    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    // Changed after connecting but before anybody joins, so the first vertical position of the
    // registration is the first division by zero.
    overview->setScaleY(0.0);

    // The registration fails at the first position it computes, the picture's
    // top: picture and frame exist, hidden; telepointer and viewport do not.
    auto participant = openParticipant(instance);
    participant->publish(ParticipantState { m_picture, 1, 800, 800 });
    // join() cannot be used here, since it waits for the viewport rectangle, which this
    // registration does not reach. The frame is the last element that does get created.
    QTRY_VERIFY_WITH_TIMEOUT(overview->colourLine().exists(1), Timeout);
    // The participant counts as registered although its elements are incomplete, which is why its
    // next code 6 is ignored.
    QCOMPARE(overview->personCount(), qint16(1));
    QVERIFY(overview->picPerson().exists(1));
    QVERIFY(!overview->picPerson()[1].visible());
    QVERIFY(!overview->colourLine()[1].visible());
    QVERIFY(!overview->pointer().exists(1));
    QVERIFY(!overview->space().exists(1));

    // A later code 6 does not try again; the stroke after it shows it was handled.
    overview->setScaleY(4.0);
    // With the scale back at 4 a new attempt would succeed, so if one were made, the telepointer
    // and the visible picture would give it away.
    participant->publish(participant->state);
    // Shown at 4000 / 4 = 1000 in blue: the colour was recorded before the registration broke off.
    participant->segment(4000, 4000, 4000, 4000, workspace::StrokeStart);
    QTRY_VERIFY_WITH_TIMEOUT(
        strokeNear(overview->surface()->strokes(), QPointF(1000, 1000), Blue), Timeout);
    QVERIFY(!overview->pointer().exists(1));
    QVERIFY(!overview->picPerson()[1].visible());
    QCOMPARE(overview->personCount(), qint16(1));

    // Leaving ends quietly at the missing telepointer, after the picture.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("callback threw")));
    participant->close();
    QTRY_VERIFY_WITH_TIMEOUT(!overview->picPerson().exists(1), Timeout);
    // The frame stays behind, because the removal takes the picture first and ends at the absent
    // telepointer before it comes to the frame.
    QVERIFY(overview->colourLine().exists(1));
    QVERIFY(overview->pointer().exists(0));
}

void TestVistrel::baseKeySeparatesWorkspaces()
{
    const QString instance = newInstance();
    // Opened before the overview, so that it is there to hear the request.
    auto listener = openParticipant(instance);
    // The position differs from the one published later under the prefix: had the plain answer
    // been taken, the viewport would be at 4000 / 4 = 1000 and the colour red.
    listener->state = ParticipantState { QString(), 0, 4000, 4000 };

    // The request goes out on the plain key, and the plain answer is not heard.
    auto overview = connectOverview(instance, QStringLiteral("/room"));
    QTRY_COMPARE_WITH_TIMEOUT(listener->requests, QList<qint16> { 7 }, Timeout);

    // The same identity, publishing under the prefix, is heard.
    listener->base = QStringLiteral("/room");
    listener->publish(ParticipantState { QString(), 1, 8000, 12000 });
    QTRY_VERIFY_WITH_TIMEOUT(overview->space().exists(1), Timeout);
    // One person, at (8000 / 4, 12000 / 4) and in blue: these are the values from under "/room",
    // and the earlier plain answer has left no trace.
    QCOMPARE(overview->personCount(), qint16(1));
    QCOMPARE(placement(overview->space()[1]), QRectF(2000, 3000, 2073, 1983));
    QCOMPARE(overview->colourLine()[1].borderColour(), Blue);
}

void TestVistrel::closeFreezesDisplayAndReconnectResumes()
{
    const QString instance = newInstance();
    auto overview = connectOverview(instance);
    std::unique_ptr<Participant> participant;
    QVERIFY(
        join(participant, *overview, instance, ParticipantState { m_picture, 1, 4000, 4000 }, 1));
    participant->state = ParticipantState { m_picture, 1, 4000, 4000 };
    // Shown from (100, 100) to (1000, 100). It is checked again after the close, which has to
    // leave the strokes as well as the elements.
    participant->segment(400, 400, 4000, 400);
    QTRY_VERIFY_WITH_TIMEOUT(
        strokeNear(overview->surface()->strokes(), QPointF(500, 100), Blue), Timeout);

    overview->CloseConnection();
    overview->CloseConnection(); // harmless when not connected
    QVERIFY(!overview->connected());

    // A second overview shows that the move after the close went out.
    auto witness = connectOverview(instance);
    // The second overview registers the participant from its answer to a request of its own, so
    // that list of requests grows here too.
    QTRY_VERIFY_WITH_TIMEOUT(witness->space().exists(1), Timeout);
    participant->moveViewport(8000, 8000);
    // Once the move to 8000 / 4 = 2000 has reached the witness, the closed overview can be
    // checked. Looking at it without this wait would pass even if the move were merely still on
    // its way.
    QTRY_COMPARE_WITH_TIMEOUT(witness->space()[1].left(), 2000.0f, Timeout);
    QCOMPARE(placement(overview->space()[1]), QRectF(1000, 1000, 2073, 1983));
    QVERIFY(overview->space()[1].visible());
    QVERIFY(overview->picPerson()[1].visible());
    QVERIFY(overview->colourLine()[1].visible());
    QVERIFY(overview->pointer()[1].visible());
    QVERIFY(strokeNear(overview->surface()->strokes(), QPointF(500, 100), Blue));

    // Reconnecting keeps the registry: the answer to the new request changes
    // nothing, and updates are followed again.
    participant->state = ParticipantState { m_picture, 2, 12000, 12000 };
    // Counted relative to now, as the participant may have heard requests before, such as the
    // witness's.
    const int requests = participant->requests.size();
    overview->ConnectToDictionary();
    QTRY_COMPARE_WITH_TIMEOUT(participant->requests.size(), requests + 1, Timeout);
    // The participant answers in the same callback that records the request, so its code 6 has
    // been sent before this move. When the pointer arrives at 800 / 4 = 200, the answer has been
    // handled.
    participant->movePointer(800, 800);
    QTRY_COMPARE_WITH_TIMEOUT(overview->pointer()[1].left(), 200.0f, Timeout);
    QCOMPARE(overview->personCount(), qint16(1));
    QCOMPARE(overview->colourLine()[1].borderColour(), Blue);
    QCOMPARE(placement(overview->space()[1]), QRectF(1000, 1000, 2073, 1983));
}


void TestVistrel::pictureAtFullSize_data()
{
    // `segments` is the number of strokes that should have been recorded. It counts starts and
    // segments alike and does not depend on who is still present.
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QList<Probe>>("probes");
    QTest::addColumn<int>("segments");
    // Pixel i holds the twips [15 i, 15 i + 15).
    QTest::newRow("three colours")
        << QList<Step> { { Step::Join, 0, 0 }, { Step::Join, 1, 1 }, { Step::Join, 2, 2 },
               { Step::Draw, 0, 0, QLineF(1500, 1500, 4500, 1500) },
               { Step::Draw, 1, 0, QLineF(1500, 3000, 4500, 3000) },
               { Step::Draw, 2, 0, QLineF(1500, 4500, 4500, 4500) } }
        << QList<Probe> { { { 200, 100 }, Red }, { { 200, 200 }, Blue }, { { 200, 300 }, Green },
               { { 200, 150 }, Qt::white }, { { 301, 100 }, Qt::white } }
        << 3;
    // 3000 / 15 and 6000 / 15 give pixel (200, 400). The four neighbours have to be white, so the
    // dot is one pixel in size and not smoothed.
    QTest::newRow("a stroke start is a dot")
        << QList<Step> { { Step::Join, 0, 1 },
               { Step::Draw, 0, 0, QLineF(3000, 6000, 3000, 6000), workspace::StrokeStart } }
        << QList<Probe> { { { 200, 400 }, Blue }, { { 201, 400 }, Qt::white },
               { { 199, 400 }, Qt::white }, { { 200, 401 }, Qt::white },
               { { 200, 399 }, Qt::white } }
        << 1;
    // Two diagonals that cross at (500, 500). The crossing is green because the later line is
    // drawn over the earlier one, so this row also checks the order of the strokes.
    QTest::newRow("a participant who left keeps its strokes")
        << QList<Step> { { Step::Join, 0, 1 }, { Step::Draw, 0, 0, QLineF(0, 0, 15000, 15000) },
               { Step::Leave, 0 }, { Step::Join, 1, 2 },
               { Step::Draw, 1, 0, QLineF(0, 15000, 15000, 0) } }
        << QList<Probe> { { { 100, 100 }, Blue }, { { 900, 900 }, Blue }, { { 100, 900 }, Green },
               { { 500, 500 }, Green } }
        << 2;
    // There is no Join, so the participant is opened by its first Draw and the sender has no
    // recorded colour. The line covers pixels 400 to 600 from top to bottom, and both of its ends
    // are probed.
    QTest::newRow("an unregistered sender is drawn in red")
        << QList<Step> { { Step::Draw, 0, 0, QLineF(6000, 6000, 6000, 9000) } }
        << QList<Probe> { { { 400, 400 }, Red }, { { 400, 600 }, Red } } << 1;
    // The new colour is written and announced with another code 6, and still the line from pixel
    // 20 to pixel 40 is blue, at both ends.
    QTest::newRow("the colour of the registration stays")
        << QList<Step> { { Step::Join, 0, 1 }, { Step::ChooseColour, 0, 2 },
               { Step::Draw, 0, 0, QLineF(300, 300, 600, 300) } }
        << QList<Probe> { { { 20, 20 }, Blue }, { { 40, 20 }, Blue } } << 1;
    // The codes 7 and -1 come out alike here, as they do for frames and telepointers: the picture
    // uses the same choice of colours as the display.
    QTest::newRow("other colour codes are yellow")
        << QList<Step> { { Step::Join, 0, 7 }, { Step::Join, 1, -1 },
               { Step::Draw, 0, 0, QLineF(300, 300, 600, 300) },
               { Step::Draw, 1, 0, QLineF(300, 600, 600, 600) } }
        << QList<Probe> { { { 30, 20 }, Yellow }, { { 30, 40 }, Yellow } } << 2;
}

// The overview records what it draws, and voskdict's follower, hearing the
// same workspace on a connection of its own, records the same: both give the
// same full-size picture, in the colours the overview shows.
void TestVistrel::pictureAtFullSize()
{
    QFETCH(QList<Step>, steps);
    QFETCH(QList<Probe>, probes);
    QFETCH(int, segments);
    const QString instance = newInstance();
    auto overview = connectOverview(instance);

    // Filled by the follower below, which refers to it, so it is declared first and destroyed
    // last.
    workspace::StrokeRecorder heard;
    workspace::StrokeFollower follower(heard);
    vosk::SharedDictionary followed;
    // Subscribed before the connection opens, so that nothing the participants send can slip past
    // in between.
    follower.subscribe(followed);
    followed.Open(instance, vosk::Value(location()));
    followed.Activate();
    // Declared after the follower and the dictionary, so it runs before either is destroyed, also
    // when a check fails and returns early. The dictionary then no longer holds a subscriber that
    // is about to go.
    const auto unsubscribe
        = qScopeGuard([&] { followed.setSubscriptions(&follower, nullptr); });

    std::map<int, std::unique_ptr<Participant>> participants;
    for (const Step &step : steps) {
        // The map creates an empty entry for a new index, and the reference lets the lines below
        // fill it in. Any kind of step may be a participant's first.
        std::unique_ptr<Participant> &participant = participants[step.participant];
        if (!participant)
            participant = openParticipant(instance);
        switch (step.kind) {
        case Step::Join:
            participant->publish(ParticipantState { QString(), step.colour, 0, 0 });
            break;
        case Step::ChooseColour:
            // The canvas writes its colour at once and publishes it again on request.
            participant->write(workspace::CanvasPrefix, workspace::ColourField, step.colour);
            // The stored state is brought into line first; otherwise publishing it would write the
            // old colour back over the new one.
            participant->state.colour = step.colour;
            participant->publish(participant->state);
            break;
        // Sent without waiting for the server, so the order between two participants is open. A
        // row whose result depends on that order needs a step that waits, as Leave does; in the
        // other rows the lines do not touch.
        case Step::Draw:
            participant->segment(float(step.line.x1()), float(step.line.y1()),
                float(step.line.x2()), float(step.line.y2()), step.code);
            break;
        case Step::Leave:
            // What it drew is sequenced before whatever the others do next:
            // Close lets its last frames go without waiting for them.
            QTRY_COMPARE_WITH_TIMEOUT(participant->pending(), qsizetype(0), Timeout);
            // The entry stays in the map after closing, so the wait that follows the loop asks
            // this participant as well.
            participant->close();
            break;
        }
    }
    // Everything the participants did is sequenced before the fence.
    for (const auto &[index, participant] : participants)
        QTRY_COMPARE_WITH_TIMEOUT(participant->pending(), qsizetype(0), Timeout);
    // The fence travels on the follower's own connection, behind everything sequenced so far. Once
    // it is back, all the strokes have been heard and the count can be compared without a wait.
    follower.sendFence(followed);
    QTRY_VERIFY_WITH_TIMEOUT(follower.fenceReturned(), Timeout);
    QCOMPARE(heard.size(), qsizetype(segments));

    const QImage picture = workspace::renderStrokes(heard);
    // The size is the same in each row, wherever the strokes lie, so probes may name pixels far
    // from any line.
    QCOMPARE(picture.size(), QSize(1333, 1333));
    for (const Probe &probe : probes)
        QVERIFY2(picture.pixelColor(probe.pixel) == probe.colour,
            qPrintable(QStringLiteral("pixel %1,%2 is %3")
                           .arg(probe.pixel.x())
                           .arg(probe.pixel.y())
                           .arg(picture.pixelColor(probe.pixel).name())));
    // The overview hears the workspace on another connection, about which the fence says nothing,
    // so this comparison has to wait. The pictures are compared in full, not just at the probes.
    QTRY_VERIFY_WITH_TIMEOUT(overview->strokePicture() == picture, Timeout);
}

void TestVistrel::cutLinkLeavesNoFrozenParticipant()
{
    // The overview's link breaks and mends by itself. Whoever left meanwhile
    // is gone from its display, whoever stayed is still followed, and whoever
    // came meanwhile is shown once its canvas answers the new request.
    const QString instance = newInstance();
    // Stands between the overview and the server. The participants connect directly, so cutting it
    // breaks the overview's link and leaves theirs alone.
    Relay relay(m_server.port());
    auto overview
        = connectOverview(instance, QString(), QStringLiteral("127.0.0.1:%1").arg(relay.port()));
    std::unique_ptr<Participant> staying, leaving, coming;
    QVERIFY(join(staying, *overview, instance, ParticipantState { m_picture, 1, 0, 0 }, 1));
    staying->state = ParticipantState { m_picture, 1, 0, 0 };
    QVERIFY(join(leaving, *overview, instance, ParticipantState { m_picture, 2, 8000, 8000 }, 2));

    QSignalSpy reconnecting(overview.get(), &Vistrel::reconnecting);
    QSignalSpy reconnected(overview.get(), &Vistrel::reconnected);
    relay.cut();
    // Waits until the overview has noticed the break before anybody leaves or comes, so that it
    // cannot learn of these changes over the old link.
    QTRY_COMPARE_WITH_TIMEOUT(reconnecting.size(), 1, Timeout);
    // A broken link that is being mended still counts as connected; only the reconnecting and
    // reconnected signals tell of it.
    QVERIFY(overview->connected());
    leaving->close();
    coming = openParticipant(instance);
    coming->state = ParticipantState { m_picture, 0, 4000, 4000 };
    // This code 6 goes out while the overview is cut off. The state stored above is what the
    // participant answers with when the overview asks again.
    coming->publish(coming->state);
    QVERIFY(relay.resume());
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, Timeout);

    QTRY_VERIFY_WITH_TIMEOUT(overview->space().exists(3), Timeout);
    // Slot 3 and not 2: the registry keeps the number of the one who left, so a newcomer is given
    // the next one even though the elements of slot 2 are gone.
    QCOMPARE(overview->personSlot(coming->who()), qint16(3));
    QVERIFY(!overview->space().exists(2));
    QVERIFY(!overview->picPerson().exists(2));
    QVERIFY(!overview->colourLine().exists(2));
    QVERIFY(!overview->pointer().exists(2));
    QVERIFY(overview->space().exists(1));
    staying->moveViewport(0, 4000);
    // 4000 / 4 = 1000 in slot 1: the participant who stayed kept its slot and is followed over the
    // new link.
    QTRY_COMPARE_WITH_TIMEOUT(overview->space()[1].top(), 1000.0f, Timeout);
    // Still one break: the link did not drop again while the changes were being caught up with.
    QCOMPARE(reconnecting.size(), 1);
}

// Supplies a main function with an application object, which the widgets need, and runs the
// private slots in the order of their declaration.
QTEST_MAIN(TestVistrel)
#include "tst_vistrel.moc"
