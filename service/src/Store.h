// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "Pattern.h"
#include "vosk/Value.h"

#include <QString>
#include <map>

namespace vosk {

// The contents of one instance, ordered by key so that a prefix removal only
// visits the keys it removes.
using Store = std::map<QString, Value>;

// Removes what `pattern` names (a prefix pattern or one exact key) among the
// keys for which `mayRemove(key)` holds, and calls `removed(key, mapped)` for
// each key just before it is removed, in key order. Works on any map keyed by
// QString.
template<typename Map, typename May, typename F>
void removeMatching(Map &store, const QString &pattern, May &&mayRemove, F &&removed)
{
    if (!isPrefixPattern(pattern)) {
        auto it = store.find(pattern);
        if (it != store.end() && mayRemove(it->first)) {
            const QString key = it->first;
            removed(key, it->second);
            store.erase(it);
        }
        return;
    }
    const QStringView prefix = QStringView(pattern).chopped(1);
    auto it = store.lower_bound(prefix.toString());
    while (it != store.end() && hasPrefix(it->first, prefix)) {
        if (!mayRemove(it->first)) {
            ++it;
            continue;
        }
        const QString key = it->first;
        removed(key, it->second);
        it = store.erase(it);
    }
}

} // namespace vosk
