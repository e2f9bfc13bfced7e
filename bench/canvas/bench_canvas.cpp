// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Figures for the drawing canvas over a real server in another process:
//  - time spent in the mouse-move handler during a stroke;
//  - time from a mouse move on one canvas to the segment drawn on another,
//    seen by polling one pixel of the segment on the other canvas's surface;
// directly on loopback, through a proxy that adds no delay, and through the
// same proxy delaying every chunk by 20 ms in each direction.
//
// Usage: bench_canvas [--short] [--repeat N] [moves]   (default 2000 moves, 3 times;
//                                                      --short: 100, once)
// The same executable also runs the helpers it starts as child processes:
//   bench_canvas --serve              a dictionary server on 127.0.0.1 (fallback)
//   bench_canvas --proxy UPPORT MS    a delaying TCP proxy in front of 127.0.0.1:UPPORT

#include "BenchStats.h"
#include "sketchwell/ShDictCanvas.h"
#include "toolkit/DrawingSurface.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Error.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMouseEvent>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QElapsedTimer g_clock;

qint64 nowNs()
{
    return g_clock.nsecsElapsed();
}

// This thread's CPU time: what the handler itself spent, without the time
// the thread waited for a CPU on a busy machine.
qint64 threadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void announceListening(quint16 port)
{
    std::printf("listening on 127.0.0.1:%u\n", unsigned(port));
    std::fflush(stdout);
}

// ---- Child: delaying proxy ----
//
// Plain blocking sockets and one thread per direction and role: a reader that
// stamps each chunk the moment it arrives, and a writer that sleeps until the
// chunk is due. An event loop would add its own jitter to the delay measured.

class DelayedPipe
{
public:
    DelayedPipe(int from, int to, std::chrono::nanoseconds delay)
        : m_from(from)
        , m_to(to)
        , m_delay(delay)
    {
    }

    void start()
    {
        std::thread([this] { readLoop(); }).detach();
        std::thread([this] { writeLoop(); }).detach();
    }

private:
    using Clock = std::chrono::steady_clock;

    void readLoop()
    {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const ssize_t n = ::read(m_from, buffer.data(), buffer.size());
            const Clock::time_point due = Clock::now() + m_delay;
            std::lock_guard lock(m_mutex);
            if (n <= 0) {
                m_closed = true;
                m_wake.notify_one();
                return;
            }
            m_queue.push_back({ due, std::string(buffer.data(), size_t(n)) });
            m_wake.notify_one();
        }
    }
    void writeLoop()
    {
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_closed; });
            if (m_queue.empty()) {
                ::shutdown(m_to, SHUT_WR);
                return;
            }
            auto [due, data] = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            // Sleeping overshoots by tens of microseconds; sleep to just
            // before the chunk is due and wait out the rest awake.
            std::this_thread::sleep_until(due - std::chrono::microseconds(300));
            while (Clock::now() < due) { }
            for (size_t done = 0; done < data.size();) {
                const ssize_t n = ::write(m_to, data.data() + done, data.size() - done);
                if (n <= 0)
                    return;
                done += size_t(n);
            }
        }
    }

    int m_from;
    int m_to;
    std::chrono::nanoseconds m_delay;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<Clock::time_point, std::string>> m_queue;
    bool m_closed = false;
};

int loopbackSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int runProxy(quint16 upstreamPort, int delayMs)
{
    const std::chrono::milliseconds delay(delayMs);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 1;
    announceListening(ntohs(address.sin_port));
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int upstream = loopbackSocket();
        const sockaddr_in target = loopbackAddress(upstreamPort);
        if (::connect(upstream, reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0) {
            ::close(client);
            ::close(upstream);
            continue;
        }
        // Live until the process ends: the benchmark terminates it.
        (new DelayedPipe(client, upstream, delay))->start();
        (new DelayedPipe(upstream, client, delay))->start();
    }
}

int runServer()
{
    vosk::DictionaryServer server;
    server.listen(QHostAddress::LocalHost, 0);
    announceListening(server.port());
    return QCoreApplication::exec();
}

// ---- Parent ----

// A child process that prints a line containing "listening ... :PORT" when ready.
struct Child
{
    std::unique_ptr<QProcess> process;
    quint16 port = 0;

    Child() = default;
    Child(Child &&) = default;
    Child &operator=(Child &&) = default;
    ~Child()
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
};

