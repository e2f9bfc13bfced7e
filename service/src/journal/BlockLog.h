// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Pieces both stores build on: encoded records cut into blocks, and a cursor
// that decodes a run of such bytes in order.

#include "JournalStore.h"
#include "RecordCodec.h"

#include <QByteArray>

namespace vosk::journal {

// A run of encoded records: the start of a block, or more of the block before.
struct Chunk
{
    bool blockStart = false;
    QByteArray bytes;
};

// Blocks are cut at about this size: a reader that starts in the middle of a
// journal decodes at most one block it does not need.
constexpr qsizetype BlockBytes = 64 * 1024;

// Encodes appended records, starting a new block when the current one is full.
class BlockWriter
{
public:
    void reset()
    {
        m_encoder.reset();
        m_blockBytes = -1;
    }
    // Appends the encoding of `record` to the chunks of one append: a new
    // chunk opens at a block start, and for the first record of the append
    // (which goes on with the block before). Returns true at a block start.
    bool encode(const Record &record, std::vector<Chunk> &chunks);
    // Whether the next record starts a new block.
    bool atBlockStart() const { return m_blockBytes < 0 || m_blockBytes >= BlockBytes; }
    // Appends the encoding of `record` to `block`: a new, empty block when
    // atBlockStart(), else the bytes of the open one. For a store that keeps
    // its blocks whole, without a chunk of its own per append.
    void encode(const Record &record, QByteArray &block);

private:
    BlockEncoder m_encoder;
    qsizetype m_blockBytes = -1; // -1: the next record starts a block
};

class ChunkCursor : public JournalCursor
{
public:
    explicit ChunkCursor(quint64 from)
        : m_from(from)
    {
    }
    bool next(Record &out) override;
    QString error() const override { return m_error; }

protected:
    // The next chunk in order; false at the end (after fail() on an error).
    virtual bool nextChunk(Chunk &chunk) = 0;
    void fail(const QString &why)
    {
        if (m_error.isEmpty())
            m_error = why;
    }

private:
    BlockDecoder m_decoder;
    Chunk m_chunk;
    const char *m_pos = nullptr;
    const char *m_end = nullptr;
    bool m_inBlock = false;
    bool m_done = false;
    quint64 m_from;
    quint64 m_lastSeq = 0;
    QString m_error;
};

// Both compaction passes over what `open` reads, giving each kept record to
// `keepRecord` in order, and the last seq read to `lastSeen`. False, with the
// reason, if reading failed.
bool runCompaction(const std::function<std::unique_ptr<JournalCursor>()> &open, quint64 upTo,
    const std::function<void(const Record &)> &keepRecord, QString *error,
    quint64 *lastSeen = nullptr);

} // namespace vosk::journal
