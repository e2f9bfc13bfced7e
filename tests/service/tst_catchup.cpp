// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Joiners and reconnecting clients brought up to date from the instance's
// journal: what the history holds, where it starts, how it meets the live
// broadcasts, and what it costs the server. Spoken by hand over real TCP.

#include "RawPeer.h"
#include "ServerFixture.h"
#include "ServerJournal.h"
#include "Wire.h"
#include "journal/FileJournalStore.h"
#include "journal/MemoryJournalStore.h"
#include "journal/RecordCodec.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <set>

using namespace vosk;
using wire::Message;
using wire::MessageType;

Q_DECLARE_METATYPE(vosk::Retention)

namespace {

// What a joiner received, taken apart: the welcome, the records of its
// history frames (each block decoded on its own), the history end, and the
// frames around them.
struct CatchUpStream
{
    Message welcome;
    std::vector<journal::Record> history;
    std::vector<std::size_t> blockStarts; // index into history of each block's first record
    bool ended = false;
    quint64 historyEnd = 0;
    std::vector<Message> live; // after the history end
    QString error;

    // The position in `history` where the records of the frame `frame` of
    // the raw stream begin; filled for refused frames before the end.
    std::vector<std::pair<std::size_t, Message>> refusedAt;
};

CatchUpStream takeApart(const std::vector<Message> &seen)
{
    CatchUpStream s;
    for (const Message &m : seen) {
        if (m.type == MessageType::Welcome) {
            s.welcome = m;
        } else if (m.type == MessageType::History) {
            if (s.ended)
                s.error = QStringLiteral("history after its end");
            journal::BlockDecoder decoder;
            decoder.reset();
            const char *pos = m.bytes.constData();
            const char *end = pos + m.bytes.size();
            s.blockStarts.push_back(s.history.size());
            journal::Record r;
            for (;;) {
                const auto result = decoder.decode(pos, end, r);
                if (result == journal::BlockDecoder::Result::End)
                    break;
                if (result == journal::BlockDecoder::Result::Malformed) {
                    s.error = QStringLiteral("malformed block: ") + decoder.error();
                    return s;
                }
                s.history.push_back(r);
            }
        } else if (m.type == MessageType::HistoryEnd) {
            s.ended = true;
            s.historyEnd = m.seq;
        } else if (m.type == MessageType::Refused && !s.ended) {
            s.refusedAt.emplace_back(s.history.size(), m);
        } else if (s.ended) {
            s.live.push_back(m);
        }
    }
    return s;
}

bool isSequenced(const Message &m)
{
    switch (m.type) {
    case MessageType::SetBroadcast:
    case MessageType::RemoveBroadcast:
    case MessageType::RemoveMatchingBroadcast:
    case MessageType::NotifyBroadcast:
    case MessageType::Joined:
    case MessageType::Left:
        return true;
    default:
        return false;
    }
}

QByteArray hello(const QString &instance, quint64 epoch, quint64 lastSeq)
{
    return wire::encodeHello(instance, epoch, lastSeq);
}

Message strokeOp(int i, Retention retention)
{
    Message m;
    m.type = MessageType::Notify;
    m.text = QStringLiteral("/shdictcanvas/change");
    m.value = qint16(1);
    m.args[0] = qint32(i);
    m.args[1] = qint32(0);
    m.args[2] = qint32(-1);
    m.retention = retention;
    return m;
}

QByteArray stroke(int i, Retention retention)
{
    const Message m = strokeOp(i, retention);
    return wire::encodeNotify(m.text, m.value, m.args, retention);
}

// Writes `count` strokes of about `valueBytes` each from `writer`, in
// batches, reading its echoes so that it never falls behind; true once the
// last is back.
bool fillHistory(RawPeer &writer, int count, int valueBytes)
{
    const QString padding(valueBytes, QLatin1Char('p'));
    int sent = 0;
    while (sent < count) {
        QByteArray batch;
        const int n = std::min(2000, count - sent);
        for (int i = 0; i < n; ++i) {
            const Value args[4] = { qint32(sent + i), qint32(0), qint32(-1), Value() };
            // Each value its own, so that the journal cannot share them.
            batch += wire::encodeNotify(QStringLiteral("/shdictcanvas/change"),
                QString::number(sent + i) + padding, args, Retention::History);
        }
        sent += n;
        if (!writer.sendStrokes(batch, sent - 1))
            return false;
    }
    return true;
}

// Reads until the history has ended and a sequenced frame of `seq` arrived.
bool readThrough(RawPeer &peer, quint64 seq)
{
    bool ended = false;
    return peer.waitUntil([&](const Message &m) {
        if (m.type == MessageType::HistoryEnd) {
            ended = true;
            return m.seq >= seq;
        }
        return ended && isSequenced(m) && m.seq >= seq;
    });
}

// Who is present as the stream `s` tells it: the members its welcome named,
// then the joins and leaves after its snapshot, from its history and the
// live frames.
std::set<QString> presence(const CatchUpStream &s)
{
    std::set<QString> present(s.welcome.names.begin(), s.welcome.names.end());
    for (const journal::Record &r : s.history) {
        if (r.seq <= s.welcome.seq)
            continue;
        if (r.kind == journal::RecordKind::Joined)
            present.insert(r.who);
        else if (r.kind == journal::RecordKind::Left)
            present.erase(r.who);
    }
    for (const Message &m : s.live) {
        if (m.type == MessageType::Joined)
            present.insert(m.who);
        else if (m.type == MessageType::Left)
            present.erase(m.who);
    }
    return present;
}

// Whether `s` brought every seq after its snapshot up to `last` exactly
// once and in order, history and broadcasts together.
QString gapOrDuplicate(const CatchUpStream &s, quint64 last)
{
    std::vector<quint64> seqs;
    for (const journal::Record &r : s.history) {
        if (r.seq > s.welcome.seq)
            seqs.push_back(r.seq);
    }
    for (const Message &m : s.live) {
        if (isSequenced(m))
            seqs.push_back(m.seq);
    }
    quint64 expected = s.welcome.seq + 1;
    for (const quint64 seq : seqs) {
        if (seq != expected)
            return QStringLiteral("seq %1 where %2 was due").arg(seq).arg(expected);
        ++expected;
    }
    if (expected != last + 1)
        return QStringLiteral("the stream ends at %1, not at %2").arg(expected - 1).arg(last);
    return QString();
}

} // namespace

