// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The drawing canvas against a real dictionary server on loopback. A plain
// connection watches everything ("*") to see what the canvas writes, removes
// and announces, in order.

#include "sketchwell/ShDictCanvas.h"
#include "toolkit/DrawingSurface.h"
#include "toolkit/Hosting.h"
#include "toolkit/Twips.h"
#include "Relay.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Error.h"
#include "vosk/Location.h"
#include "vosk/SharedDictionary.h"
#include "workspace/Protocol.h"

#include <QMetaProperty>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace workspace;

namespace {

constexpr int WaitMs = 15000;

// Records every callback as one line; keys and values are spelled out so a
// failing comparison shows what happened.
class Observer : public IVoskShDictSubscriber
{
public:
    Observer() = default;
    ~Observer() override
    {
        dict.setSubscriptions(this, nullptr);
        dict.Close();
    }

    void open(const QString &name, const QString &location)
    {
        dict.Subscriptions(this).Add(QStringLiteral("*"));
        dict.Open(name, vosk::Value(location));
        dict.Activate();
    }

    void OnAdd(vosk::SharedDictionary *, const QString &Key, const vosk::Value &Value) override
    {
        events << QStringLiteral("set %1=%2").arg(Key, Value.describe());
    }
    void OnChange(vosk::SharedDictionary *, const QString &Key, const vosk::Value &Value) override
    {
        events << QStringLiteral("set %1=%2").arg(Key, Value.describe());
    }
    void OnRemove(vosk::SharedDictionary *, const QString &Key) override
    {
        events << QStringLiteral("remove %1").arg(Key);
    }
    void OnNotify(vosk::SharedDictionary *, const QString &Key, const vosk::Value &Value,
        const QString &Who) override
    {
        events << QStringLiteral("notify %1 %2 %3").arg(Key, Value.describe(), Who);
    }

    // The notifications sent by `who`, as "<key> <code>".
    QStringList notificationsFrom(const QString &who) const
    {
        QStringList out;
        const QString suffix = QLatin1Char(' ') + who;
        for (const QString &e : events) {
            if (e.startsWith(QLatin1String("notify ")) && e.endsWith(suffix))
                out << e.mid(7, e.size() - 7 - suffix.size());
        }
        return out;
    }
    bool heard(const QString &line) const { return events.contains(line); }

    vosk::SharedDictionary dict;
    QStringList events;
};

QString set(const QString &key, const vosk::Value &v)
{
    return QStringLiteral("set %1=%2").arg(key, v.describe());
}
QString notify(const QString &key, qint16 code, const QString &who)
{
    return QStringLiteral("notify %1 %2 %3").arg(key, vosk::Value(code).describe(), who);
}
QString code(const QString &key, qint16 c)
{
    return QStringLiteral("%1 %2").arg(key, vosk::Value(c).describe());
}

// The seven writes and the code 6 of a full-state publication.
QStringList fullState(const QString &who, const QString &picture, qint16 colour, qint32 x, qint32 y,
    qint32 w, qint32 h, qint16 privacy)
{
    return { set(key(PicturePrefix, who, FilenameField), picture),
        set(key(CanvasPrefix, who, ColourField), colour), set(key(LocationPrefix, who, XField), x),
        set(key(LocationPrefix, who, YField), y), set(key(LocationPrefix, who, WidthField), w),
        set(key(LocationPrefix, who, HeightField), h),
        set(key(PrivacyPrefix, who, ValueField), privacy),
        notify(CanvasChangeKey, ParticipantState, who) };
}

// Mouse input as Qt delivers it, positions in surface pixels.
void mouse(ShDictCanvas &canvas, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
    QPointF px)
{
    QWidget *surface = canvas.surface();
    QMouseEvent event(type, px, surface->mapToGlobal(px), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &event);
}
void press(ShDictCanvas &c, Qt::MouseButton b, QPointF px)
{
    mouse(c, QEvent::MouseButtonPress, b, b, px);
}
void move(ShDictCanvas &c, Qt::MouseButtons held, QPointF px)
{
    mouse(c, QEvent::MouseMove, Qt::NoButton, held, px);
}
void release(ShDictCanvas &c, Qt::MouseButton b, QPointF px)
{
    mouse(c, QEvent::MouseButtonRelease, b, Qt::NoButton, px);
}

float twips(double px)
{
    return float(toolkit::pixelsToTwips(px));
}

// Lines are thin and may be smoothed, so a pixel counts as drawn in a colour
// when it is that colour blended with the white background: full where the
// colour is full, visibly less where the colour has nothing.
bool tintedWith(QRgb pixel, const QColor &colour)
{
    const int got[3] = { qRed(pixel), qGreen(pixel), qBlue(pixel) };
    const int want[3] = { colour.red(), colour.green(), colour.blue() };
    bool tinted = false;
    for (int i = 0; i < 3; ++i) {
        if (want[i] == 255 && got[i] < 250)
            return false;
        if (want[i] == 0 && got[i] < 200)
            tinted = true;
    }
    return tinted;
}
bool drawnNear(const ShDictCanvas &canvas, QPoint px, const QColor &colour)
{
    const QImage &img = canvas.surface()->strokes();
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const QPoint p = px + QPoint(dx, dy);
            if (img.valid(p) && tintedWith(img.pixel(p), colour))
                return true;
        }
    }
    return false;
}
bool blank(const ShDictCanvas &canvas)
{
    const QImage &img = canvas.surface()->strokes();
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (img.pixel(x, y) != img.pixel(0, 0))
                return false;
        }
    }
    return true;
}

} // namespace

