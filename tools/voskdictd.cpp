// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// voskdictd: hosts shared dictionaries on a machine without a desktop.

#include "SignalWatcher.h"

#include "vosk/Credentials.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Error.h"
#include "vosk/Location.h"

#include <vistrel/Version.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostInfo>
#include <QLoggingCategory>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Joins, leaves and dropped connections; QT_LOGGING_RULES="vosk.daemon.info=false" silences them.
Q_LOGGING_CATEGORY(lcDaemon, "vosk.daemon", QtInfoMsg)

// Every line of the log says when, how grave and from where, unless the user
// chose a pattern of their own in QT_MESSAGE_PATTERN.
constexpr char LogPattern[] = "%{time yyyy-MM-ddTHH:mm:ss.zzz} %{type} %{category}: %{message}";

void printErr(const QString &text)
{
    std::fprintf(stderr, "voskdictd: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// One line per event. The server calls this from its own thread; Qt's
// message handler writes each message whole.
void logLine(const QString &line)
{
    qCInfo(lcDaemon).noquote() << line;
}

// Accepts an IP address, or a name that resolves to one of this machine's
// addresses ("localhost").
bool parseBindAddress(const QString &text, QHostAddress *address)
{
    if (address->setAddress(text))
        return true;
    const QHostInfo info = QHostInfo::fromName(text);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        return false;
    *address = info.addresses().constFirst();
    return true;
}

// "1G", "512M", "64K" or a number of bytes.
bool parseSize(const QString &text, qint64 *bytes)
{
    QString digits = text.trimmed().toUpper();
    if (digits.endsWith(QLatin1Char('B')))
        digits.chop(1);
    int shift = 0;
    if (digits.endsWith(QLatin1Char('K')))
        shift = 10;
    else if (digits.endsWith(QLatin1Char('M')))
        shift = 20;
    else if (digits.endsWith(QLatin1Char('G')))
        shift = 30;
    if (shift)
        digits.chop(1);
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    if (!ok || n <= 0 || n > (qint64(1) << (62 - shift)))
        return false;
    *bytes = n << shift;
    return true;
}

bool parseCount(const QString &text, int *count)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < 1)
        return false;
    *count = n;
    return true;
}

// Every connection takes a descriptor: the soft limit is often far below
// what the system allows, and the connection cap needs the room.
void raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

