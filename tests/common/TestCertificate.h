// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// A self-signed certificate and its key, made for one test run in a
// temporary folder with the openssl tool.

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>

struct TestCertificate
{
    QTemporaryDir dir;
    QString certificateFile;
    QString keyFile;
    QString fingerprint; // SHA-256, 64 lowercase hex digits
    QString error; // why it could not be made

    // `commonName` goes into the certificate's subject and its DNS name.
    explicit TestCertificate(const QString &commonName = QStringLiteral("vosk-test"))
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty()) {
            error
                = QStringLiteral("the openssl tool is not installed (scripts/deps.sh installs it)");
            return;
        }
        certificateFile = dir.filePath(QStringLiteral("cert.pem"));
        keyFile = dir.filePath(QStringLiteral("key.pem"));
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(openssl,
            { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                QStringLiteral("/CN=") + commonName, QStringLiteral("-addext"),
                QStringLiteral("subjectAltName=DNS:") + commonName, QStringLiteral("-keyout"),
                keyFile, QStringLiteral("-out"), certificateFile });
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(p.readAll());
            return;
        }
        QFile file(certificateFile);
        if (!file.open(QIODevice::ReadOnly)) {
            error = file.errorString();
            return;
        }
        const QSslCertificate certificate(file.readAll(), QSsl::Pem);
        fingerprint = QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
    }
};
