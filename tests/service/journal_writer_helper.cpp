// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Appends records to a file journal without end, with fsync "everysec", and
// prints "acked N" each time the store acknowledges a batch ending at seq N;
// it waits to be killed. The record of every seq is journalHelperRecord(seq),
// so that a reader can tell what should be there.

#include "FileJournalStore.h"
#include "JournalHelperRecord.h"

#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    vosk::journal::FileJournalOptions options;
    options.fsync = vosk::journal::FsyncPolicy::EverySecond;
    QString error;
    auto store = vosk::journal::FileJournalStore::open(
        QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), options, &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    quint64 seq = store->lastSeq();
    for (;;) {
        std::vector<vosk::journal::Record> batch;
        for (int i = 0; i < 7; ++i)
            batch.push_back(journalHelperRecord(++seq));
        const quint64 last = seq;
        store->append(std::move(batch), [last](bool ok) {
            if (!ok)
                return;
            // One write(2) per line: the ack comes on the store's thread.
            char line[32];
            const int n
                = std::snprintf(line, sizeof line, "acked %llu\n", (unsigned long long)last);
            if (::write(1, line, size_t(n)) < 0)
                std::_Exit(3);
        });
        if (seq % 700 == 0)
            ::usleep(1000);
    }
}
