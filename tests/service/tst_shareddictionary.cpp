// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The shared dictionary over real TCP connections to a real server.

#include "Fence.h"
#include "Recorder.h"
#include "ServerFixture.h"
#include "vosk/Error.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vosk;

// Each test plays several users at once: it opens a few dictionaries against the server in
// m_fixture, lets one of them act and checks what the others read, hear through a Recorder or get
// as signals. All of them live on the test's own thread, so nothing is delivered until a wait runs
// the event loop. A QTRY_ check waits for something that must come. A fence waits until what was
// sent before it has been through, and so stands before checks that something did not come or is
// gone.
class TestSharedDictionary : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so that no row
    // starts with keys, identities or log lines of the one before.
    void init() { m_fixture = std::make_unique<ServerFixture>(); }
    // Runs after each row, failed ones too. The dictionaries are locals of the test function and
    // are gone by then, so the server outlives its clients.
    void cleanup() { m_fixture.reset(); }

    // A slot ending in _data only supplies the rows for the slot of the same name; Qt Test does
    // not run it as a test of its own.
    void itemLetKeepsTypeAcrossConnections_data();
    void itemLetKeepsTypeAcrossConnections();
    void ownWritesReadAtOnce();
    void writesBeforeNotifyReachReceivers();
    void notificationReachesEverySubscriber();
    void identityUniqueFixedAndSafe();
    void connectedLifecycle();
    void patternsBeforeOpenAndUnsubscribing();
    void removeAndRemoveMatching();
    void replicasAfterRemovals_data();
    void replicasAfterRemovals();
    void subscriptionsCountAsTheyAreWhenDelivered_data();
    void subscriptionsCountAsTheyAreWhenDelivered();
    void starMatchesTheEmptyKey();
    void addChangeRemoveCallbacks();
    void userLeaveWhenPeerCloses();
    void secondOpenReplacesTheConnection();
    void callbacksOnOwnerThreadOneAtATime();
    void callbackMayCallTheService();
    void exceptionInCallbackIsCaught();
    void callbackMayDeleteTheConnection();
    void everySegmentSeenOnceInOrder();
    void unreachableLocation_data();
    void unreachableLocation();
    void serverGoingAway();
    void limitsRefusedAtTheCaller();

private:
    // Owned here and replaced for each row. A test may stop the server inside it and still ask the
    // fixture for the location.
    std::unique_ptr<ServerFixture> m_fixture;
};

// The pairs keep the number or its text while the type changes, as in int16 3 and int32 3, or
// 1234.5 and "1234.5": a store that replaced the value but kept the old type would be caught. The
// floats used have exact representations, so no rounding enters the comparison.
void TestSharedDictionary::itemLetKeepsTypeAcrossConnections_data()
{
    QTest::addColumn<Value>("first");
    QTest::addColumn<Value>("second");
    QTest::newRow("string then int16") << Value("pic.png") << Value(qint16(2));
    QTest::newRow("int16 then int32") << Value(qint16(3)) << Value(qint32(3));
    QTest::newRow("int32 then float") << Value(qint32(-20000)) << Value(-20000.0f);
    QTest::newRow("float then string") << Value(1234.5f) << Value("1234.5");
    // A key nobody has written reads as empty too, so the first wait of this row passes at once;
    // what the row proves is the step from empty to a stored int16 zero.
    QTest::newRow("empty then int16") << Value() << Value(qint16(0));
}

void TestSharedDictionary::itemLetKeepsTypeAcrossConnections()
{
    QFETCH(Value, first);
    QFETCH(Value, second);
    SharedDictionary a, b;
    m_fixture->open(a);
    m_fixture->open(b);
    // The key can be built only after the open, as Identity() is empty until then.
    const QString key = QStringLiteral("/location/") + a.Identity() + QStringLiteral("/x");

    a.setItem(key, first);
    QTRY_COMPARE(b.Item(key), first);
    // The type is compared separately, so that the check holds whatever the comparison of two
    // Values takes into account.
    QCOMPARE(int(b.Item(key).type()), int(first.type()));
    a.setItem(key, second); // replaces, type and all
    QTRY_COMPARE(b.Item(key), second);
    QCOMPARE(int(b.Item(key).type()), int(second.type()));

    // A connection that joins later gets the same from its snapshot.
    SharedDictionary late;
    // b has already shown the second value, so the server holds it. The reads that follow do not
    // wait: opening must return with the snapshot in place.
    m_fixture->open(late);
    QCOMPARE(late.Item(key), second);
    QCOMPARE(int(late.Item(key).type()), int(second.type()));
    QVERIFY(late.Item(QStringLiteral("/never/written")).isEmpty());
}

void TestSharedDictionary::ownWritesReadAtOnce()
{
    SharedDictionary a, b;
    m_fixture->open(a);
    m_fixture->open(b);
    b.setItem(QStringLiteral("/p/1"), qint32(1));
    b.setItem(QStringLiteral("/p/2"), qint32(2));
    // Waiting for the second key is enough: b wrote /p/1 first and its writes arrive in order.
    // Both keys must be in a's replica by now, or the removal by pattern below would have nothing
    // to hide.
    QTRY_COMPARE(a.Item(QStringLiteral("/p/2")), Value(qint32(2)));

    // No event loop runs between these calls: the reads come from the
    // connection's own unconfirmed writes.
    a.setItem(QStringLiteral("/k"), qint16(7));
    QCOMPARE(a.Item(QStringLiteral("/k")), Value(qint16(7)));
    a.setItem(QStringLiteral("/k"), 7.5f);
    QCOMPARE(a.Item(QStringLiteral("/k")), Value(7.5f));
    a.Remove(QStringLiteral("/k"));
    QVERIFY(a.Item(QStringLiteral("/k")).isEmpty());
    // The removal is not confirmed yet, but it must already hide keys that came from b. Writing
    // /p/1 again afterwards brings back that key alone; /p/2 stays hidden, so the pending
    // operations have to be applied in the order they were made.
    a.RemoveMatching(QStringLiteral("/p/*"));
    QVERIFY(a.Item(QStringLiteral("/p/1")).isEmpty());
    a.setItem(QStringLiteral("/p/1"), "back");
    QCOMPARE(a.Item(QStringLiteral("/p/1")), Value("back"));
    QVERIFY(a.Item(QStringLiteral("/p/2")).isEmpty());

    // Once echoed, the replica says the same.
    QTRY_COMPARE(b.Item(QStringLiteral("/p/1")), Value("back"));
    // That b has seen the write does not say that a has worked through the echoes of its own.
    // After the fence, the reads from a show the confirmed state instead of its pending writes.
    QVERIFY(fence({ &a, &b }));
    QCOMPARE(a.Keys(QStringLiteral("/p/*")), QStringList({ QStringLiteral("/p/1") }));
    QCOMPARE(a.Item(QStringLiteral("/p/1")), Value("back"));
    QVERIFY(a.Item(QStringLiteral("/p/2")).isEmpty());
    QVERIFY(a.Item(QStringLiteral("/k")).isEmpty());
}