class TestCatchUp : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void historyHoldsWhatHappenedBefore();
    void instanceOutlivesItsMembersIfWrittenTo_data();
    void instanceOutlivesItsMembersIfWrittenTo();
    void joinWhileOthersWrite();
    void reconnectStartsAfterItsLastSeq_data();
    void reconnectStartsAfterItsLastSeq();
    void compactionIsTakenInWhenTheWorkspaceIsQuiet();
    void refusalFollowsTheOperationItAnswers();
    void unsentHistoryAndJournalCountInTheBudget();
    void journalFilesCountOnlyWhatIsInMemory();
    void reconnectAfterARestartGetsEverything();
    void sizeCapKeepsCurrentValuesOnly();
    void membershipBurstsKeepTheirOrder_data();
    void membershipBurstsKeepTheirOrder();
    void welcomeNamesMembersInTheOrderTheyJoined();
    void aJoinerIsToldEveryKeyNumber();
};

void TestCatchUp::historyHoldsWhatHappenedBefore()
{
    ServerFixture fixture;
    RawPeer writer(fixture.port);
    const QString who = writer.join();
    QVERIFY(!who.isEmpty());
    const QString owned = QStringLiteral("/location/%1/x").arg(who);
    QByteArray ops = wire::encodeSet(owned, qint32(5));
    const Retention retentions[] = { Retention::History, Retention::Latest, Retention::Transient };
    // One turn's worth, read at once, as frames of their own and then as one
    // batch: more records than the server holds back for one append.
    std::vector<Message> batch;
    for (int i = 0; i < 300; ++i) {
        if (i < 20)
            ops += stroke(i, retentions[i % 3]);
        else
            batch.push_back(strokeOp(i, retentions[i % 3]));
    }
    ops += wire::encodeBatch(batch);
    ops += wire::encodeSet(QStringLiteral("/shared"), QStringLiteral("kept"));
    QVERIFY(writer.send(ops + wire::encodeSimple(MessageType::Goodbye)));
    QVERIFY(writer.closedWithin(20000));
    QTRY_VERIFY(fixture.logContains(who + QStringLiteral(" left")));

    // The instance outlived its last member, with all of it in its journal.
    RawPeer joiner(fixture.port);
    QVERIFY(joiner.send(hello(QStringLiteral("ShDict"), 0, 0)));
    QVERIFY(joiner.waitFor(MessageType::HistoryEnd));
    const CatchUpStream s = takeApart(joiner.seen());
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    QVERIFY(s.welcome.epoch != 0);
    QCOMPARE(s.welcome.catchUpFrom, quint64(1));
    // joined, set, 300 strokes, set, left; then the joiner's own joined.
    QCOMPARE(s.welcome.seq, quint64(304));
    QCOMPARE(s.history.size(), std::size_t(305));
    for (std::size_t i = 0; i < s.history.size(); ++i)
        QCOMPARE(s.history[i].seq, quint64(i + 1));
    QCOMPARE(s.history.front(), journal::Record::joined(1, who));
    QCOMPARE(s.history[1], journal::Record::set(2, who, owned, qint32(5)));
    for (int i = 0; i < 300; ++i) {
        const journal::Record &r = s.history[std::size_t(i) + 2];
        QCOMPARE(r.kind, journal::RecordKind::Notify);
        QCOMPARE(r.who, who);
        QCOMPARE(r.key, QStringLiteral("/shdictcanvas/change"));
        QCOMPARE(r.value, Value(qint16(1)));
        QCOMPARE(r.args[0], Value(qint32(i)));
        QCOMPARE(r.args[2], Value(qint32(-1)));
        QCOMPARE(int(r.retention), int(retentions[i % 3]));
    }
    QCOMPARE(s.history[302].key, QStringLiteral("/shared"));
    QCOMPARE(s.history[303], journal::Record::left(304, who, { owned }));
    QCOMPARE(s.history[304].kind, journal::RecordKind::Joined);
    QCOMPARE(s.history[304].who, s.welcome.who);
    QCOMPARE(s.historyEnd, quint64(305));

    // Then the broadcasts, from the very next seq.
    RawPeer other(fixture.port);
    QVERIFY(!other.join().isEmpty());
    QVERIFY(other.send(wire::encodeSet(QStringLiteral("/after"), qint16(1))));
    QVERIFY(joiner.waitFor(MessageType::SetBroadcast));
    const CatchUpStream after = takeApart(joiner.seen());
    QCOMPARE(after.live.size(), std::size_t(2));
    QCOMPARE(int(after.live[0].type), int(MessageType::Joined));
    QCOMPARE(after.live[0].seq, quint64(306));
    QCOMPARE(after.live[1].seq, quint64(307));
}

