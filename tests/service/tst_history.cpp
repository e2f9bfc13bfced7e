// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT

// What a connection that joins late, or comes back, is told of the past: the
// notifications kept for it, each read against the instance as it stood
// then, and what happened while it caught up exactly as if live.

#include "Fence.h"
#include "Recorder.h"
#include "Relay.h"
#include "ServerFixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace vosk;

class TestHistory : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lateJoinerHearsWhatWasKept();
    void ownWritesAfterOpenArriveAsLive();
    void reconnectReplaysWhatWasMissed();
};

namespace {

// A subscriber that notes each notification with the value of `readKey` as
// it read it inside the callback.
class Reader : public IVoskShDictSubscriber
{
public:
    explicit Reader(SharedDictionary &dict)
        : m_dict(dict)
    {
    }
    QString readKey;
    QStringList heard; // "key value who read" per notification

    void OnAdd(SharedDictionary *, const QString &, const Value &) override { }
    void OnChange(SharedDictionary *, const QString &, const Value &) override { }
    void OnRemove(SharedDictionary *, const QString &) override { }
    void OnNotify(SharedDictionary *, const QString &key, const Value &value,
        const QString &who) override
    {
        heard << QStringLiteral("%1 %2 %3 %4")
                     .arg(key, value.describe(), who, m_dict.Item(readKey).describe());
    }

private:
    SharedDictionary &m_dict;
};

QString line(const QString &key, qint16 code, const QString &who, const Value &read)
{
    return QStringLiteral("%1 %2 %3 %4").arg(key, Value(code).describe(), who, read.describe());
}

} // namespace

void TestHistory::lateJoinerHearsWhatWasKept()
{
    ServerFixture fixture;
    SharedDictionary a, leaver;
    fixture.open(a);
    fixture.open(leaver);
    const QString who = a.Identity();
    const QString gone = leaver.Identity();
    const QString point = QStringLiteral("/p/") + who;
    leaver.setItem(QStringLiteral("/p/") + gone, qint32(9));
    leaver.Notify(QStringLiteral("/n"), qint16(6), Retention::History);
    QVERIFY(fence({ &a, &leaver })); // the leaver's part comes first in the history
    // Strokes: every one kept, each with the point it was sent with.
    for (qint32 x : { 10, 20, 30 }) {
        a.setItem(point, x);
        a.Notify(QStringLiteral("/n"), qint16(1), Retention::History);
    }
    // States: kept as well (a journal this small is not compacted, which
    // would leave only the last one per sender, key and value).
    for (qint32 x : { 40, 50 }) {
        a.setItem(point, x);
        a.Notify(QStringLiteral("/n"), qint16(3), Retention::Latest);
    }
    // Events of the moment: never again.
    a.Notify(QStringLiteral("/n"), qint16(7));
    a.setItem(point, qint32(60));
    leaver.Close();
    QVERIFY(fence({ &a }));

    SharedDictionary late;
    Reader reader(late);
    reader.readKey = point;
    late.Subscriptions(&reader).Add(QStringLiteral("/n"));
    QSignalSpy leaves(&late, &SharedDictionary::OnUserLeave);
    fixture.open(late);
    // Reads outside callbacks are the present from Open on.
    QCOMPARE(late.Item(point), Value(qint32(60)));
    QVERIFY(late.Item(QStringLiteral("/p/") + gone).isEmpty());
    QVERIFY(fence({ &a, &late }));

    const QStringList expected = {
        line(QStringLiteral("/n"), 6, gone, Value()),
        line(QStringLiteral("/n"), 1, who, qint32(10)),
        line(QStringLiteral("/n"), 1, who, qint32(20)),
        line(QStringLiteral("/n"), 1, who, qint32(30)),
        line(QStringLiteral("/n"), 3, who, qint32(40)),
        line(QStringLiteral("/n"), 3, who, qint32(50)),
    };
    QCOMPARE(reader.heard, expected);
    // The one who left before is reported, so that nobody keeps a copy of it.
    QCOMPARE(leaves.size(), 1);
    QCOMPARE(leaves.at(0).at(0).toString(), gone);
    QCOMPARE(late.Item(point), Value(qint32(60)));
}

