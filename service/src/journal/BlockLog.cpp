// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "BlockLog.h"

#include "Compaction.h"

namespace vosk::journal {

bool BlockWriter::encode(const Record &record, std::vector<Chunk> &chunks)
{
    // Asked before the other encode() runs: that one resets m_blockBytes and adds to it, so
    // afterwards atBlockStart() would no longer speak for this record.
    const bool start = atBlockStart();
    if (start)
        chunks.push_back(Chunk { true, QByteArray() });
    else if (chunks.empty())
        chunks.push_back(Chunk { false, QByteArray() });
    encode(record, chunks.back().bytes);
    return start;
}

void BlockWriter::encode(const Record &record, QByteArray &block)
{
    if (atBlockStart()) {
        m_encoder.reset();
        m_blockBytes = 0;
    }
    // `block` may already hold earlier records, so only the growth counts: from 1000 to 1040 bytes
    // adds 40.
    const qsizetype before = block.size();
    m_encoder.encode(record, block);
    m_blockBytes += block.size() - before;
}

bool ChunkCursor::next(Record &out)
{
    while (!m_done) {
        if (m_pos == m_end) {
            if (!nextChunk(m_chunk)) {
                m_done = true;
                break;
            }
            // The decoder carries state from record to record within a block, so it is reset just
            // where the writer reset its encoder.
            if (m_chunk.blockStart) {
                m_decoder.reset();
                m_inBlock = true;
            } else if (!m_inBlock) {
                fail(QStringLiteral("the journal continues a block it never started"));
                m_done = true;
                break;
            }
            m_pos = m_chunk.bytes.constData();
            m_end = m_pos + m_chunk.bytes.size();
            continue;
        }
        switch (m_decoder.decode(m_pos, m_end, out)) {
        case BlockDecoder::Result::End:
            continue;
        case BlockDecoder::Result::Malformed:
            fail(QStringLiteral("malformed record: %1").arg(m_decoder.error()));
            m_done = true;
            return false;
        case BlockDecoder::Result::Record:
            // Seqs must rise strictly, across chunks too. As m_lastSeq begins at 0, a record with
            // seq 0 is refused.
            if (out.seq <= m_lastSeq) {
                fail(QStringLiteral("sequence number %1 after %2").arg(out.seq).arg(m_lastSeq));
                m_done = true;
                return false;
            }
            m_lastSeq = out.seq;
            // Earlier records of the block are decoded all the same, since later ones depend on
            // the decoder's state, but they are not handed out.
            if (out.seq >= m_from)
                return true;
            continue;
        }
    }
    return false;
}

bool runCompaction(const std::function<std::unique_ptr<JournalCursor>()> &open, quint64 upTo,
    const std::function<void(const Record &)> &keepRecord, QString *error, quint64 *lastSeen)
{
    Compactor compactor(upTo);
    Record r;
    {
        auto cursor = open();
        while (cursor->next(r)) {
            // Seqs rise, so nothing later can be in range. The second pass has no such stop,
            // because records after upTo must be copied too.
            if (r.seq > upTo)
                break;
            compactor.scan(r);
        }
        if (!cursor->error().isEmpty()) {
            *error = cursor->error();
            return false;
        }
    }
    compactor.finishScan();
    auto cursor = open();
    while (cursor->next(r)) {
        // Noted before keep() decides, so dropped records count as well.
        if (lastSeen)
            *lastSeen = r.seq;
        if (compactor.keep(r))
            keepRecord(r);
    }
    if (!cursor->error().isEmpty()) {
        *error = cursor->error();
        return false;
    }
    return true;
}

} // namespace vosk::journal
