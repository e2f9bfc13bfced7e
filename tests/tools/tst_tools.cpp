// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Runs voskdictd on a free port and drives it with voskdict, as a person would.

#include "TestCertificate.h"

#include "vosk/SharedDictionary.h"
#include "workspace/Protocol.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

#include <vistrel/Version.h>

namespace {

// Runs the real server and command-line tool as child processes and judges them by exit status,
// output, log and, for export, the pixels of the picture. One server, m_server, is shared by the
// test functions, which keep apart because instanceName() gives each function and data row its own
// instance. Tests that need other options, or that stop the server, start one of their own. A
// Server has to pass waitUntilListening() before location() is of use. A watch has to pass
// waitForWatching() before anything it should report is set off, or the event can be lost.
constexpr int WaitMs = 30000;

// The result of one finished command. An exitCode of -1 means that there was no regular exit: a
// crash, a timeout or a program that did not start.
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
    // `environment` holds NAME=VALUE settings for the server, and names alone to unset.
    explicit Server(const QStringList &extraArguments = {}, const QStringList &environment = {})
    {
        // The test's own environment is the base, so the child still finds its libraries and
        // plugins; the settings only alter it.
        QProcessEnvironment settings = QProcessEnvironment::systemEnvironment();
        for (const QString &setting : environment) {
            // Only the first "=" divides name from value.
            // "QT_LOGGING_RULES=vosk.daemon.info=false" thus sets QT_LOGGING_RULES to
            // "vosk.daemon.info=false".
            const qsizetype equals = setting.indexOf(QLatin1Char('='));
            if (equals < 0)
                settings.remove(setting);
            else
                settings.insert(setting.left(equals), setting.mid(equals + 1));
        }
        // The environment takes effect at start(), so it has to be set before.
        m_process.setProcessEnvironment(settings);
        // The system picks the port, which keeps tests running at the same time from colliding.
        // Extra arguments follow the fixed ones.
        m_process.start(QStringLiteral(VOSKDICTD_PATH),
            QStringList { QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                QStringLiteral("--port"), QStringLiteral("0") }
                + extraArguments);
    }
    ~Server()
    {
        // This also covers tests that return early on a failed check; a server that a test has
        // already stopped is left alone.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(WaitMs);
        }
    }

    // Waits for "voskdictd: listening on 127.0.0.1:PORT".
    bool waitUntilListening()
    {
        // The suffix is optional because a server given a certificate announces TLS on the same
        // line.
        static const QRegularExpression line(
            QStringLiteral("^voskdictd: listening on 127\\.0\\.0\\.1:(\\d+)( \\(TLS\\))?\n$"));
        // A chunk of output need not be a whole line. If the child exits or says nothing within
        // the limit, the wait fails and so does this call.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(WaitMs))
                return false;
        }
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(m_process.readLine()));
        // Port 0 stands for a line of another form, so the caller sees false instead of going on
        // with a useless location.
        m_port = match.hasMatch() ? match.captured(1).toUShort() : 0;
        return m_port != 0;
    }
    // Until waitUntilListening() has succeeded the port in it is 0.
    QString location() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString log()
    {
        // What is read is gone from the process's buffer, so it is added to m_log and later calls
        // return the whole log again.
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_log;
};

// A password file as a person would write it: the password and a line break.
QString writePasswordFile(const QTemporaryDir &dir, const QByteArray &contents,
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner)
{
    // The counter runs on across calls, so several files in one directory do not overwrite each
    // other; passwordWorkspace() writes up to three.
    static int n = 0;
    const QString path = dir.filePath(QStringLiteral("password-%1").arg(++n));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(contents);
    file.close();
    // By default only the owner may read the file. One that others can read draws a warning, and
    // passwordWorkspace() expects an empty standard error.
    file.setPermissions(permissions);
    return path;
}

// With spaces and a letter outside ASCII, it works only if the whole line is taken and its bytes
// reach the other side unchanged. Its beginning, "correct horse", serves as the wrong password.
const QByteArray Password = "correct horse ü battery";

// A participant that draws as a canvas does, through a connection of the
// test's own: the stroke keys first, then the code, kept as the canvas keeps it.
class Drawer
{
public:
    Drawer(const QString &instance, const QString &location)
    {
        m_dict.setReconnectTimeLimit(0);
        m_dict.Open(instance, vosk::Value(location));
        m_dict.Activate();
    }
    ~Drawer() { m_dict.Close(); }

