// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// A participant in a process of its own: opens the instance at the location
// given as the first argument, prints its identity and waits to be killed.
// With "--serve" it is a server instead (quick heartbeat) and prints its port.
// With "--flood LOCATION" it also sends notifications without pause, so that
// every other connection of the instance always has something arriving.
// With "--hold N PORT" it opens N connections to 127.0.0.1:PORT that never
// say anything, prints how many it holds and waits to be killed.

#include "vosk/DictionaryServer.h"
#include "vosk/Error.h"
#include "vosk/SharedDictionary.h"

#include <QCoreApplication>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

static int hold(int count, quint16 port)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            break;
        }
        held.push_back(fd);
    }
    std::printf("%zu\n", held.size());
    std::fflush(stdout);
    for (;;)
        ::pause();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    if (qstrcmp(argv[1], "--hold") == 0)
        return argc < 4 ? 2 : hold(atoi(argv[2]), quint16(atoi(argv[3])));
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
