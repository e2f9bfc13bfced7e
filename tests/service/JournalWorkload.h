// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Records as a canvas makes them: stroke segments (four context writes and a
// notification of the history) with pointer moves (a notification of the
// latest state) between them, and the full-state publication that ends in an
// announcement of the history.

#include "Record.h"

#include <vector>

namespace journaltest {

using vosk::Retention;
using vosk::Value;
using vosk::journal::Record;

// Builds the records of a drawing session in memory, without a server or a journal file. The
// helpers append to one vector and raise one shared counter before each record, so the numbers run
// on without gaps across helpers and participants. The caller passes the last number used and
// finds the new last one there afterwards. The same arguments give the same records.
inline QString canvasKey(const QString &who, const char *field)
{
    return QStringLiteral("/shdictcanvas/") + who + QLatin1Char('/') + QLatin1String(field);
}

inline void strokeSegment(std::vector<Record> &out, quint64 &seq, const QString &who, float x,
    float y, float px, float py, bool start = false)
{
    out.push_back(Record::set(++seq, who, canvasKey(who, "oldx"), Value(px)));
    out.push_back(Record::set(++seq, who, canvasKey(who, "oldy"), Value(py)));
    out.push_back(Record::set(++seq, who, canvasKey(who, "newx"), Value(x)));
    out.push_back(Record::set(++seq, who, canvasKey(who, "newy"), Value(y)));
    // The notification follows its four writes, so whoever replays the records in order has both
    // ends of the segment when it arrives. Code 2 marks a stroke's first segment, 1 the others.
    out.push_back(Record::notify(++seq, who, QStringLiteral("/shdictcanvas/change"),
        Value(qint16(start ? 2 : 1)), Retention::History));
}

inline void pointerMove(
    std::vector<Record> &out, quint64 &seq, const QString &who, float x, float y)
{
    out.push_back(
        Record::set(++seq, who, QStringLiteral("/mouse/") + who + QStringLiteral("/x"), Value(x)));
    out.push_back(
        Record::set(++seq, who, QStringLiteral("/mouse/") + who + QStringLiteral("/y"), Value(y)));
    out.push_back(Record::notify(
        ++seq, who, QStringLiteral("/mouse/change"), Value(qint16(3)), Retention::Latest));
}

inline void participantState(std::vector<Record> &out, quint64 &seq, const QString &who)
{
    // The fields bring their own slash: "/location/" and "/x" give "/location/u1-a0f0/x".
    auto key = [&](const char *prefix, const char *field) {
        return QLatin1String(prefix) + who + QLatin1String(field);
    };
    out.push_back(Record::set(++seq, who, key("/picture/", "/filename"), Value("face.png")));
    out.push_back(Record::set(++seq, who, key("/shdictcanvas/", "/colour"), Value(qint16(1))));
    out.push_back(Record::set(++seq, who, key("/location/", "/x"), Value(qint32(-1200))));
    out.push_back(Record::set(++seq, who, key("/location/", "/y"), Value(qint32(-300))));
    out.push_back(Record::set(++seq, who, key("/location/", "/width"), Value(qint32(8295))));
    out.push_back(Record::set(++seq, who, key("/location/", "/height"), Value(qint32(7935))));
    out.push_back(Record::set(++seq, who, key("/privacy/", "/value"), Value(qint16(0))));
    out.push_back(Record::notify(
        ++seq, who, QStringLiteral("/shdictcanvas/change"), Value(qint16(6)), Retention::History));
}

// `participants` canvases that join, announce themselves and draw `segments`
// segments each, in strokes of 20, interleaved as their moves arrive.
inline std::vector<Record> canvasSession(int participants, int segments, quint64 &seq)
{
    std::vector<Record> out;
    QStringList who;
    for (int p = 0; p < participants; ++p) {
        // The suffix is 0xa0f0 + p in hexadecimal, so the first two are u1-a0f0 and u2-a0f1.
        who << QStringLiteral("u%1-%2").arg(p + 1).arg(0xa0f0 + p, 4, 16);
        out.push_back(Record::joined(++seq, who.last()));
        participantState(out, seq, who.last());
    }
    // Two participants with 20 segments give 340 records: 9 each for joining, 8 for each of the 40
    // segments with its move, and 2 removals.
    for (int s = 0; s < segments; ++s) {
        for (int p = 0; p < participants; ++p) {
            // The remainder keeps x from 1000 to 18999 and y from 2000 to 17999; participant 1
            // starts at 1700, 2300.
            const float x = float(1000 + (s * 15 + p * 700) % 18000);
            const float y = float(2000 + (s * 30 + p * 300) % 16000);
            const bool start = s % 20 == 0;
            // A stroke's first segment has both ends on the same point; later ones begin 15 to the
            // left and 30 above.
            strokeSegment(out, seq, who[p], x, y, start ? x : x - 15, start ? y : y - 30, start);
            pointerMove(out, seq, who[p], x, y);
            // The removal follows the stroke's 20th segment. When segments is not a multiple of
            // 20, the last stroke gets none.
            if (s % 20 == 19)
                out.push_back(
                    Record::remove(++seq, who[p], QStringLiteral("/shdictcanvas/") + who[p]));
        }
    }
    return out;
}

} // namespace journaltest
