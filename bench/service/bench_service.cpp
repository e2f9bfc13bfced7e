// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Service benchmark: our dictionary server (voskdictd) side by side with
// redis-server driven by its own C client (hiredis) and with a minimal epoll
// relay (the floor), each server in its own process on loopback, every
// participant in a process of its own. Each row runs the three one after the
// other, repeated; figures are min / median / max over the repetitions.
//
// Run without arguments (--short for a quick run that only shows it works).
// The same executable, started with --role, plays our participants.

#include "Chart.h"
#include "OurRoles.h"
#include "Roles.h"

#include "BenchStats.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Backend { Ours, Redis, Floor };
// The order in which a scaling repetition runs the servers. drawPicture() pairs its colours and
// labels with this array by position, so a new entry needs one there too.
constexpr Backend AllBackends[] = { Backend::Ours, Backend::Redis, Backend::Floor };

const char *nameOf(Backend b)
{
    return b == Backend::Ours ? "ours" : b == Backend::Redis ? "redis" : "floor";
}

[[noreturn]] void fail(const QString &message)
{
    // std::exit does not unwind the stack, so the destructors of Child objects held by callers do
    // not run. The death signal set up in Child is what ends those processes then.
    std::fprintf(stderr, "bench_service: %s\n", qPrintable(message));
    std::exit(1);
}

void print(const char *format, auto... values)
{
    // Flushed each time, so that progress shows at once when the output goes to a file or pipe,
    // and stays in order with the children's messages on the error stream.
    std::printf(format, values...);
    std::fflush(stdout);
}

