// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Where an instance's journal lives. The server sequences operations, hands
// them to a store in batches, and reads them back from a sequence number to
// bring a joiner or a reconnecting client up to date. Ordering is the
// server's: a store keeps records in the order of their sequence numbers and
// gives them back in that order, whatever it keeps them on (memory, a file,
// or a replicated engine). See docs/journal.md.
//
// A store is used from one thread (the server's loop). Cursors are snapshots
// and may be read on any thread, also while the store goes on appending or
// compacting. Acknowledgements and completions may arrive on a thread of the
// store: post them to where they are needed.

#include "Record.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace vosk::journal {

class JournalCursor
{
public:
    virtual ~JournalCursor() = default;
    // The next record in seq order; false at the end or when reading failed,
    // in which case error() says why (it is empty at a clean end).
    virtual bool next(Record &out) = 0;
    virtual QString error() const = 0;
};

// One whole block of the journal in the record format (RecordCodec.h):
// decodable without anything before it, its records in seq order.
struct EncodedBlock
{
    quint64 firstSeq = 0; // of its first record
    quint64 lastSeq = 0; // of its last record
    QByteArray bytes;
};

class BlockCursor
{
public:
    virtual ~BlockCursor() = default;
    // The next block in order; false at the end or when reading failed, in
    // which case error() says why (it is empty at a clean end).
    virtual bool next(EncodedBlock &out) = 0;
    virtual QString error() const = 0;
};

struct AppendResult
{
    enum class Status {
        Ok,
        // The store is at its size cap: the batch was stored, but its
        // notifications of the history or a state were stored as transient
        // ones, so the next compaction drops them. Current values are never
        // refused.
        HistoryRefused,
        // Nothing of the batch was stored (a sequence number that does not
        // increase, or the store failed earlier); message says why.
        Failed,
    };
    Status status = Status::Ok;
    int refusedNotifications = 0;
    QString message;

    bool stored() const { return status != Status::Failed; }
};

// An instance's epoch: a random number of 63 bits made when the instance
// is created and kept with its journal, so that a client can tell the
// instance it knew from another of the same name. 0 means none.
constexpr quint64 MaxEpoch = (quint64(1) << 63) - 1;
// A fresh epoch, from the system's random source; never 0.
quint64 newEpoch();

class JournalStore
{
public:
    using Logger = std::function<void(const QString &line)>;
    // Called once per batch when it is stored as the store promises (for a
    // file under fsync "always": on disk), with false if that failed.
    using Acknowledge = std::function<void(bool ok)>;
    // Called when a compaction has finished, with false if it failed (the
    // journal is then as it was).
    using Completion = std::function<void(bool ok)>;

    virtual ~JournalStore() = default;

    // Appends records whose seqs are greater than lastSeq(), in increasing
    // order. Never waits for a disk.
    virtual AppendResult append(std::vector<Record> batch, Acknowledge ack = {}) = 0;
    // The records with seq >= `from`, in order.
    virtual std::unique_ptr<JournalCursor> readFrom(quint64 from) const = 0;
    // Whole blocks holding every record with seq >= `from`, in order; the
    // first may begin with earlier records (a reader skips what it has had).
    // Cheap: the memory store hands out its blocks as they are (implicitly
    // shared, the open last block as it stands), the file store reads them
    // from its file and checks them. A snapshot, like readFrom's cursor.
    virtual std::unique_ptr<BlockCursor> readBlocks(quint64 from) const = 0;
    // The last seq appended (0 when empty); compaction keeps it.
    virtual quint64 lastSeq() const = 0;
    // The bytes the journal takes in its encoded form (pending writes included).
    virtual qint64 byteSize() const = 0;
    // The bytes the store holds in memory, for its owner's memory budget:
    // the memory store its whole journal, the file store what waits for its
    // writer, its index of blocks and the open block's strings.
    virtual qint64 memoryBytes() const { return byteSize(); }
    // Replaces the records up to `upTo` by their compacted equivalent (see
    // Compaction.h), off the caller's thread. Appends and reads go on
    // meanwhile; records appended meanwhile follow the compacted ones. `done`
    // tells the outcome (false: the journal is as it was), on a thread of
    // the store or in poll(). Compactions asked for while one runs run after
    // it, in order.
    virtual void compact(quint64 upTo, Completion done = {}) = 0;
    // Waits until everything appended is stored for good (on disk, for a file,
    // whatever the fsync policy). False if that failed.
    virtual bool sync() = 0;
    // Finishes, on the calling thread, work a thread of the store has done
    // meanwhile: the memory store swaps in a finished compaction here (and
    // calls its `done`). Every append and compact does it too; an owner that
    // may go quiet calls it when the wakeup (below) says there is something.
    // Cheap when there is nothing to do.
    virtual void poll() { }
    // Called on a thread of the store when poll() has work waiting; the owner
    // posts a poll() to its own thread. May be empty.
    using Wakeup = std::function<void()>;
    void setWakeup(Wakeup wakeup) { m_wakeup = std::move(wakeup); }

