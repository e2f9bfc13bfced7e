// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Figures for the journal of one instance that a drawing session fills, with
// the mix a canvas sends: stroke segments (four context writes and a
// notification of the history each), a pointer move after each (a
// notification of the latest state), viewport and privacy announcements now
// and then (latest state too), and the overview's code 7 (transient), from
// several participants at once. For the memory store and the file store:
//  - bytes per segment before and after compaction, in memory or on disk
//    (the goal: at most 40 after);
//  - append throughput, and the caller's time per append call;
//  - compaction, which runs off the caller's thread: its time, and the
//    longest time an append call takes while it runs, with appends going on
//    at a drawing session's pace;
//  - the time a joiner's catch-up takes: every block through readBlocks,
//    decoded (the goal: within 2 s for 1,000,000 segments).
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
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace vosk::journal;
using vosk::Value;

namespace {

constexpr int Participants = 4;
constexpr int BatchRecords = 64; // what one pass of the server's loop hands over, roughly

// Makes the session batch by batch, so that a million segments never exist
// as objects at once.
class Session
{
public:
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
            const QString location = QStringLiteral("/location/") + w.id;
            w.viewport = { location + QStringLiteral("/x"), location + QStringLiteral("/y"),
                location + QStringLiteral("/width"), location + QStringLiteral("/height") };
            w.privacy = QStringLiteral("/privacy/") + w.id + QStringLiteral("/value");
            w.stroke = c;
            m_who.push_back(w);
        }
    }

    bool done() const { return m_made >= m_segments; }
    // Goes on for `more` segments.
    void extend(qint64 more) { m_segments += more; }
    qint64 made() const { return m_made; }
    quint64 lastSeq() const { return m_seq; }

    std::vector<Record> nextBatch()
    {
        std::vector<Record> batch;
        batch.reserve(BatchRecords + 8);
        if (m_seq == 0)
            for (const Who &w : m_who)
                batch.push_back(Record::joined(++m_seq, w.id));
        while (!done() && batch.size() < std::size_t(BatchRecords)) {
            Who &w = m_who[std::size_t(m_made % Participants)];
            const qint64 s = m_made / Participants;
            // Screen pixels in twips (15 a pixel), as the toolkit reports them.
            const float x = float(15 * ((s * 3 + w.id.size() * 97) % 1300));
            const float y = float(15 * ((s * 2 + qint64(w.id.at(1).unicode()) * 61) % 1300));
            const bool start = s % 40 == 0;
            const float px = start ? x : w.lastX;
            const float py = start ? y : w.lastY;
            batch.push_back(Record::set(++m_seq, w.id, w.oldx, Value(px)));
            batch.push_back(Record::set(++m_seq, w.id, w.oldy, Value(py)));
            batch.push_back(Record::set(++m_seq, w.id, w.newx, Value(x)));
            batch.push_back(Record::set(++m_seq, w.id, w.newy, Value(y)));
            batch.push_back(Record::notify(++m_seq, w.id, QStringLiteral("/shdictcanvas/change"),
                Value(qint16(start ? 2 : 1)), Retention::History));
            batch.push_back(Record::set(++m_seq, w.id, w.mousex, Value(x)));
            batch.push_back(Record::set(++m_seq, w.id, w.mousey, Value(y)));
            batch.push_back(Record::notify(++m_seq, w.id, QStringLiteral("/mouse/change"),
                Value(qint16(3)), Retention::Latest));
            if (s % 40 == 39)
                batch.push_back(Record::remove(++m_seq, w.id, w.stroke));
            if (s % 50 == 25) {
                // The participant scrolled: its viewport, announced.
                const qint32 v[4] = { qint32(s % 3000), qint32(s % 2000), 8295, 7935 };
                for (int i = 0; i < 4; ++i)
                    batch.push_back(Record::set(++m_seq, w.id, w.viewport[i], Value(v[i])));
                batch.push_back(Record::notify(++m_seq, w.id,
                    QStringLiteral("/shdictcanvas/change"), Value(qint16(4)), Retention::Latest));
            }
            if (s % 500 == 250) {
                batch.push_back(
                    Record::set(++m_seq, w.id, w.privacy, Value(qint16(s % 1000 > 500))));
                batch.push_back(Record::notify(++m_seq, w.id,
                    QStringLiteral("/shdictcanvas/change"), Value(qint16(5)), Retention::Latest));
            }
            if (s % 100 == 60)
                batch.push_back(Record::notify(++m_seq, w.id, QStringLiteral("/newoverview"),
                    Value(qint16(7)), Retention::Transient));
            w.lastX = x;
            w.lastY = y;
            ++m_made;
        }
        return batch;
    }

