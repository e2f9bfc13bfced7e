// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

struct _XDisplay;

// One X server of our own (Xvfb) and what a person does at it: moving the
// mouse, clicking, dragging and typing (all through xdotool, so the programs
// receive real input events), looking at the screen, and closing a window the
// way a window manager's close button does.
class XSession
{
public:
    XSession() = default;
    ~XSession();
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // Starts a server on the first free display number and waits until it
    // accepts clients.
    bool start(QString *error);
    void stop();

    QString display() const { return QStringLiteral(":%1").arg(m_number); }
    // The environment for a program that should show its windows here.
    QProcessEnvironment environment() const;

    // Input. Points are in screen pixels.
    bool click(QPoint at);
    bool moveMouse(QPoint to);
    // Presses or releases the left button where the pointer is or at `at`.
    bool press(QPoint at);
    bool release();
    // Presses the left button at the first point, moves through the others
    // and releases it at the last one.
    bool drag(const QList<QPoint> &path);
    // Clicks into a text field, selects all it holds and types `text`.
    bool typeInto(QPoint field, const QString &text);

    // Windows. Ids are X window ids.
    QList<quint64> visibleWindows(const QString &titlePattern);
    QString windowTitle(quint64 window);
    // The window's area on the screen (without a window manager there is no
    // frame, so this is the client area).
    QRect windowGeometry(quint64 window);
    bool moveWindow(quint64 window, QPoint to);
    // Sends WM_DELETE_WINDOW, which a window manager sends when the user
    // closes a window.
    bool closeWindow(quint64 window);

    QImage screenshot();

private:
    bool xdotool(const QStringList &args, QString *output = nullptr);

    QProcess m_server;
    _XDisplay *m_x = nullptr;
    int m_number = -1;
};

// Makes `process` die with the test: killed when the test process ends,
// whatever way it ends, so no server or program outlives a failed run.
void killWithParent(QProcess &process);
