// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The server's writes to many members made on several threads at once: the
// pool on its own over socket pairs, and a real server broadcasting to a
// workspace large enough to use it, with a member that stops reading and
// one that goes away among the others, and with broadcasts that come too
// soon after the last write to go out at once.

#include "RawPeer.h"
#include "SendPool.h"
#include "ServerFixture.h"
#include "Wire.h"

#include <QTest>
#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vosk;
using wire::Message;
using wire::MessageType;

namespace {

// A connected pair of local stream sockets: the pool writes to `out`
// (non-blocking, as the server's are), the test reads `in`.
struct Pair
{
    int out = -1;
    int in = -1;
    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            out = fds[0];
            in = fds[1];
            ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
            ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pair()
    {
        ::close(out);
        if (in >= 0)
            ::close(in);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    QByteArray readAll() const
    {
        QByteArray all;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(in, buffer, sizeof buffer)) > 0)
            all.append(buffer, qsizetype(n));
        return all;
    }
};

// A send of `parts` to `fd`, each part a piece of the vector.
SendPool::Send sendOf(int fd, const std::vector<QByteArray> &parts)
{
    SendPool::Send send;
    send.fd = fd;
    for (const QByteArray &part : parts)
        send.iov[send.iovCount++] = { const_cast<char *>(part.constData()), size_t(part.size()) };
    return send;
}

// A notification large enough that a member that does not read soon
// leaves the server output to hold for it.
QByteArray notification(int i)
{
    const Value args[4] = { qint32(i), qint32(0), qint32(-1), Value() };
    return wire::encodeNotify(QStringLiteral("/shdictcanvas/change"),
        QString(2500, QLatin1Char('v')) + QString::number(i), args, Retention::Transient);
}

// The first arguments of the notifications `peer` received, in order.
std::vector<int> notificationsSeen(RawPeer &peer)
{
    std::vector<int> seen;
    for (const Message &m : peer.seen()) {
        if (m.type == MessageType::NotifyBroadcast)
            seen.push_back(m.args[0].toInt32());
    }
    return seen;
}

// Limits for members that answer no pings: a slow run must not make them
// silent, and the server's pings must not write to them either (a ping
// would take a held broadcast along).
ServerLimits patientLimits()
{
    ServerLimits limits;
    limits.heartbeatTimeoutMs = 10 * 60 * 1000;
    limits.heartbeatIntervalMs = limits.heartbeatTimeoutMs / 2;
    return limits;
}

// `count` raw members joined to the server at `port`; the one at `slowAt`
// with a small receive buffer, so that its socket fills.
bool joinMembers(
    quint16 port, int count, std::vector<std::unique_ptr<RawPeer>> &members, int slowAt = -1)
{
    for (int i = 0; i < count; ++i) {
        members.push_back(std::make_unique<RawPeer>(port, nullptr, i == slowAt ? 4096 : 0));
        if (members.back()->join().isEmpty())
            return false;
    }
    return true;
}

// Reads until the notification whose first argument is `arg` has come.
bool waitForNotification(RawPeer &peer, int arg)
{
    return peer.waitUntil([&](const Message &m) {
        return m.type == MessageType::NotifyBroadcast && m.args[0].toInt32() == arg;
    });
}

std::vector<int> upTo(int count)
{
    std::vector<int> all(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        all[std::size_t(i)] = i;
    return all;
}

} // namespace

class TestSendPool : public QObject
{
    Q_OBJECT
private slots:
    void everySendArrivesWhole_data();
    void everySendArrivesWhole();
    void resultsAreEachSocketsOwn();
    void broadcastToManyMembers();
    void pacedBroadcastsGoOutUnprompted();
};

void TestSendPool::everySendArrivesWhole_data()
{
    QTest::addColumn<int>("helpers");
    QTest::addColumn<bool>("wakeSome"); // a varying few of them per job
    QTest::newRow("no helpers") << 0 << false;
    QTest::newRow("three helpers") << 3 << false;
    QTest::newRow("three helpers, some woken") << 3 << true;
}

