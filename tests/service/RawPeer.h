// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "Wire.h"

#include <QElapsedTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A peer that speaks the protocol by hand, as a hostile program would.
class RawPeer
{
public:
    explicit RawPeer(quint16 port, const char *source = nullptr, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (source) {
            sockaddr_in from {};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() { ::close(m_fd); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool connected() const { return m_connected; }
    bool send(const QByteArray &bytes)
    {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL)
            == ssize_t(bytes.size());
    }
    // Reads frames until one of `type` arrives (true) or the server closes or
    // `timeoutMs` passes (false).
    bool waitFor(vosk::wire::MessageType type, vosk::wire::Message *out = nullptr, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        vosk::wire::Message m;
        for (;;) {
            while (m_decoder.next(m)) {
                m_seen.push_back(m);
                if (m.type == type) {
                    if (out)
                        *out = m;
                    return true;
                }
            }
            if (!readSome(int(timeoutMs - clock.elapsed())))
                return false;
        }
    }
    // Hello, then the welcome, the snapshot and the history up to where the
    // broadcasts begin; returns the identity.
    QString join(const QString &instance = QStringLiteral("ShDict"))
    {
        vosk::wire::Message welcome;
        if (!send(vosk::wire::encodeHello(instance, 0, 0))
            || !waitFor(vosk::wire::MessageType::Welcome, &welcome)
            || !waitFor(vosk::wire::MessageType::SnapshotEnd) || !waitFor(vosk::wire::MessageType::HistoryEnd))
            return QString();
        return welcome.who;
    }
    // Whether the server closed the connection within `timeoutMs`.
    bool closedWithin(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            if (!readSome(int(timeoutMs - clock.elapsed())) && m_eof)
                return true;
        }
        return false;
    }
    // Reads frames until one satisfies `done` (true) or the server closes or
    // `timeoutMs` passes (false).
    // Sends `strokes` and waits for the echo of the notification whose first
    // argument is `lastArg`: everything sent is sequenced.
    bool sendStrokes(const QByteArray &strokes, qint32 lastArg)
    {
        return send(strokes) && waitUntil([&](const vosk::wire::Message &m) {
            return m.type == vosk::wire::MessageType::NotifyBroadcast
                && m.args[0] == vosk::Value(lastArg);
        });
    }
    template<typename Predicate> bool waitUntil(Predicate done, int timeoutMs = 60000)
    {
        QElapsedTimer clock;
        clock.start();
        vosk::wire::Message m;
        for (;;) {
            while (m_decoder.next(m)) {
                m_seen.push_back(m);
                if (done(m_seen.back()))
                    return true;
            }
            if (!readSome(int(timeoutMs - clock.elapsed())))
                return false;
        }
    }
    // Every frame received so far, in order.
    const std::vector<vosk::wire::Message> &seen()
    {
        vosk::wire::Message m;
        while (m_decoder.next(m))
            m_seen.push_back(m);
        return m_seen;
    }
    QString lastError()
    {
        vosk::wire::Message m;
        while (m_decoder.next(m))
            m_seen.push_back(m);
        for (auto it = m_seen.rbegin(); it != m_seen.rend(); ++it) {
            if (it->type == vosk::wire::MessageType::Error)
                return it->text;
        }
        return QString();
    }

private:
    bool readSome(int timeoutMs)
    {
        pollfd p { m_fd, POLLIN, 0 };
        if (timeoutMs <= 0 || ::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_decoder.feed(buffer, n);
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_eof = false;
    vosk::wire::FrameDecoder m_decoder { 64 << 20, 16, vosk::wire::FramesFrom::Server };
    std::vector<vosk::wire::Message> m_seen;
};
