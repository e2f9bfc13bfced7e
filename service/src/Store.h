// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "Pattern.h"
#include "RecentKeys.h"
#include "vosk/Value.h"

#include <QHash>
#include <QString>
#include <QStringView>
#include <map>
#include <optional>
#include <utility>

namespace vosk {

// The contents of one instance, ordered by key so that a prefix removal only
// visits the keys it removes, and indexed by a hash for what is asked of one
// key (reads, writes and removals of exact keys, all the time): the keys of
// a workspace share long prefixes, which a walk down the tree compares again
// and again. Iterators are those of the ordered map. A replica keeps values;
// the server keeps entries with what they cost.
template<typename Mapped, std::size_t RecentPairs = 16> class KeyedStore
{
public:
    using Map = std::map<QString, Mapped>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    KeyedStore() = default;
    KeyedStore(const KeyedStore &other)
        : m_map(other.m_map)
    {
        reindex();
    }
    KeyedStore &operator=(const KeyedStore &other)
    {
        if (this != &other) {
            m_map = other.m_map;
            reindex();
        }
        return *this;
    }
    // A map that is moved keeps its nodes, and so the index its keys; what
    // is moved from is left empty, index and all. The recent keys name nodes
    // by iterator: neither side keeps them.
    KeyedStore(KeyedStore &&other) noexcept
        : m_map(std::exchange(other.m_map, {}))
        , m_index(std::exchange(other.m_index, {}))
    {
        other.forgetRecent();
    }
    KeyedStore &operator=(KeyedStore &&other) noexcept
    {
        if (this != &other) {
            m_map = std::exchange(other.m_map, {});
            m_index = std::exchange(other.m_index, {});
            forgetRecent();
            other.forgetRecent();
        }
        return *this;
    }

    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }
    const_iterator cbegin() const { return m_map.cbegin(); }
    const_iterator cend() const { return m_map.cend(); }
    std::size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    void clear()
    {
        forgetRecent();
        m_index.clear();
        m_map.clear();
    }

    // `number` (see NumberedKeys; -1 for none) is the key's number on the
    // connection it came by: a key that comes by one is found through it.
    iterator find(const QString &key, qint32 number = -1)
    {
        const auto it = node(key, number);
        return it ? *it : m_map.end();
    }
    const_iterator find(const QString &key, qint32 number = -1) const
    {
        const auto it = node(key, number);
        return it ? const_iterator(*it) : m_map.cend();
    }
    std::size_t count(const QString &key) const { return m_index.contains(QStringView(key)); }
    iterator lower_bound(const QString &key) { return m_map.lower_bound(key); }
    const_iterator lower_bound(const QString &key) const { return m_map.lower_bound(key); }

    template<typename K, typename V>
    std::pair<iterator, bool> insert_or_assign(K &&key, V &&value, qint32 number = -1)
    {
        if (const auto found = node(key, number)) {
            (*found)->second = std::forward<V>(value);
            return { *found, false };
        }
        const iterator it = m_map.emplace(std::forward<K>(key), std::forward<V>(value)).first;
        m_index.insert(QStringView(it->first), it);
        // The stored key shares the characters of `key`, which may have been
        // moved from by now.
        remember(it->first, number, it);
        return { it, true };
    }
    // Like std::map's: the entry of `key`, made with a default value when
    // there was none.
    template<typename K> std::pair<iterator, bool> try_emplace(K &&key)
    {
        const auto found = m_index.constFind(QStringView(key));
        if (found != m_index.cend())
            return { *found, false };
        const iterator it = m_map.try_emplace(std::forward<K>(key)).first;
        m_index.insert(QStringView(it->first), it);
        return { it, true };
    }
    std::size_t erase(const QString &key)
    {
        const auto found = m_index.find(QStringView(key));
        if (found == m_index.end())
            return 0;
        const iterator it = *found;
        forget(it);
        m_index.erase(found); // before the node that holds its key goes
        m_map.erase(it);
        return 1;
    }
    iterator erase(iterator it)
    {
        forget(it);
        m_index.remove(QStringView(it->first));
        return m_map.erase(it);
    }

private:
    // The node of `key`, if it has one. The index and the recent keys hold
    // the map's iterators, so a lookup in a const store goes through them too.
    std::optional<iterator> node(const QString &key, qint32 number) const
    {
        Recent *recent = nullptr;
        if (number >= 0) {
            if (const iterator *known = m_numbered.find(key, number))
                return *known;
        } else {
            recent = m_recent.slotFor(key);
            if (recent && recent->names(key))
                return recent->value;
        }
        const auto it = m_index.constFind(QStringView(key));
        if (it == m_index.cend())
            return std::nullopt;
        if (number >= 0)
            m_numbered.remember(key, number, *it);
        else
            m_recent.remember(recent, key, *it);
        return *it;
    }

    void reindex()
    {
        forgetRecent();
        m_index.clear();
        m_index.reserve(qsizetype(m_map.size()));
        for (auto it = m_map.begin(); it != m_map.end(); ++it)
            m_index.insert(QStringView(it->first), it);
    }

    // The keys asked for last, each with its node (see RecentKeys), and the
    // numbered keys with theirs.
    using Recent = RecentKeys<iterator, RecentPairs>::Slot;
    void remember(const QString &key, qint32 number, iterator it) const
    {
        if (number >= 0)
            m_numbered.remember(key, number, it);
        else
            m_recent.remember(key, it);
    }
    void forget(iterator it)
    {
        m_recent.forgetValue(it);
        m_numbered.forgetAll();
    }
    void forgetRecent()
    {
        m_recent.clear();
        m_numbered.forgetAll();
    }

    Map m_map;
    // Views of the keys in m_map's nodes, which stay where they are for as
    // long as the key is stored.
    QHash<QStringView, iterator> m_index;
    // Lookups remember what they found, const ones too: a store is used on
    // one thread at a time.
    mutable RecentKeys<iterator, RecentPairs> m_recent;
    mutable NumberedKeys<iterator> m_numbered;
};

// A replica: besides the keys that come by number, the program reads it with
// strings of its own, one for each key it follows (a canvas keeps four for
// each peer), so it remembers more of them.
using Store = KeyedStore<Value, 128>;

// Removes what `pattern` names (a prefix pattern or one exact key) among the
// keys for which `mayRemove(key)` holds, and calls `removed(key, mapped)` for
// each key just before it is removed, in key order. Works on any map keyed by
// QString.
template<typename Map, typename May, typename F>
void removeMatching(Map &store, const QString &pattern, May &&mayRemove, F &&removed)
{
    if (!isPrefixPattern(pattern)) {
        auto it = store.find(pattern);
        if (it != store.end() && mayRemove(it->first)) {
            const QString key = it->first;
            removed(key, it->second);
            store.erase(it);
        }
        return;
    }
    const QStringView prefix = QStringView(pattern).chopped(1);
    auto it = store.lower_bound(prefix.toString());
    while (it != store.end() && hasPrefix(it->first, prefix)) {
        if (!mayRemove(it->first)) {
            ++it;
            continue;
        }
        const QString key = it->first;
        removed(key, it->second);
        it = store.erase(it);
    }
}

} // namespace vosk
