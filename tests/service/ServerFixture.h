// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/DictionaryServer.h"
#include "vosk/SharedDictionary.h"

#include <QMutex>
#include <QStringList>
#include <memory>

// A real dictionary server on 127.0.0.1 and a free port, with its log kept.
class ServerFixture
{
public:
    explicit ServerFixture(const vosk::ServerLimits &limits = vosk::ServerLimits())
        : server(std::make_unique<vosk::DictionaryServer>(limits))
    {
        server->setLogger([this](const QString &line) {
            QMutexLocker lock(&m_mutex);
            m_log << line;
        });
        server->listen(QHostAddress::LocalHost, 0);
        port = server->port();
    }

    // The server goes first: its thread writes to the log until it is gone.
    ~ServerFixture() { server.reset(); }

    QString location() const { return QStringLiteral("127.0.0.1:%1").arg(port); }

    void open(vosk::SharedDictionary &dict, const QString &name = QStringLiteral("ShDict")) const
    {
        dict.Open(name, location());
        dict.Activate();
    }

    QStringList log() const
    {
        QMutexLocker lock(&m_mutex);
        return m_log;
    }
    bool logContains(const QString &text) const
    {
        const QStringList lines = log();
        return std::any_of(
            lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); });
    }

    std::unique_ptr<vosk::DictionaryServer> server;
    quint16 port = 0;

private:
    mutable QMutex m_mutex;
    QStringList m_log;
};
