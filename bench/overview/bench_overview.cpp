// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// What the overview costs while a crowd draws: the time spent handling each
// received stroke segment and pointer move, and the memory held per
// participant. The dictionary server runs in another process, and so do the
// participants, so that this process holds nothing but the overview.
//
//   bench_overview [--short] [--rounds R] [--interval-ms I] [--repeat N] [--counts 1,8,...]
//
// --counts measures only the numbers of participants given (1,8,32,128,254
// by default), for instance to profile one of them.
// --short (or VISTREL_BENCH_SHORT=1) runs 20 rounds once and judges nothing:
// it shows that the benchmark still runs. A full run repeats everything 3
// times and judges the goal on every repetition.
//
// Internal modes, started by the benchmark itself:
//   bench_overview --serve PORT
//   bench_overview --participants N --drawing D --port PORT --name NAME --picture FILE --rounds R --interval-ms
//   I

#include "BenchStats.h"
#include "toolkit/Elements.h"
#include "vistrelkit/Vistrel.h"
#include "vosk/DictionaryServer.h"
#include "vosk/SharedDictionary.h"
#include "workspace/Protocol.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <malloc.h>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The overview, with its notification handling timed from outside.

class TimedVistrel : public Vistrel
{
public:
    std::vector<double> segmentMicros;
    std::vector<double> pointerMicros;
    std::vector<double> joinMicros;
    // The same updates in this thread's CPU time: what the overview itself
    // spent, without the time the thread waited for a CPU on a busy machine.
    std::vector<double> segmentCpuMicros;
    std::vector<double> pointerCpuMicros;

    void OnNotify(vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value,
        const QString &Who) override
    {
        // The CPU clock is read outside the wall-clock window: it is a system
        // call, and the wall-clock figure should not carry it.
        const double cpuStart = threadCpuMicros();
        const auto start = std::chrono::steady_clock::now();
        Vistrel::OnNotify(ShDict, Key, Value, Who);
        const double micros
            = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count();
        const double cpuMicros = threadCpuMicros() - cpuStart;
        switch (Value.toInt16()) {
        case workspace::StrokeSegment:
        case workspace::StrokeStart:
            segmentMicros.push_back(micros);
            segmentCpuMicros.push_back(cpuMicros);
            break;
        case workspace::PointerMoved:
            pointerMicros.push_back(micros);
            pointerCpuMicros.push_back(cpuMicros);
            break;
        case workspace::ParticipantState:
            joinMicros.push_back(micros);
            break;
        default:
            break;
        }
    }

private:
    static double threadCpuMicros()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
    }
};

qint64 heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Runs the event loop until `condition` holds or `timeoutMs` have passed.
// The loop sleeps while nothing happens, as a program's does: updates reach
// the overview in a thread that waits for them, not in one that spins and
// keeps a processor busy beside the crowd and the server.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return true;
    bool met = false;
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            met = true;
            loop.quit();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    check.start();
    deadline.start(timeoutMs);
    loop.exec();
    return met;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// ---------------------------------------------------------------------------
// --serve: a dictionary server of our own, when the server program is not built.

int serve(quint16 port)
{
    vosk::DictionaryServer server;
    server.listen(QHostAddress::LocalHost, port);
    std::printf("listening on 127.0.0.1:%u\n", unsigned(server.port()));
    std::fflush(stdout);
    // Runs until the benchmark closes our input.
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
    return 0;
}

// ---------------------------------------------------------------------------
// --participants: N canvases played through plain connections. They publish
// their state, wait for "go" on their input, then each draws a stroke and
// moves its pointer every interval, as a canvas does on a mouse move.

class Crowd : public QObject
{
public:
    Crowd(int count, int drawing, quint16 port, const QString &name, const QString &picture,
        int rounds, int intervalMs)
        : m_rounds(rounds)
        , m_drawing(std::min(count, drawing))
    {
        for (int i = 0; i < count; ++i) {
            auto dict = std::make_unique<vosk::SharedDictionary>();
            dict->Open(name, vosk::Value(QStringLiteral("127.0.0.1:%1").arg(port)));
            dict->Activate();
            publish(*dict, i, picture);
            m_dicts.push_back(std::move(dict));
        }
        std::printf("joined\n");
        std::fflush(stdout);

        m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_input, &QSocketNotifier::activated, this, [this] {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                QCoreApplication::exit(1);
                return;
            }
            m_input->setEnabled(false);
            m_timer.start();
        });
        m_timer.setInterval(intervalMs);
        connect(&m_timer, &QTimer::timeout, this, [this] { step(); });
    }

