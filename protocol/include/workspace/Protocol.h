// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The contract between canvases and overviews: the literals of the key
// schema, the key builder, the notification codes and the colour table.

#include "vosk/Value.h"

#include <QColor>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace workspace {

// Topic prefixes.
inline const QString PicturePrefix = QStringLiteral("/picture/");
inline const QString CanvasPrefix = QStringLiteral("/shdictcanvas/");
inline const QString LocationPrefix = QStringLiteral("/location/");
inline const QString PrivacyPrefix = QStringLiteral("/privacy/");
inline const QString MousePrefix = QStringLiteral("/mouse/");

// Field suffixes.
inline const QString FilenameField = QStringLiteral("/filename");
inline const QString ColourField = QStringLiteral("/colour");
inline const QString XField = QStringLiteral("/x");
inline const QString YField = QStringLiteral("/y");
inline const QString WidthField = QStringLiteral("/width");
inline const QString HeightField = QStringLiteral("/height");
inline const QString ValueField = QStringLiteral("/value");
inline const QString OldXField = QStringLiteral("/oldx");
inline const QString OldYField = QStringLiteral("/oldy");
inline const QString NewXField = QStringLiteral("/newx");
inline const QString NewYField = QStringLiteral("/newy");

// Appended to a prefix and an identity to remove every key below them.
inline const QString RemovalSuffix = QStringLiteral("/*");

// Notification keys.
inline const QString CanvasChangeKey = QStringLiteral("/shdictcanvas/change");
inline const QString MouseChangeKey = QStringLiteral("/mouse/change");
inline const QString LocationChangeKey = QStringLiteral("/location/change");
inline const QString PrivacyChangeKey = QStringLiteral("/privacy/change");
inline const QString NewOverviewKey = QStringLiteral("/newoverview");

// Notification codes, sent as 16-bit integers.
enum Code : qint16 {
    StrokeSegment = 1,
    StrokeStart = 2,
    PointerMoved = 3,
    ViewportMoved = 4,
    PrivacyChanged = 5,
    ParticipantState = 6,
    OverviewRequest = 7,
};

// The code a notification carries, to be compared as a number with the codes
// above; none when the value is not a number. Receivers act on the code alone
// and ignore, without error, codes they do not handle.
std::optional<double> codeOf(const vosk::Value &value);

// Joins prefix, identity and suffix by plain concatenation, nothing escaped.
// The overview passes its BaseKey as `base`.
inline QString key(const QString &prefix, const QString &who, const QString &suffix = QString(),
                   const QString &base = QString())
{
    return base + prefix + who + suffix;
}

// A participant's colour packed as the toolkit takes it: 0x00BBGGRR.
quint32 packedColour(qint16 colourCode);
// The same colour as a QColor: 0 red, 1 blue, 2 green, anything else yellow.
QColor colourOf(qint16 colourCode);

} // namespace workspace
