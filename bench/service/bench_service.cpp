// Service benchmark: notification latency and delivered notifications per
// second, on our dictionary server (voskdictd) and, doing the same work, on
// redis-server, both in their own processes on loopback.
//
// Run without arguments. The same executable, started with --child, plays the
// participants that must live in another process than the one measuring.

#include "Participants.h"

#include "vosk/Error.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int PhaseTimeoutMs = 180000;
constexpr int WarmUpPings = 500;

void fail(const QString &message)
{
    std::fprintf(stderr, "bench_service: %s\n", qPrintable(message));
    std::exit(1);
}

// CPU time of every thread of a process so far, in ns.
qint64 processCpuNs(qint64 pid)
{
    qint64 total = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            total += stat.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

QString backendName(Backend backend)
{
    return backend == Backend::Ours ? QStringLiteral("ours") : QStringLiteral("redis");
}

// ---- child side -------------------------------------------------------------

// The child ends when the parent closes our stdin.
void quitAtEndOfInput()
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

void say(const QByteArray &line)
{
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

int runEcho(const Target &target)
{
    const std::unique_ptr<Echo> echo = makeEcho(target);
    echo->start();
    quitAtEndOfInput();
    say("ready");
    QCoreApplication::exec();
    echo->stop();
    return 0;
}

// Every subscriber has its own thread and its own connection.
int runSubscribers(const Target &target, int count)
{
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    int finished = 0;
    qint64 lastNs = 0;
    qint64 ownValues = 0;
    qint64 cpuAtReady = 0;
    for (int i = 0; i < count; ++i) {
        auto thread = std::make_unique<QThread>();
        thread->start();
        std::unique_ptr<Subscriber> subscriber = makeSubscriber(target);
        subscriber->moveToThread(thread.get());
        QObject::connect(
            subscriber.get(), &Subscriber::finished, qApp, [&, count](qint64 ns, qint64 own) {
                lastNs = std::max(lastNs, ns);
                ownValues += own;
                if (++finished == count)
                    say(QByteArray("done ") + QByteArray::number(lastNs) + ' '
                        + QByteArray::number(ownValues) + ' '
                        + QByteArray::number(processCpuNs(::getpid()) - cpuAtReady));
            });
        // On its own thread, where a failure would not reach main's handler.
        QMetaObject::invokeMethod(
            subscriber.get(),
            [s = subscriber.get()] {
                try {
                    s->start();
                } catch (const vosk::Error &error) {
                    fail(error.message());
                }
            },
            Qt::BlockingQueuedConnection);
        threads.push_back(std::move(thread));
        subscribers.push_back(std::move(subscriber));
    }
    quitAtEndOfInput();
    cpuAtReady = processCpuNs(::getpid());
    say("ready");
    QCoreApplication::exec();
    for (int i = 0; i < count; ++i) {
        QMetaObject::invokeMethod(
            subscribers[i].get(), &Subscriber::stop, Qt::BlockingQueuedConnection);
        threads[i]->quit();
        threads[i]->wait();
    }
    return 0;
}

// ---- parent side ------------------------------------------------------------

// A process that prints lines we wait for.
class Child
{
public:
    Child(const QString &program, const QStringList &arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Servers and participants go with us, however we end.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(program, arguments);
        if (!m_process.waitForStarted())
            fail(QStringLiteral("cannot start %1: %2").arg(program, m_process.errorString()));
    }
    ~Child() { finish(); }

    // Returns the first line matching `pattern`, handling events meanwhile.
    QRegularExpressionMatch waitForLine(
        const QRegularExpression &pattern, int timeoutMs = PhaseTimeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                const QRegularExpressionMatch match = pattern.match(line);
                if (match.hasMatch())
                    return match;
            }
            if (m_process.state() == QProcess::NotRunning)
                break;
            QEventLoop loop;
            QObject::connect(
                &m_process, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
            QObject::connect(&m_process, &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
            loop.exec();
        }
        fail(QStringLiteral("%1 did not say \"%2\"").arg(m_process.program(), pattern.pattern()));
        return {};
    }

    void finish()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }
    QProcess &process() { return m_process; }

    // For servers, which do not watch their input.
    void terminate()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

struct Servers
{
    std::unique_ptr<Child> ours;
    std::unique_ptr<Child> redis;
    quint16 ourPort = 0;
    quint16 redisPort = 0;
    QString redisVersion;
};

void startOurs(Servers &servers)
{
    servers.ours = std::make_unique<Child>(QStringLiteral(VOSKDICTD_PATH),
        QStringList { "--bind", "127.0.0.1", "--port", "0", "--quiet" });
    const auto match = servers.ours->waitForLine(
        QRegularExpression(QStringLiteral("^voskdictd: listening on 127\\.0\\.0\\.1:(\\d+)$")),
        10000);
    servers.ourPort = match.captured(1).toUShort();
}

bool startRedis(Servers &servers)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("redis-server"));
    if (program.isEmpty())
        return false;
    QProcess version;
    version.start(program, { "--version" });
    version.waitForFinished();
    // "Redis server v=7.0.15 sha=..." -> "7.0.15"
    servers.redisVersion
        = QString::fromUtf8(version.readAllStandardOutput()).section(' ', 2, 2).section('=', 1);
    servers.redisPort = freePort();
    servers.redis = std::make_unique<Child>(program,
        QStringList { "--port", QString::number(servers.redisPort), "--bind", "127.0.0.1", "--save",
            "", "--appendonly", "no" });
    servers.redis->waitForLine(
        QRegularExpression(QStringLiteral("Ready to accept connections")), 10000);
    return true;
}

