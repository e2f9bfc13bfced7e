// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "BlockLog.h"
#include "JournalStore.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace vosk::journal {

// When appended records reach the disk for good.
enum class FsyncPolicy {
    Always, // every batch is fsynced before it is acknowledged
    EverySecond, // at most about a second of records is lost with the machine
    No, // the operating system decides
};

struct FileJournalOptions
{
    FsyncPolicy fsync = FsyncPolicy::EverySecond;
    qint64 sizeCap = 0;
    // The epoch a journal created now gets (0: a fresh random one); a journal
    // that exists keeps its own.
    quint64 epoch = 0;
    // Gets every line the store has to say (a damaged tail cut off, a write
    // that failed); may be called on the store's writer thread.
    JournalStore::Logger logger;
};

// The journal of one instance in one append-only file of a data directory:
// a header naming the instance and holding its epoch, then frames of encoded records, each with its
// length and CRC-32. A writer thread of the store does every write, so the
// caller never waits for the disk. At open, a torn or damaged tail is cut off
// at the last whole frame and logged. Compaction writes a new file beside the
// old one and renames it over it. See docs/journal.md.
class FileJournalStore : public JournalStore
{
public:
    // Opens the journal of `instance` in `directory`, creating both if need
    // be. Damage is repaired, never a reason to refuse; null only when the
    // file cannot be used at all (it cannot be read or written, it is of a
    // newer format, or it belongs to another instance), with the reason.
    static std::unique_ptr<FileJournalStore> open(const QString &directory, const QString &instance,
        const FileJournalOptions &options, QString *error);
    ~FileJournalStore() override;

    AppendResult append(std::vector<Record> batch, Acknowledge ack = {}) override;
    std::unique_ptr<JournalCursor> readFrom(quint64 from) const override;
    std::unique_ptr<BlockCursor> readBlocks(quint64 from) const override;
    quint64 lastSeq() const override { return m_lastSeq; }
    qint64 byteSize() const override;
    qint64 memoryBytes() const override;
    // Runs on the writer thread; `done` is called there.
    void compact(quint64 upTo, Completion done = {}) override;
    bool sync() override;

    QString instance() const { return m_instance; }
    QString filePath() const { return m_path; }
    FsyncPolicy fsyncPolicy() const { return m_policy; }

private:
    struct IndexEntry
    {
        quint64 firstSeq; // of the block that starts at offset
        quint64 lastSeq; // of its last record the file holds
        qint64 offset;
    };
    struct Job
    {
        enum class Type { Write, Compact, Sync, Stop };
        Type type = Type::Write;
        Chunk chunk;
        quint64 firstSeq = 0; // a write that starts a block: its first record's seq
        quint64 lastSeq = 0; // a write: its last record's seq
        Acknowledge ack;
        quint64 upTo = 0;
        Completion done;
        std::promise<bool> *synced = nullptr;
    };

    FileJournalStore() = default;
    bool load(QString *error);
    bool upgrade(QString *error);
    void push(Job job);
    void run();
    // Writes the jobs' chunks as frames; `blockStarts` gets the blocks they
    // start, `continuedLast` the last seq of chunks that go on with the
    // block before (0 if none).
    bool writeJobs(std::vector<Job> &jobs, qint64 &written, std::vector<IndexEntry> &blockStarts,
        quint64 &continuedLast);
    bool compactFile(quint64 upTo);
    bool syncNow();
    // Whether writing has failed for good; takes the mutex.
    bool failedOnDisk() const;
    void writeFailed(const QString &what);

    QString m_instance;
    QString m_directory;
    QString m_path;
    FsyncPolicy m_policy = FsyncPolicy::EverySecond;
    qint64 m_headerBytes = 0;
    int m_fd = -1; // the writer thread's, once it runs

    // The caller's side.
    BlockWriter m_writer;
    quint64 m_lastSeq = 0;

    // Shared with the writer thread and the cursors' creation.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::vector<IndexEntry> m_index;
    qint64 m_written = 0; // bytes of the file that hold whole frames
    qint64 m_pendingBytes = 0;
    bool m_failed = false;
    QString m_failure;
    std::thread m_thread;

    // The writer thread's.
    quint64 m_fileLastSeq = 0; // the last seq the file holds
    bool m_unsynced = false;
    std::chrono::steady_clock::time_point m_lastSync;
};

// The file name the journal of `instance` gets: the name percent-encoded
// (nothing but letters, digits, '-' and '_' is left as it is, so no name can
// reach outside the directory or hide as a dot file), shortened with a hash
// when it would be too long for a file system, and ".journal".
QString journalFileName(const QString &instance);

struct FoundJournal
{
    QString instance;
    QString path;
};
// The journals in `directory`, with their instance names as their headers
// give them; files that cannot be read are logged and left out.
std::vector<FoundJournal> findJournals(
    const QString &directory, const JournalStore::Logger &logger = {});
// Opens every journal of `directory`. A journal that cannot be used is
// logged and left out; false only when the directory itself cannot be used.
bool openJournalDirectory(const QString &directory, const FileJournalOptions &options,
    std::vector<std::unique_ptr<FileJournalStore>> &out, QString *error);

} // namespace vosk::journal
