// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "LocalServer.h"

#include "vosk/Credentials.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Error.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef VOSK_INSTALL_BINDIR
#define VOSK_INSTALL_BINDIR "/usr/bin"
#endif

// Which server this process started or joined, and why it serves from
// inside itself when it does.
Q_LOGGING_CATEGORY(lcHosting, "vosk.hosting", QtInfoMsg)

namespace vosk {

namespace {

    // How long a started server has to say it listens. It binds a port and
    // nothing more, so this is generous.
    constexpr int StartTimeoutMs = 10000;
    // Longer than a start may take, so that a waiter outlasts the starter.
    constexpr int LockTimeoutMs = StartTimeoutMs + 5000;
    // How long the detached server lives on after the last participant left:
    // long enough for somebody to reconnect, short enough not to linger.
    constexpr int DefaultIdleExitSeconds = 60;
    // The descriptors the server program finds its pipes on.
    constexpr int PasswordFd = 3;
    constexpr int ReadyFd = 4;
    // What a child that cannot run the program sends before its errno.
    constexpr char ExecFailedMark = 'E';

    QString tr(const char *text)
    {
        return QCoreApplication::translate("vosk", text);
    }

    QString systemError(int error)
    {
        return QString::fromLocal8Bit(std::strerror(error));
    }

    // Where the server program is, or an empty path (with the places looked
    // at) when there is none. VOSK_SERVER_PROGRAM names it outright; set but
    // empty, it says there is none.
    struct ServerProgram
    {
        QString path;
        QStringList lookedAt;
    };

    ServerProgram findServerProgram()
    {
        ServerProgram found;
        if (qEnvironmentVariableIsSet("VOSK_SERVER_PROGRAM")) {
            found.path = qEnvironmentVariable("VOSK_SERVER_PROGRAM");
            if (found.path.isEmpty())
                found.lookedAt << QStringLiteral("VOSK_SERVER_PROGRAM (set, and empty)");
            return found;
        }
        // Beside the running program first: the build tree and any
        // installation, wherever its prefix, keep the two together.
        QStringList candidates;
        if (QCoreApplication::instance())
            candidates << QDir(QCoreApplication::applicationDirPath())
                              .filePath(QStringLiteral("voskdictd"));
        candidates
            << QDir(QStringLiteral(VOSK_INSTALL_BINDIR)).filePath(QStringLiteral("voskdictd"));
        candidates.removeDuplicates();
        for (const QString &candidate : candidates) {
            const QFileInfo info(candidate);
            if (info.isFile() && info.isExecutable()) {
                found.path = candidate;
                return found;
            }
        }
        found.lookedAt = candidates;
        return found;
    }

    // A folder of this user's that nobody else can write to, made when
    // missing: a lock or log there cannot be swapped by another user.
    QString privateFolder(const QString &path)
    {
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            throw Error(tr("Cannot make the folder %1: %2.").arg(path, systemError(errno)));
        struct stat st
        {
        };
        if (::lstat(native.constData(), &st) != 0)
            throw Error(tr("Cannot look at the folder %1: %2.").arg(path, systemError(errno)));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
            throw Error(
                tr("The folder %1 is not a folder of this user's alone; remove it.").arg(path));
        return path;
    }

    // The session's runtime folder, or a folder of our own in /tmp where
    // there is none (a login without a session manager).
    QString lockFolder()
    {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (!runtime.isEmpty())
            return privateFolder(QDir(runtime).filePath(QStringLiteral("vistrel")));
        return privateFolder(QStringLiteral("/tmp/vistrel-%1").arg(::geteuid()));
    }

    QString logFolder()
    {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (!runtime.isEmpty())
            return privateFolder(QDir(runtime).filePath(QStringLiteral("vistrel")));
        const QString cache
            = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        QDir().mkpath(cache);
        return privateFolder(QDir(cache).filePath(QStringLiteral("vistrel")));
    }

    int idleExitSeconds()
    {
        bool ok = false;
        const int seconds = qEnvironmentVariableIntValue("VOSK_SERVER_EXIT_WHEN_IDLE", &ok);
        return ok && seconds > 0 ? seconds : DefaultIdleExitSeconds;
    }

