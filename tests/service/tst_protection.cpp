// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// A workspace that its participants cannot break for each other: ownership of
// keys, keys removed with their owner, quotas, the memory budget, deadlines,
// output limits and connection caps, each over real TCP.

#include "RawPeer.h"
#include "Recorder.h"
#include "ServerFixture.h"
#include "Wire.h"
#include "vosk/Error.h"

#include <QProcess>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtEndian>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vosk;

namespace {

QString startHelper(QProcess &helper, const QStringList &arguments)
{
    helper.setProgram(
        QCoreApplication::applicationDirPath() + QStringLiteral("/service_peer_helper"));
    helper.setArguments(arguments);
    helper.start();
    if (!helper.waitForStarted(10000) || !helper.waitForReadyRead(20000))
        return QString();
    return QString::fromUtf8(helper.readLine()).trimmed();
}

// The keys a canvas publishes, under its identity.
QStringList canvasKeys(const QString &who)
{
    return { QStringLiteral("/location/%1/x").arg(who), QStringLiteral("/location/%1/y").arg(who),
        QStringLiteral("/privacy/%1/value").arg(who),
        QStringLiteral("/shdictcanvas/%1/colour").arg(who) };
}

// A fence through the server: once `d` sees its own notification, everything
// sent before it has been applied and delivered.
void fence(SharedDictionary &d, Recorder &r)
{
    static int round = 0;
    const qint16 code = qint16(++round);
    d.Notify(QStringLiteral("/fence"), code);
    QTRY_VERIFY(std::any_of(r.events.begin(), r.events.end(), [&](const Event &e) {
        return e.key == QLatin1String("/fence") && e.value == Value(code);
    }));
}

} // namespace

class TestProtection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The flood below needs a descriptor per connection.
        rlimit limit {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        m_descriptors = qint64(limit.rlim_cur);
    }
    void attacksAreRefused_data();
    void attacksAreRefused();
    void leaveRemovesOwnedKeys_data();
    void leaveRemovesOwnedKeys();
    void quotaStopsOnlyTheFiller_data();
    void quotaStopsOnlyTheFiller();
    void quotasAndKeysStayRightThroughRemovals_data();
    void quotasAndKeysStayRightThroughRemovals();
    void deadlines_data();
    void deadlines();
    void framesStreamedBackToBackMeetTheirDeadline();
    void aRefusalKeepsItsPlaceAmongBroadcasts();
    void aBatchIsAnsweredInOrder_data();
    void aBatchIsAnsweredInOrder();
    void aLongBurstStaysWithinTheFrameLimit_data();
    void aLongBurstStaysWithinTheFrameLimit();
    void unfinishedFramesGiveMemoryBack();
    void slowReaderIsCutOffBySoftLimit();
    void aFaultExplainsItselfAfterWhatWaited();
    void connectionCaps();
    void joinsWhileTenThousandConnectionsAreHeld();

private:
    qint64 m_descriptors = 0;
};

void TestProtection::attacksAreRefused_data()
{
    QTest::addColumn<QString>("attack"); // set, remove, remove-matching
    QTest::addColumn<QString>("target"); // %1 stands for the victim's identity
    QTest::addColumn<bool>("raw"); // a hand-made peer instead of the library
    for (bool raw : { false, true }) {
        const char *who = raw ? "raw peer" : "library";
        QTest::addRow("%s: overwrite another's key", who) << "set" << "/location/%1/x" << raw;
        QTest::addRow("%s: overwrite under a prefix", who) << "set" << "/base/location/%1/x" << raw;
        QTest::addRow("%s: remove another's key", who) << "remove" << "/privacy/%1/value" << raw;
        QTest::addRow("%s: remove-matching everything", who) << "remove-matching" << "*" << raw;
        QTest::addRow("%s: remove-matching the victim's prefix", who)
            << "remove-matching" << "/location/%1/*" << raw;
    }
}

