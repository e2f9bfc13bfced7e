// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "vosk/Location.h"

#include "Tls.h"
#include "vosk/Error.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>

namespace vosk {

namespace {

    // Turns location text into host, port and TLS settings and back, and tells whether a host
    // means this machine. Parsing peels the text from the outside in: first the scheme and
    // certificate pin, then the host and port. Malformed text ends in an Error that quotes the
    // location as it was given. A port left out keeps the default of Location.
    quint16 parsePort(const QString &text, const QString &whole)
    {
        bool ok = false;
        const uint port = text.toUInt(&ok);
        if (!ok || port == 0 || port > 65535)
            throw Error(QCoreApplication::translate("vosk",
                "The location \"%1\" has a bad port: \"%2\" is not a number from 1 to 65535.")
                            .arg(whole, text));
        // The range check above makes this narrowing lossless: 65536 would otherwise wrap to 0.
        return quint16(port);
    }

} // namespace

bool Location::namesThisMachine() const
{
    if (host.compare(localMachineName(), Qt::CaseInsensitive) == 0)
        return true;
    // Only a literal address parses here; a name falls through to the comparison below, so the
    // host is never looked up in DNS. An address counts when it is loopback or belongs to one of
    // this machine's interfaces.
    QHostAddress address;
    if (address.setAddress(host))
        return address.isLoopback() || QNetworkInterface::allAddresses().contains(address);
    return host.compare(QHostInfo::localHostName(), Qt::CaseInsensitive) == 0;
}

Location Location::parse(const QString &text)
{
    QString s = text.trimmed();
    Location loc;
    const QLatin1StringView tlsScheme("tls://");
    const QLatin1StringView pinMark("#sha256=");
    if (s.startsWith(tlsScheme, Qt::CaseInsensitive)) {
        loc.tls = true;
        s = s.mid(tlsScheme.size());
        const qsizetype pin = s.indexOf(pinMark, 0, Qt::CaseInsensitive);
        if (pin >= 0) {
            loc.pinnedSha256 = tls::parseFingerprint(s.mid(pin + pinMark.size()));
            if (loc.pinnedSha256.isEmpty())
                throw Error(QCoreApplication::translate("vosk",
                    "The location \"%1\" has a bad fingerprint: \"#sha256=\" must be followed "
                    "by the 64 hex digits of the certificate's SHA-256 digest.")
                                .arg(text));
            // The pin has to go before the port is read, or "host:80#sha256=..." would give
            // parsePort "80#sha256=...", which is not a number.
            s.truncate(pin);
        }
    } else if (s.contains(QLatin1String("://"))) {
        throw Error(QCoreApplication::translate("vosk",
            "The location \"%1\" names an unknown scheme; write host:port, or tls://host:port "
            "for TLS.")
                        .arg(text));
    } else if (s.contains(pinMark, Qt::CaseInsensitive)) {
        throw Error(QCoreApplication::translate("vosk",
            "The location \"%1\" pins a certificate but does not ask for TLS; write it "
            "as tls://host:port#sha256=...")
                        .arg(text));
    }
    if (s.startsWith(QLatin1Char('['))) {
        const qsizetype close = s.indexOf(QLatin1Char(']'));
        if (close < 0)
            throw Error(
                QCoreApplication::translate("vosk", "The location \"%1\" lacks the closing \"]\".")
                    .arg(text));
        // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give
        // "::1" and the rest is ":80".
        loc.host = s.mid(1, close - 1);
        const QString rest = s.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                throw Error(QCoreApplication::translate(
                    "vosk", "The location \"%1\" has text after \"]\" that is not a port.")
                                .arg(text));
            loc.port = parsePort(rest.mid(1), text);
        }
    } else if (s.count(QLatin1Char(':')) == 1) {
        // Exactly one colon separates host and port; "::1" has two and is taken whole as a host.
        const qsizetype colon = s.indexOf(QLatin1Char(':'));
        loc.host = s.left(colon);
        loc.port = parsePort(s.mid(colon + 1), text);
    } else {
        // No colon, or a bare IPv6 address (several colons) without a port.
        loc.host = s;
    }
    // Empty text, ":80" and "[]:80" all end here.
    if (loc.host.isEmpty())
        throw Error(
            QCoreApplication::translate("vosk", "The location \"%1\" names no host.").arg(text));
    return loc;
}

QString Location::toString() const
{
    // An IPv6 host needs the brackets so that parse() can split the port off again: "::1:80" would
    // be read as a host alone. Neither TLS nor the pin is part of this text.
    if (host.contains(QLatin1Char(':')))
        return QStringLiteral("[%1]:%2").arg(host).arg(port);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

} // namespace vosk
