// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT

// A connection whose link breaks comes back by itself: through a relay that
// the test cuts and lets through again, against a real server.

#include "Fence.h"
#include "Recorder.h"
#include "Relay.h"
#include "ServerFixture.h"
#include "vosk/Error.h"

#include <QSignalSpy>
#include <QTest>

using namespace vosk;

class TestReconnect : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void catchesUpAfterACut();
    void writesWhileAwayAreDropped();
    void givesUpAfterTheLimit();
    void closeWhileReconnecting();
};

namespace {

QString relayed(const Relay &relay)
{
    return QStringLiteral("127.0.0.1:%1").arg(relay.port());
}

const Event *find(const Recorder &r, const QString &kind, const QString &key)
{
    for (const Event &e : r.events)
        if (e.kind == kind && e.key == key)
            return &e;
    return nullptr;
}

} // namespace

void TestReconnect::catchesUpAfterACut()
{
    // What happened while the link was down reaches the reconnected replica
    // as the differences, and those who left meanwhile as one leave each.
    ServerFixture fixture;
    Relay relay(fixture.port);
    SharedDictionary a, b, gone;
    Recorder r;
    a.Subscriptions(&r).Add(QStringLiteral("/k/*"));
    a.Open(QStringLiteral("ShDict"), relayed(relay));
    a.Activate();
    fixture.open(b);
    fixture.open(gone);
    b.setItem(QStringLiteral("/k/kept"), qint32(1));
    b.setItem(QStringLiteral("/k/changed"), qint32(1));
    b.setItem(QStringLiteral("/k/removed"), qint32(1));
    QVERIFY(fence({ &a, &b, &gone }));
    const QString oldIdentity = a.Identity();

    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    QSignalSpy reconnected(&a, &SharedDictionary::reconnected);
    QSignalSpy lost(&a, &SharedDictionary::connectionLost);
    QSignalSpy aLeaves(&a, &SharedDictionary::OnUserLeave);
    QSignalSpy bLeaves(&b, &SharedDictionary::OnUserLeave);
    relay.cut();
    QTRY_COMPARE(reconnecting.size(), 1);
    QVERIFY(a.Connected());
    QVERIFY(a.isReconnecting());
    // The server let the old identity go, and took its keys with it.
    QTRY_VERIFY(bLeaves.contains(QVariantList { oldIdentity }));

    r.events.clear();
    b.setItem(QStringLiteral("/k/changed"), qint32(2));
    b.Remove(QStringLiteral("/k/removed"));
    b.setItem(QStringLiteral("/k/added"), QStringLiteral("new"));
    const QString goneIdentity = gone.Identity();
    gone.Close();
    QTRY_VERIFY(bLeaves.contains(QVariantList { goneIdentity }));
    // Still the replica as it stood: reads answer, nothing of the above is seen.
    QCOMPARE(a.Item(QStringLiteral("/k/changed")), Value(qint32(1)));
    QVERIFY(r.events.empty());

    QVERIFY(relay.resume());
    QTRY_COMPARE(reconnected.size(), 1);
    QVERIFY(!a.isReconnecting());
    QVERIFY(a.Connected());
    QCOMPARE(lost.size(), 0);
    QVERIFY(!a.Identity().isEmpty());
    QVERIFY(a.Identity() != oldIdentity);

    const Event *changed = find(r, QStringLiteral("change"), QStringLiteral("/k/changed"));
    QVERIFY(changed);
    QCOMPARE(changed->value, Value(qint32(2)));
    QVERIFY(find(r, QStringLiteral("remove"), QStringLiteral("/k/removed")));
    const Event *added = find(r, QStringLiteral("add"), QStringLiteral("/k/added"));
    QVERIFY(added);
    QCOMPARE(added->value, Value(QStringLiteral("new")));
    QCOMPARE(r.events.size(), size_t(3)); // "/k/kept" did not change
    QCOMPARE(a.Item(QStringLiteral("/k/changed")), Value(qint32(2)));
    QVERIFY(a.Item(QStringLiteral("/k/removed")).isEmpty());

    // Reported once, and neither b nor the old self among them.
    QCOMPARE(aLeaves.size(), 1);
    QCOMPARE(aLeaves.at(0).at(0).toString(), goneIdentity);

    // And it is a member again: it writes, others see it, it sees them.
    a.setItem(QStringLiteral("/k/back"), qint32(7));
    b.setItem(QStringLiteral("/k/after"), qint32(8));
    QVERIFY(fence({ &a, &b }));
    QCOMPARE(b.Item(QStringLiteral("/k/back")), Value(qint32(7)));
    QCOMPARE(a.Item(QStringLiteral("/k/after")), Value(qint32(8)));
    QCOMPARE(reconnecting.size(), 1);
}