void print(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// ---- child processes -----------------------------------------------------------

// A process whose output lines we wait for, and whose input says "go" and,
// when closed, "end".
class Child
{
public:
    // Blocks until the process runs, and ends the benchmark if it does not. Without a log file the
    // child's error output passes through to ours; with one, as for servers, it is collected
    // there.
    Child(const QString &program, const QStringList &arguments, QString label,
        const QString &errorLog = {})
        : m_label(std::move(label))
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!errorLog.isEmpty()) {
            m_process.setProcessChannelMode(QProcess::SeparateChannels);
            m_process.setStandardErrorFile(errorLog);
        }
        // Whatever way we end, the children end with us.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(30000))
            fail(QStringLiteral("cannot start %1 (%2): %3")
                     .arg(m_label, program, m_process.errorString()));
    }
    // Takes the gentle way out: the input is closed and the child gets time to finish, so
    // destroying a child that is still busy can take up to 30 seconds.
    ~Child() { end(); }

    // Consumes output up to the first line matching `pattern`.
    std::optional<QRegularExpressionMatch> take(const QRegularExpression &pattern)
    {
        // Lines that do not match are read and dropped, while those after the match stay buffered
        // for the next call. Waits must therefore follow the order in which a child speaks:
        // waiting for "joined" before "half" would swallow "half".
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            QRegularExpressionMatch match = pattern.match(line);
            if (match.hasMatch())
                return match;
        }
        // A line that has arrived only in part is left alone until its end is there.
        return std::nullopt;
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    void go() { m_process.write("go\n"); }
    // Only gives the sign to finish, without waiting, so that endAll() can give it to many
    // children before it waits for the first.
    void closeInput() { m_process.closeWriteChannel(); }
    // Closes the input; the child writes its results and exits.
    void end(int timeoutMs = 30000)
    {
        if (!running())
            return;
        m_process.closeWriteChannel();
        // A child that does not finish in time is killed, and the second wait collects it, so that
        // it is gone when this returns.
        if (!m_process.waitForFinished(timeoutMs)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // For servers, which do not watch their input.
    void terminate()
    {
        if (!running())
            return;
        m_process.terminate();
        // Ten seconds to shut down in order, then it is killed so that the next measurement does
        // not share the machine with it.
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    qint64 pid() const { return m_process.processId(); }
    int exitCode() const { return m_process.exitCode(); }
    const QString &label() const { return m_label; }

private:
    QProcess m_process;
    QString m_label;
};


// Waits until every child has said a line matching `pattern` and returns the
// matches. On a timeout returns nothing when `mayTimeOut`, and fails
// otherwise; a child that ends without saying it fails the benchmark.
std::optional<std::vector<QRegularExpressionMatch>> waitAll(const std::vector<Child *> &children,
    const QString &pattern, int timeoutMs, bool mayTimeOut = false)
{
    const QRegularExpression regex(pattern);
    std::vector<QRegularExpressionMatch> matches(children.size());
    // Remembers who has spoken, so that a child that said its line is not read again: its further
    // output belongs to the next wait.
    std::vector<bool> said(children.size(), false);
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    // Wakes the event wait at the bottom of the loop every 2 ms. Without it a silent child would
    // keep the loop asleep, and the timeout would go unnoticed.
    tick.start(2);
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < children.size(); ++i) {
            if (said[i])
                continue;
            // Output is looked at before the process state, so a child that says its line and
            // exits straight away still counts as having said it.
            if (auto match = children[i]->take(regex)) {
                said[i] = true;
                matches[i] = *match;
                continue;
            }
            all = false;
            if (!children[i]->running())
                fail(QStringLiteral("%1 ended (exit code %2) before saying \"%3\"")
                         .arg(children[i]->label())
                         .arg(children[i]->exitCode())
                         .arg(pattern));
        }
        if (all)
            return matches;
        // Tested after a full pass over the children, so a line that is already there is accepted
        // even when the time is up.
        if (timer.elapsed() > timeoutMs) {
            // The caller learns only that somebody was late; matches already found are discarded.
            if (mayTimeOut)
                return std::nullopt;
            fail(QStringLiteral("timed out waiting for \"%1\" from %2 processes")
                     .arg(pattern)
                     .arg(std::count(said.begin(), said.end(), false)));
        }
        // QProcess receives output and notices exits while events are processed, so the loop has
        // to come through here to see anything new.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

QRegularExpressionMatch waitOne(Child &child, const QString &pattern, int timeoutMs)
{
    // Without permission to time out, waitAll() either returns the matches or ends the program, so
    // the result can be used unchecked.
    return waitAll({ &child }, pattern, timeoutMs)->front();
}

std::vector<Child *> pointers(const std::vector<std::unique_ptr<Child>> &children)
{
    // These pointers are borrowed: they hold only as long as the vector of owners keeps its
    // children.
    std::vector<Child *> result;
    for (const auto &c : children)
        result.push_back(c.get());
    return result;
}

// Ends them all at once: each writes its results and exits.
void endAll(std::vector<std::unique_ptr<Child>> &children)
{
    // Two passes on purpose. All inputs are closed first, so the children finish side by side;
    // closing and waiting one by one would leave the later ones at work while the earlier ones
    // wind up.
    for (auto &c : children)
        c->closeInput();
    for (auto &c : children)
        c->end(60000);
}

void pause(int ms)
{
    QElapsedTimer timer;
    timer.start();
    // Handles events while it waits, unlike a plain sleep, so that output from the children
    // continues to be taken in.
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, int(ms - timer.elapsed()));
}

// ---- servers ------------------------------------------------------------------------

struct Programs
{
    // `self` is filled in by main() and the two redis fields by runParent(), both before a row
    // starts. `peer` is empty in a build without hiredis, which runParent() turns away.
    QString self;
    QString ourServer = QStringLiteral(VOSKDICTD_PATH);
    QString peer = QStringLiteral(PEER_PATH);
    QString relay = QStringLiteral(RELAY_PATH);
    QString redisServer;
    QString redisVersion;
};
Programs g_programs;

quint16 freePort()
{
    QTcpServer probe;
    // Port 0 makes the system pick a port. The probe closes when this returns, which leaves the
    // number for redis-server to bind.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

struct Server
{
    Backend backend = Backend::Ours;
    std::unique_ptr<Child> child;
    quint16 port = 0;
    long pid = 0;
    std::unique_ptr<QTemporaryFile> log;
    ~Server()
    {
        // The server is stopped before its log is read, so that what it says while shutting down
        // is included.
        if (child)
            child->terminate();
        // What the server said goes into one line, not between the tables.
        if (!log || !log->open())
            return;
        const QList<QByteArray> lines = log->readAll().trimmed().split('\n');
        // Splitting an empty log still gives one empty entry, so the count alone would report a
        // line where there is none.
        if (lines.size() > 1 || !lines.front().isEmpty())
            print("    (%s logged %lld line(s), the first: %s)\n", nameOf(backend),
                qlonglong(lines.size()), lines.front().constData());
    }
};

// A fresh server for every measurement: nothing left from an earlier one.
std::unique_ptr<Server> startServer(Backend backend)
{
    auto server = std::make_unique<Server>();
    server->backend = backend;
    server->log = std::make_unique<QTemporaryFile>();
    // Opening creates the file and fixes its name. It is closed again for the server to write to,
    // and the object stays in Server, which keeps the file in existence until ~Server() has read
    // it.
    if (!server->log->open())
        fail(QStringLiteral("cannot make a temporary file"));
    server->log->close();
    const QString log = server->log->fileName();
    // Our server and the relay are given port 0 and announce the port they got, which is taken
    // from that line. redis-server is handed a number chosen beforehand.
    if (backend == Backend::Ours) {
        // The same room as Redis's below; every participant here comes
        // from one address, which the per-address cap would otherwise stop.
        server->child = std::make_unique<Child>(g_programs.ourServer,
            QStringList { "--bind", "127.0.0.1", "--port", "0", "--quiet", "--max-connections",
                "10400", "--max-connections-per-address", "10400" },
            QStringLiteral("voskdictd"), log);
        // The announcement also shows that the server accepts connections, so participants can be
        // started as soon as this returns. A server that does not announce itself within 10
        // seconds ends the benchmark.
        server->port = waitOne(*server->child,
            QStringLiteral("^voskdictd: listening on 127\\.0\\.0\\.1:(\\d+)$"), 10000)
                           .captured(1)
                           .toUShort();
    } else if (backend == Backend::Redis) {
        server->port = freePort();
        // Room for the flood's connections (10,000 idle, 200 writers, the
        // probes); our own descriptor limit,
        // raised at start, is what redis-server inherits and needs for them.
        server->child = std::make_unique<Child>(g_programs.redisServer,
            QStringList { "--port", QString::number(server->port), "--bind", "127.0.0.1", "--save",
                "", "--appendonly", "no", "--maxclients", "10400" },
            QStringLiteral("redis-server"), log);
        // The port is known already; this wait is only for the server to be able to take
        // connections.
        waitOne(*server->child, QStringLiteral("Ready to accept connections"), 10000);
    } else {
        server->child = std::make_unique<Child>(
            g_programs.relay, QStringList { "--port", "0" }, QStringLiteral("relay"), log);
        server->port
            = waitOne(*server->child, QStringLiteral("^relay: listening on port (\\d+)$"), 10000)
                  .captured(1)
                  .toUShort();
    }
    // Kept beside the child because the CPU and memory figures are read from /proc under this
    // number.
    server->pid = long(server->child->pid());
    return server;
}

// Resident memory in KB, from a line such as "VmRSS:     5432 kB": past the six characters of the
// label and the blanks, the first word is 5432. A process that has gone gives 0.
double rssKb(long pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble();
    return 0;
}

// A participant process of `backend`: ours is this executable, the peers'
// is the plain C++ one.
std::unique_ptr<Child> spawnRole(const Server &server, const QString &role, QStringList arguments,
    const QString &label)
{
    // The list is taken by value, so the common options can be appended to it here. "--role" is
    // what main() looks for to act as a participant. The floor goes by the name "relay" on the
    // command line, although the tables call it "floor".
    const bool ours = server.backend == Backend::Ours;
    arguments << "--role" << role << "--backend"
              << (server.backend == Backend::Redis ? "redis" : ours ? "ours" : "relay") << "--port"
              << QString::number(server.port);
    return std::make_unique<Child>(ours ? g_programs.self : g_programs.peer, arguments,
        QStringLiteral("%1 %2 process").arg(nameOf(server.backend), label));
}

// ---- one run of participant processes ---------------------------------------------

struct RunSpec
{
    // Goes into the workspace names. The measuring functions draw a new one from nextTag() for
    // each run.
    QString tag;
    std::vector<QString> processes; // the parts of each process (see roles::parseParts)
    // Whether writers also receive. It is passed to the processes and decides here whether a
    // writer counts among the readers when the expected deliveries are added up.
    bool writersRead = false;
    // Segments are numbered through the phases: with 50 warm-up, 200 paced and 2000 at full speed,
    // indexes 0 to 49, 50 to 249 and 250 to 2249. runParticipants() tells the phases apart by
    // index alone.
    int latSegments = 0; // per writer, paced at latRate per second: the latency figures
    // Paced first and not measured: every process has been through its whole
    // path once, code and data paged in, before the latency counts.
    int warmSegments = 0;
    int latRate = 100;
    int fullSegments = 0; // then per writer at full speed: the throughput figures
    // Must cover all phases of all writers a reader hears, warm-up included: 50 + 200 + 2000 =
    // 2250 for the example above. Readers finish at this count, and what is missing is measured
    // against it.
    qint64 expectedPerReader = 0;
    // Each process's writers start at a point of their own within the first
    // period, as people who draw together do, rather than all in the same
    // millisecond, which is the go's and not theirs.
    bool spreadStarts = false;
};

// Where in the first period of its pacing process `i` starts: spread
// evenly at random, the same for every server.
qint64 startOffsetNs(size_t i, int latRate)
{
    // At 100 segments per second the period is 10,000,000 ns, so the result lies between 0 and
    // 9,999,999. The shifts and multiplications scatter neighbouring process numbers over that
    // range, and as nothing but `i` and the rate goes in, each backend and repetition gets the
    // same offsets.
    const quint64 periodNs = quint64(1e9 / std::max(1, latRate));
    quint64 h = (quint64(i) + 1) * 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 31)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
    return qint64(h % periodNs);
}

// The first measured segments of a paced phase, whose latency is also shown
// on its own: they meet every replica without the writers' keys yet.
constexpr int StartSegments = 3;

struct RunResult
{
    std::vector<double> latencyUs; // one-way, every delivery of the paced phase
    // These samples are in latencyUs as well; they are a part of it, not an addition to it.
    std::vector<double> startLatencyUs; // ... of its first StartSegments segments
    double deliveredPerSecond = 0; // in the full-speed phase
    // Which of the two it is depends on the run: full speed when such a phase delivered something,
    // otherwise server CPU from the go to the end, divided by all deliveries.
    double serverCpuPerDeliveryUs = 0; // in the full-speed phase, or over the whole run
    double clientCpuPerDeliveryUs = 0; // the processes that only read
    // Deliveries due over all readers and phases. The difference to `received` is reported as
    // missing.
    qint64 expected = 0;
    qint64 received = 0;
    qint64 dropped = 0;
    qint64 wrong = 0;
};

RunResult runParticipants(const Server &server, const RunSpec &spec)
{
    // Holds one result file per process and is removed on return, so everything must be read back
    // before that.
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("cannot make a temporary directory"));
    std::vector<std::unique_ptr<Child>> children;
    std::vector<bool> writes;
    qint64 readerCount = 0;
    for (size_t i = 0; i < spec.processes.size(); ++i) {
        // Parsed here with the same function the text is meant for in the participants, so that
        // the expected deliveries follow the same list.
        const auto parts = roles::parseParts(spec.processes[i].toStdString());
        bool writer = false;
        for (const roles::Part &p : parts) {
            // One writing part makes the whole process a writing one, and its CPU time then stays
            // out of the reader figure.
            writer = writer || p.writer >= 0;
            // "0.-1" counts as a reader in any case, "0.5" only when writers read too.
            readerCount += p.writer < 0 || spec.writersRead;
        }
        writes.push_back(writer);
        // The warm-up and the measured paced segments are passed as one number: the process paces
        // them alike, and telling them apart is left to the evaluation below.
        children.push_back(spawnRole(server, QStringLiteral("participants"),
            { "--tag", spec.tag, "--parts", spec.processes[i], "--writers-read",
                spec.writersRead ? "1" : "0", "--expected", QString::number(spec.expectedPerReader),
                "--lat-segments", QString::number(spec.warmSegments + spec.latSegments),
                "--lat-rate", QString::number(spec.latRate), "--full-segments",
                QString::number(spec.fullSegments), "--start-after-ns",
                QString::number(spec.spreadStarts ? startOffsetNs(i, spec.latRate) : 0),
                "--server-pid", QString::number(server.pid), "--out",
                dir.filePath(QStringLiteral("p%1").arg(i)) },
            QStringLiteral("participant")));
    }
    // All processes must have reported ready before any is told to go, otherwise an early writer
    // could send segments that a late reader has not subscribed to yet.
    waitAll(pointers(children), QStringLiteral("^ready$"), 180000);
    // Read after everyone is ready, so that the cost of connecting stays out of the figures.
    const qint64 serverCpuAtGo = roles::processCpuNs(server.pid);
    for (auto &c : children)
        c->go();
    // 50 + 200 segments at 200 per second take 1250 ms; with the margins added below, the
    // processes have 31,550 ms to finish.
    const int pacedMs = (spec.warmSegments + spec.latSegments) * 1000 / std::max(1, spec.latRate);
    // Running out of time is allowed here: the run is still evaluated, and the deliveries that did
    // not come appear as missing.
    const bool allDone = waitAll(pointers(children), QStringLiteral("^done$"),
                             pacedMs + 300 + 30000, true)
                             .has_value();
    // Taken before the processes are ended, so that handling their departure is not charged to the
    // deliveries.
    const qint64 serverCpuAtEnd = roles::processCpuNs(server.pid);
    // The result files are written as the processes exit, so they can be read only after this.
    endAll(children);

    RunResult result;
    // Keyed by writer and index without the workspace, so writer numbers must be unique across the
    // whole run. measureWorkspaces() sees to that by using the workspace number as the writer
    // number.
    std::map<std::pair<int, int>, int64_t> sent;
    std::vector<roles::Record> received;
    int64_t fullSpeedStart = 0;
    int64_t serverCpuAtFullSpeed = 0;
    double clientCpuNs = 0;
    qint64 clientDeliveries = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        roles::Totals totals;
        std::vector<roles::Record> records;
        if (!roles::readResults(dir.filePath(QStringLiteral("p%1").arg(i)).toStdString(), totals,
                records))
            fail(QStringLiteral("a %1 participant left no results").arg(nameOf(server.backend)));
        result.dropped += totals.dropped;
        result.wrong += totals.wrong;
        // 0 means that the process had no full-speed phase. Of several writers the earliest start
        // counts, together with the server CPU that the same process read at that moment; mixing
        // the two would make time and CPU cover different spans.
        if (totals.fullSpeedStartNs
            && (!fullSpeedStart || totals.fullSpeedStartNs < fullSpeedStart)) {
            fullSpeedStart = totals.fullSpeedStartNs;
            serverCpuAtFullSpeed = totals.serverCpuAtFullSpeed;
        }
        qint64 got = 0;
        for (const roles::Record &r : records) {
            if (r.kind == roles::Sent)
                sent[{ r.writer, r.index }] = r.ns;
            else if (r.kind == roles::Received) {
                received.push_back(r);
                ++got;
            }
        }
        // In a process that also writes, the CPU for sending could not be separated from that for
        // receiving, so only purely reading ones count.
        if (!writes[i]) {
            clientCpuNs += double(totals.cpuNs);
            clientDeliveries += got;
        }
    }
    // 32 readers that each expect 2250 segments make 72,000 deliveries.
    result.expected = readerCount * spec.expectedPerReader;
    result.received = qint64(received.size());
    qint64 fullDeliveries = 0;
    int64_t lastNs = 0;
    for (const roles::Record &r : received) {
        // Warm-up deliveries count as received above, but go into neither the latency nor the
        // throughput.
        if (r.index < spec.warmSegments)
            continue;
        if (r.index < spec.warmSegments + spec.latSegments) {
            const auto it = sent.find({ r.writer, r.index });
            // A delivery with no matching send record cannot be timed and is left out of the
            // latency.
            if (it != sent.end()) {
                const double us = double(r.ns - it->second) / 1e3;
                result.latencyUs.push_back(us);
                // With 50 warm-up segments these are indexes 50, 51 and 52 of each writer; without
                // a warm-up, 0, 1 and 2.
                if (r.index < spec.warmSegments + StartSegments)
                    result.startLatencyUs.push_back(us);
            }
        } else {
            ++fullDeliveries;
            // The full-speed phase ends with the last delivery at any reader, so a server that
            // falls behind at the end is charged for it.
            lastNs = std::max(lastNs, r.ns);
        }
    }
    // The last delivery must lie after the start, or the division would give nonsense. As an
    // example, 400,000 deliveries within 0.5 s are 800,000 per second.
    if (spec.fullSegments > 0 && fullDeliveries > 0 && lastNs > fullSpeedStart) {
        result.deliveredPerSecond = double(fullDeliveries) / (double(lastNs - fullSpeedStart) / 1e9);
        // The span runs from the start of full speed to the reading after everyone was done, and
        // nanoseconds become microseconds. Paced deliveries are in neither the numerator nor the
        // divisor.
        result.serverCpuPerDeliveryUs
            = double(serverCpuAtEnd - serverCpuAtFullSpeed) / 1e3 / double(fullDeliveries);
    } else if (result.received > 0) {
        // For runs that are only paced: all the CPU since the go over all deliveries, the warm-up
        // included in both.
        result.serverCpuPerDeliveryUs
            = double(serverCpuAtEnd - serverCpuAtGo) / 1e3 / double(result.received);
    }
    // Stays 0 when every process writes or nothing arrived. Otherwise it is the CPU of the reading
    // processes over all they received, whatever the phase.
    if (clientDeliveries > 0)
        result.clientCpuPerDeliveryUs = clientCpuNs / 1e3 / double(clientDeliveries);
    if (!allDone)
        print("    (%s: not every participant finished in time; the rest counts as missing)\n",
            nameOf(server.backend));
    return result;
}