void TestCatchUp::instanceOutlivesItsMembersIfWrittenTo_data()
{
    QTest::addColumn<QByteArray>("writes");
    QTest::addColumn<bool>("kept");
    QTest::newRow("nothing written") << QByteArray() << false;
    QTest::newRow("a value") << wire::encodeSet(QStringLiteral("/k"), qint16(1)) << true;
    QTest::newRow("a transient notification") << stroke(1, Retention::Transient) << true;
    QTest::newRow("a removal of nothing") << wire::encodeRemove(QStringLiteral("/none")) << true;
}

void TestCatchUp::instanceOutlivesItsMembersIfWrittenTo()
{
    QFETCH(QByteArray, writes);
    QFETCH(bool, kept);
    ServerFixture fixture;
    quint64 epochs[2] = {};
    for (quint64 &epoch : epochs) {
        RawPeer peer(fixture.port);
        QVERIFY(peer.send(hello(QStringLiteral("tried"), 0, 0)));
        Message welcome;
        QVERIFY(peer.waitFor(MessageType::Welcome, &welcome));
        QVERIFY(peer.waitFor(MessageType::HistoryEnd));
        epoch = welcome.epoch;
        QVERIFY(peer.send(writes + wire::encodeSimple(MessageType::Goodbye)));
        QVERIFY(peer.closedWithin(20000));
        QTRY_COMPARE(fixture.server->connectionCount(), 0);
    }
    // A new instance has a new epoch.
    QCOMPARE(epochs[0] == epochs[1], kept);
}

void TestCatchUp::joinWhileOthersWrite()
{
    ServerFixture fixture;
    RawPeer writer(fixture.port);
    QVERIFY(!writer.join().isEmpty());
    // More history than the system's buffers and the server's slices hold,
    // so that the joiner is still catching up while the writer goes on.
    QVERIFY(fillHistory(writer, 100000, 140));

    RawPeer joiner(fixture.port, nullptr, 4096);
    QVERIFY(joiner.send(hello(QStringLiteral("ShDict"), 0, 0)));
    Message welcome;
    QVERIFY(joiner.waitFor(MessageType::Welcome, &welcome));
    QVERIFY(joiner.waitFor(MessageType::SnapshotEnd));
    const quint64 snapshotSeq = welcome.seq;
    // The writer's next operations, confirmed to it before the joiner reads on.
    QByteArray more;
    for (int i = 0; i < 3000; ++i) {
        more += i % 2 ? wire::encodeSet(QStringLiteral("/k%1").arg(i % 7), qint32(i))
                      : stroke(200000 + i, Retention::Transient);
    }
    QVERIFY(writer.send(more));
    QVERIFY(writer.waitUntil([&](const Message &m) {
        return m.type == MessageType::SetBroadcast && m.value == Value(qint32(2999));
    }));
    const quint64 finalSeq = snapshotSeq + 1 + 3000;
    QVERIFY(readThrough(joiner, finalSeq));

    const CatchUpStream s = takeApart(joiner.seen());
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    // It was still catching up when the writer wrote: the tail came in its history.
    QVERIFY2(s.historyEnd > snapshotSeq + 1, qPrintable(QString::number(s.historyEnd)));
    // Every seq after its snapshot exactly once, history and broadcasts together.
    std::vector<quint64> seqs;
    for (const journal::Record &r : s.history) {
        if (!seqs.empty())
            QVERIFY(r.seq > seqs.back());
        seqs.push_back(r.seq);
    }
    for (const Message &m : s.live) {
        if (isSequenced(m))
            seqs.push_back(m.seq);
    }
    std::vector<quint64> tail;
    std::copy_if(seqs.begin(), seqs.end(), std::back_inserter(tail),
        [&](quint64 seq) { return seq > snapshotSeq; });
    QCOMPARE(tail.size(), std::size_t(finalSeq - snapshotSeq));
    for (std::size_t i = 0; i < tail.size(); ++i)
        QCOMPARE(tail[i], snapshotSeq + 1 + i);
    // Every stroke kept for the history is there, in order, once.
    qint32 expected = 0;
    for (const journal::Record &r : s.history) {
        if (r.kind == journal::RecordKind::Notify && r.retention == Retention::History) {
            QCOMPARE(r.args[0], Value(expected));
            ++expected;
        }
    }
    QCOMPARE(expected, 100000);
}

