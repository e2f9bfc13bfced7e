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
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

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

bool parseDescriptor(const QString &text, int *fd)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < 0)
        return false;
    *fd = n;
    return true;
}

// The password on the first line of what arrives on `fd` until its writer
// closes it (a pipe from the program that starts us, say): it never stands
// on a command line or in a file of its own. Throws vosk::Error.
QString readPasswordFrom(int fd)
{
    // Enough for any password, and a bound on what a wrong descriptor costs.
    constexpr qsizetype MaxBytes = 64 * 1024;
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw vosk::Error(QStringLiteral("Cannot read the password from descriptor %1: %2.")
                                  .arg(fd)
                                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (n == 0)
            break;
        bytes.append(buffer, n);
        if (bytes.size() > MaxBytes)
            throw vosk::Error(
                QStringLiteral("The password on descriptor %1 is longer than %2 bytes.")
                    .arg(fd)
                    .arg(MaxBytes));
    }
    ::close(fd);
    const qsizetype end = bytes.indexOf('\n');
    QByteArray line = end < 0 ? bytes : bytes.left(end);
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        throw vosk::Error(
            QStringLiteral("Descriptor %1 holds no password on its first line.").arg(fd));
    return QString::fromUtf8(line);
}

// Ends the event loop once the server has had no connection for `graceMs`
// on end, counted from the start or the last connection seen. A server
// started for the programs of a desktop uses it, so that it lives as long as
// somebody draws and never stays behind for good. Polling keeps the server
// itself out of it; a fraction of the grace is precise enough.
void exitWhenIdle(const vosk::DictionaryServer &server, int graceSeconds, QCoreApplication &app)
{
    const qint64 graceMs = qint64(graceSeconds) * 1000;
    auto idle = std::make_shared<QElapsedTimer>();
    idle->start();
    auto *poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, &app, [&server, idle, graceSeconds, graceMs, &app] {
        if (server.connectionCount() > 0) {
            idle->restart();
            return;
        }
        if (idle->elapsed() < graceMs)
            return;
        logLine(QStringLiteral("no connection for %1 s: exiting").arg(graceSeconds));
        app.quit();
    });
    poll->start(int(qBound(qint64(50), graceMs / 4, qint64(1000))));
    logLine(QStringLiteral("exits once it has had no connection for %1 s").arg(graceSeconds));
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
#ifdef __GLIBC__
    // The server thread allocates from an arena of its own, which the C
    // library grows a page at a time, a system call each, unless asked for
    // more: every join, whose connection stays, would otherwise pay for one.
    // Address space only; what is not touched costs no memory.
    mallopt(M_TOP_PAD, 1 << 20);
