// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The journal: its record codec, compaction, and the two stores behind one
// interface, the file store also through damage, hostile names and a writer
// killed mid-stream.

#include "Compaction.h"
#include "FileJournalStore.h"
#include "JournalHelperRecord.h"
#include "JournalWorkload.h"
#include "MemoryJournalStore.h"
#include "RecordCodec.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

using namespace vosk::journal;
using namespace journaltest;
using vosk::Value;

// Specialises a Qt template, so it has to stand at global scope and before the rows that use it.
// With it QTest::addColumn and QFETCH can carry a whole vector of records as one column.
Q_DECLARE_METATYPE(std::vector<vosk::journal::Record>)
Q_DECLARE_METATYPE(std::vector<quint64>)

namespace {

// One line per record, so that a failed QCOMPARE of two lists prints readable text at the first
// difference. It serves messages only; equality itself is checked with == on the records.
QString describe(const std::vector<Record> &records)
{
    QStringList lines;
    for (const Record &r : records)
        lines << r.describe();
    return lines.join(QLatin1Char('\n'));
}

// Drains a record cursor from `from` on. next() returns false at the end as well as on damage, so
// a caller that has to tell a complete read from a broken one must pass `error` and check that it
// is empty.
std::vector<Record> readAll(const JournalStore &store, quint64 from = 0, QString *error = nullptr)
{
    std::vector<Record> out;
    auto cursor = store.readFrom(from);
    Record r;
    while (cursor->next(r))
        out.push_back(r);
    if (error)
        *error = cursor->error();
    return out;
}

// The records with seq >= `from` as a joiner gets them: whole blocks, each
// decoded on its own. `error` gets the store's error or what is wrong with the
// blocks: one that does not decode alone, seqs other than it claims, blocks
// out of order, or a first block with nothing the reader needs.
std::vector<Record> readAllBlocks(
    const JournalStore &store, quint64 from = 0, QString *error = nullptr)
{
    std::vector<Record> out;
    QString problem;
    auto cursor = store.readBlocks(from);
    EncodedBlock block;
    // Starts at 0 and each block must begin above it, so a block that starts with seq 0 counts as
    // out of order. Seqs in a journal begin at 1 or higher.
    quint64 previousLast = 0;
    bool first = true;
    // The first problem ends the loop, so a message describes the earliest bad block and is not
    // overwritten by a later one.
    while (problem.isEmpty() && cursor->next(block)) {
        std::vector<Record> records;
        QString why;
        if (!decodeBlock(block.bytes, records, &why))
            problem = QStringLiteral("a block does not decode alone: %1").arg(why);
        else if (records.empty())
            problem = QStringLiteral("an empty block");
        else if (records.front().seq != block.firstSeq || records.back().seq != block.lastSeq)
            problem = QStringLiteral("a block claims %1..%2 but holds %3..%4")
                          .arg(block.firstSeq)
                          .arg(block.lastSeq)
                          .arg(records.front().seq)
                          .arg(records.back().seq);
        else if (block.firstSeq <= previousLast)
            problem = QStringLiteral("block %1 after %2").arg(block.firstSeq).arg(previousLast);
        else if (first && block.lastSeq < from)
            problem = QStringLiteral("the first block ends at %1, before %2")
                          .arg(block.lastSeq)
                          .arg(from);
        // A block is handed over whole and may begin before `from`. With `from` 5 and a block
        // 3..8, records 3 and 4 are dropped here and 5 to 8 go out, which makes the result
        // comparable with readAll() from the same seq.
        for (const Record &r : records)
            if (r.seq >= from)
                out.push_back(r);
        previousLast = block.lastSeq;
        // Only the first block may be useless to the reader in this way: later ones start after it
        // by the order check, so they cannot end before `from` either.
        first = false;
    }
    if (problem.isEmpty())
        problem = cursor->error();
    // Without an `error` pointer a problem becomes just a warning. Such callers notice damage only
    // because they compare the returned records with what they expect.
    if (error)
        *error = problem;
    else if (!problem.isEmpty())
        qWarning("readBlocks(%llu): %s", (unsigned long long)from, qPrintable(problem));
    return out;
}

// Keeps the order and any duplicates, so comparing the result with a list of seqs checks the order
// of the records too.
std::vector<quint64> seqsOf(const std::vector<Record> &records)
{
    std::vector<quint64> seqs;
    for (const Record &r : records)
        seqs.push_back(r.seq);
    return seqs;
}

// Log lines gathered from any thread.
struct LogLines
{
    // Guards `lines`. Tests should read through joined() or contains(), since a store may still be
    // logging from its own thread while they look.
    std::mutex mutex;
    QStringList lines;
    // The returned function holds a bare pointer to this object, so the LogLines must outlive the
    // store it is given to. The tests declare it before the store, which makes the store go first
    // at the end of the scope.
    JournalStore::Logger logger()
    {
        return [this](const QString &line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
    }
    // Builds the text under the lock and returns it by value, so the caller can go on using it
    // while more lines arrive.
    QString joined()
    {
        std::lock_guard lock(mutex);
        return lines.join(QLatin1Char('\n'));
    }
    bool contains(const QString &text)
    {
        std::lock_guard lock(mutex);
        for (const QString &l : lines)
            if (l.contains(text))
                return true;
        return false;
    }
};

// The rows below spell this identity out inside literal keys such as /mouse/u1-aaaa/x. Changing it
// means changing those keys as well.
const QString A = QStringLiteral("u1-aaaa");
const QString B = QStringLiteral("u2-bbbb");

} // namespace

// Qt Test runs the private slots in the order they are declared, calls a matching X_data first for
// the rows of X, and init() before each row. The helpers stand outside the slots section so that
// they are not run as tests. Both stores face the same tests through storeKinds() and makeStore();
// the rest concern the codec, the compaction function or the file store alone.
class TestJournal : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();

    void codecRoundTrip_data();
    void codecRoundTrip();
    void strokeSegmentIsSmall();
    void malformed_data();
    void malformed();
    void everyCutAndFlipIsRejectedOrDecodes();

    void compaction_data();
    void compaction();
    void compactionOfACanvasSession();

    // Runs the test once per store kind. The row's "kind" column is what makeStore() fetches, so a
    // test that calls makeStore() needs such a _data slot.
    void appendAndReadBack_data() { storeKinds(); }
    void appendAndReadBack();
    void readFromTheMiddle_data() { storeKinds(); }
    void readFromTheMiddle();
    void orderIsEnforced_data() { storeKinds(); }
    void orderIsEnforced();
    void cursorIsASnapshot_data() { storeKinds(); }
    void cursorIsASnapshot();
    void compactStore_data() { storeKinds(); }
    void compactStore();
    void sizeCap_data() { storeKinds(); }
    void sizeCap();

    void reopenGivesTheSameRecords();
    void tornTailIsCut();
    void corruptFrameInTheMiddle_data();
    void corruptFrameInTheMiddle();
    void damagedHeaderIsMovedAside();
    void fsyncPolicies_data();
    void fsyncPolicies();
    void hostileNamesStayInside_data();
    void hostileNamesStayInside();
    void directoryListsItsInstances();
    void compactionSurvivesReopen();
    void killedWriterLeavesAPrefix();

private:
    static void storeKinds();
    std::unique_ptr<JournalStore> makeStore(LogLines *logs = nullptr);
    // One directory shared by the whole run and removed with the test object. Each test, and where
    // needed each row, therefore picks a subdirectory name of its own, or it would open another
    // one's journal.
    QTemporaryDir m_dir;
};

void TestJournal::init()
{
    // A failure here keeps Qt Test from running the test function, so no test goes on to write
    // journals under an invalid path.
    QVERIFY(m_dir.isValid());
}

// ---- Codec ----

