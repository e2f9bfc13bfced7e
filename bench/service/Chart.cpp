// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Chart.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// Decades that cover [lo, hi], for a logarithmic axis.
std::pair<double, double> logRange(double lo, double hi)
{
    // The logarithm needs a positive number, so zero or negative input is lifted to 1e-6.
    lo = std::max(lo, 1e-6);
    // Keeps hi above lo even when all values are equal: 10 and 10 would otherwise both round to
    // 10, and the caller would divide by a span of zero. With the 1% added they give 10 to 100.
    hi = std::max(hi, lo * 1.01);
    // Rounds outwards to whole decades: 3 and 250 give 1 and 1000.
    return { std::pow(10.0, std::floor(std::log10(lo))), std::pow(10.0, std::ceil(std::log10(hi))) };
}

QString tickText(double v)
{
    // Without decimals 0.1 would read "0", so ticks below 1 take the short form instead.
    if (v >= 1)
        return QString::number(v, 'f', 0);
    return QString::number(v, 'g', 2);
}

void drawPanel(QPainter &p, const QRectF &area, const QString &title, const QString &unit,
    const std::vector<ChartSeries> &series)
{
    const QRectF plot = area.adjusted(70, 40, -20, -50);
    // Starting bounds that the first point replaces; nHi stays 0 when no series has a point.
    double nLo = 1e9, nHi = 0, vLo = 1e18, vHi = 0;
    for (const ChartSeries &s : series)
        for (size_t i = 0; i < s.n.size(); ++i) {
            // The same index is used for both vectors, so values must hold at least as many
            // entries as n.
            nLo = std::min(nLo, s.n[i]);
            nHi = std::max(nHi, s.n[i]);
            vLo = std::min(vLo, std::max(1e-6, s.values[i].min));
            vHi = std::max(vHi, s.values[i].max);
        }
    if (nHi <= 0)
        return;
    // A margin of 0.3 octaves on both sides keeps dots off the frame. A single N of 8 is treated
    // as 8 to 16, giving 2.7 to 4.3, with its dot at 0.19 of the width.
    const double xLo = std::log2(nLo) - 0.3, xHi = std::log2(std::max(nHi, nLo * 2)) + 0.3;
    const auto [yLo, yHi] = logRange(vLo, vHi);
    auto at = [&](double n, double v) {
        const double x = (std::log2(n) - xLo) / (xHi - xLo);
        // Values below the axis are drawn on its bottom line. On an axis from 1 to 1000, 10 lies a
        // third of the way up; the result is subtracted from the bottom because y grows downwards
        // in Qt.
        const double y = (std::log10(std::max(v, yLo)) - std::log10(yLo))
            / (std::log10(yHi) - std::log10(yLo));
        return QPointF(plot.left() + x * plot.width(), plot.bottom() - y * plot.height());
    };

    p.setPen(Qt::black);
    QFont font = p.font();
    font.setPixelSize(16);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(area.left(), area.top() + 5, area.width(), 28), Qt::AlignCenter, title);
    font.setBold(false);
    font.setPixelSize(12);
    p.setFont(font);

    // Grid and ticks: every decade on y, every N measured on x.
    for (double v = yLo; v <= yHi * 1.001; v *= 10) {
        // Only the y of this point is used. The loop's factor 1.001 keeps the top decade despite
        // rounding in the repeated multiplication.
        const QPointF left = at(std::pow(2.0, xLo), v);
        p.setPen(QPen(QColor(220, 220, 220), 1));
        p.drawLine(QPointF(plot.left(), left.y()), QPointF(plot.right(), left.y()));
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left(), left.y() - 8, 64, 16), Qt::AlignRight | Qt::AlignVCenter,
            tickText(v));
    }
    std::vector<double> ns;
    for (const ChartSeries &s : series)
        ns.insert(ns.end(), s.n.begin(), s.n.end());
    std::sort(ns.begin(), ns.end());
    // unique drops only neighbouring duplicates, hence the sort; an N shared by several series
    // gets one label.
    ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
    for (const double n : ns) {
        const QPointF bottom = at(n, yLo);
        p.setPen(QPen(QColor(235, 235, 235), 1));
        p.drawLine(QPointF(bottom.x(), plot.top()), QPointF(bottom.x(), plot.bottom()));
        p.setPen(Qt::black);
        p.drawText(QRectF(bottom.x() - 30, plot.bottom() + 4, 60, 16), Qt::AlignCenter,
            QString::number(n, 'f', 0));
    }
    p.setPen(QPen(Qt::black, 1));
    p.drawRect(plot);
    p.drawText(QRectF(plot.left(), plot.bottom() + 22, plot.width(), 18), Qt::AlignCenter,
        QStringLiteral("N readers (log scale)"));
    p.save();
    // Moving the origin first makes the text turn about its own centre; restore then undoes both
    // for the series.
    p.translate(area.left() + 14, plot.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-plot.height() / 2, -10, plot.height(), 20), Qt::AlignCenter,
        unit + QStringLiteral(" (log scale)"));
    p.restore();

    // The series: median line, min-max bar, dot.
    int row = 0;
    for (const ChartSeries &s : series) {
        QPainterPath line;
        for (size_t i = 0; i < s.n.size(); ++i) {
            const QPointF median = at(s.n[i], s.values[i].median);
            if (i == 0)
                line.moveTo(median);
            else
                line.lineTo(median);
            p.setPen(QPen(s.colour, 1.5));
            p.drawLine(at(s.n[i], s.values[i].min), at(s.n[i], s.values[i].max));
            p.setBrush(s.colour);
            p.drawEllipse(median, 4, 4);
        }
        // With the brush still set, drawPath would fill the area enclosed by the median line.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(s.colour, 2.5));
        p.drawPath(line);
        // Legend, top left inside the plot.
        const QPointF key(plot.left() + 12, plot.top() + 16 + row * 18);
        p.drawLine(key, key + QPointF(22, 0));
        p.setPen(Qt::black);
        p.drawText(QRectF(key.x() + 28, key.y() - 8, 240, 16), Qt::AlignLeft | Qt::AlignVCenter,
            s.name);
        ++row;
    }
}

} // namespace

bool drawScalingChart(const QString &path, const std::vector<ChartSeries> &latencyP99,
    const std::vector<ChartSeries> &serverCpu, const QString &caption)
{
    QImage image(1200, 520, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels.
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the image is saved.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        drawPanel(p, QRectF(0, 0, 600, 490), QStringLiteral("One-way latency, p99"),
            QStringLiteral("µs"), latencyP99);
        drawPanel(p, QRectF(600, 0, 600, 490), QStringLiteral("Server CPU per delivery"),
            QStringLiteral("µs"), serverCpu);
        QFont font = p.font();
        font.setPixelSize(12);
        p.setFont(font);
        p.setPen(QColor(80, 80, 80));
        p.drawText(QRectF(0, 494, 1200, 20), Qt::AlignCenter, caption);
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A directory that could not be created shows up here, as a failed save.
    return image.save(path, "PNG");
}