QStringList childArguments(const Target &target, const QString &role)
{
    return { "--child", role, "--backend", backendName(target.backend), "--port",
        QString::number(target.port), "--instance", target.instance, "--expected",
        QString::number(target.expected) };
}

struct Latency
{
    double medianUs = 0;
    double p99Us = 0;
};

// Ping-pong between this process and an echo in a child process; one way is
// half the round trip.
Latency measureLatency(Target target, int samples)
{
    target.instance = QStringLiteral("bench-latency");
    Child echo(
        QCoreApplication::applicationFilePath(), childArguments(target, QStringLiteral("echo")));
    echo.waitForLine(QRegularExpression(QStringLiteral("^ready$")));

    const std::unique_ptr<Pinger> pinger = makePinger(target);
    pinger->start();
    std::vector<double> oneWayUs;
    oneWayUs.reserve(samples);
    QEventLoop loop;
    int sent = 0;
    qint64 sentAt = 0;
    QObject::connect(pinger.get(), &Pinger::pong, &loop, [&] {
        const qint64 now = nowNs();
        if (sent > WarmUpPings)
            oneWayUs.push_back((now - sentAt) / 2000.0);
        if (sent == WarmUpPings + samples) {
            loop.quit();
            return;
        }
        ++sent;
        sentAt = nowNs();
        pinger->ping();
    });
    QTimer::singleShot(PhaseTimeoutMs, &loop, [&] { fail(QStringLiteral("ping-pong timed out")); });
    sent = 1;
    sentAt = nowNs();
    pinger->ping();
    loop.exec();
    pinger->stop();

    std::sort(oneWayUs.begin(), oneWayUs.end());
    return { oneWayUs[oneWayUs.size() / 2],
        oneWayUs[std::min(oneWayUs.size() - 1, oneWayUs.size() * 99 / 100)] };
}

struct Throughput
{
    double deliveredPerSecond = 0;
    double ownValuesShare = 0;
    double writerMs = 0; // until the writer had sent every segment
    double lastMs = 0; // until the last subscriber had read the last segment
    // CPU time, µs: the writer's process and the server per segment, the
    // subscribers' process per delivered notification.
    double writerCpuUs = 0;
    double serverCpuUs = 0;
    double subscriberCpuUs = 0;
};

// The writer here, `count` subscribers in a child process.
Throughput measureThroughputOnce(
    Target target, qint64 serverPid, int count, int segments, int perTurn, int run)
{
    target.instance = QStringLiteral("bench-throughput-%1-%2").arg(count).arg(run);
    target.expected = segments;
    QStringList arguments = childArguments(target, QStringLiteral("subscribers"));
    arguments << "--subscribers" << QString::number(count);
    Child subscribers(QCoreApplication::applicationFilePath(), arguments);
    subscribers.waitForLine(QRegularExpression(QStringLiteral("^ready$")));

    const std::unique_ptr<Writer> writer = makeWriter(target);
    writer->start();
    const qint64 writerCpu = processCpuNs(QCoreApplication::applicationPid());
    const qint64 serverCpu = processCpuNs(serverPid);
    const qint64 startNs = nowNs();
    int written = 0;
    qint64 writerDoneNs = 0;
    // A few segments per turn of the event loop, as mouse moves come.
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] {
        const int end = std::min(segments, written + perTurn);
        for (; written < end; ++written)
            writer->writeSegment(written);
        writer->flush();
        if (written == segments) {
            turn.stop();
            writerDoneNs = nowNs();
        }
    });
    turn.start();
    const QRegularExpressionMatch done = subscribers.waitForLine(
        QRegularExpression(QStringLiteral("^done (\\d+) (\\d+) (\\d+)$")));
    const double writerCpuUs = (processCpuNs(QCoreApplication::applicationPid()) - writerCpu) / 1e3;
    const double serverCpuUs = (processCpuNs(serverPid) - serverCpu) / 1e3;
    turn.stop();
    writer->stop();

    const double seconds = (done.captured(1).toLongLong() - startNs) / 1e9;
    const double delivered = double(count) * segments;
    return { delivered / seconds, done.captured(2).toLongLong() / delivered,
        (writerDoneNs - startNs) / 1e6, seconds * 1e3, writerCpuUs / segments,
        serverCpuUs / segments, done.captured(3).toLongLong() / 1e3 / delivered };
}