// Job after job of different sizes, small ones made by the caller alone and
// large ones shared: a helper that wakes late for one job, or is left parked
// through a few, must neither make a send of the next twice nor leave one
// out.
void TestSendPool::everySendArrivesWhole()
{
    QFETCH(int, helpers);
    QFETCH(bool, wakeSome);
    constexpr int Pairs = 64;
    constexpr int Jobs = 400;
    SendPool pool(helpers);
    QCOMPARE(pool.helpers(), helpers);
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < Pairs; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        QVERIFY(pairs.back()->out >= 0);
    }
    std::vector<QByteArray> expected(Pairs);
    for (int job = 0; job < Jobs; ++job) {
        const int count = 1 + (job * 37) % Pairs;
        std::vector<std::vector<QByteArray>> parts(static_cast<std::size_t>(count));
        std::vector<SendPool::Send> sends;
        for (int p = 0; p < count; ++p) {
            const QByteArray tag = QByteArray::number(job) + ':' + QByteArray::number(p);
            parts[std::size_t(p)] = { "<" + tag, QByteArray(job % 7, 'x'), tag + ">" };
            sends.push_back(sendOf(pairs[std::size_t(p)]->out, parts[std::size_t(p)]));
            expected[std::size_t(p)]
                += parts[std::size_t(p)][0] + parts[std::size_t(p)][1] + parts[std::size_t(p)][2];
        }
        if (wakeSome)
            pool.sendAll(sends, job % 3); // none, one or two of the three
        else
            pool.sendAll(sends);
        for (int p = 0; p < count; ++p) {
            const SendPool::Send &send = sends[std::size_t(p)];
            QCOMPARE(send.error, 0);
            QCOMPARE(send.result,
                ssize_t(parts[std::size_t(p)][0].size() + parts[std::size_t(p)][1].size()
                    + parts[std::size_t(p)][2].size()));
        }
        // Read as they go, so that no socket fills up.
        if (job % 50 == 49) {
            for (int p = 0; p < Pairs; ++p)
                QCOMPARE(
                    pairs[std::size_t(p)]->readAll(), std::exchange(expected[std::size_t(p)], {}));
        }
    }
}

// A peer gone and a socket that is full report their own results; the
// others are unaffected.
void TestSendPool::resultsAreEachSocketsOwn()
{
    constexpr int Pairs = 40;
    SendPool pool(3);
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < Pairs; ++i)
        pairs.push_back(std::make_unique<Pair>());
    Pair &gone = *pairs[5];
    ::close(std::exchange(gone.in, -1));
    Pair &full = *pairs[17];
    const QByteArray filler(64 * 1024, 'f');
    while (::send(full.out, filler.constData(), size_t(filler.size()), MSG_DONTWAIT) > 0) { }
    QCOMPARE(errno, EAGAIN);

    const std::vector<QByteArray> parts = { "head", QByteArray(1000, 'b'), "tail" };
    std::vector<SendPool::Send> sends;
    for (const auto &pair : pairs)
        sends.push_back(sendOf(pair->out, parts));
    pool.sendAll(sends);
    for (int i = 0; i < Pairs; ++i) {
        const SendPool::Send &send = sends[std::size_t(i)];
        if (i == 5) {
            QCOMPARE(send.result, ssize_t(-1));
            QCOMPARE(send.error, EPIPE);
        } else if (i == 17) {
            QCOMPARE(send.result, ssize_t(-1));
            QCOMPARE(send.error, EAGAIN);
        } else {
            QCOMPARE(send.result, ssize_t(1008));
            QCOMPARE(pairs[std::size_t(i)]->readAll(), parts[0] + parts[1] + parts[2]);
        }
    }
}

