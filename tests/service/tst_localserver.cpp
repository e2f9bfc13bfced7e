// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Open without a location: the instance goes on this machine, on the
// default port, served from this process when nobody serves it yet and there
// is no server program to start (test_service_hosting has the detached one).
// CTest runs it in a network namespace of its own (tests/netns-run.sh), so
// the default port is its own.

#include "Recorder.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Location.h"

#include <QHostInfo>
#include <QTcpSocket>
#include <QTest>

using namespace vosk;

class TestLocalServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void openWithoutLocationServesThisMachine();
};

void TestLocalServer::openWithoutLocationServesThisMachine()
{
    // Anybody serving the default port already would be joined instead, and
    // the serving from this process would go unchecked.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, DefaultPort);
    QVERIFY2(!probe.waitForConnected(2000),
        "something already listens on the default port; run this test through CTest, which "
        "gives it a network namespace of its own");
    probe.abort();

    // Set and empty: there is no server program, whatever is installed.
    qputenv("VOSK_SERVER_PROGRAM", "");
    SharedDictionary server, client, byName;
    Recorder r;
    server.Subscriptions(&r).Add(QStringLiteral("/newoverview"));
    server.Open(QStringLiteral("local-server-test"));
    server.Activate();
    QVERIFY(server.Connected());
    QVERIFY(DictionaryServer::inProcessServer());
    QCOMPARE(DictionaryServer::inProcessServer()->port(), DefaultPort);

    // Joining by a name of this machine reaches the same instance.
    client.Open(QStringLiteral("local-server-test"), localMachineName());
    client.Activate();
    byName.Open(QStringLiteral("local-server-test"), QHostInfo::localHostName());
    byName.Activate();
    client.Notify(QStringLiteral("/newoverview"), qint16(7));
    byName.Notify(QStringLiteral("/newoverview"), qint16(7));
    QTRY_COMPARE(r.count(QStringLiteral("notify")), 2);
    // Two senders: the server orders them as they come.
    const QSet<QString> senders = { r.events[0].who, r.events[1].who };
    QCOMPARE(senders, QSet<QString>({ client.Identity(), byName.Identity() }));
}

QTEST_GUILESS_MAIN(TestLocalServer)
#include "tst_localserver.moc"
