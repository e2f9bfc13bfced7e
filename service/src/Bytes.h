// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Appending small pieces to a QByteArray. The wire's and the journal's
// encoders append items of one to a few bytes, many for every operation the
// server handles; QByteArray::append takes its general path (insertion at a
// position, aliasing, detaching) for each of them. While the array is not
// shared and has room left (it grows geometrically, so nearly always) these
// copy the bytes and nothing more; otherwise they fall back to append.

#include <QByteArray>
#include <algorithm>
#include <cstring>

namespace vosk {

// Makes room for `n` more bytes at the end of `out` and returns where they go.
inline char *growBy(QByteArray &out, qsizetype n)
{
    QByteArray::DataPointer &d = out.data_ptr();
    // Strictly more than `n`: the terminating null stays inside the allocation.
    if (!d.needsDetach() && d.freeSpaceAtEnd() > n) {
        char *at = d.data() + d.size;
        d.size += n;
        at[n] = '\0';
        return at;
    }
    const qsizetype size = out.size();
    if (out.capacity() <= size + n)
        out.reserve(std::max<qsizetype>({ size + n + 1, 2 * out.capacity(), 64 }));
    out.resize(size + n);
    return out.data() + size;
}

inline void appendBytes(QByteArray &out, const char *bytes, qsizetype n)
{
    std::memcpy(growBy(out, n), bytes, size_t(n));
}

inline void appendByte(QByteArray &out, char c)
{
    *growBy(out, 1) = c;
}

} // namespace vosk