    // The lock that serialises the starts of one port's server among this
    // user's processes. flock: released by the system when the holder dies.
    class StartLock
    {
    public:
        explicit StartLock(const QString &path)
            : m_path(path)
        {
            m_fd = ::open(QFile::encodeName(path).constData(),
                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_fd < 0)
                throw Error(tr("Cannot open the lock file %1: %2.").arg(path, systemError(errno)));
            QDeadlineTimer deadline(LockTimeoutMs);
            while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR) {
                    const int error = errno;
                    ::close(m_fd);
                    throw Error(tr("Cannot lock %1: %2.").arg(path, systemError(error)));
                }
                if (deadline.hasExpired()) {
                    ::close(m_fd);
                    throw Error(tr("Another program of this user has held %1 for more than %2 s "
                                   "while starting a server.")
                                    .arg(path)
                                    .arg(LockTimeoutMs / 1000));
                }
                QThread::msleep(20);
            }
        }
        ~StartLock() { ::close(m_fd); }
        StartLock(const StartLock &) = delete;
        StartLock &operator=(const StartLock &) = delete;

    private:
        QString m_path;
        int m_fd = -1;
    };

    // The last line of the server's log that says anything, for a message.
    QString lastLogLine(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
            if (!line->trimmed().isEmpty())
                return QString::fromLocal8Bit(line->trimmed());
        }
        return QString();
    }

    class Descriptor
    {
    public:
        explicit Descriptor(int fd = -1)
            : m_fd(fd)
        {
        }
        ~Descriptor() { reset(); }
        Descriptor(const Descriptor &) = delete;
        Descriptor &operator=(const Descriptor &) = delete;
        int get() const { return m_fd; }
        void reset(int fd = -1)
        {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = fd;
        }

    private:
        int m_fd;
    };

    // Starts `program` as a detached server for `port`: in a session of its
    // own, a child of nobody here (the double fork), with nothing of ours
    // open but /dev/null, its log and two pipes: the password on one, its
    // "listening" line on the other. Returns an empty string once it listens,
    // or why it did not.
    QString startDetached(const QString &program, quint16 port, const QString &logPath)
    {
        const QByteArray password = Credentials::serverPassword().toUtf8();
        std::vector<QByteArray> arguments { QFile::encodeName(program), "--port",
            QByteArray::number(port), "--exit-when-idle", QByteArray::number(idleExitSeconds()),
            "--ready-fd", QByteArray::number(ReadyFd),
            // It shares the machine with a desktop, like the server a
            // program starts inside itself.
            "--max-memory",
            QByteArray::number(ServerLimits::inProcess().maxMemoryBytes >> 20) + 'M' };
        if (!password.isEmpty()) {
            arguments.push_back("--password-fd");
            arguments.push_back(QByteArray::number(PasswordFd));
        }
        std::vector<char *> argv;
        for (QByteArray &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        Descriptor log(::open(QFile::encodeName(logPath).constData(),
            O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (log.get() < 0)
            return tr("cannot write its log %1: %2").arg(logPath, systemError(errno));
        Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return systemError(errno);
        Descriptor readyRead(fds[0]), readyWrite(fds[1]);
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return systemError(errno);
        Descriptor passwordRead(fds[0]), passwordWrite(fds[1]);
        // The whole password fits the pipe, so it is written now and the
        // server reads it at its own pace; it is in no file and on no
        // command line, and it never leaves this user's processes.
        ::fcntl(passwordWrite.get(), F_SETFL, O_NONBLOCK);
        const QByteArray line = password + '\n';
        if (!password.isEmpty()
            && ::write(passwordWrite.get(), line.constData(), size_t(line.size())) != line.size())
            return tr("the password is too long to pass on");
        passwordWrite.reset();
        const int maxFd = int(::sysconf(_SC_OPEN_MAX));
        const char *path = argv.front();

        const pid_t child = ::fork();
        if (child < 0)
            return tr("cannot fork: %1").arg(systemError(errno));
        if (child == 0) {
            // Only async-signal-safe calls from here on: other threads held
            // locks when this process was copied.
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild != 0)
                ::_exit(grandchild < 0 ? 1 : 0);
            sigset_t none;
            sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            // Out of the way first, so that no move overwrites another's source.
            const int sources[]
                = { null.get(), null.get(), log.get(), passwordRead.get(), readyWrite.get() };
            int moved[5];
            for (int i = 0; i < 5; ++i)
                moved[i] = ::fcntl(sources[i], F_DUPFD, 100);
            for (int i = 0; i < 5; ++i)
                ::dup2(moved[i], i);
            if (::close_range(5, ~0U, 0) != 0) {
                for (int fd = 5; fd < maxFd; ++fd)
                    ::close(fd);
            }
            const pid_t self = ::getpid();
            [[maybe_unused]] ssize_t n = ::write(ReadyFd, &self, sizeof self);
            [[maybe_unused]] int changed = ::chdir("/");
            ::umask(077);
            ::execv(path, argv.data());
            const int error = errno;
            char report[1 + sizeof error];
            report[0] = ExecFailedMark;
            std::memcpy(report + 1, &error, sizeof error);
            n = ::write(ReadyFd, report, sizeof report);
            ::_exit(127);
        }
        readyWrite.reset();
        passwordRead.reset();
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }

        // The server's pid, then either its "listening" line or the child's
        // report that the program could not be run; the end of the pipe
        // without either: it ended.
        QByteArray received;
        pid_t server = 0;
        QDeadlineTimer deadline(StartTimeoutMs);
        bool ended = false;
        for (;;) {
            if (received.size() >= qsizetype(sizeof server)) {
                std::memcpy(&server, received.constData(), sizeof server);
                const QByteArray rest = received.mid(sizeof server);
                if (rest.startsWith(ExecFailedMark) && rest.size() >= 1 + qsizetype(sizeof(int))) {
                    int error = 0;
                    std::memcpy(&error, rest.constData() + 1, sizeof error);
                    return tr("it cannot be run: %1").arg(systemError(error));
                }
                if (rest.startsWith("listening ") && rest.endsWith('\n'))
                    return QString();
            }
            if (ended)
                break;
            pollfd wait { readyRead.get(), POLLIN, 0 };
            const int ready = ::poll(&wait, 1, int(deadline.remainingTime()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                if (server > 0)
                    ::kill(server, SIGTERM);
                return tr("it did not listen within %1 s; the last line of its log %2 reads: %3")
                    .arg(StartTimeoutMs / 1000)
                    .arg(logPath, lastLogLine(logPath));
            }
            char buffer[256];
            const ssize_t n = ::read(readyRead.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ended = true;
            else
                received.append(buffer, n);
        }
        const QString last = lastLogLine(logPath);
        if (last.isEmpty())
            return tr("it ended without listening and without a word in its log %1").arg(logPath);
        return tr("it ended without listening; the last line of its log %1 reads: %2")
            .arg(logPath, last);
    }

} // namespace

bool listensOnThisMachine(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool accepted
        = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

void serveThisMachine(quint16 port, const QString &description)
{
    const ServerProgram program = findServerProgram();
    if (program.path.isEmpty()) {
        qCInfo(lcHosting).noquote()
            << QStringLiteral("No server program voskdictd (looked at %1): the workspace on port "
                              "%2 is served from inside this process and ends with it.")
                   .arg(program.lookedAt.join(QStringLiteral(", ")))
                   .arg(port);
        DictionaryServer::startInProcessServer(port);
        return;
    }

    QString failure;
    try {
        const StartLock lock(
            QDir(lockFolder()).filePath(QStringLiteral("voskdictd-%1.lock").arg(port)));
        // Whoever held the lock before us may have started it.
        if (listensOnThisMachine(port))
            return;
        const QString logPath
            = QDir(logFolder()).filePath(QStringLiteral("voskdictd-%1.log").arg(port));
        failure = startDetached(program.path, port, logPath);
        if (failure.isEmpty()) {
            qCInfo(lcHosting).noquote()
                << QStringLiteral("Started the server %1 for port %2; it logs to %3.")
                       .arg(program.path)
                       .arg(port)
                       .arg(logPath);
            return;
        }
    } catch (const Error &error) {
        failure = error.message();
        if (failure.endsWith(QLatin1Char('.')))
            failure.chop(1);
    }
    // A server that cannot bind leaves quietly: the port is somebody else's,
    // and the caller joins them.
    if (listensOnThisMachine(port))
        return;
    throw Error(tr("Cannot reach the shared dictionary at %1: connection refused, and the server "
                   "program %2 could not be started for it: %3.")
                    .arg(description, program.path, failure));
}

} // namespace vosk