void TestCatchUp::reconnectStartsAfterItsLastSeq_data()
{
    QTest::addColumn<int>("epochKind"); // 0: none, 1: the instance's, 2: another
    QTest::addColumn<bool>("compacted"); // the journal was compacted once, up to some seq C
    // How far before the instance's seq (or, with `compacted`, before C).
    QTest::addColumn<int>("lastSeqFromEnd");
    QTest::addColumn<bool>("resumes");
    QTest::newRow("same epoch, behind") << 1 << false << 20 << true;
    QTest::newRow("same epoch, all seen") << 1 << false << 0 << true;
    QTest::newRow("same epoch, from the start") << 1 << false << 52 << true;
    QTest::newRow("same epoch, beyond the server") << 1 << false << -5 << false;
    QTest::newRow("other epoch") << 2 << false << 20 << false;
    QTest::newRow("no epoch") << 0 << false << 20 << false;
    // What it missed may be gone from a compacted range: it gets all of it.
    QTest::newRow("same epoch, inside the compacted range") << 1 << true << 10 << false;
    QTest::newRow("same epoch, at the end of the compacted range") << 1 << true << 0 << false;
    QTest::newRow("same epoch, just after the compacted range") << 1 << true << -1 << true;
}

void TestCatchUp::reconnectStartsAfterItsLastSeq()
{
    QFETCH(int, epochKind);
    QFETCH(bool, compacted);
    QFETCH(int, lastSeqFromEnd);
    QFETCH(bool, resumes);
    ServerFixture fixture;
    if (compacted) {
        // Compacted once, when it first reaches this size; fifty sets of keys
        // of their own take more, but not twice as much.
        setJournalFactory(*fixture.server, [](const QString &) {
            auto store = std::make_unique<journal::MemoryJournalStore>();
            store->setMinCompactionBytes(256);
            return store;
        });
    }
    RawPeer writer(fixture.port);
    QVERIFY(!writer.join().isEmpty());
    // In turns of ten: the journal takes a turn's records together, and the
    // compaction is to start partway through.
    for (int from = 0; from < 50; from += 10) {
        QByteArray ops;
        for (int i = from; i < from + 10; ++i)
            ops += wire::encodeSet(QStringLiteral("/k%1").arg(i), qint32(i));
        QVERIFY(writer.send(ops));
        const quint64 last = quint64(from + 11);
        QVERIFY(writer.waitUntil([last](const Message &m) { return m.seq == last; }));
    }
    RawPeer first(fixture.port);
    QVERIFY(first.send(hello(QStringLiteral("ShDict"), 0, 0)));
    Message welcome;
    QVERIFY(first.waitFor(MessageType::Welcome, &welcome));
    const quint64 epoch = welcome.epoch;
    QCOMPARE(welcome.seq, quint64(51));
    QVERIFY(first.waitFor(MessageType::HistoryEnd)); // the instance is at 52 now

    const quint64 instanceSeq = 52;
    quint64 base = instanceSeq;
    if (compacted) {
        static const QRegularExpression line(
            QStringLiteral("compacted the journal of \"ShDict\" up to seq (\\d+)"));
        QStringList lines;
        QTRY_VERIFY((lines = fixture.log().filter(line)).size() > 0);
        QCOMPARE(lines.size(), 1);
        base = line.match(lines.constFirst()).captured(1).toULongLong();
        QVERIFY2(base > 10 && base < 50, qPrintable(lines.constFirst()));
    }
    const quint64 lastSeq = quint64(qint64(base) - lastSeqFromEnd);
    const quint64 sentEpoch = epochKind == 0 ? 0 : epochKind == 1 ? epoch : epoch ^ 1;
    RawPeer again(fixture.port);
    QVERIFY(again.send(hello(QStringLiteral("ShDict"), sentEpoch, lastSeq)));
    QVERIFY(again.waitFor(MessageType::HistoryEnd));
    const CatchUpStream s = takeApart(again.seen());
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    QCOMPARE(s.welcome.epoch, epoch);
    QCOMPARE(s.welcome.seq, instanceSeq);
    const quint64 from = resumes ? lastSeq + 1 : 1;
    QCOMPARE(s.welcome.catchUpFrom, from);
    // Earlier records may lead the first block only; from there on, every one.
    std::vector<quint64> streamed;
    for (std::size_t i = 0; i < s.history.size(); ++i) {
        if (s.history[i].seq < from) {
            QVERIFY(
                s.blockStarts.size() > 0 && (s.blockStarts.size() == 1 || i < s.blockStarts[1]));
            continue;
        }
        streamed.push_back(s.history[i].seq);
    }
    QCOMPARE(streamed.size(), std::size_t(instanceSeq + 2 - from));
    for (std::size_t i = 0; i < streamed.size(); ++i)
        QCOMPARE(streamed[i], from + i);
    QCOMPARE(s.historyEnd, instanceSeq + 1);
}

