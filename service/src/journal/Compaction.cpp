// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Compaction.h"

#include "Pattern.h"

namespace vosk::journal {

size_t valueHash(const Value &v)
{
    switch (v.type()) {
    case Value::Type::Empty:
        return 0;
    case Value::Type::String:
        return qHash(v.toString());
    case Value::Type::Int16:
        return qHash(v.toInt16()) ^ 2;
    case Value::Type::Int32:
        return qHash(v.toInt32()) ^ 3;
    case Value::Type::Float32: {
        const float f = v.toFloat();
        return f == 0.0f ? 4 : qHash(f);
    }
    }
    return 0;
}

void Compactor::markKept(quint64 ordinal)
{
    const std::size_t word = std::size_t(ordinal / 64);
    if (word >= m_kept.size())
        m_kept.resize(word + 1, 0);
    m_kept[word] |= quint64(1) << (ordinal % 64);
}

bool Compactor::isMarked(quint64 ordinal) const
{
    const std::size_t word = std::size_t(ordinal / 64);
    return word < m_kept.size() && (m_kept[word] >> (ordinal % 64)) & 1;
}

// Calls f(iterator) for every entry of `map` that the removal `r` takes away,
// erasing it; a remove names one key, a remove matching a pattern, a left the
// keys the server removed with the participant.
template<typename Map, typename F> void Compactor::eraseMatching(Map &map, const Record &r, F &&f)
{
    auto eraseKey = [&](const QString &key) {
        auto it = map.find(key);
        if (it != map.end()) {
            f();
            map.erase(it);
        }
    };
    switch (r.kind) {
    case RecordKind::Remove:
        eraseKey(r.key);
        break;
    case RecordKind::RemoveMatching:
        if (!isPrefixPattern(r.key)) {
            eraseKey(r.key);
        } else {
            const QStringView prefix = QStringView(r.key).chopped(1);
            auto it = map.lower_bound(prefix.toString());
            while (it != map.end() && it->first.startsWith(prefix)) {
                f();
                it = map.erase(it);
            }
        }
        break;
    case RecordKind::Left:
        for (const QString &key : r.removedKeys)
            eraseKey(key);
        break;
    default:
        break;
    }
}

void Compactor::scan(const Record &r)
{
    if (r.seq > m_upTo)
        return;
    const quint64 ordinal = m_ordinal++;
    switch (r.kind) {
    case RecordKind::Set:
        m_current[r.key] = Current { ordinal, r.who };
        m_contexts[r.who].lastSetOfKey.insert(r.key, ordinal);
        break;
    case RecordKind::Remove:
    case RecordKind::RemoveMatching:
        eraseMatching(m_current, r, [] {});
        m_contexts[r.who].removals.push_back(ordinal);
        break;
    case RecordKind::Notify: {
        auto it = m_contexts.find(r.who);
        // Removals of a context are decided in the second pass like every
        // other: they stay when they take away a kept key.
        if (r.retention == Retention::History) {
            markKept(ordinal);
            m_withHistory.insert(r.who);
            if (it != m_contexts.end())
                for (quint64 set : std::as_const(it->lastSetOfKey))
                    markKept(set);
        } else if (r.retention == Retention::Latest) {
            // Kept only if no later one of the same sender, key and value
            // comes: decided when the scan is over. A set is in the context
            // of one notification at most, so dropping this one's context
            // drops nothing another notification needs.
            LatestState &latest = m_latest[LatestKey { r.who, r.key, r.value }];
            latest.ordinal = ordinal;
            latest.context.clear();
            if (it != m_contexts.end())
                for (quint64 set : std::as_const(it->lastSetOfKey))
                    latest.context.push_back(set);
        }
        if (it != m_contexts.end())
            m_contexts.erase(it);
        break;
    }
    case RecordKind::Joined:
        m_present.insert(r.who);
        m_contexts.remove(r.who);
        break;
    case RecordKind::Left:
        eraseMatching(m_current, r, [] {});
        m_present.remove(r.who);
        m_contexts.remove(r.who);
        break;
    }
}

void Compactor::finishScan()
{
    for (auto it = m_latest.cbegin(); it != m_latest.cend(); ++it) {
        markKept(it->ordinal);
        for (quint64 set : it->context)
            markKept(set);
        m_withHistory.insert(it.key().who);
    }
    m_latest.clear();
    for (const auto &[key, current] : m_current) {
        markKept(current.ordinal);
        // A participant whose current values are kept keeps its joined and left.
        m_withHistory.insert(current.who);
    }
    m_current.clear();
    m_contexts.clear();
}

bool Compactor::keep(const Record &r)
{
    if (r.seq > m_upTo)
        return true;
    const quint64 ordinal = m_ordinal2++;
    switch (r.kind) {
    case RecordKind::Set:
        if (!isMarked(ordinal))
            return false;
        m_replayed[r.key] = ordinal;
        return true;
    case RecordKind::Notify:
        return isMarked(ordinal);
    case RecordKind::Remove:
    case RecordKind::RemoveMatching: {
        bool takesAwayKept = false;
        eraseMatching(m_replayed, r, [&] { takesAwayKept = true; });
        return takesAwayKept;
    }
    case RecordKind::Joined:
        return m_withHistory.contains(r.who) || m_present.contains(r.who);
    case RecordKind::Left: {
        bool takesAwayKept = false;
        eraseMatching(m_replayed, r, [&] { takesAwayKept = true; });
        return takesAwayKept || m_withHistory.contains(r.who);
    }
    }
    return true;
}

std::vector<Record> compact(const std::vector<Record> &records, quint64 upTo)
{
    Compactor compactor(upTo);
    for (const Record &r : records)
        compactor.scan(r);
    compactor.finishScan();
    std::vector<Record> out;
    for (const Record &r : records)
        if (compactor.keep(r))
            out.push_back(r);
    return out;
}

} // namespace vosk::journal
