// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "MemoryJournalStore.h"

#include <algorithm>

namespace vosk::journal {

namespace {

    // Keeps the journal as encoded blocks in memory and compacts it on a worker thread. Appends
    // encode straight into the last block, and cursors take a list of their own whose entries
    // share the blocks' bytes. A compaction reads a snapshot of the blocks and leaves its outcome
    // under m_mutex; poll(), on the caller's thread, joins the worker and puts the result in front
    // of the blocks appended meanwhile. The worker never touches the block list, the request queue
    // or m_writer, so these need no lock.
    class MemoryCursor : public ChunkCursor
    {
    public:
        MemoryCursor(
            quint64 from, std::vector<QByteArray> blocks, const std::atomic<bool> *cancel = nullptr)
            : ChunkCursor(from)
            , m_blocks(std::move(blocks))
            , m_cancel(cancel)
        {
        }

    protected:
        bool nextChunk(Chunk &chunk) override
        {
            // Looked at before each block, so that a store being destroyed can end a running
            // compaction early.
            if (m_cancel && m_cancel->load(std::memory_order_relaxed)) {
                fail(QStringLiteral("the store was closed"));
                return false;
            }
            if (m_next == m_blocks.size())
                return false;
            chunk.blockStart = true;
            chunk.bytes = std::move(m_blocks[m_next++]);
            return true;
        }

    private:
        std::vector<QByteArray> m_blocks;
        std::size_t m_next = 0;
        const std::atomic<bool> *m_cancel;
    };

    class MemoryBlockCursor : public BlockCursor
    {
    public:
        explicit MemoryBlockCursor(std::vector<EncodedBlock> blocks)
            : m_blocks(std::move(blocks))
        {
        }
        bool next(EncodedBlock &out) override
        {
            if (m_next == m_blocks.size())
                return false;
            out = std::move(m_blocks[m_next++]);
            return true;
        }
        QString error() const override { return QString(); }

    private:
        std::vector<EncodedBlock> m_blocks;
        std::size_t m_next = 0;
    };

    // Adds encoded chunks to `blocks`; a chunk's first and last seq are in
    // `firstSeqs` (one per block start) and `lastSeqs` (one per chunk).
    void appendChunks(std::vector<EncodedBlock> &blocks, std::vector<Chunk> &chunks,
        const std::vector<quint64> &firstSeqs, const std::vector<quint64> &lastSeqs)
    {
        std::size_t started = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            Chunk &chunk = chunks[i];
            if (chunk.blockStart || blocks.empty()) {
                // The block before is complete: give back what its growth reserved.
                if (!blocks.empty())
                    blocks.back().bytes.squeeze();
                blocks.push_back(
                    EncodedBlock { firstSeqs[started++], lastSeqs[i], std::move(chunk.bytes) });
            } else {
                blocks.back().bytes.append(chunk.bytes);
                blocks.back().lastSeq = lastSeqs[i];
            }
        }
    }

    // Encodes records, noting the seqs appendChunks needs.
    void encodeInto(BlockWriter &writer, const Record &r, std::vector<Chunk> &chunks,
        std::vector<quint64> &firstSeqs, std::vector<quint64> &lastSeqs)
    {
        if (writer.encode(r, chunks))
            firstSeqs.push_back(r.seq);
        // A new chunk gets a slot here, and a chunk that goes on growing has its slot overwritten,
        // so each slot ends up with the seq of the chunk's last record.
        lastSeqs.resize(chunks.size());
        lastSeqs.back() = r.seq;
    }

} // namespace

MemoryJournalStore::~MemoryJournalStore()
{
    // The worker uses this object, so it has to end before the members go. The flag is set before
    // the join to make the worker's cursor fail at its next block.
    m_cancel = true;
    if (m_worker.joinable())
        m_worker.join();
}

AppendResult MemoryJournalStore::append(std::vector<Record> batch, Acknowledge ack)
{
    poll();
    // Checked before anything is changed: a batch out of order leaves the blocks, m_lastSeq and
    // the size cap's state as they were.
    AppendResult result = checkOrder(batch, m_lastSeq);
    if (!result.stored()) {
        if (ack)
            ack(false);
        return result;
    }
    result = applySizeCap(batch, m_bytes);
    // Straight into the open block: an append is mostly one small record,
    // and a chunk of its own would cost an array and a copy each time.
    for (const Record &r : batch) {
        if (m_blocks.empty())
            m_writer.reset(); // nothing open to go on with
        if (m_writer.atBlockStart()) {
            // The block before is complete: give back what its growth reserved.
            if (!m_blocks.empty())
                m_blocks.back().bytes.squeeze();
            m_blocks.push_back(Block { r.seq, r.seq, QByteArray() });
        }
        Block &block = m_blocks.back();
        // The record is encoded onto the end of the block, so the growth is what it adds to
        // m_bytes: a block going from 300 to 320 bytes adds 20.
        const qsizetype before = block.bytes.size();
        m_writer.encode(r, block.bytes);
        m_bytes += block.bytes.size() - before;
        block.lastSeq = r.seq;
    }
    if (!batch.empty())
        m_lastSeq = batch.back().seq;
    // Memory has nothing to wait for, so the acknowledgement comes before append returns, also
    // when notifications were demoted.
    if (ack)
        ack(true);
    return result;
}

// With blocks ending at seqs 10, 20 and 30, a `from` of 15 gives the second block, and 31 gives
// the end, which makes an empty cursor.
std::vector<MemoryJournalStore::Block>::const_iterator MemoryJournalStore::blockOf(
    quint64 from) const
{
    // Blocks are in seq order and do not overlap: the first whose last
    // record reaches `from`.
    return std::lower_bound(m_blocks.begin(), m_blocks.end(), from,
        [](const Block &b, quint64 seq) { return b.lastSeq < seq; });
}