void TestReconnect::writesWhileAwayAreDropped()
{
    // A mouse handler that writes while the link is down must not be thrown
    // out of; nothing it wrote arrives anywhere, its own replica included.
    ServerFixture fixture;
    Relay relay(fixture.port);
    SharedDictionary a, b;
    Recorder r;
    b.Subscriptions(&r).Add(QStringLiteral("/n"));
    a.Open(QStringLiteral("ShDict"), relayed(relay));
    a.Activate();
    fixture.open(b);
    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    QSignalSpy reconnected(&a, &SharedDictionary::reconnected);
    relay.cut();
    QTRY_COMPARE(reconnecting.size(), 1);

    a.setItem(QStringLiteral("/away"), qint32(1));
    a.Notify(QStringLiteral("/n"), qint16(1));
    a.Notify(QStringLiteral("/n"), qint16(2), Retention::History);
    a.Remove(QStringLiteral("/away"));
    a.RemoveMatching(QStringLiteral("/a*"));
    QVERIFY(a.Item(QStringLiteral("/away")).isEmpty());
    QCOMPARE(a.pendingOperations(), 0);

    QVERIFY(relay.resume());
    QTRY_COMPARE(reconnected.size(), 1);
    QVERIFY(fence({ &a, &b }));
    QVERIFY(a.Item(QStringLiteral("/away")).isEmpty());
    QVERIFY(b.Item(QStringLiteral("/away")).isEmpty());
    QCOMPARE(r.count(QStringLiteral("notify")), 0);
}

void TestReconnect::givesUpAfterTheLimit()
{
    ServerFixture fixture;
    Relay relay(fixture.port);
    SharedDictionary a;
    a.setReconnectTimeLimit(1500);
    a.Open(QStringLiteral("ShDict"), relayed(relay));
    a.Activate();
    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    QSignalSpy reconnected(&a, &SharedDictionary::reconnected);
    QSignalSpy lost(&a, &SharedDictionary::connectionLost);
    relay.cut();
    QTRY_COMPARE(reconnecting.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 15000);
    QCOMPARE(reconnected.size(), 0);
    QVERIFY(!a.Connected());
    QVERIFY(!a.isReconnecting());
    const QString reason = lost.at(0).at(0).toString();
    QVERIFY2(reason.contains(relayed(relay)), qPrintable(reason));
    QVERIFY_THROWS_EXCEPTION(Error, a.setItem(QStringLiteral("/k"), qint32(1)));
    // Given up is given up: a server that comes back later does not revive it.
    QVERIFY(relay.resume());
    SharedDictionary b;
    b.Open(QStringLiteral("ShDict"), relayed(relay));
    b.Activate();
    QVERIFY(fence({ &b }));
    QVERIFY(!a.Connected());
    QCOMPARE(reconnected.size(), 0);
    // Open starts afresh.
    a.Open(QStringLiteral("ShDict"), relayed(relay));
    a.Activate();
    QVERIFY(fence({ &a, &b }));
}

void TestReconnect::closeWhileReconnecting()
{
    // Close ends the attempts: nothing comes back and nothing is reported.
    ServerFixture fixture;
    Relay relay(fixture.port);
    SharedDictionary a, b;
    a.Open(QStringLiteral("ShDict"), relayed(relay));
    a.Activate();
    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    QSignalSpy reconnected(&a, &SharedDictionary::reconnected);
    QSignalSpy lost(&a, &SharedDictionary::connectionLost);
    relay.cut();
    QTRY_COMPARE(reconnecting.size(), 1);
    a.Close();
    QVERIFY(!a.Connected());
    QVERIFY(relay.resume());
    // A fence through the relay: had an attempt been under way, it would be in by now.
    b.Open(QStringLiteral("ShDict"), relayed(relay));
    b.Activate();
    QVERIFY(fence({ &b }));
    QCOMPARE(reconnected.size(), 0);
    QCOMPARE(lost.size(), 0);
    QVERIFY(!a.Connected());
}

QTEST_GUILESS_MAIN(TestReconnect)
#include "tst_reconnect.moc"