class TestCanvas : public QObject
{
    Q_OBJECT

    std::unique_ptr<vosk::DictionaryServer> m_server;
    QString m_location;
    QString m_dictName;
    int m_dictCount = 0;

    std::unique_ptr<ShDictCanvas> makeCanvas(qint16 colour = 0)
    {
        auto canvas = std::make_unique<ShDictCanvas>();
        canvas->InitProperties();
        canvas->setDictionaryName(m_dictName);
        canvas->setDictionaryLocation(m_location);
        canvas->setColour(colour);
        canvas->resize(200, 150);
        canvas->show();
        return canvas;
    }
    std::unique_ptr<Observer> makeObserver()
    {
        auto observer = std::make_unique<Observer>();
        observer->open(m_dictName, m_location);
        return observer;
    }
    // Connects and waits until the observer has heard the canvas's code 6.
    static void connectAndWait(ShDictCanvas &canvas, const Observer &observer)
    {
        canvas.ConnectToDictionary();
        QVERIFY(!canvas.identity().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            observer.heard(notify(CanvasChangeKey, ParticipantState, canvas.identity())), WaitMs);
    }
    // Everything the canvas sent before this has reached the observer once
    // the observer hears this write of a value never used before, and the
    // code 4 behind it.
    void fence(ShDictCanvas &canvas, const Observer &observer)
    {
        const qint32 marker = 1000000 + ++m_fenceCount;
        canvas.setXLocation(marker);
        const QString written = set(key(LocationPrefix, canvas.identity(), XField), marker);
        const QString announced = notify(LocationChangeKey, ViewportMoved, canvas.identity());
        const auto heard = [&] {
            const qsizetype at = observer.events.indexOf(written);
            return at >= 0 && observer.events.indexOf(announced, at) > at;
        };
        QTRY_VERIFY_WITH_TIMEOUT(heard(), WaitMs);
    }
    int m_fenceCount = 0;
    // Everything the observer sent before this has been handled by the
    // canvas once a segment the observer sends after it shows on the canvas:
    // the canvas handles what it receives in the server's order. Each call
    // draws on a row of its own, right of where the tests draw.
    void handled(ShDictCanvas &canvas, Observer &observer)
    {
        const int y = 4 + 4 * (m_handledCount++ % 35);
        const QString peer = observer.dict.Identity();
        observer.dict.setItem(key(CanvasPrefix, peer, OldXField), twips(165));
        observer.dict.setItem(key(CanvasPrefix, peer, OldYField), twips(y));
        observer.dict.setItem(key(CanvasPrefix, peer, NewXField), twips(195));
        observer.dict.setItem(key(CanvasPrefix, peer, NewYField), twips(y));
        observer.dict.Notify(CanvasChangeKey, qint16(StrokeSegment));
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(canvas, { 180, y }, canvas.lineColour()), WaitMs);
    }
    int m_handledCount = 0;