void TestSharedDictionary::writesBeforeNotifyReachReceivers()
{
    SharedDictionary sender, receiver;
    Recorder r;
    // Only the notification's key is subscribed to, so the two writes cause no callback. The hook
    // runs once and finds their values by reading the receiver's replica.
    receiver.Subscriptions(&r).Add(QStringLiteral("/shdictcanvas/change"));
    m_fixture->open(sender);
    m_fixture->open(receiver);
    QList<Value> seen;
    // The reads are made inside the callback, since the rule tested is that writes sent before a
    // notification are readable at the moment it is delivered, not some time later.
    r.hook = [&](const Event &) {
        seen << receiver.Item(QStringLiteral("/picture/x/filename"))
             << receiver.Item(QStringLiteral("/privacy/x/value"));
    };
    sender.setItem(QStringLiteral("/picture/x/filename"), "me.png");
    sender.setItem(QStringLiteral("/privacy/x/value"), qint16(2));
    sender.Notify(QStringLiteral("/shdictcanvas/change"), qint16(6));
    QTRY_COMPARE(seen.size(), 2);
    QCOMPARE(seen[0], Value("me.png"));
    QCOMPARE(seen[1], Value(qint16(2)));
}

void TestSharedDictionary::notificationReachesEverySubscriber()
{
    SharedDictionary a, b, c;
    Recorder ra, rb, rb2, rc;
    a.Subscriptions(&ra).Add(QStringLiteral("/shdictcanvas/change"));
    // One dictionary with two subscribers, one matching by prefix and one by exact key: each has
    // to get its own call for the same notification.
    b.Subscriptions(&rb).Add(QStringLiteral("/shdictcanvas/*"));
    b.Subscriptions(&rb2).Add(QStringLiteral("/shdictcanvas/change"));
    c.Subscriptions(&rc).Add(QStringLiteral("/mouse/change"));
    m_fixture->open(a);
    m_fixture->open(b);
    m_fixture->open(c);

    a.Notify(QStringLiteral("/shdictcanvas/change"), qint16(2));
    // The sender's own subscriber is in the list as well: a notification comes back to the
    // connection that sent it, with that connection's identity as who.
    for (Recorder *r : { &ra, &rb, &rb2 }) {
        QTRY_COMPARE(r->count(QStringLiteral("notify")), 1);
        const Event &e = r->events.back();
        QCOMPARE(e.key, QStringLiteral("/shdictcanvas/change"));
        QCOMPARE(e.value, Value(qint16(2)));
        QCOMPARE(e.who, a.Identity());
    }
    c.Notify(QStringLiteral("/mouse/change"), qint16(3));
    QTRY_COMPARE(rc.count(QStringLiteral("notify")), 1);
    QCOMPARE(rc.events.back().who, c.Identity());
    // A copy delivered by mistake would have arrived before the fence completes, so only after it
    // do the unchanged counts of 1 prove that neither notification went to the wrong subscriber.
    QVERIFY(fence({ &a, &b, &c }));
    QCOMPARE(rc.count(QStringLiteral("notify")), 1); // the canvas key did not reach c
    QCOMPARE(ra.count(QStringLiteral("notify")), 1); // nor the mouse key a
}

void TestSharedDictionary::identityUniqueFixedAndSafe()
{
    std::vector<std::unique_ptr<SharedDictionary>> dicts;
    QSet<QString> identities;
    for (int i = 0; i < 6; ++i) {
        dicts.push_back(std::make_unique<SharedDictionary>());
        QVERIFY(dicts.back()->Identity().isEmpty());
        m_fixture->open(*dicts.back(), QStringLiteral("one"));
        const QString id = dicts.back()->Identity();
        QVERIFY(!id.isEmpty());
        // Identities become parts of keys, as in /mouse/ID/x, and of patterns that end in a star.
        // A slash or a star inside one would change what such a key or pattern means.
        QVERIFY(!id.contains(QLatin1Char('/')) && !id.contains(QLatin1Char('*')));
        // The shape the server recognises keys of their owners by.
        static const QRegularExpression shape(QStringLiteral("^u[1-9][0-9]*-[0-9a-f]{4}$"));
        QVERIFY2(shape.match(id).hasMatch(), qPrintable(id));
        // The set drops duplicates, so six entries after six opens show that no two connections
        // were given the same identity, although all of them opened the same dictionary name.
        identities.insert(id);
    }
    QCOMPARE(identities.size(), 6);
    const QString first = dicts[0]->Identity();
    dicts[0]->setItem(QStringLiteral("/x/") + first + QStringLiteral("/y"), qint32(1));
    QVERIFY(fence({ dicts[0].get() })); // the write has been through the server
    QCOMPARE(dicts[0]->Identity(), first);
    dicts[0]->Close();
    // The same object opened again counts as a new connection: its identity must differ from its
    // own earlier one and from the other five, although its old one is no longer in use.
    m_fixture->open(*dicts[0], QStringLiteral("one"));
    QVERIFY(dicts[0]->Identity() != first);
    QVERIFY(!identities.contains(dicts[0]->Identity()));
}

// Walks one object through its states: never opened, opened, activated, closed and opened again.
// Calls that need the server throw in the unconnected states, while Close is accepted in each of
// them.
void TestSharedDictionary::connectedLifecycle()
{
    SharedDictionary d;
    QVERIFY(!d.Connected());
    QVERIFY_THROWS_EXCEPTION(Error, d.Item(QStringLiteral("/k")));
    QVERIFY_THROWS_EXCEPTION(Error, d.Notify(QStringLiteral("/k"), qint16(1)));
    QVERIFY_THROWS_EXCEPTION(Error, d.setItem(QStringLiteral("/k"), qint16(1)));
    d.Close(); // harmless when never opened
    d.Close();

    d.Open(QStringLiteral("ShDict"), m_fixture->location());
    // Open alone does not make the object report itself connected; Connected() turns true with
    // Activate.
    QVERIFY(!d.Connected());
    d.Activate();
    QVERIFY(d.Connected());
    d.Close();
    QVERIFY(!d.Connected());
    // Written out instead of using the macro above, because the text of the error is checked here
    // and not only its type.
    try {
        d.Item(QStringLiteral("/k"));
        QFAIL("Item on a closed connection must throw");
    } catch (const Error &e) {
        QVERIFY2(e.message().contains(QLatin1String("Not connected")), qPrintable(e.message()));
    }
    d.Close();

    m_fixture->open(d); // Open may follow Close
    QVERIFY(d.Connected());
    d.setItem(QStringLiteral("/k"), qint16(1));
    QCOMPARE(d.Item(QStringLiteral("/k")), Value(qint16(1)));
}