// A real server with helpers, a workspace of 34: every member that reads
// gets every notification once and in order; one that stopped reading gets
// what its socket could not take once it reads again; one that went away
// is let go without disturbing the others.
void TestSendPool::broadcastToManyMembers()
{
    qputenv("VOSK_SERVER_SEND_THREADS", "2");
    auto unset = qScopeGuard([] { qunsetenv("VOSK_SERVER_SEND_THREADS"); });
    constexpr int Members = 34;
    constexpr int Notifications = 3000;
    ServerFixture fixture(patientLimits());
    std::vector<std::unique_ptr<RawPeer>> members;
    QVERIFY(joinMembers(fixture.port, Members, members, 1));
    RawPeer &writer = *members[0];
    RawPeer &slow = *members[1];
    members[2].reset(); // gone without a goodbye
    QByteArray batch;
    for (int i = 0; i < Notifications; ++i) {
        batch += notification(i);
        if (i % 100 == 99) {
            QVERIFY(writer.sendStrokes(std::exchange(batch, {}), i));
            for (int m = 3; m < Members; ++m)
                QVERIFY(waitForNotification(*members[std::size_t(m)], i));
        }
    }
    QVERIFY(waitForNotification(slow, Notifications - 1));
    const std::vector<int> all = upTo(Notifications);
    QCOMPARE(notificationsSeen(writer), all);
    QCOMPARE(notificationsSeen(slow), all);
    for (int m = 3; m < Members; ++m)
        QCOMPARE(notificationsSeen(*members[std::size_t(m)]), all);
    QTRY_COMPARE(fixture.server->connectionCount(), Members - 1);
}

// A workspace so large that its writes are paced, and whose last write
// carried two broadcasts: a broadcast that comes right after the workspace
// was written waits for the end of the interval, not for more traffic.
// Every member gets it, all in the same order, and a member's own frame
// (the answer to its ping) still comes after the copy of the broadcast it
// sent before.
void TestSendPool::pacedBroadcastsGoOutUnprompted()
{
    constexpr int Members = 250;
    constexpr int Rounds = 3;
    ServerFixture fixture(patientLimits());
    std::vector<std::unique_ptr<RawPeer>> members;
    QVERIFY(joinMembers(fixture.port, Members, members));
    RawPeer &writer = *members[0];
    RawPeer &other = *members[1];
    for (int round = 0; round < Rounds; ++round) {
        // Two at once, and its own copies back: the workspace was written
        // just now, with more than one broadcast.
        QVERIFY(writer.sendStrokes(
            notification(3 * round) + notification(3 * round + 1), 3 * round + 1));
        QVERIFY(other.send(notification(3 * round + 2)));
        QVERIFY(other.send(wire::encodeSimple(MessageType::Ping)));
    }
    QVERIFY(waitForNotification(writer, 3 * Rounds - 1));
    // The two senders' frames are sequenced in whatever order they came in.
    const std::vector<int> order = notificationsSeen(writer);
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(sorted, upTo(3 * Rounds));
    for (int m = 1; m < Members; ++m) {
        RawPeer &member = *members[std::size_t(m)];
        QVERIFY(waitForNotification(member, order.back()));
        QCOMPARE(notificationsSeen(member), order);
    }
    auto isPong = [](const Message &m) { return m.type == MessageType::Pong; };
    auto pongsSeen = [&] {
        const std::vector<Message> &seen = other.seen();
        return std::count_if(seen.begin(), seen.end(), isPong);
    };
    while (pongsSeen() < Rounds)
        QVERIFY(other.waitUntil(isPong));
    // Each answer follows the copy of what the same member sent before it.
    int ownCopies = 0;
    int pongs = 0;
    for (const Message &m : other.seen()) {
        if (m.type == MessageType::NotifyBroadcast && m.args[0].toInt32() % 3 == 2)
            ++ownCopies;
        else if (isPong(m))
            QVERIFY2(ownCopies >= ++pongs, "a pong overtook the copy of a broadcast");
    }
}

QTEST_GUILESS_MAIN(TestSendPool)
#include "tst_sendpool.moc"