private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<vosk::DictionaryServer>();
        m_server->listen(QHostAddress::LocalHost, 0);
        m_location = QStringLiteral("127.0.0.1:%1").arg(m_server->port());
    }
    void init() { m_dictName = QStringLiteral("canvas-test-%1").arg(++m_dictCount); }
    void cleanupTestCase() { m_server.reset(); }

    // The interface the program drives by name: members, types, order and
    // the descriptions a designer shows.
    void dispatchInterface()
    {
        const QMetaObject &mo = ShDictCanvas::staticMetaObject;
        const QList<QPair<QString, QMetaType>> expected = {
            { "BaseKey", QMetaType::fromType<QString>() },
            { "DictionaryName", QMetaType::fromType<QString>() },
            { "DictionaryLocation", QMetaType::fromType<QString>() },
            { "XLocation", QMetaType::fromType<qint32>() },
            { "YLocation", QMetaType::fromType<qint32>() },
            { "ViewableWidth", QMetaType::fromType<qint32>() },
            { "ViewableHeight", QMetaType::fromType<qint32>() },
            { "privacy", QMetaType::fromType<qint16>() },
            { "Colour", QMetaType::fromType<qint16>() },
            { "Picture", QMetaType::fromType<QString>() },
        };
        QCOMPARE(mo.propertyCount() - mo.propertyOffset(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const QMetaProperty p = mo.property(mo.propertyOffset() + i);
            QCOMPARE(QString::fromLatin1(p.name()), expected[i].first);
            QCOMPARE(p.metaType(), expected[i].second);
            QVERIFY(p.isWritable());
        }
        QVERIFY(mo.indexOfMethod("CloseConnection()") >= 0);
        QVERIFY(mo.indexOfMethod("ConnectToDictionary()") >= 0);
        QVERIFY(mo.indexOfMethod("CloseConnection()") < mo.indexOfMethod("ConnectToDictionary()"));

        ShDictCanvas canvas;
        QCOMPARE(canvas.description("DictionaryName"),
            "This is used to describe the name of the shared dictionary instance to connect to.");
        QCOMPARE(canvas.description("ConnectToDictionary"),
            "Connect to a shared dictionary using the name and location stored in local "
            "properties.");
        QCOMPARE(canvas.description("privacy"),
            "The higher the value the more privacy there is for a workspace");
        QCOMPARE(canvas.description("BaseKey"), QString());
    }

    void initialProperties()
    {
        ShDictCanvas canvas;
        canvas.InitProperties();
        QCOMPARE(toolkit::getProperty(&canvas, "DictionaryName").toString(), "ShDict");
        QCOMPARE(canvas.DictionaryLocation(), vosk::localMachineName());
        QCOMPARE(canvas.BaseKey(), QString());
        QCOMPARE(canvas.Picture(), QString());
        QCOMPARE(canvas.XLocation(), 0);
        QCOMPARE(canvas.YLocation(), 0);
        QCOMPARE(canvas.ViewableWidth(), 0);
        QCOMPARE(canvas.ViewableHeight(), 0);
        QCOMPARE(canvas.privacy(), qint16(0));
        QCOMPARE(canvas.Colour(), qint16(0));
        QCOMPARE(canvas.lineColour(), QColor(255, 0, 0));
        QCOMPARE(canvas.identity(), QString());
        QCOMPARE(canvas.surface()->backgroundColour(), QColor(Qt::white));

        // The surface always covers the whole control.
        canvas.show();
        canvas.resize(321, 123);
        QCOMPARE(canvas.surface()->geometry(), QRect(0, 0, 321, 123));
        canvas.setPlacement(0, 0, 15 * 40, 15 * 30);
        QCOMPARE(canvas.surface()->size(), QSize(40, 30));
    }

    void loadedColour_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: not stored
        QTest::addColumn<qint16>("colour");
        QTest::addColumn<QColor>("line");
        QTest::newRow("missing reads red") << QVariant() << qint16(0) << QColor(255, 0, 0);
        QTest::newRow("2 draws green")
            << QVariant::fromValue(qint16(2)) << qint16(2) << QColor(0, 255, 0);
        QTest::newRow("1 as int draws blue") << QVariant(1) << qint16(1) << QColor(0, 0, 255);
        QTest::newRow("7 draws yellow")
            << QVariant::fromValue(qint16(7)) << qint16(7) << QColor(255, 255, 0);
        QTest::newRow("-1 draws yellow")
            << QVariant::fromValue(qint16(-1)) << qint16(-1) << QColor(255, 255, 0);
    }
    void loadedColour()
    {
        QFETCH(QVariant, stored);
        QFETCH(qint16, colour);
        QFETCH(QColor, line);
        toolkit::PropertyBag bag;
        if (stored.isValid())
            bag.WriteProperty(QStringLiteral("Colour"), stored);
        ShDictCanvas canvas;
        canvas.setColour(5); // loading must not keep anything from before
        canvas.ReadProperties(bag);
        QCOMPARE(canvas.Colour(), colour);
        QCOMPARE(canvas.lineColour(), line);
        QCOMPARE(canvas.DictionaryName(), "ShDict");
        QCOMPARE(canvas.DictionaryLocation(), vosk::localMachineName());

        // And a set gives the same colour as a load.
        ShDictCanvas other;
        other.setColour(colour);
        QCOMPARE(other.lineColour(), line);
        QCOMPARE(other.Colour(), colour);
    }

    void persistenceRoundTrip()
    {
        ShDictCanvas canvas;
        canvas.setDictionaryName("Room");
        canvas.setDictionaryLocation("10.1.2.3:99");
        canvas.setBaseKey("Name");
        canvas.setXLocation(-15);
        canvas.setYLocation(30);
        canvas.setViewableWidth(8295);
        canvas.setViewableHeight(7935);
        canvas.setPrivacy(3);
        canvas.setColour(2);
        canvas.setPicture("/tmp/me.png");
        toolkit::PropertyBag bag;
        canvas.WriteProperties(bag);
        QCOMPARE(bag.names(),
            QStringList({ "DictionaryName", "DictionaryLocation", "BaseKey", "XLocation",
                "YLocation", "ViewableWidth", "ViewableHeight", "Privacy", "Colour", "Picture" }));

        ShDictCanvas loaded;
        loaded.ReadProperties(bag);
        for (const char *name : { "DictionaryName", "DictionaryLocation", "BaseKey", "XLocation",
                 "YLocation", "ViewableWidth", "ViewableHeight", "privacy", "Colour", "Picture" }) {
            QCOMPARE(toolkit::getProperty(&loaded, name), toolkit::getProperty(&canvas, name));
        }
        QCOMPARE(loaded.lineColour(), QColor(0, 255, 0));

        // Defaults are stored as nothing, and read back as defaults.
        ShDictCanvas fresh;
        fresh.InitProperties();
        toolkit::PropertyBag empty;
        fresh.WriteProperties(empty);
        loaded.ReadProperties(empty);
        QCOMPARE(loaded.DictionaryName(), "ShDict");
        QCOMPARE(loaded.privacy(), qint16(0));
        QCOMPARE(loaded.Picture(), QString());
    }

    // The three connection properties are frozen while connected, silently.
    void connectionPropertiesFrozenWhileConnected()
    {
        auto observer = makeObserver();
        auto canvas = makeCanvas();
        connectAndWait(*canvas, *observer);
        QSignalSpy changed(canvas.get(), &toolkit::HostedControl::propertyChanged);

        canvas->setBaseKey("other");
        toolkit::setProperty(canvas.get(), "DictionaryName", QStringLiteral("other"));
        canvas->setDictionaryLocation("other");
        QCOMPARE(canvas->BaseKey(), QString());
        QCOMPARE(canvas->DictionaryName(), m_dictName);
        QCOMPARE(canvas->DictionaryLocation(), m_location);
        QCOMPARE(changed.count(), 0);

        canvas->CloseConnection();
        canvas->setBaseKey("other");
        canvas->setDictionaryName("other");
        canvas->setDictionaryLocation("other");
        QCOMPARE(canvas->BaseKey(), "other");
        QCOMPARE(canvas->DictionaryName(), "other");
        QCOMPARE(canvas->DictionaryLocation(), "other");
        QCOMPARE(changed.count(), 3);
        QCOMPARE(changed.at(0).at(0).toString(), "BaseKey");
        QCOMPARE(changed.at(1).at(0).toString(), "DictionaryName");
        QCOMPARE(changed.at(2).at(0).toString(), "DictionaryLocation");
    }

    // Which set writes which key and sends which code, connected and not.
    void publishedSets_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("offline"); // set while not connected
        QTest::addColumn<QVariant>("online"); // set while connected
        QTest::addColumn<QString>(
            "prefix"); // prefix + identity + suffix: the key written, "" for none
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<vosk::Value>("written"); // the value the key must hold, type included
        QTest::addColumn<QString>("notifyKey"); // "" for none
        QTest::addColumn<int>("notifyCode");
        QTest::addColumn<QString>("storedName");

        const auto i16 = [](int v) { return QVariant::fromValue(qint16(v)); };
        const auto i32 = [](int v) { return QVariant::fromValue(qint32(v)); };
        QTest::newRow("XLocation")
            << QByteArray("XLocation") << i32(15) << i32(-300) << LocationPrefix << XField
            << vosk::Value(qint32(-300)) << LocationChangeKey << 4 << "XLocation";
        QTest::newRow("YLocation")
            << QByteArray("YLocation") << i32(15) << i32(7935) << LocationPrefix << YField
            << vosk::Value(qint32(7935)) << LocationChangeKey << 4 << "YLocation";
        QTest::newRow("ViewableWidth")
            << QByteArray("ViewableWidth") << i32(100) << i32(8295) << LocationPrefix << WidthField
            << vosk::Value(qint32(8295)) << QString() << 0 << "ViewableWidth";
        QTest::newRow("ViewableHeight")
            << QByteArray("ViewableHeight") << i32(100) << i32(0) << LocationPrefix << HeightField
            << vosk::Value(qint32(0)) << QString() << 0 << "ViewableHeight";
        QTest::newRow("privacy") << QByteArray("privacy") << i16(1) << i16(3) << PrivacyPrefix
                                 << ValueField << vosk::Value(qint16(3)) << PrivacyChangeKey << 5
                                 << "Privacy";
        QTest::newRow("Colour") << QByteArray("Colour") << i16(1) << i16(7) << CanvasPrefix
                                << ColourField << vosk::Value(qint16(7)) << QString() << 0
                                << "Colour";
        QTest::newRow("Picture") << QByteArray("Picture") << QVariant(QStringLiteral("a.png"))
                                 << QVariant(QStringLiteral("b.png")) << QString() << QString()
                                 << vosk::Value() << QString() << 0 << "Picture";
    }
    void publishedSets()
    {
        QFETCH(QByteArray, property);
        QFETCH(QVariant, offline);
        QFETCH(QVariant, online);
        QFETCH(QString, prefix);
        QFETCH(QString, suffix);
        QFETCH(vosk::Value, written);
        QFETCH(QString, notifyKey);
        QFETCH(int, notifyCode);
        QFETCH(QString, storedName);

        auto observer = makeObserver();
        auto canvas = makeCanvas();

        // Not connected: stored and marked, nothing sent (the observer would
        // see it before the publication on connecting).
        QSignalSpy changed(canvas.get(), &toolkit::HostedControl::propertyChanged);
        toolkit::setProperty(canvas.get(), property, offline);
        QCOMPARE(toolkit::getProperty(canvas.get(), property), offline);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), storedName);
        connectAndWait(*canvas, *observer);
        const QString who = canvas->identity();
        QCOMPARE(observer->events.size(), 8);

        // Connected: stored, written with its type, announced where it should be.
        observer->events.clear();
        changed.clear();
        toolkit::setProperty(canvas.get(), property, online);
        QCOMPARE(toolkit::getProperty(canvas.get(), property), online);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), storedName);
        fence(*canvas, *observer);

        QStringList expected;
        if (!prefix.isEmpty())
            expected << set(key(prefix, who, suffix), written);
        if (!notifyKey.isEmpty())
            expected << notify(notifyKey, qint16(notifyCode), who);
        // The fence's own write and code 4 close the list.
        expected << set(key(LocationPrefix, who, XField), canvas->XLocation())
                 << notify(LocationChangeKey, ViewportMoved, who);
        QCOMPARE(observer->events, expected);
    }

    // Right after connecting: seven writes in order, then code 6; the same
    // again for every code 7, whatever key it arrives on.
    void fullStatePublication()
    {
        auto observer = makeObserver();
        auto canvas = makeCanvas(3);
        canvas->setPicture("pic.png");
        canvas->setXLocation(1500);
        canvas->setYLocation(-30);
        canvas->setViewableWidth(8295);
        canvas->setViewableHeight(7935);
        canvas->setPrivacy(2);
        canvas->setBaseKey("Name"); // never part of a key

        connectAndWait(*canvas, *observer);
        const QString who = canvas->identity();
        QCOMPARE(observer->events, fullState(who, "pic.png", 3, 1500, -30, 8295, 7935, 2));

        for (const QString &requestKey : { NewOverviewKey, CanvasChangeKey }) {
            observer->events.clear();
            observer->dict.Notify(requestKey, qint16(OverviewRequest));
            QTRY_VERIFY_WITH_TIMEOUT(
                observer->heard(notify(CanvasChangeKey, ParticipantState, who)), WaitMs);
            QStringList expected = fullState(who, "pic.png", 3, 1500, -30, 8295, 7935, 2);
            expected.prepend(notify(requestKey, OverviewRequest, observer->dict.Identity()));
            QCOMPARE(observer->events, expected);
        }
    }

    // Leaving removes the five key families in order, then closes; the same
    // when the connected control is destroyed.
    void leaving_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("CloseConnection") << false;
        QTest::newRow("destruction") << true;
    }
    void leaving()
    {
        QFETCH(bool, destroy);
        auto observer = makeObserver();
        QSignalSpy left(&observer->dict, &vosk::SharedDictionary::OnUserLeave);
        auto canvas = makeCanvas();
        connectAndWait(*canvas, *observer);
        const QString who = canvas->identity();
        press(*canvas, Qt::LeftButton, { 10, 10 });
        move(*canvas, Qt::LeftButton, { 20, 10 });
        fence(*canvas, *observer);

        observer->events.clear();
        if (destroy)
            canvas.reset();
        else
            canvas->CloseConnection();
        QTRY_COMPARE_WITH_TIMEOUT(left.count(), 1, WaitMs);
        QCOMPARE(left.at(0).at(0).toString(), who);

        // Every removal concerns this participant, family by family in order.
        const QStringList families
            = { CanvasPrefix, MousePrefix, LocationPrefix, PrivacyPrefix, PicturePrefix };
        int family = 0;
        for (const QString &e : std::as_const(observer->events)) {
            QVERIFY2(e.startsWith("remove "), qPrintable(e));
            while (
                family < families.size() && !e.startsWith("remove " + families[family] + who + "/"))
                ++family;
            QVERIFY2(family < families.size(), qPrintable("out of order: " + e));
        }
        for (const QString &prefix : families)
            QCOMPARE(observer->dict.Keys(prefix + who + "/*"), QStringList());
        // Seven state keys, four stroke keys and two pointer keys.
        QCOMPARE(observer->events.size(), 13);

        if (!destroy) {
            // Closing again is harmless; the stroke cut off by the close
            // stays marked until the next connect.
            canvas->CloseConnection();
            QVERIFY(canvas->strokeActive());
            observer->events.clear();
            connectAndWait(*canvas, *observer);
            QVERIFY(!canvas->strokeActive());
        }
    }

    // A close after the server went away, and one that never connected,
    // make no call on the service and raise nothing.
    void closeWhenNotConnected()
    {
        ShDictCanvas never;
        never.CloseConnection();
        QCOMPARE(never.identity(), QString());

        vosk::DictionaryServer server;
        server.listen(QHostAddress::LocalHost, 0);
        // It gives up trying to come back at once.
        vosk::SharedDictionary::setDefaultReconnectTimeLimit(0);
        auto restore = qScopeGuard(
            [] { vosk::SharedDictionary::setDefaultReconnectTimeLimit(120000); });
        ShDictCanvas canvas;
        canvas.setDictionaryLocation(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        canvas.ConnectToDictionary();
        QVERIFY(!canvas.identity().isEmpty());
        server.stop();
        // The connection properties are accepted again once the loss is noticed.
        const auto acceptsName = [&] {
            canvas.setDictionaryName("after");
            return canvas.DictionaryName() == "after";
        };
        QTRY_VERIFY_WITH_TIMEOUT(acceptsName(), WaitMs);
        canvas.CloseConnection();
        // Mouse input with the server gone publishes nothing and keeps no stroke.
        press(canvas, Qt::LeftButton, { 5, 5 });
        QVERIFY(!canvas.strokeActive());
    }

    // A failure of the service ends ConnectToDictionary at the failing call
    // and reaches the caller as vosk::Error; what was done before stays done.
    void connectFailureReachesCaller()
    {
        auto observer = makeObserver();

        ShDictCanvas badPort;
        badPort.setDictionaryLocation("127.0.0.1:70000");
        QVERIFY_THROWS_EXCEPTION(vosk::Error, toolkit::invoke(&badPort, "ConnectToDictionary"));
        QCOMPARE(badPort.identity(), QString()); // never opened
        badPort.setDictionaryName("x"); // not connected: still settable
        QCOMPARE(badPort.DictionaryName(), "x");
        badPort.CloseConnection();

        // A picture name longer than the service takes fails the first write
        // of the publication: connected, but nothing published.
        auto canvas = makeCanvas();
        canvas->setPicture(QString(70000, QLatin1Char('p')));
        try {
            canvas->ConnectToDictionary();
            QFAIL("no error");
        } catch (const vosk::Error &e) {
            QVERIFY2(e.message().contains("longer"), e.what());
        }
        const QString who = canvas->identity();
        QVERIFY(!who.isEmpty());
        canvas->setDictionaryName("refused"); // frozen: the connection is up
        QCOMPARE(canvas->DictionaryName(), m_dictName);
        fence(*canvas, *observer);
        QCOMPARE(observer->events.first(),
            set(key(LocationPrefix, who, XField), m_fenceCount + 1000000));

        // An overview's request meets the same failure inside the callback;
        // the service reports it and nothing is published.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("callback threw.*longer"));
        observer->events.clear();
        observer->dict.Notify(NewOverviewKey, qint16(OverviewRequest));
        // The canvas has met the request, and what it sent meanwhile has
        // reached the observer.
        handled(*canvas, *observer);
        fence(*canvas, *observer);
        QVERIFY(!observer->events.contains(notify(CanvasChangeKey, ParticipantState, who)));
        QVERIFY(observer->dict.Item(key(CanvasPrefix, who, ColourField)).isEmpty());
    }

    // Strokes reach every canvas through the service, the sender's own
    // included, each drawn in the receiving canvas's colour.
    // A link that breaks and mends: input meanwhile reaches nobody and fails
    // nowhere, and the canvas joins again under its new identity with its
    // full state, as at a connect, the changes made meanwhile included.
    void republishesAfterReconnecting()
    {
        Relay relay(m_server->port());
        auto observer = makeObserver();
        auto canvas = makeCanvas(2);
        canvas->setDictionaryLocation(QStringLiteral("127.0.0.1:%1").arg(relay.port()));
        canvas->setXLocation(700);
        connectAndWait(*canvas, *observer);
        const QString old = canvas->identity();
        QSignalSpy reconnecting(canvas.get(), &ShDictCanvas::reconnecting);
        QSignalSpy reconnected(canvas.get(), &ShDictCanvas::reconnected);
        QSignalSpy lost(canvas.get(), &ShDictCanvas::connectionLost);
        QTest::failOnWarning(QRegularExpression(QStringLiteral("stopped|threw")));
        relay.cut();
        QTRY_COMPARE_WITH_TIMEOUT(reconnecting.size(), 1, WaitMs);

        press(*canvas, Qt::LeftButton, { 20, 30 });
        move(*canvas, Qt::LeftButton, { 120, 30 });
        canvas->setYLocation(900);
        QVERIFY(relay.resume());
        QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, WaitMs);
        const QString who = canvas->identity();
        QVERIFY(who != old);
        QTRY_VERIFY_WITH_TIMEOUT(
            observer->heard(notify(CanvasChangeKey, ParticipantState, who)), WaitMs);
        QStringList fromNew;
        for (const QString &e : observer->events)
            if (e.contains(who))
                fromNew << e;
        QCOMPARE(fromNew, fullState(who, "", 2, 700, 900, 0, 0, 0));
        // The stroke begun while away ended with the old link: moves draw nothing.
        move(*canvas, Qt::LeftButton, { 120, 100 });
        release(*canvas, Qt::LeftButton, { 120, 100 });
        fence(*canvas, *observer);
        QVERIFY(blank(*canvas));
        QCOMPARE(lost.size(), 0);
        // Drawing goes on under the new identity.
        press(*canvas, Qt::LeftButton, { 20, 60 });
        move(*canvas, Qt::LeftButton, { 120, 60 });
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*canvas, { 70, 60 }, canvas->lineColour()), WaitMs);
    }

    void strokesDrawnInReceiversColour()
    {
        auto observer = makeObserver();
        auto red = makeCanvas(0);
        auto blue = makeCanvas(1);
        connectAndWait(*red, *observer);
        connectAndWait(*blue, *observer);

        const QColor redColour(255, 0, 0), blueColour(0, 0, 255);
        press(*red, Qt::LeftButton, { 20, 30 });
        move(*red, Qt::LeftButton, { 120, 30 });
        // Nothing is drawn directly from the input.
        QVERIFY(blank(*red));
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*red, { 70, 30 }, redColour), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*blue, { 70, 30 }, blueColour), WaitMs);
        release(*red, Qt::LeftButton, { 120, 30 });

        press(*blue, Qt::LeftButton, { 50, 100 });
        move(*blue, Qt::LeftButton, { 50, 140 });
        move(*blue, Qt::LeftButton, { 90, 140 });
        release(*blue, Qt::LeftButton, { 90, 140 });
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*red, { 50, 120 }, redColour), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*red, { 70, 140 }, redColour), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*blue, { 50, 120 }, blueColour), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*blue, { 70, 140 }, blueColour), WaitMs);

        // A click without moving draws a zero-length segment everywhere.
        press(*blue, Qt::LeftButton, { 180, 10 });
        release(*blue, Qt::LeftButton, { 180, 10 });
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*red, { 180, 10 }, redColour), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*blue, { 180, 10 }, blueColour), WaitMs);
    }

    // Which notifications mouse input produces. Steps: "p"ress / "m"ove /
    // "r"elease, buttons (L, R, M, LR, -), x pixel; y is always 10.
    // Expected: the canvas's notifications, s = stroke key, m = mouse key.
    void mouseInput_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("lastSegment"); // "oldx newx" in pixels, "" for no stroke keys
        QTest::addColumn<bool>("activeAfter");

        QTest::newRow("left drag") << "p L 10; m L 20; m L 30; r L 30"
                                   << "s2 s1 m3 s1 m3"
                                   << "20 30" << false;
        QTest::newRow("hover") << "m - 10; m - 20"
                               << "m3 m3"
                               << "" << false;
        QTest::newRow("right drag") << "p R 10; m R 20; r R 20"
                                    << "m3"
                                    << "" << false;
        QTest::newRow("middle drag") << "p M 10; m M 20; m M 30; r M 30"
                                     << "m3 m3"
                                     << "" << false;
        QTest::newRow("right joins a stroke")
            << "p L 10; m L 20; p R 20; m LR 30; m LR 35; r R 35; m L 40"
            << "s2 s1 m3 m3 m3 s1 m3"
            << "20 40" << true;
        QTest::newRow("press and release") << "p L 10; r L 10"
                                           << "s2"
                                           << "10 10" << false;
        QTest::newRow("second press continues") << "p L 10; m L 20; p L 50; m L 60"
                                                << "s2 s1 m3 s1 m3"
                                                << "20 60" << true;
        QTest::newRow("right release ends nothing") << "p L 10; r R 10; m L 20"
                                                    << "s2 s1 m3"
                                                    << "10 20" << true;
    }
    void mouseInput()
    {
        QFETCH(QString, steps);
        QFETCH(QString, expected);
        QFETCH(QString, lastSegment);
        QFETCH(bool, activeAfter);

        auto observer = makeObserver();
        auto canvas = makeCanvas();
        connectAndWait(*canvas, *observer);
        const QString who = canvas->identity();
        observer->events.clear();

        const auto buttonsOf = [](const QString &b) {
            Qt::MouseButtons held;
            if (b.contains('L'))
                held |= Qt::LeftButton;
            if (b.contains('R'))
                held |= Qt::RightButton;
            if (b.contains('M'))
                held |= Qt::MiddleButton;
            return held;
        };
        for (const QString &step : steps.split(';')) {
            const QStringList parts = step.split(' ', Qt::SkipEmptyParts);
            const Qt::MouseButtons b = buttonsOf(parts[1]);
            const QPointF px(parts[2].toDouble(), 10);
            if (parts[0] == "p")
                press(*canvas, Qt::MouseButton(b.toInt()), px);
            else if (parts[0] == "m")
                move(*canvas, b, px);
            else
                release(*canvas, Qt::MouseButton(b.toInt()), px);
        }
        fence(*canvas, *observer);

        QStringList codes = observer->notificationsFrom(who);
        QCOMPARE(codes.takeLast(), code(LocationChangeKey, 4)); // the fence
        QStringList want;
        for (const QString &e : expected.split(' ', Qt::SkipEmptyParts))
            want << code(e[0] == 's' ? CanvasChangeKey : MouseChangeKey, qint16(e.mid(1).toInt()));
        QCOMPARE(codes, want);
        QCOMPARE(canvas->strokeActive(), activeAfter);

        if (lastSegment.isEmpty()) {
            QVERIFY(observer->dict.Item(key(CanvasPrefix, who, NewXField)).isEmpty());
        } else {
            const QStringList ends = lastSegment.split(' ');
            QCOMPARE(observer->dict.Item(key(CanvasPrefix, who, OldXField)),
                vosk::Value(twips(ends[0].toDouble())));
            QCOMPARE(observer->dict.Item(key(CanvasPrefix, who, NewXField)),
                vosk::Value(twips(ends[1].toDouble())));
            QCOMPARE(
                observer->dict.Item(key(CanvasPrefix, who, NewYField)), vosk::Value(twips(10)));
        }
    }

    // The telepointer and the stroke points keep the fraction the toolkit reports.
    void pointerKeepsFraction()
    {
        auto observer = makeObserver();
        auto canvas = makeCanvas();
        connectAndWait(*canvas, *observer);
        const QString who = canvas->identity();
        observer->events.clear();
        press(*canvas, Qt::LeftButton, { 10.5, 20.25 });
        move(*canvas, Qt::LeftButton, { 11.5, 21.75 });
        fence(*canvas, *observer);
        const QStringList expected = {
            set(key(CanvasPrefix, who, OldXField), twips(10.5)),
            set(key(CanvasPrefix, who, NewXField), twips(10.5)),
            set(key(CanvasPrefix, who, OldYField), twips(20.25)),
            set(key(CanvasPrefix, who, NewYField), twips(20.25)),
            notify(CanvasChangeKey, StrokeStart, who),
            set(key(CanvasPrefix, who, OldXField), twips(10.5)),
            set(key(CanvasPrefix, who, OldYField), twips(20.25)),
            set(key(CanvasPrefix, who, NewXField), twips(11.5)),
            set(key(CanvasPrefix, who, NewYField), twips(21.75)),
            notify(CanvasChangeKey, StrokeSegment, who),
            set(key(MousePrefix, who, XField), twips(11.5)),
            set(key(MousePrefix, who, YField), twips(21.75)),
            notify(MouseChangeKey, PointerMoved, who),
        };
        QCOMPARE(observer->events.mid(0, expected.size()), expected);
    }

    // Not connected: a left drag publishes nothing, draws nothing and leaves
    // no stroke; the next connect publishes only the full state.
    void dragWhileNotConnected()
    {
        auto observer = makeObserver();
        auto canvas = makeCanvas();
        press(*canvas, Qt::LeftButton, { 10, 10 });
        move(*canvas, Qt::LeftButton, { 20, 10 });
        release(*canvas, Qt::LeftButton, { 20, 10 });
        QVERIFY(!canvas->strokeActive());
        connectAndWait(*canvas, *observer);
        QCOMPARE(observer->events, fullState(canvas->identity(), "", 0, 0, 0, 0, 0, 0));
        QVERIFY(blank(*canvas));
    }

    // Code 7 during a stroke: the full state goes out, the stroke goes on.
    void overviewRequestDuringStroke()
    {
        auto observer = makeObserver();
        auto canvas = makeCanvas();
        connectAndWait(*canvas, *observer);
        const QString who = canvas->identity();
        press(*canvas, Qt::LeftButton, { 10, 10 });
        move(*canvas, Qt::LeftButton, { 20, 10 });
        fence(*canvas, *observer);

        observer->events.clear();
        observer->dict.Notify(NewOverviewKey, qint16(OverviewRequest));
        QTRY_VERIFY_WITH_TIMEOUT(
            observer->heard(notify(CanvasChangeKey, ParticipantState, who)), WaitMs);
        QVERIFY(canvas->strokeActive());
        QCOMPARE(observer->dict.Item(key(CanvasPrefix, who, NewXField)), vosk::Value(twips(20)));

        move(*canvas, Qt::LeftButton, { 30, 10 });
        fence(*canvas, *observer);
        QCOMPARE(observer->dict.Item(key(CanvasPrefix, who, OldXField)), vosk::Value(twips(20)));
        QCOMPARE(observer->dict.Item(key(CanvasPrefix, who, NewXField)), vosk::Value(twips(30)));
    }

    // Notifications are handled by their value, whatever key they came on,
    // reading the sender's stroke keys.
    void receivedCodes_data()
    {
        QTest::addColumn<QString>("notifyKey");
        QTest::addColumn<vosk::Value>("value");
        QTest::addColumn<bool>("draws");
        QTest::newRow("1 on the stroke key") << CanvasChangeKey << vosk::Value(qint16(1)) << true;
        QTest::newRow("2 on the request key") << NewOverviewKey << vosk::Value(qint16(2)) << true;
        QTest::newRow("1 as a 32-bit integer") << CanvasChangeKey << vosk::Value(qint32(1)) << true;
        QTest::newRow("3") << CanvasChangeKey << vosk::Value(qint16(3)) << false;
        QTest::newRow("4") << CanvasChangeKey << vosk::Value(qint16(4)) << false;
        QTest::newRow("5") << NewOverviewKey << vosk::Value(qint16(5)) << false;
        QTest::newRow("6") << CanvasChangeKey << vosk::Value(qint16(6)) << false;
        QTest::newRow("not a number") << CanvasChangeKey << vosk::Value("two") << false;
    }
    void receivedCodes()
    {
        QFETCH(QString, notifyKey);
        QFETCH(vosk::Value, value);
        QFETCH(bool, draws);

        auto observer = makeObserver();
        auto canvas = makeCanvas(2);
        connectAndWait(*canvas, *observer);
        const QString peer = observer->dict.Identity();
        const auto strokeAt = [&](float x0, float y0, float x1, float y1) {
            observer->dict.setItem(key(CanvasPrefix, peer, OldXField), twips(x0));
            observer->dict.setItem(key(CanvasPrefix, peer, OldYField), twips(y0));
            observer->dict.setItem(key(CanvasPrefix, peer, NewXField), twips(x1));
            observer->dict.setItem(key(CanvasPrefix, peer, NewYField), twips(y1));
        };
        strokeAt(10, 50, 100, 50);
        observer->dict.Notify(notifyKey, value);
        // A later segment marks when the first notification has been handled.
        strokeAt(10, 120, 100, 120);
        observer->dict.Notify(CanvasChangeKey, qint16(StrokeSegment));
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*canvas, { 55, 120 }, QColor(0, 255, 0)), WaitMs);
        QCOMPARE(drawnNear(*canvas, { 55, 50 }, QColor(0, 255, 0)), draws);
    }

    // Stroke values that are missing read as 0; one that is not a number
    // makes the handler fail without harming later segments.
    void unusualStrokeValues()
    {
        auto observer = makeObserver();
        auto canvas = makeCanvas(1);
        connectAndWait(*canvas, *observer);
        const QString peer = observer->dict.Identity();

        // Missing old point: a line from the corner.
        observer->dict.setItem(key(CanvasPrefix, peer, NewXField), twips(30));
        observer->dict.setItem(key(CanvasPrefix, peer, NewYField), twips(30));
        observer->dict.Notify(CanvasChangeKey, qint16(StrokeSegment));
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*canvas, { 15, 15 }, QColor(0, 0, 255)), WaitMs);

        // Unconvertible: the handler fails (the service reports it), nothing
        // is drawn, and the next segment still is.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("callback threw.*left"));
        observer->dict.setItem(key(CanvasPrefix, peer, OldXField), "left");
        observer->dict.setItem(key(CanvasPrefix, peer, OldYField), twips(100));
        observer->dict.setItem(key(CanvasPrefix, peer, NewXField), twips(150));
        observer->dict.setItem(key(CanvasPrefix, peer, NewYField), twips(100));
        observer->dict.Notify(CanvasChangeKey, qint16(StrokeSegment));
        observer->dict.setItem(key(CanvasPrefix, peer, OldXField), twips(100));
        observer->dict.setItem(key(CanvasPrefix, peer, OldYField), twips(140));
        observer->dict.setItem(key(CanvasPrefix, peer, NewYField), twips(140));
        observer->dict.Notify(CanvasChangeKey, qint16(StrokeSegment));
        QTRY_VERIFY_WITH_TIMEOUT(drawnNear(*canvas, { 125, 140 }, QColor(0, 0, 255)), WaitMs);
        QVERIFY(!drawnNear(*canvas, { 125, 100 }, QColor(0, 0, 255)));
    }
};

QTEST_MAIN(TestCanvas)
#include "tst_canvas.moc"