// ---- tables -------------------------------------------------------------------------

using Reps = std::vector<double>;
using ByBackend = std::map<Backend, Reps>;

double medianOf(const Reps &reps, const char *what)
{
    // `what` names the figure for the statistics helper; it does not affect the result.
    return bench::spread(reps, what).median;
}

QString ratioText(const ByBackend &values, Backend of, Backend to)
{
    // A dash stands for a missing side or a zero divisor. With medians of 40 for ours and 50 for
    // redis the text is "0.80", so below 1 means ours is the smaller figure, which is good for
    // latency and bad for throughput.
    if (!values.count(of) || !values.count(to))
        return QStringLiteral("-");
    const double denominator = medianOf(values.at(to), "ratio");
    if (denominator == 0)
        return QStringLiteral("-");
    return QString::number(medianOf(values.at(of), "ratio") / denominator, 'f', 2);
}

void printHeader(bool withFloor)
{
    // The column widths are those of printLine(); change them in both places.
    print("  %-30s %-26s %-26s", "", "ours", "redis");
    if (withFloor)
        print(" %-26s", "floor");
    print(" %10s", "ours/redis");
    if (withFloor)
        print(" %10s", "ours/floor");
    print("\n");
}

void printLine(const char *label, const ByBackend &values, int decimals, bool withFloor)
{
    auto cell = [&](Backend b) {
        // A backend the row did not measure shows a dash instead of a spread.
        if (!values.count(b) || values.at(b).empty())
            return QStringLiteral("-");
        return QString::fromStdString(bench::format(bench::spread(values.at(b), label), decimals));
    };
    print("  %-30s %-26s %-26s", label, qPrintable(cell(Backend::Ours)),
        qPrintable(cell(Backend::Redis)));
    if (withFloor)
        print(" %-26s", qPrintable(cell(Backend::Floor)));
    print(" %10s", qPrintable(ratioText(values, Backend::Ours, Backend::Redis)));
    if (withFloor)
        print(" %10s", qPrintable(ratioText(values, Backend::Ours, Backend::Floor)));
    print("\n");
}

// Goals, judged on medians over the repetitions.
struct Goal
{
    QString text;
    bool met = false;
    QString detail;
};
// Filled as the rows are measured and summed up by runParent() at the very end, in the order of
// judging.
std::vector<Goal> g_goals;

// `value` must be at most `limit` (or at least, when `atLeast`).
void judge(const QString &text, double value, double limit, bool atLeast, const QString &what)
{
    // Meeting the limit exactly counts as met in both directions.
    const bool met = atLeast ? value >= limit : value <= limit;
    QString detail;
    // The shortfall is given relative to the limit: 90 where at least 100 is wanted is "10%
    // short", and 120 where at most 100 is allowed is "20% over".
    if (met)
        detail = QStringLiteral("%1").arg(what);
    else if (atLeast)
        detail = QStringLiteral("%1: %2% short").arg(what).arg((1 - value / limit) * 100, 0, 'f', 0);
    else
        detail = QStringLiteral("%1: %2% over").arg(what).arg((value / limit - 1) * 100, 0, 'f', 0);
    g_goals.push_back({ text, met, detail });
    print("  goal: %s: %s (%s)\n", qPrintable(text), met ? "met" : "NOT met", qPrintable(detail));
}

struct Settings
{
    // The values here are those of a full run. main() replaces many of them for a short one, and
    // the options are applied after that.
    bool shortMode = false;
    int repetitions = 3;
    // The rows of a few readers are short, and their latency, a tenth of a
    // millisecond, moves with the machine from one repetition to the next as
    // much as the servers differ: they are repeated this many times as often.
    int fewReadersFactor = 3;
    static constexpr int FewReaders = 8;
    // The first entry has a special part: judgeScaling() judges latency at that count alone,
    // whereas throughput and CPU are judged at each.
    QList<int> counts { 2, 8, 32, 128, 254 };
    int latSegments = 200;
    int warmSegments = 50;
    int latRate = 200;
    // A target for all readers of a run together. measureScaling() divides it by the number of
    // readers, so that large rows do not take far longer than small ones.
    qint64 fullDeliveries = 400000;
    int drawParticipants = 254;
    int drawers = 32;
    int drawSegments = 200; // at 100 per second
    int workspaces = 100;
    int perWorkspace = 8;
    int workspaceSegments = 200; // at 100 per second
    int joinLeaveCount = 254;
    int idleConnections = 10000;
    int idlePerProcess = 500;
    int loadWriters = 200;
    int loadPerProcess = 20;
    int probeJoins = 20;
    QStringList rows { "scaling", "drawing", "workspaces", "joins", "flood" };
    // Empty means that no picture is drawn.
    QString picture;
};

