// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// What a server needs of an instance when it starts from its journal: the
// keys with their values and writers, the seq to go on from, and who is
// there.

#include "JournalStore.h"

#include <QStringList>
#include <map>

namespace vosk::journal {

struct InstanceState
{
    struct Entry
    {
        Value value;
        QString writer; // the identity whose set gave the key its value
        bool operator==(const Entry &other) const = default;
    };
    std::map<QString, Entry> values; // ordered, as the server's key index is
    quint64 lastSeq = 0; // the store's: sequencing goes on after it
    QStringList participants; // joined and not left, in the order they joined
    quint64 epoch = 0;
    QString error; // empty when the whole journal was read

    bool ok() const { return error.isEmpty(); }
    bool operator==(const InstanceState &other) const = default;
};

// Replays every record of `store` in order: sets, removes, removes matching
// and the keys a left took away give the values; joined and left the
// participants. A journal that cannot be read gives what came before the
// damage, with `error` saying why.
InstanceState rebuild(const JournalStore &store);

} // namespace vosk::journal
