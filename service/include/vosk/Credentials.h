// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/vosk_export.h"

#include <QString>

namespace vosk {

// The passwords this process knows for the workspaces it joins, kept in
// memory only, for as long as the process runs. Every SharedDictionary
// consults them when it opens a connection; nothing here is written to disk
// or to a log. All functions are thread safe.
class VOSK_EXPORT Credentials
{
public:
    // The password for the server at `location` ("host", "host:port",
    // "tls://host:port", ...; keyed by host and port). An empty password
    // forgets the stored one.
    static void setPassword(const QString &location, const QString &password);
    // Tried for every server that has no password of its own; empty: none.
    static void setDefaultPassword(const QString &password);
    // What a connection to `location` proves it knows, or empty.
    static QString password(const QString &location);
    // The password of the server this process starts for itself: the
    // detached voskdictd gets it on a pipe when it starts; the server inside
    // this process (DictionaryServer::startInProcessServer) gets it when it
    // starts, and from then on with every change.
    static void setServerPassword(const QString &password);
    static QString serverPassword();
    // Forgets every password, the server's included.
    static void clear();

    // Reads a password file: its first line, without the line break. Throws
    // vosk::Error naming the file and the reason when it cannot be read or the
    // line is empty. When others than the owner may read the file, `warning`
    // receives a sentence saying so.
    static QString readPasswordFile(const QString &path, QString *warning = nullptr);
};

} // namespace vosk
