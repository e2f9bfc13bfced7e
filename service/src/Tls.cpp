// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Tls.h"

#include "vosk/Error.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslKey>
#include <QSslSocket>

namespace vosk::tls {

namespace {

    // Throws when the file cannot be opened, so a caller never mistakes that for an empty one. A
    // file that opens but is empty gives an empty array, which serverConfiguration then reports as
    // holding no certificate or no key.
    QByteArray readFile(const QString &path, const char *what)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw Error(QCoreApplication::translate("vosk", "Cannot read the %1 file \"%2\": %3.")
                            .arg(QLatin1String(what), path, file.errorString()));
        return file.readAll();
    }

    // One handshake can raise the same error for several certificates of a chain, so repeated
    // texts are dropped: A, B, A reads "A; B".
    QString describe(const QList<QSslError> &errors)
    {
        QStringList texts;
        for (const QSslError &e : errors)
            texts << e.errorString();
        texts.removeDuplicates();
        return texts.join(QStringLiteral("; "));
    }

} // namespace

// An empty string means TLS can be used. The text has no capital or full stop because
// serverConfiguration sets it into a sentence of its own.
QString unavailableReason()
{
    if (QSslSocket::supportsSsl())
        return QString();
    return QCoreApplication::translate(
        "vosk", "this program's Qt has no TLS support (is OpenSSL 3 installed?)");
}

// Every failure on the way throws an Error, so a configuration that is returned has a non-empty
// chain and a key that could be read.
QSslConfiguration serverConfiguration(const QString &certificateFile, const QString &keyFile)
{
    if (const QString why = unavailableReason(); !why.isEmpty())
        throw Error(QCoreApplication::translate("vosk", "Cannot use TLS: %1.").arg(why));
    // The file may hold several certificates. Their order is kept, and the server's own must come
    // first, followed by those that signed it.
    const QList<QSslCertificate> chain
        = QSslCertificate::fromData(readFile(certificateFile, "certificate"), QSsl::Pem);
    if (chain.isEmpty() || chain.constFirst().isNull())
        throw Error(QCoreApplication::translate(
            "vosk", "The certificate file \"%1\" holds no PEM certificate.")
                        .arg(certificateFile));
    const QByteArray keyBytes = readFile(keyFile, "key");
    // QSslKey has to be told the algorithm and is null when the data does not fit it, so RSA is
    // tried first and then EC. No passphrase is given, which leaves an encrypted key null both
    // times.
    QSslKey key(keyBytes, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyBytes, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        throw Error(QCoreApplication::translate(
            "vosk", "The key file \"%1\" holds no unencrypted PEM private key (RSA or EC).")
                        .arg(keyFile));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove themselves by password
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}

Server::Server(const QSslConfiguration &configuration, std::function<void(const QString &)> log,
    QObject *parent)
    : QTcpServer(parent)
    , m_configuration(configuration)
    , m_log(std::move(log))
{
}

// Replaces QTcpServer's own version, which would make a plain QTcpSocket. The configuration must
// be set before encryption starts.
void Server::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_configuration);
    // Taken now and captured as text, since a socket no longer knows its peer's address once it
    // has closed.
    const QString peer
        = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
    // Only failed handshakes are logged here, and only if a log function was given.
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket, peer] {
        if (socket->error() == QAbstractSocket::SslHandshakeFailedError && m_log)
            m_log(QStringLiteral("TLS handshake with %1 failed: %2")
                      .arg(peer, socket->errorString()));
    });
    // Handed over at once: until the handshake is done the connection reads
    // as silent, and the heartbeat drops one that stays so.
    addPendingConnection(socket);
    // This only starts the handshake, which goes on in the event loop; the error handler is
    // connected by then and hears of a failure.
    socket->startServerEncryption();
}

QString fingerprint(const QSslCertificate &certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}

// Takes what fingerprint() gives, and also capitals and colons: 32 pairs with 31 colons are 95
// characters, 64 without them, and 32 bytes in the end. Anything else gives an empty array, which
// the caller must tell apart from a pin, because checkPin takes an empty one as no pin at all.
QByteArray parseFingerprint(const QString &text)
{
    QString hex = text.trimmed();
    hex.remove(QLatin1Char(':'));
    if (hex.size() != 64)
        return QByteArray();
    // Needed because fromHex skips characters that are not hex digits and would return fewer bytes
    // without complaint.
    for (const QChar c : hex) {
        const char16_t u = c.toLower().unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return QByteArray();
    }
    return QByteArray::fromHex(hex.toLatin1());
}

// Without a pin everything passes. `reason` is written only when the result is false, which
// setUpClient relies on, and a socket with no peer certificate fails any pin.
bool checkPin(QSslSocket *socket, const QByteArray &pinnedSha256, QString *reason)
{
    if (pinnedSha256.isEmpty())
        return true;
    const QSslCertificate presented = socket->peerCertificate();
    if (!presented.isNull() && presented.digest(QCryptographicHash::Sha256) == pinnedSha256)
        return true;
    *reason = QCoreApplication::translate(
        "vosk", "the server's certificate has the SHA-256 fingerprint %1, not the pinned %2")
                  .arg(presented.isNull() ? QStringLiteral("(none)") : fingerprint(presented),
                      QString::fromLatin1(pinnedSha256.toHex()));
    return false;
}

// To be called before the handshake starts. The handler runs only when verification finds errors,
// so a certificate that raises none is not compared with the pin here.
void setUpClient(QSslSocket *socket, const QByteArray &pinnedSha256, const QString &description,
    std::function<void(const QString &reason)> failed)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    socket->setSslConfiguration(configuration);
    QObject::connect(socket, &QSslSocket::sslErrors, socket,
        [socket, pinnedSha256, description, failed](const QList<QSslError> &errors) {
            QString reason;
            // A pinned certificate stands for itself: who signed it and which
            // names it carries do not matter, only that it is that one.
            if (!pinnedSha256.isEmpty() && checkPin(socket, pinnedSha256, &reason)) {
                // Has to happen while the signal is being handled: the socket looks at what was
                // ignored as soon as the handler returns.
                socket->ignoreSslErrors(errors);
                return;
            }
            // Still empty only when there is no pin; after a mismatch checkPin has already filled
            // it in.
            if (reason.isEmpty()) {
                const QSslCertificate presented = socket->peerCertificate();
                reason
                    = QCoreApplication::translate("vosk",
                        "the server's certificate is not trusted: %1 (to trust this certificate, "
                        "pin it: tls://%2#sha256=%3)")
                          .arg(describe(errors), description,
                              presented.isNull() ? QStringLiteral("...") : fingerprint(presented));
            }
            // The errors are not ignored on this path, so the socket gives up the connection after
            // `failed` returns.
            failed(reason);
        });
}

} // namespace vosk::tls
