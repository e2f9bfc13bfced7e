// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Figures for the journal of one instance that a drawing session fills:
// stroke segments (four context writes and a durable notification each) with
// the pointer moves a real canvas sends between them, from several
// participants at once. For the memory store and the file store:
//  - append throughput, and the caller's time per append call;
//  - bytes per segment after compaction (the goal: at most 40);
//  - the time to read the whole history back, a joiner's cost (the goal:
//    well under 2 s for 1,000,000 segments);
//  - the time to compact.
//
// Usage: bench_journal [segments] [--short]     (default 1000000; short: 20000, one repetition)

#include "BenchStats.h"
#include "FileJournalStore.h"
#include "MemoryJournalStore.h"
#include "RecordCodec.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace vosk::journal;
using vosk::Value;

namespace {

// nextBatch deals segments to the participants in turn, so segment 9 goes to participant index 1
// as that participant's own segment 2.
constexpr int Participants = 4;
// A threshold, not an exact size: it is tested before each segment, and a segment adds 8 or 9
// records. The first batch holds 4 joins and 8 segments, 68 records.
constexpr int BatchRecords = 64; // what one pass of the server's loop hands over, roughly

// Makes the session batch by batch, so that a million segments never exist
// as objects at once.
class Session
{
public:
    // The key strings are built once here, so that nextBatch only hands out the stored ones. The
    // ids come out as u1-3c00, u2-3c11, u3-3c22 and u4-3c33.
    explicit Session(qint64 segments)
        : m_segments(segments)
    {
        for (int p = 0; p < Participants; ++p) {
            Who w;
            w.id = QStringLiteral("u%1-%2").arg(p + 1).arg(0x3c00 + p * 17, 4, 16);
            const QString c = QStringLiteral("/shdictcanvas/") + w.id;
            w.oldx = c + QStringLiteral("/oldx");
            w.oldy = c + QStringLiteral("/oldy");
            w.newx = c + QStringLiteral("/newx");
            w.newy = c + QStringLiteral("/newy");
            w.mousex = QStringLiteral("/mouse/") + w.id + QStringLiteral("/x");
            w.mousey = QStringLiteral("/mouse/") + w.id + QStringLiteral("/y");
            w.stroke = c;
            m_who.push_back(w);
        }
    }

    bool done() const { return m_made >= m_segments; }
    // Numbers start at 1 and have no gaps, so once done() holds this is the number of the
    // session's final record; 0 means that nothing has been made.
    quint64 lastSeq() const { return m_seq; }

