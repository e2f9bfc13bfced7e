#pragma once

#include "vosk/Value.h"

#include <QHash>
#include <QString>
#include <deque>
#include <optional>

namespace vosk {

// This connection's own writes that were sent but not yet echoed back by the
// server. Reads consult it before the confirmed replica, so that a connection
// sees its own writes at once. Each entry carries the id of the operation that
// made it; a read may ignore entries older than a given id.
class Overlay
{
public:
    void set(quint64 id, const QString &key, const Value &value);
    void remove(quint64 id, const QString &key);
    void removePrefix(quint64 id, const QString &prefix);

    // What the pending ops from `minId` on say about `key`: a value (empty for
    // a removed key), or nothing when the replica decides.
    std::optional<Value> lookup(const QString &key, quint64 minId) const;

    // The server echoed our oldest pending op back: it is in the replica now.
    void confirmOldest();
    bool isEmpty() const { return m_ops.empty(); }
    void clear();

private:
    enum class Kind { Set, Remove, RemovePrefix };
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
