// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace vosk {

// Sees to it that a dictionary server listens on `port` of this machine, for
// an Open that found nobody there. The server is a detached voskdictd that
// outlives this process for as long as anybody is connected to it (and a
// grace period after), so that a workspace does not end with the program
// that happened to start it. Starts are serialised between the processes of
// this user by a lock file, and the bind decides between users: whoever finds
// a server listening once it holds the lock joins that one.
//
// Where no server program is found, the server runs inside this process
// (DictionaryServer::startInProcessServer), as it did before there was one.
//
// Throws vosk::Error, naming `description` (where the caller was going), the
// program and the reason, when a server program was found but could not be
// started and nothing listens on the port after all.
void serveThisMachine(quint16 port, const QString &description);

// Whether something accepts connections on the loopback at `port`.
bool listensOnThisMachine(quint16 port);

} // namespace vosk