private:
    struct Who
    {
        QString id, oldx, oldy, newx, newy, mousex, mousey, stroke, privacy;
        std::array<QString, 4> viewport;
        float lastX = 0, lastY = 0;
    };
    std::vector<Who> m_who;
    qint64 m_segments;
    qint64 m_made = 0;
    quint64 m_seq = 0;
};

struct Run
{
    double appendSeconds = 0;
    double recordsPerSecond = 0;
    double bytesBefore = 0; // per segment, before compaction
    double bytesAfter = 0; // per segment, after compaction
    double compactSeconds = 0;
    double waitMaxUs = 0; // the longest append or poll call while compaction ran
    double waitMedianUs = 0;
    qint64 callsDuring = 0;
    double readSeconds = 0;
    qint64 recordsRead = 0;
    std::vector<double> appendCallUs;
};

double seconds(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// Appends a batch, timing the call.
double timedAppend(JournalStore &store, std::vector<Record> batch)
{
    QElapsedTimer call;
    call.start();
    const AppendResult result = store.append(std::move(batch));
    const double us = double(call.nsecsElapsed()) / 1e3;
    if (!result.stored()) {
        std::fprintf(stderr, "append failed: %s\n", qPrintable(result.message));
        std::exit(1);
    }
    return us;
}

// `compactedSize` gives the size of the compacted journal alone when called
// from `done` (before the appends made meanwhile are counted in).
Run measure(JournalStore &store, qint64 segments, const std::function<qint64()> &size,
    const std::function<qint64(qint64 sizeAtCompact, qint64 sizeBeforeLastCall)> &compactedSize)
{
    Run run;
    Session session(segments);
    qint64 records = 0;
    QElapsedTimer total;
    total.start();
    while (!session.done()) {
        std::vector<Record> batch = session.nextBatch();
        records += qint64(batch.size());
        run.appendCallUs.push_back(timedAppend(store, std::move(batch)));
    }
    if (!store.sync()) {
        std::fprintf(stderr, "sync failed\n");
        std::exit(1);
    }
    run.appendSeconds = seconds(total);
    run.recordsPerSecond = double(records) / run.appendSeconds;
    run.bytesBefore = double(size()) / double(segments);

    // Compaction while the session goes on at a drawing session's pace (a
    // batch of 64 records a millisecond, eight busy participants' worth):
    // the caller's appends never wait for it.
    const qint64 atCompact = store.byteSize();
    qint64 beforeCall = atCompact;
    std::atomic<int> outcome = -1;
    std::atomic<qint64> compacted = 0;
    QElapsedTimer compacting;
    compacting.start();
    store.compact(session.lastSeq(), [&](bool ok) {
        compacted = compactedSize(atCompact, beforeCall);
        run.compactSeconds = seconds(compacting);
        outcome = ok ? 1 : 0;
    });
    std::vector<double> during;
    while (outcome.load() < 0) {
        session.extend(1);
        std::vector<Record> batch = session.nextBatch();
        beforeCall = store.byteSize();
        during.push_back(timedAppend(store, std::move(batch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        beforeCall = store.byteSize();
        // The swap, when it comes here, is the caller's time too.
        QElapsedTimer poll;
        poll.start();
        store.poll();
        during.push_back(double(poll.nsecsElapsed()) / 1e3);
    }
    if (outcome.load() != 1) {
        std::fprintf(stderr, "compaction failed\n");
        std::exit(1);
    }
    const bench::Summary wait = bench::summarize(during, "appends during compaction");
    run.waitMaxUs = wait.max;
    run.waitMedianUs = wait.median;
    run.callsDuring = qint64(wait.count);
    store.sync();
    run.bytesAfter = double(compacted.load()) / double(segments);
    segments = session.made();

    // A joiner's catch-up: every block from the beginning, decoded.
    QElapsedTimer reading;
    reading.start();
    auto blocks = store.readBlocks(0);
    EncodedBlock block;
    BlockDecoder decoder;
    Record r;
    qint64 history = 0;
    QString error;
    while (error.isEmpty() && blocks->next(block)) {
        // Each block alone, as a client decodes a history frame.
        decoder.reset();
        const char *pos = block.bytes.constData();
        const char *end = pos + block.bytes.size();
        for (bool more = true; more;) {
            switch (decoder.decode(pos, end, r)) {
            case BlockDecoder::Result::Record:
                ++run.recordsRead;
                history += r.kind == RecordKind::Notify && r.retention == Retention::History;
                break;
            case BlockDecoder::Result::End:
                more = false;
                break;
            case BlockDecoder::Result::Malformed:
                error = decoder.error();
                more = false;
                break;
            }
        }
    }
    run.readSeconds = seconds(reading);
    if (error.isEmpty())
        error = blocks->error();
    if (!error.isEmpty() || history != segments) {
        std::fprintf(stderr, "read back %lld notifications of the history of %lld: %s\n",
            (long long)history, (long long)segments, qPrintable(error));
        std::exit(1);
    }
    return run;
}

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
    const auto waitMax = figure([](const Run &r) { return r.waitMaxUs / 1e3; }, "wait max");
    const auto waitMedian
        = figure([](const Run &r) { return r.waitMedianUs / 1e3; }, "wait median");
    const auto readS = figure([](const Run &r) { return r.readSeconds; }, "read back");
    std::printf("  append                  %s M records/s  (%s s)\n",
        bench::format(rate, 2).c_str(), bench::format(appendS, 3).c_str());
    std::vector<double> calls;
    for (const Run &r : runs)
        calls.insert(calls.end(), r.appendCallUs.begin(), r.appendCallUs.end());
    const bench::Summary call = bench::summarize(calls, "append calls");
    std::printf(
        "  one append call of %d   median %.1f us, p99 %.1f us, max %.1f us (%zu samples)\n",
        BatchRecords, call.median, call.p99, call.max, call.count);
    std::printf("  bytes/segment before    %s\n", bench::format(before, 2).c_str());
    std::printf("  bytes/segment after     %s  (compaction)\n", bench::format(after, 2).c_str());
    std::printf("  compaction (off-thread) %s s\n", bench::format(compactS, 3).c_str());
    std::printf("  a call meanwhile        longest %s ms, median %s ms  (%lld append and poll "
                "calls in the first repetition, an append a millisecond)\n",
        bench::format(waitMax, 3).c_str(), bench::format(waitMedian, 3).c_str(),
        (long long)runs.front().callsDuring);
    std::printf("  joiner's read           %s s  (readBlocks + decode, %lld records)\n",
        bench::format(readS, 3).c_str(), (long long)runs.front().recordsRead);
    if (shortMode) {
        // A short run shows that the benchmark works; its few samples judge nothing.
        std::printf("  (short run: too few samples to judge the goals)\n");
        return;
    }
    judge("bytes per segment after compaction (max)", after.max, 40, "bytes");
    judge("a joiner's read of the whole history (max)", readS.max, 2.0, "s");
}

} // namespace

int main(int argc, char **argv)
{
    const bool shortMode = bench::shortMode(argc, argv);
    qint64 segments = shortMode ? 20000 : 1000000;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            segments = std::atoll(argv[i]);
    const int repetitions = shortMode ? 1 : 3;
    std::printf("journal benchmark: %lld stroke segments from %d participants, each followed by "
                "a pointer move (8 records), a stroke end every 40, a viewport every 50, the "
                "overview's code 7 every 100, privacy every 500; batches of %d records%s\n",
        (long long)segments, Participants, BatchRecords, shortMode ? " (short mode)" : "");

    std::vector<Run> memoryRuns;
    for (int rep = 0; rep < repetitions; ++rep) {
        MemoryJournalStore store;
        // In `done`, on the store's thread right after the swap: the
        // appends made meanwhile up to that call are in, the one that
        // polled (if an append did) not yet.
        memoryRuns.push_back(measure(
            store, segments, [&] { return store.byteSize(); },
            [&](qint64 atCompact, qint64 beforeCall) {
                return store.byteSize() - (beforeCall - atCompact);
            }));
    }
    report("memory", memoryRuns, segments, shortMode);

    for (FsyncPolicy policy : { FsyncPolicy::No, FsyncPolicy::EverySecond }) {
        std::vector<Run> fileRuns;
        for (int rep = 0; rep < repetitions; ++rep) {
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
            // In `done`, on the writer thread right after the rename: the
            // appends made meanwhile are still queued behind it.
            fileRuns.push_back(measure(
                *store, segments, [&] { return QFileInfo(path).size(); },
                [&](qint64, qint64) { return QFileInfo(path).size(); }));
        }
        report(policy == FsyncPolicy::No ? "file (fsync no; read back from the page cache)"
                                         : "file (fsync everysec; read back from the page cache)",
            fileRuns, segments, shortMode);
    }
    return 0;
}
