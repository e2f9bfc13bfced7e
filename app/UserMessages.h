// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace app {

// Tells the user that something they asked for failed. By default this is a
// warning box titled "Vistrel" parented to `window`; tests install their own
// reporter so that nothing blocks on a modal box.
using FailureReporter = std::function<void(QWidget *window, const QString &text)>;

void reportFailure(QWidget *window, const QString &text);
// Installs `reporter`; an empty function restores the message box.
void setFailureReporter(FailureReporter reporter);

// Asks the user for the name of a file to save to, with the file dialog of the
// platform; an empty name when they cancel. `defaultSuffix` is added to a name
// typed without one. Tests install their own chooser, so that no modal dialog
// blocks them.
using SaveFileNameChooser = std::function<QString(QWidget *window, const QString &caption,
    const QString &nameFilter, const QString &defaultSuffix)>;

QString askSaveFileName(QWidget *window, const QString &caption, const QString &nameFilter,
    const QString &defaultSuffix);
// Installs `chooser`; an empty function restores the file dialog.
void setSaveFileNameChooser(SaveFileNameChooser chooser);

// Runs one window handler. A failure of a control or of the service ends the
// handler at the failing call (what was done before stays done) and is told to
// the user as `what` followed by the reason; the program goes on running.
// Returns whether the handler ran to its end.
bool runHandler(QWidget *window, const QString &what, const std::function<void()> &handler);

} // namespace app
