// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The journal's compact binary form of records.
//
// Records are encoded in blocks. A block starts with empty state; within it
// strings (keys, identities, notification keys, short string values) are
// interned: the first use of a string is preceded by a definition record that
// gives it the next id, later uses cost the id. Sequence numbers are deltas
// from the previous record of the block (one bit when the delta is 1), the
// sender costs one bit when it is the previous record's, integers are zigzag
// varints. A block can be decoded without anything before it, which is what
// makes catch-up from the middle of a journal cheap. See docs/journal.md.

#include "RecentKeys.h"
#include "Record.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <vector>

namespace vosk::journal {

// CRC-32 (IEEE 802.3, reflected, as zlib computes it). Pass the previous
// result as `crc` to continue over more bytes.
quint32 crc32(const char *data, qsizetype size, quint32 crc = 0);

void appendVarint(QByteArray &out, quint64 v);
// Reads a varint from [pos, end); false on a truncated or overlong one.
bool readVarint(const char *&pos, const char *end, quint64 &v);

class BlockEncoder
{
public:
    // The next record starts a new block.
    void reset();
    // Appends the record (and the definitions of strings it uses for the first
    // time in this block) to `out`. The record's seq must be greater than the
    // previous record's in the block; the caller checks that.
    void encode(const Record &record, QByteArray &out);
    int stringCount() const { return int(m_ids.size()); }

private:
    quint32 intern(const QString &s, QByteArray &out);
    // The id of a string already interned in this block.
    quint32 idOf(const QString &s);
    void encodeValue(const Value &v, QByteArray &out, bool withTag);
    void encodeValue(const Value &v, quint8 tag, QByteArray &out, bool withTag);
    quint8 valueTag(const Value &v) const;

    QHash<QString, quint32> m_ids;
    RecentKeys<quint32> m_recentIds; // of m_ids
    quint64 m_prevSeq = 0;
    quint32 m_prevWho = 0;
    QString m_prevWhoText; // the string of m_prevWho
    bool m_havePrevWho = false;
};

class BlockDecoder
{
public:
    enum class Result { Record, End, Malformed };

    // The next bytes start a new block.
    void reset();
    // Decodes the next record from [pos, end) and advances pos past it.
    // Malformed input of any kind gives Malformed with error() saying why;
    // pos is then left where the bad record began.
    Result decode(const char *&pos, const char *end, Record &out);
    QString error() const { return m_error; }

private:
    bool fail(const char *why);
    bool readString(const char *&pos, const char *end, QString &out);
    bool readId(const char *&pos, const char *end, QString &out);
    bool readValue(const char *&pos, const char *end, quint8 tag, Value &out);

    std::vector<QString> m_strings;
    quint64 m_prevSeq = 0;
    QString m_prevWho;
    bool m_havePrevWho = false;
    QString m_error;
};

// Encodes records as one block; for tests and tools.
QByteArray encodeBlock(const std::vector<Record> &records);
// Decodes one whole block; false (with the reason in `error`) when malformed.
bool decodeBlock(const QByteArray &bytes, std::vector<Record> &out, QString *error = nullptr);

} // namespace vosk::journal