void TestJournal::codecRoundTrip_data()
{
    QTest::addColumn<std::vector<Record>>("records");
    const QString k = QStringLiteral("/k");
    // The first Left names /k twice, and the duplicate has to come back in its place: the codec
    // keeps the list as given and does not turn it into a set.
    QTest::newRow("every kind") << std::vector<Record> {
        Record::joined(1, A),
        Record::set(2, A, k, Value(qint32(5))),
        Record::remove(3, A, k),
        Record::removeMatching(4, B, QStringLiteral("/mouse/u1-aaaa/*")),
        Record::notify(5, A, QStringLiteral("/c"), Value(qint16(1)), Retention::History),
        Record::notify(6, B, QStringLiteral("/c"), Value(qint16(3)), Retention::Transient),
        Record::left(7, A, { k, QStringLiteral("/other"), k }),
        Record::left(8, B),
    };
    // Picks values at the edges: both ends of each integer type, whole-number floats that must not
    // return as integers, 2147483648.0f just past the largest qint32, and a string of 500 euro
    // signs, which takes 1500 bytes in UTF-8.
    QTest::newRow("every value type") << std::vector<Record> {
        Record::set(1, A, k, Value()),
        Record::set(2, A, k, Value("text")),
        Record::set(3, A, k, Value(QString())),
        Record::set(4, A, k, Value(QString(500, QChar(0x20AC)))),
        Record::set(5, A, k, Value(std::numeric_limits<qint16>::min())),
        Record::set(6, A, k, Value(std::numeric_limits<qint16>::max())),
        Record::set(7, A, k, Value(std::numeric_limits<qint32>::min())),
        Record::set(8, A, k, Value(std::numeric_limits<qint32>::max())),
        Record::set(9, A, k, Value(0.0f)),
        Record::set(10, A, k, Value(-0.0f)),
        Record::set(11, A, k, Value(12345.0f)),
        Record::set(12, A, k, Value(-2147483648.0f)),
        Record::set(13, A, k, Value(2147483648.0f)),
        Record::set(14, A, k, Value(0.5f)),
        Record::set(15, A, k, Value(std::numeric_limits<float>::infinity())),
        Record::set(16, A, k, Value(std::numeric_limits<float>::denorm_min())),
        Record::set(17, A, k, Value(qint16(0))),
    };
    Record args = Record::notify(1, A, QStringLiteral("/c"), Value("x"), Retention::History);
    // Replaces the argument list with four values of mixed types, so the codec must store type and
    // order for each argument and not just for the record's value.
    args.args = { Value(qint16(2)), Value("y"), Value(1.5f), Value(qint32(-7)) };
    Record almostDefault
        = Record::notify(2, A, QStringLiteral("/c"), Value(qint16(1)), Retention::Transient);
    almostDefault.args[0] = Value(qint16(1)); // 1 as a 16-bit integer is not the default
    // A copy of `args` under another retention, so retention and an explicit argument list are
    // seen together. It needs seq 3 because `almostDefault` has 2 and the seqs within a block must
    // increase.
    Record latestArgs = args;
    latestArgs.seq = 3;
    latestArgs.retention = Retention::Latest;
    QTest::newRow("notification arguments")
        << std::vector<Record> { args, almostDefault, latestArgs };
    QTest::newRow("every retention") << std::vector<Record> {
        Record::notify(1, A, QStringLiteral("/c"), Value(qint16(1)), Retention::History),
        Record::notify(2, A, QStringLiteral("/c"), Value(qint16(3)), Retention::Latest),
        Record::notify(3, A, QStringLiteral("/c"), Value(qint16(7)), Retention::Transient),
        Record::notify(4, B, QStringLiteral("/c"), Value(), Retention::Latest),
        Record::notify(
            5, B, QStringLiteral("/c"), Value(QString(100, QLatin1Char('v'))), Retention::Latest),
        Record::notify(6, B, QStringLiteral("/c"), Value(0.5f), Retention::Latest),
    };
    // The step from 1000001 to 5000000000 does not fit in 32 bits, and the last seq is the largest
    // a quint64 holds, so nothing could follow it.
    QTest::newRow("sequence gaps and large numbers") << std::vector<Record> {
        Record::set(1000000, A, k, Value(qint32(1))),
        Record::set(1000001, A, k, Value(qint32(2))),
        Record::set(5000000000ULL, B, k, Value(qint32(3))),
        Record::set(std::numeric_limits<quint64>::max(), B, k, Value(qint32(4))),
    };
    // The artist palette lies outside the basic plane, so it is two UTF-16 units in a QString and
    // four bytes in UTF-8. The second record has both its sender and its key empty.
    QTest::newRow("unicode keys and identities") << std::vector<Record> {
        Record::set(1, QStringLiteral("ü-✓"), QStringLiteral("/ключ/🎨"), Value("ß")),
        Record::set(2, QString(), QString(), Value()),
    };
    // An empty list is legal input: encoding it must give bytes that decode successfully to no
    // records.
    QTest::newRow("empty") << std::vector<Record> {};
}

// Compares the described text first, because it shows where two lists differ, and then the records
// themselves, which is the stricter check but reports only true or false.
void TestJournal::codecRoundTrip()
{
    QFETCH(std::vector<Record>, records);
    const QByteArray bytes = encodeBlock(records);
    std::vector<Record> back;
    QString error;
    QVERIFY2(decodeBlock(bytes, back, &error), qPrintable(error));
    QCOMPARE(describe(back), describe(records));
    QVERIFY(back == records);
    // Types survive, not just texts: -0 stays -0, 1 as int16 stays int16.
    for (std::size_t i = 0; i < records.size(); ++i) {
        QCOMPARE(back[i].value.type(), records[i].value.type());
        // Equality cannot see this difference, since 0.0f == -0.0f is true, so the sign bit is
        // compared separately.
        if (records[i].value.type() == Value::Type::Float32)
            QCOMPARE(
                std::signbit(back[i].value.toFloat()), std::signbit(records[i].value.toFloat()));
    }
}

// Encodes only the records that make up strokes and divides the block size by the number of
// segments. The bound of 25.0 means at most 250000 bytes for the 10000 segments.
void TestJournal::strokeSegmentIsSmall()
{
    quint64 seq = 0;
    const int segments = 10000;
    const std::vector<Record> records = canvasSession(1, segments, seq);
    std::vector<Record> strokes;
    // Leaves out pointer writes and notifications that are not history, which would otherwise be
    // counted against the strokes.
    for (const Record &r : records)
        if (r.kind == RecordKind::Set && r.key.startsWith(QLatin1String("/shdictcanvas/")))
            strokes.push_back(r);
        else if (r.kind == RecordKind::Notify && r.retention == Retention::History)
            strokes.push_back(r);
    // The block defines each string once and refers to it afterwards, so the cost of the
    // definitions is spread over all segments. With few segments the average would come out
    // higher.
    const double perSegment = double(encodeBlock(strokes).size()) / segments;
    // The format's own promise, not a speed: 40 bytes at most, 25 expected.
    QVERIFY2(perSegment <= 25.0, qPrintable(QString::number(perSegment)));
}

void TestJournal::malformed_data()
{
    // The inputs contain zero bytes, so each QByteArray is given its length; without it the array
    // would end at the first zero. Edit a row's bytes and its count together.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // Bytes: 0x00 len utf8 defines a string; a set head is 0x01 | flags | tag<<5.
    QTest::newRow("id before definition") << QByteArray("\x09\x00\x00", 3) << "definition";
    QTest::newRow("definition with flags") << QByteArray("\x08\x01k", 3) << "flags";
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, \x05ab would be read as a single escape. The length says 5, but only the two bytes of
    // "ab" are there.
    QTest::newRow("string longer than input") << QByteArray("\x00\x05"
                                                            "ab",
        4) << "longer";
    QTest::newRow("invalid utf-8") << QByteArray("\x00\x02\xc3\x28", 4) << "UTF-8";
    // Nine bytes of seven bits each fill 63 bits, so the tenth may add just one more. Here it is
    // 0x7f and does not fit into 64 bits.
    QTest::newRow("overlong varint")
        << QByteArray("\x00\x01k\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 14) << "sequence";
    QTest::newRow("zero sequence delta")
        << QByteArray("\x00\x01k\x01\x00\x00\x00", 7) << "increase";
    QTest::newRow("same sender without one") << QByteArray("\x00\x01k\x19\x00", 5) << "sender";
    // By the layout above, head 0x49 carries tag 2. The varint 80 80 04 is 4 << 14 = 65536, more
    // than 16 bits can hold. The next row does the same with tag 3 and a number past 32 bits.
    QTest::newRow("int16 out of range")
        << QByteArray("\x00\x01k\x49\x00\x00\x80\x80\x04", 9) << "16-bit";
    QTest::newRow("int32 out of range")
        << QByteArray("\x00\x01k\x69\x00\x00\x80\x80\x80\x80\x20", 11) << "32-bit";
    QTest::newRow("truncated float") << QByteArray("\x00\x01k\xa9\x00\x00\x01\x02", 8) << "float";
    QTest::newRow("value tag on a remove") << QByteArray("\x00\x01k\x2a\x00\x00", 6) << "tag";
    QTest::newRow("extended value on a set")
        << QByteArray("\x00\x01k\xe9\x00\x00\x00", 7) << "extended";
    QTest::newRow("history and latest at once")
        << QByteArray("\x00\x01k\xed\x00\x00\x10", 7) << "both";
    QTest::newRow("unknown extended bit")
        << QByteArray("\x00\x01k\xec\x00\x00\x20", 7) << "extended";
    QTest::newRow("bad argument tag")
        << QByteArray("\x00\x01k\xec\x00\x00\x08\x07", 8) << "argument";
    // The count comes to 4294967295 with no input left after it. The decoder has to refuse it by
    // the input that remains, before it makes room for that many keys.
    QTest::newRow("huge removed-key count")
        << QByteArray("\x00\x01k\x0f\x00\xff\xff\xff\xff\x0f", 10) << "removed";
    // The first record takes the largest 64-bit seq, as nine ff bytes and 01 give 63 + 1 set bits.
    // The record after it would have to go beyond that.
    QTest::newRow("seq overflow") << QByteArray(
        "\x00\x01k\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00\x00\x0e", 17)
                                  << "overflow";
}

void TestJournal::malformed()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    std::vector<Record> out;
    QString error;
    QVERIFY(!decodeBlock(bytes, out, &error));
    // Checks the reason as well as the refusal, so that a row cannot pass because some other check
    // stopped it earlier. The words in the rows are thus tied to the decoder's messages; rewording
    // one means changing both.
    QVERIFY2(error.contains(reason, Qt::CaseInsensitive), qPrintable(error));
}