    // Whether the owner should compact now: no compaction is running or
    // waiting, and the journal has grown to twice its size after the last
    // compaction (or, before any, at creation or open) and to at least
    // minCompactionBytes(). Cheap; the server asks after its appends.
    bool wantsCompaction() const
    {
        return m_compactionsInFlight.load() == 0
            && byteSize() >= std::max(m_minCompactionBytes, 2 * m_sizeAfterCompaction.load());
    }
    static constexpr qint64 DefaultMinCompactionBytes = 4 * 1024 * 1024;
    void setMinCompactionBytes(qint64 bytes) { m_minCompactionBytes = bytes; }
    qint64 minCompactionBytes() const { return m_minCompactionBytes; }
    // The byte size the last compaction left (the size at open before any).
    qint64 sizeAfterCompaction() const { return m_sizeAfterCompaction.load(); }

    // The instance's epoch (see newEpoch), never 0.
    quint64 epoch() const { return m_epoch; }

    // At or beyond this byte size the store refuses further history
    // (see AppendResult); 0 means no cap.
    void setSizeCap(qint64 bytes) { m_sizeCap = bytes; }
    qint64 sizeCap() const { return m_sizeCap; }
    void setLogger(Logger logger) { m_logger = std::move(logger); }

protected:
    // Applies the size cap to a batch about to be appended: demotes its kept
    // notifications to transient ones when the store is at the cap, and logs
    // each time the store starts or stops refusing history.
    AppendResult applySizeCap(std::vector<Record> &batch, qint64 currentSize);
    // Checks that the batch's seqs increase from `lastSeq`.
    static AppendResult checkOrder(const std::vector<Record> &batch, quint64 lastSeq);
    void log(const QString &line) const
    {
        if (m_logger)
            m_logger(line);
    }
    // Book-keeping for wantsCompaction(): a compaction was asked for; one
    // has finished (on any thread), leaving the journal at `size` bytes if
    // it worked.
    void compactionAsked() { ++m_compactionsInFlight; }
    void compactionFinished(bool ok, qint64 size)
    {
        if (ok)
            m_sizeAfterCompaction = size;
        --m_compactionsInFlight;
    }
    void setSizeAfterCompaction(qint64 size) { m_sizeAfterCompaction = size; }
    void setEpoch(quint64 epoch) { m_epoch = epoch; }
    void wake() const
    {
        if (m_wakeup)
            m_wakeup();
    }

private:
    qint64 m_sizeCap = 0;
    bool m_refusing = false;
    Logger m_logger;
    Wakeup m_wakeup;
    quint64 m_epoch = 0;
    qint64 m_minCompactionBytes = DefaultMinCompactionBytes;
    std::atomic<qint64> m_sizeAfterCompaction = 0;
    std::atomic<int> m_compactionsInFlight = 0;
};

} // namespace vosk::journal
