// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "vosk/LocalDictionary.h"

#include <atomic>
#include <utility>

namespace vosk {

quint64 LocalDictionary::freshStamp()
{
    // Dictionaries are made and changed on any thread.
    static std::atomic<quint64> last { 0 };
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What is moved from is left empty, and so takes the empty dictionary's stamp.
LocalDictionary::LocalDictionary(LocalDictionary &&other) noexcept
    : m_items(std::exchange(other.m_items, {}))
    , m_keysStamp(std::exchange(other.m_keysStamp, 0))
{
}

LocalDictionary &LocalDictionary::operator=(LocalDictionary &&other) noexcept
{
    if (this != &other) {
        m_items = std::exchange(other.m_items, {});
        m_keysStamp = std::exchange(other.m_keysStamp, 0);
    }
    return *this;
}

void LocalDictionary::setItem(const QString &key, const Value &value)
{
    const auto it = m_items.find(key);
    if (it != m_items.end()) {
        *it = value;
        return;
    }
    m_items.insert(key, value);
    m_keysStamp = freshStamp();
}

void LocalDictionary::Add(const QString &key, const Value &item)
{
    if (m_items.contains(key))
        return;
    m_items.insert(key, item);
    m_keysStamp = freshStamp();
}

void LocalDictionary::Remove(const QString &key)
{
    if (m_items.remove(key))
        m_keysStamp = freshStamp();
}

} // namespace vosk
