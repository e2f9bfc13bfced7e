// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "MemoryJournalStore.h"

#include <algorithm>

namespace vosk::journal {

namespace {

    class MemoryCursor : public ChunkCursor
    {
    public:
        MemoryCursor(quint64 from, std::vector<QByteArray> blocks)
            : ChunkCursor(from)
            , m_blocks(std::move(blocks))
        {
        }

    protected:
        bool nextChunk(Chunk &chunk) override
        {
            if (m_next == m_blocks.size())
                return false;
            chunk.blockStart = true;
            chunk.bytes = std::move(m_blocks[m_next++]);
            return true;
        }

    private:
        std::vector<QByteArray> m_blocks;
        std::size_t m_next = 0;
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

} // namespace

void MemoryJournalStore::appendChunks(std::vector<Chunk> &chunks,
    const std::vector<quint64> &firstSeqs, const std::vector<quint64> &lastSeqs)
{
    std::size_t started = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Chunk &chunk = chunks[i];
        if (chunk.blockStart || m_blocks.empty()) {
            // The block before is complete: give back what its growth reserved.
            if (!m_blocks.empty())
                m_blocks.back().bytes.squeeze();
            m_blocks.push_back(Block { firstSeqs[started++], lastSeqs[i], std::move(chunk.bytes) });
        } else {
            m_blocks.back().bytes.append(chunk.bytes);
            m_blocks.back().lastSeq = lastSeqs[i];
        }
    }
}

// Encodes records, noting the seqs appendChunks needs.
static void encodeInto(BlockWriter &writer, const Record &r, std::vector<Chunk> &chunks,
    std::vector<quint64> &firstSeqs, std::vector<quint64> &lastSeqs)
{
    if (writer.encode(r, chunks))
        firstSeqs.push_back(r.seq);
    lastSeqs.resize(chunks.size());
    lastSeqs.back() = r.seq;
}

AppendResult MemoryJournalStore::append(std::vector<Record> batch, Acknowledge ack)
{
    AppendResult result = checkOrder(batch, m_lastSeq);
    if (!result.stored()) {
        if (ack)
            ack(false);
        return result;
    }
    result = applySizeCap(batch, m_bytes);
    std::vector<Chunk> chunks;
    std::vector<quint64> firstSeqs;
    std::vector<quint64> lastSeqs;
    for (const Record &r : batch)
        encodeInto(m_writer, r, chunks, firstSeqs, lastSeqs);
    for (const Chunk &c : chunks)
        m_bytes += c.bytes.size();
    appendChunks(chunks, firstSeqs, lastSeqs);
    if (!batch.empty())
        m_lastSeq = batch.back().seq;
    if (ack)
        ack(true);
    return result;
}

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
    BlockWriter writer;
    std::vector<Chunk> chunks;
    std::vector<quint64> firstSeqs;
    std::vector<quint64> lastSeqs;
    auto keepRecord = [&](const Record &r) { encodeInto(writer, r, chunks, firstSeqs, lastSeqs); };
    QString error;
    const bool ok = runCompaction([this] { return readFrom(0); }, upTo, keepRecord, &error);
    if (!ok) {
        log(QStringLiteral("journal compaction failed: %1").arg(error));
        if (done)
            done(false);
        return;
    }
    m_blocks.clear();
    m_bytes = 0;
    for (const Chunk &c : chunks)
        m_bytes += c.bytes.size();
    appendChunks(chunks, firstSeqs, lastSeqs);
    // Appends go on in a block of their own.
    m_writer.reset();
    if (done)
        done(true);
}

} // namespace vosk::journal
