// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// What every participant process of the service benchmark shares, whichever
// server it talks to: its arguments, the clock, the records it leaves for the
// measuring process, and the line protocol on its standard input and output.
// No Qt here: the Redis and relay participants are plain C++ processes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unordered_map>
#include <vector>

namespace roles {

// CLOCK_MONOTONIC: every process on the machine reads the same clock, so a
// time taken in the writer and one taken in a reader give a true one-way delay.
inline int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of this process so far (every thread, user and system).
inline int64_t selfCpuNs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000'000
        + (int64_t(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

// "--name value" pairs.
class Args
{
public:
    Args(int argc, char **argv)
    {
        for (int i = 1; i + 1 < argc; ++i)
            if (std::strncmp(argv[i], "--", 2) == 0) {
                m_values[argv[i] + 2] = argv[i + 1];
                ++i;
            }
    }
    std::string text(const std::string &name, const std::string &fallback = {}) const
    {
        const auto it = m_values.find(name);
        return it == m_values.end() ? fallback : it->second;
    }
    long long number(const std::string &name, long long fallback = 0) const
    {
        const auto it = m_values.find(name);
        return it == m_values.end() ? fallback : std::atoll(it->second.c_str());
    }

private:
    std::map<std::string, std::string> m_values;
};

// One participant of a "participants" process: the workspace it is in, and
// the writer id it draws as (-1: it only reads). "3.-1,3.5": a reader and
// writer 5, both in workspace 3.
struct Part
{
    int workspace = 0;
    int writer = -1;
};

inline std::vector<Part> parseParts(const std::string &text)
{
    std::vector<Part> parts;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(pos, end - pos);
        const size_t dot = item.find('.');
        if (dot != std::string::npos)
            parts.push_back({ std::atoi(item.c_str()), std::atoi(item.c_str() + dot + 1) });
        pos = end + 1;
    }
    return parts;
}

// The name of workspace `w` of run `tag`: an instance for us, a channel and
// key prefix for Redis.
inline std::string workspaceName(const std::string &tag, int w)
{
    return tag + "-ws" + std::to_string(w);
}

enum RecordKind : int32_t {
    Sent = 1, // a writer sent segment `index` at `ns`
    Received = 2, // a reader saw segment `index` of `writer` at `ns`
    Joined = 3, // joiner `writer` started joining at `ns`, was in at `ns2`
    JoinFailed = 4, // joiner `writer` started at `ns` and failed at `ns2`
};

struct Record
{
    int32_t kind = 0;
    int32_t writer = 0;
    int32_t index = 0;
    int32_t reader = 0; // the reader's number within its process
    int64_t ns = 0;
    int64_t ns2 = 0;
};

// Figures a process sums up for itself.
struct Totals
{
    int64_t dropped = 0; // connections lost before the end
    int64_t wrong = 0; // segments read whose values were not the announced segment's
    int64_t cpuNs = 0; // this process's CPU from "go" to the end
    int64_t serverCpuAtFullSpeed = 0; // a writer: the server's CPU when the full-speed phase began
    int64_t fullSpeedStartNs = 0; // a writer: when that phase began
    int64_t segmentsWritten = 0;
    int64_t reserved[2] = {};
};

inline bool writeResults(const std::string &path, const Totals &totals,
    const std::vector<Record> &records)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(&totals, sizeof totals, 1, file) == 1;
    if (!records.empty())
        ok = ok && std::fwrite(records.data(), sizeof(Record), records.size(), file) == records.size();
    return std::fclose(file) == 0 && ok;
}

inline bool readResults(const std::string &path, Totals &totals, std::vector<Record> &records)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    bool ok = std::fread(&totals, sizeof totals, 1, file) == 1;
    Record record;
    while (ok && std::fread(&record, sizeof record, 1, file) == 1)
        records.push_back(record);
    std::fclose(file);
    return ok;
}

// CPU time of every thread of process `pid` so far, in ns (scheduler
// accounting: finer than the clock ticks of /proc/<pid>/stat).
inline int64_t processCpuNs(long pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    int64_t total = 0;
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        FILE *stat = std::fopen((tasks + entry->d_name + "/schedstat").c_str(), "r");
        if (!stat)
            continue;
        long long ns = 0;
        if (std::fscanf(stat, "%lld", &ns) == 1)
            total += ns;
        std::fclose(stat);
    }
    closedir(dir);
    return total;
}

// The segment a writer sends as its `index`th: the previous end point moves
// to the start, and the new end point carries the index and the writer's id,
// so that a reader can tell exactly which segment it read.
struct Segment
{
    int oldX, oldY, newX, newY;
};

inline Segment segmentOf(int writer, int index)
{
    return { index - 1, writer, index, writer };
}

// What a reader does with each segment it is told about, whoever delivered it:
// it checks that it holds exactly the segment announced, next in its writer's
// sequence, and records when it saw it.
struct ReaderState
{
    int number = 0;
    int64_t expected = 0;
    int64_t received = 0;
    bool dropped = false;
    std::unordered_map<int, int> lastIndex;

    bool finished() const { return dropped || received >= expected; }

    void onSegment(int oldX, int oldY, int newX, int newY, std::vector<Record> &records,
        Totals &totals)
    {
        const int64_t now = nowNs();
        const int writer = newY;
        const auto last = lastIndex.find(writer);
        const int expectedIndex = last == lastIndex.end() ? 0 : last->second + 1;
        const Segment s = segmentOf(writer, newX);
        if (newX != expectedIndex || oldX != s.oldX || oldY != s.oldY)
            ++totals.wrong;
        lastIndex[writer] = newX;
        records.push_back({ Received, writer, newX, number, now, 0 });
        ++received;
    }
};

inline void say(const char *line)
{
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
}

} // namespace roles
