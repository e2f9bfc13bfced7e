// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Faults: bad peers, slow consumers, dying and vanishing participants.

#include "Fence.h"
#include "RawPeer.h"
#include "Recorder.h"
#include "ServerFixture.h"
#include "Wire.h"
#include "vosk/Error.h"

#include <QEventLoop>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vosk;

class TestFaults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void badInputClosesOnlyThatConnection_data();
    void badInputClosesOnlyThatConnection();
    void opsBeforeAnAbruptCloseStillCount();
    void slowConsumerIsCutOff();
    void leaveWhenPeerProcessDies();
    void closeWhileFloodedLosesNothing();
    void leaveWhenPeerMachineVanishes();
    void quietMembersStayIn_data();
    void quietMembersStayIn();
    void busyOwnerIsNeitherSilentNorBehind_data();
    void busyOwnerIsNeitherSilentNorBehind();
    void lossWhenServerMachineVanishes();
    void misbehavingServer_data();
    void misbehavingServer();
};

// Two ordinary participants that must not notice a bad third one.
static void expectOthersUnharmed(SharedDictionary &a, SharedDictionary &b, Recorder &rb, int round)
{
    a.setItem(QStringLiteral("/still/here"), qint32(round));
    a.Notify(QStringLiteral("/ping"), qint16(round));
    QTRY_VERIFY(!rb.events.empty() && rb.events.back().value == Value(qint16(round)));
    QCOMPARE(b.Item(QStringLiteral("/still/here")), Value(qint32(round)));
    QVERIFY(a.Connected() && b.Connected());
}

static QByteArray lengthHeader(quint32 length)
{
    QByteArray header(4, '\0');
    qToBigEndian(length, header.data());
    return header;
}

void TestFaults::badInputClosesOnlyThatConnection_data()
{
    const QByteArray hello = wire::encodeHello(QStringLiteral("ShDict"), 0, 0);
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << "frame of";
    QTest::newRow("oversized frame")
        << lengthHeader(ServerLimits().maxFrameBytes + 1) + QByteArray(64, 'x') << "exceeds";
    QTest::newRow("malformed after hello")
        << hello + lengthHeader(3) + QByteArray("\xff\xff\xff", 3) << "malformed";
    QTest::newRow("operation before hello")
        << wire::encodeSet(QStringLiteral("/k"), qint16(1)) << "before hello";
    QTest::newRow("server message from a client")
        << hello + wire::encodeLeft(1, QStringLiteral("u1-0000"), {})
        << "not one a client sends";
    QTest::newRow("key too long") << hello
            + wire::encodeSet(QString(2000, QLatin1Char('k')), qint16(1))
                                  << "longer than";
    QTest::newRow("string too long")
        << hello + wire::encodeSet(QStringLiteral("/k"), QString(70000, QLatin1Char('v')))
        << "longer than";
    QTest::newRow("name too long") << wire::encodeHello(QString(300, QLatin1Char('n')), 0, 0)
                                   << "name";
    // Older clients say hello in their own form; they are told what we speak.
    for (const int version : { 1, 2, 3, 4 }) {
        wire::Message old;
        old.type = wire::MessageType::Hello;
        old.version = version;
        old.text = QStringLiteral("ShDict");
        QTest::addRow("version %d hello", version)
            << wire::encode(old)
            << QStringLiteral("unsupported protocol version %1 (this server speaks 5)")
                   .arg(version);
    }
    QTest::newRow("truncated, then gone")
        << hello + wire::encodeSet(QStringLiteral("/k"), qint16(1)).left(7) << "closed by the peer";
}

void TestFaults::badInputClosesOnlyThatConnection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    ServerFixture fixture;
    SharedDictionary a, b;
    Recorder rb;
    b.Subscriptions(&rb).Add(QStringLiteral("/ping"));
    fixture.open(a);
    fixture.open(b);
    expectOthersUnharmed(a, b, rb, 1);

    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, fixture.port);
    QVERIFY(raw.waitForConnected(5000));
    raw.write(bytes);
    if (QByteArray(QTest::currentDataTag()).startsWith("truncated"))
        raw.disconnectFromHost();
    QTRY_COMPARE(raw.state(), QAbstractSocket::UnconnectedState);
    QTRY_VERIFY2(fixture.logContains(QStringLiteral("dropped")) && fixture.logContains(reason),
        qPrintable(fixture.log().join(QLatin1Char('\n'))));

    // The server explains itself before closing, unless the peer left first.
    if (!QByteArray(QTest::currentDataTag()).startsWith("truncated")) {
        wire::FrameDecoder decoder(1 << 20, 16, wire::FramesFrom::Server);
        decoder.feed(raw.readAll());
        wire::Message m, last;
        while (decoder.next(m))
            last = m;
        QCOMPARE(int(last.type), int(wire::MessageType::Error));
        QVERIFY(last.text.contains(reason));
    }
    QVERIFY(b.Item(QStringLiteral("/k")).isEmpty()); // nothing of it was applied
    expectOthersUnharmed(a, b, rb, 2);
}

