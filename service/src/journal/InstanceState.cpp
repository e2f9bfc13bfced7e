// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "InstanceState.h"

#include "Pattern.h"

namespace vosk::journal {

namespace {

    void removeMatching(std::map<QString, InstanceState::Entry> &values, const QString &pattern)
    {
        if (!isPrefixPattern(pattern)) {
            values.erase(pattern);
            return;
        }
        const QStringView prefix = QStringView(pattern).chopped(1);
        for (auto it = values.lower_bound(prefix.toString());
             it != values.end() && hasPrefix(it->first, prefix);)
            it = values.erase(it);
    }

} // namespace

InstanceState rebuild(const JournalStore &store)
{
    InstanceState state;
    state.epoch = store.epoch();
    auto cursor = store.readFrom(0);
    Record r;
    while (cursor->next(r)) {
        switch (r.kind) {
        case RecordKind::Set:
            state.values[r.key] = InstanceState::Entry { r.value, r.who };
            break;
        case RecordKind::Remove:
            state.values.erase(r.key);
            break;
        case RecordKind::RemoveMatching:
            removeMatching(state.values, r.key);
            break;
        case RecordKind::Notify:
            break;
        case RecordKind::Joined:
            // A participant joins once per stay; a second joined without a
            // left between does not make it twice present.
            if (!state.participants.contains(r.who))
                state.participants.append(r.who);
            break;
        case RecordKind::Left:
            for (const QString &key : r.removedKeys)
                state.values.erase(key);
            state.participants.removeAll(r.who);
            break;
        }
    }
    state.error = cursor->error();
    // Compaction may have dropped the last records; their seqs are taken.
    state.lastSeq = store.lastSeq();
    return state;
}

} // namespace vosk::journal
