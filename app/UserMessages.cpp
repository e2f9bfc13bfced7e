// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "UserMessages.h"

#include "Logging.h"

#include <vosk/Error.h>

#include <QFileDialog>
#include <QMessageBox>
#include <exception>

namespace app {

namespace {

    FailureReporter &installedReporter()
    {
        // Built empty on first use; an empty function makes reportFailure show its message box.
        static FailureReporter reporter;
        return reporter;
    }

    SaveFileNameChooser &installedChooser()
    {
        static SaveFileNameChooser chooser;
        return chooser;
    }

} // namespace

void reportFailure(QWidget *window, const QString &text)
{
    // Also in the log, where a box that was closed unread can still be found.
    qCWarning(lcApp).noquote() << QString(text).replace(
        QStringLiteral("\n\n"), QStringLiteral(": "));
    // The condition tests whether a function is installed, since calling an empty std::function
    // would throw.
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

QString askSaveFileName(QWidget *window, const QString &caption, const QString &nameFilter,
    const QString &defaultSuffix)
{
    if (const SaveFileNameChooser &chooser = installedChooser())
        return chooser(window, caption, nameFilter, defaultSuffix);
    QFileDialog dialog(window, caption);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(nameFilter);
    dialog.setDefaultSuffix(defaultSuffix);
    // Cancel and an empty selection give the same empty name, so callers need a single test.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

void setSaveFileNameChooser(SaveFileNameChooser chooser)
{
    installedChooser() = std::move(chooser);
}

// Turns exceptions into a report and false, so that they do not travel up into Qt's event loop,
// which does not support them. Exceptions that are neither vosk::Error nor std::exception still
// pass through.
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
    // The blank line splits the two parts in the box, and reportFailure logs it as a colon: "Save
    // failed" and "Disk full" are logged as "Save failed: Disk full".
    reportFailure(window, what + QStringLiteral("\n\n") + reason);
    return false;
}

} // namespace app