void TestSharedDictionary::patternsBeforeOpenAndUnsubscribing()
{
    SharedDictionary a, b;
    Recorder early, fresh;
    b.Subscriptions(&early).Add(QStringLiteral("/newoverview"));
    b.Subscriptions(&early).Add(QStringLiteral("/newoverview")); // adding twice is harmless
    // The set holds distinct patterns. Had the second Add been stored, the count would be 2.
    QCOMPARE(b.Subscriptions(&early).Count(), 1);
    QCOMPARE(b.Subscriptions(&fresh).Count(), 0); // a subscriber without a set gets an empty one
    b.setSubscriptions(&fresh, nullptr); // unsubscribing unconnected is harmless
    m_fixture->open(a);
    m_fixture->open(b);

    a.Notify(QStringLiteral("/newoverview"), qint16(7));
    QTRY_COMPARE(early.count(QStringLiteral("notify")), 1);
    QVERIFY(fresh.events.empty());

    // Subscriptions count when a notification is delivered; a witness shows
    // when this one has been.
    Recorder witness;
    // This pattern is added while b is connected and has to work without opening again.
    b.Subscriptions(&witness).Add(QStringLiteral("/newoverview"));
    // The subscriber is taken out before the notification is sent, so it must miss it; the witness
    // having heard it rules out that it was merely still on its way.
    b.setSubscriptions(&early, nullptr);
    a.Notify(QStringLiteral("/newoverview"), qint16(7));
    QTRY_COMPARE(witness.count(QStringLiteral("notify")), 1);
    LocalDictionary patterns;
    patterns.Add(QStringLiteral("/newoverview"));
    // A whole set made by the caller can be installed too, here for a subscriber that was
    // unsubscribed earlier.
    b.setSubscriptions(&fresh, &patterns);
    a.Notify(QStringLiteral("/newoverview"), qint16(7));
    QTRY_COMPARE(fresh.count(QStringLiteral("notify")), 1);
    // Three notifications were sent and early heard only the first. The witness and fresh have
    // shown that the second and the third were delivered.
    QCOMPARE(early.count(QStringLiteral("notify")), 1);

    // Unsubscribing must also work on a closed connection, and for a subscriber that has been
    // taken out already.
    b.Close();
    b.setSubscriptions(&fresh, nullptr);
    b.setSubscriptions(&fresh, nullptr);
}

// Six keys are stored and four must go: the prefix with the slash takes /mouse/u3-ab/x and /y but
// neither /mouse/u3-ab nor /mouse/u3-abc/x, the Remove takes one, and the pattern without a star
// takes /mouse/u3-ab. The Remove of a key that is not stored must cause no event.
void TestSharedDictionary::removeAndRemoveMatching()
{
    SharedDictionary a, b;
    Recorder rb;
    b.Subscriptions(&rb).Add(QStringLiteral("/*"));
    m_fixture->open(a);
    m_fixture->open(b);
    const QStringList keys = { QStringLiteral("/mouse/u3-ab/x"), QStringLiteral("/mouse/u3-ab/y"),
        QStringLiteral("/mouse/u3-abc/x"), QStringLiteral("/mouse/u3-ab"),
        QStringLiteral("/shdictcanvas/u3-ab"), QStringLiteral("/shdictcanvas/u3-ab/oldx") };
    for (const QString &k : keys)
        a.setItem(k, qint32(1));
    QTRY_COMPARE(rb.count(QStringLiteral("add")), keys.size());

    a.RemoveMatching(QStringLiteral("/mouse/u3-ab/*"));
    a.Remove(QStringLiteral("/shdictcanvas/u3-ab")); // exactly that key
    a.Remove(QStringLiteral("/not/there")); // does nothing
    a.RemoveMatching(QStringLiteral("/mouse/u3-ab")); // no "*": exactly that key
    // The fourth removal belongs to the last call made, so once it has come the calls before it
    // have been handled as well.
    QTRY_COMPARE(rb.count(QStringLiteral("remove")), 4);
    QStringList removed;
    for (const Event &e : rb.events) {
        if (e.kind == QLatin1String("remove"))
            removed << e.key;
    }
    removed.sort();
    QCOMPARE(removed,
        QStringList({ QStringLiteral("/mouse/u3-ab"), QStringLiteral("/mouse/u3-ab/x"),
            QStringLiteral("/mouse/u3-ab/y"), QStringLiteral("/shdictcanvas/u3-ab") }));
    // Checks the neighbours that a careless prefix match would take along, both in the replica
    // that asked for the removals and in the one that was told of them.
    for (SharedDictionary *d : { &a, &b }) {
        QCOMPARE(d->Item(QStringLiteral("/mouse/u3-abc/x")), Value(qint32(1)));
        QCOMPARE(d->Item(QStringLiteral("/shdictcanvas/u3-ab/oldx")), Value(qint32(1)));
        QVERIFY(d->Item(QStringLiteral("/mouse/u3-ab/x")).isEmpty());
    }
}

namespace {

// Keys that share long prefixes, one of them a prefix of others, the empty key among them.
const QStringList RemovalKeys = { QString(), QStringLiteral("/m"), QStringLiteral("/mouse/u3-ab"),
    QStringLiteral("/mouse/u3-ab/x"), QStringLiteral("/mouse/u3-ab/y"),
    QStringLiteral("/mouse/u3-abc/x"), QStringLiteral("/shdictcanvas/u3-ab"),
    QStringLiteral("/shdictcanvas/u3-ab/oldx") };

// Does not sort: it returns the keys in the order Keys() lists them, and its callers compare that
// with lists written in sorted order, so the order is tested along with the content. Keys under
// /fence/ are left out, as they belong to the fence and not to the test.
QStringList sortedKeys(const SharedDictionary &d)
{
    QStringList keys = d.Keys(QStringLiteral("*"));
    keys.removeIf([](const QString &k) { return k.startsWith(QLatin1String("/fence/")); });
    return keys;
}

} // namespace

