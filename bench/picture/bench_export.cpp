// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Figures for exporting a large workspace's picture from the command line:
// `voskdict export` against a voskdictd whose workspace holds a long history
// of strokes, end to end (process start to exit: connect, catch up with the
// history until the fence returns, render, write the PNG), three times, with
// the split voskdict reports under --verbose. The goal: a million segments
// in under 2 s.
//
// The history is written first, and not measured: four participants in four
// colours, each announcing itself (code 6) and drawing strokes of a few
// hundred short segments as people draw (four stroke keys, then code 2 or 1,
// kept as history), sent in bulk through the wire.
//
//   bench_export [--short] [--segments N]   (default 1000000, 3 runs;
//                                            --short: 20000, once)

#include "BenchStats.h"
#include "WirePeer.h"
#include "workspace/Protocol.h"
#include "workspace/Strokes.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

namespace wire = vosk::wire;
using wire::Message;
using wire::MessageType;

namespace {

constexpr int WaitMs = 120000;
const QString Instance = QStringLiteral("ShDict");

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench_export: %s\n", qPrintable(why));
    std::exit(1);
}

// A participant that speaks the wire itself, so that it can send a great
// many operations at once.
class Writer
{
public:
    explicit Writer(quint16 port)
        : m_peer(port)
    {
        if (!m_peer.connected())
            fail(QStringLiteral("cannot connect to the server"));
        who = m_peer.join(Instance);
        if (who.isEmpty())
            fail(QStringLiteral("the server closed the writer's connection"));
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    QString key(const QString &prefix, const QString &field) const
    {
        return workspace::key(prefix, who, field);
    }
    void send(const QByteArray &bytes)
    {
        if (!m_peer.send(bytes))
            fail(QStringLiteral("the server closed the writer's connection"));
    }
    // Sends `bytes` and a marker, and waits for the marker's echo: everything
    // before it was sequenced. Any refusal ends the benchmark.
    void sendAndWait(const QByteArray &bytes)
    {
        const qint32 marker = ++m_marker;
        const QString markerKey = key(workspace::PicturePrefix, QStringLiteral("/fill"));
        send(bytes + wire::encodeSet(markerKey, marker));
        readUntil([&](const Message &m) {
            if (m.type == MessageType::Error || m.type == MessageType::Refused)
                fail(QStringLiteral("the server refused a write: %1").arg(m.text));
            return m.type == MessageType::SetBroadcast && m.text == markerKey
                && m.value == vosk::Value(marker);
        });
    }

    QString who;

private:
    template<typename F> void readUntil(F done)
    {
        if (!m_peer.readUntil(done))
            fail(QStringLiteral("the server closed the writer's connection"));
    }

    bench::WirePeer m_peer;
    qint32 m_marker = 0;
};

QByteArray notifyHistory(qint16 code)
{
    const vosk::Value args[4] = { qint32(1), qint32(0), qint32(-1), vosk::Value() };
    return wire::encodeNotify(workspace::CanvasChangeKey, code, args, vosk::Retention::History);
}

// One segment as the canvas sends it: its two ends in twips (pixel
// multiples, as floats), then the code.
QByteArray segment(const Writer &w, float x0, float y0, float x1, float y1, qint16 code)
{
    using namespace workspace;
    return wire::encodeSet(w.key(CanvasPrefix, OldXField), x0)
        + wire::encodeSet(w.key(CanvasPrefix, OldYField), y0)
        + wire::encodeSet(w.key(CanvasPrefix, NewXField), x1)
        + wire::encodeSet(w.key(CanvasPrefix, NewYField), y1) + notifyHistory(code);
}

// Fills the workspace with `count` segments: participants take turns, a few
// strokes at a time, each stroke a dot and then moves of a few pixels.
void fill(std::vector<std::unique_ptr<Writer>> &writers, qsizetype count)
{
    for (std::size_t i = 0; i < writers.size(); ++i) {
        Writer &w = *writers[i];
        w.sendAndWait(wire::encodeSet(w.key(workspace::CanvasPrefix, workspace::ColourField),
                          qint16(i))
            + notifyHistory(workspace::ParticipantState));
    }
    QRandomGenerator random(20261222);
    // As workspace::workspacePixels(); the bench links the service's objects
    // for the wire, not the protocol module (it would bring the service again).
    const int pixels = int(std::lround(double(workspace::WorkspaceTwips) / workspace::TwipsPerPixel));
    auto twips = [](int pixel) { return float(pixel * workspace::TwipsPerPixel); };
    qsizetype written = 0;
    std::size_t turn = 0;
    while (written < count) {
        Writer &w = *writers[turn++ % writers.size()];
        QByteArray bulk;
        // About 5000 segments per turn.
        for (int segments = 0; segments < 5000 && written < count;) {
            int x = int(random.bounded(pixels));
            int y = int(random.bounded(pixels));
            bulk += segment(w, twips(x), twips(y), twips(x), twips(y), workspace::StrokeStart);
            ++segments;
            ++written;
            const int moves = 100 + int(random.bounded(400));
            for (int i = 0; i < moves && written < count; ++i, ++segments, ++written) {
                const int nx = std::clamp(x + int(random.bounded(11)) - 5, 0, pixels - 1);
                const int ny = std::clamp(y + int(random.bounded(11)) - 5, 0, pixels - 1);
                bulk += segment(w, twips(x), twips(y), twips(nx), twips(ny),
                    workspace::StrokeSegment);
                x = nx;
                y = ny;
            }
        }
        w.sendAndWait(bulk);
    }
}

struct Split
{
    double total = 0;
    double open = 0;
    double catchUp = 0;
    double render = 0;
    double write = 0;
};

Split exportOnce(const QString &location, const QString &file, qsizetype count)
{
    QProcess voskdict;
    QElapsedTimer clock;
    clock.start();
    voskdict.start(QStringLiteral(VOSKDICT_PATH),
        { QStringLiteral("--location"), location, QStringLiteral("--verbose"),
            QStringLiteral("export"), file });
    if (!voskdict.waitForFinished(WaitMs))
        fail(QStringLiteral("voskdict export did not finish"));
    Split split;
    split.total = double(clock.nsecsElapsed()) / 1e9;
    const QString out = QString::fromUtf8(voskdict.readAllStandardOutput());
    const QString err = QString::fromUtf8(voskdict.readAllStandardError());
    if (voskdict.exitCode() != 0)
        fail(QStringLiteral("voskdict export failed: %1").arg(err.trimmed()));
    if (!out.contains(QStringLiteral(", %1 segments").arg(count)))
        fail(QStringLiteral("the export did not hold every segment: %1").arg(out.trimmed()));
    const QRegularExpressionMatch m
        = QRegularExpression(QStringLiteral("open (\\d+) ms, catch-up until the fence (\\d+) ms, "
                                            "render (\\d+) ms \\(after the fence\\), write (\\d+) ms"))
              .match(err);
    if (m.hasMatch()) {
        split.open = m.captured(1).toDouble() / 1000;
        split.catchUp = m.captured(2).toDouble() / 1000;
        split.render = m.captured(3).toDouble() / 1000;
        split.write = m.captured(4).toDouble() / 1000;
    }
    return split;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption segmentsOption(QStringLiteral("segments"),
        QStringLiteral("Stroke segments in the workspace."), QStringLiteral("N"));
    const QCommandLineOption shortOption(
        QStringLiteral("short"), QStringLiteral("A brief run: 20000 segments, once."));
    parser.addOption(segmentsOption);
    parser.addOption(shortOption);
    parser.addHelpOption();
    parser.process(app);
    const bool isShort = parser.isSet(shortOption) || bench::shortMode(argc, argv);
    const qsizetype count = parser.isSet(segmentsOption)
        ? parser.value(segmentsOption).toLongLong()
        : (isShort ? 20000 : 1000000);
    if (count <= 0)
        fail(QStringLiteral("--segments needs a positive number"));
    const int repetitions = isShort ? 1 : 3;

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(VOSKDICTD_PATH),
        { QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
            QStringLiteral("0"), QStringLiteral("--quiet") });
    while (!server.canReadLine())
        if (!server.waitForReadyRead(WaitMs))
            fail(QStringLiteral("voskdictd did not start"));
    const QRegularExpressionMatch listening
        = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"))
              .match(QString::fromUtf8(server.readLine()));
    if (!listening.hasMatch())
        fail(QStringLiteral("voskdictd did not say where it listens"));
    const QString location = QStringLiteral("127.0.0.1:") + listening.captured(1);

