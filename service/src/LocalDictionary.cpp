// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "vosk/LocalDictionary.h"

namespace vosk {

void LocalDictionary::Add(const QString &key, const Value &item)
{
    if (!m_items.contains(key))
        m_items.insert(key, item);
}

} // namespace vosk