std::optional<Child> startChild(const QString &program, const QStringList &args)
{
    Child child;
    child.process = std::make_unique<QProcess>();
    child.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.process->start(program, args);
    QElapsedTimer waited;
    waited.start();
    QByteArray pending;
    while (waited.elapsed() < 10000) {
        if (!child.process->waitForReadyRead(200) && child.process->state() == QProcess::NotRunning)
            break;
        pending += child.process->readAllStandardOutput();
        const int at = pending.indexOf("listening");
        const int end = pending.indexOf('\n', at);
        if (at >= 0 && end > at) {
            const QByteArray line = pending.mid(at, end - at).trimmed();
            child.port = quint16(line.mid(line.lastIndexOf(':') + 1).toUInt());
            // Keep the pipe drained so a chatty child never blocks on it.
            QObject::connect(child.process.get(), &QProcess::readyReadStandardOutput,
                child.process.get(), [p = child.process.get()] { p->readAllStandardOutput(); });
            return std::optional<Child>(std::move(child));
        }
    }
    std::fprintf(stderr, "could not start %s\n", qPrintable(program));
    return std::nullopt;
}

struct Figures
{
    bench::Summary handlerMs;
    bench::Summary handlerCpuMs;
    bench::Summary drawMs;
    // Segments that never appeared on the other canvas.
    int lost = 0;
};

std::vector<double> milliseconds(const std::vector<qint64> &ns)
{
    std::vector<double> ms;
    ms.reserve(ns.size());
    for (const qint64 n : ns)
        ms.push_back(double(n) / 1e6);
    return ms;
}

void sendMouse(ShDictCanvas &canvas, QEvent::Type type, Qt::MouseButton button,
    Qt::MouseButtons held, QPoint px)
{
    QWidget *surface = canvas.surface();
    QMouseEvent event(
        type, QPointF(px), surface->mapToGlobal(QPointF(px)), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &event);
}

// One configuration: canvas A draws a raster of strokes, canvas B watches for
// each segment on its own surface.
std::optional<Figures> measure(const QString &location, int moves, const char *configuration)
{
    static int run = 0;
    const QString dictName = QStringLiteral("bench-canvas-%1").arg(++run);
    constexpr int Step = 4; // pixels between moves: each segment has pixels of its own
    constexpr int RowGap = 12; // pixels between stroke rows
    constexpr int PerRow = 500;
    const int rows = (moves + PerRow - 1) / PerRow + 1;

    ShDictCanvas a, b;
    for (ShDictCanvas *c : { &a, &b }) {
        c->InitProperties();
        c->setDictionaryName(dictName);
        c->setDictionaryLocation(location);
        c->resize(PerRow * Step + 40, rows * RowGap + 40);
        c->show();
    }
    a.setColour(0);
    b.setColour(1);
    try {
        b.ConnectToDictionary();
        a.ConnectToDictionary();
    } catch (const vosk::Error &e) {
        std::fprintf(stderr, "connect failed: %s\n", e.what());
        return std::nullopt;
    }

    const QImage &seen = b.surface()->strokes();
    const QRgb background = seen.pixel(0, 0);
    struct Pending
    {
        QPoint px;
        qint64 t0;
    };
    std::deque<Pending> pending;
    std::vector<qint64> handlerNs, handlerCpuNs, drawNs;
    handlerNs.reserve(size_t(moves));
    handlerCpuNs.reserve(size_t(moves));
    drawNs.reserve(size_t(moves));

    const auto pump = [&] {
        QCoreApplication::processEvents();
        while (!pending.empty() && seen.pixel(pending.front().px) != background) {
            drawNs.push_back(nowNs() - pending.front().t0);
            pending.pop_front();
        }
    };
    const auto pumpUntil = [&](qint64 deadlineNs) {
        while (nowNs() < deadlineNs)
            pump();
    };

    constexpr qint64 PaceNs = 4 * 1000000; // a brisk hand: 250 moves per second
    constexpr int Warmup = 50;
    qint64 due = nowNs();
    for (int i = 0; i < moves + Warmup; ++i) {
        const int col = i % PerRow;
        const int row = i / PerRow;
        const QPoint px(20 + (col + 1) * Step, 20 + row * RowGap);
        if (col == 0) {
            if (row > 0)
                sendMouse(a, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton,
                    QPoint(20 + PerRow * Step, 20 + (row - 1) * RowGap));
            sendMouse(
                a, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(20, px.y()));
        }
        due += PaceNs;
        pumpUntil(due);

        // The CPU clock is a system call: read outside the wall-clock window.
        const qint64 cpu0 = threadCpuNs();
        const qint64 t0 = nowNs();
        sendMouse(a, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, px);
        const qint64 spent = nowNs() - t0;
        const qint64 cpuSpent = threadCpuNs() - cpu0;
        if (i >= Warmup) {
            handlerNs.push_back(spent);
            handlerCpuNs.push_back(cpuSpent);
            pending.push_back({ px - QPoint(1, 0), t0 });
        }
    }
    pumpUntil(nowNs() + 200 * 1000000);
    const qint64 giveUp = nowNs() + qint64(10000) * 1000000;
    while (!pending.empty() && nowNs() < giveUp)
        pump();
    if (!a.strokeActive())
        std::fprintf(stderr, "warning: the stroke did not stay active\n");

    try {
        a.CloseConnection();
        b.CloseConnection();
    } catch (const vosk::Error &e) {
        std::fprintf(stderr, "close failed: %s\n", e.what());
    }

    Figures f;
    const std::string what = std::string(configuration);
    f.handlerMs = bench::summarize(milliseconds(handlerNs), (what + ", mouse-move handler").c_str());
    f.handlerCpuMs = bench::summarize(
        milliseconds(handlerCpuNs), (what + ", mouse-move handler, CPU").c_str());
    f.drawMs = bench::summarize(milliseconds(drawNs), (what + ", segment drawn").c_str());
    f.lost = int(pending.size());
    return f;
}

