// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/Value.h"

#include <QHash>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

namespace vosk {

// This connection's own writes that were sent but not yet echoed back by the
// server. Reads consult it before the confirmed replica, so that a connection
// sees its own writes at once. Each entry carries the id of the operation that
// made it; a read may ignore entries older than a given id. Notifications are
// queued too: the server confirms or refuses every operation in the order it
// was sent.
class Overlay
{
public:
    void set(quint64 id, const QString &key, const Value &value);
    void remove(quint64 id, const QString &key);
    void removePrefix(quint64 id, const QString &prefix);
    void notify(quint64 id);

    // What the pending ops from `minId` on say about `key`: a value (empty for
    // a removed key), or nothing when the replica decides. A prefix removal
    // covers only the keys that `mayRemove` allows, as it does at the server.
    std::optional<Value> lookup(const QString &key, quint64 minId,
        const std::function<bool(const QString &)> &mayRemove) const;

    // The server echoed our oldest pending op back: it is in the replica now.
    void confirmOldest();
    // The server refused our oldest pending op: it never happened. Any older
    // op on the same key was settled before, so nothing else needs undoing.
    void refuseOldest() { confirmOldest(); }
    bool isEmpty() const { return m_ops.empty(); }
    qsizetype size() const { return qsizetype(m_ops.size()); }
    void clear();

private:
    enum class Kind { Set, Remove, RemovePrefix, Notify };
    struct Op
    {
        quint64 id;
        Kind kind;
        QString key; // the prefix for RemovePrefix
    };
    struct Latest
    {
        quint64 id;
        bool removed;
        Value value;
    };

    std::deque<Op> m_ops;
    QHash<QString, Latest> m_latest; // key -> the newest pending set or removal
    std::deque<std::pair<quint64, QString>> m_prefixRemovals; // in id order
};

} // namespace vosk
