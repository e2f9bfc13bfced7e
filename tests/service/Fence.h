// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/SharedDictionary.h"

#include <QStringList>
#include <QTest>
#include <initializer_list>

// A fence through the server, for the checks that something did not happen.
//
// Each connection writes a marker key no test uses otherwise; the fence holds
// once every connection's replica holds every marker. The server orders all
// operations of an instance into one stream, and a connection applies that
// stream in order, delivering each operation's callbacks before it applies
// the next one. So once it holds, everything any of `dicts` sent before the
// fence has reached all of them, callbacks and all, or never will.
//
// The markers live under "/fence/", which a test's subscriptions must not
// match.
inline bool fence(std::initializer_list<vosk::SharedDictionary *> dicts, int timeoutMs = 15000)
{
    static int serial = 0;
    QStringList markers;
    for (vosk::SharedDictionary *d : dicts) {
        const QString marker = QStringLiteral("/fence/%1/%2").arg(d->Identity()).arg(++serial);
        d->setItem(marker, qint32(serial));
        markers << marker;
    }
    return QTest::qWaitFor(
        [&] {
            for (vosk::SharedDictionary *d : dicts)
                for (const QString &marker : markers)
                    if (d->Keys(marker).isEmpty())
                        return false;
            return true;
        },
        timeoutMs);
}