// The store compacts on a thread of its own; its result must be taken in
// even when no further operation comes to do it.
void TestCatchUp::compactionIsTakenInWhenTheWorkspaceIsQuiet()
{
    // Nobody is dropped for silence meanwhile: its leave would be an operation.
    ServerLimits limits;
    limits.heartbeatTimeoutMs = 10 * 60 * 1000;
    ServerFixture fixture(limits);
    setJournalFactory(*fixture.server, [](const QString &) {
        auto store = std::make_unique<journal::MemoryJournalStore>();
        store->setMinCompactionBytes(1); // at once
        return store;
    });
    RawPeer writer(fixture.port);
    QVERIFY(!writer.join().isEmpty()); // seq 1, while it catches up: not compacted
    QVERIFY(writer.send(wire::encodeSet(QStringLiteral("/k"), qint32(1)))); // seq 2: compacted
    QVERIFY(writer.waitUntil([](const Message &m) { return m.seq == 2; }));
    QTRY_VERIFY_WITH_TIMEOUT(
        fixture.logContains(QStringLiteral("compacted the journal of \"ShDict\" up to seq 2")),
        30000);

    // And a reconnect from inside it gets all of it.
    RawPeer again(fixture.port);
    QVERIFY(again.send(hello(QStringLiteral("ShDict"), writer.seen().front().epoch, 1)));
    Message welcome;
    QVERIFY(again.waitFor(MessageType::Welcome, &welcome));
    QCOMPARE(welcome.catchUpFrom, quint64(1));
}

void TestCatchUp::refusalFollowsTheOperationItAnswers()
{
    ServerFixture fixture;
    RawPeer writer(fixture.port);
    const QString who = writer.join();
    QVERIFY(!who.isEmpty());
    const QString theirs = QStringLiteral("/location/%1/x").arg(who);
    QVERIFY(writer.send(wire::encodeSet(theirs, qint32(1))));
    QVERIFY(fillHistory(writer, 100000, 140));

    // Its operations while it catches up: the second is refused.
    RawPeer joiner(fixture.port, nullptr, 4096);
    QVERIFY(joiner.send(hello(QStringLiteral("ShDict"), 0, 0)));
    Message welcome;
    QVERIFY(joiner.waitFor(MessageType::Welcome, &welcome));
    QVERIFY(joiner.waitFor(MessageType::SnapshotEnd));
    QVERIFY(joiner.send(wire::encodeSet(QStringLiteral("/mine"), qint32(1))
        + wire::encodeSet(theirs, qint32(666))
        + wire::encodeSet(QStringLiteral("/mine"), qint32(2))));
    QVERIFY(writer.waitUntil([](const Message &m) {
        return m.type == MessageType::SetBroadcast && m.value == Value(qint32(2));
    }));
    QVERIFY(joiner.waitFor(MessageType::HistoryEnd));

    const CatchUpStream s = takeApart(joiner.seen());
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    QVERIFY(s.historyEnd > welcome.seq + 1); // both came in its history
    QCOMPARE(s.refusedAt.size(), std::size_t(1));
    QVERIFY(s.refusedAt[0].second.text.contains(theirs));
    // What came before the refusal holds its first set, not its third.
    const std::size_t at = s.refusedAt[0].first;
    auto isMine = [&](const journal::Record &r, qint32 v) {
        return r.who == welcome.who && r.key == QLatin1String("/mine") && r.value == Value(v);
    };
    QVERIFY(std::any_of(s.history.begin(), s.history.begin() + qsizetype(at),
        [&](const journal::Record &r) { return isMine(r, 1); }));
    QVERIFY(std::any_of(s.history.begin() + qsizetype(at), s.history.end(),
        [&](const journal::Record &r) { return isMine(r, 2); }));
}

