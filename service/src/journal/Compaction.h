// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Compaction: replaces the records of a journal up to a sequence number by a
// shorter equivalent that a joiner can replay.
//
// What is kept, of the records with seq <= upTo:
//  - every notification of the history (Retention::History), with its
//    context: the last set of each key (and the removals) its sender made
//    since that sender's previous notification of any kind;
//  - of the notifications of a state (Retention::Latest), the last one of
//    each sender, key and value, with its context;
//  - the set that gives each key stored at upTo its value;
//  - a remove, remove matching or left that takes away a key a kept set put
//    there (otherwise a replay would bring back a key that is gone);
//  - joined and left of a participant that has kept records, and joined of a
//    participant still there at upTo.
// Everything else is dropped: transient notifications, earlier notifications
// of a state, superseded writes outside any kept context, removals of keys no
// kept record set.
// Records after upTo are kept as they are. Every kept record keeps its seq,
// and compacting a compacted journal again changes nothing.

#include "Record.h"

#include <QHash>
#include <QSet>
#include <map>
#include <vector>

namespace vosk::journal {

// A hash of a value consistent with Value's ==, which takes 0 and -0 for one
// float.
size_t valueHash(const Value &v);

// Two passes over the same records in order, so that a journal far larger
// than memory as objects can be compacted while it is decoded: feed every
// record to scan(), call finishScan(), then feed every record again to keep(),
// which says whether it belongs in the result.
class Compactor
{
public:
    explicit Compactor(quint64 upTo)
        : m_upTo(upTo)
    {
    }

    void scan(const Record &record);
    void finishScan();
    bool keep(const Record &record);

    // Records the scan saw with seq <= upTo, and how many of them were kept.
    quint64 scanned() const { return m_ordinal; }

private:
    void markKept(quint64 ordinal);
    bool isMarked(quint64 ordinal) const;
    template<typename Map, typename F> static void eraseMatching(Map &map, const Record &r, F &&f);

    quint64 m_upTo;
    quint64 m_ordinal = 0; // position of the next record within the range

    // Scan state.
    std::vector<quint64> m_kept; // one bit per record of the range
    struct Current
    {
        quint64 ordinal; // of the set giving the key its value
        QString who;
    };
    std::map<QString, Current> m_current;
    struct Context
    {
        QHash<QString, quint64> lastSetOfKey;
        std::vector<quint64> removals;
    };
    QHash<QString, Context> m_contexts; // sender -> its writes since its last notify
    struct LatestKey
    {
        QString who;
        QString key;
        Value value;
        bool operator==(const LatestKey &other) const = default;
        friend size_t qHash(const LatestKey &k, size_t seed = 0)
        {
            return qHashMulti(seed, k.who, k.key, valueHash(k.value));
        }
    };
    struct LatestState
    {
        quint64 ordinal = 0; // of the last such notification so far
        std::vector<quint64> context; // the sets it keeps
    };
    QHash<LatestKey, LatestState> m_latest;

    QSet<QString> m_present; // participants joined and not left
    QSet<QString> m_withHistory; // participants with kept records

    // Second-pass state: the keys a replay of the kept records holds.
    std::map<QString, quint64> m_replayed;
    quint64 m_ordinal2 = 0;
};

// The whole compaction over records in memory (tests, small journals).
std::vector<Record> compact(const std::vector<Record> &records, quint64 upTo);

} // namespace vosk::journal