// Every replica, the one that heard the removal and the one that joined after
// it, holds the same keys afterwards: listed in order, read one by one, and
// written again.
void TestSharedDictionary::replicasAfterRemovals_data()
{
    // The removed lists must be written in sorted order, because the test sorts what was heard
    // before comparing the two.
    QTest::addColumn<bool>("matching"); // RemoveMatching, or Remove
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("removed");
    QTest::newRow("prefix") << true << "/mouse/u3-ab/*"
                            << QStringList { "/mouse/u3-ab/x", "/mouse/u3-ab/y" };
    // Without a slash before the star the prefix also matches the key /mouse/u3-ab itself and the
    // longer name /mouse/u3-abc, so four keys go instead of the two of the row above.
    QTest::newRow("prefix that is a key itself")
        << true << "/mouse/u3-ab*"
        << QStringList { "/mouse/u3-ab", "/mouse/u3-ab/x", "/mouse/u3-ab/y", "/mouse/u3-abc/x" };
    // Takes five of the eight keys; the empty key and the two under /shdictcanvas/ stay.
    QTest::newRow("short prefix") << true << "/m*"
                                  << QStringList { "/m", "/mouse/u3-ab", "/mouse/u3-ab/x",
                                         "/mouse/u3-ab/y", "/mouse/u3-abc/x" };
    QTest::newRow("prefix of nothing") << true << "/mouse/u4*" << QStringList();
    QTest::newRow("everything") << true << "*" << RemovalKeys;
    QTest::newRow("exact key by matching")
        << true << "/mouse/u3-ab" << QStringList { "/mouse/u3-ab" };
    QTest::newRow("exact key") << false << "/shdictcanvas/u3-ab"
                               << QStringList { "/shdictcanvas/u3-ab" };
    QTest::newRow("the empty key") << false << QString() << QStringList { QString() };
    // The start of several stored keys but not a key itself: Remove must not treat it as a prefix.
    QTest::newRow("a key not stored") << false << "/mouse/u3-a" << QStringList();
}

// Stores all the keys, removes some, and compares three replicas: the one that asked, the one that
// was told and one that joined afterwards. Then the removed keys are written and removed once
// more, since a removal that left traces in a replica would show when the same keys return. In
// rows that remove nothing, the second half checks that nothing is heard.
void TestSharedDictionary::replicasAfterRemovals()
{
    QFETCH(bool, matching);
    QFETCH(QString, pattern);
    QFETCH(QStringList, removed);
    SharedDictionary a, b;
    Recorder rb;
    // These three patterns together cover the eight test keys but nothing under /fence/, so the
    // events can be counted without filtering. A single star would bring in the fence's keys.
    b.Subscriptions(&rb).Add(QStringLiteral("/m*"));
    b.Subscriptions(&rb).Add(QStringLiteral("/shdictcanvas/*"));
    b.Subscriptions(&rb).Add(QString());
    m_fixture->open(a);
    m_fixture->open(b);
    for (const QString &k : RemovalKeys)
        a.setItem(k, qint32(1));
    QVERIFY(fence({ &a, &b }));
    QCOMPARE(sortedKeys(b), RemovalKeys);

    if (matching)
        a.RemoveMatching(pattern);
    else
        a.Remove(pattern);
    // The removal has to be through the server before the late dictionary opens; otherwise its
    // snapshot could still contain the removed keys.
    QVERIFY(fence({ &a, &b }));
    SharedDictionary late; // its replica comes from the snapshot
    m_fixture->open(late);
    QStringList kept = RemovalKeys;
    kept.removeIf([&](const QString &k) { return removed.contains(k); });
    QStringList heard;
    for (const Event &e : rb.events) {
        if (e.kind == QLatin1String("remove"))
            heard << e.key;
    }
    heard.sort();
    QCOMPARE(heard, removed);
    for (SharedDictionary *d : { &a, &b, &late }) {
        QCOMPARE(sortedKeys(*d), kept);
        for (const QString &k : RemovalKeys) {
            // Looks each key up in two ways. A pattern without a star matches exactly that key, so
            // Keys() gives one entry for a kept key and none for a removed one, even where the
            // removed key is a prefix of a kept one.
            QCOMPARE(d->Item(k).isEmpty(), removed.contains(k));
            QCOMPARE(d->Keys(k).size(), removed.contains(k) ? 0 : 1);
        }
    }

    // What was removed comes back as new, and goes again.
    rb.events.clear();
    for (const QString &k : removed)
        a.setItem(k, qint32(2));
    QVERIFY(fence({ &a, &b, &late }));
    // The keys have to arrive as add and not as change: a replica that had only emptied them would
    // take them for known ones. The new value 2 also tells them from leftovers of the first round,
    // which held 1.
    QCOMPARE(rb.count(QStringLiteral("add")), removed.size());
    for (SharedDictionary *d : { &a, &b, &late }) {
        QCOMPARE(sortedKeys(*d), RemovalKeys);
        for (const QString &k : removed)
            QCOMPARE(d->Item(k), Value(qint32(2)));
    }
    // Here the keys go one at a time, also in the rows that first removed them by pattern, and the
    // same keys as before must be left.
    for (const QString &k : removed)
        a.Remove(k);
    QVERIFY(fence({ &a, &b, &late }));
    QCOMPARE(rb.count(QStringLiteral("remove")), removed.size());
    for (SharedDictionary *d : { &a, &b, &late })
        QCOMPARE(sortedKeys(*d), kept);
}

// A subscriber's patterns may change at any time, in place, by replacement or
// from inside a callback: every key is delivered by the patterns as they are
// at that moment.
void TestSharedDictionary::subscriptionsCountAsTheyAreWhenDelivered_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("delivered"); // in the second round
    QTest::newRow("unchanged") << "none" << QStringList { "/a/x", "/b/1" };
    QTest::newRow("exact key added") << "add /a/y" << QStringList { "/a/x", "/a/y", "/b/1" };
    // The one pattern that matches a written key stands in the middle of five that match none, so
    // it has to be found in a larger set.
    QTest::newRow("many exact keys added")
        << "add /e/1 /e/2 /a/y /e/3 /e/4 /e/5" << QStringList { "/a/x", "/a/y", "/b/1" };
    QTest::newRow("exact key removed") << "remove /a/x" << QStringList { "/b/1" };
    QTest::newRow("prefix removed") << "remove /b/*" << QStringList { "/a/x" };
    QTest::newRow("prefix added over an exact key")
        << "add /a/*" << QStringList { "/a/x", "/a/y", "/b/1" };
    QTest::newRow("star added") << "add *" << QStringList { "/a/x", "/a/y", "/b/1", "/c/1" };
    QTest::newRow("replaced by another set") << "replace" << QStringList { "/c/1" };
    // The subscriber stays registered, but its set has been moved out and is expected to match
    // nothing.
    QTest::newRow("moved away") << "move" << QStringList();
    // The keys are written in the order /a/x, /a/y, /b/1, /c/1. The callback for /a/x drops the
    // prefix, and /b/1, which comes later in the same round, must already be held back.
    QTest::newRow("prefix removed by a callback") << "callback remove" << QStringList { "/a/x" };
    QTest::newRow("earlier copy restored by a callback")
        << "callback restore" << QStringList { "/a/x", "/b/1" };
}