private:
    static void publish(vosk::SharedDictionary &dict, int index, const QString &picture)
    {
        const QString who = dict.Identity();
        using namespace workspace;
        dict.setItem(key(PicturePrefix, who, FilenameField), picture);
        dict.setItem(key(CanvasPrefix, who, ColourField), qint16(index % 4));
        dict.setItem(key(LocationPrefix, who, XField), qint32((index % 8) * 1500));
        dict.setItem(key(LocationPrefix, who, YField), qint32((index / 8) * 1500));
        dict.setItem(key(LocationPrefix, who, WidthField), qint32(8295));
        dict.setItem(key(LocationPrefix, who, HeightField), qint32(7935));
        dict.setItem(key(PrivacyPrefix, who, ValueField), qint16(index % 4));
        dict.setItem(key(CanvasPrefix, who, NewXField), float((index % 8) * 2000));
        dict.setItem(key(CanvasPrefix, who, NewYField), float((index / 8) * 4000));
        dict.Notify(CanvasChangeKey, qint16(ParticipantState));
    }

    void step()
    {
        using namespace workspace;
        for (size_t i = 0; i < size_t(m_drawing); ++i) {
            vosk::SharedDictionary &dict = *m_dicts[i];
            const QString who = dict.Identity();
            const float x = float((i % 8) * 2000 + (m_round % 100) * 10);
            const float y = float((i / 8) * 4000 + (m_round % 37) * 20);
            dict.setItem(
                key(CanvasPrefix, who, OldXField), dict.Item(key(CanvasPrefix, who, NewXField)));
            dict.setItem(
                key(CanvasPrefix, who, OldYField), dict.Item(key(CanvasPrefix, who, NewYField)));
            dict.setItem(key(CanvasPrefix, who, NewXField), x);
            dict.setItem(key(CanvasPrefix, who, NewYField), y);
            dict.Notify(CanvasChangeKey, qint16(StrokeSegment));
            dict.setItem(key(MousePrefix, who, XField), x);
            dict.setItem(key(MousePrefix, who, YField), y);
            dict.Notify(MouseChangeKey, qint16(PointerMoved));
        }
        if (++m_round == m_rounds) {
            m_timer.stop();
            // Closing drops what has not left yet: wait, bounded, until the
            // server has sequenced every update of the last rounds.
            waitFor(
                [this] {
                    return std::all_of(m_dicts.begin(), m_dicts.end(),
                        [](const auto &dict) { return dict->pendingOperations() == 0; });
                },
                10000);
            for (auto &dict : m_dicts)
                dict->Close();
            std::printf("done\n");
            std::fflush(stdout);
            QCoreApplication::quit();
        }
    }

    std::vector<std::unique_ptr<vosk::SharedDictionary>> m_dicts;
    QSocketNotifier *m_input = nullptr;
    QTimer m_timer;
    int m_rounds;
    int m_drawing;
    int m_round = 0;
};

// ---------------------------------------------------------------------------
// The benchmark.

struct Figures
{
    int participants = 0;
    int drawing = 0;
    int rounds = 0;
    int intervalMs = 0;
    // Updates sent to the overview: every drawing participant's segments,
    // and as many pointer moves.
    qint64 expected = 0;
    bench::Summary segment;
    bench::Summary pointer;
    bench::Summary segmentCpu;
    bench::Summary pointerCpu;
    bench::Summary join;
    double heapPerParticipant = 0;
    double rssPerParticipant = 0;
    qint64 lostSegments() const { return expected - qint64(segment.count); }
    qint64 lostPointers() const { return expected - qint64(pointer.count); }
};

// How a crowd of `count` draws. Every participant of the crowd holds a
// replica of everyone's keys, so what the server sends out grows with the
// square of the crowd: all 32 drawing every 10 ms already asks for 0.8
// million frames a second, which a busy machine does not deliver. From 8
// participants on, 8 of them draw and the pace slows with the crowd so that
// the server's fan-out stays what it is with 8; the others are registered
// and shown, and idle. Fewer rounds for large crowds keep every row within
// seconds; each row still has at least 800 segments.
struct Pace
{
    int drawing;
    int rounds;
    int intervalMs;
};

