// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// TLS for the dictionary service: a listener that wraps every accepted
// connection in TLS, and the checks a client makes of the server's
// certificate (the system's certificate authorities, or a pinned SHA-256
// fingerprint of the certificate itself).

#include <QSslConfiguration>
#include <QSslError>
#include <QTcpServer>
#include <functional>

class QSslSocket;

namespace vosk::tls {

// Whether this Qt can speak TLS at all; else the reason it cannot.
QString unavailableReason();

// The server's certificate and key from PEM files. Throws vosk::Error naming
// the file and the reason.
QSslConfiguration serverConfiguration(const QString &certificateFile, const QString &keyFile);

// Hands out QSslSockets that start the server side of the handshake at once.
class Server : public QTcpServer
{
public:
    Server(const QSslConfiguration &configuration, std::function<void(const QString &)> log,
        QObject *parent);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration m_configuration;
    std::function<void(const QString &)> m_log;
};

// The SHA-256 digest of a certificate, as 64 lowercase hex digits.
QString fingerprint(const QSslCertificate &certificate);
// A fingerprint as written in a location: 64 hex digits, optionally in pairs
// separated by ':'. Empty when the text is not one.
QByteArray parseFingerprint(const QString &text);

// Sets up the client side of `socket` for the server `host`: verified against
// the system's authorities, or, with `pinnedSha256`, accepted exactly when the
// certificate has that digest. `failed` receives why the server's certificate
// was not accepted; the handshake then fails.
void setUpClient(QSslSocket *socket, const QByteArray &pinnedSha256, const QString &description,
    std::function<void(const QString &reason)> failed);
// Whether the certificate the server presented is the pinned one (always
// true without a pin); else `reason` says what was presented.
bool checkPin(QSslSocket *socket, const QByteArray &pinnedSha256, QString *reason);

} // namespace vosk::tls
