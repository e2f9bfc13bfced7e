// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// A benchmark participant that speaks the wire itself over a blocking
// socket, so that it can send a great many operations at once and read
// without an event loop, and so that one process can hold thousands of them
// without a thread each. Needs the service's private Wire.h on the include
// path.

#include "Wire.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

class WirePeer
{
public:
    explicit WirePeer(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~WirePeer() { ::close(m_fd); }
    WirePeer(const WirePeer &) = delete;
    WirePeer &operator=(const WirePeer &) = delete;

    bool connected() const { return m_connected; }
    int descriptor() const { return m_fd; }

    // Sends all of `bytes`; false once the server has closed.
    bool send(const QByteArray &bytes)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done,
                size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // Reads until `done` says so; false once the server has closed. Counts
    // the bytes of history frames.
    template<typename F> bool readUntil(F done)
    {
        vosk::wire::Message m;
        for (;;) {
            while (m_decoder.next(m)) {
                if (m.type == vosk::wire::MessageType::History)
                    historyBytes += m.bytes.size();
                if (done(m))
                    return true;
            }
            char buffer[256 * 1024];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            m_decoder.feed(buffer, n);
        }
    }
    // Takes what has arrived without waiting and hands each frame to `take`;
    // false once the server has closed (or sent what is not a frame).
    template<typename F> bool readAvailable(F take)
    {
        vosk::wire::Message m;
        for (;;) {
            char buffer[16 * 1024];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n <= 0)
                return false;
            m_decoder.feed(buffer, n);
            while (m_decoder.next(m))
                take(m);
            if (m_decoder.failed())
                return false;
        }
    }
    // Joins `instance` and returns its identity once the history has come;
    // empty if the server closed first.
    QString join(const QString &instance)
    {
        QString who;
        if (!send(vosk::wire::encodeHello(instance, 0, 0)))
            return who;
        const bool caughtUp = readUntil([&](const vosk::wire::Message &m) {
            if (m.type == vosk::wire::MessageType::Welcome) {
                who = m.who;
                heartbeatIntervalMs = m.heartbeatIntervalMs;
            }
            return m.type == vosk::wire::MessageType::HistoryEnd;
        });
        return caughtUp ? who : QString();
    }

    qint64 historyBytes = 0;
    qint64 heartbeatIntervalMs = 0; // the server's, from its welcome

private:
    int m_fd = -1;
    bool m_connected = false;
    vosk::wire::FrameDecoder m_decoder { 64 << 20, 16, vosk::wire::FramesFrom::Server };
};

} // namespace bench