Pace paceFor(int count, int rounds, int intervalMs)
{
    constexpr int MaxDrawing = 8;
    if (count <= MaxDrawing)
        return { count, rounds, intervalMs };
    const int slower = (count + MaxDrawing - 1) / MaxDrawing;
    return { MaxDrawing, std::max(std::min(rounds, 100), rounds / slower), intervalMs * slower };
}

bool startChild(QProcess &process, const QStringList &arguments, const QByteArray &readyWord)
{
    // The server's log of joins and leaves would drown the table.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(arguments.first(), arguments.mid(1));
    if (!process.waitForStarted(10000))
        return false;
    return waitFor(
        [&] { return process.canReadLine() && process.readLine().contains(readyWord); }, 20000);
}

// Nothing when the crowd did not start or not everyone registered, said on stderr.
std::optional<Figures> measure(int count, int repetition, quint16 port, const QString &picture,
    int rounds, int intervalMs)
{
    const Pace pace = paceFor(count, rounds, intervalMs);
    Figures figures;
    figures.participants = count;
    figures.drawing = pace.drawing;
    figures.rounds = pace.rounds;
    figures.intervalMs = pace.intervalMs;
    const QString name = QStringLiteral("bench-overview-%1-%2").arg(count).arg(repetition);

    TimedVistrel overview;
    overview.InitProperties();
    overview.setPlacement(0, 0, 5000, 5000);
    overview.show();
    overview.setScaleX(4.0);
    overview.setScaleY(4.0);
    overview.setClientORServer(QStringLiteral("Client"));
    overview.setDictionaryName(name);
    overview.setDictionaryLocation(QStringLiteral("127.0.0.1:%1").arg(port));
    overview.ConnectToDictionary();
    waitFor([] { return false; }, 200);

    malloc_trim(0);
    const qint64 heapBefore = heapBytes();
    const qint64 rssBefore = residentBytes();

    QProcess crowd;
    const QStringList arguments { QCoreApplication::applicationFilePath(),
        QStringLiteral("--participants"), QString::number(count), QStringLiteral("--drawing"),
        QString::number(pace.drawing), QStringLiteral("--port"), QString::number(port),
        QStringLiteral("--name"), name, QStringLiteral("--picture"), picture,
        QStringLiteral("--rounds"), QString::number(pace.rounds), QStringLiteral("--interval-ms"),
        QString::number(pace.intervalMs) };
    if (!startChild(crowd, arguments, "joined")) {
        std::fprintf(stderr, "the participants did not start\n");
        return std::nullopt;
    }
    if (!waitFor([&] { return overview.personCount() == count; }, 20000 + count * 200)) {
        std::fprintf(
            stderr, "only %d of %d participants registered\n", int(overview.personCount()), count);
        return std::nullopt;
    }
    waitFor([] { return false; }, 300);
    figures.heapPerParticipant = double(heapBytes() - heapBefore) / count;
    figures.rssPerParticipant = double(residentBytes() - rssBefore) / count;

    crowd.write("go\n");
    const qint64 expected = qint64(pace.drawing) * pace.rounds;
    waitFor(
        [&] {
            return qint64(overview.segmentMicros.size()) >= expected
                && qint64(overview.pointerMicros.size()) >= expected;
        },
        60000 + pace.rounds * pace.intervalMs * 2);
    crowd.waitForFinished(10000);
    overview.CloseConnection();

    const std::string crowdSize = std::to_string(count) + " participants";
    figures.expected = expected;
    figures.segment = bench::summarize(overview.segmentMicros, (crowdSize + ", segments").c_str());
    figures.pointer = bench::summarize(overview.pointerMicros, (crowdSize + ", pointers").c_str());
    figures.segmentCpu
        = bench::summarize(overview.segmentCpuMicros, (crowdSize + ", segments, CPU").c_str());
    figures.pointerCpu
        = bench::summarize(overview.pointerCpuMicros, (crowdSize + ", pointers, CPU").c_str());
    figures.join = bench::summarize(overview.joinMicros, (crowdSize + ", joins").c_str());
    return figures;
}

