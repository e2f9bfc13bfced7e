#pragma once

#include "Pattern.h"
#include "vosk/Value.h"

#include <QString>
#include <map>

namespace vosk {

// The contents of one instance, ordered by key so that a prefix removal only
// visits the keys it removes.
using Store = std::map<QString, Value>;

// Removes what `pattern` names (a prefix pattern or one exact key) and calls
// `removed(key)` for each key actually removed, in key order.
template<typename F> void removeMatching(Store &store, const QString &pattern, F &&removed)
{
    if (!isPrefixPattern(pattern)) {
        auto it = store.find(pattern);
        if (it != store.end()) {
            const QString key = it->first;
            store.erase(it);
            removed(key);
        }
        return;
    }
    const QStringView prefix = QStringView(pattern).chopped(1);
    auto it = store.lower_bound(prefix.toString());
    while (it != store.end() && hasPrefix(it->first, prefix)) {
        const QString key = it->first;
        it = store.erase(it);
        removed(key);
    }
}

} // namespace vosk