void TestProtection::attacksAreRefused()
{
    QFETCH(QString, attack);
    QFETCH(QString, target);
    QFETCH(bool, raw);
    ServerFixture fixture;
    SharedDictionary victim, observer;
    Recorder rv, ro;
    victim.Subscriptions(&rv).Add(QStringLiteral("*"));
    observer.Subscriptions(&ro).Add(QStringLiteral("*"));
    fixture.open(victim);
    fixture.open(observer);
    const QString who = victim.Identity();
    QStringList keys = canvasKeys(who) << QStringLiteral("/base/location/%1/x").arg(who);
    for (const QString &k : keys)
        victim.setItem(k, qint32(7));
    victim.setItem(QStringLiteral("/shared"), qint16(1)); // nobody's: anyone may remove it
    fence(victim, rv);
    const QString key = target.contains(QLatin1String("%1")) ? target.arg(who) : target;

    if (!raw) {
        SharedDictionary attacker;
        QSignalSpy refused(&attacker, &SharedDictionary::operationRefused);
        fixture.open(attacker);
        try {
            if (attack == QLatin1String("set"))
                attacker.setItem(key, qint32(-99999));
            else if (attack == QLatin1String("remove"))
                attacker.Remove(key);
            else
                attacker.RemoveMatching(key);
            QCOMPARE(attack, QStringLiteral("remove-matching"));
        } catch (const Error &e) {
            QVERIFY(attack != QLatin1String("remove-matching"));
            QCOMPARE(e.message(),
                QStringLiteral("The key \"%1\" belongs to participant %2.").arg(key, who));
        }
        // Reads at the attacker do not pretend otherwise meanwhile.
        QCOMPARE(attacker.Item(keys.at(0)), Value(qint32(7)));
        Recorder ra;
        attacker.Subscriptions(&ra).Add(QStringLiteral("/fence"));
        fence(attacker, ra);
        QVERIFY(attacker.Connected());
        QCOMPARE(refused.size(), 0);
    } else {
        RawPeer attacker(fixture.port);
        QVERIFY(!attacker.join().isEmpty());
        QByteArray frame;
        if (attack == QLatin1String("set"))
            frame = wire::encodeSet(key, qint32(-99999));
        else if (attack == QLatin1String("remove"))
            frame = wire::encodeRemove(key);
        else
            frame = wire::encodeRemoveMatching(key);
        QVERIFY(attacker.send(frame));
        if (attack == QLatin1String("remove-matching")) {
            wire::Message echo;
            QVERIFY(attacker.waitFor(wire::MessageType::RemoveMatchingBroadcast, &echo));
        } else {
            wire::Message refusal;
            QVERIFY(attacker.waitFor(wire::MessageType::Refused, &refusal));
            QCOMPARE(refusal.text,
                QStringLiteral("The key \"%1\" belongs to participant %2.").arg(key, who));
            QTRY_VERIFY(fixture.logContains(QStringLiteral("refused")));
        }
        // Still connected: it is answered.
        QVERIFY(attacker.send(wire::encodeSimple(wire::MessageType::Ping)));
        QVERIFY(attacker.waitFor(wire::MessageType::Pong));
    }

    // Nothing of the victim's changed, anywhere, and the victim noticed nothing.
    fence(victim, rv);
    SharedDictionary late; // what the server holds
    fixture.open(late);
    for (SharedDictionary *d : { &victim, &observer, &late }) {
        for (const QString &k : keys)
            QCOMPARE(d->Item(k), Value(qint32(7)));
    }
    QCOMPARE(rv.count(QStringLiteral("change")), 0);
    QVERIFY(victim.Connected());
    // remove-matching "*" still removes what belongs to nobody, everywhere alike.
    const bool sharedGone = key == QLatin1String("*");
    QTRY_COMPARE(observer.Item(QStringLiteral("/shared")).isEmpty(), sharedGone);
    QCOMPARE(victim.Item(QStringLiteral("/shared")).isEmpty(), sharedGone);
    QCOMPARE(late.Item(QStringLiteral("/shared")).isEmpty(), sharedGone);
    QCOMPARE(victim.Keys(), late.Keys());
    QCOMPARE(observer.Keys(), late.Keys());
}

void TestProtection::leaveRemovesOwnedKeys_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("close") << "close";
    QTest::newRow("process killed") << "kill";
    QTest::newRow("silent") << "silence";
    QTest::newRow("cut off") << "cut off";
}