int g_runNumber = 0;
QString nextTag(const char *what)
{
    // The number runs on over all rows, so each run gets names of its own, such as "scaling-1" and
    // then "scaling-2".
    return QStringLiteral("%1-%2").arg(what).arg(++g_runNumber);
}

// ---- rows ---------------------------------------------------------------------------

struct ScalingPoint
{
    int n = 0;
    // One value per repetition for each backend, from which medians and spreads are taken.
    ByBackend p50, p99, samples, delivered, serverCpu, clientCpu;
    // Sums over the repetitions, unlike the figures above: a single lost delivery in one of them
    // must remain visible and would vanish in a median.
    std::map<Backend, qint64> missing, wrong, dropped;
};

int scalingRepetitions(const Settings &s, int n)
{
    // With the defaults, 2 and 8 readers get 3 x 3 = 9 repetitions and larger counts get 3.
    return n <= Settings::FewReaders ? s.repetitions * s.fewReadersFactor : s.repetitions;
}

ScalingPoint measureScaling(const Settings &s, int n)
{
    // 400,000 deliveries over 32 readers are 12,500 segments. For 2 readers the quotient of
    // 200,000 is cut to 50,000, and for 254 readers 1574 is raised to 2000, so that the phase is
    // neither endless nor too brief to measure.
    const int fullSegments
        = int(std::clamp<qint64>(s.fullDeliveries / n, s.shortMode ? 500 : 2000, 50000));
    const int repetitions = scalingRepetitions(s, n);
    print("\nN = %d readers, each in its own process; one writer in another. Latency: %d segments\n"
          "paced at %d/s, after %d paced and not measured; throughput: then %d segments at full\n"
          "speed; %d repetitions.\n",
        n, s.latSegments, s.latRate, s.warmSegments, fullSegments, repetitions);
    ScalingPoint point;
    point.n = n;
    // The servers take turns within each repetition instead of each doing all its repetitions in a
    // row, so that a slow drift of the machine touches them alike.
    for (int rep = 0; rep < repetitions; ++rep)
        for (const Backend backend : AllBackends) {
            // Lives for one pass of the loop, so it has been shut down before the next server
            // starts.
            const auto server = startServer(backend);
            RunSpec spec;
            spec.tag = nextTag("scaling");
            // Each reader is a process with the single part "0.-1". The writer added after the
            // loop is number 0 in the same workspace 0, and as writersRead stays false it is not
            // expected to receive anything.
            for (int i = 0; i < n; ++i)
                spec.processes.push_back(QStringLiteral("0.-1"));
            spec.processes.push_back(QStringLiteral("0.0"));
            spec.latSegments = s.latSegments;
            spec.warmSegments = s.warmSegments;
            spec.latRate = s.latRate;
            spec.fullSegments = fullSegments;
            // The sum of the three phases: 50 + 200 + 50,000 = 50,250 for 2 readers.
            spec.expectedPerReader = s.warmSegments + s.latSegments + fullSegments;
            const RunResult r = runParticipants(*server, spec);
            const bench::Summary latency = bench::summarize(r.latencyUs, "one-way latency");
            point.p50[backend].push_back(latency.median);
            point.p99[backend].push_back(latency.p99);
            point.samples[backend].push_back(double(latency.count));
            // A run without a usable throughput is treated as a failure, so that its 0 does not
            // enter the medians as if it had been measured.
            if (r.deliveredPerSecond <= 0)
                bench::failEmpty("deliveries at full speed");
            point.delivered[backend].push_back(r.deliveredPerSecond);
            point.serverCpu[backend].push_back(r.serverCpuPerDeliveryUs);
            point.clientCpu[backend].push_back(r.clientCpuPerDeliveryUs);
            // Added up over the repetitions and printed below the table.
            point.missing[backend] += r.expected - r.received;
            point.wrong[backend] += r.wrong;
            point.dropped[backend] += r.dropped;
        }
    printHeader(true);
    printLine("latency p50 (us)", point.p50, 1, true);
    printLine("latency p99 (us)", point.p99, 1, true);
    printLine("  samples per repetition", point.samples, 0, true);
    printLine("delivered per second", point.delivered, 0, true);
    printLine("server CPU per delivery (us)", point.serverCpu, 3, true);
    printLine("reader CPU per delivery (us)", point.clientCpu, 3, true);
    for (const Backend b : AllBackends)
        print("  %s: %lld missing, %lld not the announced segment, %lld connections dropped\n",
            nameOf(b), point.missing[b], point.wrong[b], point.dropped[b]);
    return point;
}

void judgeScaling(const std::vector<ScalingPoint> &points)
{
    print("\nGoals on the scaling rows (medians over the repetitions):\n");
    // Needs at least one measured point. runParent() calls this after it has measured every
    // requested count.
    const ScalingPoint &first = points.front();
    for (const char *which : { "p50", "p99" }) {
        const ByBackend &v = QByteArray(which) == "p50" ? first.p50 : first.p99;
        const double ours = medianOf(v.at(Backend::Ours), which);
        // The limit is the other server's own median, so the goal moves with the machine instead
        // of being a fixed time.
        judge(QStringLiteral("latency %1 at N = %2 at most Redis's").arg(which).arg(first.n), ours,
            medianOf(v.at(Backend::Redis), which), false,
            QStringLiteral("ours/redis %1").arg(ratioText(v, Backend::Ours, Backend::Redis)));
        // If the floor's median is 40 us, ours may be up to 60 us. The ratio shown beside it is
        // the plain one, to be compared with 1.5.
        judge(QStringLiteral("latency %1 at N = %2 at most 1.5x the floor's").arg(which).arg(first.n),
            ours, 1.5 * medianOf(v.at(Backend::Floor), which), false,
            QStringLiteral("ours/floor %1").arg(ratioText(v, Backend::Ours, Backend::Floor)));
    }
    for (const ScalingPoint &p : points) {
        // Throughput must be at least as high and CPU at most as high, hence the opposite flags in
        // these two calls.
        judge(QStringLiteral("deliveries/s at N = %1 at least Redis's").arg(p.n),
            medianOf(p.delivered.at(Backend::Ours), "delivered"),
            medianOf(p.delivered.at(Backend::Redis), "delivered"), true,
            QStringLiteral("ours/redis %1").arg(ratioText(p.delivered, Backend::Ours, Backend::Redis)));
        judge(QStringLiteral("server CPU per delivery at N = %1 at most Redis's").arg(p.n),
            medianOf(p.serverCpu.at(Backend::Ours), "server CPU"),
            medianOf(p.serverCpu.at(Backend::Redis), "server CPU"), false,
            QStringLiteral("ours/redis %1").arg(ratioText(p.serverCpu, Backend::Ours, Backend::Redis)));
    }
}

// Paced writers and many readers in one or many workspaces: latency figures.
struct PacedRow
{
    // The start figures cover the first few segments of each writer, kept apart because replicas
    // do not have that writer's keys yet. The overall percentiles contain them too.
    ByBackend p50, p99, startP50, startP99, samples, serverCpu, readerCpu;
    std::map<Backend, qint64> missing, wrong, dropped, expected;
};

PacedRow measurePaced(const Settings &s, const char *what,
    const std::function<RunSpec()> &makeSpec)
{
    PacedRow row;
    // Paced rows leave out the floor and compare our server with redis only.
    for (int rep = 0; rep < s.repetitions; ++rep)
        for (const Backend backend : { Backend::Ours, Backend::Redis }) {
            const auto server = startServer(backend);
            // The specification is built afresh for each run and the tag is set afterwards, so
            // makeSpec need not supply one.
            RunSpec spec = makeSpec();
            spec.tag = nextTag(what);
            const RunResult r = runParticipants(*server, spec);
            const bench::Summary latency = bench::summarize(r.latencyUs, what);
            row.p50[backend].push_back(latency.median);
            row.p99[backend].push_back(latency.p99);
            // Each writer contributes up to three segments per reader here, so with few
            // participants these percentiles rest on few samples.
            const bench::Summary start = bench::summarize(r.startLatencyUs, what);
            row.startP50[backend].push_back(start.median);
            row.startP99[backend].push_back(start.p99);
            row.samples[backend].push_back(double(latency.count));
            row.serverCpu[backend].push_back(r.serverCpuPerDeliveryUs);
            row.readerCpu[backend].push_back(r.clientCpuPerDeliveryUs);
            row.missing[backend] += r.expected - r.received;
            // Kept as a sum, so that the missing deliveries can be shown against the number that
            // was due.
            row.expected[backend] += r.expected;
            row.wrong[backend] += r.wrong;
            row.dropped[backend] += r.dropped;
        }
    printHeader(false);
    printLine("latency p50 (us)", row.p50, 1, false);
    printLine("latency p99 (us)", row.p99, 1, false);
    printLine("  samples per repetition", row.samples, 0, false);
    printLine("  first 3 segments p50 (us)", row.startP50, 1, false);
    printLine("  first 3 segments p99 (us)", row.startP99, 1, false);
    printLine("server CPU per delivery (us)", row.serverCpu, 3, false);
    printLine("reader CPU per delivery (us)", row.readerCpu, 3, false);
    for (const Backend b : { Backend::Ours, Backend::Redis })
        print("  %s: %lld of %lld deliveries missing, %lld not the announced segment, %lld "
              "connections dropped\n",
            nameOf(b), row.missing[b], row.expected[b], row.wrong[b], row.dropped[b]);
    return row;
}

