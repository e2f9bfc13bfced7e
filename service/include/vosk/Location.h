#pragma once

#include "vosk/vosk_export.h"

#include <QString>

namespace vosk {

// The TCP port a dictionary server listens on unless told otherwise.
constexpr quint16 DefaultPort = 47613;

// The location that names this machine; the default everywhere a location is asked for.
inline QString localMachineName() { return QStringLiteral("localhost"); }

// A parsed location: "host", "host:port", "[v6addr]" or "[v6addr]:port".
struct VOSK_EXPORT Location
{
    QString host;
    quint16 port = DefaultPort;

    // Throws vosk::Error for an empty host or a bad port.
    static Location parse(const QString &text);
    QString toString() const;
    // Whether the host is this machine: "localhost", a loopback address, one
    // of this machine's addresses, or its host name. Nothing is looked up.
    bool namesThisMachine() const;
};

} // namespace vosk