void TestCatchUp::unsentHistoryAndJournalCountInTheBudget()
{
    ServerFixture fixture;
    const qint64 empty = fixture.server->accountedBytes();
    {
        RawPeer writer(fixture.port);
        QVERIFY(!writer.join().isEmpty());
        QVERIFY(fillHistory(writer, 60000, 140));
        QVERIFY(writer.send(wire::encodeSimple(MessageType::Goodbye)));
        QVERIFY(writer.closedWithin(20000));
    }
    QTRY_COMPARE(fixture.server->connectionCount(), 0);
    // Nobody is connected, nothing is stored: the journal alone.
    const qint64 journal = fixture.server->accountedBytes();
    QVERIFY2(journal > empty + 60000 * 100, qPrintable(QString::number(journal)));

    // Joiners that do not read hold their unsent history, and give it back
    // when they go away in the middle of it.
    std::vector<std::unique_ptr<RawPeer>> joiners;
    for (int i = 0; i < 3; ++i) {
        joiners.push_back(std::make_unique<RawPeer>(fixture.port, nullptr, 4096));
        QVERIFY(joiners.back()->send(hello(QStringLiteral("ShDict"), 0, 0)));
    }
    // Generous: under a sanitizer on a loaded machine the history of 60,000
    // records takes seconds to encode.
    QTRY_VERIFY_WITH_TIMEOUT(fixture.server->accountedBytes() > journal + 3 * (1 << 20), 30000);
    joiners.clear();
    QTRY_COMPARE(fixture.server->connectionCount(), 0);
    // What stays is the journal, with the joins and leaves it gained.
    QTRY_VERIFY(fixture.server->accountedBytes() < journal + 4096);
}

// With a data directory the journal is in a file: the budget counts what
// waits for the disk and the index, not the history.
void TestCatchUp::journalFilesCountOnlyWhatIsInMemory()
{
    QTemporaryDir dir;
    DictionaryServer server;
    server.setDataDirectory(dir.path(), FsyncPolicy::No);
    server.listen(QHostAddress::LocalHost, 0);
    {
        RawPeer writer(server.port());
        QVERIFY(!writer.join().isEmpty());
        QVERIFY(fillHistory(writer, 60000, 140));
        QVERIFY(writer.send(wire::encodeSimple(MessageType::Goodbye)));
        QVERIFY(writer.closedWithin(20000));
    }
    QTRY_COMPARE(server.connectionCount(), 0);
    // The store's writer thread may still be writing what it was handed.
    const QString file = dir.filePath(journal::journalFileName(QStringLiteral("ShDict")));
    QTRY_VERIFY2(QFileInfo(file).size() > 60000 * 100,
        qPrintable(QString::number(QFileInfo(file).size())));
    QTRY_VERIFY2(
        server.accountedBytes() < 256 * 1024, qPrintable(QString::number(server.accountedBytes())));
}

// A client may have applied operations the journal had not stored when the
// server stopped; the restarted server's seqs never name those.
void TestCatchUp::reconnectAfterARestartGetsEverything()
{
    QTemporaryDir dir;
    quint64 epoch = 0, lastSeq = 0;
    {
        DictionaryServer server;
        server.setDataDirectory(dir.path(), FsyncPolicy::Always);
        server.listen(QHostAddress::LocalHost, 0);
        RawPeer writer(server.port());
        QVERIFY(!writer.join().isEmpty());
        QVERIFY(writer.send(wire::encodeSet(QStringLiteral("/k"), qint32(1))));
        Message echo;
        QVERIFY(writer.waitFor(MessageType::SetBroadcast, &echo));
        epoch = writer.seen().front().epoch;
        lastSeq = echo.seq;
    } // stopped, its journal synced: the writer was there to the end
    DictionaryServer server;
    server.setDataDirectory(dir.path(), FsyncPolicy::Always);
    server.listen(QHostAddress::LocalHost, 0);
    for (const quint64 seen : { lastSeq, lastSeq + 1, lastSeq + 1000 }) {
        RawPeer again(server.port());
        QVERIFY(again.send(hello(QStringLiteral("ShDict"), epoch, seen)));
        QVERIFY(again.waitFor(MessageType::HistoryEnd));
        const CatchUpStream s = takeApart(again.seen());
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        QCOMPARE(s.welcome.epoch, epoch);
        QCOMPARE(s.welcome.catchUpFrom, quint64(1));
        QVERIFY(s.welcome.seq > lastSeq + 1000);
        // The value, and the writer's leave from when the server stopped.
        QVERIFY(std::any_of(s.history.begin(), s.history.end(), [](const journal::Record &r) {
            return r.kind == journal::RecordKind::Set && r.key == QLatin1String("/k");
        }));
        QVERIFY(std::any_of(s.history.begin(), s.history.end(),
            [](const journal::Record &r) { return r.kind == journal::RecordKind::Left; }));
    }
}