void TestJournal::everyCutAndFlipIsRejectedOrDecodes()
{
    // A block of every kind, cut at every byte and with every byte changed:
    // decoding never reads outside the input (the sanitizers watch) and a
    // cut inside a record is never taken for a whole one.
    quint64 seq = 0;
    std::vector<Record> records = canvasSession(2, 3, seq);
    records.push_back(Record::left(++seq, A, { QStringLiteral("/x"), QStringLiteral("/y") }));
    const QByteArray bytes = encodeBlock(records);
    // Runs from 0 to one byte short of the whole. The return value is ignored on purpose: a cut
    // that falls between two records leaves a valid, shorter block. What counts is that whatever
    // comes out equals the start of the original list.
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        std::vector<Record> out;
        decodeBlock(bytes.left(cut), out);
        QVERIFY(out.size() <= records.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            QVERIFY2(out[i] == records[i], qPrintable(out[i].describe()));
    }
    // A fixed seed makes the same bits flip in each run, so a failure can be repeated.
    QRandomGenerator random(7);
    for (qsizetype at = 0; at < bytes.size(); ++at) {
        for (int trial = 0; trial < 4; ++trial) {
            QByteArray damaged = bytes;
            // XOR with a single set bit changes the byte whatever it was, for example 0x41 ^ 0x04
            // = 0x45. Four trials may pick the same bit twice.
            damaged[at] = char(damaged[at] ^ (1 << random.bounded(8)));
            std::vector<Record> out;
            // Neither the result nor the records are checked, since a flipped bit inside a value
            // can still make a well-formed block. The test is that the call returns without
            // reading out of bounds.
            decodeBlock(damaged, out);
        }
    }
}

// ---- Compaction ----

void TestJournal::compaction_data()
{
    // Each row gives the input, the last seq that compaction may touch, and the seqs that must
    // remain. An upTo of 100 lies above every seq used here and so opens the whole list to
    // compaction.
    QTest::addColumn<std::vector<Record>>("records");
    QTest::addColumn<quint64>("upTo");
    QTest::addColumn<std::vector<quint64>>("kept");
    const QString mx = QStringLiteral("/mouse/u1-aaaa/x");
    const QString ox = QStringLiteral("/shdictcanvas/u1-aaaa/oldx");
    const QString nx = QStringLiteral("/shdictcanvas/u1-aaaa/newx");
    const QString change = QStringLiteral("/shdictcanvas/change");
    const QString mouse = QStringLiteral("/mouse/change");
    const Value one(qint16(1));

    // Write 1 is replaced by 3, and the only notifications that could have read it are transient
    // ones, which go themselves. So just the current value stays.
    QTest::newRow("superseded pointer writes dropped") << std::vector<Record> {
        Record::set(1, A, mx, Value(1.0f)),
        Record::notify(2, A, mouse, Value(qint16(3)), Retention::Transient),
        Record::set(3, A, mx, Value(2.0f)),
        Record::notify(4, A, mouse, Value(qint16(3)), Retention::Transient),
    } << quint64(100) << std::vector<quint64> { 3 };
    // Writes 1 and 2 are replaced by 4 and 5, yet notification 3 is history and whoever replays it
    // must read the old coordinates. Dropping them would redraw the first stroke with the values
    // of the second.
    QTest::newRow("stroke contexts kept, superseded or not") << std::vector<Record> {
        Record::set(1, A, ox, Value(1.0f)),
        Record::set(2, A, nx, Value(2.0f)),
        Record::notify(3, A, change, one, Retention::History),
        Record::set(4, A, ox, Value(2.0f)),
        Record::set(5, A, nx, Value(3.0f)),
        Record::notify(6, A, change, one, Retention::History),
    } << quint64(100) << std::vector<quint64> { 1, 2, 3, 4, 5, 6 };
    // At notification 3 the key reads 2.0, so write 2 is needed and 1 is not, although both fall
    // in the same context. Write 4 stays as the current value.
    QTest::newRow("context is only the last write of each key") << std::vector<Record> {
        Record::set(1, A, nx, Value(1.0f)),
        Record::set(2, A, nx, Value(2.0f)),
        Record::notify(3, A, change, one, Retention::History),
        Record::set(4, A, nx, Value(9.0f)),
    } << quint64(100) << std::vector<quint64> { 2, 3, 4 };
    // Notification 2 closes the sender's context even though it is transient and gets dropped.
    // Write 1 therefore does not belong to 4, and since 5 replaces it, it goes.
    QTest::newRow("context ends at any notification of the sender") << std::vector<Record> {
        Record::set(1, A, mx, Value(1.0f)),
        Record::notify(2, A, mouse, Value(qint16(3)), Retention::Transient),
        Record::set(3, A, nx, Value(1.0f)),
        Record::notify(4, A, change, one, Retention::History),
        Record::set(5, A, mx, Value(5.0f)),
        Record::set(6, A, nx, Value(6.0f)),
    } << quint64(100) << std::vector<quint64> { 3, 4, 5, 6 };
    // Write 1 comes before A's history notification but was made by B, so 4 does not hold on to
    // it. Write 2 stays only because it is B's current value.
    QTest::newRow("another sender's writes are not the context") << std::vector<Record> {
        Record::set(1, B, QStringLiteral("/b"), Value(qint32(1))),
        Record::set(2, B, QStringLiteral("/b"), Value(qint32(2))),
        Record::set(3, A, nx, Value(1.0f)),
        Record::notify(4, A, change, one, Retention::History),
    } << quint64(100) << std::vector<quint64> { 2, 3, 4 };
    QTest::newRow("transient notifications dropped") << std::vector<Record> {
        Record::notify(1, A, mouse, Value(qint16(3)), Retention::Transient),
        Record::notify(
            2, A, QStringLiteral("/newoverview"), Value(qint16(7)), Retention::Transient),
    } << quint64(100) << std::vector<quint64> {};
    // Notification 4 replaces 2, being the same sender, key and value; with 2 gone its context,
    // write 1, goes too. Notification 6 differs by sender. 7 and 8 both stay because a 16-bit 4
    // and a 32-bit 4 are different values.
    QTest::newRow("of a state only the last of each sender, key and value") << std::vector<Record> {
        Record::set(1, A, mx, Value(1.0f)),
        Record::notify(2, A, mouse, Value(qint16(3)), Retention::Latest),
        Record::set(3, A, mx, Value(2.0f)),
        Record::notify(4, A, mouse, Value(qint16(3)), Retention::Latest),
        Record::set(5, B, QStringLiteral("/mouse/u2-bbbb/x"), Value(1.0f)),
        Record::notify(6, B, mouse, Value(qint16(3)), Retention::Latest),
        Record::notify(7, A, mouse, Value(qint16(4)), Retention::Latest),
        Record::notify(8, A, mouse, Value(qint32(4)), Retention::Latest),
    } << quint64(100) << std::vector<quint64> { 3, 4, 5, 6, 7, 8 };
    // Notifications 3 and 5 carry different values, 5 and 6, so each is the last of its state.
    // Write 1 is replaced by 4 but stays as part of the context of 3.
    QTest::newRow("the last state keeps its context, superseded or not") << std::vector<Record> {
        Record::set(1, A, ox, Value(1.0f)),
        Record::set(2, A, nx, Value(1.0f)),
        Record::notify(3, A, mouse, Value(qint16(5)), Retention::Latest),
        Record::set(4, A, ox, Value(5.0f)),
        Record::notify(5, A, mouse, Value(qint16(6)), Retention::Latest),
    } << quint64(100) << std::vector<quint64> { 1, 2, 3, 4, 5 };
    // Notification 5 repeats the state of 2, so 2 goes, and write 1, which only 2 needed, goes
    // with it. Write 3 is both the context of 4 and the current value.
    QTest::newRow("an earlier state with its context dropped") << std::vector<Record> {
        Record::set(1, A, ox, Value(1.0f)),
        Record::notify(2, A, mouse, Value(qint16(5)), Retention::Latest),
        Record::set(3, A, ox, Value(2.0f)),
        Record::notify(4, A, change, one, Retention::History),
        Record::notify(5, A, mouse, Value(qint16(5)), Retention::Latest),
    } << quint64(100) << std::vector<quint64> { 3, 4, 5 };
    // Notification 3 lies after upTo and is passed through, but it does not count when looking for
    // the last of a state up to there. So 2 replaces 1 and is not itself replaced.
    QTest::newRow("a later state after upTo does not replace one before") << std::vector<Record> {
        Record::notify(1, A, mouse, Value(qint16(3)), Retention::Latest),
        Record::notify(2, A, mouse, Value(qint16(3)), Retention::Latest),
        Record::notify(3, A, mouse, Value(qint16(3)), Retention::Latest),
    } << quint64(2) << std::vector<quint64> { 2, 3 };
    // Write 1 is kept for notification 2, so removal 4 must stay or a replay would leave the key
    // alive. Removal 3 names one exact key that was not written, and 5 matches nothing, so both
    // go.
    QTest::newRow("removal of a kept key kept") << std::vector<Record> {
        Record::set(1, A, nx, Value(1.0f)),
        Record::notify(2, A, change, one, Retention::History),
        Record::remove(3, A, QStringLiteral("/shdictcanvas/u1-aaaa")),
        Record::removeMatching(4, A, QStringLiteral("/shdictcanvas/u1-aaaa/*")),
        Record::removeMatching(5, A, QStringLiteral("/mouse/u1-aaaa/*")),
    } << quint64(100) << std::vector<quint64> { 1, 2, 4 };
    // The removal only undid write 1. With that write gone it has nothing left to remove, and
    // write 3 gives the current value by itself.
    QTest::newRow("removal of dropped writes dropped") << std::vector<Record> {
        Record::set(1, A, mx, Value(1.0f)),
        Record::remove(2, A, mx),
        Record::set(3, A, mx, Value(2.0f)),
    } << quint64(100) << std::vector<quint64> { 3 };
    // A has kept records, so its joined and left stay around them. Nothing of B is kept, so its
    // joined and left go together.
    QTest::newRow("left of a kept participant kept") << std::vector<Record> {
        Record::joined(1, A),
        Record::joined(2, B),
        Record::set(3, A, nx, Value(1.0f)),
        Record::notify(4, A, change, one, Retention::History),
        Record::removeMatching(5, A, QStringLiteral("/shdictcanvas/u1-aaaa/*")),
        Record::left(6, A),
        Record::left(7, B),
    } << quint64(100) << std::vector<quint64> { 1, 3, 4, 5, 6 };
    // A has not left, so its joined is what still says it is present. B came and went without
    // leaving anything behind.
    QTest::newRow("joined of a participant still there kept") << std::vector<Record> {
        Record::joined(1, A),
        Record::joined(2, B),
        Record::left(3, B),
    } << quint64(100) << std::vector<quint64> { 1 };
    // The Left removes /b and no notification reads write 1, so the write is dropped. After that
    // the Left has nothing to undo and is dropped too, which leaves just A's write.
    QTest::newRow("left that removes kept keys kept") << std::vector<Record> {
        Record::set(1, B, QStringLiteral("/b"), Value(qint32(1))),
        Record::left(2, B, { QStringLiteral("/b") }),
        Record::set(3, A, QStringLiteral("/a"), Value(qint32(1))),
    } << quint64(100) << std::vector<quint64> { 3 };
    // The counterpart of the row before: notification 2 holds write 1 in the journal, so the Left
    // has to stay, or replaying the kept records would end with /b still set.
    QTest::newRow("left keeps a context key from coming back") << std::vector<Record> {
        Record::set(1, B, QStringLiteral("/b"), Value(qint32(1))),
        Record::notify(2, B, change, one, Retention::History),
        Record::left(3, B, { QStringLiteral("/b") }),
    } << quint64(100) << std::vector<quint64> { 1, 2, 3 };
    // Write 3 would replace 2 but lies after upTo, so 2 is still the current value at the
    // boundary. Notification 4 is transient and stays, because records after upTo are not judged
    // at all.
    QTest::newRow("records after upTo kept as they are") << std::vector<Record> {
        Record::set(1, A, mx, Value(1.0f)),
        Record::set(2, A, mx, Value(2.0f)),
        Record::set(3, A, mx, Value(3.0f)),
        Record::notify(4, A, mouse, Value(qint16(3)), Retention::Transient),
    } << quint64(2) << std::vector<quint64> { 2, 3, 4 };
    // Without a trailing star the pattern is one exact key. It removes /a and leaves /ab, which
    // begins with the same characters.
    QTest::newRow("exact-key remove matching") << std::vector<Record> {
        Record::set(1, A, QStringLiteral("/a"), Value(qint32(1))),
        Record::set(2, A, QStringLiteral("/ab"), Value(qint32(1))),
        Record::removeMatching(3, A, QStringLiteral("/a")),
    } << quint64(100) << std::vector<quint64> { 2 };
}

