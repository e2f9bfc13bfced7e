// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The program's command line: help and version are answered without opening
// a window (even with no display at all), mistakes end with status 2.

#include "CommandLine.h"

#include <vistrel/Version.h>

#include <QProcess>
#include <QTest>

using Action = app::CommandLine::Action;

// Checks the handling of arguments at two levels. parse() calls app::parseCommandLine inside the
// test and compares the chosen action and a part of the text; the other two tests start the built
// program at VISTREL_PATH and judge its exit code and both output streams. A slot ending in _data
// fills the table for the slot of the same name, which Qt Test then runs once per row. The tests
// share no state, so each can run alone.
class TestCommandLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void programAnswersWithoutWindows_data();
    void programAnswersWithoutWindows();
    void programRefusesAMistake();
};

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("text"); // a part of the text

    QTest::newRow("nothing") << QStringList {} << int(Action::Run) << "";
    QTest::newRow("--help") << QStringList { "--help" } << int(Action::ShowHelp) << "--version";
    QTest::newRow("-h") << QStringList { "-h" } << int(Action::ShowHelp) << "Usage:";
    QTest::newRow("--help-all") << QStringList { "--help-all" } << int(Action::ShowHelp)
                                << "Usage:";
    // The mistake stands first here, so the parser may not settle on Fail before it has looked for
    // a help option further on.
    QTest::newRow("help beside a mistake")
        << QStringList { "--bogus", "--help" } << int(Action::ShowHelp) << "Usage:";
    QTest::newRow("--version") << QStringList { "--version" } << int(Action::ShowVersion)
                               << "Vistrel " VISTREL_VERSION "\n";
    QTest::newRow("-v") << QStringList { "-v" } << int(Action::ShowVersion) << VISTREL_VERSION;
    // One dash and a word is one option, as Qt writes its own: no -v in it.
    QTest::newRow("-reverse") << QStringList { "-reverse" } << int(Action::Fail) << "reverse";
    QTest::newRow("unknown option")
        << QStringList { "--bogus" } << int(Action::Fail) << "vistrel: Unknown option 'bogus'.";
    QTest::newRow("argument") << QStringList { "picture.jpg" } << int(Action::Fail)
                              << "\"picture.jpg\"";
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, text);
    // The rows hold only what the user types; the program's name goes in front, as it does in
    // argv.
    const app::CommandLine commandLine
        = app::parseCommandLine(QStringList { QStringLiteral("vistrel") } + arguments);
    QCOMPARE(int(commandLine.action), action);
    QVERIFY2(commandLine.text.contains(text), qPrintable(commandLine.text));
    // Whatever the mistake was, its text must also lead the user to --help.
    if (action == int(Action::Fail))
        QVERIFY(commandLine.text.contains("--help"));
}

void TestCommandLine::programAnswersWithoutWindows_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("output");
    QTest::newRow("--help") << "--help"
                            << "Usage: ";
    QTest::newRow("--version") << "--version"
                               << "Vistrel " VISTREL_VERSION "\n";
}

void TestCommandLine::programAnswersWithoutWindows()
{
    QFETCH(QString, argument);
    QFETCH(QString, output);
    // No display and no platform named: any attempt to open a window would fail.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(name));
    QProcess program;
    // Has to come before start(), because a process gets its environment when it is launched.
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VISTREL_PATH), { argument });
    // False as well when the program could not be started, so a wrong path fails here and not in
    // the comparisons below.
    QVERIFY(program.waitForFinished(30000));
    // Looked at before the exit code, which means nothing after a crash.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // Help goes on after "Usage: ", so only the beginning is compared; nothing may be printed
    // ahead of it.
    QVERIFY(QString::fromLocal8Bit(program.readAllStandardOutput()).startsWith(output));
    // Even a mere warning on standard error fails the test.
    QCOMPARE(program.readAllStandardError(), QByteArray());
}

void TestCommandLine::programRefusesAMistake()
{
    QProcess program;
    program.start(QStringLiteral(VISTREL_PATH), { QStringLiteral("--bogus") });
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitCode(), 2);
    // The complaint belongs on standard error alone, so that a script reading the output gets
    // nothing.
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
    QVERIFY(program.readAllStandardError().contains("vistrel: Unknown option 'bogus'."));
}

// Makes a QCoreApplication, so the test itself needs no display either.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