void TestProtection::leaveRemovesOwnedKeys()
{
    QFETCH(QString, how);
    ServerLimits limits;
    limits.heartbeatIntervalMs = 200;
    limits.heartbeatTimeoutMs = 1500;
    limits.maxPendingOutBytes = 256 * 1024;
    ServerFixture fixture(limits);
    SharedDictionary observer;
    Recorder ro;
    observer.Subscriptions(&ro).Add(QStringLiteral("*"));
    fixture.open(observer);
    QStringList order;
    ro.hook = [&](const Event &e) {
        if (e.kind == QLatin1String("remove"))
            order << QStringLiteral("remove ") + e.key;
    };
    connect(&observer, &SharedDictionary::OnUserLeave, this,
        [&](const QString &who) { order << QStringLiteral("leave ") + who; });

    QString who;
    QStringList owned;
    std::unique_ptr<SharedDictionary> leaver;
    QProcess helper;
    auto cleanup = qScopeGuard([&] {
        if (helper.state() != QProcess::NotRunning) {
            ::kill(pid_t(helper.processId()), SIGCONT);
            helper.kill();
            helper.waitForFinished();
        }
    });
    std::unique_ptr<RawPeer> raw;
    if (how == QLatin1String("close")) {
        leaver = std::make_unique<SharedDictionary>();
        fixture.open(*leaver);
        who = leaver->Identity();
        owned = canvasKeys(who);
        for (const QString &k : owned)
            leaver->setItem(k, qint32(1));
        leaver->setItem(QStringLiteral("/left/behind"), qint32(1)); // nobody's: stays
    } else if (how == QLatin1String("cut off")) {
        raw = std::make_unique<RawPeer>(fixture.port, nullptr, 4096);
        who = raw->join();
        QVERIFY(!who.isEmpty());
        owned = canvasKeys(who);
        for (const QString &k : owned)
            QVERIFY(raw->send(wire::encodeSet(k, qint32(1))));
        QVERIFY(raw->send(wire::encodeSet(QStringLiteral("/left/behind"), qint32(1))));
    } else {
        who = startHelper(helper, { fixture.location() });
        QVERIFY2(!who.isEmpty(), helper.readAllStandardError().constData());
        owned = { QStringLiteral("/helper/") + who }; // what the helper writes
    }
    for (const QString &k : owned)
        QTRY_VERIFY(!observer.Item(k).isEmpty());
    if (how != QLatin1String("kill") && how != QLatin1String("silence"))
        QTRY_VERIFY(!observer.Item(QStringLiteral("/left/behind")).isEmpty());
    order.clear();

    if (how == QLatin1String("close")) {
        leaver->Close(); // without removing anything itself
    } else if (how == QLatin1String("kill")) {
        helper.kill();
    } else if (how == QLatin1String("silence")) {
        QCOMPARE(::kill(pid_t(helper.processId()), SIGSTOP), 0);
    } else {
        const QString big(60000, QLatin1Char('x'));
        for (int i = 0; i < 4000 && !fixture.logContains(QStringLiteral("cut off")); ++i) {
            observer.setItem(QStringLiteral("/big"), big + QString::number(i));
            if (i % 8 == 0)
                QTest::qWait(1);
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(order.contains(QStringLiteral("leave ") + who), 15000);

    // Every owned key was removed, each announced before the leave.
    QCOMPARE(order.size(), owned.size() + 1);
    QCOMPARE(order.last(), QStringLiteral("leave ") + who);
    QStringList expected;
    for (const QString &k : owned)
        expected << QStringLiteral("remove ") + k;
    expected.sort();
    QStringList removed = order.mid(0, owned.size());
    QCOMPARE(removed, expected); // in key order, as the server sends them
    SharedDictionary late;
    fixture.open(late);
    for (const QString &k : owned) {
        QVERIFY(observer.Item(k).isEmpty());
        QVERIFY(late.Item(k).isEmpty());
    }
    if (how == QLatin1String("close") || how == QLatin1String("cut off"))
        QCOMPARE(late.Item(QStringLiteral("/left/behind")), Value(qint32(1)));
    QCOMPARE(observer.Keys(), late.Keys());
}

void TestProtection::quotaStopsOnlyTheFiller_data()
{
    QTest::addColumn<bool>("ownKeys"); // the filler writes keys naming itself, or nobody's
    QTest::newRow("owned keys") << true;
    QTest::newRow("keys of nobody") << false;
}

void TestProtection::quotaStopsOnlyTheFiller()
{
    QFETCH(bool, ownKeys);
    ServerLimits limits;
    limits.maxOwnedKeys = 40;
    limits.maxUnownedKeys = 30;
    ServerFixture fixture(limits);
    SharedDictionary filler, other;
    Recorder rf, rother;
    filler.Subscriptions(&rf).Add(QStringLiteral("/fence"));
    other.Subscriptions(&rother).Add(QStringLiteral("/fence"));
    QSignalSpy refused(&filler, &SharedDictionary::operationRefused);
    QSignalSpy otherRefused(&other, &SharedDictionary::operationRefused);
    fixture.open(filler);
    fixture.open(other);
    const QString prefix = ownKeys ? QStringLiteral("/fill/%1/").arg(filler.Identity())
                                   : QStringLiteral("/fill/");
    const int attempts = 60;
    const int allowed = ownKeys ? 40 : 30;
    const int othersKeys = 35;
    for (int i = 0; i < attempts; ++i) {
        filler.setItem(prefix + QString::number(i), qint32(i));
        // Meanwhile the other goes on adding keys of its own, within its quota.
        if (i < othersKeys)
            other.setItem(QStringLiteral("/mine/%1/%2").arg(other.Identity()).arg(i), qint32(i));
    }
    fence(filler, rf);
    fence(other, rother);
    QCOMPARE(refused.size(), attempts - allowed);
    QVERIFY(refused.at(0).at(0).toString().contains(QLatin1String("maximum of")));
    QCOMPARE(otherRefused.size(), 0);
    QCOMPARE(other.Keys(QStringLiteral("/mine/*")).size(), othersKeys);
    QCOMPARE(filler.Keys(prefix + QLatin1Char('*')).size(), allowed);
    // A refused write is gone from the writer's own view too.
    QVERIFY(filler.Item(prefix + QString::number(attempts - 1)).isEmpty());
    QVERIFY(filler.Connected() && other.Connected());
    QVERIFY(fixture.logContains(QStringLiteral("refused ") + filler.Identity()));
    // Room made is room to write again.
    filler.RemoveMatching(prefix + QLatin1Char('*'));
    filler.setItem(prefix + QStringLiteral("again"), qint32(1));
    fence(filler, rf);
    QCOMPARE(refused.size(), attempts - allowed);
    // The fence went through the filler; the other reads its own socket.
    QTRY_COMPARE(other.Item(prefix + QStringLiteral("again")), Value(qint32(1)));
}

// The server finds a stored key by a hash beside its ordered contents: what
// it charges and what it hands a joiner stay right however keys went (by
// name, by pattern, with the participant that owned them), rewrites of
// stored keys among them.
void TestProtection::quotasAndKeysStayRightThroughRemovals_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("removed by name") << "remove";
    QTest::newRow("removed by pattern") << "remove matching";
    QTest::newRow("removed with their owner") << "owner leaves";
}

void TestProtection::quotasAndKeysStayRightThroughRemovals()
{
    QFETCH(QString, how);
    constexpr int Quota = 8;
    ServerLimits limits;
    limits.maxOwnedKeys = Quota;
    limits.maxUnownedKeys = Quota;
    ServerFixture fixture(limits);
    auto writer = std::make_unique<SharedDictionary>();
    SharedDictionary other;
    Recorder rw, rother;
    writer->Subscriptions(&rw).Add(QStringLiteral("/fence"));
    other.Subscriptions(&rother).Add(QStringLiteral("/fence"));
    QSignalSpy refused(writer.get(), &SharedDictionary::operationRefused);
    QSignalSpy otherRefused(&other, &SharedDictionary::operationRefused);
    fixture.open(*writer);
    fixture.open(other);
    const QString own = QStringLiteral("/own/%1/").arg(writer->Identity());
    const QString shared = QStringLiteral("/shared/");
    auto key = [](const QString &prefix, int i) { return prefix + QString::number(i); };
    // Full quotas, each key written again and again: a rewrite costs nothing.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < Quota; ++i) {
            writer->setItem(key(own, i), qint32(round));
            writer->setItem(key(shared, i), qint32(round));
        }
    }
    fence(*writer, rw);
    QCOMPARE(refused.size(), 0);

    // The first half of each goes (all of the owned ones with their owner).
    QMap<QString, Value> expected;
    for (int i = 0; i < Quota; ++i) {
        expected.insert(key(own, i), Value(qint32(2)));
        expected.insert(key(shared, i), Value(qint32(2)));
    }
    const bool leaves = how == QLatin1String("owner leaves");
    if (leaves) {
        QSignalSpy left(&other, &SharedDictionary::OnUserLeave);
        writer.reset();
        QTRY_COMPARE(left.size(), 1);
        for (int i = 0; i < Quota; ++i)
            expected.remove(key(own, i));
    } else {
        for (int i = 0; i < Quota / 2; ++i) {
            if (how == QLatin1String("remove")) {
                writer->Remove(key(own, i));
                writer->Remove(key(shared, i));
            }
            expected.remove(key(own, i));
            expected.remove(key(shared, i));
        }
        if (how == QLatin1String("remove matching")) {
            // Both prefixes take the first half: keys 0 to 3 and nothing else.
            for (int i = 0; i < Quota / 2; ++i) {
                writer->RemoveMatching(key(own, i) + QLatin1Char('*'));
                writer->RemoveMatching(key(shared, i) + QLatin1Char('*'));
            }
        }
        fence(*writer, rw);
    }
    fence(other, rother);

    // The keys left are rewritten; what was freed is filled again to the
    // quota exactly, by the writer or, after it left, by the other.
    SharedDictionary &filler = leaves ? other : *writer;
    QSignalSpy &fillerRefused = leaves ? otherRefused : refused;
    const QString fillerOwn = leaves ? QStringLiteral("/own/%1/").arg(other.Identity()) : own;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        filler.setItem(it.key(), qint32(3));
        it.value() = Value(qint32(3));
    }
    const int ownedLeft = leaves ? 0 : Quota - Quota / 2;
    for (int i = 0; i < Quota - ownedLeft; ++i) {
        const QString k = key(fillerOwn, leaves ? i : i + Quota); // new keys
        filler.setItem(k, qint32(4));
        expected.insert(k, Value(qint32(4)));
    }
    for (int i = 0; i < Quota / 2; ++i) {
        filler.setItem(key(shared, i), qint32(4));
        expected.insert(key(shared, i), Value(qint32(4)));
    }
    const qsizetype before = fillerRefused.size();
    // One more of each is one too many.
    filler.setItem(key(fillerOwn, 100), qint32(5));
    filler.setItem(key(shared, 100), qint32(5));
    fence(filler, leaves ? rother : rw);
    QCOMPARE(fillerRefused.size(), before + 2);
    QCOMPARE(before, 0);

    // A joiner's copy, from the server's ordered contents, is what is stored;
    // each key read on its own too.
    SharedDictionary late;
    fixture.open(late);
    QStringList keys = late.Keys(QStringLiteral("/own/*")) + late.Keys(QStringLiteral("/shared/*"));
    keys.sort();
    QCOMPARE(keys, QStringList(expected.keys()));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(late.Item(it.key()), it.value());

    // Removed by name, every key goes from the server too: a later joiner has none.
    for (const QString &k : expected.keys())
        filler.Remove(k);
    fence(filler, leaves ? rother : rw);
    SharedDictionary later;
    fixture.open(later);
    QCOMPARE(later.Keys(QStringLiteral("/own/*")) + later.Keys(QStringLiteral("/shared/*")),
        QStringList());
}