std::unique_ptr<JournalCursor> MemoryJournalStore::readFrom(quint64 from) const
{
    // Copying a QByteArray shares its data. A later append to the open block detaches the store's
    // copy, so the cursor keeps the bytes as they stood here.
    std::vector<QByteArray> blocks;
    auto it = blockOf(from);
    blocks.reserve(std::size_t(m_blocks.end() - it));
    for (; it != m_blocks.end(); ++it)
        blocks.push_back(it->bytes);
    return std::make_unique<MemoryCursor>(from, std::move(blocks));
}

std::unique_ptr<BlockCursor> MemoryJournalStore::readBlocks(quint64 from) const
{
    return std::make_unique<MemoryBlockCursor>(std::vector<Block>(blockOf(from), m_blocks.end()));
}

void MemoryJournalStore::compact(quint64 upTo, Completion done)
{
    poll();
    compactionAsked();
    m_requests.push_back(Request { upTo, std::move(done) });
    // The front request is the one being worked on. A longer queue means a compaction is running,
    // and finishCompaction starts the next.
    if (m_requests.size() == 1)
        startCompaction();
}

bool MemoryJournalStore::sync()
{
    poll();
    return true;
}

void MemoryJournalStore::startCompaction()
{
    // The open block is closed: what is appended from here on goes into
    // blocks of its own, which follow the compacted ones unchanged.
    m_writer.reset();
    // Blocks below this index are replaced by the outcome; append only adds blocks behind it until
    // then.
    m_snapshotBlocks = m_blocks.size();
    std::vector<QByteArray> snapshot;
    snapshot.reserve(m_blocks.size());
    for (const Block &b : m_blocks)
        snapshot.push_back(b.bytes);
    const quint64 upTo = m_requests.front().upTo;
    // Taken and cleared in one step, so it fails this compaction and not the ones after it.
    QString failWith = std::exchange(m_failNext, QString());
    m_worker = std::thread(
        [this, snapshot = std::move(snapshot), upTo, failWith = std::move(failWith)]() mutable {
            Outcome outcome;
            try {
                BlockWriter writer;
                std::vector<Chunk> chunks;
                std::vector<quint64> firstSeqs;
                std::vector<quint64> lastSeqs;
                auto keepRecord
                    = [&](const Record &r) { encodeInto(writer, r, chunks, firstSeqs, lastSeqs); };
                // Each call copies the list, because a cursor moves the blocks out of its own; the
                // snapshot stays whole if it is opened again.
                auto open = [&] { return std::make_unique<MemoryCursor>(0, snapshot, &m_cancel); };
                outcome.ok = runCompaction(open, upTo, keepRecord, &outcome.error);
                if (outcome.ok && !failWith.isEmpty()) {
                    outcome.ok = false;
                    outcome.error = failWith;
                }
                if (outcome.ok) {
                    // Summed before appendChunks, which moves the bytes out of the chunks.
                    for (const Chunk &c : chunks)
                        outcome.bytes += c.bytes.size();
                    appendChunks(outcome.blocks, chunks, firstSeqs, lastSeqs);
                    if (!outcome.blocks.empty())
                        outcome.blocks.back().bytes.squeeze();
                }
            } catch (const std::bad_alloc &) {
                // Drops whatever was half built. An exception leaving the thread's function would
                // end the process.
                outcome = Outcome();
                outcome.error = QStringLiteral("out of memory");
            }
            {
                std::lock_guard lock(m_mutex);
                m_outcome = std::move(outcome);
            }
            // Called once the lock is released, so a poll() it brings about does not have to wait
            // for m_mutex.
            wake();
        });
}

void MemoryJournalStore::poll()
{
    if (m_requests.empty())
        return;
    std::optional<Outcome> outcome;
    {
        std::lock_guard lock(m_mutex);
        // Takes the outcome and leaves none behind, so each is finished once. If the worker is
        // still busy, poll returns without waiting.
        outcome.swap(m_outcome);
    }
    if (!outcome)
        return;
    // The outcome is the worker's last result, so the join is short. It must come before the next
    // startCompaction, since assigning to a joinable std::thread terminates the program.
    m_worker.join();
    finishCompaction(std::move(*outcome));
}

void MemoryJournalStore::finishCompaction(Outcome outcome)
{
    Request request = std::move(m_requests.front());
    m_requests.pop_front();
    if (outcome.ok) {
        // The compacted blocks, then every block appended since the snapshot.
        qint64 bytes = outcome.bytes;
        // With 5 blocks in the snapshot, 2 appended since and 3 left by the compaction, the
        // journal ends up with 3 + 2 = 5 blocks. If the last of them is still open, m_writer goes
        // on with it.
        for (std::size_t i = m_snapshotBlocks; i < m_blocks.size(); ++i) {
            bytes += m_blocks[i].bytes.size();
            outcome.blocks.push_back(std::move(m_blocks[i]));
        }
        m_blocks = std::move(outcome.blocks);
        m_bytes = bytes;
    } else {
        log(QStringLiteral("journal compaction failed, the journal is as it was: %1")
                .arg(outcome.error));
    }
    m_snapshotBlocks = 0;
    // After a failure m_bytes is unchanged, and compactionFinished ignores the size but still
    // counts the compaction as done.
    compactionFinished(outcome.ok, m_bytes);
    if (!m_requests.empty())
        startCompaction();
    // Last: `done` may well call into the store.
    if (request.done)
        request.done(outcome.ok);
}

} // namespace vosk::journal