void TestSharedDictionary::subscriptionsCountAsTheyAreWhenDelivered()
{
    QFETCH(QString, change);
    QFETCH(QStringList, delivered);
    SharedDictionary a, b;
    Recorder r;
    // A reference to the set the connection itself uses, not a copy: changes made through it below
    // take effect without another call to setSubscriptions.
    LocalDictionary &subs = b.Subscriptions(&r);
    subs.Add(QStringLiteral("/a/x"));
    subs.Add(QStringLiteral("/b/*"));
    m_fixture->open(a);
    m_fixture->open(b);
    const QStringList keys = { QStringLiteral("/a/x"), QStringLiteral("/a/y"),
        QStringLiteral("/b/1"), QStringLiteral("/c/1") };
    // Writes the four keys and returns only when both dictionaries have passed the fence, so the
    // events recorded are complete, and a key missing from them was really not delivered.
    auto round = [&](qint32 value) {
        r.events.clear();
        for (const QString &k : keys)
            a.setItem(k, value);
        QVERIFY(fence({ &a, &b }));
    };
    // The fence's keys are filtered out because the row that adds a star makes the subscriber hear
    // them as well.
    auto heard = [&] {
        QStringList got;
        for (const Event &e : r.events) {
            if (!e.key.startsWith(QLatin1String("/fence/")))
                got << e.key;
        }
        return got;
    };
    round(1);
    QCOMPARE(heard(), QStringList({ "/a/x", "/b/1" }));

    LocalDictionary other, moved;
    const LocalDictionary saved = subs;
    if (change.startsWith(QLatin1String("add "))) {
        // The words after "add " are the patterns, so "add /a/y" adds one and the longer row adds
        // six.
        for (const QString &p : change.mid(4).split(QLatin1Char(' ')))
            subs.Add(p);
    } else if (change.startsWith(QLatin1String("remove "))) {
        subs.Remove(change.mid(7));
    } else if (change == QLatin1String("replace")) {
        other.Add(QStringLiteral("/c/*"));
        other.Add(QStringLiteral("/d"));
        b.setSubscriptions(&r, &other);
    } else if (change == QLatin1String("move")) {
        moved = std::move(subs);
        QCOMPARE(moved.Count(), 2);
    } else if (change == QLatin1String("callback remove")) {
        r.hook = [&](const Event &e) {
            if (e.key == QLatin1String("/a/x"))
                b.Subscriptions(&r).Remove(QStringLiteral("/b/*"));
        };
    } else if (change == QLatin1String("callback restore")) {
        // The patterns in force when the round starts are not the ones restored.
        subs.Add(QStringLiteral("/c/*"));
        r.hook = [&](const Event &e) {
            if (e.key == QLatin1String("/a/x"))
                b.Subscriptions(&r) = saved;
        };
    }
    round(2);
    QCOMPARE(heard(), delivered);
    for (const Event &e : r.events) {
        // The first round stored all four keys, so the second one changes them. A pattern that
        // starts to match only now does not turn the change of a stored key into an add.
        if (!e.key.startsWith(QLatin1String("/fence/")))
            QCOMPARE(e.kind, QStringLiteral("change"));
    }
    // The hook captures locals by reference, so it is cleared and the recorder unsubscribed before
    // they go out of scope.
    r.hook = nullptr;
    b.setSubscriptions(&r, nullptr);
}

// The empty key is a key like any other: "*" lists it and removes it, at the
// server and in every replica, however it was decoded.
void TestSharedDictionary::starMatchesTheEmptyKey()
{
    SharedDictionary a, b;
    Recorder rb;
    b.Subscriptions(&rb).Add(QStringLiteral("*"));
    m_fixture->open(a);
    m_fixture->open(b);
    a.setItem(QString(), qint16(1));
    a.setItem(QStringLiteral("/x"), qint16(2));
    a.setItem(QStringLiteral("/y"), qint16(3));
    QTRY_COMPARE(rb.count(QStringLiteral("add")), 3);
    const QStringList all = { QString(), QStringLiteral("/x"), QStringLiteral("/y") };
    QCOMPARE(b.Keys(QStringLiteral("*")), all);
    QCOMPARE(b.Keys(QString()), QStringList { QString() });

    SharedDictionary c; // its replica comes from the snapshot
    m_fixture->open(c);
    QCOMPARE(c.Keys(QStringLiteral("*")), all);

    a.RemoveMatching(QStringLiteral("*"));
    QVERIFY(a.Item(QString()).isEmpty());
    QTRY_COMPARE(rb.count(QStringLiteral("remove")), 3);
    // c is a connection of its own: that b has heard the removals says nothing about c, so its
    // replica is waited for separately.
    QTRY_COMPARE(c.Keys(QStringLiteral("*")), QStringList());
    QCOMPARE(b.Keys(QStringLiteral("*")), QStringList());
    SharedDictionary d; // what the server holds
    m_fixture->open(d);
    QCOMPARE(d.Keys(QStringLiteral("*")), QStringList());
}

// a subscribes by prefix and b to one exact key, so the same writes give a five events and b
// three. The write under /privacy/ matches neither.
void TestSharedDictionary::addChangeRemoveCallbacks()
{
    SharedDictionary a, b;
    Recorder ra, rb;
    a.Subscriptions(&ra).Add(QStringLiteral("/location/*"));
    b.Subscriptions(&rb).Add(QStringLiteral("/location/u/x"));
    m_fixture->open(a);
    m_fixture->open(b);

    a.setItem(QStringLiteral("/location/u/x"), qint32(5));
    a.setItem(QStringLiteral("/location/u/x"), qint32(5)); // same value still changes
    a.setItem(QStringLiteral("/location/u/y"), qint32(6));
    a.Remove(QStringLiteral("/location/u/x"));
    a.Remove(QStringLiteral("/location/u/x")); // not stored any more: nothing
    a.setItem(QStringLiteral("/privacy/u/value"), qint16(1));
    a.Notify(QStringLiteral("/location/change"), qint16(4)); // marks the end

    QTRY_COMPARE(ra.count(QStringLiteral("notify")), 1);
    QTRY_COMPARE(rb.events.size(), size_t(3));
    QStringList got;
    for (const Event &e : ra.events)
        got << e.kind + QLatin1Char(' ') + e.key + QLatin1Char(' ') + e.value.describe();
    // The whole list is compared, so an extra event, such as one for the second Remove, fails as
    // surely as a missing or misplaced one. A removal carries an empty value.
    QCOMPARE(got,
        QStringList({ "add /location/u/x int32:5", "change /location/u/x int32:5",
            "add /location/u/y int32:6", "remove /location/u/x empty",
            "notify /location/change int16:4" }));
    QCOMPARE(rb.events[0].kind, QStringLiteral("add"));
    QCOMPARE(rb.events[1].kind, QStringLiteral("change"));
    QCOMPARE(rb.events[2].kind, QStringLiteral("remove"));
}

