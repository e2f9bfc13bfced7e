// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/Value.h"
#include "vosk/vosk_export.h"

#include <QHash>
#include <QStringList>

namespace vosk {

class ClientConnection;

// An in-process keyed collection of values. Not shared with anyone.
// Item of a key that is not stored reads as an empty value.
class VOSK_EXPORT LocalDictionary
{
public:
    LocalDictionary() = default;
    LocalDictionary(const LocalDictionary &) = default;
    LocalDictionary &operator=(const LocalDictionary &) = default;
    LocalDictionary(LocalDictionary &&other) noexcept;
    LocalDictionary &operator=(LocalDictionary &&other) noexcept;

    Value Item(const QString &key) const { return m_items.value(key); }
    void setItem(const QString &key, const Value &value);
    // Adds the key if it is not stored yet; adding a stored key keeps its item.
    void Add(const QString &key, const Value &item = Value());
    bool Exists(const QString &key) const { return m_items.contains(key); }
    void Remove(const QString &key);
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
    friend class ClientConnection;
    static quint64 freshStamp();

    QHash<QString, Value> m_items;
    // Names the set of keys: every change of it draws a stamp never drawn
    // before, and a copy takes its source's stamp along. Equal stamps thus
    // mean equal keys, and a subscription compiled from a dictionary stays
    // good as long as its stamp does. 0 is the empty dictionary's.
    quint64 m_keysStamp = 0;
};

} // namespace vosk
