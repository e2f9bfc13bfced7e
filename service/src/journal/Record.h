// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// One sequenced operation of an instance as the journal keeps it.

#include "vosk/Retention.h"
#include "vosk/Value.h"

#include <QString>
#include <QStringList>
#include <array>

namespace vosk::journal {

// The sender's word on what the journal keeps of a notification.
using Retention = vosk::Retention;

enum class RecordKind : quint8 {
    Set = 1,
    Remove = 2,
    RemoveMatching = 3,
    Notify = 4,
    Joined = 5,
    Left = 6,
};

// The arguments nearly every notification carries (1, 0, -1 and no optional
// one); the codec spends a single bit on them when a record has exactly these.
using NotifyArgs = std::array<Value, 4>;
inline NotifyArgs defaultNotifyArgs()
{
    return { Value(qint32(1)), Value(qint32(0)), Value(qint32(-1)), Value() };
}

struct Record
{
    quint64 seq = 0; // the instance's sequence number, at least 1
    RecordKind kind = RecordKind::Set;
    // notify: what the sender asked the journal to keep of it (see Compaction.h)
    Retention retention = Retention::Transient;
    QString who; // the sender; for joined and left the participant
    QString key; // set, remove, notify: the key; remove matching: the pattern
    Value value; // set, notify
    NotifyArgs args = defaultNotifyArgs(); // notify
    QStringList removedKeys; // left: the keys the server removed with the participant

    bool operator==(const Record &other) const = default;

    static Record set(quint64 seq, const QString &who, const QString &key, const Value &value);
    static Record remove(quint64 seq, const QString &who, const QString &key);
    static Record removeMatching(quint64 seq, const QString &who, const QString &pattern);
    static Record notify(quint64 seq, const QString &who, const QString &key, const Value &value,
        Retention retention);
    static Record joined(quint64 seq, const QString &who);
    static Record left(quint64 seq, const QString &who, const QStringList &removedKeys = {});

    // Readable one-line form for logs and test failures, e.g.
    // "17 set u1-00aa /k int32:3".
    QString describe() const;
};

} // namespace vosk::journal
