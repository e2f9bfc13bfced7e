// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QSet>
#include <QString>
#include <vector>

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

// Patterns made quick to ask about a key: exact keys in a hash set (or, when
// there are a few, in a list), prefixes in a list. A subscriber's patterns
// are asked about every key that arrives, and most keys interest nobody.
class PatternSet
{
public:
    template<typename Range> void assign(const Range &patterns)
    {
        clear();
        for (const QString &p : patterns)
            add(p);
    }
    void add(const QString &pattern)
    {
        if (!isPrefixPattern(pattern)) {
            if (m_exact.isEmpty() && m_fewExact.size() < FewExact) {
                m_fewExact.push_back(pattern);
                return;
            }
            m_exact.insert(pattern);
            for (const QString &e : m_fewExact)
                m_exact.insert(e);
            m_fewExact.clear();
        } else if (pattern.size() == 1) {
            m_all = true;
        } else {
            m_prefixes.push_back(pattern.chopped(1));
        }
    }
    void clear()
    {
        m_fewExact.clear();
        m_exact.clear();
        m_prefixes.clear();
        m_all = false;
    }
    bool matches(const QString &key) const
    {
        if (m_all || (!m_exact.isEmpty() && m_exact.contains(key)))
            return true;
        for (const QString &e : m_fewExact) {
            if (e == key)
                return true;
        }
        for (const QString &prefix : m_prefixes) {
            if (hasPrefix(key, prefix))
                return true;
        }
        return false;
    }

private:
    // A few exact keys are compared (mostly their lengths differ) faster
    // than the key is hashed; more go into the set.
    static constexpr std::size_t FewExact = 4;
    std::vector<QString> m_fewExact;
    QSet<QString> m_exact;
    std::vector<QString> m_prefixes;
    bool m_all = false; // "*": every key, the empty one too
};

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
