// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "BlockLog.h"
#include "JournalStore.h"

#include <vector>

namespace vosk::journal {

// The journal in memory, kept in its encoded form (about 20 bytes a stroke
// segment rather than a few hundred as objects). For a server without a data
// directory: it survives clients coming and going, not a restart.
class MemoryJournalStore : public JournalStore
{
public:
    AppendResult append(std::vector<Record> batch, Acknowledge ack = {}) override;
    std::unique_ptr<JournalCursor> readFrom(quint64 from) const override;
    std::unique_ptr<BlockCursor> readBlocks(quint64 from) const override;
    quint64 lastSeq() const override { return m_lastSeq; }
    qint64 byteSize() const override { return m_bytes; }
    // Runs at once, on the calling thread.
    void compact(quint64 upTo, Completion done = {}) override;
    bool sync() override { return true; }

private:
    using Block = EncodedBlock;
    // Adds encoded chunks to the blocks; a chunk's first and last seq are in
    // `firstSeqs` (one per block start) and `lastSeqs` (one per chunk).
    void appendChunks(std::vector<Chunk> &chunks, const std::vector<quint64> &firstSeqs,
        const std::vector<quint64> &lastSeqs);
    // The first block holding a record with seq >= from.
    std::vector<Block>::const_iterator blockOf(quint64 from) const;

    std::vector<Block> m_blocks;
    BlockWriter m_writer;
    quint64 m_lastSeq = 0;
    qint64 m_bytes = 0;
};

} // namespace vosk::journal
