// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Figures every benchmark prints the same way: percentiles with the number
// of samples beside them, spreads over repetitions, and a short mode that
// CI uses to show that a benchmark still runs (its figures are not judged).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// A benchmark that has no samples to judge has failed: it says which set
// was empty and exits with code 1, so that no goal is ever judged on nothing.
[[noreturn]] inline void failEmpty(const char *what)
{
    std::fprintf(stderr, "benchmark failed: no samples for %s\n", what);
    std::exit(1);
}

// The value at `fraction` (0.5 for the median) of `samples`, nearest rank.
inline double percentile(std::vector<double> samples, double fraction, const char *what)
{
    if (samples.empty())
        failEmpty(what);
    std::sort(samples.begin(), samples.end());
    const std::size_t index = std::min(
        samples.size() - 1, std::size_t(fraction * double(samples.size() - 1) + 0.5));
    return samples[index];
}

struct Summary
{
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};

inline Summary summarize(const std::vector<double> &samples, const char *what)
{
    if (samples.empty())
        failEmpty(what);
    return { samples.size(), percentile(samples, 0.5, what), percentile(samples, 0.99, what),
        *std::max_element(samples.begin(), samples.end()) };
}

// One figure over several repetitions of a whole measurement.
struct Spread
{
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spread(const std::vector<double> &repetitions, const char *what)
{
    if (repetitions.empty())
        failEmpty(what);
    const auto [lo, hi] = std::minmax_element(repetitions.begin(), repetitions.end());
    return { *lo, percentile(repetitions, 0.5, what), *hi };
}

// "min / median / max", each with `decimals` decimals.
inline std::string format(const Spread &s, int decimals)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f", decimals, s.min, decimals, s.median,
        decimals, s.max);
    return text;
}

// Short mode: `--short` on the command line or VISTREL_BENCH_SHORT=1. The
// benchmark runs every measurement once with few samples.
inline bool shortMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--short") == 0)
            return true;
    const char *env = std::getenv("VISTREL_BENCH_SHORT");
    return env && std::strcmp(env, "1") == 0;
}

} // namespace bench
