// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "BlockLog.h"
#include "JournalStore.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vosk::journal {

// The journal in memory, kept in its encoded form (about 20 bytes a stroke
// segment rather than a few hundred as objects). For a server without a data
// directory: it survives clients coming and going, not a restart.
//
// Compaction runs on a worker thread over a snapshot of the blocks (shared,
// not copied), while appends go on in blocks of their own; poll() (or the
// next append or compact) swaps the result in on the store's thread, keeping
// what was appended meanwhile, and calls `done` there.
class MemoryJournalStore : public JournalStore
{
public:
    // `epoch`: the instance's (0: a fresh random one).
    explicit MemoryJournalStore(quint64 epoch = 0) { setEpoch(epoch ? epoch : newEpoch()); }
    ~MemoryJournalStore() override;
    MemoryJournalStore(const MemoryJournalStore &) = delete;
    MemoryJournalStore &operator=(const MemoryJournalStore &) = delete;

    AppendResult append(std::vector<Record> batch, Acknowledge ack = {}) override;
    std::unique_ptr<JournalCursor> readFrom(quint64 from) const override;
    std::unique_ptr<BlockCursor> readBlocks(quint64 from) const override;
    quint64 lastSeq() const override { return m_lastSeq; }
    qint64 byteSize() const override { return m_bytes; }
    void compact(quint64 upTo, Completion done = {}) override;
    bool sync() override;
    void poll() override;

    // Whether a compaction is running or waiting to be swapped in.
    bool compacting() const { return !m_requests.empty(); }
    // Makes the next compaction fail with `why` once it has read the journal,
    // as one that runs out of memory would: for tests of what a failure
    // leaves.
    void failNextCompaction(const QString &why) { m_failNext = why; }

private:
    using Block = EncodedBlock;
    struct Request
    {
        quint64 upTo = 0;
        Completion done;
    };
    struct Outcome
    {
        bool ok = false;
        QString error;
        std::vector<Block> blocks;
        qint64 bytes = 0;
    };
    // The first block holding a record with seq >= from.
    std::vector<Block>::const_iterator blockOf(quint64 from) const;
    void startCompaction();
    void finishCompaction(Outcome outcome);

    std::vector<Block> m_blocks;
    BlockWriter m_writer;
    quint64 m_lastSeq = 0;
    qint64 m_bytes = 0;

    // Compaction: the front request runs on m_worker over the first
    // m_snapshotBlocks blocks; the worker leaves its outcome in m_outcome.
    std::deque<Request> m_requests;
    std::size_t m_snapshotBlocks = 0;
    std::thread m_worker;
    std::atomic<bool> m_cancel = false;
    std::mutex m_mutex;
    std::optional<Outcome> m_outcome;
    QString m_failNext;
};

} // namespace vosk::journal