void TestProtection::deadlines_data()
{
    QTest::addColumn<QByteArray>("start"); // sent at once
    QTest::addColumn<QByteArray>("drip"); // then one byte of it every 100 ms
    QTest::addColumn<QString>("reason");
    const QByteArray hello = wire::encodeHello(QStringLiteral("ShDict"), 0, 0);
    const QByteArray set = wire::encodeSet(QStringLiteral("/k"), QString(2000, QLatin1Char('v')));
    QTest::newRow("never hello") << QByteArray() << QByteArray() << "no hello within";
    QTest::newRow("hello dripped") << QByteArray() << hello << "no hello within";
    QTest::newRow("frame dripped after hello") << hello << set << "not completed within";
}

void TestProtection::deadlines()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, drip);
    QFETCH(QString, reason);
    ServerLimits limits;
    limits.helloTimeoutMs = 1000;
    limits.frameTimeoutMs = 1000;
    ServerFixture fixture(limits);
    SharedDictionary a;
    fixture.open(a);
    RawPeer peer(fixture.port);
    QVERIFY(peer.connected());
    if (!start.isEmpty())
        QVERIFY(peer.send(start));
    // Each byte is a sign of life; the deadline holds all the same.
    bool closed = false;
    for (qsizetype i = 0; i < drip.size() && !closed; ++i) {
        if (!peer.send(drip.mid(i, 1)))
            break;
        closed = peer.closedWithin(100);
    }
    QVERIFY(closed || peer.closedWithin(20000));
    QVERIFY2(peer.lastError().contains(reason), qPrintable(peer.lastError()));
    QVERIFY(fixture.logContains(reason));
    QVERIFY(a.Item(QStringLiteral("/k")).isEmpty());
    QVERIFY(a.Connected());
}

