// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/vosk_export.h"

#include <QString>

namespace vosk {

// The TCP port a dictionary server listens on unless told otherwise.
constexpr quint16 DefaultPort = 47613;

// The location that names this machine; the default everywhere a location is asked for.
inline QString localMachineName() { return QStringLiteral("localhost"); }

// A parsed location: "host", "host:port", "[v6addr]" or "[v6addr]:port";
// "tls://" before any of them asks for TLS, and "#sha256=<64 hex digits>"
// after it accepts exactly the server certificate with that SHA-256 digest
// instead of one the system's certificate authorities vouch for.
struct VOSK_EXPORT Location
{
    QString host;
    quint16 port = DefaultPort;
    bool tls = false;
    QByteArray pinnedSha256 = {}; // 32 bytes, or empty

    // Throws vosk::Error for an empty host or a bad port.
    static Location parse(const QString &text);
    // "host:port" (or "[v6addr]:port"): where the server is, for messages;
    // the TLS settings are left out.
    QString toString() const;
    // Whether the host is this machine: "localhost", a loopback address, one
    // of this machine's addresses, or its host name. Nothing is looked up.
    bool namesThisMachine() const;
};

} // namespace vosk
