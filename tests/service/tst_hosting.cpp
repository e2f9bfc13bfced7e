// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// A workspace hosted on this machine outlives the program that hosts it: an
// Open without a location that finds nobody on the default port starts a
// detached voskdictd, which the later opens join and which lives until
// everybody has left (and its grace after). The hosts are real processes
// (hosting_helper); the server is the voskdictd built here, started through a
// small script that writes down every start. CTest runs this in a network
// namespace of its own (tests/netns-run.sh), so the default port is its own.

#include "Fence.h"
#include "LocalServer.h"
#include "ProcState.h"
#include "Recorder.h"
#include "vosk/Credentials.h"
#include "vosk/Error.h"
#include "vosk/Location.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace vosk;

namespace {

constexpr int WaitMs = 30000;
// The grace of the servers started here: short, so that each test begins
// with none, and long enough that a loaded machine never loses one between
// its start and its first connection.
constexpr int GraceSeconds = 3;
const QByteArray Password = "the canvas is wide ü";

// Whether `pid` runs (a process that ended but is not reaped yet does not).
bool running(qint64 pid)
{
    const char state = procState(QStringLiteral("/proc/%1/stat").arg(pid));
    return state != 0 && state != 'Z' && state != 'X';
}

// A hosting participant in a process of its own.
class Host
{
public:
    explicit Host(const QString &instance, const QStringList &extra = {})
    {
        m_process.setProgram(QStringLiteral(HOSTING_HELPER_PATH));
        m_process.setArguments(QStringList { instance } + extra);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~Host()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(WaitMs);
        }
    }
    void start() { m_process.start(); }
    // Waits for "ready <identity>"; false (with the line in `error`) otherwise.
    bool waitReady()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(WaitMs)) {
                m_error = QStringLiteral("no line from the host: %1").arg(m_process.errorString());
                return false;
            }
        }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (!line.startsWith(QStringLiteral("ready "))) {
            m_error = line;
            return false;
        }
        m_identity = line.mid(6);
        return true;
    }
    bool quit()
    {
        m_process.write("quit\n");
        return m_process.waitForFinished(WaitMs) && m_process.exitCode() == 0;
    }
    bool kill()
    {
        m_process.kill();
        return m_process.waitForFinished(WaitMs);
    }
    QString identity() const { return m_identity; }
    QString error() const { return m_error; }

private:
    QProcess m_process;
    QString m_identity;
    QString m_error;
};

} // namespace

class TestHosting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void hostLeaves_data();
    void hostLeaves();
    void simultaneousHostsShareOneServer();
    void serverExitsOnceEverybodyLeft();
    void serverAsksForTheHostsPassword();
    void serverThatCannotStart_data();
    void serverThatCannotStart();

private:
    // The pids of the servers started, one a line of the starts file.
    QList<qint64> starts() const;
    QString logPath() const
    {
        return m_runtime.filePath(QStringLiteral("vistrel/voskdictd-%1.log").arg(DefaultPort));
    }
    QString instance() const
    {
        return QStringLiteral("%1-%2").arg(
            QLatin1String(QTest::currentTestFunction()), QLatin1String(QTest::currentDataTag()));
    }

    QTemporaryDir m_runtime;
    QTemporaryDir m_files;
    QString m_wrapper;
};