void TestProtection::framesStreamedBackToBackMeetTheirDeadline()
{
    // Every piece ends inside a frame, so one is always under way, for far
    // longer than the deadline; but each piece completes the frame before.
    ServerLimits limits;
    limits.frameTimeoutMs = 1000;
    ServerFixture fixture(limits);
    SharedDictionary a;
    fixture.open(a);
    RawPeer peer(fixture.port);
    QVERIFY(!peer.join().isEmpty());
    const int frames = 30; // one piece every 100 ms: 3 s
    QByteArray rest;
    for (int i = 0; i < frames; ++i) {
        const QByteArray frame = wire::encodeSet(QStringLiteral("/k"), qint32(i));
        QVERIFY(peer.send(rest + frame.first(frame.size() / 2)));
        rest = frame.sliced(frame.size() / 2);
        QTest::qWait(100);
    }
    QVERIFY(peer.send(rest));
    QTRY_COMPARE(a.Item(QStringLiteral("/k")), Value(qint32(frames - 1)));
    QVERIFY2(peer.lastError().isEmpty(), qPrintable(peer.lastError()));
    QVERIFY(!fixture.logContains(QStringLiteral("not completed within")));
}

void TestProtection::aRefusalKeepsItsPlaceAmongBroadcasts()
{
    // All three in one read: the sender's refusal goes out between the
    // broadcasts of the writes before and after it, as they were handled.
    ServerFixture fixture;
    SharedDictionary a;
    fixture.open(a);
    RawPeer peer(fixture.port);
    QVERIFY(!peer.join().isEmpty());
    QVERIFY(peer.send(wire::encodeSet(QStringLiteral("/k"), qint32(1))
        + wire::encodeSet(QStringLiteral("/owned/%1/x").arg(a.Identity()), qint32(0))
        + wire::encodeSet(QStringLiteral("/k"), qint32(2))));
    wire::Message first, refused, second;
    QVERIFY(peer.waitFor(wire::MessageType::SetBroadcast, &first));
    QCOMPARE(first.value, Value(qint32(1)));
    QVERIFY(peer.waitFor(wire::MessageType::Refused, &refused));
    QVERIFY(refused.text.contains(a.Identity()));
    QVERIFY(peer.waitFor(wire::MessageType::SetBroadcast, &second));
    QCOMPARE(second.value, Value(qint32(2)));
    QCOMPARE(second.seq, first.seq + 1);
    QTRY_COMPARE(a.Item(QStringLiteral("/k")), Value(qint32(2)));
}

// What a raw peer received after `from`, one word a frame: a batch
// broadcast as [op,op], a set as key=value, a removal as -key, a
// notification as its key; checks that the seqs have no gaps.
static QString trace(const std::vector<wire::Message> &seen, std::size_t from, bool *gapless)
{
    using wire::MessageType;
    auto word = [](const wire::Message &m) {
        const QString key = m.text.mid(1);
        switch (m.type) {
        case MessageType::SetBroadcast:
            return key + QLatin1Char('=') + m.value.toString();
        case MessageType::RemoveBroadcast:
            return QLatin1Char('-') + key;
        default:
            return key;
        }
    };
    QStringList words;
    quint64 last = 0;
    auto sequenced = [&](quint64 seq) {
        if (last && seq != last + 1)
            *gapless = false;
        last = seq;
    };
    for (std::size_t i = from; i < seen.size(); ++i) {
        const wire::Message &m = seen[i];
        switch (m.type) {
        case MessageType::BatchBroadcast: {
            QStringList ops;
            for (const wire::Message &op : m.ops) {
                sequenced(op.seq);
                ops << word(op);
            }
            words << QLatin1Char('[') + ops.join(QLatin1Char(',')) + QLatin1Char(']');
            break;
        }
        case MessageType::SetBroadcast:
        case MessageType::RemoveBroadcast:
        case MessageType::NotifyBroadcast:
            sequenced(m.seq);
            words << word(m);
            break;
        case MessageType::Left:
            sequenced(m.seq);
            words << QStringLiteral("left");
            break;
        case MessageType::Refused:
            words << QStringLiteral("refused");
            break;
        case MessageType::Error:
            words << QStringLiteral("error");
            break;
        default:
            words << QString::number(int(m.type));
        }
    }
    return words.join(QLatin1Char(' '));
}

