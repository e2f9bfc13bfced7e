// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "workspace/Protocol.h"

#include "vosk/Error.h"

namespace workspace {

// Red sits in the lowest byte and blue in the third, the reverse of QRgb: code 1 gives 0x00FF0000,
// which colourOf() unpacks to (0, 0, 255), blue.
quint32 packedColour(qint16 colourCode)
{
    switch (colourCode) {
    case 0:
        return 0x000000FF;
    case 1:
        return 0x00FF0000;
    case 2:
        return 0x0000FF00;
    default:
        return 0x0000FFFF;
    }
}

std::optional<double> codeOf(const vosk::Value &value)
{
    try {
        return value.toDouble();
    } catch (const vosk::Error &) {
        // An empty result equals no code, so OnNotify() ignores such a value.
        return std::nullopt;
    }
}

QColor colourOf(qint16 colourCode)
{
    const quint32 packed = packedColour(colourCode);
    return QColor(int(packed & 0xFF), int((packed >> 8) & 0xFF), int((packed >> 16) & 0xFF));
}

} // namespace workspace
