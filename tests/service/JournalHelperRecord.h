// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "Record.h"

// What the journal writer helper appends at `seq`: a stroke-like mix of
// writes and notifications whose contents follow from the seq alone.
inline vosk::journal::Record journalHelperRecord(quint64 seq)
{
    using vosk::Retention;
    using vosk::Value;
    using vosk::journal::Record;
    const QString who = QStringLiteral("u%1-beef").arg(seq % 3 + 1);
    switch (seq % 5) {
    case 0:
        return Record::notify(
            seq, who, QStringLiteral("/shdictcanvas/change"), Value(qint16(1)), Retention::History);
    case 1:
        return Record::set(seq, who, QStringLiteral("/k/") + who, Value(qint32(seq * 7)));
    case 2:
        return Record::set(seq, who, QStringLiteral("/f"), Value(float(seq % 1000) + 0.25f));
    case 3:
        return Record::set(seq, who, QStringLiteral("/s"), Value(QString::number(seq)));
    default:
        return Record::notify(
            seq, who, QStringLiteral("/mouse/change"), Value(qint16(3)), Retention::Latest);
    }
}
