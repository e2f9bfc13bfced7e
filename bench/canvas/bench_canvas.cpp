// Figures for the drawing canvas over a real server in another process:
//  - time spent in the mouse-move handler during a stroke;
//  - time from a mouse move on one canvas to the segment drawn on another;
// once directly on loopback, and once behind a proxy that delays every chunk
// by 20 ms in each direction.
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
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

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

// Forwards bytes one way, releasing each chunk `delayMs` after it arrived, in order.
class DelayedPipe : public QObject
{
public:
    DelayedPipe(QTcpSocket *from, QTcpSocket *to, int delayMs, QObject *parent)
        : QObject(parent)
        , m_from(from)
        , m_to(to)
        , m_delayNs(qint64(delayMs) * 1000000)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &DelayedPipe::release);
        connect(from, &QTcpSocket::readyRead, this, [this] {
            m_queue.push_back({ nowNs() + m_delayNs, m_from->readAll() });
            schedule();
        });
        connect(from, &QTcpSocket::disconnected, this, [this] {
            m_fromClosed = true;
            schedule();
        });
        connect(to, &QTcpSocket::connected, this, &DelayedPipe::release);
    }

private:
    void schedule()
    {
        if (m_timer.isActive())
            return;
        if (m_queue.empty()) {
            if (m_fromClosed)
                m_to->disconnectFromHost();
            return;
        }
        // Timers tick in whole milliseconds: aim at the nearest one, and let
        // release() take what is due within half a millisecond.
        const qint64 waitNs = std::max<qint64>(0, m_queue.front().first - nowNs());
        m_timer.start(int((waitNs + 500000) / 1000000));
    }
    void release()
    {
        if (m_to->state() != QAbstractSocket::ConnectedState)
            return; // held until the far side is connected
        while (!m_queue.empty() && m_queue.front().first <= nowNs() + 500000) {
            m_to->write(m_queue.front().second);
            m_queue.pop_front();
        }
        schedule();
    }

    QTcpSocket *m_from;
    QTcpSocket *m_to;
    qint64 m_delayNs;
    bool m_fromClosed = false;
    std::deque<std::pair<qint64, QByteArray>> m_queue;
    QTimer m_timer;
};

int runProxy(quint16 upstreamPort, int delayMs)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *client = server.nextPendingConnection()) {
            auto *upstream = new QTcpSocket(client);
            client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            new DelayedPipe(client, upstream, delayMs, client);
            new DelayedPipe(upstream, client, delayMs, client);
            QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            upstream->connectToHost(QHostAddress::LocalHost, upstreamPort);
            QObject::connect(upstream, &QTcpSocket::connected, upstream,
                [upstream] { upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        }
    });
    announceListening(server.serverPort());
    return QCoreApplication::exec();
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
        QCoreApplication app(argc, argv);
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
    std::optional<Child> proxy
        = startChild(self, { "--proxy", QString::number(server->port), "20" });
    if (!proxy)
        return 1;

    std::printf("Canvas benchmark: %d moves per configuration, one move every 4 ms, server: %s\n",
        moves, qPrintable(QFileInfo(program).fileName() + (program == self ? " --serve" : "")));
    const std::optional<Figures> direct
        = measure(QStringLiteral("127.0.0.1:%1").arg(server->port), moves);
    const std::optional<Figures> delayed
        = measure(QStringLiteral("127.0.0.1:%1").arg(proxy->port), moves);
    if (!direct || !delayed)
        return 1;

    std::printf("\n%-26s %14s %14s %14s %14s\n", "configuration", "handler med", "handler p99",
        "drawn med", "drawn p99");
    const auto row = [](const char *name, const Figures &f) {
        std::printf("%-26s %11.4f ms %11.4f ms %11.2f ms %11.2f ms\n", name, f.handlerMedianMs,
            f.handlerP99Ms, f.drawMedianMs, f.drawP99Ms);
    };
    row("loopback", *direct);
    row("loopback + 20 ms each way", *delayed);
    const double growth = delayed->drawMedianMs - direct->drawMedianMs;
    const double growthP99 = delayed->drawP99Ms - direct->drawP99Ms;
    std::printf("\ngoal: handler p99 < 0.2 ms in both: %s / %s\n",
        direct->handlerP99Ms < 0.2 ? "met" : "MISSED",
        delayed->handlerP99Ms < 0.2 ? "met" : "MISSED");
    std::printf("goal: drawn grows by <= 40 ms (the delays on its path): median grew %.2f ms, %s; "
                "p99 grew %.2f ms\n",
        growth, growth <= 40.0 ? "met" : "MISSED", growthP99);
    std::printf("(segments seen on the other canvas: %d and %d)\n", direct->drawSamples,
        delayed->drawSamples);
    return 0;
}