// Other work on the machine disturbs single runs: the median of a few.
Throughput measureThroughput(
    const Target &target, qint64 serverPid, int count, int segments, int perTurn, int runs)
{
    std::vector<Throughput> results;
    for (int run = 0; run < runs; ++run)
        results.push_back(measureThroughputOnce(target, serverPid, count, segments, perTurn, run));
    std::sort(results.begin(), results.end(), [](const Throughput &a, const Throughput &b) {
        return a.deliveredPerSecond < b.deliveredPerSecond;
    });
    return results[results.size() / 2];
}

QString figure(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

void printRow(const QString &label, double ours, std::optional<double> redis, int decimals)
{
    const QString redisText = redis ? figure(*redis, decimals) : QStringLiteral("-");
    const QString ratio = redis && *redis > 0 ? figure(ours / *redis, 2) : QStringLiteral("-");
    std::printf("  %-22s %12s %12s %12s\n", qPrintable(label), qPrintable(figure(ours, decimals)),
        qPrintable(redisText), qPrintable(ratio));
}

int runParent(int samples, int segments, int perTurn, int runs, const QList<int> &subscriberCounts,
    bool withRedis)
{
    Servers servers;
    startOurs(servers);
    const bool haveRedis = withRedis && startRedis(servers);

    std::printf(
        "Service benchmark on loopback: ours = voskdictd, peer = redis-server %s, each server "
        "in its own process.\n",
        haveRedis ? qPrintable(servers.redisVersion)
                  : "(not found: install it with "
                    "VISTREL_BENCH_DEPS=1 scripts/deps.sh)");
    std::fflush(stdout);

    const Target ours { Backend::Ours, servers.ourPort, QString(), 0 };
    const Target redis { Backend::Redis, servers.redisPort, QString(), 0 };

    const Latency ourLatency = measureLatency(ours, samples);
    std::optional<Latency> redisLatency;
    if (haveRedis)
        redisLatency = measureLatency(redis, samples);

    std::printf(
        "\nNotification latency, one way: half the round trip of a ping-pong between this\n"
        "process and an echoing participant in a child process; %d samples after %d warm-up.\n"
        "Ratio below 1: we are faster.\n",
        samples, WarmUpPings);
    std::printf("  %-22s %12s %12s %12s\n", "", "ours", "redis", "ours/redis");
    printRow(QStringLiteral("median (us)"), ourLatency.medianUs,
        redisLatency ? std::optional(redisLatency->medianUs) : std::nullopt, 1);
    printRow(QStringLiteral("p99 (us)"), ourLatency.p99Us,
        redisLatency ? std::optional(redisLatency->p99Us) : std::nullopt, 1);
    std::fflush(stdout);

    std::printf("\nDelivered notifications per second: a writer in this process sends %d stroke\n"
                "segments (two key writes, then one notification; %d per turn of its event loop);\n"
                "N subscribers in one child process, each on its own thread with its own\n"
                "connection(s), read both keys on every notification (ours: from the replica;\n"
                "redis: one MGET per message, pipelined). Median of %d runs.\n"
                "Ratio above 1: we deliver more.\n",
        segments, perTurn, runs);
    std::printf("  %-22s %12s %12s %12s\n", "subscribers", "ours", "redis", "ours/redis");
    struct Row
    {
        int count;
        Throughput ours;
        std::optional<Throughput> redis;
    };
    std::vector<Row> rows;
    for (const int count : subscriberCounts) {
        Row row { count,
            measureThroughput(
                ours, servers.ours->process().processId(), count, segments, perTurn, runs),
            std::nullopt };
        if (haveRedis)
            row.redis = measureThroughput(
                redis, servers.redis->process().processId(), count, segments, perTurn, runs);
        printRow(QString::number(count), row.ours.deliveredPerSecond,
            row.redis ? std::optional(row.redis->deliveredPerSecond) : std::nullopt, 0);
        std::fflush(stdout);
        rows.push_back(row);
    }

    std::printf("\nIn those runs: ms until the writer had sent every segment, ms until the last\n"
                "subscriber had read the last one, and the share of segments whose keys read\n"
                "back their own values (the rest read a later segment's):\n");
    std::printf("  %-12s %10s %10s %8s %12s %10s %8s\n", "subscribers", "ours sent", "read", "own",
        "redis sent", "read", "own");
    for (const Row &row : rows) {
        std::printf("  %-12d %10.0f %10.0f %7.1f%%", row.count, row.ours.writerMs, row.ours.lastMs,
            row.ours.ownValuesShare * 100);
        if (row.redis)
            std::printf(" %12.0f %10.0f %7.1f%%\n", row.redis->writerMs, row.redis->lastMs,
                row.redis->ownValuesShare * 100);
        else
            std::printf(" %12s %10s %8s\n", "-", "-", "-");
    }

    std::printf("\nCPU time in those runs, us: the writer's process and the server per segment,\n"
                "the subscribers' process per delivered notification:\n");
    std::printf("  %-12s %8s %8s %8s %10s %8s %8s\n", "subscribers", "ours wr", "server", "subs",
        "redis wr", "server", "subs");
    for (const Row &row : rows) {
        std::printf("  %-12d %8.2f %8.2f %8.2f", row.count, row.ours.writerCpuUs,
            row.ours.serverCpuUs, row.ours.subscriberCpuUs);
        if (row.redis)
            std::printf(" %10.2f %8.2f %8.2f\n", row.redis->writerCpuUs, row.redis->serverCpuUs,
                row.redis->subscriberCpuUs);
        else
            std::printf(" %10s %8s %8s\n", "-", "-", "-");
    }
    std::fflush(stdout);
    servers.ours->terminate();
    if (servers.redis)
        servers.redis->terminate();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Benchmarks the shared-dictionary service against redis."));
    parser.addHelpOption();
    const QCommandLineOption samplesOption(QStringLiteral("samples"),
        QStringLiteral("Latency samples."), QStringLiteral("N"), QStringLiteral("10000"));
    const QCommandLineOption segmentsOption(QStringLiteral("segments"),
        QStringLiteral("Segments per throughput run."), QStringLiteral("N"),
        QStringLiteral("20000"));
    const QCommandLineOption perTurnOption(QStringLiteral("per-turn"),
        QStringLiteral("Segments the writer sends per turn of its event loop (a canvas sends one "
                       "per mouse move)."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
        QStringLiteral("Throughput runs per figure (the median is shown)."), QStringLiteral("N"),
        QStringLiteral("5"));
    const QCommandLineOption noRedisOption(
        QStringLiteral("no-redis"), QStringLiteral("Measure ours only."));
    // Internal: the participants in child processes.
    const QCommandLineOption childOption(
        QStringLiteral("child"), QString(), QStringLiteral("ROLE"));
    const QCommandLineOption backendOption(
        QStringLiteral("backend"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption portOption(QStringLiteral("port"), QString(), QStringLiteral("PORT"));
    const QCommandLineOption instanceOption(
        QStringLiteral("instance"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption expectedOption(
        QStringLiteral("expected"), QString(), QStringLiteral("N"));
    const QCommandLineOption subscribersOption(
        QStringLiteral("subscribers"), QString(), QStringLiteral("N"));
    for (QCommandLineOption option : { childOption, backendOption, portOption, instanceOption,
             expectedOption, subscribersOption }) {
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    const QCommandLineOption countsOption(QStringLiteral("counts"),
        QStringLiteral("Subscriber counts to measure, comma separated."), QStringLiteral("LIST"),
        QStringLiteral("2,8,32"));
    parser.addOptions(
        { samplesOption, segmentsOption, perTurnOption, runsOption, countsOption, noRedisOption });
    parser.process(app);

    try {
        QList<int> counts;
        for (const QString &count : parser.value(countsOption).split(QLatin1Char(',')))
            counts << std::max(1, count.toInt());
        if (!parser.isSet(childOption))
            return runParent(std::max(100, parser.value(samplesOption).toInt()),
                std::max(100, parser.value(segmentsOption).toInt()),
                std::max(1, parser.value(perTurnOption).toInt()),
                std::max(1, parser.value(runsOption).toInt()), counts,
                !parser.isSet(noRedisOption));

        Target target;
        target.backend = parser.value(backendOption) == QLatin1String("redis") ? Backend::Redis
                                                                               : Backend::Ours;
        target.port = parser.value(portOption).toUShort();
        target.instance = parser.value(instanceOption);
        target.expected = parser.value(expectedOption).toInt();
        if (parser.value(childOption) == QLatin1String("echo"))
            return runEcho(target);
        return runSubscribers(target, parser.value(subscribersOption).toInt());
    } catch (const vosk::Error &error) {
        fail(error.message());
    }
    return 1;
}
