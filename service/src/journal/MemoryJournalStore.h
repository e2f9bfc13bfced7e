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
    quint64 lastSeq() const override { return m_lastSeq; }
    qint64 byteSize() const override { return m_bytes; }
    // Runs at once, on the calling thread.
    void compact(quint64 upTo, Completion done = {}) override;
    bool sync() override { return true; }

private:
    struct Block
    {
        quint64 firstSeq = 0;
        QByteArray bytes;
    };
    void appendChunks(std::vector<Chunk> &chunks, std::vector<quint64> &firstSeqs);

    std::vector<Block> m_blocks;
    BlockWriter m_writer;
    quint64 m_lastSeq = 0;
    qint64 m_bytes = 0;
};

} // namespace vosk::journal
