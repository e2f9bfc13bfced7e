// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Password.h"

#include <vosk/Credentials.h>
#include <vosk/Error.h>

#include <QCoreApplication>
#include <QInputDialog>
#include <QLineEdit>

namespace app {

// Writes *password only when the dialog is accepted; a Cancel leaves it as it was. An empty box
// that is accepted still returns true, with an empty password.
bool askForPassword(QWidget *window, const QString &location, bool refused, QString *password)
{
    QInputDialog dialog(window);
    dialog.setObjectName(QStringLiteral("passwordDialog"));
    dialog.setWindowTitle(QStringLiteral("Vistrel"));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setLabelText(refused ? QCoreApplication::translate("frmMain",
                            "The workspace at %1 did not accept that password.\nPassword:")
                                      .arg(location)
                                : QCoreApplication::translate("frmMain",
                                    "The workspace at %1 asks for a password.\nPassword:")
                                      .arg(location));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    *password = dialog.textValue();
    return true;
}

// Loops until connect returns or something throws, with no limit on attempts. connect takes no
// password, so a new one is handed over through vosk::Credentials.
void connectAskingForPassword(
    QWidget *window, const std::function<void()> &connect, const std::function<void()> &undo)
{
    for (;;) {
        try {
            connect();
            return;
        } catch (const vosk::Error &error) {
            // Every kind but General is taken as a request for a password; the bare throw passes
            // on the original exception.
            if (error.kind() == vosk::Error::Kind::General)
                throw;
            // Half connected (the overview opens first): nothing stays open
            // while the user is asked, nor after a Cancel.
            undo();
            // A refused password is overwritten before the dialog opens, so that a Cancel does not
            // leave it stored.
            const bool refused = error.kind() == vosk::Error::Kind::WrongPassword;
            if (refused)
                vosk::Credentials::setPassword(error.location(), QString());
            QString password;
            if (!askForPassword(window, error.location(), refused, &password))
                throw vosk::Error(QCoreApplication::translate("frmMain",
                    "The workspace at %1 asks for a password, and none was given. The program "
                    "is not connected.")
                                      .arg(error.location()));
            // Filed under the location the error reports, the same key the refused password is
            // cleared under.
            vosk::Credentials::setPassword(error.location(), password);
        }
    }
}

QString applyPasswordFile(const QString &path, QString *warning)
{
    if (path.isEmpty())
        return QString();
    try {
        // Reading comes first: if it throws, neither password below has been changed.
        const QString password = vosk::Credentials::readPasswordFile(path, warning);
        // The server this program starts for itself asks for it, and the
        // program's own connections give it wherever no other is known.
        vosk::Credentials::setServerPassword(password);
        vosk::Credentials::setDefaultPassword(password);
    } catch (const vosk::Error &error) {
        return error.message();
    }
    return QString();
}

} // namespace app