void measureDrawing(const Settings &s)
{
    print("\n%d participants in one workspace, each in its own process, all reading; %d of them\n"
          "drawing at 100 moves/s for %d moves each, each from a moment of its own in the\n"
          "first 10 ms:\n",
        s.drawParticipants, s.drawers, s.drawSegments);
    const PacedRow row = measurePaced(s, "drawing", [&] {
        RunSpec spec;
        // With the defaults, processes 0 to 31 draw under their own number and 32 to 253 only
        // read.
        for (int i = 0; i < s.drawParticipants; ++i)
            spec.processes.push_back(
                QStringLiteral("0.%1").arg(i < s.drawers ? i : -1));
        // The drawers receive as well, so all 254 participants count as readers.
        spec.writersRead = true;
        spec.latSegments = s.drawSegments;
        spec.latRate = 100;
        spec.spreadStarts = true;
        // Each of them is due every drawer's segments, its own included: 32 x 200 = 6400, or
        // 1,625,600 deliveries for the 254 together.
        spec.expectedPerReader = qint64(s.drawers) * s.drawSegments;
        return spec;
    });
    const double p99 = medianOf(row.p99.at(Backend::Ours), "p99");
    // The percentile is in microseconds and the goal in milliseconds, hence the division by 1000.
    judge(QStringLiteral("%1 participants, %2 drawing: p99 under 10 ms")
              .arg(s.drawParticipants)
              .arg(s.drawers),
        p99 / 1000, 10, false, QStringLiteral("%1 ms").arg(p99 / 1000, 0, 'f', 2));
    // Two conditions have to hold together, which judge() with its single limit cannot express, so
    // the goal is entered and printed by hand. The counts are sums over all repetitions: one loss
    // in any of them misses the goal.
    g_goals.push_back({ QStringLiteral("... nobody dropped, every update delivered"),
        row.dropped.at(Backend::Ours) == 0 && row.missing.at(Backend::Ours) == 0,
        QStringLiteral("%1 dropped, %2 missing")
            .arg(row.dropped.at(Backend::Ours))
            .arg(row.missing.at(Backend::Ours)) });
    print("  goal: %s: %s (%s)\n", qPrintable(g_goals.back().text),
        g_goals.back().met ? "met" : "NOT met", qPrintable(g_goals.back().detail));
}

void measureWorkspaces(const Settings &s)
{
    // Participant k of every workspace lives with participant k of a few other
    // workspaces: every delivery crosses from one process to another.
    constexpr int PerProcess = 8;
    // The number of processes rounds up per participant slot: 100 workspaces need 13 groups of up
    // to 8, and 8 slots make 8 x 13 = 104 processes.
    print("\n%d workspaces x %d participants (Redis: %d channels): in each, one draws at 100\n"
          "moves/s for %d moves and the others read; participants in %d processes of up to %d,\n"
          "never two of one workspace in one process; each process's writers start at a moment\n"
          "of their own in the first 10 ms:\n",
        s.workspaces, s.perWorkspace, s.workspaces, s.workspaceSegments,
        s.perWorkspace * ((s.workspaces + PerProcess - 1) / PerProcess), PerProcess);
    const PacedRow row = measurePaced(s, "workspaces", [&] {
        RunSpec spec;
        // Each process covers one slot in up to 8 neighbouring workspaces. For slot 0 the first is
        // "0.0,1.1,2.2" and so on up to "7.7", all writers; for the other slots it is "0.-1,1.-1"
        // and so on, all readers. As a process holds one slot only, two members of a workspace do
        // not meet in it.
        for (int slot = 0; slot < s.perWorkspace; ++slot)
            for (int w0 = 0; w0 < s.workspaces; w0 += PerProcess) {
                QStringList parts;
                // The last group is shorter when the workspaces do not divide evenly: 96 to 99
                // with the defaults.
                for (int w = w0; w < std::min(s.workspaces, w0 + PerProcess); ++w)
                    parts << QStringLiteral("%1.%2").arg(w).arg(slot == 0 ? w : -1);
                spec.processes.push_back(parts.join(QLatin1Char(',')));
            }
        spec.latSegments = s.workspaceSegments;
        spec.latRate = 100;
        spec.spreadStarts = true;
        // A reader hears only the one writer of its own workspace, so the number of workspaces
        // does not enter. Over the whole run 7 x 100 readers are due 200 segments each, which is
        // 140,000.
        spec.expectedPerReader = s.workspaceSegments;
        return spec;
    });
    for (const char *which : { "p50", "p99" }) {
        const ByBackend &v = QByteArray(which) == "p50" ? row.p50 : row.p99;
        // Judged against redis for the median and the 99th percentile separately, as one can be
        // good while the other is not.
        judge(QStringLiteral("%1 workspaces x %2: latency %3 at most Redis's")
                  .arg(s.workspaces)
                  .arg(s.perWorkspace)
                  .arg(which),
            medianOf(v.at(Backend::Ours), which), medianOf(v.at(Backend::Redis), which), false,
            QStringLiteral("ours/redis %1").arg(ratioText(v, Backend::Ours, Backend::Redis)));
    }
}

void measureJoins(const Settings &s)
{
    // Longer than our server's longest wait before it hands out joins and leaves.
    constexpr int SettleMs = 300;
    print("\nJoins and leaves: %d participants of one workspace join one after the other (ours:\n"
          "Open and Activate, subscribed as a canvas; Redis: a subscribed connection and one for\n"
          "commands, SUBSCRIBE confirmed), then all leave. Server CPU per join and per leave,\n"
          "us, each phase measured until 300 ms after its last step, so that what the server\n"
          "does later for it (ours: the joins and leaves it hands out late) counts there:\n",
        s.joinLeaveCount);
    ByBackend firstHalf, secondHalf, perJoin, perLeave;
    for (int rep = 0; rep < s.repetitions; ++rep)
        for (const Backend backend : { Backend::Ours, Backend::Redis }) {
            const auto server = startServer(backend);
            auto child = spawnRole(*server, QStringLiteral("joinleave"),
                { "--tag", nextTag("joins"), "--count", QString::number(s.joinLeaveCount) },
                QStringLiteral("joining"));
            // From here the child moves in steps: each go() releases one phase, and a line reports
            // its end. The words must be awaited in this order, and a go() left out would leave
            // both sides waiting.
            waitOne(*child, QStringLiteral("^ready$"), 60000);
            // The baseline is taken once the child is ready and before the first join is released.
            const double c0 = double(roles::processCpuNs(server->pid));
            child->go();
            waitOne(*child, QStringLiteral("^half$"), 120000);
            // The wait comes before the reading, so that work the server puts off is charged to
            // the phase that caused it and not to the next one.
            pause(SettleMs);
            const double c1 = double(roles::processCpuNs(server->pid));
            child->go();
            waitOne(*child, QStringLiteral("^joined$"), 120000);
            pause(SettleMs);
            const double c2 = double(roles::processCpuNs(server->pid));
            child->go();
            waitOne(*child, QStringLiteral("^left$"), 120000);
            pause(SettleMs);
            const double c3 = double(roles::processCpuNs(server->pid));
            child->end();
            // Integer division: 254 gives 127 per half. The totals below divide by twice this
            // number, so they refer to the same participants as the halves.
            const double half = s.joinLeaveCount / 2;
            firstHalf[backend].push_back((c1 - c0) / 1e3 / half);
            secondHalf[backend].push_back((c2 - c1) / 1e3 / half);
            perJoin[backend].push_back((c2 - c0) / 1e3 / (2 * half));
            perLeave[backend].push_back((c3 - c2) / 1e3 / (2 * half));
        }
    printHeader(false);
    printLine("per join, first half", firstHalf, 1, false);
    printLine("per join, second half", secondHalf, 1, false);
    printLine("per join, all", perJoin, 1, false);
    printLine("per leave", perLeave, 1, false);
    // If a join cost as much as there are participants present, the first half would meet 63 on
    // average and the second about 190, which is where the 3x in the text comes from. The small
    // lower bound avoids a division by zero.
    const double growth = medianOf(secondHalf.at(Backend::Ours), "joins")
        / std::max(1e-9, medianOf(firstHalf.at(Backend::Ours), "joins"));
    print("  ours: a join in the second half costs %.2fx one in the first (a cost in proportion\n"
          "  to the participants already in would make it about 3x; a constant cost, 1x)\n",
        growth);
    // Here redis gets a factor of 2 in the limit, so a printed ratio of up to 2.00 meets the goal.
    judge(QStringLiteral("server CPU per join at most 2x Redis's"),
        medianOf(perJoin.at(Backend::Ours), "joins"),
        2 * medianOf(perJoin.at(Backend::Redis), "joins"), false,
        QStringLiteral("ours/redis %1").arg(ratioText(perJoin, Backend::Ours, Backend::Redis)));
    judge(QStringLiteral("server CPU per leave at most 2x Redis's"),
        medianOf(perLeave.at(Backend::Ours), "leaves"),
        2 * medianOf(perLeave.at(Backend::Redis), "leaves"), false,
        QStringLiteral("ours/redis %1").arg(ratioText(perLeave, Backend::Ours, Backend::Redis)));
}