int runBenchmark(int rounds, int intervalMs, int repetitions, bool quick, std::vector<int> counts)
{
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("person.png"));
    QImage image(49, 49, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    image.save(picture);

    // The server in another process: the server program when it is built,
    // else a copy of this benchmark.
    const quint16 port = freePort();
    QProcess server;
    QStringList serverArguments;
#ifdef VOSKDICTD_PATH
    if (QFile::exists(QStringLiteral(VOSKDICTD_PATH)))
        serverArguments = { QStringLiteral(VOSKDICTD_PATH), QStringLiteral("--port"),
            QString::number(port), QStringLiteral("--bind"), QStringLiteral("127.0.0.1") };
#endif
    const bool ownServer = serverArguments.isEmpty();
    if (ownServer)
        serverArguments = { QCoreApplication::applicationFilePath(), QStringLiteral("--serve"),
            QString::number(port) };
    if (!startChild(server, serverArguments, "listening")) {
        std::fprintf(stderr, "the dictionary server did not start\n");
        return 1;
    }

    std::printf("Overview cost per update, measured around its notification handling%s\n",
        quick ? " (short run)" : "");
    std::printf("server: %s on 127.0.0.1:%u; each drawing participant sends a segment and a "
                "pointer move every interval; %d repetition(s)\n",
        ownServer ? "in-process copy of this benchmark" : "voskdictd", unsigned(port),
        repetitions);
    std::printf("each percentile is taken over the updates counted beside it; \"lost\" are "
                "updates sent that never reached the overview; \"cpu\" is the overview "
                "thread's own CPU time for the same updates\n\n");
    std::printf("%5s %12s %4s %5s | %8s %6s %9s %9s %9s | %8s %6s %9s %9s %9s | %5s %9s | %14s "
                "%14s\n",
        "rep", "participants", "draw", "ms", "segments", "lost", "median us", "p99 us",
        "cpu p99", "pointers", "lost", "median us", "p99 us", "cpu p99", "joins", "median us",
        "heap B/person", "RSS B/person");
    constexpr double GoalMicros = 50;
    // The large crowds take half a minute each: a short run leaves them out.
    if (counts.empty())
        counts = quick ? std::vector<int> { 1, 8, 32 } : std::vector<int> { 1, 8, 32, 128, 254 };
    std::vector<std::vector<Figures>> byCount(counts.size());
    qint64 lost = 0;
    for (int rep = 1; rep <= repetitions; ++rep) {
        for (size_t c = 0; c < counts.size(); ++c) {
            const std::optional<Figures> f
                = measure(counts[c], rep, port, picture, rounds, intervalMs);
            if (!f) {
                std::fprintf(stderr, "benchmark failed with %d participants\n", counts[c]);
                return 1;
            }
            std::printf("%5d %12d %4d %5d | %8zu %6lld %9.1f %9.1f %9.1f | %8zu %6lld %9.1f %9.1f "
                        "%9.1f | %5zu %9.1f | %14.0f %14.0f\n",
                rep, f->participants, f->drawing, f->intervalMs, f->segment.count,
                static_cast<long long>(f->lostSegments()), f->segment.median, f->segment.p99,
                f->segmentCpu.p99, f->pointer.count, static_cast<long long>(f->lostPointers()),
                f->pointer.median, f->pointer.p99, f->pointerCpu.p99, f->join.count,
                f->join.median, f->heapPerParticipant, f->rssPerParticipant);
            std::fflush(stdout);
            lost += f->lostSegments() + f->lostPointers();
            byCount[c].push_back(*f);
        }
    }

    server.closeWriteChannel();
    server.terminate();
    server.waitForFinished(5000);

    // An update that never arrived is a fault, not a slow figure.
    if (lost > 0) {
        std::fprintf(stderr, "benchmark failed: %lld updates never reached the overview\n",
            static_cast<long long>(lost));
        return 1;
    }

    // Every figure over the repetitions: min / median / max.
    std::printf("\nover %d repetition(s), min / median / max:\n", repetitions);
    std::printf("%12s | %-26s %-26s %-26s | %-26s %-26s %-26s | %-26s\n", "participants",
        "segment median us", "segment p99 us", "segment cpu p99 us", "pointer median us",
        "pointer p99 us", "pointer cpu p99 us", "join median us");
    const auto spreadOf = [](const std::vector<Figures> &runs, auto field, const char *what) {
        std::vector<double> values;
        for (const Figures &f : runs)
            values.push_back(field(f));
        return bench::format(bench::spread(values, what), 1);
    };
    bool met = true;
    double worstP99 = 0;
    for (size_t c = 0; c < counts.size(); ++c) {
        const std::vector<Figures> &runs = byCount[c];
        std::printf("%12d | %-26s %-26s %-26s | %-26s %-26s %-26s | %-26s\n", counts[c],
            spreadOf(runs, [](const Figures &f) { return f.segment.median; }, "segment median")
                .c_str(),
            spreadOf(runs, [](const Figures &f) { return f.segment.p99; }, "segment p99").c_str(),
            spreadOf(runs, [](const Figures &f) { return f.segmentCpu.p99; }, "segment cpu")
                .c_str(),
            spreadOf(runs, [](const Figures &f) { return f.pointer.median; }, "pointer median")
                .c_str(),
            spreadOf(runs, [](const Figures &f) { return f.pointer.p99; }, "pointer p99").c_str(),
            spreadOf(runs, [](const Figures &f) { return f.pointerCpu.p99; }, "pointer cpu")
                .c_str(),
            spreadOf(runs, [](const Figures &f) { return f.join.median; }, "join median")
                .c_str());
        for (const Figures &f : runs) {
            worstP99 = std::max({ worstP99, f.segment.p99, f.pointer.p99 });
            met = met && f.segment.p99 < GoalMicros && f.pointer.p99 < GoalMicros;
        }
    }
    if (quick) {
        std::printf("\n(short run: too few samples to judge the goal)\n");
        return 0;
    }
    std::printf("\ngoal: a segment or pointer update under %.0f us (p99) at the overview, whatever "
                "the number of participants, in every run: %s (worst p99 %.1f us, %.1f us "
                "slack)\n",
        GoalMicros, met ? "met" : "MISSED", worstP99, GoalMicros - worstP99);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QCommandLineParser parser;
    const QCommandLineOption serveOption(
        QStringLiteral("serve"), QStringLiteral("Run a server."), QStringLiteral("port"));
    const QCommandLineOption participantsOption(
        QStringLiteral("participants"), QStringLiteral("Play participants."), QStringLiteral("n"));
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("Server port."), QStringLiteral("port"));
    const QCommandLineOption nameOption(
        QStringLiteral("name"), QStringLiteral("Instance."), QStringLiteral("name"));
    const QCommandLineOption pictureOption(
        QStringLiteral("picture"), QStringLiteral("Picture file."), QStringLiteral("file"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
        QStringLiteral("Moves per participant."), QStringLiteral("r"), QStringLiteral("300"));
    const QCommandLineOption intervalOption(QStringLiteral("interval-ms"),
        QStringLiteral("Time between moves."), QStringLiteral("ms"), QStringLiteral("10"));
    const QCommandLineOption drawingOption(QStringLiteral("drawing"),
        QStringLiteral("How many of the participants draw."), QStringLiteral("n"),
        QStringLiteral("1000000"));
    const QCommandLineOption repeatOption(QStringLiteral("repeat"),
        QStringLiteral("Repetitions of the whole measurement."), QStringLiteral("n"),
        QStringLiteral("3"));
    const QCommandLineOption shortOption(
        QStringLiteral("short"), QStringLiteral("Run briefly, judging nothing."));
    const QCommandLineOption countsOption(QStringLiteral("counts"),
        QStringLiteral("Numbers of participants to measure, separated by commas."),
        QStringLiteral("list"));
    parser.addOptions({ countsOption, serveOption, participantsOption, portOption, nameOption,
        pictureOption, roundsOption, intervalOption, drawingOption, repeatOption, shortOption });
    parser.addHelpOption();
    parser.process(app);

    const bool quick = bench::shortMode(argc, argv);
    const int rounds
        = quick && !parser.isSet(roundsOption) ? 20 : parser.value(roundsOption).toInt();
    const int intervalMs = parser.value(intervalOption).toInt();
    if (parser.isSet(serveOption))
        return serve(quint16(parser.value(serveOption).toUInt()));
    if (parser.isSet(participantsOption)) {
        Crowd crowd(parser.value(participantsOption).toInt(), parser.value(drawingOption).toInt(),
            quint16(parser.value(portOption).toUInt()), parser.value(nameOption),
            parser.value(pictureOption), rounds, intervalMs);
        return app.exec();
    }
    const int repetitions
        = quick && !parser.isSet(repeatOption) ? 1 : std::max(1, parser.value(repeatOption).toInt());
    std::vector<int> counts;
    for (const QString &count : parser.value(countsOption).split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = count.toInt(&ok);
        if (!ok || n < 1) {
            std::fprintf(stderr, "--counts: \"%s\" is not a number of participants\n",
                qUtf8Printable(count));
            return 2;
        }
        counts.push_back(n);
    }
    return runBenchmark(rounds, intervalMs, repetitions, quick, counts);
}
