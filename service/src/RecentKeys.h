// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace vosk {

// A key remembered with what a table gave for it, named by the very string
// it was asked with (see RecentKeys for why that is enough).
template<typename T> struct RememberedKey
{
    QString key;
    T value {};
    bool names(const QString &k) const
    {
        return key.constData() == k.constData() && key.size() == k.size();
    }
    // Holds `k` itself, so that its characters stay where they are.
    void hold(const QString &k, T v)
    {
        if (!key.isSharedWith(k))
            key = k;
        value = std::move(v);
    }
};

// The keys a table was asked for last, each with what it gave, in slots picked
// by where the key's characters are. The keys that reach the service's tables
// are shared from one operation to the next (the wire decoder hands out its
// recent keys' own strings, a canvas makes its keys once per sender), so a key
// whose characters are where a slot's are, in a string of the same length, is
// that slot's key: what the table gave for it is found without hashing and
// comparing the key again. A slot holds a reference to its key, so that the
// characters stay where they are, unchanged (a shared string is copied before
// it is changed), for as long as the slot names them. Strings that do not own
// their characters are never remembered: their characters could be changed or
// reused behind our back.
//
// Two slots for each place, so that a few keys that land on one place do not
// push each other out at every turn: a miss replaces the one of the pair
// used less recently.
template<typename T, std::size_t Pairs = 16> class RecentKeys
{
public:
    struct Slot : RememberedKey<T>
    {
        bool recent = false;
    };

    // The slot that names `key`, or else the one it would be remembered in;
    // null for a key that cannot be.
    Slot *slotFor(const QString &key)
    {
        if (!key.data_ptr().isMutable())
            return nullptr;
        const auto at = quintptr(key.constData());
        Slot *pair = &m_slots[2 * ((at >> 4 ^ at >> 10) % Pairs)];
        if (pair[0].names(key))
            return use(pair, 0);
        if (pair[1].names(key))
            return use(pair, 1);
        return pair[0].recent ? &pair[1] : &pair[0];
    }
    // What is remembered for `key`, or null.
    const T *find(const QString &key)
    {
        const Slot *slot = slotFor(key);
        return slot && slot->names(key) ? &slot->value : nullptr;
    }
    // `slot` (from slotFor(key)) names `key` and holds `value` from now on.
    void remember(Slot *slot, const QString &key, T value)
    {
        if (!slot)
            return;
        slot->hold(key, std::move(value));
        const std::size_t at = std::size_t(slot - m_slots.data());
        use(&m_slots[at & ~std::size_t(1)], at & 1);
    }
    void remember(const QString &key, T value) { remember(slotFor(key), key, std::move(value)); }
    // What no longer holds: no slot gives `value` afterwards.
    void forgetValue(const T &value)
    {
        for (Slot &s : m_slots) {
            if (!s.key.isNull() && s.value == value)
                s = Slot();
        }
    }
    void clear() { m_slots.fill(Slot()); }

private:
    static Slot *use(Slot *pair, std::size_t which)
    {
        pair[which].recent = true;
        pair[which ^ 1].recent = false;
        return &pair[which];
    }

    std::array<Slot, 2 * Pairs> m_slots;
};

// Like RecentKeys, for keys that come with a small number of their own (a
// key's number on a connection, see wire::Message::keyNumber): the number
// picks the key's slot, so that every key in use keeps its own however many
// there are, with the same rule for what a slot names. What was remembered is
// forgotten all at once (a table's entry went), without visiting the slots.
template<typename T> class NumberedKeys
{
public:
    // What is remembered for `key` under `number`, or null.
    const T *find(const QString &key, qint32 number) const
    {
        if (number < 0 || std::size_t(number) >= m_slots.size())
            return nullptr;
        const Slot &slot = m_slots[std::size_t(number)];
        return slot.generation == m_generation && slot.names(key) ? &slot.value : nullptr;
    }
    // `key` comes under `number` and the table gave `value` for it. Numbers
    // are few and dense (below `MaxNumbers`, as many as a connection may
    // give); others are not remembered.
    void remember(const QString &key, qint32 number, T value)
    {
        if (number < 0 || number >= MaxNumbers || !key.data_ptr().isMutable())
            return;
        if (std::size_t(number) >= m_slots.size())
            m_slots.resize(std::size_t(number) + 1);
        Slot &slot = m_slots[std::size_t(number)];
        slot.hold(key, std::move(value));
        slot.generation = m_generation;
    }
    // Nothing remembered holds any more. The slots keep their strings (and
    // so their characters where they are) until they are used again.
    void forgetAll() { ++m_generation; }

    static constexpr qint32 MaxNumbers = 4096;

private:
    struct Slot : RememberedKey<T>
    {
        quint64 generation = 0; // of the table's, when it was remembered
    };
    std::vector<Slot> m_slots;
    quint64 m_generation = 1;
};

} // namespace vosk
