// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/vosk_export.h"

#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>

namespace vosk {

// Limits that protect the server and every participant from a bad peer; the
// one place where the server's bounds are set. Every refusal is logged.
struct ServerLimits
{
    qint64 maxFrameBytes = 1 << 20;          // a frame larger than this closes the connection
    int maxKeyBytes = 1024;                  // UTF-8 bytes of a key or pattern
    int maxStringValueBytes = 64 * 1024;     // UTF-8 bytes of a string value
    int maxNameBytes = 256;                  // UTF-8 bytes of an instance name

    // What one participant may own (keys naming its identity), and what all
    // participants of an instance together may store under keys nobody owns.
    // A write beyond them is refused; the connection stays.
    qint64 maxOwnedKeys = 100000;
    qint64 maxOwnedBytes = 16ll << 20;
    qint64 maxUnownedKeys = 1000000;
    qint64 maxUnownedBytes = 256ll << 20;
    // Everything the server holds for its peers: stored keys and values,
    // unfinished input and output not yet taken by the system. Beyond it new
    // writes are refused and joins that need a snapshot are turned away.
    qint64 maxMemoryBytes = 1ll << 30;
    // The journal of one instance, which brings joiners up to date: at this
    // size its strokes are no longer kept for joiners (current values are).
    // 0: no cap. The journals count against maxMemoryBytes too.
    qint64 maxJournalBytes = 256ll << 20;

    int maxInstances = 10000;
    int maxConnections = 10000;              // beyond it a new connection is turned away
    int maxConnectionsPerAddress = 1000;     // from one source address, loopback included

    qint64 maxPendingOutBytes = 32ll << 20;  // a consumer further behind than this is cut off at once
    qint64 softPendingOutBytes = 8ll << 20;  // ... and one further behind than this
    int softPendingOutMs = 60000;            // for longer than this
    int helloTimeoutMs = 5000;               // a connection must say hello this soon
    int frameTimeoutMs = 10000;              // a frame once started must be complete this soon
    int heartbeatIntervalMs = 1000;          // idle connections are pinged this often
    int heartbeatTimeoutMs = 4000;           // a connection silent this long is dropped

    // The defaults of the server a program starts inside itself: it shares
    // the machine with a desktop, so it keeps to less memory.
    static ServerLimits inProcess()
    {
        ServerLimits limits;
        limits.maxMemoryBytes = 256ll << 20;
        limits.maxUnownedBytes = 64ll << 20;
        return limits;
    }
};

// When what a server with a data directory writes reaches the disk for good
// (see DictionaryServer::setDataDirectory).
enum class FsyncPolicy {
    Always, // before an operation counts as stored: nothing is lost, even with the machine
    EverySecond, // about once a second: a crash of the machine loses at most that
    No, // when the operating system decides
};

// A dictionary server: hosts any number of named instances and listens on TCP.
// It runs its own event loop on a background thread; all methods are thread safe.
class VOSK_EXPORT DictionaryServer
{
public:
    explicit DictionaryServer(const ServerLimits &limits = ServerLimits());
    ~DictionaryServer();

    // Starts listening; port 0 picks a free one. Throws vosk::Error when the
    // address cannot be bound (naming address, port and reason).
    void listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    void stop();

    // Admits only clients that prove they know `password` (see
    // docs/wire-protocol.md); empty admits everyone. Applies to new
    // connections; the password itself is never logged.
    void setPassword(const QString &password);
    // Speaks TLS with the certificate and private key in these PEM files,
    // from the next listen on. Throws vosk::Error naming the file and the
    // reason when one cannot be read or the two do not belong together.
    void setTlsFiles(const QString &certificateFile, const QString &keyFile);

    // Keeps every instance's journal in a file of `directory` (created if
    // need be), so that the workspaces survive a restart: the instances whose
    // journals it holds are loaded now, with their values, sequence numbers and
    // epochs, and the participants that were present when the server stopped
    // leave at once, with the keys they owned. A damaged journal is repaired or
    // left out, and logged; never a reason to refuse. Before listen. Throws
    // vosk::Error naming the directory and the reason when it cannot be used.
    void setDataDirectory(const QString &directory, FsyncPolicy fsync = FsyncPolicy::EverySecond);

    // Receives one line per join, leave, dropped connection and refusal, from
    // the server thread.
    void setLogger(std::function<void(const QString &line)> logger);

    // The bytes counted against ServerLimits::maxMemoryBytes right now.
    qint64 accountedBytes() const;
    // Connections open right now, whether or not they said hello.
    int connectionCount() const;

    // The server started inside this process by SharedDictionary::Open without
    // a location, or nullptr.
    static DictionaryServer *inProcessServer();
    // Starts (once) the in-process server on all interfaces at `port`.
    // Returns false when the port is taken, e.g. by another process.
    static bool startInProcessServer(quint16 port);

private:
    class Private;
    friend class ServerInternals; // the library's own set-up, see ServerJournal.h
    std::unique_ptr<Private> d;
};

} // namespace vosk