QString serverProgram()
{
#ifdef VOSKDICTD_PATH
    if (QFileInfo(QStringLiteral(VOSKDICTD_PATH)).isExecutable())
        return QStringLiteral(VOSKDICTD_PATH);
#endif
    return QString();
}

} // namespace

int main(int argc, char *argv[])
{
    g_clock.start();
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--serve") {
        QCoreApplication app(argc, argv);
        return runServer();
    }
    if (mode == "--proxy" && argc > 3) {
        return runProxy(quint16(QByteArray(argv[2]).toUInt()), QByteArray(argv[3]).toInt());
    }

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool quick = bench::shortMode(argc, argv);
    QApplication app(argc, argv);
    int moves = quick ? 100 : 2000;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--repeat") {
            ++i; // its count is not a number of moves
            continue;
        }
        if (const int asked = QByteArray(argv[i]).toInt(); asked > 0)
            moves = quick ? asked : std::max(2000, asked);
    }
    const QString self = QCoreApplication::applicationFilePath();

    QString program = serverProgram();
    QStringList serverArgs = { "--port", "0", "--bind", "127.0.0.1", "--quiet" };
    if (program.isEmpty()) {
        program = self;
        serverArgs = { "--serve" };
    }
    std::optional<Child> server = startChild(program, serverArgs);
    if (!server)
        return 1;
    // The same proxy without delay separates what the extra hop itself
    // costs from what the delay adds.
    std::optional<Child> plainProxy
        = startChild(self, { "--proxy", QString::number(server->port), "0" });
    std::optional<Child> delayProxy
        = startChild(self, { "--proxy", QString::number(server->port), "20" });
    if (!plainProxy || !delayProxy)
        return 1;

    int repetitions = quick ? 1 : 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--repeat")
            repetitions = std::max(1, QByteArray(argv[i + 1]).toInt());
    std::printf("Canvas benchmark: %d moves per configuration, one move every 4 ms, %d "
                "repetition(s), server: %s%s\n",
        moves, repetitions,
        qPrintable(QFileInfo(program).fileName() + (program == self ? " --serve" : "")),
        quick ? " (short run)" : "");
    std::printf("\"cpu\" is the handler thread's own CPU time for the same moves\n");
    const auto at = [](quint16 port) { return QStringLiteral("127.0.0.1:%1").arg(port); };
    const char *names[3] = { "loopback", "loopback via proxy, no delay",
        "loopback via proxy, 20 ms/way" };
    const quint16 ports[3] = { server->port, plainProxy->port, delayProxy->port };
    std::vector<Figures> runs[3];
    int lost = 0;
    for (int rep = 1; rep <= repetitions; ++rep) {
        for (int c = 0; c < 3; ++c) {
            const std::optional<Figures> f = measure(at(ports[c]), moves, names[c]);
            if (!f)
                return 1;
            runs[c].push_back(*f);
            lost += f->lost;
        }
        // Every percentile with the number of samples it was taken over: the
        // handler is timed on every move, "drawn" only for segments that showed.
        std::printf("\nrepetition %d\n%-30s %7s %12s %12s %12s %7s %11s %11s %6s\n", rep,
            "configuration", "moves", "handler med", "handler p99", "cpu p99", "drawn",
            "drawn med", "drawn p99", "lost");
        for (int c = 0; c < 3; ++c) {
            const Figures &f = runs[c].back();
            std::printf("%-30s %7zu %9.4f ms %9.4f ms %9.4f ms %7zu %8.2f ms %8.2f ms %6d\n",
                names[c], f.handlerMs.count, f.handlerMs.median, f.handlerMs.p99,
                f.handlerCpuMs.p99, f.drawMs.count, f.drawMs.median, f.drawMs.p99, f.lost);
        }
        std::fflush(stdout);
    }

    // A segment that never showed is a fault, not a slow figure.
    if (lost > 0) {
        std::fprintf(stderr, "benchmark failed: %d segments never appeared on the other canvas\n",
            lost);
        return 1;
    }

    const auto spreadOf = [](const std::vector<Figures> &fs, auto field, const char *what,
                              int decimals) {
        std::vector<double> values;
        for (const Figures &f : fs)
            values.push_back(field(f));
        return bench::format(bench::spread(values, what), decimals);
    };
    std::printf("\nover %d repetition(s), min / median / max:\n%-30s %-26s %-26s %-26s %-22s "
                "%-22s\n",
        repetitions, "configuration", "handler median ms", "handler p99 ms", "handler cpu p99 ms",
        "drawn median ms", "drawn p99 ms");
    for (int c = 0; c < 3; ++c)
        std::printf("%-30s %-26s %-26s %-26s %-22s %-22s\n", names[c],
            spreadOf(runs[c], [](const Figures &f) { return f.handlerMs.median; }, "median", 4)
                .c_str(),
            spreadOf(runs[c], [](const Figures &f) { return f.handlerMs.p99; }, "p99", 4).c_str(),
            spreadOf(runs[c], [](const Figures &f) { return f.handlerCpuMs.p99; }, "cpu", 4)
                .c_str(),
            spreadOf(runs[c], [](const Figures &f) { return f.drawMs.median; }, "drawn", 2)
                .c_str(),
            spreadOf(runs[c], [](const Figures &f) { return f.drawMs.p99; }, "drawn p99", 2)
                .c_str());
    if (quick) {
        std::printf("\n(short run: too few samples to judge the goals)\n");
        return 0;
    }

    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    constexpr double HandlerGoalMs = 0.2;
    std::printf("\ngoal: handler p99 < %.1f ms in every run, slack left (goal - worst p99):\n",
        HandlerGoalMs);
    for (int c = 0; c < 3; ++c) {
        double worst = 0;
        for (const Figures &f : runs[c])
            worst = std::max(worst, f.handlerMs.p99);
        std::printf("      %-30s %s, %.4f ms slack (worst p99 of %d runs)\n", names[c],
            verdict(worst < HandlerGoalMs), HandlerGoalMs - worst, repetitions);
    }
    // The medians move by a few tenths of a millisecond from run to run on a
    // busy machine; anything the canvas waited for per round trip would show
    // as whole round trips (40 ms and more).
    constexpr double DelayMs = 40.0;
    constexpr double NoiseMs = 0.5;
    std::printf("goal: drawn grows by <= %.0f ms, the delays on its path (20 ms to the server, "
                "20 ms back), judged with %.1f ms allowed for run-to-run noise:\n",
        DelayMs, NoiseMs);
    for (int rep = 0; rep < repetitions; ++rep) {
        const Figures &plain = runs[1][size_t(rep)];
        const Figures &delayed = runs[2][size_t(rep)];
        const double growth = delayed.drawMs.median - plain.drawMs.median;
        std::printf("      run %d: median grew %.2f ms (%s, %.2f ms slack; medians of %zu and %zu "
                    "segments), p99 grew %.2f ms\n",
            rep + 1, growth, verdict(growth <= DelayMs + NoiseMs), DelayMs + NoiseMs - growth,
            delayed.drawMs.count, plain.drawMs.count, delayed.drawMs.p99 - plain.drawMs.p99);
    }
    return 0;
}