void TestSharedDictionary::userLeaveWhenPeerCloses()
{
    SharedDictionary a, b, c;
    m_fixture->open(a);
    m_fixture->open(b);
    m_fixture->open(c);
    QSignalSpy leftA(&a, &SharedDictionary::OnUserLeave);
    QSignalSpy leftC(&c, &SharedDictionary::OnUserLeave);
    QSignalSpy leftB(&b, &SharedDictionary::OnUserLeave);
    // Read while b is still connected, as the signals and the log line that follow its leaving are
    // compared with it.
    const QString who = b.Identity();
    // Keys removed right before Close really go.
    b.setItem(QStringLiteral("/mouse/") + who + QStringLiteral("/x"), 1.0f);
    b.RemoveMatching(QStringLiteral("/mouse/") + who + QStringLiteral("/*"));
    // Follows the write and the removal with no event loop in between. The removal must still
    // reach the server before the connection ends, or the key would be left behind for the others.
    b.Close();
    QTRY_COMPARE(leftA.size(), 1);
    QTRY_COMPARE(leftC.size(), 1);
    QCOMPARE(leftA.at(0).at(0).toString(), who);
    QCOMPARE(leftC.at(0).at(0).toString(), who);
    QVERIFY(a.Item(QStringLiteral("/mouse/") + who + QStringLiteral("/x")).isEmpty());
    QTRY_VERIFY(m_fixture->logContains(who + QStringLiteral(" left")));
    // The user who closes hears nothing of its own leaving.
    QCOMPARE(leftB.size(), 0);

    // Destroying a connection leaves as well.
    const QString whoC = c.Identity();
    {
        SharedDictionary d;
        m_fixture->open(d);
        const QString whoD = d.Identity();
        d.setItem(QStringLiteral("/gone/") + whoD, qint16(1));
        d.Remove(QStringLiteral("/gone/") + whoD);
        QVERIFY(!whoD.isEmpty());
    }
    // Two in all: b, which closed, and d, which was only destroyed at the end of its block.
    QTRY_COMPARE(leftA.size(), 2);
}

// Opening an object that is already connected ends the old connection first: the other users see
// the old identity leave, and the object goes on under a new one.
void TestSharedDictionary::secondOpenReplacesTheConnection()
{
    SharedDictionary a, b;
    m_fixture->open(a);
    m_fixture->open(b);
    QSignalSpy left(&a, &SharedDictionary::OnUserLeave);
    const QString old = b.Identity();
    m_fixture->open(b);
    QVERIFY(b.Connected());
    QVERIFY(b.Identity() != old);
    QTRY_COMPARE(left.size(), 1);
    QCOMPARE(left.at(0).at(0).toString(), old);
}

void TestSharedDictionary::callbacksOnOwnerThreadOneAtATime()
{
    SharedDictionary sender, receiver;
    Recorder r;
    receiver.Subscriptions(&r).Add(QStringLiteral("/n"));
    m_fixture->open(sender);
    m_fixture->open(receiver);
    int depth = 0, maxDepth = 0;
    bool wrongThread = false;
    QList<int> codes;
    // Counts how deep the calls are nested and notes whether any ran on another thread; the flag
    // is only ever set, so one wrong call is enough to fail the test.
    r.hook = [&](const Event &e) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        wrongThread |= QThread::currentThread() != thread();
        codes << e.value.toInt16();
        if (codes.size() == 1) {
            // A callback that spins a nested event loop must not get the
            // next notification inside it.
            QEventLoop loop;
            // Long enough for the other four notifications to come in while the first callback is
            // still running. If one were delivered inside the nested loop, depth would reach 2.
            QTimer::singleShot(200, &loop, &QEventLoop::quit);
            loop.exec();
        }
        --depth;
    };
    QSignalSpy leave(&receiver, &SharedDictionary::OnUserLeave);
    connect(&receiver, &SharedDictionary::OnUserLeave, this,
        [&] { wrongThread |= QThread::currentThread() != thread(); });
    for (int i = 1; i <= 5; ++i)
        sender.Notify(QStringLiteral("/n"), qint16(i));
    // Closes right after the last notification, so the receiver also gets the leave while
    // notifications may still be waiting; all five must be delivered nevertheless.
    sender.Close();
    QTRY_COMPARE(codes.size(), 5);
    QTRY_COMPARE(leave.size(), 1);
    QCOMPARE(codes, QList<int>({ 1, 2, 3, 4, 5 }));
    QCOMPARE(maxDepth, 1);
    QVERIFY(!wrongThread);
}

// A request and its answer, both made in callbacks: the overview's notification makes the canvas
// write, read back, notify and unsubscribe, and that second notification makes the overview read
// the picture's name and close.
void TestSharedDictionary::callbackMayCallTheService()
{
    SharedDictionary canvas, overview;
    Recorder rc, ro;
    canvas.Subscriptions(&rc).Add(QStringLiteral("/newoverview"));
    overview.Subscriptions(&ro).Add(QStringLiteral("/shdictcanvas/change"));
    m_fixture->open(canvas);
    m_fixture->open(overview);
    const QString key
        = QStringLiteral("/picture/") + canvas.Identity() + QStringLiteral("/filename");
    QList<Value> insideReads;
    rc.hook = [&](const Event &) {
        // Answers the request from inside the callback, as a canvas does,
        // and reads its own write back inside the same callback.
        canvas.setItem(key, "me.png");
        insideReads << canvas.Item(key);
        canvas.Notify(QStringLiteral("/shdictcanvas/change"), qint16(6));
        // Takes out the very subscriber whose callback is running, so the delivery in progress
        // must cope with its subscriber going away.
        canvas.setSubscriptions(&rc, nullptr);
    };
    QString readByOverview;
    ro.hook = [&](const Event &e) {
        // The key is built from the sender's identity in the event and is therefore the same one
        // the canvas wrote just before it notified.
        readByOverview
            = overview.Item(QStringLiteral("/picture/") + e.who + QStringLiteral("/filename"))
                  .toString();
        overview.Close(); // even Close from inside a callback
    };
    overview.Notify(QStringLiteral("/newoverview"), qint16(7));
    QTRY_COMPARE(readByOverview, QStringLiteral("me.png"));
    QCOMPARE(insideReads, QList<Value>({ Value("me.png") }));
    QVERIFY(!overview.Connected());
    QVERIFY(canvas.Connected());
}