#endif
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
    const QCommandLineOption dataOption(QStringLiteral("data"),
        QStringLiteral("Keep every workspace in DIR (created if need be), so that it survives a "
                       "restart: the workspaces in it are loaded at start."),
        QStringLiteral("DIR"));
    const QCommandLineOption fsyncOption(QStringLiteral("fsync"),
        QStringLiteral("When what --data keeps reaches the disk for good: always (before each "
                       "operation counts as kept), everysec (about once a second; the default) "
                       "or no (when the system decides)."),
        QStringLiteral("POLICY"), QStringLiteral("everysec"));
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
    const QCommandLineOption passwordFdOption(QStringLiteral("password-fd"),
        QStringLiteral("Admit only clients that know the password on the first line read from "
                       "file descriptor N (until it is closed), e.g. 0 for standard input."),
        QStringLiteral("N"));
    const QCommandLineOption idleOption(QStringLiteral("exit-when-idle"),
        QStringLiteral("Exit once there has been no connection for SECONDS (counted from the "
                       "start, too)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption readyOption(QStringLiteral("ready-fd"),
        QStringLiteral("Once listening, write \"listening PORT\" and a line break to file "
                       "descriptor N and close it."),
        QStringLiteral("N"));
    parser.addOption(portOption);
    parser.addOption(passwordOption);
    parser.addOption(passwordFdOption);
    parser.addOption(idleOption);
    parser.addOption(readyOption);
    parser.addOption(certificateOption);
    parser.addOption(keyOption);
    parser.addOption(bindOption);
    parser.addOption(quietOption);
    parser.addOption(memoryOption);
    parser.addOption(journalOption);
    parser.addOption(dataOption);
    parser.addOption(fsyncOption);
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
    if (parser.isSet(passwordOption) && parser.isSet(passwordFdOption)) {
        printErr(QStringLiteral("--password-file and --password-fd exclude each other."));
        return 2;
    }
    int passwordFd = -1;
    if (parser.isSet(passwordFdOption)
        && !parseDescriptor(parser.value(passwordFdOption), &passwordFd)) {
        printErr(QStringLiteral("--password-fd needs a file descriptor number, not \"%1\".")
                     .arg(parser.value(passwordFdOption)));
        return 2;
    }
    int readyFd = -1;
    if (parser.isSet(readyOption) && !parseDescriptor(parser.value(readyOption), &readyFd)) {
        printErr(QStringLiteral("--ready-fd needs a file descriptor number, not \"%1\".")
                     .arg(parser.value(readyOption)));
        return 2;
    }
    vosk::FsyncPolicy fsync = vosk::FsyncPolicy::EverySecond;
    {
        const QString policy = parser.value(fsyncOption).trimmed();
        if (policy == QLatin1String("always"))
            fsync = vosk::FsyncPolicy::Always;
        else if (policy == QLatin1String("no"))
            fsync = vosk::FsyncPolicy::No;
        else if (policy != QLatin1String("everysec")) {
            printErr(QStringLiteral("--fsync needs always, everysec or no, not \"%1\".")
                         .arg(parser.value(fsyncOption)));
            return 2;
        }
        if (parser.isSet(fsyncOption) && !parser.isSet(dataOption)) {
            printErr(QStringLiteral("--fsync needs --data."));
            return 2;
        }
        if (parser.isSet(dataOption) && parser.value(dataOption).isEmpty()) {
            printErr(QStringLiteral("--data needs a directory."));
            return 2;
        }
    }
    int idleSeconds = 0;
    if (parser.isSet(idleOption) && !parseCount(parser.value(idleOption), &idleSeconds)) {
        printErr(QStringLiteral("--exit-when-idle needs a positive number of seconds, not \"%1\".")
                     .arg(parser.value(idleOption)));
        return 2;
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
        if (passwordFd >= 0)
            server.setPassword(readPasswordFrom(passwordFd));
        if (parser.isSet(certificateOption))
            server.setTlsFiles(parser.value(certificateOption), parser.value(keyOption));
    } catch (const vosk::Error &error) {
        printErr(error.message());
        return 2;
    }
    // The workspaces are there before anybody can join them. A journal that
    // was repaired or left out is in the log (as a warning, even with
    // --quiet); a directory that cannot be used at all stops us.
    if (parser.isSet(dataOption)) {
        try {
            server.setDataDirectory(parser.value(dataOption), fsync);
        } catch (const vosk::Error &error) {
            printErr(error.message());
            return 1;
        }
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
    const bool hasPassword = parser.isSet(passwordOption) || parser.isSet(passwordFdOption);
    if (!hasPassword && address != QHostAddress(QHostAddress::LocalHost)
        && address != QHostAddress(QHostAddress::LocalHostIPv6))
        printErr(QStringLiteral("warning: no --password-file: anyone who can reach this port can "
                                "read and change the workspaces."));
    std::fflush(stdout);
    if (readyFd >= 0) {
        // Whoever started us waits for this line; closing tells it no more comes.
        const QByteArray line = "listening " + QByteArray::number(server.port()) + '\n';
        [[maybe_unused]] const ssize_t written
            = ::write(readyFd, line.constData(), size_t(line.size()));
        ::close(readyFd);
    }
    if (idleSeconds > 0)
        exitWhenIdle(server, idleSeconds, app);

    const int status = app.exec();
    server.stop();
    if (!parser.isSet(quietOption))
        logLine(QStringLiteral("stopped"));
    return status;
}