void TestFaults::opsBeforeAnAbruptCloseStillCount()
{
    ServerFixture fixture;
    SharedDictionary a;
    Recorder ra;
    ra.hook = [&](const Event &) {};
    a.Subscriptions(&ra).Add(QStringLiteral("/raw/*"));
    fixture.open(a);
    QStringList order;
    ra.hook = [&](const Event &e) { order << e.kind + QLatin1Char(' ') + e.key; };
    connect(&a, &SharedDictionary::OnUserLeave, this,
        [&](const QString &who) { order << QStringLiteral("leave ") + who; });

    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, fixture.port);
    QVERIFY(raw.waitForConnected(5000));
    const Value args[4] = { qint32(1), qint32(0), qint32(-1), Value() };
    raw.write(wire::encodeHello(QStringLiteral("ShDict"), 0, 0)
        + wire::encodeSet(QStringLiteral("/raw/k"), 2.5f)
        + wire::encodeNotify(QStringLiteral("/raw/change"), qint16(1), args));
    raw.disconnectFromHost(); // no goodbye
    QTRY_COMPARE(order.size(), 3);
    QCOMPARE(order[0], QStringLiteral("add /raw/k"));
    QCOMPARE(order[1], QStringLiteral("notify /raw/change"));
    QVERIFY(order[2].startsWith(QLatin1String("leave u")));
    QCOMPARE(a.Item(QStringLiteral("/raw/k")), Value(2.5f));
}

void TestFaults::slowConsumerIsCutOff()
{
    ServerLimits limits;
    limits.maxPendingOutBytes = 256 * 1024;
    ServerFixture fixture(limits);
    SharedDictionary a, b;
    Recorder rb;
    b.Subscriptions(&rb).Add(QStringLiteral("/ping"));
    fixture.open(a);
    fixture.open(b);

    // A participant that joins and then never reads a byte.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(fixture.port);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const QByteArray hello = wire::encodeHello(QStringLiteral("ShDict"), 0, 0);
    QCOMPARE(::send(fd, hello.constData(), size_t(hello.size()), 0), ssize_t(hello.size()));
    QTRY_VERIFY(fixture.logContains(QStringLiteral("joined"))
        && fixture.log().filter(QStringLiteral("joined")).size() == 3);

    const QString big(60000, QLatin1Char('x'));
    for (int i = 0; i < 4000 && !fixture.logContains(QStringLiteral("cut off")); ++i) {
        a.setItem(QStringLiteral("/big"), big + QString::number(i));
        if (i % 8 == 0)
            QTest::qWait(1);
    }
    QTRY_VERIFY2(fixture.logContains(QStringLiteral("cut off")),
        qPrintable(fixture.log().join(QLatin1Char('\n'))));
    QCOMPARE(fixture.log().filter(QStringLiteral("cut off")).size(),
        1); // only the one that stopped reading
    expectOthersUnharmed(a, b, rb, 1);
}

static QString startHelper(QProcess &helper, const QString &location, bool flood = false)
{
    helper.setProgram(
        QCoreApplication::applicationDirPath() + QStringLiteral("/service_peer_helper"));
    helper.setArguments(
        flood ? QStringList { QStringLiteral("--flood"), location } : QStringList { location });
    helper.start();
    if (!helper.waitForStarted(10000) || !helper.waitForReadyRead(10000))
        return QString();
    return QString::fromUtf8(helper.readLine()).trimmed();
}