void TestJournal::compaction()
{
    QFETCH(std::vector<Record>, records);
    QFETCH(quint64, upTo);
    QFETCH(std::vector<quint64>, kept);
    const std::vector<Record> once = compact(records, upTo);
    QCOMPARE(seqsOf(once), kept);
    // Compacting a compacted list must change nothing. Otherwise a store that is compacted
    // repeatedly would go on losing records.
    QCOMPARE(seqsOf(compact(once, upTo)), kept);
}

// Replays records into the key-value state they leave.
static std::map<QString, Value> replay(const std::vector<Record> &records)
{
    // A plain model of what the journal leaves behind, written without the compaction code so that
    // the two can check each other.
    std::map<QString, Value> state;
    for (const Record &r : records) {
        switch (r.kind) {
        case RecordKind::Set:
            state[r.key] = r.value;
            break;
        case RecordKind::Remove:
            state.erase(r.key);
            break;
        case RecordKind::RemoveMatching:
            if (r.key.endsWith(QLatin1Char('*'))) {
                for (auto it = state.begin(); it != state.end();)
                    it = it->first.startsWith(QStringView(r.key).chopped(1)) ? state.erase(it)
                                                                             : std::next(it);
            } else {
                state.erase(r.key);
            }
            break;
        case RecordKind::Left:
            // A Left carries the keys it removes, so the state follows from the records alone,
            // without knowing who owned which key.
            for (const QString &k : r.removedKeys)
                state.erase(k);
            break;
        default:
            break;
        }
    }
    return state;
}

// What a receiver of each kept notification of `original` reads: the
// sender's keys written since its previous notification, at that point; the
// same keys must read the same in `compacted` at the same notification. Every
// notification of the history must be there, and of the notifications of a
// state exactly the last of each sender, key and value.
static QString compareKeptViews(
    const std::vector<Record> &original, const std::vector<Record> &compacted)
{
    // The first half walks the original and notes what must be readable at each notification; the
    // second half walks the compacted list against those notes. Removals are ignored in both
    // halves alike, which is enough because replay() compares the final state.
    std::map<quint64, std::map<QString, Value>> views;
    std::set<quint64> expected;
    {
        std::map<QString, Value> state;
        std::map<QString, QStringList> context;
        std::map<QString, quint64> lastState; // who, key, value -> seq
        for (const Record &r : original) {
            if (r.kind == RecordKind::Set) {
                state[r.key] = r.value;
                // A key written twice is listed twice. That does no harm, as both entries look up
                // the same latest value when the notification comes.
                context[r.who] << r.key;
            }
            if (r.kind == RecordKind::Notify) {
                // The values are copied at this moment. Later writes change `state` but must not
                // change what this notification's receiver was able to read.
                if (r.retention != Retention::Transient)
                    for (const QString &k : context[r.who])
                        views[r.seq][k] = state[k];
                if (r.retention == Retention::History)
                    expected.insert(r.seq);
                // Assigning to the same entry again leaves the last seq of each sender, key and
                // value, which is the one compaction is expected to keep.
                if (r.retention == Retention::Latest)
                    lastState[r.who + QLatin1Char(' ') + r.key + QLatin1Char(' ')
                        + r.value.describe()]
                        = r.seq;
                // Cleared for transient notifications too, because any notification of the sender
                // ends its context.
                context.erase(r.who);
            }
        }
        for (const auto &[triple, seq] : lastState)
            expected.insert(seq);
    }
    std::map<QString, Value> state;
    std::set<quint64> seen;
    for (const Record &r : compacted) {
        if (r.kind == RecordKind::Set)
            state[r.key] = r.value;
        if (r.kind == RecordKind::Notify && r.retention != Retention::Transient) {
            if (!expected.count(r.seq))
                return QStringLiteral("notification %1 should be gone").arg(r.seq);
            seen.insert(r.seq);
            // The lookup adds an empty map for a notification without a context, which then has
            // nothing to compare. In `state` a missing write shows up as a default Value and is
            // reported as a difference.
            for (const auto &[key, value] : views[r.seq])
                if (!(state[key] == value))
                    return QStringLiteral("at %1 %2 reads %3, not %4")
                        .arg(r.seq)
                        .arg(key, state[key].describe(), value.describe());
        }
    }
    // Seqs outside `expected` were turned away above, so a difference here means that a
    // notification is missing.
    if (seen != expected)
        return QStringLiteral("%1 of %2 kept notifications there")
            .arg(seen.size())
            .arg(expected.size());
    return QString();
}

void TestJournal::compactionOfACanvasSession()
{
    quint64 seq = 0;
    // The generators advance `seq` as they add records, so records appended by hand go on from it
    // with ++seq.
    std::vector<Record> records = canvasSession(3, 200, seq);
    // One participant leaves and removes its keys as a canvas does.
    const QString leaver = records.front().who;
    for (const char *prefix :
        { "/shdictcanvas/", "/mouse/", "/location/", "/privacy/", "/picture/" })
        records.push_back(Record::removeMatching(
            ++seq, leaver, QLatin1String(prefix) + leaver + QStringLiteral("/*")));
    records.push_back(Record::left(++seq, leaver));
    // With upTo at the last seq, no record is exempt. Keeping five of every eight records is 0.625
    // of the input, just under the limit of two thirds checked below.
    const std::vector<Record> compacted = compact(records, seq);

    // Two checks that complement each other: replay() covers the final state, compareKeptViews()
    // what is read on the way there. A compaction could pass either one while breaking the other.
    QVERIFY(replay(compacted) == replay(records));
    QCOMPARE(compareKeptViews(records, compacted), QString());
    for (const Record &r : compacted)
        QVERIFY2(r.kind != RecordKind::Notify || r.retention != Retention::Transient,
            qPrintable(r.describe()));
    // Of the eight records of each segment and pointer move, the five of the stroke stay.
    QVERIFY(compacted.size() <= records.size() * 2 / 3);
    QCOMPARE(seqsOf(compact(compacted, seq)), seqsOf(compacted));
    // Compacting in two steps comes to an equivalent; at the first step's
    // boundary a few current values it had to keep may stay.
    const std::vector<Record> twice = compact(compact(records, seq / 2), seq);
    QVERIFY(replay(twice) == replay(records));
    QCOMPARE(compareKeptViews(records, twice), QString());
    QVERIFY2(twice.size() <= compacted.size() + 12,
        qPrintable(QString::number(twice.size() - compacted.size())));
}

