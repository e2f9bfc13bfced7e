// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// A participant that hosts: opens INSTANCE without a location, as a program
// in the "Server" role does, writes the key "/hosting/<its identity>" and
// prints "ready <identity>". It closes its connection and exits when its
// standard input ends or reads "quit". With --password-file FILE it is a
// program started with that option: its own server asks for the password.
// When the Open fails it prints "error <message>" and exits with status 1.

#include "vosk/Credentials.h"
#include "vosk/Error.h"
#include "vosk/SharedDictionary.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2 && !(arguments.size() == 4 && arguments[2] == "--password-file"))
        return 2;
    vosk::SharedDictionary dictionary;
    try {
        if (arguments.size() == 4) {
            const QString password = vosk::Credentials::readPasswordFile(arguments[3]);
            vosk::Credentials::setServerPassword(password);
            vosk::Credentials::setDefaultPassword(password);
        }
        dictionary.Open(arguments[1]);
        dictionary.Activate();
        dictionary.setItem(QStringLiteral("/hosting/") + dictionary.Identity(), qint16(1));
    } catch (const vosk::Error &error) {
        std::printf("error %s\n", qPrintable(error.message()));
        return 1;
    }
    // Ready once the server has its key: whoever joins next finds it.
    QDeadlineTimer confirmed(30000);
    while (dictionary.pendingOperations() > 0 && !confirmed.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf("ready %s\n", qPrintable(dictionary.Identity()));
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0 || QByteArray(buffer, int(n)).contains("quit")) {
            input.setEnabled(false);
            dictionary.Close();
            app.quit();
        }
    });
    return app.exec();
}
