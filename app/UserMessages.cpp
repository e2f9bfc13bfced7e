// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "UserMessages.h"

#include "Logging.h"

#include <vosk/Error.h>

#include <QMessageBox>
#include <exception>

namespace app {

namespace {

    FailureReporter &installedReporter()
    {
        static FailureReporter reporter;
        return reporter;
    }

} // namespace

void reportFailure(QWidget *window, const QString &text)
{
    // Also in the log, where a box that was closed unread can still be found.
    qCWarning(lcApp).noquote() << QString(text).replace(
        QStringLiteral("\n\n"), QStringLiteral(": "));
    if (const FailureReporter &reporter = installedReporter()) {
        reporter(window, text);
        return;
    }
    QMessageBox::warning(window, QStringLiteral("Vistrel"), text);
}

void setFailureReporter(FailureReporter reporter)
{
    installedReporter() = std::move(reporter);
}

bool runHandler(QWidget *window, const QString &what, const std::function<void()> &handler)
{
    QString reason;
    try {
        handler();
        return true;
    } catch (const vosk::Error &error) {
        reason = error.message();
    } catch (const std::exception &error) {
        reason = QString::fromLocal8Bit(error.what());
    }
    if (reason.isEmpty())
        reason = QObject::tr("No reason was given.");
    reportFailure(window, what + QStringLiteral("\n\n") + reason);
    return false;
}

} // namespace app