// ---- Both stores ----

void TestJournal::storeKinds()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("memory") << QStringLiteral("memory");
    QTest::newRow("file") << QStringLiteral("file");
}

// Opens an empty store of the row's kind. The file store gets a directory named after the running
// test function; as there is one "file" row per test, nothing is left there from another. Returns
// null after a warning if opening fails, so callers check it with QVERIFY.
std::unique_ptr<JournalStore> TestJournal::makeStore(LogLines *logs)
{
    QFETCH(QString, kind);
    if (kind == QLatin1String("memory")) {
        auto store = std::make_unique<MemoryJournalStore>();
        if (logs)
            store->setLogger(logs->logger());
        return store;
    }
    // The file store takes its logger with the options, since opening is when it reports damage;
    // one set afterwards would miss those lines.
    FileJournalOptions options;
    options.fsync = FsyncPolicy::No;
    if (logs)
        options.logger = logs->logger();
    QString error;
    auto store = FileJournalStore::open(
        m_dir.path() + QStringLiteral("/") + QString::fromLatin1(QTest::currentTestFunction()),
        QStringLiteral("ShDict"), options, &error);
    if (!store)
        qWarning("%s", qPrintable(error));
    return store;
}

// Appends `records` in batches of 1 to 17 records; returns the acks seen.
static int appendInBatches(
    JournalStore &store, const std::vector<Record> &records, std::atomic<int> *acked = nullptr)
{
    int batches = 0;
    std::size_t i = 0;
    while (i < records.size()) {
        // The sizes go 1, 2, ... 17 and start again at 1, cut to what is left. 40 records give
        // batches of 1 to 8, which is 36, and a ninth of 4.
        const std::size_t n = std::min(records.size() - i, std::size_t(1 + batches % 17));
        std::vector<Record> batch(
            records.begin() + qsizetype(i), records.begin() + qsizetype(i + n));
        // The callback may run on another thread and after this function has returned, so the
        // counter is atomic and must live until the last ack. Callers therefore wait on it before
        // they leave.
        const AppendResult result = store.append(std::move(batch), [acked](bool ok) {
            if (ok && acked)
                ++*acked;
        });
        // A failed append is only warned about, and its batch is counted all the same. A caller
        // that waits for as many good acks as batches will then time out and fail.
        if (result.status != AppendResult::Status::Ok)
            qWarning("append: %s", qPrintable(result.message));
        i += n;
        ++batches;
    }
    // The number of batches sent, not of acks: those may still be under way, and callers compare
    // the two.
    return batches;
}

