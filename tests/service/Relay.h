// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// A TCP relay on a thread of its own, between clients and a server, that keeps
// a copy of every byte it passes: to see what really goes over the wire. It
// can also cut every link it carries and refuse new ones, like a network that
// fails, and let them through again.

#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

class Relay
{
public:
    explicit Relay(quint16 serverPort)
    {
        m_thread.start();
        m_listener.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_listener,
            [this, serverPort] {
                QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener,
                    [this, serverPort] { accept(serverPort); });
                m_listener.listen(QHostAddress::LocalHost, 0);
                m_port = m_listener.serverPort();
            },
            Qt::BlockingQueuedConnection);
    }

    // Resets every link it carries, on both sides, and refuses new ones
    // until resume().
    void cut()
    {
        QMetaObject::invokeMethod(
            &m_listener,
            [this] {
                m_listener.close();
                for (QTcpSocket *s : m_listener.findChildren<QTcpSocket *>()) {
                    s->disconnect();
                    s->abort();
                    s->deleteLater();
                }
            },
            Qt::BlockingQueuedConnection);
    }
    // Accepts links again, on the same port.
    bool resume()
    {
        bool ok = false;
        QMetaObject::invokeMethod(
            &m_listener, [this, &ok] { ok = m_listener.listen(QHostAddress::LocalHost, m_port); },
            Qt::BlockingQueuedConnection);
        return ok;
    }
    ~Relay()
    {
        QMetaObject::invokeMethod(
            &m_listener,
            [this] {
                m_listener.close();
                qDeleteAll(m_listener.findChildren<QTcpSocket *>());
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    quint16 port() const { return m_port; }
    QByteArray clientToServer() const
    {
        QMutexLocker lock(&m_mutex);
        return m_up;
    }
    QByteArray serverToClient() const
    {
        QMutexLocker lock(&m_mutex);
        return m_down;
    }

private:
    void accept(quint16 serverPort)
    {
        while (QTcpSocket *client = m_listener.nextPendingConnection()) {
            auto *server = new QTcpSocket(&m_listener);
            server->connectToHost(QHostAddress::LocalHost, serverPort);
            pipe(client, server, m_up);
            pipe(server, client, m_down);
        }
    }
    void pipe(QTcpSocket *from, QTcpSocket *to, QByteArray &copy)
    {
        QObject::connect(from, &QTcpSocket::readyRead, to, [this, from, to, &copy] {
            const QByteArray bytes = from->readAll();
            {
                QMutexLocker lock(&m_mutex);
                copy += bytes;
            }
            to->write(bytes); // buffered until `to` has connected
        });
        QObject::connect(from, &QTcpSocket::disconnected, to, &QTcpSocket::disconnectFromHost);
    }

    QThread m_thread;
    QTcpServer m_listener;
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    QByteArray m_up;
    QByteArray m_down;
};
