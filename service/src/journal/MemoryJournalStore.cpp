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

} // namespace

void MemoryJournalStore::appendChunks(std::vector<Chunk> &chunks, std::vector<quint64> &firstSeqs)
{
    std::size_t started = 0;
    for (Chunk &chunk : chunks) {
        if (chunk.blockStart || m_blocks.empty()) {
            // The block before is complete: give back what its growth reserved.
            if (!m_blocks.empty())
                m_blocks.back().bytes.squeeze();
            m_blocks.push_back(Block { firstSeqs[started++], std::move(chunk.bytes) });
        } else {
            m_blocks.back().bytes.append(chunk.bytes);
        }
    }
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
    for (const Record &r : batch)
        if (m_writer.encode(r, chunks))
            firstSeqs.push_back(r.seq);
    for (const Chunk &c : chunks)
        m_bytes += c.bytes.size();
    appendChunks(chunks, firstSeqs);
    if (!batch.empty())
        m_lastSeq = batch.back().seq;
    if (ack)
        ack(true);
    return result;
}

std::unique_ptr<JournalCursor> MemoryJournalStore::readFrom(quint64 from) const
{
    // The last block that starts at or before `from` holds it, if anything does.
    auto it = std::upper_bound(m_blocks.begin(), m_blocks.end(), from,
        [](quint64 seq, const Block &b) { return seq < b.firstSeq; });
    if (it != m_blocks.begin())
        --it;
    std::vector<QByteArray> blocks;
    blocks.reserve(std::size_t(m_blocks.end() - it));
    for (; it != m_blocks.end(); ++it)
        blocks.push_back(it->bytes);
    return std::make_unique<MemoryCursor>(from, std::move(blocks));
}

void MemoryJournalStore::compact(quint64 upTo, Completion done)
{
    BlockWriter writer;
    std::vector<Chunk> chunks;
    std::vector<quint64> firstSeqs;
    auto keepRecord = [&](const Record &r) {
        if (writer.encode(r, chunks))
            firstSeqs.push_back(r.seq);
    };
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
    appendChunks(chunks, firstSeqs);
    // Appends go on in a block of their own.
    m_writer.reset();
    if (done)
        done(true);
}

} // namespace vosk::journal