void TestJournal::appendAndReadBack()
{
    auto store = makeStore();
    QVERIFY(store);
    QCOMPARE(store->lastSeq(), quint64(0));
    QVERIFY(readAll(*store).empty());
    quint64 seq = 0;
    const std::vector<Record> records = canvasSession(2, 300, seq);
    std::atomic<int> acked = 0;
    const int batches = appendInBatches(*store, records, &acked);
    QCOMPARE(store->lastSeq(), seq);
    QVERIFY(store->sync());
    // Polls instead of comparing once, because the acks are not assumed to have been delivered by
    // the time sync() returns.
    QTRY_COMPARE(acked.load(), batches);
    QString error;
    const std::vector<Record> back = readAll(*store, 0, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(back.size(), records.size());
    QVERIFY(back == records);
    QVERIFY(store->byteSize() > 0);
}

void TestJournal::readFromTheMiddle()
{
    auto store = makeStore();
    QVERIFY(store);
    quint64 seq = 0;
    // Enough for many blocks, so that reads start inside and between them.
    const std::vector<Record> records = canvasSession(2, 4000, seq);
    appendInBatches(*store, records);
    QVERIFY(store->byteSize() > 4 * BlockBytes);
    // Covers the start, places inside the journal, the last record and positions past the end,
    // where both reads must give nothing and no error.
    for (quint64 from : { quint64(0), quint64(1), quint64(2), seq / 3, seq / 2 + 1, seq - 1, seq,
             seq + 1, seq + 1000 }) {
        // The reference answer, taken from the input list. For a `from` past the last record it is
        // end(), and the expected count becomes 0.
        const auto begin = std::find_if(
            records.begin(), records.end(), [&](const Record &r) { return r.seq >= from; });
        const std::vector<Record> back = readAll(*store, from);
        // Has to come before std::equal, which walks as far as `back` reaches; with more records
        // than expected it would run off the end of `records`.
        QCOMPARE(back.size(), std::size_t(records.end() - begin));
        QVERIFY2(std::equal(back.begin(), back.end(), begin), qPrintable(QString::number(from)));
        QString error;
        const std::vector<Record> blocks = readAllBlocks(*store, from, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(blocks == back, qPrintable(QString::number(from)));
    }
    // The same once the file store has written everything, and after more
    // appends that go on with its last block.
    QVERIFY(store->sync());
    std::vector<Record> more;
    // Adds three records, so seq - 3 in the loop below is the last one written before the sync and
    // seq the last one after it: reads start on both sides of that seam.
    pointerMove(more, seq, A, 1, 2);
    appendInBatches(*store, more);
    for (quint64 from : { quint64(0), seq / 2, seq - 3, seq }) {
        QString error;
        QVERIFY(readAllBlocks(*store, from, &error) == readAll(*store, from));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

void TestJournal::orderIsEnforced()
{
    auto store = makeStore();
    QVERIFY(store);
    const QString k = QStringLiteral("/k");
    // A journal may start at any seq, and gaps are allowed. Each seq must merely be higher than
    // the one before.
    QCOMPARE(
        store->append({ Record::set(5, A, k, Value(qint32(1))) }).status, AppendResult::Status::Ok);
    bool ackedFalse = false;
    // The first of the two records would be valid alone, but the batch is refused as a whole:
    // lastSeq() stays at 5 below. The callback must have run with false by the time append()
    // returns, since the flag is checked at once.
    const AppendResult same = store->append(
        { Record::set(6, A, k, Value(qint32(2))), Record::set(6, A, k, Value(qint32(3))) },
        [&](bool ok) { ackedFalse = !ok; });
    QCOMPARE(same.status, AppendResult::Status::Failed);
    QVERIFY(same.message.contains(QLatin1String("6")));
    QVERIFY(ackedFalse);
    // A seq equal to the last stored one is refused as well, so the comparison is strict across
    // batches and not just within one.
    QCOMPARE(store->append({ Record::set(5, A, k, Value(qint32(2))) }).status,
        AppendResult::Status::Failed);
    QCOMPARE(store->lastSeq(), quint64(5));
    QCOMPARE(
        store->append({ Record::set(9, A, k, Value(qint32(4))) }).status, AppendResult::Status::Ok);
    QCOMPARE(seqsOf(readAll(*store)), (std::vector<quint64> { 5, 9 }));
}

void TestJournal::cursorIsASnapshot()
{
    auto store = makeStore();
    QVERIFY(store);
    quint64 seq = 0;
    const std::vector<Record> first = canvasSession(1, 100, seq);
    appendInBatches(*store, first);
    // Both cursors have to exist before the appends and the compaction below, as they show the
    // journal at the moment they were made.
    auto cursor = store->readFrom(0);
    auto blocks = store->readBlocks(0);
    // Appends and a compaction after the cursors were made do not reach them.
    std::vector<Record> more;
    for (int i = 0; i < 50; ++i)
        pointerMove(more, seq, A, float(i), float(i));
    appendInBatches(*store, more);
    std::atomic<bool> done = false;
    // A failed compaction sets the flag to false, which looks the same as not finished, so the
    // wait below times out instead of passing.
    store->compact(seq, [&](bool ok) { done = ok; });
    QTRY_VERIFY(done.load());
    std::vector<Record> seen;
    Record r;
    while (cursor->next(r))
        seen.push_back(r);
    QVERIFY2(cursor->error().isEmpty(), qPrintable(cursor->error()));
    // Equal to the first session in full, including records that the compaction has since dropped
    // from the store.
    QVERIFY(seen == first);
    seen.clear();
    EncodedBlock block;
    while (blocks->next(block))
        QVERIFY(decodeBlock(block.bytes, seen));
    QVERIFY2(blocks->error().isEmpty(), qPrintable(blocks->error()));
    QVERIFY(seen == first);
}

void TestJournal::compactStore()
{
    LogLines logs;
    auto store = makeStore(&logs);
    QVERIFY(store);
    quint64 seq = 0;
    const std::vector<Record> records = canvasSession(3, 1500, seq);
    appendInBatches(*store, records);
    QVERIFY(store->sync());
    const qint64 before = store->byteSize();
    // Three states: -1 while it runs, then 0 or 1. A failure therefore shows as 0 and cannot be
    // mistaken for a compaction still going on.
    std::atomic<int> outcome = -1;
    // Stops 100 short of the end, so the last records must come through untouched. The limit is
    // taken from `seq` as it is now, before the appends below move it.
    store->compact(seq - 100, [&](bool ok) { outcome = ok ? 1 : 0; });
    // Appends go on while it runs; they follow the compacted records.
    std::vector<Record> after;
    participantState(after, seq, B);
    appendInBatches(*store, after);
    QTRY_COMPARE(outcome.load(), 1);
    QCOMPARE(store->lastSeq(), seq);
    // `seq` has grown by the appended records, so taking them off gives the limit used above: with
    // 10000 records the limit was 9900, and after 4 more 10004 - 4 - 100 is 9900 again.
    std::vector<Record> expected = compact(records, seq - after.size() - 100);
    expected.insert(expected.end(), after.begin(), after.end());
    const std::vector<Record> back = readAll(*store);
    QCOMPARE(back.size(), expected.size());
    QVERIFY(back == expected);
    QVERIFY(readAllBlocks(*store) == expected);
    // `before` was measured without the later appends, so these count against the compacted size
    // and make the bound a little stricter.
    QVERIFY2(store->byteSize() < before * 7 / 10,
        qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(store->byteSize())));
    QVERIFY2(logs.joined().isEmpty(), qPrintable(logs.joined()));
}

void TestJournal::sizeCap()
{
    LogLines logs;
    auto store = makeStore(&logs);
    QVERIFY(store);
    store->setSizeCap(3000);
    quint64 seq = 0;
    int refusedAt = -1;
    int refusedCount = 0;
    for (int s = 0; s < 400; ++s) {
        std::vector<Record> batch;
        // Each call adds five records: four writes and one history notification. That is where the
        // counts 400 * 5 and durable * 5 + 4 below come from.
        strokeSegment(batch, seq, A, float(s), float(s), float(s - 1), float(s - 1));
        const AppendResult result = store->append(std::move(batch));
        // Holds for refused history too. Going over the cap costs the notification its place in
        // the history, but the batch is still stored.
        QVERIFY(result.stored());
        if (result.status == AppendResult::Status::HistoryRefused) {
            QCOMPARE(result.refusedNotifications, 1);
            QVERIFY(result.message.contains(QLatin1String("3000")));
            if (refusedAt < 0)
                refusedAt = s;
            ++refusedCount;
        } else {
            // Reached by an accepted batch, so no refusal may have come before it. Accepting again
            // partway would leave holes in the recorded history.
            QCOMPARE(refusedAt, -1); // once refused, refused until something changes
        }
    }
    QVERIFY(refusedAt > 10);
    QVERIFY(logs.contains(QStringLiteral("size cap of 3000 bytes")));
    // Refused notifications are there as non-durable ones; the writes are all there.
    const std::vector<Record> back = readAll(*store);
    QCOMPARE(back.size(), std::size_t(400 * 5));
    int durable = 0;
    // The comparison yields 0 or 1, so this counts the notifications that are still history.
    for (const Record &r : back)
        durable += r.kind == RecordKind::Notify && r.retention == Retention::History;
    QCOMPARE(durable, 400 - refusedCount);
    // The record before the final notification is the last write of segment 399. That segment
    // comes long after the first refusal in a capped store, and the value proves that its writes
    // went in.
    QCOMPARE(back[back.size() - 2].value, Value(float(399)));

    std::atomic<bool> done = false;
    store->compact(seq, [&](bool ok) { done = ok; });
    // Waits for a good result before counting, because until the compaction is done a read may
    // still see the old records. With 100 accepted strokes the count is 100 * 5 + 4 = 504: the
    // refused notifications are gone, and only the newest value of each of the four keys is left
    // of their writes.
    QTRY_VERIFY(done.load());
    // The history that was accepted, and the current values of the rest.
    QCOMPARE(readAll(*store).size(), std::size_t(durable * 5 + 4));
    // 1048576 bytes, far more than this journal holds, so the next stroke must be taken with its
    // history again.
    store->setSizeCap(1 << 20);
    std::vector<Record> batch;
    strokeSegment(batch, seq, A, 1, 2, 3, 4);
    QCOMPARE(store->append(std::move(batch)).status, AppendResult::Status::Ok);
    QVERIFY(logs.contains(QStringLiteral("below its size cap")));
}

// ---- The file store ----

static std::unique_ptr<FileJournalStore> openFile(const QString &dir, LogLines *logs = nullptr,
    FsyncPolicy policy = FsyncPolicy::No, const QString &instance = QStringLiteral("ShDict"))
{
    // Returns null after a warning when the journal cannot be opened. By default it does not ask
    // for fsync, as most tests check contents and not what survives a power cut.
    FileJournalOptions options;
    options.fsync = policy;
    if (logs)
        options.logger = logs->logger();
    QString error;
    auto store = FileJournalStore::open(dir, instance, options, &error);
    if (!store)
        qWarning("%s", qPrintable(error));
    return store;
}

void TestJournal::reopenGivesTheSameRecords()
{
    const QString dir = m_dir.filePath(QStringLiteral("reopen"));
    quint64 seq = 0;
    std::vector<Record> records = canvasSession(2, 500, seq);
    {
        // The scope closes the store without a sync(), so its destructor has to write out whatever
        // is still pending, or the reopened journal would be shorter.
        auto store = openFile(dir);
        QVERIFY(store);
        appendInBatches(*store, records);
    }
    {
        LogLines logs;
        auto store = openFile(dir, &logs);
        QVERIFY(store);
        // A journal that was closed normally must open without a word; a line here would mean that
        // the store found something to repair.
        QVERIFY2(logs.joined().isEmpty(), qPrintable(logs.joined()));
        QCOMPARE(store->lastSeq(), seq);
        QVERIFY(readAll(*store) == records);
        // Appending after a reopen has to continue both the numbering and the file, which the
        // third open then confirms.
        std::vector<Record> more;
        participantState(more, seq, A);
        appendInBatches(*store, more);
        records.insert(records.end(), more.begin(), more.end());
    }
    auto store = openFile(dir);
    QVERIFY(store);
    QVERIFY(readAll(*store) == records);
    QCOMPARE(store->lastSeq(), seq);
}

// Writes batches, each in a frame of its own; returns the file size after each.
static std::vector<qint64> writeFramedBatches(
    const QString &dir, std::vector<std::vector<Record>> &batches)
{
    // ends[b] is where frame b ends and so where frame b + 1 begins. The damage tests use it to
    // aim at a frame and to work out what must be left.
    std::vector<qint64> ends;
    auto store = openFile(dir);
    if (!store)
        return ends;
    quint64 seq = 0;
    for (int b = 0; b < 8; ++b) {
        std::vector<Record> batch;
        // Odd batches draw as A and even ones as B, while the pointer always moves as A. Each
        // batch has eight records, and its coordinates depend on b, so no two batches are alike.
        strokeSegment(batch, seq, b % 2 ? A : B, float(b * 10), 5, 0, float(b));
        pointerMove(batch, seq, A, 1.5f, float(b));
        batches.push_back(batch);
        store->append(batch);
        // Syncing after each append keeps the store from putting two batches into one frame, and
        // makes the file size read next the true end of this one.
        store->sync();
        ends.push_back(QFileInfo(store->filePath()).size());
    }
    return ends;
}

void TestJournal::tornTailIsCut()
{
    const QString dir = m_dir.filePath(QStringLiteral("torn"));
    std::vector<std::vector<Record>> batches;
    const std::vector<qint64> ends = writeFramedBatches(dir, batches);
    QCOMPARE(ends.size(), batches.size());
    const QString file = QDir(dir).filePath(journalFileName(QStringLiteral("ShDict")));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray whole = f.readAll();
    f.close();
    // Closing the store must not have added anything after the last sync, or the recorded ends
    // would not describe this file.
    QCOMPARE(whole.size(), ends.back());

    // Every cut within the last three frames.
    for (qint64 cut = ends[ends.size() - 4]; cut < whole.size(); ++cut) {
        // A directory for each cut, since opening the store changes the file and the next cut must
        // start from untouched bytes.
        const QString cutDir = m_dir.filePath(QStringLiteral("torn-%1").arg(cut));
        QDir().mkpath(cutDir);
        QFile out(QDir(cutDir).filePath(journalFileName(QStringLiteral("ShDict"))));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(whole.left(cut));
        out.close();

        std::vector<Record> expected;
        // The last frame end at or before the cut. With frames ending at 100, 200 and 300, a cut
        // at 250 gives 200, and the store must report 50 bytes cut off. Five batches are complete
        // at any cut used here, so `expected` is not empty.
        qint64 goodEnd = 0;
        for (std::size_t b = 0; b < batches.size(); ++b) {
            if (ends[b] > cut)
                break;
            expected.insert(expected.end(), batches[b].begin(), batches[b].end());
            goodEnd = ends[b];
        }
        LogLines logs;
        auto store = openFile(cutDir, &logs);
        QVERIFY(store);
        const QString tag = QStringLiteral("cut at %1").arg(cut);
        QVERIFY2(readAll(*store) == expected, qPrintable(tag));
        QString error;
        QVERIFY2(readAllBlocks(*store, 0, &error) == expected, qPrintable(tag));
        QVERIFY2(error.isEmpty(), qPrintable(tag + QLatin1Char(' ') + error));
        QCOMPARE(store->lastSeq(), expected.back().seq);
        // Opening shortens the file itself. If the torn bytes stayed, the next append would land
        // behind them and could not be reached by a reader.
        QCOMPARE(QFileInfo(out.fileName()).size(), goodEnd);
        // A cut exactly between frames looks like a normally closed journal and must not be
        // reported as damage.
        if (cut != goodEnd) {
            QVERIFY2(logs.contains(QStringLiteral("cut off the last %1 bytes").arg(cut - goodEnd)),
                qPrintable(tag + QLatin1Char(' ') + logs.joined()));
        } else {
            QVERIFY2(logs.joined().isEmpty(), qPrintable(logs.joined()));
        }
        // The journal goes on after the cut, and reopens whole.
        std::vector<Record> next { Record::set(
            store->lastSeq() + 1, A, QStringLiteral("/after"), Value(qint32(1))) };
        QVERIFY(store->append(next).stored());
        // Closes the store first, so that the pending record is written and the file is not open
        // in two stores at once.
        store.reset();
        expected.push_back(next.front());
        auto again = openFile(cutDir);
        QVERIFY(readAll(*again) == expected);
        QVERIFY(readAllBlocks(*again) == expected);
    }
}

void TestJournal::corruptFrameInTheMiddle_data()
{
    // The flip is applied with XOR, so whether a length grows or shrinks depends on the bit
    // already there. The length rows thus rely on the encoded size of their batch and may need new
    // numbers if the batches change.
    QTest::addColumn<int>("frame"); // of the eight, one per batch
    QTest::addColumn<int>("at"); // byte within the frame: 0-3 length, 4-7 CRC, 8 flags
    QTest::addColumn<int>("flip");
    QTest::addColumn<bool>("whileOpen"); // damaged under a running store, not before it opens
    QTest::addColumn<QString>("reason");
    QTest::newRow("records") << 4 << 20 << 0x40 << false << "checksum";
    QTest::newRow("length grows") << 4 << 1 << 0x01 << false << "";
    QTest::newRow("length shrinks") << 2 << 0 << 0x04 << false << "";
    // With the low byte first, 0x10 in byte 3 adds 0x10 << 24 = 268435456 to the length. The store
    // must refuse such a claim from the length alone.
    QTest::newRow("length beyond any frame") << 5 << 3 << 0x10 << false << "claims";
    // Here the records are intact and the stored checksum is wrong. The frame is given up just the
    // same, since nothing tells which of the two was damaged.
    QTest::newRow("checksum") << 6 << 5 << 0x80 << false << "checksum";
    // The damage is expected to be found by the checksum, so that has to cover the flags byte as
    // well as the records.
    QTest::newRow("flags") << 3 << 8 << 0x04 << false << "checksum";
    // The worst place for the damage: no frame comes before it, so the journal opens empty with
    // lastSeq() at 0.
    QTest::newRow("first frame") << 0 << 12 << 0x01 << false << "checksum";
    QTest::newRow("last frame") << 7 << 9 << 0x02 << false << "checksum";
    QTest::newRow("records, while open") << 4 << 20 << 0x40 << true << "checksum";
    QTest::newRow("length, while open") << 2 << 1 << 0x01 << true << "";
    QTest::newRow("first frame, while open") << 0 << 10 << 0x08 << true << "checksum";
}

void TestJournal::corruptFrameInTheMiddle()
{
    QFETCH(int, frame);
    QFETCH(int, at);
    QFETCH(int, flip);
    QFETCH(bool, whileOpen);
    QFETCH(QString, reason);
    const QString dir = m_dir.filePath(QStringLiteral("corrupt-") + QTest::currentDataTag());
    std::vector<std::vector<Record>> batches;
    const std::vector<qint64> ends = writeFramedBatches(dir, batches);
    QCOMPARE(ends.size(), std::size_t(8));
    const QString file = QDir(dir).filePath(journalFileName(QStringLiteral("ShDict")));
    // The header is 16 bytes plus the instance name. ShDict has six letters, so the first frame
    // starts at byte 22.
    const qint64 headerBytes = 16 + qint64(qstrlen("ShDict"));
    const qint64 frameStart = frame == 0 ? headerBytes : ends[std::size_t(frame - 1)];
    // A failed QVERIFY in here leaves only the lambda. The test is marked as failed but its own
    // code runs on.
    auto damage = [&] {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(frameStart + at);
        char c = 0;
        QVERIFY(f.getChar(&c));
        // Reading the byte moved the position on by one, so it has to be set back or the neighbour
        // would be overwritten.
        f.seek(frameStart + at);
        QVERIFY(f.putChar(char(c ^ flip)));
    };
    // Frames after the damaged one are intact but are given up too, so only the batches before it
    // are expected. For frame 4 that is batches 0 to 3, or 32 records.
    std::vector<Record> expected;
    for (int b = 0; b < frame; ++b)
        expected.insert(expected.end(), batches[b].begin(), batches[b].end());

    LogLines logs;
    if (whileOpen) {
        // A running store has its index: reads that reach the damage stop
        // there with the reason, never hand out what it damaged.
        auto store = openFile(dir, &logs);
        QVERIFY(store);
        damage();
        QString error;
        const std::vector<Record> blocks = readAllBlocks(*store, 0, &error);
        QVERIFY2(error.contains(QStringLiteral("damaged journal frame at byte %1").arg(frameStart)),
            qPrintable(error));
        // The eight batches make one block: nothing of it is handed out.
        QVERIFY(blocks.empty());
        // Reading record by record gets further than reading blocks: it hands out what lies before
        // the damaged frame and then stops with the error.
        const std::vector<Record> records = readAll(*store, 0, &error);
        QVERIFY2(error.contains(QStringLiteral("damaged")), qPrintable(error));
        QVERIFY(records == expected);
        // The rest concerns a store that meets the damage while opening, which cuts the file
        // instead of reporting an error to readers.
        return;
    }
    damage();
    auto store = openFile(dir, &logs);
    QVERIFY(store);
    QVERIFY(readAll(*store) == expected);
    QString error;
    // After the cut the store is whole again for its readers: the damage is told in the log and no
    // longer as a read error.
    QVERIFY(readAllBlocks(*store, 0, &error) == expected);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(store->lastSeq(), expected.empty() ? quint64(0) : expected.back().seq);
    // The log must name the start of the damaged frame and not the flipped byte, as that is where
    // the file is cut.
    QVERIFY2(
        logs.contains(QStringLiteral("at byte %1").arg(frameStart)), qPrintable(logs.joined()));
    QVERIFY2(logs.contains(reason), qPrintable(logs.joined()));
    QVERIFY(
        logs.contains(QStringLiteral("cut off the last %1 bytes").arg(ends.back() - frameStart)));
}

void TestJournal::damagedHeaderIsMovedAside()
{
    const QString dir = m_dir.filePath(QStringLiteral("header"));
    std::vector<std::vector<Record>> batches;
    writeFramedBatches(dir, batches);
    const QString file = QDir(dir).filePath(journalFileName(QStringLiteral("ShDict")));
    {
        // The scope closes the file, so the changed byte is written before the store opens it.
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Byte 9 lies inside the header, which ends at byte 22 for this name, so the frames
        // themselves are untouched.
        f.seek(9);
        f.putChar('\x7f');
    }
    LogLines logs;
    auto store = openFile(dir, &logs);
    QVERIFY(store);
    // Without a good header no frame is used, even though they are intact. The store starts a new
    // journal, and the old bytes stay under the .damaged name for someone to look at.
    QCOMPARE(store->lastSeq(), quint64(0));
    QVERIFY(readAll(*store).empty());
    QVERIFY(logs.contains(QStringLiteral("header is damaged")));
    QVERIFY(QFile::exists(file + QStringLiteral(".damaged")));
}

void TestJournal::fsyncPolicies_data()
{
    // Each policy must keep the same promise about acks. They differ in when the data is forced to
    // disk, which a copy of the file cannot show.
    QTest::addColumn<FsyncPolicy>("policy");
    QTest::newRow("always") << FsyncPolicy::Always;
    QTest::newRow("everysec") << FsyncPolicy::EverySecond;
    QTest::newRow("no") << FsyncPolicy::No;
}

void TestJournal::fsyncPolicies()
{
    QFETCH(FsyncPolicy, policy);
    const QString dir = m_dir.filePath(QStringLiteral("fsync-") + QTest::currentDataTag());
    auto store = openFile(dir, nullptr, policy);
    QVERIFY(store);
    QCOMPARE(store->fsyncPolicy(), policy);
    quint64 seq = 0;
    const std::vector<Record> records = canvasSession(1, 200, seq);
    std::atomic<int> acked = 0;
    const int batches = appendInBatches(*store, records, &acked);
    // No sync() before this, so the acks have to arrive by the store's own doing, whichever policy
    // is set.
    QTRY_COMPARE(acked.load(), batches);
    // Acknowledged means written: a copy of the file taken now holds it all.
    const QString copyDir = dir + QStringLiteral("-copy");
    // The copy needs a directory of its own and must keep the journal's file name, because
    // openFile() finds a journal by directory and instance.
    QDir().mkpath(copyDir);
    QVERIFY(QFile::copy(
        store->filePath(), QDir(copyDir).filePath(journalFileName(QStringLiteral("ShDict")))));
    LogLines logs;
    auto copy = openFile(copyDir, &logs);
    QVERIFY(copy);
    QVERIFY2(logs.joined().isEmpty(), qPrintable(logs.joined()));
    QVERIFY(readAll(*copy) == records);
    QVERIFY(store->sync());
}

void TestJournal::hostileNamesStayInside_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent") << QStringLiteral("..");
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("climb") << QStringLiteral("../../escape");
    QTest::newRow("slash") << QStringLiteral("a/b");
    QTest::newRow("absolute") << QStringLiteral("/etc/passwd");
    QTest::newRow("backslash") << QStringLiteral("..\\x");
    QTest::newRow("empty") << QString();
    // The explicit length of 3 keeps the zero byte and the letter after it. Without it the name
    // would end after the first letter.
    QTest::newRow("nul") << QString::fromUtf8("a\0b", 3);
    // Looks like an already encoded name of two dots. It has to come back as these six characters
    // and not as the dots.
    QTest::newRow("percent") << QStringLiteral("%2E%2E");
    QTest::newRow("dot file") << QStringLiteral(".hidden");
    QTest::newRow("unicode") << QStringLiteral("Zeichnung ✏");
    QTest::newRow("long") << QString(300, QLatin1Char('/'));
}

void TestJournal::hostileNamesStayInside()
{
    QFETCH(QString, name);
    const QString parent = m_dir.filePath(QStringLiteral("names-") + QTest::currentDataTag());
    // The journal directory sits one level down, so a file that climbed out of it by one step
    // would turn up beside `data` in the listing below.
    const QString dir = parent + QStringLiteral("/data");
    QDir().mkpath(dir);
    // The checks that follow are on the name alone, before any file exists: no separator of either
    // kind, no leading dot and a length that fits the usual limit of 255.
    const QString fileName = journalFileName(name);
    QVERIFY(!fileName.contains(QLatin1Char('/')));
    QVERIFY(!fileName.contains(QLatin1Char('\\')));
    QVERIFY(!fileName.startsWith(QLatin1Char('.')));
    QVERIFY(fileName.size() < 250);
    {
        auto store = openFile(dir, nullptr, FsyncPolicy::No, name);
        QVERIFY(store);
        QCOMPARE(QFileInfo(store->filePath()).absolutePath(), QFileInfo(dir).absoluteFilePath());
        QVERIFY(store->append({ Record::set(1, A, QStringLiteral("/k"), Value(name)) }).stored());
    }
    // Hidden entries are listed too, as a stray file whose name starts with a dot would otherwise
    // be missed.
    QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("data") });
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { fileName });
    const std::vector<FoundJournal> found = findJournals(dir);
    QCOMPARE(found.size(), std::size_t(1));
    // The instance must come back exactly. For the name of 300 characters it cannot come from the
    // file name, which is shorter than 250, so it has to be read from the file.
    QCOMPARE(found.front().instance, name);
    auto store = openFile(dir, nullptr, FsyncPolicy::No, name);
    QCOMPARE(readAll(*store).front().value, Value(name));
}