    // Publishes its colour and announces itself (code 6), as a canvas on start.
    void registerWith(qint16 colour)
    {
        // The colour has to be in place before the announcement, since the code itself does not
        // carry it.
        write(workspace::CanvasPrefix, workspace::ColourField, colour);
        m_dict.Notify(workspace::CanvasChangeKey, vosk::Value(qint16(workspace::ParticipantState)),
            vosk::Retention::History);
    }
    // A segment's two ends, then its code (2 starts a stroke, 1 goes on).
    void segment(float x0, float y0, float x1, float y1, qint16 code)
    {
        // The code written last carries no coordinates: whoever handles it, live or from the
        // history, takes the ends from these four keys. Notifying first would pair the code with
        // the ends of the segment before.
        write(workspace::CanvasPrefix, workspace::OldXField, x0);
        write(workspace::CanvasPrefix, workspace::OldYField, y0);
        write(workspace::CanvasPrefix, workspace::NewXField, x1);
        write(workspace::CanvasPrefix, workspace::NewYField, y1);
        m_dict.Notify(workspace::CanvasChangeKey, vosk::Value(code), vosk::Retention::History);
    }
    // The export test waits for this before any drawer leaves, so that no stroke is still on its
    // way when the picture is made.
    bool settled() const { return m_dict.Connected() && m_dict.pendingOperations() == 0; }
    // The destructor closes again, so Close() runs twice for a drawer that has left.
    void leave() { m_dict.Close(); }

private:
    void write(const QString &prefix, const QString &field, const vosk::Value &value)
    {
        // The key contains the participant's own identity, so several drawers in one instance
        // write side by side without touching each other's keys.
        m_dict.setItem(workspace::key(prefix, m_dict.Identity(), field), value);
    }

    vosk::SharedDictionary m_dict;
};