void TestProtection::aBatchIsAnsweredInOrder_data()
{
    // Operations: k=N sets /k, -k removes it, note notifies /note, theirs
    // sets a key of another member (refused), long sets a key beyond the
    // limit (a fault). After the batch the sender sets /fence=1 on its own.
    QTest::addColumn<QString>("ops");
    QTest::addColumn<QString>("sender"); // what the sender receives
    QTest::addColumn<QString>("other"); // what another member receives
    QTest::newRow("all applied") << "k=1 note -k k=2" << "[k=1,note,-k,k=2] fence=1"
                                 << "[k=1,note,-k,k=2] fence=1";
    QTest::newRow("one operation") << "k=1" << "[k=1] fence=1" << "[k=1] fence=1";
    QTest::newRow("refused in the middle")
        << "k=1 k=2 theirs k=3 note" << "[k=1,k=2] refused [k=3,note] fence=1"
        << "[k=1,k=2] [k=3,note] fence=1";
    QTest::newRow("refused first") << "theirs k=1" << "refused [k=1] fence=1" << "[k=1] fence=1";
    QTest::newRow("refused twice at the end")
        << "k=1 theirs theirs" << "[k=1] refused refused fence=1" << "[k=1] fence=1";
    QTest::newRow("nothing applied") << "theirs" << "refused fence=1" << "fence=1";
    QTest::newRow("fault in the middle") << "k=1 note long k=2" << "[k=1,note] error"
                                         << "[k=1,note] left";
    QTest::newRow("fault first") << "long k=1" << "error" << "left";
}

void TestProtection::aBatchIsAnsweredInOrder()
{
    QFETCH(QString, ops);
    QFETCH(QString, sender);
    QFETCH(QString, other);
    ServerFixture fixture;
    SharedDictionary replica;
    Recorder recorder;
    replica.Subscriptions(&recorder).Add(QStringLiteral("/fence"));
    fixture.open(replica);
    RawPeer peer(fixture.port), watcher(fixture.port);
    const QString watcherId = watcher.join();
    QVERIFY(!watcherId.isEmpty());
    const QString peerId = peer.join();
    QVERIFY(!peerId.isEmpty());
    QVERIFY(watcher.waitUntil([&](const wire::Message &m) {
        return m.type == wire::MessageType::Joined && m.who == peerId;
    }));
    const std::size_t peerFrom = peer.seen().size();
    const std::size_t watcherFrom = watcher.seen().size();

    std::vector<wire::Message> batch;
    for (const QString &op : ops.split(QLatin1Char(' '))) {
        wire::Message m;
        m.type = wire::MessageType::Set;
        m.value = qint32(op.mid(2).toInt());
        if (op.startsWith(QLatin1String("k="))) {
            m.text = QStringLiteral("/k");
        } else if (op == QLatin1String("-k")) {
            m.type = wire::MessageType::Remove;
            m.text = QStringLiteral("/k");
        } else if (op == QLatin1String("note")) {
            m.type = wire::MessageType::Notify;
            m.text = QStringLiteral("/note");
            m.value = qint16(1);
        } else if (op == QLatin1String("theirs")) {
            m.text = QStringLiteral("/owned/%1/x").arg(watcherId);
        } else {
            m.text = QLatin1Char('/') + QString(2000, QLatin1Char('l'));
        }
        batch.push_back(m);
    }
    QVERIFY(peer.send(wire::encodeBatch(batch) + wire::encodeSet(QStringLiteral("/fence"), qint32(1))));

    auto finished = [&](const wire::Message &m) {
        return (m.type == wire::MessageType::SetBroadcast && m.text == QLatin1String("/fence"))
            || (m.type == wire::MessageType::Left && m.who == peerId);
    };
    QVERIFY(watcher.waitUntil(finished));
    // The sender's connection ends after an error frame, else with its fence.
    peer.waitUntil(finished, 20000);
    bool gapless = true;
    QCOMPARE(trace(peer.seen(), peerFrom, &gapless), sender);
    QCOMPARE(trace(watcher.seen(), watcherFrom, &gapless), other);
    QVERIFY(gapless);
    if (sender.endsWith(QLatin1String("error")))
        QVERIFY(peer.lastError().contains(QLatin1String("longer than")));

    // A member's replica, built from the broadcasts, is what a joiner gets
    // from the server's own store.
    fence(replica, recorder);
    SharedDictionary late;
    fixture.open(late);
    const QStringList keys = replica.Keys();
    QCOMPARE(late.Keys(), keys);
    for (const QString &key : keys)
        QCOMPARE(late.Item(key), replica.Item(key));
}

void TestProtection::aLongBurstStaysWithinTheFrameLimit_data()
{
    QTest::addColumn<qint64>("maxFrameBytes");
    // Issued from a running event loop, the burst is written by the owner's
    // thread at the end of its turn, far more than the socket takes at once;
    // otherwise by the network thread.
    QTest::addColumn<bool>("fromEventLoop");
    QTest::newRow("default limit") << ServerLimits().maxFrameBytes << false;
    QTest::newRow("a limit of 16 KiB") << qint64(16 * 1024) << false;
    QTest::newRow("default limit, from the event loop") << ServerLimits().maxFrameBytes << true;
    QTest::newRow("a limit of 16 KiB, from the event loop") << qint64(16 * 1024) << true;
}

