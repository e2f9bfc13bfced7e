// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Prints what a join costs once a workspace has a long history: the time a
// joiner takes to receive it all (welcome to history end), and the pauses a
// participant already connected sees meanwhile, as the round trip of its own
// writes (each sent once the previous one is back). Nothing is judged.
//
//   bench_catchup [--segments N] [--short]   (default 1000000; --short: 100000)

#include "WirePeer.h"
#include "vosk/DictionaryServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vosk;
using wire::Message;
using wire::MessageType;

namespace {

using Peer = bench::WirePeer;

// A stroke segment as the canvas draws one: its point, then the notification.
QByteArray segment(const QString &x, const QString &y, int i)
{
    const Value args[4] = { qint32(1), qint32(0), qint32(-1), Value() };
    // The two coordinates repeat after 4000 and 3000 segments, so the dictionary keeps two keys
    // however long the run is. It is the notification, marked for the history, that makes the
    // workspace's past grow with each segment.
    return wire::encodeSet(x, qint32(i % 4000)) + wire::encodeSet(y, qint32(i % 3000))
        + wire::encodeNotify(QStringLiteral("/shdictcanvas/change"), qint16(6), args,
            Retention::History);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // With 100 samples, 0.99 picks index 99, the largest; 1.0 would give index 100 and is held to
    // the last one. For an even count, 0.5 takes the upper of the two middle values.
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Round trips of the writer's own sets, until `stop`.
std::vector<double> roundTrips(Peer &writer, const std::atomic<bool> &stop, int &counter)
{
    std::vector<double> ms;
    QElapsedTimer clock;
    // The flag is looked at between round trips, so one already under way is completed and
    // recorded.
    while (!stop.load()) {
        // The counter belongs to the caller and runs on across calls, so a value is not reused and
        // a broadcast can be matched to the very write that caused it.
        const qint32 value = qint32(++counter);
        clock.start();
        writer.send(wire::encodeSet(QStringLiteral("/probe"), value));
        writer.readUntil([&](const Message &m) {
            return m.type == MessageType::SetBroadcast && m.value == Value(value);
        });
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return ms;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption segmentsOption(
        QStringLiteral("segments"), QStringLiteral("Stroke segments in the history."),
        QStringLiteral("N"), QStringLiteral("1000000"));
    const QCommandLineOption shortOption(QStringLiteral("short"),
        QStringLiteral("A brief run: 100000 segments unless --segments says otherwise."));
    parser.addOption(segmentsOption);
    parser.addOption(shortOption);
    parser.addHelpOption();
    parser.process(app);
    // An explicit --segments wins over --short, which otherwise replaces the default of a million.
    const int segments = parser.isSet(shortOption) && !parser.isSet(segmentsOption)
        ? 100000
        : parser.value(segmentsOption).toInt();
    // Text that is not a number converts to 0 and is turned away here as well.
    if (segments <= 0) {
        std::fprintf(stderr, "bench_catchup: --segments needs a positive number\n");
        return 2;
    }

    DictionaryServer server;
    server.setLogger([](const QString &) {});
    // Port 0 lets the system choose a free one, which is read back below. No event loop runs in
    // this function, so the server has to make progress by itself while the peers block.
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.port();

    Peer writer(port);
    const QString who = writer.join(QStringLiteral("ShDict"));
    const QString x = QStringLiteral("/location/%1/x").arg(who);
    const QString y = QStringLiteral("/location/%1/y").arg(who);
    QElapsedTimer fill;
    fill.start();
    for (int done = 0; done < segments;) {
        QByteArray batch;
        // 12000 segments go out as batches of 5000, 5000 and 2000.
        const int n = std::min(5000, segments - done);
        for (int i = 0; i < n; ++i)
            batch += segment(x, y, done + i);
        done += n;
        // The marker follows its batch on the same connection. Waiting for its broadcast holds
        // back the next batch until the server has worked through this one, and the fill time
        // therefore includes the server's work.
        writer.send(batch + wire::encodeSet(QStringLiteral("/fill"), qint32(done)));
        writer.readUntil([&](const Message &m) {
            return m.type == MessageType::SetBroadcast && m.value == Value(qint32(done));
        });
    }
    std::printf("history: %d segments written in %.1f s; server accounts %.1f MiB\n", segments,
        double(fill.elapsed()) / 1000, double(server.accountedBytes()) / (1 << 20));

    int counter = 0;
    std::atomic<bool> stop { false };
    std::vector<double> quiet;
    {
        // The writer peer is used by one thread at a time: the main thread leaves it alone until
        // the join. The same goes for `quiet`, which is assigned when the thread ends.
        std::thread t([&] { quiet = roundTrips(writer, stop, counter); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
        t.join();
    }

    // Must be cleared before the probe starts, or its loop would end without a sample.
    stop = false;
    std::vector<double> during;
    std::thread probe([&] { during = roundTrips(writer, stop, counter); });
    Peer joiner(port);
    QElapsedTimer join;
    // The clock starts once the joiner object has been made for the port, so the figure runs from
    // the hello and not from its construction.
    join.start();
    qint64 welcomeMs = -1;
    joiner.send(wire::encodeHello(QStringLiteral("ShDict"), 0, 0));
    joiner.readUntil([&](const Message &m) {
        // The snapshot's end is noted on the way and does not stop the reading; the end of the
        // history does. Without a snapshot end, -1 is printed.
        if (m.type == MessageType::SnapshotEnd)
            welcomeMs = join.elapsed();
        return m.type == MessageType::HistoryEnd;
    });
    const qint64 joinMs = join.elapsed();
    // The probe is stopped as soon as the joiner has everything, so that its samples cover the
    // catch-up and little else.
    stop = true;
    probe.join();

    // The floor of 0.001 s keeps the rate finite when the join takes less than a millisecond and
    // rounds to 0.
    std::printf("join: snapshot after %lld ms, history of %.1f MiB received after %lld ms "
                "(%.0f MiB/s)\n",
        qlonglong(welcomeMs), double(joiner.historyBytes) / (1 << 20), qlonglong(joinMs),
        double(joiner.historyBytes) / (1 << 20) / std::max(0.001, double(joinMs) / 1000));
    std::printf("writer's round trip, ms        median    p99    max   (n)\n");
    std::printf("  before the join              %6.2f %6.2f %6.2f  (%zu)\n",
        percentile(quiet, 0.5), percentile(quiet, 0.99), percentile(quiet, 1.0), quiet.size());
    std::printf("  while the joiner catches up  %6.2f %6.2f %6.2f  (%zu)\n",
        percentile(during, 0.5), percentile(during, 0.99), percentile(during, 1.0),
        during.size());
    return 0;
}