// Listening on port 0 makes the system choose a free one. The number is read before the probe is
// destroyed, and its destruction closes the port again, so nothing listens there when the caller
// uses it.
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
    // The shared server was started with the test object. If this check fails, Qt Test runs none
    // of the test functions, instead of letting each one time out.
    void initTestCase() { QVERIFY(m_server.waitUntilListening()); }

    void setThenGet_data()
    {
        // The third column is what "get" prints: the type, a colon and the value, with strings in
        // quotes so that an empty one can be told from an absent key.
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("described");
        QTest::newRow("string") << "string"
                                << "two words"
                                << "string:\"two words\"";
        QTest::newRow("empty string") << "string"
                                      << ""
                                      << "string:\"\"";
        // The lowest 16-bit and the highest 32-bit number sit at the edge of their range, where a
        // check that is off by one would refuse them.
        QTest::newRow("int16 lowest") << "int16"
                                      << "-32768"
                                      << "int16:-32768";
        QTest::newRow("int32 highest") << "int32"
                                       << "2147483647"
                                       << "int32:2147483647";
        QTest::newRow("float") << "float"
                               << "-1.5"
                               << "float:-1.5";
        // A null type means that nothing is set first, so this row reads a key that its instance
        // has never held.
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
            // A successful set prints nothing.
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
        // 40000 is above 32767, the highest 16-bit number. It must be refused, not wrapped round
        // to -25536.
        QTest::newRow("int16 out of range")
            << QStringList { "set", "/k", "int16", "40000" } << "is not a 16-bit integer";
        // A parser that stops at the first letter would take this for 12; the whole text has to be
        // a number.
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
        QTest::newRow("verbose beyond export")
            << QStringList { "--verbose", "get", "/k" } << "--verbose only goes with export";
    }
    void rejectsBadInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run run = voskdict(arguments);
        QVERIFY(run.exitCode != 0);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        // The instance belongs to this row alone, so "empty" shows that the refused command did
        // not store a value after all.
        QCOMPARE(voskdict({ QStringLiteral("get"), QStringLiteral("/k") }).out,
            QStringLiteral("empty\n"));
    }

    void listAndRemove()
    {
        // The keys are written out of order, u4 before u3 and y before x, so the listing below is
        // in order only if it was sorted.
        const QStringList writes[] = {
            { "set", "/mouse/u4-cd/x", "float", "3" },
            { "set", "/mouse/u3-ab/y", "float", "2.5" },
            { "set", "/mouse/u3-ab/x", "float", "1" },
            { "set", "/privacy/u3-ab/value", "int16", "1" },
        };
        for (const QStringList &write : writes)
            QCOMPARE(voskdict(write).exitCode, 0);

        // The "*" also spans a slash: it stands for "u3-ab/x" here, not for one part of the path.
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
        // The watch reports what happens after it has subscribed. A set sent earlier could slip
        // by, and the count of 8 would never be reached.
        QVERIFY(waitForWatching(watch));

        QCOMPARE(voskdict({ "set", "/k", "int16", "1" }).exitCode, 0);
        // The second write to the same key must be reported as a change, where the first was an
        // addition.
        QCOMPARE(voskdict({ "set", "/k", "int16", "2" }).exitCode, 0);
        QCOMPARE(voskdict({ "notify", "/shdictcanvas/change", "6" }).exitCode, 0);
        QCOMPARE(voskdict({ "remove", "/k" }).exitCode, 0);

        QVERIFY(watch.waitForFinished(WaitMs));
        QCOMPARE(watch.exitCode(), 0);
        const QStringList lines
            = QString::fromUtf8(watch.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QStringList events;
        QStringList leavers;
        // A command's departure may be reported before or after the next command's event. The two
        // kinds are therefore sorted apart, and order is checked among the events alone.
        for (const QString &line : lines) {
            // Six characters are cut off, the length of "leave " with its space, which leaves the
            // participant's id.
            if (line.startsWith(QLatin1String("leave ")))
                leavers << line.mid(6);
            else
                events << line;
        }
        QCOMPARE(leavers.size(), 4);
        QCOMPARE(events.size(), 4);
        QCOMPARE(events.at(0), QStringLiteral("add /k int16:1"));
        QCOMPARE(events.at(1), QStringLiteral("change /k int16:2"));
        // The sender's id is not known beforehand, so it is captured here and then looked for
        // among those who left and in the server's log.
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
        // A server of its own, because this test stops it and the shared one has to go on serving
        // the others.
        Server server;
        QVERIFY(server.waitUntilListening());
        QProcess watch;
        // startVoskdict() already puts the shared server's location in front. The one given here
        // comes later, and the test relies on the later one counting.
        startVoskdict(watch, { "--location", server.location(), "watch" });
        QVERIFY(waitForWatching(watch));

        server.process().terminate();
        QVERIFY(server.process().waitForFinished(WaitMs));
        // A process ended by a signal has no meaningful exit code, so a normal exit is checked
        // before the code itself.
        QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process().exitCode(), 0);

        QVERIFY(watch.waitForFinished(WaitMs));
        // The watch was to run without end, so losing its server has to count as a failure.
        QVERIFY(watch.exitCode() != 0);
        QVERIFY2(watch.readAllStandardError().contains(server.location().toUtf8()),
            "the message names where the server was");
    }

    // The tool never hosts an instance itself: with nothing listening it fails.
    void reportsMissingServer()
    {
        const QString location = QStringLiteral("127.0.0.1:%1").arg(closedPort());
        const Run run = voskdict({ "--location", location, "set", "/k", "int16", "1" });
        // The message is compared as a whole, so a stray extra line on standard error fails the
        // test too.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err,
            QStringLiteral("voskdict: No shared dictionary server is running at %1.\n")
                .arg(location));
    }

    // The daemon's log: a timestamp, the level and the category on every
    // line, through Qt's message pattern, which the user may replace or switch off.
    void serverLog_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("line"); // what every line of the log looks like
        QTest::addColumn<bool>("logs");
        // The bare name unsets the variable, so that a pattern in the environment of whoever runs
        // the tests does not change the default format.
        QTest::newRow("default") << QStringList { "QT_MESSAGE_PATTERN" }
                                 << "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                    "info vosk\\.daemon: \\S.*$"
                                 << true;
        QTest::newRow("a pattern of the user's")
            << QStringList { "QT_MESSAGE_PATTERN=<%{category}> %{message}" }
            << "^<vosk\\.daemon> \\S.*$" << true;
        // With logging off there is no line to match, so the pattern goes unused and the last
        // column asks for an empty log.
        QTest::newRow("switched off")
            << QStringList { "QT_MESSAGE_PATTERN", "QT_LOGGING_RULES=vosk.daemon.info=false" }
            << "^$" << false;
    }

    void serverLog()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, line);
        QFETCH(bool, logs);
        Server server({}, environment);
        QVERIFY(server.waitUntilListening());
        // The server is stopped first because the log is complete only once the process has ended;
        // its line about stopping belongs to it.
        server.process().terminate();
        QVERIFY(server.process().waitForFinished(WaitMs));
        QCOMPARE(server.process().exitCode(), 0);

        const QStringList lines = server.log().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QRegularExpression pattern(line);
        for (const QString &logged : lines)
            QVERIFY2(pattern.match(logged).hasMatch(), qPrintable(logged));
        if (logs) {
            // Nobody joined, so the log consists of exactly two lines: that the server listens and
            // that it stopped.
            QCOMPARE(lines.size(), 2);
            QVERIFY2(
                lines.first().contains(QStringLiteral("listening on")), qPrintable(lines.first()));
            QVERIFY2(lines.last().endsWith(QStringLiteral(" stopped")), qPrintable(lines.last()));
        } else {
            QCOMPARE(lines, QStringList());
        }
    }

    void versions_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("output");
        // The version comes from the same macro the build defines, so the expected text follows it
        // without being edited here.
        QTest::newRow("voskdictd --version") << VOSKDICTD_PATH << "--version"
                                             << "voskdictd " VISTREL_VERSION "\n";
        QTest::newRow("voskdict --version") << VOSKDICT_PATH << "--version"
                                            << "voskdict " VISTREL_VERSION "\n";
        QTest::newRow("voskdict -v") << VOSKDICT_PATH << "-v"
                                     << "voskdict " VISTREL_VERSION "\n";
    }

    void versions()
    {
        QFETCH(QString, program);
        QFETCH(QString, argument);
        QFETCH(QString, output);
        QProcess process;
        process.start(program, { argument });
        QVERIFY(process.waitForFinished(WaitMs));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), output);
    }

    void passwordWorkspace_data()
    {
        QTest::addColumn<bool>("onStandardInput"); // --password-fd 0, else --password-file
        QTest::newRow("from a file") << false;
        QTest::newRow("from a descriptor") << true;
    }
    void passwordWorkspace()
    {
        QFETCH(bool, onStandardInput);
        QTemporaryDir dir;
        // The server gets the password in one of two ways, while the clients below read theirs
        // from files in both rows.
        Server server(onStandardInput
                ? QStringList { "--password-fd", "0" }
                : QStringList { "--password-file", writePasswordFile(dir, Password + "\n") });
        if (onStandardInput) {
            // The second line is there to be ignored. If it were taken as part of the password,
            // the right password would be refused below.
            server.process().write(Password + "\nnot the password\n");
            // Closing the channel gives the server an end of input, so a read that goes on to the
            // end does not hang.
            server.process().closeWriteChannel();
        }
        QVERIFY(server.waitUntilListening());
        const QString right = writePasswordFile(dir, Password + "\n");
        const QString wrong = writePasswordFile(dir, "correct horse\n");
        // Like voskdict(), but aimed at the server with the password and not at the shared one.
        auto at = [&](const QStringList &arguments) {
            return run(QStringList { "--location", server.location(), "--name", instanceName() }
                + arguments);
        };

        const Run set = at({ "--password-file", right, "set", "/k", "int16", "7" });
        QCOMPARE(set.exitCode, 0);
        // No warning may appear either, as the password file is readable by its owner alone.
        QCOMPARE(set.err, QString());
        QCOMPARE(at({ "--password-file", right, "get", "/k" }).out, QStringLiteral("int16:7\n"));

        // If this command got through, the value read back at the end would be -99 and no longer
        // 7; a wrongly accepted removal would leave the key empty.
        const Run without = at({ "set", "/k", "int16", "-99" });
        QCOMPARE(without.exitCode, 1);
        QVERIFY2(without.err.contains(QStringLiteral("asks for a password"))
                && without.err.contains(QStringLiteral("--password-file"))
                && without.err.contains(server.location()),
            qPrintable(without.err));
        // The wrong password is the beginning of the right one, so comparing just a prefix would
        // let it in.
        const Run guessed = at({ "--password-file", wrong, "remove-matching", "*" });
        QCOMPARE(guessed.exitCode, 1);
        QVERIFY2(guessed.err.contains(QStringLiteral("wrong password")), qPrintable(guessed.err));
        // Neither did anything.
        QCOMPARE(at({ "--password-file", right, "get", "/k" }).out, QStringLiteral("int16:7\n"));

        QTRY_VERIFY(server.log().contains(QStringLiteral("wrong password")));
        // Neither the password nor the failed guess may be logged. The comparison is made in bytes
        // because the password is held as UTF-8.
        QVERIFY(!server.log().toUtf8().contains(Password));
        QVERIFY(!server.log().toUtf8().contains("correct horse"));
    }

    void badPasswordFile_data()
    {
        QTest::addColumn<QString>("tool"); // voskdictd or voskdict
        // Null and empty differ here: QByteArray() stands for a file that is not created, while
        // QByteArray("") gives one of zero bytes.
        QTest::addColumn<QByteArray>("contents"); // null: no such file
        QTest::addColumn<QString>("message");
        for (const char *tool : { "voskdictd", "voskdict" }) {
            QTest::addRow("%s, missing file", tool) << tool << QByteArray() << "Cannot read";
            QTest::addRow("%s, empty file", tool) << tool << QByteArray("") << "holds no password";
            // Only the first line counts as the password, so text on the second does not help when
            // the first is empty.
            QTest::addRow("%s, empty first line", tool)
                << tool << QByteArray("\nsecond line") << "holds no password";
        }
    }
    void badPasswordFile()
    {
        QFETCH(QString, tool);
        QFETCH(QByteArray, contents);
        QFETCH(QString, message);
        QTemporaryDir dir;
        // The "absent" path is merely named, never created, so opening it has to fail.
        const QString path = contents.isNull() ? dir.filePath(QStringLiteral("absent"))
                                               : writePasswordFile(dir, contents);
        QProcess process;
        if (tool == QLatin1String("voskdictd"))
            process.start(QStringLiteral(VOSKDICTD_PATH),
                { "--bind", "127.0.0.1", "--port", "0", "--password-file", path });
        else
            startVoskdict(process, { "--password-file", path, "get", "/k" });
        QVERIFY(process.waitForFinished(WaitMs));
        // Both programs use 2 for options they cannot work with, as distinct from the 1 of a
        // command that was tried and failed.
        QCOMPARE(process.exitCode(), 2);
        QCOMPARE(process.readAllStandardOutput(), QByteArray()); // a server never listened
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains(message) && err.contains(path), qPrintable(err));
    }

    void passwordFileReadableByOthersIsWarnedAbout()
    {
        QTemporaryDir dir;
        // Read permission for others is all that differs from the default of writePasswordFile().
        // It leads to a warning, not a refusal: the server still starts and the command still
        // succeeds.
        const QString path = writePasswordFile(dir, Password + "\n",
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        Server server({ "--password-file", path });
        QVERIFY(server.waitUntilListening());
        QTRY_VERIFY2(server.log().contains(QStringLiteral("can be read by other users")),
            qPrintable(server.log()));
        const Run set = run({ "--location", server.location(), "--password-file", path, "set", "/k",
            "int16", "1" });
        QCOMPARE(set.exitCode, 0);
        QVERIFY(set.err.contains(QStringLiteral("can be read by other users")));
    }

    void tlsWorkspace()
    {
        // The certificate and key are files that this object provides, so it is declared before
        // the server and outlives it.
        TestCertificate certificate;
        QVERIFY2(certificate.error.isEmpty(), qPrintable(certificate.error));
        Server server(
            { "--tls-cert", certificate.certificateFile, "--tls-key", certificate.keyFile });
        QVERIFY(server.waitUntilListening());
        const QString pinned
            = QStringLiteral("tls://%1#sha256=%2").arg(server.location(), certificate.fingerprint);
        auto at = [&](const QString &location, const QStringList &arguments) {
            return run(
                QStringList { "--location", location, "--name", instanceName() } + arguments);
        };
        QCOMPARE(at(pinned, { "set", "/k", "string", "over TLS" }).exitCode, 0);
        QCOMPARE(at(pinned, { "get", "/k" }).out, QStringLiteral("string:\"over TLS\"\n"));

        const Run plain = at(server.location(), { "get", "/k" });
        QCOMPARE(plain.exitCode, 1);
        QVERIFY2(plain.err.contains(QStringLiteral("tls://")), qPrintable(plain.err));
        // TLS without a pin is refused as well, but the message shows the fingerprint the server
        // presented, which is what a user needs in order to pin it.
        const Run unpinned = at(QStringLiteral("tls://") + server.location(), { "get", "/k" });
        QCOMPARE(unpinned.exitCode, 1);
        QVERIFY2(unpinned.err.contains(certificate.fingerprint), qPrintable(unpinned.err));
    }

    void badTlsFiles_data()
    {
        // The rows hold placeholders because the certificate and key do not exist until the test
        // itself creates them.
        QTest::addColumn<QStringList>("arguments"); // %c certificate, %k key, %x no such file
        QTest::addColumn<QString>("message");
        QTest::newRow("certificate without key")
            << QStringList { "--tls-cert", "%c" } << "go together";
        QTest::newRow("missing certificate") << QStringList { "--tls-cert", "%x", "--tls-key",
            "%k" } << "Cannot read the certificate";
        // The key is given for both options. Read as a certificate it holds none, and that is the
        // complaint expected.
        QTest::newRow("key as certificate")
            << QStringList { "--tls-cert", "%k", "--tls-key", "%k" } << "no PEM certificate";
        QTest::newRow("certificate as key") << QStringList { "--tls-cert", "%c", "--tls-key", "%c" }
                                            << "no unencrypted PEM private key";
    }
    void badTlsFiles()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        TestCertificate certificate;
        QVERIFY2(certificate.error.isEmpty(), qPrintable(certificate.error));
        // QFETCH made a local copy of the list, so replacing the placeholders in place does not
        // alter the row's data.
        for (QString &a : arguments) {
            a.replace(QLatin1String("%c"), certificate.certificateFile);
            a.replace(QLatin1String("%k"), certificate.keyFile);
            a.replace(QLatin1String("%x"), certificate.dir.filePath(QStringLiteral("absent")));
        }
        QProcess server;
        server.start(QStringLiteral(VOSKDICTD_PATH),
            QStringList { "--bind", "127.0.0.1", "--port", "0" } + arguments);
        QVERIFY(server.waitForFinished(WaitMs));
        QCOMPARE(server.exitCode(), 2);
        // No output means that the server did not begin to listen, neither with TLS nor without
        // it.
        QCOMPARE(server.readAllStandardOutput(), QByteArray());
        const QString err = QString::fromUtf8(server.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
    }

    // A command the server refuses fails, with the reason, and stores nothing.
    void refusalsFailTheCommand()
    {
        // Another participant's key: refused before anything is sent.
        QProcess watch;
        startVoskdict(watch, { "watch", "/k" });
        // The participant's id is in the same text that announces the watch. waitForWatching()
        // would read that text and drop it, so the test waits by itself and keeps it.
        QByteArray err;
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += watch.readAllStandardError();
                return err.contains("watching");
            },
            WaitMs));
        // Without a match the capture is empty, which the next check reports instead of building a
        // key that belongs to nobody.
        const QString owner = QRegularExpression(QStringLiteral(" as (\\S+)"))
                                  .match(QString::fromUtf8(err))
                                  .captured(1);
        QVERIFY2(!owner.isEmpty(), err.constData());
        // The watch stays connected while the commands run, so the id in this key is that of a
        // participant who is present.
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
        // The command goes to the small server without a name, as does the "list" further down, so
        // both work in the same default instance. In memory, a QString of 40000 characters holds
        // 80000 bytes of text, more than the 64K budget.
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
        // An empty listing shows that the refused value was not kept, not even in part.
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
    }

    void exportEmptyWorkspace_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("png") << "picture.png";
        QTest::newRow("no suffix, png all the same") << "picture";
    }
    // A workspace where nobody drew: the picture is the bare workspace,
    // white, at full size, whatever else the instance holds.
    void exportEmptyWorkspace()
    {
        QFETCH(QString, name);
        QCOMPARE(voskdict({ "set", "/shdictcanvas/u1-ab/colour", "int16", "1" }).exitCode, 0);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        const Run run = voskdict({ "export", path });
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.out, path + QStringLiteral(": 1333 x 1333 pixels, 0 segments\n"));
        // Unlike the name, the format is read from the file's contents, so the row without a
        // suffix shows what was really written.
        QImageReader reader(path);
        QCOMPARE(reader.format(), QByteArray("png"));
        // Images of different formats never compare equal, so both sides are brought to the same
        // one before the comparison.
        const QImage picture = reader.read().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(picture.size(), QSize(1333, 1333));
        QImage white(picture.size(), QImage::Format_RGB32);
        white.fill(Qt::white);
        QCOMPARE(picture, white);
    }

    void exportIncludesTheHistory_data()
    {
        QTest::addColumn<QStringList>("leavers"); // of "A", "B", "C", before the export
        QTest::newRow("all still there") << QStringList {};
        QTest::newRow("one gone") << QStringList { "B" };
        QTest::newRow("everyone gone") << QStringList { "A", "B", "C" };
    }
    // The export joins after everything was drawn: the picture comes from the
    // history alone, each stroke in the colour its drawer had registered, also
    // for those who left (their keys went with them) and red for one who never
    // registered.
    void exportIncludesTheHistory()
    {
        QFETCH(QStringList, leavers);
        // The drawers join the instance that voskdict() uses for the export, on the shared server.
        // Each has its own connection, so each can leave by itself.
        std::map<QString, std::unique_ptr<Drawer>> drawers;
        for (const char *name : { "A", "B", "C" })
            drawers[QLatin1String(name)]
                = std::make_unique<Drawer>(instanceName(), m_server.location());
        // Fifteen units make a pixel. A draws from 1500 to 4500, pixels 100 to 300 of row 100; B
        // sets a dot at (200, 400); C draws down column 400 from row 400 to 600. A registers 1,
        // which comes out blue, B registers 2 for green, and C registers nothing.
        drawers["A"]->registerWith(1);
        drawers["A"]->segment(1500, 1500, 4500, 1500, workspace::StrokeSegment);
        drawers["B"]->registerWith(2);
        drawers["B"]->segment(3000, 6000, 3000, 6000, workspace::StrokeStart);
        drawers["C"]->segment(6000, 6000, 6000, 9000, workspace::StrokeSegment);
        for (const auto &[name, drawer] : drawers)
            QTRY_VERIFY_WITH_TIMEOUT(drawer->settled(), WaitMs);
        // By now everything has been delivered, so leaving takes away the drawers' keys but not
        // their strokes.
        for (const QString &name : leavers)
            drawers[name]->leave();

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.png"));
        const Run run = voskdict({ "export", path });
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.out, path + QStringLiteral(": 1333 x 1333 pixels, 3 segments\n"));
        const QImage picture = QImage(path).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(picture.size(), QSize(1333, 1333));
        // One point is probed on each shape: the middle of both lines and the dot itself.
        QCOMPARE(picture.pixelColor(200, 100), QColor(Qt::blue));
        QCOMPARE(picture.pixelColor(200, 400), QColor(Qt::green));
        QCOMPARE(picture.pixelColor(400, 500), QColor(Qt::red));
        // Exactly the two lines (both ends drawn) and the dot, white elsewhere.
        std::map<QRgb, int> counts;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                ++counts[picture.pixel(x, y)];
        // Pixels 100 to 300 with both ends make 201, not 200, and the same goes for the other
        // line. With the single dot that is 201 + 1 + 201 = 403 pixels which are not white.
        QCOMPARE(counts[qRgb(0, 0, 255)], 201);
        QCOMPARE(counts[qRgb(0, 255, 0)], 1);
        QCOMPARE(counts[qRgb(255, 0, 0)], 201);
        QCOMPARE(counts[qRgb(255, 255, 255)], 1333 * 1333 - 403);
        // Four colours in all means that no edge was blended into a shade between two of them.
        QCOMPARE(counts.size(), std::size_t(4));
    }

    void exportToBadPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << "absent/picture.png"
                                        << "No such file or directory";
        QTest::newRow("a folder") << "folder"
                                  << "it is a folder";
    }
    // Told before anything is downloaded, with status 1, and nothing written.
    void exportToBadPath()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // The folder is the target in one row. In both rows it is also the one entry allowed in
        // the directory afterwards.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        const QString path = dir.filePath(name);
        const Run run = voskdict({ "export", path });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.startsWith(
                     QStringLiteral("voskdict: Cannot write the picture to \"%1\": ").arg(path)),
            qPrintable(run.err));
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        QVERIFY(run.out.isEmpty());
        // The whole directory is listed, so a partly written or temporary file under another name
        // would be noticed too.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("folder") });
        QVERIFY(QDir(dir.filePath(QStringLiteral("folder"))).isEmpty());
    }

    void serverRejectsBadLimits_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("memory without a size") << QStringList { "--max-memory", "lots" } << "is not a size";
        QTest::newRow("journal without a size")
            << QStringList { "--max-journal-bytes", "huge" } << "is not a size";
        QTest::newRow("zero connections") << QStringList { "--max-connections", "0" } << "positive number";
        QTest::newRow("per address garbage")
            << QStringList { "--max-connections-per-address", "x" } << "positive number";
        QTest::newRow("idle for no time")
            << QStringList { "--exit-when-idle", "0" } << "positive number of seconds";
        QTest::newRow("password on no descriptor")
            << QStringList { "--password-fd", "stdin" } << "file descriptor number";
        QTest::newRow("two passwords")
            << QStringList { "--password-fd", "0", "--password-file", "/dev/null" }
            << "exclude each other";
        // Status 2 and a message about the policy show that the options are checked before the
        // directory is tried; a directory that cannot be created would give status 1.
        QTest::newRow("unknown fsync policy")
            << QStringList { "--data", "/nonexistent/never-made", "--fsync", "sometimes" }
            << "--fsync needs always, everysec or no";
        QTest::newRow("fsync without data") << QStringList { "--fsync", "always" } << "--fsync needs --data";
    }
    void serverRejectsBadLimits()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess server;
        // The row's arguments follow a valid address and port, so the complaint can only be about
        // them.
        server.start(QStringLiteral(VOSKDICTD_PATH),
            QStringList { "--bind", "127.0.0.1", "--port", "0" } + arguments);
        QVERIFY(server.waitForFinished(WaitMs));
        QCOMPARE(server.exitCode(), 2);
        QVERIFY(QString::fromUtf8(server.readAllStandardError()).contains(message));
    }

    void serverExitsWhenIdle()
    {
        Server held({ "--exit-when-idle", "1" });
        QVERIFY(held.waitUntilListening());
        QProcess watch;
        // Started directly, since startVoskdict() would name the shared server first and this
        // watch belongs to the held one.
        watch.start(QStringLiteral(VOSKDICT_PATH),
            { "--location", held.location(), "--name", instanceName(), "watch", "/k" });
        QVERIFY(waitForWatching(watch));

        // A clock that needs none: a server started now that nobody joins
        // is gone after its second, and the held one is still there.
        Server unjoined({ "--exit-when-idle", "1" });
        QVERIFY(unjoined.waitUntilListening());
        QVERIFY(unjoined.process().waitForFinished(WaitMs));
        QCOMPARE(unjoined.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(unjoined.process().exitCode(), 0);
        QVERIFY2(unjoined.log().contains(QStringLiteral("no connection for 1 s: exiting")),
            qPrintable(unjoined.log()));
        // The held server was started earlier with the same limit of one second. Had its watch not
        // counted as a connection, it would have ended before the other.
        QCOMPARE(held.process().state(), QProcess::Running);

        // Its last participant gone, the held one ends after its second too.
        watch.kill();
        QVERIFY(watch.waitForFinished(WaitMs));
        QVERIFY(held.process().waitForFinished(WaitMs));
        QCOMPARE(held.process().exitCode(), 0);
        QVERIFY2(held.log().contains(QStringLiteral("no connection for 1 s: exiting")),
            qPrintable(held.log()));
    }

    void serverTellsWhenReady()
    {
        // The descriptor gets the line once the server listens, then its end.
        QProcess server;
        server.setProcessChannelMode(QProcess::SeparateChannels);
        // Descriptor 1 is standard output, so the line for --ready-fd arrives there along with the
        // usual announcement, which --quiet does not suppress.
        server.start(QStringLiteral(VOSKDICTD_PATH),
            { "--bind", "127.0.0.1", "--port", "0", "--quiet", "--ready-fd", "1" });
        // Peeking leaves the data in the buffer, so a try that comes too early loses nothing and
        // both lines can be read together afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(server.peek(4096).count('\n') == 2, WaitMs);
        const QList<QByteArray> lines = server.readAllStandardOutput().split('\n');
        const QRegularExpressionMatch listening
            = QRegularExpression(QStringLiteral("^voskdictd: listening on 127\\.0\\.0\\.1:(\\d+)$"))
                  .match(QString::fromUtf8(lines.value(0)));
        // value() gives an empty array for an index beyond the end, so a short output fails this
        // check without reading out of range.
        QVERIFY2(listening.hasMatch(), lines.value(0).constData());
        // Both lines must name the same port, the one the system picked.
        QCOMPARE(lines.value(1), "listening " + listening.captured(1).toUtf8());
        server.terminate();
        QVERIFY(server.waitForFinished(WaitMs));
    }

    void serverRefusesTakenPort()
    {
        QTcpServer occupant;
        // The occupant goes on listening until the test ends, so the port stays taken while the
        // server tries it.
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        QProcess server;
        server.start(QStringLiteral(VOSKDICTD_PATH),
            { "--bind", "127.0.0.1", "--port", QString::number(occupant.serverPort()) });
        QVERIFY(server.waitForFinished(WaitMs));
        QCOMPARE(server.exitCode(), 1);
        QCOMPARE(server.readAllStandardOutput(), QByteArray());
        // The message has to name the port, so that a user can see which one was in use.
        QVERIFY(server.readAllStandardError().contains(QByteArray::number(occupant.serverPort())));
    }

private:
    // Each test function and data row works in an instance of its own.
    QString instanceName() const
    {
        // A data row gives for example "setThenGet-int16 lowest". A function without rows has no
        // tag, and its name then ends in the dash, as in "listAndRemove-".
        return QStringLiteral("%1-%2").arg(
            QLatin1String(QTest::currentTestFunction()), QLatin1String(QTest::currentDataTag()));
    }

    // Returns without waiting, for commands that run on beside the test. The caller's arguments
    // come last, so they may name another location.
    void startVoskdict(QProcess &process, const QStringList &arguments)
    {
        process.start(QStringLiteral(VOSKDICT_PATH),
            QStringList { "--location", m_server.location(), "--name", instanceName() }
                + arguments);
    }

    Run voskdict(const QStringList &arguments)
    {
        return run(QStringList { "--location", m_server.location(), "--name", instanceName() }
            + arguments);
    }

    static Run run(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral(VOSKDICT_PATH), arguments);
        Run run;
        // This is also reached when the program could not be started. The untouched result goes
        // back, with -1 and no text, so a comparison with any expected status fails.
        if (!process.waitForFinished(WaitMs)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        // After a crash, exitCode() says nothing useful, so -1 takes its place.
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
                       // A watch that has ended will not say anything more, so waiting stops at
                       // once. The check after the wait then tells a watch that is ready from one
                       // that failed.
                       return err.contains("watching") || watch.state() == QProcess::NotRunning;
                   },
                   WaitMs)
            && err.contains("watching");
    }

    // It starts when the test object is built and is killed when that is destroyed, after the last
    // test function.
    Server m_server;
};

// QImage and QImageReader do their work without a GUI application, so the picture tests need no
// display either.
QTEST_GUILESS_MAIN(TestTools)
#include "tst_tools.moc"
