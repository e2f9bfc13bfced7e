// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

namespace app {

// What the program was asked for on its command line.
struct Options
{
    // One member for each option of the program (see CommandLine.cpp).
    QString passwordFile; // --password-file: the workspace password, first line of the file
};

struct CommandLine
{
    enum class Action {
        Run, // start the windows with `options`
        ShowHelp, // print `text` on standard output and end
        ShowVersion, // the same
        Fail, // print `text` on standard error and end with status 2
    };
    Action action = Action::Run;
    Options options;
    QString text;
};

// Parses the program's arguments (the program's name first). Needs no
// application object, so that help and version can be answered before any
// window system is opened. Qt's own options (-platform, -style, ...) are
// unknown here; parse what QApplication left of the arguments to run.
CommandLine parseCommandLine(const QStringList &arguments);

// Prints what `commandLine` asks to be printed and returns the exit status.
int report(const CommandLine &commandLine);

} // namespace app