    QElapsedTimer filling;
    filling.start();
    {
        std::vector<std::unique_ptr<Writer>> writers;
        for (int i = 0; i < 4; ++i)
            writers.push_back(std::make_unique<Writer>(listening.captured(1).toUShort()));
        fill(writers, count);
        // The writers leave: their strokes stay in the history.
    }
    const double fillSeconds = double(filling.elapsed()) / 1000;

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("workspace.png"));
    std::vector<double> total, open, catchUp, render, write;
    for (int r = 0; r < repetitions; ++r) {
        const Split s = exportOnce(location, file, count);
        total.push_back(s.total);
        open.push_back(s.open);
        catchUp.push_back(s.catchUp);
        render.push_back(s.render);
        write.push_back(s.write);
    }
    server.terminate();
    server.waitForFinished(WaitMs);

    std::printf("exporting the picture with voskdict: %lld segments of four participants "
                "(written in %.1f s), %d run(s)%s\n",
        static_cast<long long>(count), fillSeconds, repetitions,
        isShort ? " (short run: figures not judged)" : "");
    std::printf("  %-38s %s\n", "", "min / median / max");
    std::printf("  %-38s %s s   (goal: under 2 s for 1000000)\n", "end to end (start to exit)",
        bench::format(bench::spread(total, "end to end"), 3).c_str());
    std::printf("  %-38s %s s\n", "  open (welcome and snapshot)",
        bench::format(bench::spread(open, "open"), 3).c_str());
    std::printf("  %-38s %s s\n", "  catch-up until the fence",
        bench::format(bench::spread(catchUp, "catch-up"), 3).c_str());
    std::printf("  %-38s %s s\n", "  render (what is left after it)",
        bench::format(bench::spread(render, "render"), 3).c_str());
    std::printf("  %-38s %s s\n", "  write the PNG",
        bench::format(bench::spread(write, "write"), 3).c_str());
    return 0;
}