void TestSharedDictionary::exceptionInCallbackIsCaught()
{
    SharedDictionary a;
    Recorder thrower, after;
    a.Subscriptions(&thrower).Add(QStringLiteral("/n"));
    a.Subscriptions(&after).Add(QStringLiteral("/n"));
    m_fixture->open(a);
    thrower.hook = [](const Event &) {
        throw Error(QStringLiteral("Cannot convert string:\"x\" to a number."));
    };
    // Has to be announced before the notification. It also makes the warning a requirement: Qt
    // Test fails the test if no matching message is printed.
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("callback threw.*Cannot convert")));
    a.Notify(QStringLiteral("/n"), qint16(1));
    // The exception from one subscriber must not keep the same notification from the other.
    QTRY_COMPARE(after.count(QStringLiteral("notify")), 1);
    thrower.hook = nullptr;
    a.Notify(QStringLiteral("/n"), qint16(2));
    // The first event was recorded although its hook threw, so a second one makes two. The
    // subscriber was not dropped for throwing.
    QTRY_COMPARE(thrower.count(QStringLiteral("notify")), 2);
    QVERIFY(a.Connected());
}

void TestSharedDictionary::callbackMayDeleteTheConnection()
{
    // A host that tears its control down from inside a notification: the
    // operations still queued behind it must not touch the dead connection.
    SharedDictionary sender;
    auto receiver = std::make_unique<SharedDictionary>();
    Recorder first, second;
    receiver->Subscriptions(&first).Add(QStringLiteral("/n"));
    receiver->Subscriptions(&second).Add(QStringLiteral("/n"));
    m_fixture->open(sender);
    m_fixture->open(*receiver);
    QSignalSpy left(&sender, &SharedDictionary::OnUserLeave);
    // Destroys the connection while it is still delivering: the same notification is yet due to
    // second, and up to four more and a removal are behind it.
    first.hook = [&](const Event &) { receiver.reset(); };
    for (int i = 0; i < 5; ++i)
        sender.Notify(QStringLiteral("/n"), qint16(i));
    sender.RemoveMatching(QStringLiteral("/n*"));
    QTRY_VERIFY(!receiver);
    // The sender seeing exactly one leave shows that the deleted object really closed its
    // connection.
    QTRY_COMPARE(left.size(), 1);
    QCOMPARE(first.count(QStringLiteral("notify")), 1);
    // first is called before second, so a count of zero shows that even the rest of the current
    // notification is given up.
    QCOMPARE(second.count(QStringLiteral("notify")), 0);
}

