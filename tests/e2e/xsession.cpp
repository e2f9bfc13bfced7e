// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "xsession.h"

#include <QDeadlineTimer>
#include <QFile>

#include <csignal>
#include <sys/prctl.h>

// Xlib's macros (None, Bool, Status, ...) clash with Qt names; keep it last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Xlib's default handler ends the process on any protocol error, for example
// on a window that closed a moment ago. Errors here are reported by the
// caller's own checks instead.
int ignoreXErrors(Display *, XErrorEvent *)
{
    return 0;
}

QString pointArg(int v)
{
    return QString::number(v);
}

// One colour channel of an X pixel, scaled to 0..255.
int channel(unsigned long pixel, unsigned long mask)
{
    if (!mask)
        return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
        ++shift;
    const unsigned long max = mask >> shift;
    return int(((pixel & mask) >> shift) * 255 / max);
}

} // namespace

void killWithParent(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

XSession::~XSession()
{
    stop();
}

bool XSession::start(QString *error)
{
    XSetErrorHandler(ignoreXErrors);
    killWithParent(m_server);
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The server picks the first free display number itself, claiming it by
    // its lock file, and prints it once it accepts clients: tests starting at
    // the same time never share one. (A number chosen here could be taken by
    // another test meanwhile, and its socket file, which all network
    // namespaces see, would lead to that test's server.) Local connections
    // only: nothing of this reaches the network. At 96 dots per inch a pixel
    // is 15 twips, as on the usual desktop.
    m_server.start(QStringLiteral("Xvfb"),
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
            QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-dpi"),
            QStringLiteral("96"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
            QStringLiteral("-noreset") });
    if (!m_server.waitForStarted(10000)) {
        *error = QStringLiteral("Xvfb does not start: %1").arg(m_server.errorString());
        return false;
    }
    QDeadlineTimer deadline(20000);
    QByteArray printed;
    while (!printed.contains('\n')) {
        if (deadline.hasExpired() || m_server.state() != QProcess::Running) {
            *error = QStringLiteral("Xvfb did not say which display it took");
            stop();
            return false;
        }
        m_server.waitForReadyRead(100);
        printed += m_server.readAllStandardOutput();
    }
    bool ok = false;
    m_number = printed.trimmed().toInt(&ok);
    if (!ok) {
        *error = QStringLiteral("Xvfb said \"%1\" for its display")
                     .arg(QString::fromLocal8Bit(printed.trimmed()));
        stop();
        return false;
    }
    const QByteArray name = display().toLatin1();
    while (!deadline.hasExpired() && m_server.state() == QProcess::Running) {
        if ((m_x = XOpenDisplay(name.constData())))
            return true;
        m_server.waitForFinished(50);
    }
    *error = QStringLiteral("cannot open the display %1 of Xvfb").arg(display());
    stop();
    return false;
}

void XSession::stop()
{
    if (m_x) {
        XCloseDisplay(m_x);
        m_x = nullptr;
    }
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
}

QProcessEnvironment XSession::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_STYLE_OVERRIDE"));
    return env;
}

bool XSession::xdotool(const QStringList &args, QString *output)
{
    QProcess tool;
    killWithParent(tool);
    tool.setProcessEnvironment(environment());
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(QStringLiteral("xdotool"), args);
    if (!tool.waitForFinished(15000)) {
        tool.kill();
        tool.waitForFinished();
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

bool XSession::click(QPoint at)
{
    return xdotool({ QStringLiteral("mousemove"), pointArg(at.x()), pointArg(at.y()),
        QStringLiteral("click"), QStringLiteral("1") });
}

bool XSession::moveMouse(QPoint to)
{
    return xdotool({ QStringLiteral("mousemove"), pointArg(to.x()), pointArg(to.y()) });
}

bool XSession::press(QPoint at)
{
    return xdotool({ QStringLiteral("mousemove"), pointArg(at.x()), pointArg(at.y()),
        QStringLiteral("mousedown"), QStringLiteral("1") });
}

bool XSession::release()
{
    return xdotool({ QStringLiteral("mouseup"), QStringLiteral("1") });
}

bool XSession::drag(const QList<QPoint> &path)
{
    if (path.size() < 2)
        return false;
    QStringList args { QStringLiteral("mousemove"), pointArg(path[0].x()), pointArg(path[0].y()),
        QStringLiteral("mousedown"), QStringLiteral("1") };
    // A short pause between steps, as a hand moves: each step is its own
    // motion event rather than one the toolkit folds into the next.
    for (qsizetype i = 1; i < path.size(); ++i)
        args << QStringLiteral("sleep") << QStringLiteral("0.02") << QStringLiteral("mousemove")
             << pointArg(path[i].x()) << pointArg(path[i].y());
    args << QStringLiteral("sleep") << QStringLiteral("0.02") << QStringLiteral("mouseup")
         << QStringLiteral("1");
    return xdotool(args);
}

bool XSession::typeInto(QPoint field, const QString &text)
{
    return click(field)
        && xdotool(
            { QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+a") })
        && xdotool(
            { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text });
}

QList<quint64> XSession::visibleWindows(const QString &titlePattern)
{
    QString out;
    // xdotool search exits with 1 when nothing matches.
    xdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                titlePattern },
        &out);
    QList<quint64> ids;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const quint64 id = line.trimmed().toULongLong(&ok);
        if (ok)
            ids << id;
    }
    return ids;
}

QString XSession::windowTitle(quint64 window)
{
    QString out;
    xdotool({ QStringLiteral("getwindowname"), QString::number(window) }, &out);
    return out;
}

QRect XSession::windowGeometry(quint64 window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(m_x, window, &attributes))
        return {};
    int x = 0, y = 0;
    Window child;
    if (!XTranslateCoordinates(m_x, window, DefaultRootWindow(m_x), 0, 0, &x, &y, &child))
        return {};
    return QRect(x, y, attributes.width, attributes.height);
}

bool XSession::moveWindow(quint64 window, QPoint to)
{
    return xdotool({ QStringLiteral("windowmove"), QString::number(window), pointArg(to.x()),
        pointArg(to.y()) });
}

bool XSession::closeWindow(quint64 window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(m_x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(m_x, window, False, NoEventMask, &event);
    XSync(m_x, False);
    return sent != 0;
}

QImage XSession::screenshot()
{
    const Window root = DefaultRootWindow(m_x);
    XWindowAttributes attributes;
    XGetWindowAttributes(m_x, root, &attributes);
    XImage *shot
        = XGetImage(m_x, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!shot)
        return {};
    QImage image(shot->width, shot->height, QImage::Format_RGB32);
    for (int y = 0; y < shot->height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < shot->width; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            line[x] = qRgb(channel(pixel, shot->red_mask), channel(pixel, shot->green_mask),
                channel(pixel, shot->blue_mask));
        }
    }
    XDestroyImage(shot);
    return image;
}