// Join times of one joiner process against one bystander: ms from the start
// of the join to being in, and to the first write being seen by the bystander.
struct JoinTimes
{
    // A failed join is in neither list. One that joined but was not seen by the bystander is in
    // joinMs only, so the two can differ in length.
    std::vector<double> joinMs, seenMs;
    int failed = 0;
    int unseen = 0;
};

JoinTimes joinTimes(const std::vector<roles::Record> &joinerRecords,
    const std::vector<roles::Record> &bystanderRecords, int first, int count)
{
    JoinTimes times;
    // When the bystander first saw each writer. Later segments of the same writer do not replace
    // the entry.
    std::map<int, int64_t> seen;
    for (const roles::Record &r : bystanderRecords)
        if (r.kind == roles::Received && !seen.count(r.writer))
            seen[r.writer] = r.ns;
    for (const roles::Record &r : joinerRecords) {
        // The joiners of both phases are seen by one bystander and are told apart by number: with
        // 20 joins, 0 to 19 beside idle connections and 20 to 39 under load.
        if (r.writer < first || r.writer >= first + count)
            continue;
        if (r.kind == roles::JoinFailed) {
            ++times.failed;
            continue;
        }
        // From the start of the join to being in, converted from nanoseconds to milliseconds.
        times.joinMs.push_back(double(r.ns2 - r.ns) / 1e6);
        const auto it = seen.find(r.writer);
        if (it == seen.end())
            ++times.unseen;
        else
            times.seenMs.push_back(double(it->second - r.ns) / 1e6);
    }
    return times;
}