void TestSharedDictionary::everySegmentSeenOnceInOrder()
{
    // The sender writes its segments as fast as it can; every receiver,
    // reading the four keys inside OnNotify, must see each segment exactly
    // once and in order, the sender's own echo included.
    SharedDictionary sender, receiver;
    Recorder rs, rr;
    sender.Subscriptions(&rs).Add(QStringLiteral("/shdictcanvas/change"));
    receiver.Subscriptions(&rr).Add(QStringLiteral("/shdictcanvas/change"));
    m_fixture->open(sender);
    m_fixture->open(receiver);
    const QString who = sender.Identity();
    auto key = [&](const char *field) {
        return QStringLiteral("/shdictcanvas/") + who + QLatin1String(field);
    };

    QList<int> seenBySender, seenByReceiver;
    bool consistent = true;
    // Makes the hook for one side. Code 2 starts a line, with old and new point equal; code 1 is a
    // segment from (i-1, -(i-1)) to (i, -i). For i = 5 the four keys must read 4, -4, 5, -5 at
    // that moment; a write of segment 6 already applied, or one of segment 5 still missing, breaks
    // the match or records another number.
    auto reader = [&](SharedDictionary &d, QList<int> &seen) {
        return [&](const Event &e) {
            const float oldx = d.Item(key("/oldx")).toFloat();
            const float oldy = d.Item(key("/oldy")).toFloat();
            const float newx = d.Item(key("/newx")).toFloat();
            const float newy = d.Item(key("/newy")).toFloat();
            const int code = e.value.toInt16();
            // The new x doubles as the segment's number; a float holds whole numbers of this size
            // exactly.
            const int i = int(newx);
            const bool ok
                = code == 2 ? (oldx == newx && oldy == newy) : (oldx == newx - 1 && oldy == -oldx);
            consistent &= ok && newy == -newx;
            seen << i;
        };
    };
    rs.hook = reader(sender, seenBySender);
    rr.hook = reader(receiver, seenByReceiver);

    const int segments = 3000;
    // Segment 0, a point at the origin. Negative zero compares equal to zero, so the rule that new
    // y is minus new x holds for it as well.
    sender.setItem(key("/oldx"), 0.0f);
    sender.setItem(key("/newx"), 0.0f);
    sender.setItem(key("/oldy"), -0.0f);
    sender.setItem(key("/newy"), -0.0f);
    sender.Notify(QStringLiteral("/shdictcanvas/change"), qint16(2));
    for (int i = 1; i < segments; ++i) {
        // As a canvas does: the old point is the previous new one, read back.
        sender.setItem(key("/oldx"), sender.Item(key("/newx")));
        // Both old coordinates must be read back before the new ones are overwritten. No event
        // loop runs in this loop, so the reads are answered from the sender's own unconfirmed
        // writes.
        sender.setItem(key("/oldy"), sender.Item(key("/newy")));
        sender.setItem(key("/newx"), float(i));
        sender.setItem(key("/newy"), float(-i));
        sender.Notify(QStringLiteral("/shdictcanvas/change"), qint16(1));
    }
    // Thousands of segments may need longer than the usual five seconds of a QTRY check, so the
    // limit is raised.
    QTRY_COMPARE_WITH_TIMEOUT(seenByReceiver.size(), segments, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(seenBySender.size(), segments, 30000);
    QList<int> expected;
    for (int i = 0; i < segments; ++i)
        expected << i;
    // Comparing with 0, 1, 2 and so on catches a lost, a repeated and a swapped segment alike,
    // which the number of segments alone would not.
    QCOMPARE(seenByReceiver, expected);
    QCOMPARE(seenBySender, expected);
    QVERIFY(consistent);
}

// A local port that refuses connections and cannot be listened on either, so
// that Open cannot fall back to serving it itself.
static int blockedPort(quint16 *port)
{
    // Bound but not listening: a connection to the port is refused, and a second attempt to bind
    // it fails because it is in use. This lasts only as long as the descriptor stays open, so the
    // caller owns it and closes it when the test is done.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname then tells which it was.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

void TestSharedDictionary::unreachableLocation_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("mute"); // a port that accepts but never answers
    QTest::newRow("connection refused") << "127.0.0.1"
                                        << "connection refused" << false;
    // Names under .invalid are reserved and never resolve, so this row does not depend on the
    // network the test runs in.
    QTest::newRow("host not found") << "no-such-host.invalid"
                                    << "host not found" << false;
    QTest::newRow("nobody answers") << "127.0.0.1"
                                    << "timed out" << true;
}

void TestSharedDictionary::unreachableLocation()
{
    QFETCH(QString, host);
    QFETCH(QString, reason);
    QFETCH(bool, mute);
    quint16 port = 0;
    const int fd = blockedPort(&port);
    // Once the socket listens, the system completes incoming connections by itself though nobody
    // accepts them. Open gets its connection but never an answer, and has to give up by its own
    // time limit.
    if (mute)
        ::listen(fd, 4);
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    const QString location = QStringLiteral("%1:%2").arg(host).arg(port);

    SharedDictionary d;
    QElapsedTimer clock;
    clock.start();
    try {
        d.Open(QStringLiteral("ShDict"), location);
        QFAIL("Open must fail");
    } catch (const Error &e) {
        // The error has to name the place that was tried as well as the reason, so that a user can
        // tell a mistyped address from a server that is down.
        QVERIFY2(e.message().contains(location), qPrintable(e.message()));
        QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
    }
    // An upper bound on how long a failing Open may block its caller; it matters most in the row
    // where nobody answers.
    QVERIFY2(clock.elapsed() < 5500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!d.Connected());
    QVERIFY(d.Identity().isEmpty());
    // Open must not have started a server in this process in place of the one it could not reach.
    QVERIFY(DictionaryServer::inProcessServer() == nullptr);
}

void TestSharedDictionary::serverGoingAway()
{
    SharedDictionary a, b;
    Recorder r;
    a.Subscriptions(&r).Add(QStringLiteral("/n"));
    // Both try to come back, briefly, and then give up.
    a.setReconnectTimeLimit(300);
    b.setReconnectTimeLimit(300);
    m_fixture->open(a);
    m_fixture->open(b);
    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    QSignalSpy lost(&a, &SharedDictionary::connectionLost);
    m_fixture->server->stop();
    QTRY_VERIFY(!a.Connected());
    QTRY_VERIFY(!b.Connected());
    // Reconnecting is announced once for the whole period of trying, not once per attempt, and the
    // loss once at its end.
    QCOMPARE(reconnecting.size(), 1);
    QCOMPARE(lost.size(), 1);
    QVERIFY(lost.at(0).at(0).toString().contains(m_fixture->location()));

    // The text must also say that the server went away, which tells a lost connection from one
    // that was never opened or was closed by its owner.
    auto expectClearError = [&](const std::function<void()> &call) {
        try {
            call();
            QFAIL("a call needing the server must throw once it is gone");
        } catch (const Error &e) {
            QVERIFY2(e.message().contains(QLatin1String("Not connected to the shared dictionary"))
                    && e.message().contains(QLatin1String("went away")),
                qPrintable(e.message()));
        }
    };
    expectClearError([&] { a.setItem(QStringLiteral("/k"), qint16(1)); });
    expectClearError([&] { a.Notify(QStringLiteral("/n"), qint16(1)); });
    expectClearError([&] { a.Remove(QStringLiteral("/k")); });
    expectClearError([&] { a.RemoveMatching(QStringLiteral("/k*")); });
    // Reading throws as well, although it would need only the replica: old values must not pass
    // for current ones.
    expectClearError([&] { (void)a.Item(QStringLiteral("/k")); });
    // Unlike the calls above, unsubscribing and closing need no server and must go through without
    // an error, so that a host can clean up after the loss.
    a.setSubscriptions(&r, nullptr);
    a.Close();
    a.Close();
    // Nothing of the lost connection follows, not even once the same object
    // is connected again and has been through a new server.
    ServerFixture again;
    again.open(a);
    QVERIFY(fence({ &a }));
    QCOMPARE(lost.size(), 1);
}

void TestSharedDictionary::limitsRefusedAtTheCaller()
{
    SharedDictionary a;
    m_fixture->open(a);
    const ServerLimits limits;
    // One over the limit. The limit counts bytes, and the letters used are ASCII, so the number of
    // characters serves as the number of bytes.
    QVERIFY_THROWS_EXCEPTION(
        Error, a.setItem(QString(limits.maxKeyBytes + 1, QLatin1Char('k')), qint16(1)));
    QVERIFY_THROWS_EXCEPTION(Error,
        a.setItem(QStringLiteral("/k"), QString(limits.maxStringValueBytes + 1, QLatin1Char('v'))));
    a.setItem(QStringLiteral("/k"), QString(limits.maxStringValueBytes, QLatin1Char('v')));
    // Exactly at the limit, the value is accepted and at first read from the connection's own
    // pending write; the same read after the fence shows what came back from the server.
    QCOMPARE(a.Item(QStringLiteral("/k")).toString().size(), limits.maxStringValueBytes);
    // The server took the longest value allowed: it echoed it, and what came after.
    QVERIFY(fence({ &a }));
    QCOMPARE(a.Keys(QStringLiteral("/k")), QStringList({ QStringLiteral("/k") }));
    QCOMPARE(a.Item(QStringLiteral("/k")).toString().size(), limits.maxStringValueBytes);
    QVERIFY(a.Connected());
    // The refused calls must have sent nothing that made the server drop the connection. If the
    // check fails, the server's whole log is printed with it.
    QVERIFY2(!m_fixture->logContains(QStringLiteral("dropped")),
        qPrintable(m_fixture->log().join(QLatin1Char('\n'))));
}

// Runs the tests with an event loop but without a GUI, which sockets and timers do not need. The
// include below brings in the code moc makes for a Q_OBJECT class that is defined in a source
// file.
QTEST_GUILESS_MAIN(TestSharedDictionary)
#include "tst_shareddictionary.moc"