void TestFaults::leaveWhenPeerProcessDies()
{
    ServerFixture fixture;
    SharedDictionary a;
    fixture.open(a);
    QSignalSpy left(&a, &SharedDictionary::OnUserLeave);
    QProcess helper;
    const QString who = startHelper(helper, fixture.location());
    QVERIFY2(!who.isEmpty(), helper.readAllStandardError().constData());
    QTRY_COMPARE(a.Item(QStringLiteral("/helper/") + who), Value(qint16(1)));
    helper.kill(); // SIGKILL: no goodbye, no destructor
    QTRY_COMPARE(left.size(), 1);
    QCOMPARE(left.at(0).at(0).toString(), who);
    helper.waitForFinished();
}

void TestFaults::closeWhileFloodedLosesNothing()
{
    // Another participant never stops notifying, so a closing connection
    // always has something arriving: its last writes must still count.
    ServerFixture fixture;
    QProcess flooder;
    QVERIFY(!startHelper(flooder, fixture.location(), true).isEmpty());
    auto stopFlood = qScopeGuard([&] {
        flooder.kill();
        flooder.waitForFinished();
    });
    // The observer counts what the leavers wrote and removed: their keys
    // being gone at the end shows nothing only if they had arrived first.
    SharedDictionary observer;
    Recorder seen;
    observer.Subscriptions(&seen).Add(QStringLiteral("/leaver/*"));
    fixture.open(observer);
    constexpr int Rounds = 40;
    constexpr int Writes = 5;
    for (int round = 0; round < Rounds; ++round) {
        auto leaver = std::make_unique<SharedDictionary>();
        fixture.open(*leaver);
        const QString prefix
            = QStringLiteral("/leaver/") + leaver->Identity() + QStringLiteral("/");
        for (int i = 0; i < Writes; ++i)
            leaver->setItem(prefix + QString::number(i), qint32(i));
        // Meanwhile the flood's broadcasts pile up at the leaver, unread.
        QTRY_COMPARE_WITH_TIMEOUT(seen.count(QStringLiteral("add")), (round + 1) * Writes, 15000);
        leaver->RemoveMatching(prefix + QStringLiteral("*"));
        leaver->Close();
        leaver.reset();
    }
    QTRY_COMPARE_WITH_TIMEOUT(seen.count(QStringLiteral("remove")), Rounds * Writes, 15000);
    QCOMPARE(observer.Keys(QStringLiteral("/leaver/*")), QStringList());
    SharedDictionary late;
    fixture.open(late);
    QCOMPARE(late.Keys(QStringLiteral("/leaver/*")), QStringList());
}

void TestFaults::leaveWhenPeerMachineVanishes()
{
    // A stopped process keeps its socket open but says nothing, like a
    // machine that lost its network; the heartbeat finds out.
    ServerLimits limits;
    limits.heartbeatIntervalMs = 200;
    limits.heartbeatTimeoutMs = 1500;
    ServerFixture fixture(limits);
    SharedDictionary a;
    fixture.open(a);
    QSignalSpy left(&a, &SharedDictionary::OnUserLeave);
    QProcess helper;
    const QString who = startHelper(helper, fixture.location());
    QVERIFY2(!who.isEmpty(), helper.readAllStandardError().constData());
    QTRY_COMPARE(a.Item(QStringLiteral("/helper/") + who), Value(qint16(1)));
    auto resume = qScopeGuard([&] {
        ::kill(pid_t(helper.processId()), SIGCONT);
        helper.kill();
        helper.waitForFinished();
    });
    QCOMPARE(::kill(pid_t(helper.processId()), SIGSTOP), 0);
    QTRY_COMPARE_WITH_TIMEOUT(left.size(), 1, 10000);
    QCOMPARE(left.at(0).at(0).toString(), who);
    QVERIFY(fixture.logContains(QStringLiteral("silent")));
    // The heartbeat kept the live participant in: it sent no operation all
    // the while the helper was silent long enough to be dropped, and the
    // server still answers it.
    QVERIFY(fence({ &a }));
    QVERIFY(a.Connected());
    QCOMPARE(left.size(), 1);
    QCOMPARE(fixture.log().filter(QStringLiteral("silent")).size(), 1);
}

void TestFaults::quietMembersStayIn_data()
{
    QTest::addColumn<bool>("pingsItself");
    QTest::newRow("pings by itself") << true;
    QTest::newRow("only answers") << false;
}

