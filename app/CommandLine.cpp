// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <vistrel/Version.h>

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <vector>

namespace app {

namespace {

    // The program's own options, one line each: an option with a value
    // stores it in its member of Options.
    struct ValueOption
    {
        const char *name;
        const char *description; // translated in the context "CommandLine"
        const char *valueName;
        // A pointer to member, so that one loop can store the value of whichever option without a
        // branch per name.
        QString Options::*member;
    };
    // parseCommandLine walks this table twice and pairs the entries by index, so its order must
    // not change between calls.
    const std::vector<ValueOption> &valueOptions()
    {
        // QT_TRANSLATE_NOOP only marks a text for extraction; the translation is looked up when
        // parseCommandLine builds the options.
        static const std::vector<ValueOption> options = {
            { "password-file",
                QT_TRANSLATE_NOOP("CommandLine",
                    "Admit to this program's own server only those who know the password in "
                    "<file> (its first line), and give it wherever a server asks."),
                QT_TRANSLATE_NOOP("CommandLine", "file"), &Options::passwordFile },
        };
        return options;
    }

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCoreApplication::setApplicationName(QStringLiteral("Vistrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VISTREL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate("CommandLine",
        "A painting program for a group of people who draw together on one shared "
        "workspace."));
    // Words after one dash are options of their own (-platform, -style), as
    // Qt's own options are written; then -h and -v stay help and version.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // This registers --help-all too, but the returned option carries only the names of help, so
    // --help-all is tested by name below.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    std::vector<QCommandLineOption> valued;
    for (const ValueOption &o : valueOptions()) {
        valued.emplace_back(QString::fromLatin1(o.name),
            QCoreApplication::translate("CommandLine", o.description),
            QString::fromLatin1(o.valueName));
        parser.addOption(valued.back());
    }

    CommandLine result;
    // parse, unlike process, neither prints nor exits; a mistake comes back as false and is turned
    // into a result here.
    const bool parsed = parser.parse(arguments);
    // Help and version are answered even beside a mistake.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        result.action = CommandLine::Action::ShowHelp;
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::ShowVersion;
        result.text = QStringLiteral("%1 %2\n").arg(
            QCoreApplication::applicationName(), QCoreApplication::applicationVersion());
        return result;
    }
    // An unknown option makes parse fail, while a stray word parses well and shows up only as a
    // positional argument.
    if (!parsed || !parser.positionalArguments().isEmpty()) {
        result.action = CommandLine::Action::Fail;
        const QString error = !parsed
            ? parser.errorText()
            : QCoreApplication::translate("CommandLine", "Unexpected argument \"%1\".")
                  .arg(parser.positionalArguments().first());
        // Both texts go in with one arg call, so a %2 within the user's own argument is not taken
        // for a placeholder.
        result.text
            = QStringLiteral("vistrel: %1\n%2\n")
                  .arg(
                      error, QCoreApplication::translate("CommandLine", "Try \"vistrel --help\"."));
        return result;
    }
    // Only Run gets here. With --password-file pw.txt, i is 0 and passwordFile becomes pw.txt; an
    // option not given leaves its member empty.
    for (size_t i = 0; i < valued.size(); ++i)
        result.options.*(valueOptions()[i].member) = parser.value(valued[i]);
    return result;
}

// Run and a printed help both return 0, so the caller must look at the action to know whether to
// go on.
int report(const CommandLine &commandLine)
{
    const QByteArray text = commandLine.text.toLocal8Bit();
    switch (commandLine.action) {
    case CommandLine::Action::Run:
        return 0;
    case CommandLine::Action::ShowHelp:
    case CommandLine::Action::ShowVersion:
        std::fputs(text.constData(), stdout);
        std::fflush(stdout);
        return 0;
    case CommandLine::Action::Fail:
        std::fputs(text.constData(), stderr);
        return 2;
    }
    return 2;
}

} // namespace app