void TestJournal::directoryListsItsInstances()
{
    const QString dir = m_dir.filePath(QStringLiteral("listing"));
    // Names chosen to collide under a careless mapping: A and its percent-encoded form, and two of
    // more than 250 characters that differ only in the last one.
    const QStringList names { QStringLiteral("ShDict"), QStringLiteral("A"), QStringLiteral("%41"),
        QStringLiteral("a/b"), QString(), QString(260, QLatin1Char('x')),
        QString(260, QLatin1Char('x')) + QLatin1Char('y') };
    for (const QString &name : names) {
        auto store = openFile(dir, nullptr, FsyncPolicy::No, name);
        QVERIFY(store);
        // Every journal uses seq 7. Should two names share a file, the second append would be
        // refused for not increasing, and the test would stop here.
        QVERIFY(
            store->append({ Record::set(7, A, QStringLiteral("/name"), Value(name)) }).stored());
    }
    // Has the right ending but the wrong contents. It must be skipped and logged without failing
    // the whole directory; notes.txt below does not have the ending.
    QFile junk(QDir(dir).filePath(QStringLiteral("junk.journal")));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a journal at all");
    junk.close();
    QFile other(QDir(dir).filePath(QStringLiteral("notes.txt")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();

    LogLines logs;
    FileJournalOptions options;
    options.logger = logs.logger();
    std::vector<std::unique_ptr<FileJournalStore>> stores;
    QString error;
    QVERIFY2(openJournalDirectory(dir, options, stores, &error), qPrintable(error));
    QStringList opened;
    for (const auto &store : stores) {
        opened << store->instance();
        const std::vector<Record> back = readAll(*store);
        QCOMPARE(back.size(), std::size_t(1));
        // The value stored was the name, so this proves that each store reads its own file and not
        // just that the number of files is right.
        QCOMPARE(back.front().value, Value(store->instance()));
    }
    QStringList expected = names;
    // Both lists are sorted because the stores come in the directory's order, which need not be
    // the order of creation.
    expected.sort();
    opened.sort();
    QCOMPARE(opened, expected);
    QVERIFY2(logs.contains(QStringLiteral("junk.journal left alone")), qPrintable(logs.joined()));
}

void TestJournal::compactionSurvivesReopen()
{
    const QString dir = m_dir.filePath(QStringLiteral("compact-reopen"));
    quint64 seq = 0;
    const std::vector<Record> records = canvasSession(2, 3000, seq);
    {
        auto store = openFile(dir, nullptr, FsyncPolicy::Always);
        QVERIFY(store);
        appendInBatches(*store, records);
        std::atomic<bool> done = false;
        store->compact(seq, [&](bool ok) { done = ok; });
        QTRY_VERIFY(done.load());
    }
    // A finished compaction must leave no working file behind under this name.
    QVERIFY(!QFile::exists(QDir(dir).filePath(
        journalFileName(QStringLiteral("ShDict")) + QStringLiteral(".compacting"))));
    LogLines logs;
    auto store = openFile(dir, &logs);
    QVERIFY(store);
    QVERIFY2(logs.joined().isEmpty(), qPrintable(logs.joined()));
    // The reopened file is compared with the result of the plain compact() function, so what was
    // written to disk has to match what the rules give in memory.
    QVERIFY(readAll(*store) == compact(records, seq));
    // Has to hold whether or not the compaction kept the record with that seq; a lower number
    // would let seqs that were already used be given out again.
    QCOMPARE(store->lastSeq(), seq);
}

void TestJournal::killedWriterLeavesAPrefix()
{
    const QString dir = m_dir.filePath(QStringLiteral("killed"));
    QProcess helper;
    // The helper is a separate program expected beside the test binary. It has to be another
    // process, since killing a thread would not leave the file the way a crash does.
    helper.setProgram(
        QCoreApplication::applicationDirPath() + QStringLiteral("/journal_writer_helper"));
    helper.setArguments({ dir, QStringLiteral("ShDict") });
    // Lets the helper's error messages through to the test's own output, while standard output
    // stays readable here for the ack lines.
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    quint64 lastAcked = 0;
    QByteArray partial;
    connect(&helper, &QProcess::readyReadStandardOutput, this, [&] {
        partial += helper.readAllStandardOutput();
        qsizetype nl;
        // Output arrives in arbitrary pieces, so only whole lines are used and the rest waits in
        // `partial`. Read too early, "acked 12" followed by "0" and a newline would count as 12
        // instead of 120.
        while ((nl = partial.indexOf('\n')) >= 0) {
            const QByteArray line = partial.left(nl);
            partial.remove(0, nl + 1);
            if (line.startsWith("acked "))
                lastAcked = std::max(lastAcked, line.mid(6).toULongLong());
        }
    });
    helper.start();
    QVERIFY2(helper.waitForStarted(), qPrintable(helper.errorString()));
    // Runs the event loop while it waits, which is what delivers the output to the lambda above. A
    // blocking wait would leave lastAcked at 0.
    QTRY_VERIFY_WITH_TIMEOUT(lastAcked >= 20000, 60000);
    // On Unix this is SIGKILL, so the helper gets no chance to flush or close its journal.
    helper.kill();
    QVERIFY(helper.waitForFinished());
    // What was read before the kill is what the test counts on.
    const quint64 acked = lastAcked;

    // The lines are collected but not required to be empty, because a kill in the middle of a
    // write can leave a torn frame that the store reports and cuts.
    LogLines logs;
    auto store = openFile(dir, &logs);
    QVERIFY(store);
    QString error;
    const std::vector<Record> back = readAll(*store, 0, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // There may be more records than acks, as some were written but not yet acknowledged. Fewer
    // would mean that an acknowledged record was lost.
    QVERIFY2(back.size() >= acked,
        qPrintable(QStringLiteral("%1 records, %2 acknowledged").arg(back.size()).arg(acked)));
    // Rebuilds each record from its number, counting from 1, so the test needs no copy of what the
    // helper wrote. A gap, a repeat or a changed record anywhere shows up as a mismatch.
    for (std::size_t i = 0; i < back.size(); ++i) {
        const Record expected = journalHelperRecord(i + 1);
        if (!(back[i] == expected))
            QFAIL(qPrintable(QStringLiteral("record %1 is %2, expected %3")
                                 .arg(i)
                                 .arg(back[i].describe(), expected.describe())));
    }
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