QString describeAddress(const QHostAddress &address, quint16 port)
{
    if (address == QHostAddress(QHostAddress::Any))
        return QStringLiteral("0.0.0.0:%1").arg(port);
    return vosk::Location { address.toString(), port }.toString();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("voskdictd"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VISTREL_VERSION));
    if (qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(QLatin1String(LogPattern));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Hosts shared dictionaries for the participants of a workspace."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("TCP port to listen on (default %1; 0 picks a free one).")
            .arg(vosk::DefaultPort),
        QStringLiteral("N"), QString::number(vosk::DefaultPort));
    const QCommandLineOption bindOption(QStringLiteral("bind"),
        QStringLiteral("Address to listen on (default: all interfaces)."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"),
        QStringLiteral("Do not log joins, leaves and dropped connections."));
    const QCommandLineOption passwordOption(QStringLiteral("password-file"),
        QStringLiteral("Admit only clients that know the password on the first line of FILE."),
        QStringLiteral("FILE"));
    const QCommandLineOption certificateOption(QStringLiteral("tls-cert"),
        QStringLiteral("Speak TLS with the PEM certificate (chain) in FILE; needs --tls-key."),
        QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"),
        QStringLiteral("The PEM private key of the --tls-cert certificate."),
        QStringLiteral("FILE"));
    const vosk::ServerLimits defaults;
    const QCommandLineOption memoryOption(QStringLiteral("max-memory"),
        QStringLiteral("Memory for stored keys and buffered traffic, e.g. 512M or 2G (default "
                       "%1M); beyond it writes are refused.")
            .arg(defaults.maxMemoryBytes >> 20),
        QStringLiteral("SIZE"));
    const QCommandLineOption journalOption(QStringLiteral("max-journal-bytes"),
        QStringLiteral("Size of one workspace's history, e.g. 64M (default %1M; 0: no cap); "
                       "beyond it new strokes are no longer kept for joiners.")
            .arg(defaults.maxJournalBytes >> 20),
        QStringLiteral("SIZE"));
    const QCommandLineOption connectionsOption(QStringLiteral("max-connections"),
        QStringLiteral("Connections held at once (default %1).").arg(defaults.maxConnections),
        QStringLiteral("N"));
    const QCommandLineOption perAddressOption(QStringLiteral("max-connections-per-address"),
        QStringLiteral("Connections held at once from one address, loopback included (default "
                       "%1).")
            .arg(defaults.maxConnectionsPerAddress),
        QStringLiteral("N"));
    const QCommandLineOption instancesOption(QStringLiteral("max-instances"),
        QStringLiteral("Dictionary instances hosted at once (default %1).")
            .arg(defaults.maxInstances),
        QStringLiteral("N"));
    parser.addOption(portOption);
    parser.addOption(passwordOption);
    parser.addOption(certificateOption);
    parser.addOption(keyOption);
    parser.addOption(bindOption);
    parser.addOption(quietOption);
    parser.addOption(memoryOption);
    parser.addOption(journalOption);
    parser.addOption(connectionsOption);
    parser.addOption(perAddressOption);
    parser.addOption(instancesOption);

    if (!parser.parse(app.arguments())) {
        printErr(parser.errorText());
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty()) {
        printErr(QStringLiteral("unexpected argument \"%1\"; see --help.")
                     .arg(parser.positionalArguments().constFirst()));
        return 2;
    }

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        printErr(QStringLiteral("\"%1\" is not a port number from 0 to 65535.")
                     .arg(parser.value(portOption)));
        return 2;
    }
    QHostAddress address(QHostAddress::Any);
    if (parser.isSet(bindOption) && !parseBindAddress(parser.value(bindOption), &address)) {
        printErr(QStringLiteral("\"%1\" is not an address of this machine.")
                     .arg(parser.value(bindOption)));
        return 2;
    }

    vosk::ServerLimits limits;
    if (parser.isSet(memoryOption) && !parseSize(parser.value(memoryOption), &limits.maxMemoryBytes)) {
        printErr(QStringLiteral("\"%1\" is not a size such as 512M or 1G.")
                     .arg(parser.value(memoryOption)));
        return 2;
    }
    if (parser.isSet(journalOption)) {
        const QString size = parser.value(journalOption).trimmed();
        if (size == QLatin1String("0")) {
            limits.maxJournalBytes = 0;
        } else if (!parseSize(size, &limits.maxJournalBytes)) {
            printErr(QStringLiteral("\"%1\" is not a size such as 64M or 1G.").arg(size));
            return 2;
        }
    }
    const std::pair<const QCommandLineOption *, int *> counts[] = {
        { &connectionsOption, &limits.maxConnections },
        { &perAddressOption, &limits.maxConnectionsPerAddress },
        { &instancesOption, &limits.maxInstances },
    };
    for (const auto &[option, target] : counts) {
        if (parser.isSet(*option) && !parseCount(parser.value(*option), target)) {
            printErr(QStringLiteral("--%1 needs a positive number, not \"%2\".")
                         .arg(option->names().constFirst(), parser.value(*option)));
            return 2;
        }
    }
    raiseDescriptorLimit();

    SignalWatcher signalWatcher;
    QObject::connect(
        &signalWatcher, &SignalWatcher::terminationRequested, &app, &QCoreApplication::quit);

    if (parser.isSet(certificateOption) != parser.isSet(keyOption)) {
        printErr(QStringLiteral("--tls-cert and --tls-key go together."));
        return 2;
    }

    vosk::DictionaryServer server(limits);
    if (!parser.isSet(quietOption))
        server.setLogger(logLine);
    // What the server is to be comes first: it never listens as anything less.
    try {
        if (parser.isSet(passwordOption)) {
            QString warning;
            server.setPassword(
                vosk::Credentials::readPasswordFile(parser.value(passwordOption), &warning));
            if (!warning.isEmpty())
                printErr(QStringLiteral("warning: ") + warning);
        }
        if (parser.isSet(certificateOption))
            server.setTlsFiles(parser.value(certificateOption), parser.value(keyOption));
    } catch (const vosk::Error &error) {
        printErr(error.message());
        return 2;
    }
    try {
        server.listen(address, quint16(port));
    } catch (const vosk::Error &error) {
        printErr(error.message());
        return 1;
    }

    std::fprintf(stdout, "voskdictd: listening on %s%s\n",
        qPrintable(describeAddress(address, server.port())),
        parser.isSet(certificateOption) ? " (TLS)" : "");
    if (!parser.isSet(passwordOption) && address != QHostAddress(QHostAddress::LocalHost)
        && address != QHostAddress(QHostAddress::LocalHostIPv6))
        printErr(QStringLiteral("warning: no --password-file: anyone who can reach this port can "
                                "read and change the workspaces."));
    std::fflush(stdout);

    const int status = app.exec();
    server.stop();
    if (!parser.isSet(quietOption))
        logLine(QStringLiteral("stopped"));
    return status;
}
