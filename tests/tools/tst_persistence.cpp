// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// voskdictd --data: a workspace drawn in, the server killed with SIGKILL,
// its journal perhaps damaged, a new server on the same directory, and what
// a fresh joiner finds there. Real processes, real files, the protocol
// spoken by hand.

#include "RawPeer.h"
#include "Wire.h"
#include "journal/FileJournalStore.h"
#include "journal/RecordCodec.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace vosk;
using wire::Message;
using wire::MessageType;

namespace {

// Two daemons in turn run over one temporary directory in the restart tests. The first is fed
// through RawPeer and killed once recordsOnDisk shows, from a copy of the journal, that the
// records a test counts on are in the file. The directory may then be altered, and what joinFresh
// decodes from the second daemon is compared with what was written. A stroke's number travels as
// the first argument of its notification, so gaps, repeats and wrong order show by comparing it
// with its index. A daemon's port is known only from its first output line, so that is read before
// a peer connects.
constexpr int WaitMs = 30000;
const QString Workspace = QStringLiteral("Drawing");
const QString StrokeKey = QStringLiteral("/shdictcanvas/change");

// A voskdictd child keeping its workspaces in a directory.
class Daemon
{
public:
    Daemon(const QString &dataDir, const QString &fsync)
    {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // start() does not wait for the child; a failed start shows later as port 0 from
        // waitUntilListening().
        m_process.start(QStringLiteral(VOSKDICTD_PATH),
            { QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                QStringLiteral("0"), QStringLiteral("--data"), dataDir, QStringLiteral("--fsync"),
                fsync });
    }
    ~Daemon()
    {
        // A failing check returns from the test early, so the child is stopped here as well. After
        // killHard() it is no longer running and this is skipped.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(WaitMs);
        }
    }
    // Returns the port, or 0 when the child exits, stays silent too long or prints another line:
    // the capture is then empty and converts to 0. Call it once, since it consumes the line.
    quint16 waitUntilListening()
    {
        static const QRegularExpression line(
            QStringLiteral("^voskdictd: listening on 127\\.0\\.0\\.1:(\\d+)\n$"));
        // Output may arrive in pieces, so waiting goes on until a whole line is there. The limit
        // holds for each wait, not for their sum.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(WaitMs))
                return 0;
        }
        return line.match(QString::fromUtf8(m_process.readLine())).captured(1).toUShort();
    }
    // SIGKILL: nothing of the server's own shutdown runs.
    void killHard()
    {
        m_process.kill();
        // The file must have stopped changing before the test measures or damages it and before
        // another daemon opens it.
        m_process.waitForFinished(WaitMs);
    }
    QString log()
    {
        // Reading empties the process's buffer, so the text is collected in m_log. A caller
        // polling for a message also finds one that arrived in an earlier call.
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }

private:
    QProcess m_process;
    QString m_log;
};

// Stroke number `i` of `who`: the point it goes to, then its notification,
// kept for joiners.
QByteArray stroke(const QString &who, int i)
{
    // The number comes first because strokesOnDisk() and the restart test read it back from
    // args[0].
    const Value args[4] = { qint32(i), qint32(0), qint32(-1), Value() };
    return wire::encodeSet(QStringLiteral("/shdictcanvas/%1/newx").arg(who), qint32(i))
        + wire::encodeNotify(StrokeKey, qint16(1), args, Retention::History);
}

// Sends strokes [from, to) in batches and reads every echo.
bool draw(RawPeer &writer, const QString &who, int from, int to)
{
    // The range is half open: 0 to 3000 goes out as 15 batches of 200, and 3000 to 3100 as one of
    // 100. An empty range sends nothing and succeeds.
    for (int at = from; at < to;) {
        const int end = std::min(to, at + 200);
        QByteArray batch;
        for (int i = at; i < end; ++i)
            batch += stroke(who, i);
        // The last stroke in the batch is end - 1, for instance 199 in the first batch of a range
        // starting at 0.
        if (!writer.sendStrokes(batch, end - 1))
            return false;
        at = end;
    }
    return true;
}

