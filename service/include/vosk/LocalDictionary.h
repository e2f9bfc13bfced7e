// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/Value.h"
#include "vosk/vosk_export.h"

#include <QHash>
#include <QStringList>

namespace vosk {

// An in-process keyed collection of values. Not shared with anyone.
// Item of a key that is not stored reads as an empty value.
class VOSK_EXPORT LocalDictionary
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
    // Whether `pred(key)` holds for some stored key; visits the keys in place,
    // without building a list.
    template<typename Pred> bool anyKey(Pred &&pred) const
    {
        for (auto it = m_items.keyBegin(); it != m_items.keyEnd(); ++it) {
            if (pred(*it))
                return true;
        }
        return false;
    }

private:
    QHash<QString, Value> m_items;
};

} // namespace vosk
