// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace app {

// Runs `connect`. When a server asks for a password, or refused the one the
// program had, `undo` closes what `connect` opened, a dialog naming the
// server's host and port asks the user for the password, and `connect` runs
// again with it; the password is kept, in memory only, for the rest of the
// session. Cancel leaves everything closed and throws a vosk::Error that says
// so. Every other failure passes through untouched.
void connectAskingForPassword(
    QWidget *window, const std::function<void()> &connect, const std::function<void()> &undo);

// The password dialog; false when the user cancelled. `refused`: the last
// password given for this server was wrong.
bool askForPassword(QWidget *window, const QString &location, bool refused, QString *password);

// The password in `path` (the program's --password-file) becomes that of the
// program's own in-process server and of its connections. Returns an error
// message, or empty when all is well (also for an empty `path`: no option); a
// warning about the file's permissions goes to `warning`.
QString applyPasswordFile(const QString &path, QString *warning);

} // namespace app
