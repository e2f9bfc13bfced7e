// Runs voskdictd on a free port and drives it with voskdict, as a person would.

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

namespace {

constexpr int WaitMs = 30000;

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// A voskdictd child; reads its port from the line it prints on start.
class Server
{
public:
    explicit Server(const QStringList &extraArguments = {})
    {
        m_process.start(QStringLiteral(VOSKDICTD_PATH),
            QStringList { QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                QStringLiteral("--port"), QStringLiteral("0") }
                + extraArguments);
    }
    ~Server()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(WaitMs);
        }
    }

    // Waits for "voskdictd: listening on 127.0.0.1:PORT".
    bool waitUntilListening()
    {
        static const QRegularExpression line(
            QStringLiteral("^voskdictd: listening on 127\\.0\\.0\\.1:(\\d+)\n$"));
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(WaitMs))
                return false;
        }
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(m_process.readLine()));
        m_port = match.hasMatch() ? match.captured(1).toUShort() : 0;
        return m_port != 0;
    }
    QString location() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString log()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_log;
};

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class TestTools : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.waitUntilListening()); }

    void setThenGet_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("described");
        QTest::newRow("string") << "string"
                                << "two words"
                                << "string:\"two words\"";
        QTest::newRow("empty string") << "string"
                                      << ""
                                      << "string:\"\"";
        QTest::newRow("int16 lowest") << "int16"
                                      << "-32768"
                                      << "int16:-32768";
        QTest::newRow("int32 highest") << "int32"
                                       << "2147483647"
                                       << "int32:2147483647";
        QTest::newRow("float") << "float"
                               << "-1.5"
                               << "float:-1.5";
        QTest::newRow("absent key") << QString() << QString() << "empty";
    }
    // Each command is its own process, so a value read back proves that the
    // writer's connection really delivered it before exiting.
    void setThenGet()
    {
        QFETCH(QString, type);
        QFETCH(QString, text);
        QFETCH(QString, described);
        const QString key = QStringLiteral("/shdictcanvas/u1-ab/colour");
        if (!type.isNull()) {
            const Run set = voskdict({ QStringLiteral("set"), key, type, text });
            QCOMPARE(set.exitCode, 0);
            QCOMPARE(set.out, QString());
        }
        const Run get = voskdict({ QStringLiteral("get"), key });
        QCOMPARE(get.exitCode, 0);
        QCOMPARE(get.out, described + QLatin1Char('\n'));
    }

    void rejectsBadInput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("int16 out of range")
            << QStringList { "set", "/k", "int16", "40000" } << "is not a 16-bit integer";
        QTest::newRow("int32 with letters")
            << QStringList { "set", "/k", "int32", "12abc" } << "is not a 32-bit integer";
        QTest::newRow("float garbage")
            << QStringList { "set", "/k", "float", "one" } << "is not a floating-point number";
        QTest::newRow("unknown type") << QStringList { "set", "/k", "bool", "1" } << "unknown type";
        QTest::newRow("notify code too big")
            << QStringList { "notify", "/k", "70000" } << "is not a 16-bit integer";
        QTest::newRow("missing value")
            << QStringList { "set", "/k", "int16" } << "wrong number of arguments";
        QTest::newRow("unknown command") << QStringList { "frobnicate" } << "unknown command";
        QTest::newRow("no command") << QStringList {} << "no command";
    }
    void rejectsBadInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run run = voskdict(arguments);
        QVERIFY(run.exitCode != 0);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QCOMPARE(voskdict({ QStringLiteral("get"), QStringLiteral("/k") }).out,
            QStringLiteral("empty\n"));
    }

    void listAndRemove()
    {
        const QStringList writes[] = {
            { "set", "/mouse/u4-cd/x", "float", "3" },
            { "set", "/mouse/u3-ab/y", "float", "2.5" },
            { "set", "/mouse/u3-ab/x", "float", "1" },
            { "set", "/privacy/u3-ab/value", "int16", "1" },
        };
        for (const QStringList &write : writes)
            QCOMPARE(voskdict(write).exitCode, 0);

        QCOMPARE(voskdict({ "list", "/mouse/*" }).out,
            QStringLiteral("/mouse/u3-ab/x = float:1\n"
                           "/mouse/u3-ab/y = float:2.5\n"
                           "/mouse/u4-cd/x = float:3\n"));
        // Without a "*" a pattern names exactly one key, not a prefix.
        QCOMPARE(voskdict({ "list", "/mouse/u3-ab/x" }).out,
            QStringLiteral("/mouse/u3-ab/x = float:1\n"));
        QCOMPARE(voskdict({ "list", "/mouse/u3" }).out, QString());
        QCOMPARE(voskdict({ "remove-matching", "/mouse/u3-ab/*" }).exitCode, 0);
        QCOMPARE(voskdict({ "list" }).out,
            QStringLiteral("/mouse/u4-cd/x = float:3\n"
                           "/privacy/u3-ab/value = int16:1\n"));
        QCOMPARE(voskdict({ "remove", "/privacy/u3-ab/value" }).exitCode, 0);
        QCOMPARE(voskdict({ "list" }).out, QStringLiteral("/mouse/u4-cd/x = float:3\n"));
    }

    // A concurrent watch sees, in order, what other participants do, and the
    // server logs who came and went.
    void watchSeesOthers()
    {
        QProcess watch;
        // Four commands below, each an event, and each command's connection leaves.
        startVoskdict(watch, { "watch", "--count", "8", "/k", "/shdictcanvas/change" });
        QVERIFY(waitForWatching(watch));

        QCOMPARE(voskdict({ "set", "/k", "int16", "1" }).exitCode, 0);
        QCOMPARE(voskdict({ "set", "/k", "int16", "2" }).exitCode, 0);
        QCOMPARE(voskdict({ "notify", "/shdictcanvas/change", "6" }).exitCode, 0);
        QCOMPARE(voskdict({ "remove", "/k" }).exitCode, 0);

        QVERIFY(watch.waitForFinished(WaitMs));
        QCOMPARE(watch.exitCode(), 0);
        const QStringList lines
            = QString::fromUtf8(watch.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QStringList events;
        QStringList leavers;
        for (const QString &line : lines) {
            if (line.startsWith(QLatin1String("leave ")))
                leavers << line.mid(6);
            else
                events << line;
        }
        QCOMPARE(leavers.size(), 4);
        QCOMPARE(events.size(), 4);
        QCOMPARE(events.at(0), QStringLiteral("add /k int16:1"));
        QCOMPARE(events.at(1), QStringLiteral("change /k int16:2"));
        const QRegularExpressionMatch notify = QRegularExpression(
            QStringLiteral("^notify /shdictcanvas/change int16:6 from (\\S+)$"))
                                                   .match(events.at(2));
        QVERIFY2(notify.hasMatch(), qPrintable(events.at(2)));
        QCOMPARE(events.at(3), QStringLiteral("remove /k"));

        const QString notifier = notify.captured(1);
        QVERIFY(leavers.contains(notifier));
        QTRY_VERIFY_WITH_TIMEOUT(m_server.log().contains(notifier), WaitMs);
    }

    void watchEndsWhenServerStops()
    {
        Server server;
        QVERIFY(server.waitUntilListening());
        QProcess watch;
        startVoskdict(watch, { "--location", server.location(), "watch" });
        QVERIFY(waitForWatching(watch));

        server.process().terminate();
        QVERIFY(server.process().waitForFinished(WaitMs));
        QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process().exitCode(), 0);

        QVERIFY(watch.waitForFinished(WaitMs));
        QVERIFY(watch.exitCode() != 0);
        QVERIFY2(watch.readAllStandardError().contains(server.location().toUtf8()),
            "the message names where the server was");
    }

    // The tool never hosts an instance itself: with nothing listening it fails.
    void reportsMissingServer()
    {
        const QString location = QStringLiteral("127.0.0.1:%1").arg(closedPort());
        const Run run = voskdict({ "--location", location, "set", "/k", "int16", "1" });
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err,
            QStringLiteral("voskdict: No shared dictionary server is running at %1.\n")
                .arg(location));
    }

    // A command the server refuses fails, with the reason, and stores nothing.
    void refusalsFailTheCommand()
    {
        // Another participant's key: refused before anything is sent.
        QProcess watch;
        startVoskdict(watch, { "watch", "/k" });
        QByteArray err;
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += watch.readAllStandardError();
                return err.contains("watching");
            },
            WaitMs));
        const QString owner = QRegularExpression(QStringLiteral(" as (\\S+)"))
                                  .match(QString::fromUtf8(err))
                                  .captured(1);
        QVERIFY2(!owner.isEmpty(), err.constData());
        const QString key = QStringLiteral("/location/%1/x").arg(owner);
        for (const QStringList &attack :
            { QStringList { "set", key, "int32", "-99999" }, QStringList { "remove", key } }) {
            const Run run = voskdict(attack);
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.err.contains(QStringLiteral("belongs to participant %1").arg(owner)),
                qPrintable(run.err));
        }
        watch.terminate();
        QVERIFY(watch.waitForFinished(WaitMs));

        // The server's memory budget: refused by the server, after sending.
        Server small({ QStringLiteral("--max-memory"), QStringLiteral("64K") });
        QVERIFY(small.waitUntilListening());
        QProcess process;
        process.start(QStringLiteral(VOSKDICT_PATH),
            { "--location", small.location(), "set", "/big", "string", QString(40000, 'x') });
        QVERIFY(process.waitForFinished(WaitMs));
        QCOMPARE(process.exitCode(), 1);
        const QString message = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(message.contains(QLatin1String("refused")) && message.contains(QLatin1String("memory")),
            qPrintable(message));
        QTRY_VERIFY_WITH_TIMEOUT(small.log().contains(QLatin1String("refused")), WaitMs);
        process.start(QStringLiteral(VOSKDICT_PATH), { "--location", small.location(), "list" });
        QVERIFY(process.waitForFinished(WaitMs));
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
    }

    void serverRejectsBadLimits_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("memory without a size") << QStringList { "--max-memory", "lots" } << "is not a size";
        QTest::newRow("zero connections") << QStringList { "--max-connections", "0" } << "positive number";
        QTest::newRow("per address garbage")
            << QStringList { "--max-connections-per-address", "x" } << "positive number";
    }
    void serverRejectsBadLimits()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess server;
        server.start(QStringLiteral(VOSKDICTD_PATH),
            QStringList { "--bind", "127.0.0.1", "--port", "0" } + arguments);
        QVERIFY(server.waitForFinished(WaitMs));
        QCOMPARE(server.exitCode(), 2);
        QVERIFY(QString::fromUtf8(server.readAllStandardError()).contains(message));
    }

    void serverRefusesTakenPort()
    {
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        QProcess server;
        server.start(QStringLiteral(VOSKDICTD_PATH),
            { "--bind", "127.0.0.1", "--port", QString::number(occupant.serverPort()) });
        QVERIFY(server.waitForFinished(WaitMs));
        QCOMPARE(server.exitCode(), 1);
        QCOMPARE(server.readAllStandardOutput(), QByteArray());
        QVERIFY(server.readAllStandardError().contains(QByteArray::number(occupant.serverPort())));
    }

private:
    // Each test function and data row works in an instance of its own.
    QString instanceName() const
    {
        return QStringLiteral("%1-%2").arg(
            QLatin1String(QTest::currentTestFunction()), QLatin1String(QTest::currentDataTag()));
    }

    void startVoskdict(QProcess &process, const QStringList &arguments)
    {
        process.start(QStringLiteral(VOSKDICT_PATH),
            QStringList { "--location", m_server.location(), "--name", instanceName() }
                + arguments);
    }

    Run voskdict(const QStringList &arguments)
    {
        QProcess process;
        startVoskdict(process, arguments);
        Run run;
        if (!process.waitForFinished(WaitMs)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // watch says on stderr when it is subscribed.
    static bool waitForWatching(QProcess &watch)
    {
        QByteArray err;
        return QTest::qWaitFor(
                   [&] {
                       err += watch.readAllStandardError();
                       return err.contains("watching") || watch.state() == QProcess::NotRunning;
                   },
                   WaitMs)
            && err.contains("watching");
    }

    Server m_server;
};

QTEST_GUILESS_MAIN(TestTools)
#include "tst_tools.moc"
