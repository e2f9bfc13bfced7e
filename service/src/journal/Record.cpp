// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Record.h"

namespace vosk::journal {

// Builds journal records by kind and renders them as one line of text. Each factory fills just the
// fields its kind uses and leaves the rest at the struct's defaults; three of them start from a
// simpler factory's record and then overwrite the kind. The text form starts with the sequence
// number and picks its fields by kind.
Record Record::set(quint64 seq, const QString &who, const QString &key, const Value &value)
{
    Record r;
    r.seq = seq;
    r.kind = RecordKind::Set;
    r.who = who;
    r.key = key;
    r.value = value;
    return r;
}

Record Record::remove(quint64 seq, const QString &who, const QString &key)
{
    Record r;
    r.seq = seq;
    r.kind = RecordKind::Remove;
    r.who = who;
    r.key = key;
    return r;
}

Record Record::removeMatching(quint64 seq, const QString &who, const QString &pattern)
{
    // The pattern travels in the key field, so code that reads key must look at kind first.
    Record r = remove(seq, who, pattern);
    r.kind = RecordKind::RemoveMatching;
    return r;
}

Record Record::notify(
    quint64 seq, const QString &who, const QString &key, const Value &value, Retention retention)
{
    // The args member keeps its defaults here; a notification with other arguments needs them
    // assigned on the returned record.
    Record r = set(seq, who, key, value);
    r.kind = RecordKind::Notify;
    r.retention = retention;
    return r;
}

Record Record::joined(quint64 seq, const QString &who)
{
    Record r;
    r.seq = seq;
    r.kind = RecordKind::Joined;
    r.who = who;
    return r;
}

Record Record::left(quint64 seq, const QString &who, const QStringList &removedKeys)
{
    Record r = joined(seq, who);
    r.kind = RecordKind::Left;
    r.removedKeys = removedKeys;
    return r;
}

QString Record::describe() const
{
    QString text = QString::number(seq) + QLatin1Char(' ');
    switch (kind) {
    case RecordKind::Set:
        // The arg overload with several strings substitutes them in one pass, so a key that
        // contains %3 is printed as it is.
        return text + QStringLiteral("set %1 %2 %3").arg(who, key, value.describe());
    case RecordKind::Remove:
        return text + QStringLiteral("remove %1 %2").arg(who, key);
    case RecordKind::RemoveMatching:
        return text + QStringLiteral("remove-matching %1 %2").arg(who, key);
    case RecordKind::Notify: {
        const QString retained = retention == Retention::History ? QStringLiteral("(history)")
            : retention == Retention::Latest                     ? QStringLiteral("(latest)")
                                                                 : QString();
        text += QStringLiteral("notify%1 %2 %3 %4").arg(retained, who, key, value.describe());
        // Arguments are printed only when they differ from the defaults, which keeps usual lines
        // short.
        if (args != defaultNotifyArgs())
            for (const Value &a : args)
                text += QLatin1Char(' ') + a.describe();
        return text;
    }
    case RecordKind::Joined:
        return text + QStringLiteral("joined %1").arg(who);
    case RecordKind::Left:
        text += QStringLiteral("left %1").arg(who);
        if (!removedKeys.isEmpty())
            text += QStringLiteral(" removing ") + removedKeys.join(QLatin1Char(','));
        return text;
    }
    // Reached only when kind holds a value outside the enumerators.
    return text + QStringLiteral("unknown");
}

} // namespace vosk::journal