void measureFlood(const Settings &s)
{
    // Rounded up, so that a remainder gets a process of its own: 10,000 connections at 500 each
    // are 20 processes, and 200 writers at 20 each are 10.
    const int idleProcesses = (s.idleConnections + s.idlePerProcess - 1) / s.idlePerProcess;
    const int loadProcesses = (s.loadWriters + s.loadPerProcess - 1) / s.loadPerProcess;
    // The server's descriptors and ours come from the limit raised at start;
    // short of them the row would measure turned-away connections.
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    // 10,000 idle connections, 200 writers and 100 to spare for probes and files make 10,300.
    // Checking before the first server starts saves a long run that could not succeed.
    const rlim_t needed = rlim_t(s.idleConnections + s.loadWriters + 100);
    if (files.rlim_cur < needed)
        fail(QStringLiteral("the flood row needs %1 descriptors, and the limit is %2: raise it "
                            "(ulimit -n) and run again")
                 .arg(qulonglong(needed))
                 .arg(qulonglong(files.rlim_cur)));
    print("\nFlood: %d idle participants held in %d processes of %d, each process one thread\n"
          "(ours: joined and answering heartbeats, in workspaces of 50, over the wire without our\n"
          "client library, whose network thread per connection would load the machine more than\n"
          "the server; Redis: a hiredis connection each, subscribed), one join after the other,\n"
          "each process giving up after 10 failed joins; redis-server runs with --maxclients 10400\n"
          "under our raised descriptor limit. Then %d joins, one after the other, of a new\n"
          "participant that writes one segment, seen by a bystander (ours: SharedDictionary;\n"
          "Redis: connect twice, SUBSCRIBE, then SET and PUBLISH); then the same while %d\n"
          "writers (%d processes) write at full speed, each in its own workspace. ms from the\n"
          "start of a join:\n",
        s.idleConnections, idleProcesses, s.idlePerProcess, s.probeJoins, s.loadWriters,
        loadProcesses);
    ByBackend rssPerConnection, joinMedian, joinMax, seenMedian, seenMax, loadJoinMedian,
        loadJoinMax, loadSeenMedian, loadSeenMax, loadRate, heldIdle, idleSeconds;
    // Sums over the repetitions, whereas the figures above hold one value for each.
    std::map<Backend, int> failures, idleLost;
    for (int rep = 0; rep < s.repetitions; ++rep)
        for (const Backend backend : { Backend::Ours, Backend::Redis }) {
            const auto server = startServer(backend);
            const QString tag = nextTag("flood");
            QTemporaryDir dir;
            // Lets the server finish starting up before its memory is taken as the baseline.
            pause(200);
            const double rssBefore = rssKb(server->pid);
            std::vector<std::unique_ptr<Child>> idle;
            QElapsedTimer idleTimer;
            idleTimer.start();
            // Each process takes its full share, and the last one what is left: with 1100
            // connections at 500 each, 500, 500 and 100.
            for (int p = 0; p < idleProcesses; ++p)
                idle.push_back(spawnRole(*server, QStringLiteral("idle"),
                    { "--tag", QStringLiteral("%1-idle%2").arg(tag).arg(p), "--count",
                        QString::number(std::min(s.idlePerProcess,
                            s.idleConnections - p * s.idlePerProcess)),
                        "--group", "50", "--out", dir.filePath(QStringLiteral("idle%1").arg(p)) },
                    QStringLiteral("idle")));
            int held = 0;
            const auto ready
                = waitAll(pointers(idle), QStringLiteral("^ready (\\d+) (\\d+)$"), 300000);
            // Each process reports how many connections it holds in its first number. The sum can
            // fall short of the target, and later divisions use the connections that really exist.
            // waitAll() may not time out here, so the result is there to be dereferenced.
            for (const QRegularExpressionMatch &match : *ready)
                held += match.captured(1).toInt();
            idleSeconds[backend].push_back(double(idleTimer.elapsed()) / 1e3);
            heldIdle[backend].push_back(held);
            // Nothing held would mean a division by zero in the memory figure.
            if (held == 0)
                bench::failEmpty("idle connections held");
            // A moment of rest, so that the memory reading comes after the rush of joins.
            pause(1500);
            const double rssAfter = rssKb(server->pid);
            // Growth since the baseline per connection held: 100,000 KB more for 10,000
            // connections would be 10 KB each.
            rssPerConnection[backend].push_back((rssAfter - rssBefore) / held);

            // The probes have a workspace name of their own, apart from the idle and loading
            // participants, so that the bystander receives the joiners' segments and nothing else.
            const QString probeTag = tag + QStringLiteral("-probe");
            // One bystander stays for both phases and so expects two rounds of joins: 40 segments
            // with the defaults.
            auto bystander = spawnRole(*server, QStringLiteral("participants"),
                { "--tag", probeTag, "--parts", "0.-1", "--expected",
                    QString::number(2 * s.probeJoins), "--out", dir.filePath("bystander") },
                QStringLiteral("bystander"));
            waitOne(*bystander, QStringLiteral("^ready$"), 60000);
            bystander->go();

            // Runs one round in a new process and returns when its results are on disk. `first`
            // shifts the writer numbers, so that the bystander's records of the two rounds can be
            // told apart afterwards.
            auto runJoiner = [&](int first, const QString &file) {
                auto joiner = spawnRole(*server, QStringLiteral("joiner"),
                    { "--tag", probeTag, "--joins", QString::number(s.probeJoins), "--first",
                        QString::number(first), "--out", dir.filePath(file) },
                    QStringLiteral("joiner"));
                waitOne(*joiner, QStringLiteral("^ready$"), 60000);
                joiner->go();
                waitOne(*joiner, QStringLiteral("^done$"), 300000);
                joiner->end();
            };
            // The quiet round has to be over before the writers are started, or it would not be
            // measured beside idle connections alone.
            runJoiner(0, QStringLiteral("joiner-idle"));

            std::vector<std::unique_ptr<Child>> load;
            for (int p = 0; p < loadProcesses; ++p)
                load.push_back(spawnRole(*server, QStringLiteral("load"),
                    { "--tag", tag + QStringLiteral("-load"), "--count",
                        QString::number(std::min(s.loadPerProcess,
                            s.loadWriters - p * s.loadPerProcess)),
                        "--first", QString::number(p * s.loadPerProcess), "--out",
                        dir.filePath(QStringLiteral("load%1").arg(p)) },
                    QStringLiteral("loading")));
            // All writers are connected before the clock starts and the first is released, so
            // connecting does not lower their rate.
            waitAll(pointers(load), QStringLiteral("^ready$"), 120000);
            QElapsedTimer loadTimer;
            loadTimer.start();
            for (auto &c : load)
                c->go();
            // Gives the writers half a second to get up to speed before the joins begin.
            pause(500);
            runJoiner(s.probeJoins, QStringLiteral("joiner-load"));
            // The writers have no set amount to do: closing their input is what stops them. The
            // time is read after they have ended, so it covers all the segments they report.
            endAll(load);
            const double loadSeconds = double(loadTimer.elapsed()) / 1e3;
            pause(500);
            // The idle participants are held until the load is over, so that any the server drops
            // under load are counted as lost.
            endAll(idle);
            bystander->end();
            int lost = 0;
            for (int p = 0; p < idleProcesses; ++p) {
                roles::Totals idleTotals;
                std::vector<roles::Record> noRecords;
                if (!roles::readResults(dir.filePath(QStringLiteral("idle%1").arg(p)).toStdString(),
                        idleTotals, noRecords))
                    fail(QStringLiteral("a %1 idle process left no results").arg(nameOf(backend)));
                // In these processes the dropped count stands for connections lost while they were
                // being held.
                lost += int(idleTotals.dropped);
            }
            idleLost[backend] += lost;
            // Held to the end: those the server dropped meanwhile are not.
            heldIdle[backend].back() -= lost;

            std::vector<roles::Record> bystanderRecords, idleJoins, loadJoins, none;
            roles::Totals totals;
            // `totals` is only a place for the header of each file; just the records are used. All
            // three must be readable, as the figures below combine them.
            if (!roles::readResults(dir.filePath("bystander").toStdString(), totals,
                    bystanderRecords)
                || !roles::readResults(dir.filePath("joiner-idle").toStdString(), totals, idleJoins)
                || !roles::readResults(dir.filePath("joiner-load").toStdString(), totals, loadJoins))
                fail(QStringLiteral("a %1 flood participant left no results").arg(nameOf(backend)));
            double written = 0;
            for (int p = 0; p < loadProcesses; ++p) {
                roles::Totals loadTotals;
                if (!roles::readResults(dir.filePath(QStringLiteral("load%1").arg(p)).toStdString(),
                        loadTotals, none))
                    fail(QStringLiteral("a %1 loading writer left no results").arg(nameOf(backend)));
                // Written segments are added up over all processes, so the rate is that of all
                // writers together.
                written += double(loadTotals.segmentsWritten);
            }
            loadRate[backend].push_back(written / loadSeconds);
            // The ranges match the numbers given to runJoiner(): the quiet round starts at 0, and
            // the one under load follows directly after it.
            const JoinTimes quiet = joinTimes(idleJoins, bystanderRecords, 0, s.probeJoins);
            const JoinTimes busy
                = joinTimes(loadJoins, bystanderRecords, s.probeJoins, s.probeJoins);
            // A join that failed and one whose segment was not seen both count, since neither
            // participant was really there for the others.
            failures[backend] += quiet.failed + quiet.unseen + busy.failed + busy.unseen;
            const auto quietJoin = bench::summarize(quiet.joinMs, "joins beside idle connections");
            const auto quietSeen = bench::summarize(quiet.seenMs, "first writes seen");
            const auto busyJoin = bench::summarize(busy.joinMs, "joins under load");
            const auto busySeen = bench::summarize(busy.seenMs, "first writes seen under load");
            // Median and slowest of each repetition are stored, so the table shows the spread of
            // medians and the spread of slowest joins.
            joinMedian[backend].push_back(quietJoin.median);
            joinMax[backend].push_back(quietJoin.max);
            seenMedian[backend].push_back(quietSeen.median);
            seenMax[backend].push_back(quietSeen.max);
            loadJoinMedian[backend].push_back(busyJoin.median);
            loadJoinMax[backend].push_back(busyJoin.max);
            loadSeenMedian[backend].push_back(busySeen.median);
            loadSeenMax[backend].push_back(busySeen.max);
        }
    printHeader(false);
    printLine("idle participants held", heldIdle, 0, false);
    printLine("  all of them in after (s)", idleSeconds, 1, false);
    printLine("server RSS per idle conn. (KB)", rssPerConnection, 2, false);
    printLine("idle only: joined, median", joinMedian, 2, false);
    printLine("idle only: joined, max", joinMax, 2, false);
    printLine("idle only: write seen, median", seenMedian, 2, false);
    printLine("idle only: write seen, max", seenMax, 2, false);
    printLine("+ writers: joined, median", loadJoinMedian, 2, false);
    printLine("+ writers: joined, max", loadJoinMax, 2, false);
    printLine("+ writers: write seen, median", loadSeenMedian, 2, false);
    printLine("+ writers: write seen, max", loadSeenMax, 2, false);
    printLine("writers' segments per second", loadRate, 0, false);
    print("  (%d joins per repetition and phase; ours: %d failed or unseen, redis: %d;\n"
          "  idle participants lost before the end: ours %d, redis %d)\n",
        s.probeJoins, failures[Backend::Ours], failures[Backend::Redis], idleLost[Backend::Ours],
        idleLost[Backend::Redis]);
    // Compares resident memory growth per held connection, not the total size of the two servers.
    judge(QStringLiteral("server memory per connection at most Redis's"),
        medianOf(rssPerConnection.at(Backend::Ours), "rss"),
        medianOf(rssPerConnection.at(Backend::Redis), "rss"), false,
        QStringLiteral("ours/redis %1")
            .arg(ratioText(rssPerConnection, Backend::Ours, Backend::Redis)));
    // The median repetition must have held all of them to the end, so a single lost connection
    // there misses the goal.
    judge(QStringLiteral("%1 idle participants held").arg(s.idleConnections),
        medianOf(heldIdle.at(Backend::Ours), "held"), s.idleConnections, true,
        QStringLiteral("%1 held").arg(medianOf(heldIdle.at(Backend::Ours), "held"), 0, 'f', 0));
    // Uses the slowest join of each repetition and takes the median of those, so one bad join in a
    // single repetition does not decide it, while one in most of them does.
    judge(QStringLiteral("a new participant is in and seen within 1 s beside the idle ones")
              ,
        medianOf(seenMax.at(Backend::Ours), "seen"), 1000, false,
        QStringLiteral("slowest %1 ms").arg(medianOf(seenMax.at(Backend::Ours), "seen"), 0, 'f', 1));
    judge(QStringLiteral("... and while %1 write at full speed").arg(s.loadWriters),
        medianOf(loadSeenMax.at(Backend::Ours), "seen"), 1000, false,
        QStringLiteral("slowest %1 ms")
            .arg(medianOf(loadSeenMax.at(Backend::Ours), "seen"), 0, 'f', 1));
    // A count that has to be exactly 0 over all repetitions, entered by hand as there is no limit
    // to scale it by.
    g_goals.push_back({ QStringLiteral("... every join succeeded and was seen"),
        failures[Backend::Ours] == 0, QStringLiteral("%1 not").arg(failures[Backend::Ours]) });
    print("  goal: %s: %s (%s)\n", qPrintable(g_goals.back().text),
        g_goals.back().met ? "met" : "NOT met", qPrintable(g_goals.back().detail));
}

void drawPicture(const Settings &s, const std::vector<ScalingPoint> &points)
{
    // Nothing to do when no picture is wanted or no scaling row was measured.
    if (s.picture.isEmpty() || points.empty())
        return;
    std::vector<ChartSeries> latency, cpu;
    const QColor colours[] = { QColor(30, 90, 200), QColor(200, 40, 40), QColor(110, 110, 110) };
    const char *labels[] = { "ours (voskdictd)", "Redis (hiredis)", "floor (epoll relay)" };
    // Walks along the colour and label arrays in step with AllBackends.
    int k = 0;
    for (const Backend b : AllBackends) {
        ChartSeries l { labels[k], colours[k], {}, {} };
        ChartSeries c { labels[k], colours[k], {}, {} };
        for (const ScalingPoint &p : points) {
            // Both series share the reader counts as their horizontal axis; the values are the
            // spreads that the tables print as text.
            l.n.push_back(p.n);
            l.values.push_back(bench::spread(p.p99.at(b), "chart"));
            c.n.push_back(p.n);
            c.values.push_back(bench::spread(p.serverCpu.at(b), "chart"));
        }
        latency.push_back(l);
        cpu.push_back(c);
        ++k;
    }
    const QString caption = QStringLiteral(
        "bench_service: N readers, each its own process; latency with the writer paced at %1/s, "
        "CPU at full speed; medians of %2 repetitions (%3 up to %4 readers), bars min-max")
                                .arg(s.latRate)
                                .arg(s.repetitions)
                                .arg(scalingRepetitions(s, Settings::FewReaders))
                                .arg(Settings::FewReaders);
    if (!drawScalingChart(s.picture, latency, cpu, caption))
        fail(QStringLiteral("cannot write the picture to %1").arg(s.picture));
    print("\nPicture of the scaling rows: %s\n", qPrintable(s.picture));
}