void TestFaults::quietMembersStayIn()
{
    // Members with nothing to say stay in for longer than the timeout. One
    // that pings by itself is answered and not pinged: thousands of idle
    // members would otherwise cost a ping each in one walk of the server's
    // loop. One that only answers is pinged.
    QFETCH(bool, pingsItself);
    ServerLimits limits;
    limits.heartbeatIntervalMs = 500;
    limits.heartbeatTimeoutMs = 2500;
    ServerFixture fixture(limits);
    RawPeer peer(fixture.port);
    QVERIFY(!peer.join().isEmpty());
    std::size_t looked = peer.seen().size();
    int pings = 0;
    int pongs = 0;
    QElapsedTimer clock;
    clock.start();
    // As our client does: a ping once it has sent nothing for the interval,
    // as its clock ticks, so a little later.
    QElapsedTimer sinceSent;
    sinceSent.start();
    while (clock.elapsed() < 3500) {
        if (pingsItself && sinceSent.elapsed() >= 700) {
            QVERIFY(peer.send(wire::encodeSimple(wire::MessageType::Ping)));
            sinceSent.restart();
        }
        QVERIFY2(!peer.closedWithin(50), "the server closed the connection");
        const std::vector<wire::Message> &seen = peer.seen();
        for (; looked < seen.size(); ++looked) {
            if (seen[looked].type == wire::MessageType::Pong) {
                ++pongs;
            } else if (seen[looked].type == wire::MessageType::Ping) {
                ++pings;
                QVERIFY(peer.send(wire::encodeSimple(wire::MessageType::Pong)));
                sinceSent.restart();
            }
        }
    }
    QVERIFY(!fixture.logContains(QStringLiteral("silent")));
    if (pingsItself) {
        QCOMPARE(pings, 0);
        QVERIFY(pongs > 0);
    } else {
        QVERIFY(pings > 0);
    }
}

enum class Busy { BetweenDeliveries, InsideCallback, SlowerThanTheStream };

void TestFaults::busyOwnerIsNeitherSilentNorBehind_data()
{
    QTest::addColumn<Busy>("busy");
    QTest::newRow("between deliveries") << Busy::BetweenDeliveries;
    QTest::newRow("inside a callback") << Busy::InsideCallback;
    // It keeps reading, but every callback takes longer than the other
    // writes take to come, for longer than the server waits for an answer:
    // the network thread leaves the reading to it, and the heartbeat holds.
    QTest::newRow("slower than the stream") << Busy::SlowerThanTheStream;
}

void TestFaults::busyOwnerIsNeitherSilentNorBehind()
{
    // A participant's thread blocks, twice for longer than the server waits
    // for an answer, while another participant counts up a key. Its
    // connection answers the heartbeat meanwhile, and once the thread is
    // back it hears every value, once, in order.
    QFETCH(Busy, busy);
    const bool insideCallback = busy == Busy::InsideCallback;
    ServerLimits limits;
    limits.heartbeatIntervalMs = 200;
    limits.heartbeatTimeoutMs = 1500;
    ServerFixture fixture(limits);
    SharedDictionary a;
    Recorder recorder;
    a.Subscriptions(&recorder).Add(QStringLiteral("/n"));
    fixture.open(a);
    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    const auto block = [] { QThread::msleep(1800); };
    int blocks = 0;
    if (insideCallback) {
        recorder.hook = [&](const Event &e) {
            if (blocks < 2 && e.value.toInt32() % 300 == 0) {
                ++blocks;
                block();
            }
        };
    } else if (busy == Busy::SlowerThanTheStream) {
        recorder.hook = [](const Event &) { QThread::msleep(3); };
        blocks = 2;
    }

    const int count = 1500;
    const QString location = fixture.location();
    std::unique_ptr<QThread> counter(QThread::create([&location] {
        SharedDictionary b;
        b.Open(QStringLiteral("ShDict"), location);
        b.Activate();
        QEventLoop loop;
        QTimer tick;
        int i = 0;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            b.setItem(QStringLiteral("/n"), qint32(++i));
            if (i == count)
                loop.quit();
        });
        tick.start(2);
        loop.exec();
    }));
    counter->start();
    if (busy == Busy::BetweenDeliveries) {
        QTRY_VERIFY(!recorder.events.empty());
        block();
        QTest::qWait(100);
        block();
        blocks = 2;
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        !recorder.events.empty() && recorder.events.back().value == Value(qint32(count)), 30000);
    QVERIFY(counter->wait(10000));
    QCOMPARE(blocks, 2);
    QCOMPARE(int(recorder.events.size()), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(recorder.events[std::size_t(i)].value, Value(qint32(i + 1)));
    QVERIFY(a.Connected());
    QCOMPARE(reconnecting.size(), 0);
    QVERIFY(!fixture.logContains(QStringLiteral("silent")));
}