    std::vector<Record> nextBatch()
    {
        std::vector<Record> batch;
        // The last segment starts at 63 records at most and adds at most 9, so 72 places are
        // enough and the vector does not grow.
        batch.reserve(BatchRecords + 8);
        // Only the first call finds m_seq at 0, so the joins come once and before any write by the
        // same participants.
        if (m_seq == 0)
            for (const Who &w : m_who)
                batch.push_back(Record::joined(++m_seq, w.id));
        while (!done() && batch.size() < std::size_t(BatchRecords)) {
            Who &w = m_who[std::size_t(m_made % Participants)];
            // The participant's own segment count; coordinates and stroke boundaries follow it, so
            // interleaving the participants does not break up their strokes.
            const qint64 s = m_made / Participants;
            // Screen pixels in twips (15 a pixel), as the toolkit reports them.
            const float x = float(15 * ((s * 3 + w.id.size() * 97) % 1300));
            // The second character of the id is the participant's digit, which sets the
            // participants apart vertically: at s = 0, '1' (49) gives 2989 % 1300 = 389 pixels, or
            // 5835 twips, and '2' gives 450 pixels, or 6750.
            const float y = float(15 * ((s * 2 + qint64(w.id.at(1).unicode()) * 61) % 1300));
            // A stroke is 40 segments, s = 0 to 39. Its first segment has equal old and new
            // points, so it does not join on to the previous stroke, and the initial lastX and
            // lastY are never used.
            const bool start = s % 40 == 0;
            const float px = start ? x : w.lastX;
            const float py = start ? y : w.lastY;
            batch.push_back(Record::set(++m_seq, w.id, w.oldx, Value(px)));
            batch.push_back(Record::set(++m_seq, w.id, w.oldy, Value(py)));
            batch.push_back(Record::set(++m_seq, w.id, w.newx, Value(x)));
            batch.push_back(Record::set(++m_seq, w.id, w.newy, Value(y)));
            // Exactly one notification per segment is kept as History. measure() counts these
            // after compaction and expects as many as there are segments, so a change here must be
            // matched there.
            batch.push_back(Record::notify(++m_seq, w.id, QStringLiteral("/shdictcanvas/change"),
                Value(qint16(start ? 2 : 1)), Retention::History));
            batch.push_back(Record::set(++m_seq, w.id, w.mousex, Value(x)));
            batch.push_back(Record::set(++m_seq, w.id, w.mousey, Value(y)));
            batch.push_back(Record::notify(++m_seq, w.id, QStringLiteral("/mouse/change"),
                Value(qint16(3)), Retention::Latest));
            // The ninth record of a stroke's last segment removes the key above the four
            // coordinate keys. A session whose length cuts a stroke short ends without this
            // removal.
            if (s % 40 == 39)
                batch.push_back(Record::remove(++m_seq, w.id, w.stroke));
            w.lastX = x;
            w.lastY = y;
            ++m_made;
        }
        return batch;
    }

private:
    struct Who
    {
        QString id, oldx, oldy, newx, newy, mousex, mousey, stroke;
        float lastX = 0, lastY = 0;
    };
    std::vector<Who> m_who;
    qint64 m_segments;
    qint64 m_made = 0;
    quint64 m_seq = 0;
};

// The result of one repetition. The sizes are taken after a sync, and the read figures describe
// the journal as compaction left it.
struct Run
{
    double appendSeconds = 0;
    double recordsPerSecond = 0;
    double bytesBefore = 0; // per segment, before compaction
    double bytesAfter = 0; // per segment, after compaction
    double compactSeconds = 0;
    double readSeconds = 0;
    qint64 recordsRead = 0;
    // One entry per batch, in microseconds; report() pools the entries of all repetitions.
    std::vector<double> appendCallUs;
};

double seconds(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// Blocks until the callback has set the flag: -1 means no answer yet, 0 failure and 1 success. The
// sleep adds a millisecond or so to the measured time, and there is no timeout, so a callback that
// never comes hangs the benchmark.
bool waitFor(std::atomic<int> &flag)
{
    while (flag.load() < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load() == 1;
}

// Runs append, sync, compact and read-back in that order on one store, which must be empty at the
// start because the final count covers everything in it. `diskBytes` is asked twice, before and
// after compaction. A failure in a checked step ends the whole process with code 1.
Run measure(JournalStore &store, qint64 segments, const std::function<qint64()> &diskBytes)
{
    Run run;
    Session session(segments);
    qint64 records = 0;
    QElapsedTimer total;
    // This clock also covers making the batches and the final sync, whereas the per-call clock
    // below starts once its batch is ready. The sum of the call times is therefore smaller than
    // appendSeconds.
    total.start();
    while (!session.done()) {
        std::vector<Record> batch = session.nextBatch();
        // Counted before the append, because the batch is moved away there.
        records += qint64(batch.size());
        QElapsedTimer call;
        call.start();
        const AppendResult result = store.append(std::move(batch));
        run.appendCallUs.push_back(double(call.nsecsElapsed()) / 1e3);
        if (!result.stored()) {
            std::fprintf(stderr, "append failed: %s\n", qPrintable(result.message));
            std::exit(1);
        }
    }
    // Inside the timed part, so that the throughput includes this sync, and ahead of the size
    // reading that follows.
    if (!store.sync()) {
        std::fprintf(stderr, "sync failed\n");
        std::exit(1);
    }
    run.appendSeconds = seconds(total);
    run.recordsPerSecond = double(records) / run.appendSeconds;
    run.bytesBefore = double(diskBytes()) / double(segments);

    // Atomic because the callback may run on another thread. The callback holds a reference to
    // this local, so measure() must not return before the answer has come.
    std::atomic<int> outcome = -1;
    QElapsedTimer compacting;
    compacting.start();
    store.compact(session.lastSeq(), [&](bool ok) { outcome = ok ? 1 : 0; });
    if (!waitFor(outcome)) {
        std::fprintf(stderr, "compaction failed\n");
        std::exit(1);
    }
    run.compactSeconds = seconds(compacting);
    store.sync();
    run.bytesAfter = double(diskBytes()) / double(segments);

    // A joiner's catch-up: every block from the beginning, decoded.
    QElapsedTimer reading;
    reading.start();
    auto blocks = store.readBlocks(0);
    EncodedBlock block;
    std::vector<Record> decoded;
    qint64 history = 0;
    QString error;
    while (blocks->next(block)) {
        // Clearing keeps the vector's storage, so later blocks can reuse it.
        decoded.clear();
        if (!decodeBlock(block.bytes, decoded, &error))
            break;
        run.recordsRead += qint64(decoded.size());
        for (const Record &r : decoded)
            history += r.kind == RecordKind::Notify && r.retention == Retention::History;
    }
    run.readSeconds = seconds(reading);
    // next() returning false can mean the end or a failure, so the reader is asked for its error
    // unless decoding has already reported one.
    if (error.isEmpty())
        error = blocks->error();
    // The count also catches a loss that raised no error: for 20000 segments, exactly 20000
    // History notifications must survive compaction and decoding.
    if (!error.isEmpty() || history != segments) {
        std::fprintf(stderr, "read back %lld notifications of the history of %lld: %s\n",
            (long long)history, (long long)segments, qPrintable(error));
        std::exit(1);
    }
    return run;
}

// Only prints; a missed goal leaves the exit code alone. A value equal to the goal counts as met,
// and 30 against 40 prints 25.0% below. The goal must not be zero, since it is the divisor.
void judge(const char *what, double value, double goal, const char *unit)
{
    if (value <= goal)
        std::printf("  goal %-44s %.2f %s <= %.2f: met (%.1f%% below)\n", what, value, unit, goal,
            100.0 * (goal - value) / goal);
    else
        std::printf("  goal %-44s %.2f %s <= %.2f: not met (by %.2f %s)\n", what, value, unit, goal,
            value - goal, unit);
}

void report(const char *name, const std::vector<Run> &runs, qint64 segments, bool shortMode)
{
    // Takes one figure from every run and spreads it. Each figure is ranked by itself, so the
    // minima of two lines may come from different repetitions.
    auto figure = [&](auto get, const char *what) {
        std::vector<double> v;
        for (const Run &r : runs)
            v.push_back(get(r));
        return bench::spread(v, what);
    };
    std::printf("\n%s store, %lld segments, %zu repetition(s) (min / median / max):\n", name,
        (long long)segments, runs.size());
    const auto rate = figure([](const Run &r) { return r.recordsPerSecond / 1e6; }, "append rate");
    const auto appendS = figure([](const Run &r) { return r.appendSeconds; }, "append time");
    const auto before = figure([](const Run &r) { return r.bytesBefore; }, "bytes before");
    const auto after = figure([](const Run &r) { return r.bytesAfter; }, "bytes after");
    const auto compactS = figure([](const Run &r) { return r.compactSeconds; }, "compaction");
    const auto readS = figure([](const Run &r) { return r.readSeconds; }, "read back");
    std::printf("  append                  %s M records/s  (%s s)\n",
        bench::format(rate, 2).c_str(), bench::format(appendS, 3).c_str());
    // The percentiles are taken over the calls of all repetitions together. A batch comes to 8
    // segments, so 1,000,000 segments make 125,000 calls a run and 375,000 samples in three.
    std::vector<double> calls;
    for (const Run &r : runs)
        calls.insert(calls.end(), r.appendCallUs.begin(), r.appendCallUs.end());
    const bench::Summary call = bench::summarize(calls, "append calls");
    std::printf(
        "  one append call of %d   median %.1f us, p99 %.1f us, max %.1f us (%zu samples)\n",
        BatchRecords, call.median, call.p99, call.max, call.count);
    std::printf("  bytes/segment before    %s\n", bench::format(before, 2).c_str());
    std::printf("  bytes/segment after     %s  (compaction)\n", bench::format(after, 2).c_str());
    std::printf("  compaction              %s s\n", bench::format(compactS, 3).c_str());
    std::printf("  read whole history      %s s  (%lld records)\n", bench::format(readS, 3).c_str(),
        (long long)runs.front().recordsRead);
    if (shortMode) {
        // A short run shows that the benchmark works; its few samples judge nothing.
        std::printf("  (short run: too few samples to judge the goals)\n");
        return;
    }
    // Judged on the largest value, so a single bad repetition is enough to miss a goal.
    judge("bytes per segment after compaction (max)", after.max, 40, "bytes");
    judge("read-back of the whole history (max)", readS.max, 2.0, "s");
}

} // namespace

int main(int argc, char **argv)
{
    const bool shortMode = bench::shortMode(argc, argv);
    qint64 segments = shortMode ? 20000 : 1000000;
    // Arguments starting with a dash are skipped and the last number wins. It replaces the short
    // mode's 20000 too, while that mode still runs once and judges nothing. Text that is not a
    // number gives 0.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            segments = std::atoll(argv[i]);
    const int repetitions = shortMode ? 1 : 3;
    std::printf("journal benchmark: %lld stroke segments from %d participants, each followed by "
                "a pointer move (8 records), a stroke end every 40; batches of %d records%s\n",
        (long long)segments, Participants, BatchRecords, shortMode ? " (short mode)" : "");

    std::vector<Run> memoryRuns;
    for (int rep = 0; rep < repetitions; ++rep) {
        // A new store for each repetition, because every session numbers its records from 1 again.
        MemoryJournalStore store;
        memoryRuns.push_back(measure(store, segments, [&] { return store.byteSize(); }));
    }
    report("memory", memoryRuns, segments, shortMode);

    for (FsyncPolicy policy : { FsyncPolicy::No, FsyncPolicy::EverySecond }) {
        std::vector<Run> fileRuns;
        for (int rep = 0; rep < repetitions; ++rep) {
            // Declared before the store, so the store is destroyed first and the directory is
            // removed after it.
            QTemporaryDir dir;
            FileJournalOptions options;
            options.fsync = policy;
            options.logger
                = [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); };
            QString error;
            auto store
                = FileJournalStore::open(dir.path(), QStringLiteral("ShDict"), options, &error);
            if (!store) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
            const QString path = store->filePath();
            // A new QFileInfo for each call, because an existing one may return a size it cached
            // before compaction.
            fileRuns.push_back(measure(*store, segments, [&] { return QFileInfo(path).size(); }));
        }
        report(policy == FsyncPolicy::No ? "file (fsync no; read back from the page cache)"
                                         : "file (fsync everysec; read back from the page cache)",
            fileRuns, segments, shortMode);
    }
    return 0;
}
