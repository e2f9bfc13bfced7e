// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// A host of its own for the two controls: a canvas and an overview side by
// side in a QMainWindow, both loaded from their installed libraries.
//
//   consumer                       shows the window until it is closed
//   consumer --quit-after-ms N     closes it after N milliseconds
//   consumer --self-test           connects both controls to a dictionary on
//                                  this machine (the default port) and exits 0
//                                  once the overview shows the canvas

#include <sketchwell/ShDictCanvas.h>
#include <vistrelkit/Vistrel.h>
#include <vosk/Error.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption quitAfter(QStringLiteral("quit-after-ms"),
        QStringLiteral("Close the window after <ms> milliseconds."), QStringLiteral("ms"));
    const QCommandLineOption selfTest(QStringLiteral("self-test"),
        QStringLiteral("Connect both controls on this machine and check that they meet."));
    parser.addOptions({ quitAfter, selfTest });
    parser.addHelpOption();
    parser.process(app);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Controls in a window of their own"));
    auto *central = new QWidget(&window);
    auto *layout = new QHBoxLayout(central);

    auto *canvas = new ShDictCanvas(central);
    canvas->setObjectName(QStringLiteral("Canvas1"));
    canvas->InitProperties();
    canvas->setMinimumSize(400, 300);
    layout->addWidget(canvas);

    auto *overview = new Vistrel(central);
    overview->setObjectName(QStringLiteral("Vistrel1"));
    overview->InitProperties();
    overview->setScaleX(4.0);
    overview->setScaleY(4.0);
    overview->setMinimumSize(200, 150);
    layout->addWidget(overview);

    window.setCentralWidget(central);
    window.show();

    if (parser.isSet(quitAfter)) {
        bool ok = false;
        const int ms = parser.value(quitAfter).toInt(&ok);
        if (!ok || ms < 0) {
            std::fprintf(stderr, "consumer: --quit-after-ms needs a number of milliseconds\n");
            return 2;
        }
        QTimer::singleShot(ms, &window, &QMainWindow::close);
    }

    if (parser.isSet(selfTest)) {
        // The overview opens the dictionary on this machine; the canvas finds
        // it there. Both libraries reach the one service library, so they
        // meet in the same in-process server.
        try {
            overview->setDictionaryName(QStringLiteral("consumer"));
            overview->setClientORServer(QStringLiteral("Server"));
            overview->ConnectToDictionary();
            canvas->setDictionaryName(QStringLiteral("consumer"));
            canvas->setDictionaryLocation(QStringLiteral("localhost"));
            canvas->setViewableWidth(8295);
            canvas->setViewableHeight(7935);
            canvas->ConnectToDictionary();
        } catch (const vosk::Error &e) {
            std::fprintf(stderr, "consumer: connecting failed: %s\n", e.what());
            return 1;
        }
        QElapsedTimer clock;
        clock.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &window, [&] {
            if (overview->personCount() == 1) {
                std::printf("consumer: the overview shows the canvas of %s\n",
                    qPrintable(canvas->identity()));
                poll.stop();
                window.close();
            } else if (clock.elapsed() > 15000) {
                std::fprintf(stderr, "consumer: the overview never showed the canvas\n");
                QCoreApplication::exit(1);
            }
        });
        poll.start(20);
        return app.exec();
    }
    return app.exec();
}