void TestCatchUp::sizeCapKeepsCurrentValuesOnly()
{
    ServerLimits limits;
    limits.maxJournalBytes = 64 * 1024;
    ServerFixture fixture(limits);
    RawPeer writer(fixture.port);
    QVERIFY(!writer.join().isEmpty());
    QVERIFY(fillHistory(writer, 2000, 60));
    QVERIFY(fixture.logContains(QStringLiteral("the journal of \"ShDict\" reached its size cap of "
                                               "65536 bytes: new strokes are no longer kept for "
                                               "joiners")));
    QVERIFY(writer.send(wire::encodeSet(QStringLiteral("/current"), qint16(9))));

    RawPeer joiner(fixture.port);
    QVERIFY(joiner.send(hello(QStringLiteral("ShDict"), 0, 0)));
    QVERIFY(joiner.waitFor(MessageType::HistoryEnd));
    const CatchUpStream s = takeApart(joiner.seen());
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    int kept = 0, demoted = 0;
    for (const journal::Record &r : s.history) {
        if (r.kind == journal::RecordKind::Notify)
            ++(r.retention == Retention::History ? kept : demoted);
    }
    QCOMPARE(kept + demoted, 2000);
    QVERIFY(kept > 0 && demoted > 0);
    // Strokes beyond the cap are still delivered as they happen, and the
    // current value after them is kept as ever.
    QVERIFY(std::any_of(s.history.begin(), s.history.end(), [](const journal::Record &r) {
        return r.kind == journal::RecordKind::Set && r.key == QLatin1String("/current");
    }));
}

void TestCatchUp::membershipBurstsKeepTheirOrder_data()
{
    QTest::addColumn<int>("joiners");
    QTest::addColumn<int>("leavers"); // the first so many, each once it has caught up
    QTest::newRow("a burst of joins") << 40 << 0;
    QTest::newRow("joins and leaves mixed") << 40 << 15;
}

// Joins and leaves may reach the members later than they are sequenced, many
// together; each member and each joiner still gets every seq once and in
// order, and ends up with the same view of who is present.
void TestCatchUp::membershipBurstsKeepTheirOrder()
{
    QFETCH(int, joiners);
    QFETCH(int, leavers);
    // The raw peers send nothing after their hello: under a slow build the
    // test outlasts the heartbeat, and silent peers would be dropped.
    ServerLimits limits;
    limits.heartbeatTimeoutMs = 10 * 60 * 1000;
    ServerFixture fixture(limits);
    RawPeer member(fixture.port);
    const QString memberIdentity = member.join();
    QVERIFY(!memberIdentity.isEmpty());
    // A history that takes the joiners a while, so that some still catch up
    // while the others' joins are sequenced and not yet handed out.
    QVERIFY(fillHistory(member, 3000, 100));

    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < joiners; ++i) {
        peers.push_back(std::make_unique<RawPeer>(fixture.port));
        QVERIFY(peers.back()->send(hello(QStringLiteral("ShDict"), 0, 0)));
    }
    std::vector<QString> identities;
    for (int i = 0; i < joiners; ++i) {
        Message welcome;
        QVERIFY(peers[i]->waitFor(MessageType::Welcome, &welcome));
        QVERIFY(peers[i]->waitFor(MessageType::HistoryEnd));
        identities.push_back(welcome.who);
        if (i < leavers)
            QVERIFY(peers[i]->send(wire::encodeSimple(MessageType::Goodbye)));
    }
    // Right after the last leave (not long after: the wait looks often), a
    // write that follows all of them.
    QVERIFY(QTest::qWaitFor([&] {
        for (int i = 0; i < leavers; ++i)
            if (!fixture.logContains(identities[i] + QStringLiteral(" left")))
                return false;
        return true;
    }));
    QVERIFY(member.send(wire::encodeSet(QStringLiteral("/after"), qint32(1))));
    // Right after a join, a write and one refused for a key of the joiner:
    // both come after the join.
    peers.push_back(std::make_unique<RawPeer>(fixture.port));
    RawPeer &joiner = *peers.back();
    Message welcome;
    QVERIFY(joiner.send(hello(QStringLiteral("ShDict"), 0, 0)));
    QVERIFY(joiner.waitFor(MessageType::Welcome, &welcome));
    identities.push_back(welcome.who);
    QVERIFY(member.send(wire::encodeSet(QStringLiteral("/joined"), qint32(2))
        + wire::encodeSet(QStringLiteral("/location/%1/x").arg(welcome.who), qint32(2))));
    QVERIFY(member.waitFor(MessageType::Refused));
    const std::vector<Message> &seen = member.seen();
    const auto refused = std::find_if(seen.begin(), seen.end(),
        [](const Message &m) { return m.type == MessageType::Refused; });
    QVERIFY(std::any_of(seen.begin(), refused, [&](const Message &m) {
        return m.type == MessageType::Joined && m.who == welcome.who;
    }));
    QVERIFY(joiner.waitFor(MessageType::HistoryEnd));
    ++joiners;

    std::set<QString> expected(identities.begin() + leavers, identities.end());
    expected.insert(memberIdentity);
    QVERIFY(member.send(wire::encodeSet(QStringLiteral("/end"), qint32(3))));
    QVERIFY(member.waitUntil([&](const Message &m) {
        return m.type == MessageType::SetBroadcast && m.text == QLatin1String("/end");
    }));
    const quint64 last = member.seen().back().seq;
    std::vector<std::pair<QString, CatchUpStream>> streams;
    streams.emplace_back(memberIdentity, takeApart(member.seen()));
    for (int i = leavers; i < joiners; ++i) {
        // Past its history end already: what it waits for is live.
        QVERIFY(peers[i]->waitUntil(
            [&](const Message &m) { return isSequenced(m) && m.seq >= last; }));
        streams.emplace_back(identities[i], takeApart(peers[i]->seen()));
    }
    for (const auto &[who, s] : streams) {
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        const QString fault = gapOrDuplicate(s, last);
        QVERIFY2(fault.isEmpty(), qPrintable(who + QStringLiteral(": ") + fault));
        QVERIFY2(presence(s) == expected, qPrintable(who));
        // Nobody named twice.
        QCOMPARE(std::set<QString>(s.welcome.names.begin(), s.welcome.names.end()).size(),
            s.welcome.names.size());
    }
    // A later joiner is told the same.
    RawPeer late(fixture.port);
    QVERIFY(late.send(hello(QStringLiteral("ShDict"), 0, 0)));
    QVERIFY(late.waitFor(MessageType::Welcome, &welcome));
    QCOMPARE(std::set<QString>(welcome.names.begin(), welcome.names.end()), expected);
    QCOMPARE(welcome.names.size(), expected.size());
}