void TestFaults::lossWhenServerMachineVanishes()
{
    // The server's process stops: its socket stays open but silent. The
    // client's own heartbeat, with the timing the server announced, notices.
    QProcess server;
    const QString port = startHelper(server, QStringLiteral("--serve"));
    QVERIFY2(!port.isEmpty(), server.readAllStandardError().constData());
    auto resume = qScopeGuard([&] {
        ::kill(pid_t(server.processId()), SIGCONT);
        server.kill();
        server.waitForFinished();
    });
    SharedDictionary a;
    // It tries to come back for a moment; a stopped server does not answer.
    a.setReconnectTimeLimit(500);
    a.Open(QStringLiteral("ShDict"), QStringLiteral("127.0.0.1:") + port);
    a.Activate();
    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    QSignalSpy lost(&a, &SharedDictionary::connectionLost);
    QCOMPARE(::kill(pid_t(server.processId()), SIGSTOP), 0);
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 10000);
    QCOMPARE(reconnecting.size(), 1);
    QVERIFY(lost.at(0).at(0).toString().contains(QLatin1String("stopped answering")));
    QVERIFY(!a.Connected());
    QVERIFY_THROWS_EXCEPTION(Error, a.Notify(QStringLiteral("/n"), qint16(1)));
}

// A stand-in server that follows the handshake and then sends `after`. It
// runs on a thread of its own, since Open blocks the test's thread.
class ScriptedServer
{
public:
    explicit ScriptedServer(const QByteArray &after)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listener, 1);
        socklen_t len = sizeof addr;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this, after] {
            m_peer = ::accept(m_listener, nullptr, nullptr);
            char hello[256];
            if (m_peer < 0 || ::recv(m_peer, hello, sizeof hello, 0) <= 0)
                return;
            wire::Message welcome;
            welcome.who = QStringLiteral("u1-0001");
            welcome.seq = 5;
            welcome.heartbeatIntervalMs = 1000;
            welcome.heartbeatTimeoutMs = 4000;
            welcome.maxFrameBytes = 1 << 20;
            welcome.maxKeyBytes = 1024;
            welcome.maxStringValueBytes = 65536;
            const QByteArray reply = wire::encodeWelcome(welcome)
                + wire::encodeSimple(wire::MessageType::SnapshotEnd) + after;
            ::send(m_peer, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
        });
    }
    ~ScriptedServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        if (m_peer >= 0)
            ::close(m_peer);
        ::close(m_listener);
    }
    QString location() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }

private:
    int m_listener = -1;
    int m_peer = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

void TestFaults::misbehavingServer_data()
{
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("reason");
    QTest::newRow("gap in the sequence")
        << wire::encodeJoined(6, QStringLiteral("u1-0001"))
            + wire::encodeLeft(8, QStringLiteral("u2-0002"), {})
        << "skipped operations";
    QTest::newRow("garbage") << QByteArray("\0\0\0\3abc", 7) << "malformed";
    QTest::newRow("client message from the server")
        << wire::encodeHello(QStringLiteral("x"), 0, 0) << "unexpected";
    QTest::newRow("oversized frame") << lengthHeader(200u << 20) << "exceeds";
}

void TestFaults::misbehavingServer()
{
    QFETCH(QByteArray, after);
    QFETCH(QString, reason);
    ScriptedServer server(after);
    SharedDictionary a;
    QSignalSpy left(&a, &SharedDictionary::OnUserLeave);
    QSignalSpy lost(&a, &SharedDictionary::connectionLost);
    a.Open(QStringLiteral("ShDict"), server.location());
    a.Activate();
    QSignalSpy reconnecting(&a, &SharedDictionary::reconnecting);
    QTRY_COMPARE(lost.size(), 1);
    QVERIFY2(lost.at(0).at(0).toString().contains(reason), qPrintable(lost.at(0).at(0).toString()));
    QCOMPARE(reconnecting.size(), 0); // a server that breaks the protocol is not tried again
    QVERIFY(!a.Connected());
    QCOMPARE(left.size(), 0); // nothing after the fault is believed
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
