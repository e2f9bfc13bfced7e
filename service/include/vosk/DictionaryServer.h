#pragma once

#include "vosk/vosk_export.h"

#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>

namespace vosk {

// Limits that protect the server and every participant from a bad peer.
struct ServerLimits
{
    qint64 maxFrameBytes = 1 << 20;          // a frame larger than this closes the connection
    int maxKeyBytes = 1024;                  // UTF-8 bytes of a key or pattern
    int maxStringValueBytes = 64 * 1024;     // UTF-8 bytes of a string value
    int maxNameBytes = 256;                  // UTF-8 bytes of an instance name
    qint64 maxPendingOutBytes = 32ll << 20;  // a consumer further behind than this is cut off
    int maxKeysPerInstance = 1000000;
    int heartbeatIntervalMs = 1000;          // idle connections are pinged this often
    int heartbeatTimeoutMs = 4000;           // a connection silent this long is dropped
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

    // Receives one line per join, leave and dropped connection, from the server thread.
    void setLogger(std::function<void(const QString &line)> logger);

    // The server started inside this process by SharedDictionary::Open without
    // a location, or nullptr.
    static DictionaryServer *inProcessServer();
    // Starts (once) the in-process server on all interfaces at `port`.
    // Returns false when the port is taken, e.g. by another process.
    static bool startInProcessServer(quint16 port);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace vosk