// A program places participants in the order they joined: the welcome must
// name them in that order, even where an earlier joiner is still catching up
// after a later one has.
void TestCatchUp::welcomeNamesMembersInTheOrderTheyJoined()
{
    ServerLimits limits;
    limits.heartbeatTimeoutMs = 10 * 60 * 1000;
    ServerFixture fixture(limits);
    RawPeer member(fixture.port);
    const QString memberIdentity = member.join();
    QVERIFY(!memberIdentity.isEmpty());
    // More than the system buffers for a peer that does not read.
    QVERIFY(fillHistory(member, 20000, 500));
    // Reads its welcome and then nothing: its history waits.
    RawPeer slow(fixture.port, nullptr, 4096);
    Message welcome;
    QVERIFY(slow.send(hello(QStringLiteral("ShDict"), 0, 0)));
    QVERIFY(slow.waitFor(MessageType::Welcome, &welcome));
    const QString slowIdentity = welcome.who;
    RawPeer quick(fixture.port);
    const QString quickIdentity = quick.join();
    QVERIFY(!quickIdentity.isEmpty());

    RawPeer late(fixture.port);
    QVERIFY(late.send(hello(QStringLiteral("ShDict"), 0, 0)));
    QVERIFY(late.waitFor(MessageType::Welcome, &welcome));
    QCOMPARE(QStringList(welcome.names.begin(), welcome.names.end()),
        QStringList({ memberIdentity, slowIdentity, quickIdentity }));
    QVERIFY(slow.waitFor(MessageType::HistoryEnd));
}

void TestCatchUp::aJoinerIsToldEveryKeyNumber()
{
    // Numbered keys for more than one frame of numbers: a joiner is told
    // them all after its history, and then reads broadcasts that use them.
    ServerFixture fixture;
    RawPeer writer(fixture.port);
    QVERIFY(!writer.join().isEmpty());
    auto key = [](int i) { return QStringLiteral("/k%1/").arg(i) + QString(40, QLatin1Char('p')); };
    const int keys = 3000;
    // Each twice: a key gets its number the second time it goes out.
    QByteArray sets;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < keys; ++i)
            sets += wire::encodeSet(key(i), qint32(i));
    }
    QVERIFY(writer.send(sets));
    QVERIFY(writer.waitUntil([&](const Message &m) {
        return m.type == MessageType::SetBroadcast && m.value == Value(qint32(keys - 1));
    }));

    RawPeer joiner(fixture.port);
    QVERIFY(!joiner.join().isEmpty());
    QByteArray again;
    for (int i = 0; i < keys; i += 100)
        again += wire::encodeSet(key(i), qint32(-i));
    QVERIFY(writer.send(again));
    QVERIFY(joiner.waitUntil([&](const Message &m) {
        return m.type == MessageType::SetBroadcast && m.value == Value(qint32(-(keys - 100)));
    }));
    int heard = 0;
    for (const Message &m : joiner.seen()) {
        if (m.type == MessageType::SetBroadcast && m.value.toInt32() <= 0) {
            QCOMPARE(m.text, key(-m.value.toInt32()));
            ++heard;
        }
    }
    QCOMPARE(heard, keys / 100);
}

QTEST_GUILESS_MAIN(TestCatchUp)
#include "tst_catchup.moc"
