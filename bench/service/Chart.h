// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "BenchStats.h"

#include <QColor>
#include <QString>

#include <vector>

// One line of the scaling picture: a figure against the number of readers.
struct ChartSeries
{
    QString name;
    QColor colour;
    std::vector<double> n;
    std::vector<bench::Spread> values;
};

// Draws two panels side by side, latency p99 and server CPU per delivery,
// each against N on logarithmic axes, medians joined by lines with min-max
// bars; writes a PNG to `path`. Needs a QGuiApplication (no window).
bool drawScalingChart(const QString &path, const std::vector<ChartSeries> &latencyP99,
    const std::vector<ChartSeries> &serverCpu, const QString &caption);