void TestProtection::aLongBurstStaysWithinTheFrameLimit()
{
    // Issued in one turn, far more than one frame may hold: the client cuts
    // its batches below the server's limit, and nothing is lost or refused.
    QFETCH(qint64, maxFrameBytes);
    QFETCH(bool, fromEventLoop);
    ServerLimits limits;
    limits.maxFrameBytes = maxFrameBytes;
    ServerFixture fixture(limits);
    SharedDictionary writer, reader;
    Recorder recorder;
    writer.Subscriptions(&recorder).Add(QStringLiteral("/fence"));
    fixture.open(writer);
    fixture.open(reader);
    const int count = 1000;
    const auto valueOf = [](int i) { return QString(5000, QChar(u'a' + i % 26)); };
    const auto burst = [&] {
        for (int i = 0; i < count; ++i)
            writer.setItem(QStringLiteral("/big/%1").arg(i), valueOf(i));
    };
    if (fromEventLoop) {
        // A second burst follows while the first may still be on its way.
        QEventLoop loop;
        QTimer::singleShot(0, &loop, burst);
        QTimer::singleShot(0, &loop, [&] {
            writer.setItem(QStringLiteral("/after"), QStringLiteral("last"));
            loop.quit();
        });
        loop.exec();
    } else {
        burst();
    }
    fence(writer, recorder);
    QVERIFY(writer.Connected());
    QTRY_COMPARE(reader.Keys(QStringLiteral("/big/*")).size(), count);
    for (int i = 0; i < count; i += 97)
        QCOMPARE(reader.Item(QStringLiteral("/big/%1").arg(i)), Value(valueOf(i)));
    QCOMPARE(reader.Item(QStringLiteral("/big/%1").arg(count - 1)), Value(valueOf(count - 1)));
    if (fromEventLoop)
        QCOMPARE(reader.Item(QStringLiteral("/after")), Value(QStringLiteral("last")));
    QVERIFY(!fixture.logContains(QStringLiteral("dropped")));
}

void TestProtection::unfinishedFramesGiveMemoryBack()
{
    ServerLimits limits;
    limits.helloTimeoutMs = 60000;
    limits.frameTimeoutMs = 1500;
    ServerFixture fixture(limits);
    SharedDictionary a;
    fixture.open(a);
    const qint64 before = fixture.server->accountedBytes();
    // Each starts a frame of almost 1 MiB and sends most of it, then waits.
    const QByteArray frame
        = wire::encodeSet(QStringLiteral("/k"), QString(60000, QLatin1Char('v')));
    QByteArray header(4, '\0');
    const quint32 length = quint32(limits.maxFrameBytes - 16);
    qToBigEndian(length, header.data());
    const QByteArray part = header + QByteArray(512 * 1024, 'x');
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 20; ++i) {
        peers.push_back(std::make_unique<RawPeer>(fixture.port));
        QVERIFY(peers.back()->send(wire::encodeHello(QStringLiteral("other"), 0, 0) + part));
    }
    QTRY_VERIFY(fixture.server->accountedBytes() > before + 20 * 500 * 1024);
    for (auto &peer : peers)
        QVERIFY(peer->closedWithin(20000));
    QTRY_COMPARE(fixture.server->connectionCount(), 1);
    QTRY_VERIFY(fixture.server->accountedBytes() < before + 64 * 1024);
    QCOMPARE(fixture.log().filter(QStringLiteral("not completed within")).size(), 20);
    Q_UNUSED(frame);
}

void TestProtection::slowReaderIsCutOffBySoftLimit()
{
    ServerLimits limits;
    limits.softPendingOutBytes = 256 * 1024;
    limits.softPendingOutMs = 500;
    limits.heartbeatTimeoutMs = 60000; // not silence: slowness
    ServerFixture fixture(limits);
    SharedDictionary a;
    fixture.open(a);
    // Enough stored that its snapshot alone is over the soft limit.
    // (More than the system's socket buffers take, too.)
    for (int i = 0; i < 250; ++i)
        a.setItem(QStringLiteral("/big/%1").arg(i), QString(30000, QLatin1Char('x')));
    Recorder ra;
    a.Subscriptions(&ra).Add(QStringLiteral("/fence"));
    fence(a, ra);
    const qint64 before = fixture.server->accountedBytes();
    RawPeer joiner(fixture.port, nullptr, 4096);
    QVERIFY(joiner.send(wire::encodeHello(QStringLiteral("ShDict"), 0, 0))); // then never reads
    // Its snapshot counts while it waits, and the soft limit ends the wait.
    QTRY_VERIFY_WITH_TIMEOUT(fixture.logContains(QStringLiteral("reads too slowly")), 20000);
    QTRY_VERIFY(fixture.server->accountedBytes() <= before + 64 * 1024);
    QVERIFY(a.Connected());
    fence(a, ra);
}