int runParent(const Settings &s)
{
    // What the rows depend on is checked first, so that a missing program is reported before any
    // measuring is done.
    g_programs.redisServer = QStandardPaths::findExecutable(QStringLiteral("redis-server"));
    if (g_programs.redisServer.isEmpty())
        fail(QStringLiteral("redis-server is not installed, and every row compares with it: "
                            "install it with VISTREL_BENCH_DEPS=1 scripts/deps.sh"));
    if (g_programs.peer.isEmpty())
        fail(QStringLiteral("built without hiredis, which drives the Redis peer: install "
                            "libhiredis-dev (VISTREL_BENCH_DEPS=1 scripts/deps.sh) and build again"));
    QProcess version;
    version.start(g_programs.redisServer, { "--version" });
    version.waitForFinished();
    // "Redis server v=7.0.15 sha=..." -> "7.0.15"
    g_programs.redisVersion
        = QString::fromUtf8(version.readAllStandardOutput()).section(' ', 2, 2).section('=', 1);
    // Read only to be printed: main() has raised the limit by now, so this is what the children
    // inherit.
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);

    print("Service benchmark%s on loopback, %d repetition(s) per row (%d in the scaling rows of\n"
          "up to %d readers), each run on fresh servers:\n"
          "ours = voskdictd with SharedDictionary clients; redis = redis-server %s with hiredis\n"
          "clients (values in the published message); floor = a minimal epoll relay with bare\n"
          "socket clients. Every server and participant process is its own; %ld CPUs, descriptor\n"
          "limit %llu. Latency is one way: CLOCK_MONOTONIC at the writer just before the\n"
          "segment's writes, and at the reader once it holds the segment's values (ours: in\n"
          "OnNotify after reading the four keys from the replica). Spreads: min / median / max\n"
          "over the repetitions; ratios of the medians. CPU from the server's scheduler\n"
          "accounting (/proc/<pid>/task/*/schedstat).\n",
        s.shortMode ? " (short mode: few samples, figures not to be judged)" : "", s.repetitions,
        scalingRepetitions(s, Settings::FewReaders), Settings::FewReaders,
        qPrintable(g_programs.redisVersion), sysconf(_SC_NPROCESSORS_ONLN),
        (unsigned long long)files.rlim_cur);

    std::vector<ScalingPoint> points;
    // The rows run in this fixed order whatever the order given on the command line, and a name
    // that matches none of them has no effect.
    if (s.rows.contains(QStringLiteral("scaling"))) {
        for (const int n : s.counts)
            points.push_back(measureScaling(s, n));
        // Judged after all counts have been measured, so that the goals stand together below the
        // tables.
        judgeScaling(points);
        drawPicture(s, points);
    }
    if (s.rows.contains(QStringLiteral("drawing")))
        measureDrawing(s);
    if (s.rows.contains(QStringLiteral("workspaces")))
        measureWorkspaces(s);
    if (s.rows.contains(QStringLiteral("joins")))
        measureJoins(s);
    if (s.rows.contains(QStringLiteral("flood")))
        measureFlood(s);

    int met = 0;
    // Adds 1 for each goal that was met.
    for (const Goal &g : g_goals)
        met += g.met;
    print("\nGoals met: %d of %zu%s\n", met, g_goals.size(),
        s.shortMode ? " (short mode: not to be judged)" : "");
    for (const Goal &g : g_goals)
        if (!g.met)
            print("  not met: %s (%s)\n", qPrintable(g.text), qPrintable(g.detail));
    // Goals that were missed do not change the exit code; it tells only that the benchmark ran to
    // its end.
    return 0;
}

// Looks at the raw arguments, because the answer decides which kind of application object main()
// creates, and that must come before any parsing through Qt.
bool isChild(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--role") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    // Writing to a child or connection that has closed should give an error to the caller, not end
    // the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // Thousands of connections: as many descriptors as we may have, for us,
    // the servers and the participants, who inherit the limit.
    rlimit files {};
    // Raises the soft limit up to the hard one, which needs no privilege. It has to happen before
    // any server or participant is started.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (isChild(argc, argv)) {
        // A participant needs no graphics, and its options belong to runOurRole(), so it branches
        // off before the parser below would reject them.
        QCoreApplication app(argc, argv);
        return runOurRole(argc, argv);
    }

    // The picture is drawn without a window.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The path under which spawnRole() starts this program again. It can be asked for only once
    // the application object exists.
    g_programs.self = QCoreApplication::applicationFilePath();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Benchmarks the shared-dictionary service against Redis and a minimal relay."));
    parser.addHelpOption();
    const QCommandLineOption shortOption(QStringLiteral("short"),
        QStringLiteral("Quick run with few samples, to show that it works (also "
                       "VISTREL_BENCH_SHORT=1)."));
    // The numbers in the help text come from a default Settings object, so they follow when the
    // defaults change.
    const QCommandLineOption repsOption(QStringLiteral("repetitions"),
        QStringLiteral("Repetitions of every row (default %1, 1 in short mode); the scaling "
                       "rows of up to %2 readers run %3 times as many outside short mode.")
            .arg(Settings().repetitions)
            .arg(Settings::FewReaders)
            .arg(Settings().fewReadersFactor),
        QStringLiteral("N"));
    const QCommandLineOption countsOption(QStringLiteral("counts"),
        QStringLiteral("Reader counts of the scaling rows, comma separated."),
        QStringLiteral("LIST"));
    const QCommandLineOption rowsOption(QStringLiteral("rows"),
        QStringLiteral("Rows to run, of scaling,drawing,workspaces,joins,flood (default: all)."),
        QStringLiteral("LIST"));
    const QCommandLineOption pictureOption(QStringLiteral("picture"),
        QStringLiteral("Where to draw the scaling picture (default: docs/service-scaling.png in "
                       "the source tree; in short mode none unless given; \"none\" for none)."),
        QStringLiteral("PATH"));
    const QCommandLineOption pacedOption(QStringLiteral("paced-segments"),
        QStringLiteral("Paced segments per writer in the scaling rows' latency phase (default "
                       "200, 50 in short mode), at 200 per second."),
        QStringLiteral("N"));
    parser.addOptions(
        { shortOption, repsOption, countsOption, rowsOption, pictureOption, pacedOption });
    // Prints the help or reports an unknown option, and ends the program in either case.
    parser.process(app);

    Settings s;
    s.shortMode = bench::shortMode(argc, argv);
    // The presets are applied before the single options, so something like "--short --repetitions
    // 5" keeps the small sizes but repeats five times.
    if (s.shortMode) {
        s.repetitions = 1;
        // A factor of 1 takes away the extra repetitions of the rows with few readers.
        s.fewReadersFactor = 1;
        s.counts = { 2, 8 };
        s.latSegments = 50;
        s.warmSegments = 10;
        s.fullDeliveries = 4000;
        s.drawParticipants = 16;
        s.drawers = 4;
        s.drawSegments = 50;
        s.workspaces = 10;
        s.perWorkspace = 4;
        s.workspaceSegments = 50;
        s.joinLeaveCount = 32;
        // The flood shrinks to 2 processes of 100 connections each, with 2 processes of 10
        // writers, which also lowers the descriptor limit it asks for to 320.
        s.idleConnections = 200;
        s.idlePerProcess = 100;
        s.loadWriters = 20;
        s.loadPerProcess = 10;
        s.probeJoins = 3;
    } else {
        s.picture = QStringLiteral(DOCS_DIR "/service-scaling.png");
    }
    // Text that is not a number converts to 0 and is raised to 1, as is a negative value, so each
    // row runs at least once.
    if (parser.isSet(repsOption))
        s.repetitions = std::max(1, parser.value(repsOption).toInt());
    if (parser.isSet(countsOption)) {
        // The given list replaces the presets instead of adding to them. Its order matters, as the
        // first count is where latency is judged.
        s.counts.clear();
        for (const QString &count : parser.value(countsOption).split(QLatin1Char(',')))
            s.counts << std::max(1, count.toInt());
    }
    // Changes the paced phase of the scaling rows only; drawing and workspaces have their own
    // numbers.
    if (parser.isSet(pacedOption))
        s.latSegments = std::max(1, parser.value(pacedOption).toInt());
    if (parser.isSet(rowsOption))
        s.rows = parser.value(rowsOption).split(QLatin1Char(','));
    // Also works in short mode, where no picture is drawn otherwise. The word "none" turns into
    // the empty path that drawPicture() skips.
    if (parser.isSet(pictureOption))
        s.picture = parser.value(pictureOption) == QLatin1String("none")
            ? QString()
            : parser.value(pictureOption);
    return runParent(s);
}
