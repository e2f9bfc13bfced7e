// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Who may change a key. A key that has a connected participant's identity as
// one of its "/"-separated segments belongs to that participant: only it may
// set or remove the key. The server enforces the rule; every replica applies
// it to removals the same way, with the members as of the same sequence
// number, so that all of them stay identical.

#include "vosk/Value.h"

#include <QString>
#include <QStringView>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vosk {

// Identities are "u" + join counter + "-" + 4 lowercase hex digits.
inline bool looksLikeIdentity(QStringView s)
{
    if (s.size() < 7 || s.front() != QLatin1Char('u'))
        return false;
    const qsizetype dash = s.size() - 5;
    if (s.at(dash) != QLatin1Char('-'))
        return false;
    for (qsizetype i = 1; i < dash; ++i) {
        if (s.at(i) < QLatin1Char('0') || s.at(i) > QLatin1Char('9'))
            return false;
    }
    for (qsizetype i = dash + 1; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// The index of the first "/" in chars[from, size), or `size`. Eight
// characters at a time: a key's segments are mostly shorter than that.
inline qsizetype nextSlash(const char16_t *chars, qsizetype from, qsizetype size)
{
    qsizetype i = from;
#if defined(__SSE2__)
    const __m128i slash = _mm_set1_epi16(u'/');
    for (; i + 8 <= size; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i));
        if (const int found = _mm_movemask_epi8(_mm_cmpeq_epi16(units, slash)))
            return i + (std::countr_zero(unsigned(found)) >> 1);
    }
#endif
    while (i < size && chars[i] != u'/')
        ++i;
    return i;
}

// Calls f(segment) for every segment of `key` that has the form of an
// identity; stops early when f returns true. Returns whether it stopped.
// One pass over the key's characters: every write is checked this way, and
// most segments are ruled out by their first character or their length.
template<typename F> bool forEachIdentitySegment(QStringView key, F &&f)
{
    const char16_t *chars = key.utf16();
    const qsizetype size = key.size();
    for (qsizetype start = 0; start <= size;) {
        const qsizetype end = nextSlash(chars, start, size);
        if (end - start >= 7 && chars[start] == u'u') {
            const QStringView segment = key.sliced(start, end - start);
            if (looksLikeIdentity(segment) && f(segment))
                return true;
        }
        start = end + 1;
    }
    return false;
}

// What one pass over a key tells about a write of it by `who`: the first
// member other than `who` that it names (empty when none: `who` may write
// it), and whether it names `who` (whose quota it is then charged to).
struct KeyOwnership
{
    QStringView otherOwner; // a view into the key
    bool namesWho = false;
};

template<typename IsMember>
KeyOwnership ownershipOf(QStringView key, QStringView who, IsMember &&isMember)
{
    KeyOwnership result;
    forEachIdentitySegment(key, [&](QStringView segment) {
        if (segment == who) {
            result.namesWho = true;
            return false;
        }
        if (isMember(segment)) {
            result.otherOwner = segment;
            return true; // refused: nothing more matters
        }
        return false;
    });
    return result;
}

// The member other than `who` that owns `key`, or an empty string when `who`
// may change it. `isMember(QStringView)` tells the connected participants.
template<typename IsMember>
QString ownerOtherThan(const QString &key, QStringView who, IsMember &&isMember)
{
    QString owner;
    forEachIdentitySegment(key, [&](QStringView segment) {
        if (segment != who && isMember(segment)) {
            owner = segment.toString();
            return true;
        }
        return false;
    });
    return owner;
}

// Whether `who` appears as a segment of `key`: the key is its own.
inline bool namesParticipant(const QString &key, QStringView who)
{
    return forEachIdentitySegment(key, [&](QStringView segment) { return segment == who; });
}

// What one stored key costs against quotas and the memory budget: its text,
// its value and the bookkeeping around them.
inline qint64 entryBytes(const QString &key, const Value &value)
{
    constexpr qint64 EntryOverhead = 96;
    const qint64 valueBytes = value.type() == Value::Type::String
        ? qint64(value.toString().size()) * 2
        : 4;
    return EntryOverhead + qint64(key.size()) * 2 + valueBytes;
}

} // namespace vosk