void TestHosting::initTestCase()
{
    QVERIFY2(!listensOnThisMachine(DefaultPort),
        "something already listens on the default port; run this test through CTest, which "
        "gives it a network namespace of its own");
    QVERIFY(m_runtime.isValid() && m_files.isValid());
    // The lock and the log go to the runtime folder: ours alone, not the
    // machine's, so that tests in other namespaces never share them.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    qputenv("VOSK_SERVER_EXIT_WHEN_IDLE", QByteArray::number(GraceSeconds));

    m_wrapper = m_files.filePath(QStringLiteral("voskdictd"));
    QFile wrapper(m_wrapper);
    QVERIFY(wrapper.open(QIODevice::WriteOnly));
    wrapper.write("#!/bin/sh\necho $$ >> '" + QFile::encodeName(m_files.filePath("starts"))
        + "'\nexec '" VOSKDICTD_PATH "' \"$@\"\n");
    wrapper.close();
    QVERIFY(wrapper.setPermissions(
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    qputenv("VOSK_SERVER_PROGRAM", QFile::encodeName(m_wrapper));
}

void TestHosting::init()
{
    // Every test begins with nobody serving: the last one's server has
    // gone after its grace.
    QTRY_VERIFY_WITH_TIMEOUT(!listensOnThisMachine(DefaultPort), WaitMs);
    QFile::remove(m_files.filePath(QStringLiteral("starts")));
}

void TestHosting::cleanup()
{
    Credentials::clear();
    qputenv("VOSK_SERVER_PROGRAM", QFile::encodeName(m_wrapper));
}

QList<qint64> TestHosting::starts() const
{
    QFile file(m_files.filePath(QStringLiteral("starts")));
    QList<qint64> pids;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                pids << line.toLongLong();
    }
    return pids;
}

void TestHosting::hostLeaves_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("host closes and exits") << false;
    QTest::newRow("host is killed") << true;
}

