// A participant in a process of its own: opens the instance at the location
// given as the first argument, prints its identity and waits to be killed.
// With "--serve" it is a server instead (quick heartbeat) and prints its port.
// With "--flood LOCATION" it also sends notifications without pause, so that
// every other connection of the instance always has something arriving.

#include "vosk/DictionaryServer.h"
#include "vosk/Error.h"
#include "vosk/SharedDictionary.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    if (qstrcmp(argv[1], "--serve") == 0) {
        vosk::ServerLimits limits;
        limits.heartbeatIntervalMs = 200;
        limits.heartbeatTimeoutMs = 1500;
        vosk::DictionaryServer server(limits);
        server.listen(QHostAddress::LocalHost, 0);
        std::printf("%u\n", unsigned(server.port()));
        std::fflush(stdout);
        return app.exec();
    }
    const bool flood = qstrcmp(argv[1], "--flood") == 0;
    if (flood && argc < 3)
        return 2;
    vosk::SharedDictionary dict;
    try {
        dict.Open(QStringLiteral("ShDict"), QString::fromLocal8Bit(argv[flood ? 2 : 1]));
        dict.Activate();
        dict.setItem(QStringLiteral("/helper/") + dict.Identity(), qint16(1));
    } catch (const vosk::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%s\n", qPrintable(dict.Identity()));
    std::fflush(stdout);
    QTimer burst;
    if (flood) {
        // Some five thousand a second: every connection always has something
        // arriving, yet one that watches the instance throughout, as a test's
        // observer does, keeps up with them even under the sanitizers.
        QObject::connect(&burst, &QTimer::timeout, [&dict] {
            for (int i = 0; i < 5; ++i)
                dict.Notify(QStringLiteral("/flood"), qint16(1));
        });
        burst.start(1);
    }
    return app.exec();
}