// The records a journal holds, in order; read from a copy of the file,
// opened as a server would (which cuts a torn tail off the copy).
std::vector<journal::Record> recordsOnDisk(const QString &dataDir)
{
    // The copy keeps the journal's own name, because open() is given just a directory and a
    // workspace to find it by.
    const QString file = journal::journalFileName(Workspace);
    QTemporaryDir scratch;
    std::vector<journal::Record> records;
    // While a test polls, the journal may not exist yet. That gives an empty list, the same as no
    // records, and the caller tries again.
    if (!QFile::copy(QDir(dataDir).filePath(file), scratch.filePath(file)))
        return records;
    QString error;
    // A copy taken while the daemon is writing can end in the middle of a record. Cutting that off
    // must not happen to the file the daemon still has in use.
    auto store = journal::FileJournalStore::open(scratch.path(), Workspace, {}, &error);
    if (!store)
        return records;
    auto cursor = store->readFrom(0);
    journal::Record r;
    while (cursor->next(r))
        records.push_back(r);
    return records;
}

// The stroke numbers among them.
std::vector<int> strokesOnDisk(const QString &dataDir)
{
    std::vector<int> strokes;
    for (const journal::Record &r : recordsOnDisk(dataDir)) {
        // Both the kind and the key are checked, since the journal also holds the sets that go
        // with the strokes, and other records that need not have arguments.
        if (r.kind == journal::RecordKind::Notify && r.key == StrokeKey)
            strokes.push_back(r.args[0].toInt32());
    }
    return strokes;
}

// What a fresh joiner got: welcome, snapshot, and the records of its history.
struct Joined
{
    Message welcome;
    std::map<QString, Value> snapshot;
    std::vector<journal::Record> history;
    QString error;
};

// Nothing is examined until the history's end has arrived; then the messages are walked in the
// order received. A non-empty error means failure, and the other fields may be partly filled.
Joined joinFresh(quint16 port)
{
    Joined j;
    RawPeer peer(port);
    if (!peer.send(wire::encodeHello(Workspace, 0, 0))
        || !peer.waitFor(MessageType::HistoryEnd, nullptr, WaitMs)) {
        j.error = QStringLiteral("no history end: ") + peer.lastError();
        return j;
    }
    for (const Message &m : peer.seen()) {
        if (m.type == MessageType::Welcome) {
            j.welcome = m;
        } else if (m.type == MessageType::SnapshotChunk) {
            // The snapshot can come in several chunks, which are merged into one map; for a key
            // that came twice the later value stays.
            for (const auto &[key, value] : m.entries)
                j.snapshot[key] = value;
        } else if (m.type == MessageType::History) {
            // Each History message gets a newly reset decoder, so nothing carries over from one
            // block of records to the next.
            journal::BlockDecoder decoder;
            decoder.reset();
            const char *pos = m.bytes.constData();
            const char *end = pos + m.bytes.size();
            journal::Record r;
            for (;;) {
                const auto result = decoder.decode(pos, end, r);
                if (result == journal::BlockDecoder::Result::End)
                    break;
                if (result == journal::BlockDecoder::Result::Malformed) {
                    j.error = decoder.error();
                    return j;
                }
                j.history.push_back(r);
            }
        }
    }
    return j;
}

// What is done to the journal between the kill and the restart.
enum class Damage { None, TornTail, FlippedByte };

} // namespace

// Test data columns hold their values through Qt's meta-type system, which has to know the enum.
// The macro must stand outside any namespace.
Q_DECLARE_METATYPE(Damage)