// A connection closed for a fault while the system still refuses part of
// what it was sent: that part goes out first, then the reason, as the peer
// reads on.
void TestProtection::aFaultExplainsItselfAfterWhatWaited()
{
    ServerFixture fixture;
    SharedDictionary a;
    fixture.open(a);
    // A snapshot larger than the system's socket buffers take.
    constexpr int Values = 80;
    for (int i = 0; i < Values; ++i)
        a.setItem(QStringLiteral("/big/%1").arg(i), QString(30000, QLatin1Char('x')));
    Recorder ra;
    a.Subscriptions(&ra).Add(QStringLiteral("/fence"));
    fence(a, ra);
    const qint64 before = fixture.server->accountedBytes();
    RawPeer joiner(fixture.port, nullptr, 4096);
    QVERIFY(joiner.send(wire::encodeHello(QStringLiteral("ShDict"), 0, 0)));
    // Part of its snapshot waits with the server when it faults.
    QTRY_VERIFY(fixture.server->accountedBytes() > before + 256 * 1024);
    QVERIFY(joiner.send(wire::encodeHello(QStringLiteral("ShDict"), 0, 0)));
    QTRY_VERIFY(fixture.logContains(QStringLiteral("a second hello")));

    QVERIFY(joiner.closedWithin(20000));
    const std::vector<wire::Message> &seen = joiner.seen();
    int entries = 0;
    bool ended = false;
    for (const wire::Message &m : seen) {
        if (m.type == wire::MessageType::SnapshotChunk)
            entries += int(m.entries.size());
        ended = ended || m.type == wire::MessageType::SnapshotEnd;
    }
    QCOMPARE(entries, Values);
    QVERIFY(ended);
    QCOMPARE(int(seen.back().type), int(wire::MessageType::Error));
    QVERIFY2(
        seen.back().text.contains(QStringLiteral("a second hello")), qPrintable(seen.back().text));
    QVERIFY(a.Connected());
    fence(a, ra);
}

void TestProtection::connectionCaps()
{
    ServerLimits limits;
    limits.maxConnections = 8;
    limits.maxConnectionsPerAddress = 5;
    ServerFixture fixture(limits);
    std::vector<std::unique_ptr<RawPeer>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<RawPeer>(fixture.port));
        QVERIFY(!held.back()->join().isEmpty());
    }
    RawPeer sixth(fixture.port);
    QVERIFY(sixth.closedWithin(20000));
    QVERIFY2(sixth.lastError().contains(QLatin1String("maximum of 5 connections from 127.0.0.1")),
        qPrintable(sixth.lastError()));
    // Another address still gets in, up to the total.
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawPeer>(fixture.port, "127.0.0.2"));
        QVERIFY(!held.back()->join().isEmpty());
    }
    RawPeer ninth(fixture.port, "127.0.0.3");
    QVERIFY(ninth.closedWithin(20000));
    QVERIFY(ninth.lastError().contains(QLatin1String("maximum of 8 connections")));
    QTRY_VERIFY(fixture.logContains(QStringLiteral("turned away")));
    // A participant refused is told so by Open; once one leaves, it gets in.
    SharedDictionary late;
    try {
        fixture.open(late);
        QFAIL("a ninth connection was let in");
    } catch (const Error &e) {
        QVERIFY2(e.message().contains(QLatin1String("maximum of")), qPrintable(e.message()));
    }
    held.erase(held.begin());
    QTRY_COMPARE(fixture.server->connectionCount(), 7);
    fixture.open(late);
    QVERIFY(late.Connected());
}

void TestProtection::joinsWhileTenThousandConnectionsAreHeld()
{
    // Another process holds the connections, so that neither side runs out
    // of descriptors; they never say hello and the server keeps them.
    ServerLimits limits;
    limits.maxConnectionsPerAddress = 20000;
    limits.maxConnections = 20000;
    limits.helloTimeoutMs = 600000;
    limits.heartbeatTimeoutMs = 600000; // silence would end them too
    ServerFixture fixture(limits);
    const int flood = 10000;
    if (m_descriptors < flood + 1000)
        QSKIP("this system allows too few open files for the flood");
    QProcess holder;
    auto stop = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    holder.setProgram(
        QCoreApplication::applicationDirPath() + QStringLiteral("/service_peer_helper"));
    holder.setArguments(
        { QStringLiteral("--hold"), QString::number(flood), QString::number(fixture.port) });
    holder.start();
    QVERIFY(holder.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(fixture.server->connectionCount() >= 1000, 60000);

    // While the flood goes on, a participant joins and draws; another sees it.
    SharedDictionary painter, watcher;
    Recorder rw;
    watcher.Subscriptions(&rw).Add(QStringLiteral("/shdictcanvas/change"));
    fixture.open(watcher);
    fixture.open(painter);
    const QString who = painter.Identity();
    auto draw = [&](int from) {
        for (int i = from; i < from + 20; ++i) {
            painter.setItem(QStringLiteral("/shdictcanvas/%1/newx").arg(who), float(i));
            painter.Notify(QStringLiteral("/shdictcanvas/change"), qint16(1));
        }
        QTRY_COMPARE_WITH_TIMEOUT(rw.count(QStringLiteral("notify")), from + 20, 30000);
        QCOMPARE(watcher.Item(QStringLiteral("/shdictcanvas/%1/newx").arg(who)),
            Value(float(from + 19)));
    };
    draw(0);

    // With all of them held, the same.
    QVERIFY(holder.waitForReadyRead(120000));
    QCOMPARE(QString::fromUtf8(holder.readLine()).trimmed(), QString::number(flood));
    QTRY_VERIFY_WITH_TIMEOUT(fixture.server->connectionCount() >= flood + 2, 60000);
    SharedDictionary late;
    fixture.open(late);
    draw(20);
    QVERIFY(painter.Connected() && watcher.Connected() && late.Connected());
}

QTEST_GUILESS_MAIN(TestProtection)
#include "tst_protection.moc"
