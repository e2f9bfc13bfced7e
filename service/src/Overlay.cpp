// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Overlay.h"

#include "Pattern.h"

namespace vosk {

// Queues each pending operation in sending order and indexes it for lookups: sets and removals by
// key, prefix removals in a list. Ids must rise from call to call, since lookups compare them to
// find the newer operation. Confirming takes the oldest operation off the queue and drops its
// index entry.
void Overlay::set(quint64 id, const QString &key, const Value &value)
{
    m_ops.push_back({ id, Kind::Set, key });
    m_latest.insert(key, { id, false, value });
}

void Overlay::remove(quint64 id, const QString &key)
{
    m_ops.push_back({ id, Kind::Remove, key });
    m_latest.insert(key, { id, true, Value() });
}

void Overlay::removePrefix(quint64 id, const QString &prefix)
{
    m_ops.push_back({ id, Kind::RemovePrefix, prefix });
    m_prefixRemovals.emplace_back(id, prefix);
}

void Overlay::notify(quint64 id)
{
    m_ops.push_back({ id, Kind::Notify, QString() });
}

std::optional<Value> Overlay::lookup(const QString &key, quint64 minId,
    const std::function<bool(const QString &)> &mayRemove) const
{
    std::optional<Value> result;
    quint64 resultId = 0;
    const auto it = m_latest.constFind(key);
    if (it != m_latest.cend() && it->id >= minId) {
        // A removed key gives an empty Value, not nullopt, which would let the replica's old value
        // show through.
        result = it->removed ? Value() : it->value;
        resultId = it->id;
    }
    // A prefix removal newer than the key's own latest op wins.
    for (auto r = m_prefixRemovals.crbegin(); r != m_prefixRemovals.crend(); ++r) {
        // The newest removal comes first, so the rest are older still. With a set at id 5 and
        // removals at 3 and 7, only 7 is tested.
        if (r->first < minId || r->first <= resultId)
            break;
        if (hasPrefix(key, r->second) && mayRemove(key))
            return Value();
    }
    return result;
}

void Overlay::confirmOldest()
{
    if (m_ops.empty())
        return;
    const Op op = m_ops.front();
    m_ops.pop_front();
    if (op.kind == Kind::Notify)
        return;
    if (op.kind == Kind::RemovePrefix) {
        if (!m_prefixRemovals.empty() && m_prefixRemovals.front().first == op.id)
            m_prefixRemovals.pop_front();
        return;
    }
    const auto it = m_latest.find(op.key);
    // A newer operation may have taken the entry over: confirming set 3 must leave set 5 in place.
    if (it != m_latest.end() && it->id == op.id)
        m_latest.erase(it);
}

void Overlay::clear()
{
    m_ops.clear();
    m_latest.clear();
    m_prefixRemovals.clear();
}

} // namespace vosk