class TestPersistence : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void workspaceSurvivesAKill_data()
    {
        QTest::addColumn<QString>("fsync");
        QTest::addColumn<Damage>("damage");
        // Three policies with three kinds of damage give nine rows. The expected outcome depends
        // on the damage alone, since a killed process does not take down the system's file cache.
        for (const char *fsync : { "always", "everysec", "no" }) {
            QTest::addRow("%s, whole", fsync) << QString::fromLatin1(fsync) << Damage::None;
            QTest::addRow("%s, torn tail", fsync) << QString::fromLatin1(fsync) << Damage::TornTail;
            QTest::addRow("%s, a byte flipped in the middle", fsync)
                << QString::fromLatin1(fsync) << Damage::FlippedByte;
        }
    }
    void workspaceSurvivesAKill()
    {
        QFETCH(QString, fsync);
        QFETCH(Damage, damage);
        QTemporaryDir dir;
        const QString dataDir = dir.filePath(QStringLiteral("data"));
        constexpr int Written = 3000; // on disk before the last strokes
        // The last 100 strokes are echoed but not awaited on disk, so an undamaged journal may
        // hold anything from 3000 to 3100 of them.
        constexpr int Total = 3100;

        quint64 epoch = 0;
        QString writerId, presentId;
        {
            // The block ends the first daemon and its peers before the file is touched.
            Daemon daemon(dataDir, fsync);
            const quint16 port = daemon.waitUntilListening();
            QVERIFY(port);
            RawPeer writer(port);
            RawPeer present(port);
            // This peer says hello by hand because the test needs the epoch from the welcome;
            // join() hands back the participant's id.
            QVERIFY(writer.send(wire::encodeHello(Workspace, 0, 0)));
            Message welcome;
            QVERIFY(writer.waitFor(MessageType::Welcome, &welcome));
            QVERIFY(writer.waitFor(MessageType::HistoryEnd));
            writerId = welcome.who;
            epoch = welcome.epoch;
            presentId = present.join(Workspace);
            QVERIFY(!presentId.isEmpty());
            // Its own key, which goes when it does; and a key of nobody's.
            QVERIFY(present.send(
                wire::encodeSet(QStringLiteral("/location/%1/x").arg(presentId), qint32(7))));
            QVERIFY(writer.send(wire::encodeSet(QStringLiteral("/title"), QStringLiteral("sea"))));
            QVERIFY(draw(writer, writerId, 0, Written));
            // Written by the journal's thread, so a kill no longer loses it.
            QTRY_VERIFY_WITH_TIMEOUT(strokesOnDisk(dataDir).size() == Written, WaitMs);
            // These may or may not have reached the file when it dies.
            QVERIFY(draw(writer, writerId, Written, Total));
            // Both peers are still connected at this point, so their departure is left for the
            // next server to record.
            daemon.killHard();
        }

        const QString path = QDir(dataDir).filePath(journal::journalFileName(Workspace));
        QFile file(path);
        const qint64 size = file.size();
        // With more than 20000 bytes, the byte at size / 2 lies at least 10000 from either end,
        // and a cut of 5 bytes touches little more than the tail.
        QVERIFY2(size > 20000, qPrintable(QString::number(size)));
        if (damage == Damage::TornTail) {
            QVERIFY(file.resize(size - 5));
        } else if (damage == Damage::FlippedByte) {
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(size / 2));
            char byte = 0;
            QVERIFY(file.getChar(&byte));
            // Reading the byte moved the position one on, so without this second seek its
            // neighbour would be overwritten.
            QVERIFY(file.seek(size / 2));
            // XOR with a mask that is not zero changes the byte whatever it held: 0x00 becomes
            // 0x5a and 0xff becomes 0xa5.
            QVERIFY(file.putChar(char(byte ^ 0x5a)));
            file.close();
        }

        Daemon daemon(dataDir, fsync);
        const quint16 port = daemon.waitUntilListening();
        QVERIFY2(port, qPrintable(daemon.log()));
        const Joined j = joinFresh(port);
        QVERIFY2(j.error.isEmpty(), qPrintable(j.error));
        // An equal epoch shows that the server went on with the old workspace instead of beginning
        // a new one under the same name.
        QCOMPARE(j.welcome.epoch, epoch);

        // The strokes kept are the first ones, in order, each once.
        std::vector<int> strokes;
        bool presentLeft = false;
        for (const journal::Record &r : j.history) {
            if (r.kind == journal::RecordKind::Notify && r.key == StrokeKey)
                strokes.push_back(r.args[0].toInt32());
            // The departure counts only if its record also lists the participant's own key among
            // those removed.
            if (r.kind == journal::RecordKind::Left && r.who == presentId)
                presentLeft
                    = r.removedKeys.contains(QStringLiteral("/location/%1/x").arg(presentId));
        }
        // Comparing each number with its index rules out gaps, repeats and disorder at once: 0, 1,
        // 3 fails at index 2. An empty list passes here, so the lower bounds below are needed.
        for (std::size_t i = 0; i < strokes.size(); ++i)
            QCOMPARE(strokes[i], int(i));
        QVERIFY(int(strokes.size()) <= Total);
        switch (damage) {
        case Damage::None:
            QVERIFY(int(strokes.size()) >= Written);
            break;
        case Damage::TornTail:
            // Even if all 3100 strokes had reached the file, the cut costs at least the last one.
            // The lower bound of 1500 leaves room for more than one record to be lost.
            QVERIFY(int(strokes.size()) < Total);
            QVERIFY(int(strokes.size()) >= Written / 2);
            break;
        case Damage::FlippedByte:
            // The flip sits about halfway, near stroke 1500, and what follows it is given up. So
            // fewer than 3000 strokes remain, but some from before it must.
            QVERIFY(int(strokes.size()) < Written);
            QVERIFY(!strokes.empty());
            break;
        }
        // The loss must be reported too. The log is polled because the daemon's standard error
        // arrives in its own time.
        if (damage != Damage::None)
            QTRY_VERIFY2_WITH_TIMEOUT(daemon.log().contains(QStringLiteral("cut off the last")),
                qPrintable(daemon.log()), WaitMs);

        // Those who were there when it died have left, with their keys.
        QVERIFY(presentLeft);
        QVERIFY(!j.snapshot.count(QStringLiteral("/location/%1/x").arg(presentId)));
        // The writer was connected at the kill as well, so its key goes the same way, while the
        // title below belongs to nobody and stays.
        QVERIFY(!j.snapshot.count(QStringLiteral("/shdictcanvas/%1/newx").arg(writerId)));
        QCOMPARE(j.snapshot.at(QStringLiteral("/title")), Value(QStringLiteral("sea")));
        QVERIFY(j.welcome.names.empty()); // nobody is there
        QVERIFY(daemon.log().contains(QStringLiteral("%1 left \"%2\" (it was there when the "
                                                     "server stopped)")
                                          .arg(presentId, Workspace)));
    }

    // A journal it cannot read is logged and left alone; the others are served.
    void unreadableJournalIsLeftOut()
    {
        QTemporaryDir dir;
        const QString dataDir = dir.filePath(QStringLiteral("data"));
        {
            Daemon daemon(dataDir, QStringLiteral("always"));
            const quint16 port = daemon.waitUntilListening();
            QVERIFY(port);
            RawPeer writer(port);
            QVERIFY(!writer.join(Workspace).isEmpty());
            QVERIFY(writer.send(wire::encodeSet(QStringLiteral("/title"), QStringLiteral("sea"))));
            QVERIFY(writer.waitFor(MessageType::SetBroadcast));
            // The broadcast shows that the server took the value, not that it is in the file, so
            // the kill waits for the disk. The macro evaluates the lambda anew on each try, with a
            // new copy of the journal.
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    const auto records = recordsOnDisk(dataDir);
                    return std::any_of(records.begin(), records.end(),
                        [](const journal::Record &r) { return r.key == QLatin1String("/title"); });
                }(),
                WaitMs);
            daemon.killHard();
        }
        // The file is put there while no server runs, so the next one meets it on starting, beside
        // the good journal.
        QFile junk(QDir(dataDir).filePath(QStringLiteral("junk.journal")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(100, '\x17'));
        junk.close();

        Daemon daemon(dataDir, QStringLiteral("everysec"));
        const quint16 port = daemon.waitUntilListening();
        QVERIFY2(port, qPrintable(daemon.log()));
        QTRY_VERIFY2_WITH_TIMEOUT(daemon.log().contains(QStringLiteral("junk.journal left alone")),
            qPrintable(daemon.log()), WaitMs);
        const Joined j = joinFresh(port);
        QVERIFY2(j.error.isEmpty(), qPrintable(j.error));
        QCOMPARE(j.snapshot.at(QStringLiteral("/title")), Value(QStringLiteral("sea")));
        QVERIFY(junk.exists()); // for the operator to look at
    }

    // A directory it cannot use stops it at once, saying which and why.
    void unusableDataDirectory()
    {
        // A path below a regular file cannot be created by any user, whereas withdrawn permissions
        // would not stop root.
        QTemporaryDir dir;
        const QString blocker = dir.filePath(QStringLiteral("file"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QProcess server;
        const QString dataDir = blocker + QStringLiteral("/data");
        server.start(QStringLiteral(VOSKDICTD_PATH),
            { "--bind", "127.0.0.1", "--port", "0", "--data", dataDir });
        QVERIFY(server.waitForFinished(WaitMs));
        QCOMPARE(server.exitCode(), 1);
        // Empty output shows that the server never announced a port.
        QCOMPARE(server.readAllStandardOutput(), QByteArray());
        const QString err = QString::fromUtf8(server.readAllStandardError());
        QVERIFY2(err.contains(dataDir) && err.contains(QStringLiteral("cannot be created")),
            qPrintable(err));
    }
};

// Sockets and child processes need an event loop but no display.
QTEST_GUILESS_MAIN(TestPersistence)
#include "tst_persistence.moc"
