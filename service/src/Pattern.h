#pragma once

#include <QString>

namespace vosk {

// A pattern matches a key exactly, or, ending in "*", every key that begins
// with what comes before the "*".
inline bool isPrefixPattern(const QString &pattern)
{
    return pattern.endsWith(QLatin1Char('*'));
}

inline bool patternMatches(const QString &pattern, const QString &key)
{
    if (isPrefixPattern(pattern))
        return key.startsWith(QStringView(pattern).chopped(1));
    return key == pattern;
}

inline qsizetype utf8Size(const QString &s)
{
    return s.toUtf8().size();
}

} // namespace vosk
