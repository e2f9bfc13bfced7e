// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "CommandLine.h"
#include "Translations.h"
#include "Password.h"
#include "frmMain.h"

#include <QApplication>
#include <cstdio>

namespace {

QStringList argumentsOf(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

bool answeredWithoutWindows(const app::CommandLine &commandLine)
{
    return commandLine.action == app::CommandLine::Action::ShowHelp
        || commandLine.action == app::CommandLine::Action::ShowVersion;
}

} // namespace

int main(int argc, char *argv[])
{
    // Help and version need no window system, so they are answered before one
    // is opened: they work without a display, and no window appears.
    if (answeredWithoutWindows(app::parseCommandLine(argumentsOf(argc, argv)))) {
        QCoreApplication core(argc, argv);
        app::installTranslations();
        return app::report(app::parseCommandLine(QCoreApplication::arguments()));
    }

    QApplication application(argc, argv);
    app::installTranslations();
    // What QApplication left after taking its own options (-platform, -style, ...).
    const app::CommandLine commandLine = app::parseCommandLine(QCoreApplication::arguments());
    if (commandLine.action != app::CommandLine::Action::Run)
        return app::report(commandLine);
    QApplication::setApplicationName(QStringLiteral("Vistrel"));
    QString warning;
    if (const QString error = app::applyPasswordFile(commandLine.options.passwordFile, &warning);
        !error.isEmpty()) {
        std::fprintf(stderr, "vistrel: %s\n", qPrintable(error));
        return 2;
    }
    if (!warning.isEmpty())
        std::fprintf(stderr, "vistrel: warning: %s\n", qPrintable(warning));

    // The main window is the start-up window: its load sequence shows the
    // overview window, then the main window is shown. Closing it ends the program.
    frmMain window;
    window.load();
    window.show();
    return application.exec();
}