void TestHistory::ownWritesAfterOpenArriveAsLive()
{
    // What a joiner sends between Open and the end of its history is
    // sequenced after its snapshot: it comes back with everything, transient
    // notifications included, and its own writes read as its own at once.
    ServerFixture fixture;
    SharedDictionary a;
    fixture.open(a);
    for (int i = 0; i < 200; ++i) {
        a.setItem(QStringLiteral("/k"), qint32(i));
        a.Notify(QStringLiteral("/n"), qint16(1), Retention::History);
    }
    QVERIFY(fence({ &a }));

    SharedDictionary late;
    Recorder r;
    late.Subscriptions(&r).Add(QStringLiteral("/n"));
    late.Subscriptions(&r).Add(QStringLiteral("/own"));
    late.Open(QStringLiteral("ShDict"), fixture.location());
    late.setItem(QStringLiteral("/own"), qint32(1));
    late.Notify(QStringLiteral("/n"), qint16(7));
    QCOMPARE(late.Item(QStringLiteral("/own")), Value(qint32(1)));
    late.Activate();
    QVERIFY(fence({ &a, &late }));
    QCOMPARE(r.count(QStringLiteral("notify")), 201);
    QCOMPARE(r.events.back().value, Value(qint16(7)));
    QCOMPARE(r.events.back().who, late.Identity());
    QCOMPARE(r.count(QStringLiteral("add")), 1);
    QCOMPARE(late.pendingOperations(), 0);
    QCOMPARE(a.Item(QStringLiteral("/own")), Value(qint32(1)));
}

void TestHistory::reconnectReplaysWhatWasMissed()
{
    // A connection that comes back hears the strokes it missed, read against
    // the instance as it stood when each was sent, and nothing it heard before.
    ServerFixture fixture;
    Relay relay(fixture.port);
    SharedDictionary a, b;
    Reader reader(a);
    a.Subscriptions(&reader).Add(QStringLiteral("/n"));
    a.Open(QStringLiteral("ShDict"), QStringLiteral("127.0.0.1:%1").arg(relay.port()));
    a.Activate();
    fixture.open(b);
    const QString point = QStringLiteral("/p/") + b.Identity();
    reader.readKey = point;
    b.setItem(point, qint32(1));
    b.Notify(QStringLiteral("/n"), qint16(1), Retention::History);
    QVERIFY(fence({ &a, &b }));
    QCOMPARE(reader.heard, QStringList { line(QStringLiteral("/n"), 1, b.Identity(), qint32(1)) });

    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    QSignalSpy reconnected(&a, &SharedDictionary::reconnected);
    relay.cut();
    QTRY_COMPARE(reconnecting.size(), 1);
    for (qint32 x : { 2, 3 }) {
        b.setItem(point, x);
        b.Notify(QStringLiteral("/n"), qint16(1), Retention::History);
    }
    b.Notify(QStringLiteral("/n"), qint16(7)); // missed, and gone for good
    b.setItem(point, qint32(4));
    QVERIFY(fence({ &b }));
    QVERIFY(relay.resume());
    QTRY_COMPARE(reconnected.size(), 1);
    QVERIFY(fence({ &a, &b }));
    const QStringList expected = {
        line(QStringLiteral("/n"), 1, b.Identity(), qint32(1)),
        line(QStringLiteral("/n"), 1, b.Identity(), qint32(2)),
        line(QStringLiteral("/n"), 1, b.Identity(), qint32(3)),
    };
    QCOMPARE(reader.heard, expected);
    QCOMPARE(a.Item(point), Value(qint32(4)));
}

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