void TestHosting::hostLeaves()
{
    QFETCH(bool, killed);
    Host host(instance());
    host.start();
    QVERIFY2(host.waitReady(), qPrintable(host.error()));
    const QString hostKey = QStringLiteral("/hosting/") + host.identity();

    // One joins as another host would (no location), one as a canvas does.
    SharedDictionary b, c;
    Recorder rb, rc;
    b.Subscriptions(&rb).Add(QStringLiteral("/hosting/*"));
    c.Subscriptions(&rc).Add(QStringLiteral("/hosting/*"));
    b.Open(instance());
    b.Activate();
    c.Open(instance(), localMachineName());
    c.Activate();
    QCOMPARE(b.Item(hostKey), Value(qint16(1)));
    QCOMPARE(c.Item(hostKey), Value(qint16(1)));
    QSignalSpy leftB(&b, &SharedDictionary::OnUserLeave);
    QSignalSpy leftC(&c, &SharedDictionary::OnUserLeave);
    QSignalSpy lostB(&b, &SharedDictionary::connectionLost);
    QSignalSpy lostC(&c, &SharedDictionary::connectionLost);

    QVERIFY(killed ? host.kill() : host.quit());
    // The server saw the host go, and is still there for the others.
    QTRY_COMPARE_WITH_TIMEOUT(leftB.size(), 1, WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(leftC.size(), 1, WaitMs);
    QCOMPARE(leftB.at(0).at(0).toString(), host.identity());
    QVERIFY(b.Item(hostKey).isEmpty());

    b.setItem(QStringLiteral("/hosting/from-b"), qint16(2));
    b.Notify(QStringLiteral("/hosting/change"), qint16(1));
    c.setItem(QStringLiteral("/hosting/from-c"), qint16(3));
    c.Notify(QStringLiteral("/hosting/change"), qint16(1));
    auto notifiedBy = [](const Recorder &r, const QString &who) {
        return std::any_of(r.events.begin(), r.events.end(),
            [&](const Event &e) { return e.kind == QLatin1String("notify") && e.who == who; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(notifiedBy(rb, c.Identity()), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(notifiedBy(rc, b.Identity()), WaitMs);
    QCOMPARE(b.Item(QStringLiteral("/hosting/from-c")), Value(qint16(3)));
    QCOMPARE(c.Item(QStringLiteral("/hosting/from-b")), Value(qint16(2)));
    QVERIFY(fence({ &b, &c }));
    QVERIFY(b.Connected() && c.Connected());
    QCOMPARE(lostB.size(), 0);
    QCOMPARE(lostC.size(), 0);
    QCOMPARE(starts().size(), 1);
}

void TestHosting::simultaneousHostsShareOneServer()
{
    // Each finds nobody listening and goes to start a server; the lock lets
    // one start it and the others join it.
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < 3; ++i)
        hosts.push_back(std::make_unique<Host>(instance()));
    for (auto &host : hosts)
        host->start();
    SharedDictionary d;
    for (auto &host : hosts)
        QVERIFY2(host->waitReady(), qPrintable(host->error()));
    QCOMPARE(starts().size(), 1);
    QVERIFY(running(starts().constFirst()));

    // ... and all of them are in one instance of that one server.
    d.Open(instance());
    d.Activate();
    for (auto &host : hosts)
        QTRY_COMPARE_WITH_TIMEOUT(
            d.Item(QStringLiteral("/hosting/") + host->identity()), Value(qint16(1)), WaitMs);
}

void TestHosting::serverExitsOnceEverybodyLeft()
{
    Host host(instance());
    host.start();
    QVERIFY2(host.waitReady(), qPrintable(host.error()));
    QCOMPARE(starts().size(), 1);
    const qint64 server = starts().constFirst();
    {
        SharedDictionary d;
        d.Open(instance(), localMachineName());
        d.Activate();
        QVERIFY(host.quit());
        // Somebody is still connected: the server stays, whatever its grace.
        QVERIFY(fence({ &d }));
        QVERIFY(running(server));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!running(server), WaitMs);
    QVERIFY(!listensOnThisMachine(DefaultPort));
    QFile log(logPath());
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(logPath()));
    const QByteArray logged = log.readAll();
    QVERIFY2(
        logged.contains("no connection for " + QByteArray::number(GraceSeconds) + " s: exiting"),
        logged.constData());
}

void TestHosting::serverAsksForTheHostsPassword()
{
    const QString passwordFile = m_files.filePath(QStringLiteral("password"));
    QFile file(passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(Password + "\n");
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    Host host(instance(), { QStringLiteral("--password-file"), passwordFile });
    host.start();
    QVERIFY2(host.waitReady(), qPrintable(host.error()));
    QCOMPARE(starts().size(), 1);
    const qint64 server = starts().constFirst();

    SharedDictionary d;
    try {
        d.Open(instance());
        QFAIL("a connection without the password was admitted");
    } catch (const Error &error) {
        QCOMPARE(error.kind(), Error::Kind::PasswordRequired);
    }
    Credentials::setPassword(localMachineName(), QString::fromUtf8(Password));
    d.Open(instance());
    d.Activate();
    QCOMPARE(d.Item(QStringLiteral("/hosting/") + host.identity()), Value(qint16(1)));

    // It came through a pipe: not on the server's command line, and in no
    // file but the one it was in.
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(server));
    QVERIFY(commandLine.open(QIODevice::ReadOnly));
    const QByteArray arguments = commandLine.readAll();
    QVERIFY2(arguments.contains("--password-fd"), arguments.constData());
    QVERIFY(!arguments.contains(Password));
    for (const QFileInfo &info :
        QDir(m_runtime.filePath(QStringLiteral("vistrel"))).entryInfoList(QDir::Files)) {
        QFile written(info.filePath());
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY2(!written.readAll().contains(Password), qPrintable(info.filePath()));
    }
}

void TestHosting::serverThatCannotStart_data()
{
    QTest::addColumn<QByteArray>("script"); // null: no such program
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such program") << QByteArray() << true << "No such file or directory";
    QTest::newRow("not executable") << QByteArray("#!/bin/sh\n") << false << "Permission denied";
    QTest::newRow("ends at once") << QByteArray(
        "#!/bin/sh\necho 'voskdictd: out of luck' >&2\nexit 1\n")
                                  << true << "out of luck";
}

void TestHosting::serverThatCannotStart()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, executable);
    QFETCH(QString, reason);
    const QString program
        = m_files.filePath(QStringLiteral("broken-%1").arg(QTest::currentDataTag()));
    if (!script.isNull()) {
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(script);
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | (executable ? QFileDevice::ExeOwner : QFileDevice::Permissions())));
    }
    qputenv("VOSK_SERVER_PROGRAM", QFile::encodeName(program));

    SharedDictionary d;
    try {
        d.Open(instance());
        QFAIL("Open succeeded without a server");
    } catch (const Error &error) {
        // Where it went, what was tried, and why that failed.
        const QString message = error.message();
        QVERIFY2(message.contains(Location { localMachineName(), DefaultPort }.toString())
                && message.contains(QStringLiteral("connection refused"))
                && message.contains(program) && message.contains(reason),
            qPrintable(message));
    }
    QVERIFY(!d.Connected());
    QVERIFY(!listensOnThisMachine(DefaultPort));
}

QTEST_GUILESS_MAIN(TestHosting)
#include "tst_hosting.moc"
