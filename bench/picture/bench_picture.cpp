// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Figures for keeping the picture of a large workspace:
//  - recording its segments as an overview does while it draws them, and the
//    memory they take;
//  - rendering them onto the full-size picture (the goal: a million segments
//    in under 2 s);
//  - writing the picture as PNG.
// The strokes are drawn as people draw: four participants in four colours,
// strokes of a few hundred short segments (a mouse move of a few pixels),
// wandering over the whole workspace.
//
// Usage: bench_picture [--short] [segments]   (default 1000000, 3 repetitions;
//                                              --short: 20000, once)

#include "BenchStats.h"
#include "workspace/Strokes.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageWriter>
#include <QRandomGenerator>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const QColor Colours[] = { QColor(255, 0, 0), QColor(0, 0, 255), QColor(0, 255, 0),
    QColor(255, 255, 0) };

struct Point
{
    float x;
    float y;
};

// The segments of `count` mouse moves, as (from, to, colour index) in the
// order the workspace receives them: participants take turns stroke by stroke.
struct Workload
{
    std::vector<Point> from;
    std::vector<Point> to;
    std::vector<int> colour;
};

Workload makeWorkload(qsizetype count)
{
    QRandomGenerator random(20261222);
    Workload w;
    w.from.reserve(std::size_t(count));
    w.to.reserve(std::size_t(count));
    w.colour.reserve(std::size_t(count));
    const float side = workspace::WorkspaceTwips;
    int participant = 0;
    while (qsizetype(w.from.size()) < count) {
        float x = float(random.bounded(side));
        float y = float(random.bounded(side));
        // A stroke starts with a dot, then moves a few pixels at a time.
        w.from.push_back({ x, y });
        w.to.push_back({ x, y });
        w.colour.push_back(participant);
        const int moves = 100 + int(random.bounded(400));
        for (int i = 0; i < moves && qsizetype(w.from.size()) < count; ++i) {
            const float nx = std::clamp(x + float(random.bounded(150.0) - 75.0), 0.0f, side);
            const float ny = std::clamp(y + float(random.bounded(150.0) - 75.0), 0.0f, side);
            w.from.push_back({ x, y });
            w.to.push_back({ nx, ny });
            w.colour.push_back(participant);
            x = nx;
            y = ny;
        }
        participant = (participant + 1) % 4;
    }
    return w;
}

double seconds(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    // Pictures need no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const bool isShort = bench::shortMode(argc, argv);
    qsizetype count = isShort ? 20000 : 1000000;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            count = std::atoll(argv[i]);
    const int repetitions = isShort ? 1 : 3;

    const Workload workload = makeWorkload(count);
    std::vector<double> record, render, write, bytesPerSegment;
    qint64 pngBytes = 0;
    for (int r = 0; r < repetitions; ++r) {
        workspace::StrokeRecorder strokes;
        QElapsedTimer clock;
        clock.start();
        for (std::size_t i = 0; i < workload.from.size(); ++i)
            strokes.record(QPointF(workload.from[i].x, workload.from[i].y),
                QPointF(workload.to[i].x, workload.to[i].y), Colours[workload.colour[i]]);
        record.push_back(seconds(clock));
        bytesPerSegment.push_back(double(strokes.memoryBytes()) / double(strokes.size()));

        clock.restart();
        const QImage picture = workspace::renderStrokes(strokes);
        render.push_back(seconds(clock));
        if (picture.isNull())
            bench::failEmpty("the rendered picture");

        QBuffer png;
        png.open(QIODevice::WriteOnly);
        clock.restart();
        QImageWriter writer(&png, "png");
        writer.write(picture);
        write.push_back(seconds(clock));
        pngBytes = png.size();
    }

    const QSize pixels = workspace::workspacePixels();
    std::printf("keeping the picture: %lld segments, %d x %d pixels, %d repetition(s)%s\n",
        static_cast<long long>(count), pixels.width(), pixels.height(), repetitions,
        isShort ? " (short run: figures not judged)" : "");
    std::printf("  %-38s %s\n", "", "min / median / max");
    std::printf("  %-38s %s s\n", "record (as the overview draws)",
        bench::format(bench::spread(record, "record"), 3).c_str());
    std::printf("  %-38s %s\n", "memory, bytes per segment",
        bench::format(bench::spread(bytesPerSegment, "memory"), 1).c_str());
    std::printf("  %-38s %s s   (goal: under 2 s for 1000000)\n", "render the full-size picture",
        bench::format(bench::spread(render, "render"), 3).c_str());
    std::printf("  %-38s %s s   (%lld bytes)\n", "write it as PNG",
        bench::format(bench::spread(write, "write"), 3).c_str(), static_cast<long long>(pngBytes));
    return 0;
}
