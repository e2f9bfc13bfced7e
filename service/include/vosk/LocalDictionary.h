#pragma once

#include "vosk/Value.h"

#include <QHash>
#include <QStringList>

namespace vosk {

// An in-process keyed collection of values. Not shared with anyone.
// Item of a key that is not stored reads as an empty value.
class LocalDictionary
{
public:
    Value Item(const QString &key) const { return m_items.value(key); }
    void setItem(const QString &key, const Value &value) { m_items.insert(key, value); }
    // Adds the key if it is not stored yet; adding a stored key keeps its item.
    void Add(const QString &key, const Value &item = Value());
    bool Exists(const QString &key) const { return m_items.contains(key); }
    void Remove(const QString &key) { m_items.remove(key); }
    int Count() const { return int(m_items.size()); }
    QStringList Keys() const { return m_items.keys(); }

private:
    QHash<QString, Value> m_items;
};

} // namespace vosk
