// Figures for the drawing canvas over a real server in another process:
//  - time spent in the mouse-move handler during a stroke;
//  - time from a mouse move on one canvas to the segment drawn on another,
//    seen by polling one pixel of the segment on the other canvas's surface;
// directly on loopback, through a proxy that adds no delay, and through the
// same proxy delaying every chunk by 20 ms in each direction.
//
// Usage: bench_canvas [moves]        (default 2000)
// The same executable also runs the helpers it starts as child processes:
//   bench_canvas --serve              a dictionary server on 127.0.0.1 (fallback)
//   bench_canvas --proxy UPPORT MS    a delaying TCP proxy in front of 127.0.0.1:UPPORT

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
    double handlerMedianMs = 0, handlerP99Ms = 0;
    double drawMedianMs = 0, drawP99Ms = 0;
    int drawSamples = 0;
};

double percentile(std::vector<qint64> &ns, double p)
{
    if (ns.empty())
        return 0;
    std::sort(ns.begin(), ns.end());
    const size_t i = std::min(ns.size() - 1, size_t(p * double(ns.size() - 1) + 0.5));
    return double(ns[i]) / 1e6;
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
std::optional<Figures> measure(const QString &location, int moves)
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
    std::vector<qint64> handlerNs, drawNs;
    handlerNs.reserve(size_t(moves));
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

        const qint64 t0 = nowNs();
        sendMouse(a, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, px);
        const qint64 spent = nowNs() - t0;
        if (i >= Warmup) {
            handlerNs.push_back(spent);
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
    f.handlerMedianMs = percentile(handlerNs, 0.5);
    f.handlerP99Ms = percentile(handlerNs, 0.99);
    f.drawSamples = int(drawNs.size());
    f.drawMedianMs = percentile(drawNs, 0.5);
    f.drawP99Ms = percentile(drawNs, 0.99);
    if (!pending.empty())
        std::fprintf(stderr, "warning: %d segments never appeared on the other canvas\n",
            int(pending.size()));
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
    QApplication app(argc, argv);
    const int moves = std::max(2000, mode.toInt());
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

    std::printf("Canvas benchmark: %d moves per configuration, one move every 4 ms, server: %s\n",
        moves, qPrintable(QFileInfo(program).fileName() + (program == self ? " --serve" : "")));
    const auto at = [](quint16 port) { return QStringLiteral("127.0.0.1:%1").arg(port); };
    const std::optional<Figures> direct = measure(at(server->port), moves);
    const std::optional<Figures> plain = measure(at(plainProxy->port), moves);
    const std::optional<Figures> delayed = measure(at(delayProxy->port), moves);
    if (!direct || !plain || !delayed)
        return 1;

    std::printf("\n%-30s %14s %14s %14s %14s\n", "configuration", "handler med", "handler p99",
        "drawn med", "drawn p99");
    const auto row = [](const char *name, const Figures &f) {
        std::printf("%-30s %11.4f ms %11.4f ms %11.2f ms %11.2f ms\n", name, f.handlerMedianMs,
            f.handlerP99Ms, f.drawMedianMs, f.drawP99Ms);
    };
    row("loopback", *direct);
    row("loopback via proxy, no delay", *plain);
    row("loopback via proxy, 20 ms/way", *delayed);

    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("\ngoal: handler p99 < 0.2 ms: %s / %s / %s\n", verdict(direct->handlerP99Ms < 0.2),
        verdict(plain->handlerP99Ms < 0.2), verdict(delayed->handlerP99Ms < 0.2));
    // The medians move by a few tenths of a millisecond from run to run on a
    // busy machine; anything the canvas waited for per round trip would show
    // as whole round trips (40 ms and more).
    constexpr double NoiseMs = 0.5;
    const double growth = delayed->drawMedianMs - plain->drawMedianMs;
    std::printf("goal: drawn grows by <= 40 ms, the delays on its path (20 ms to the server, 20 ms "
                "back):\n      median grew %.2f ms (%s, within %.1f ms of run-to-run noise), "
                "p99 grew %.2f ms\n",
        growth, verdict(growth <= 40.0 + NoiseMs), NoiseMs, delayed->drawP99Ms - plain->drawP99Ms);
    std::printf("(segments seen on the other canvas: %d, %d and %d of %d)\n", direct->drawSamples,
        plain->drawSamples, delayed->drawSamples, moves);
    return 0;
}
