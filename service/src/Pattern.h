// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace vosk {

// A pattern matches a key exactly, or, ending in "*", every key that begins
// with what comes before the "*".
inline bool isPrefixPattern(const QString &pattern)
{
    return pattern.endsWith(QLatin1Char('*'));
}

// Whether `key` begins with `prefix`. Unlike QString::startsWith it does not
// tell a null string from an empty one: the key "" decoded from the wire is
// null, and it must still begin with the empty prefix of the pattern "*".
inline bool hasPrefix(QStringView key, QStringView prefix)
{
    return key.size() >= prefix.size()
        && (prefix.isEmpty() || key.first(prefix.size()) == prefix);
}

inline bool patternMatches(const QString &pattern, const QString &key)
{
    if (isPrefixPattern(pattern))
        return hasPrefix(key, QStringView(pattern).chopped(1));
    return key == pattern;
}

// Whether `s` takes more than `limit` bytes in UTF-8, without encoding it
// when its length alone decides (a UTF-16 unit is 1 to 3 UTF-8 bytes).
inline bool exceedsUtf8(const QString &s, qint64 limit)
{
    if (s.size() * 3 <= limit)
        return false;
    if (s.size() > limit)
        return true;
    return s.toUtf8().size() > limit;
}

} // namespace vosk
