// Open without a location: the instance goes on this machine, on the
// default port, served from this process when nobody serves it yet.
// Runs serially: it needs the default port on loopback to itself.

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
    // Somebody else serving the default port already (a program left
    // running) is joined instead; then only the joining can be checked. The
    // instance has a name of its own, so nobody else's traffic gets in.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, DefaultPort);
    const bool alreadyServed = probe.waitForConnected(2000);
    probe.abort();

    SharedDictionary server, client, byName;
    Recorder r;
    server.Subscriptions(&r).Add(QStringLiteral("/newoverview"));
    server.Open(QStringLiteral("local-server-test"));
    server.Activate();
    QVERIFY(server.Connected());
    if (alreadyServed) {
        QVERIFY(!DictionaryServer::inProcessServer());
    } else {
        QVERIFY(DictionaryServer::inProcessServer());
        QCOMPARE(DictionaryServer::inProcessServer()->port(), DefaultPort);
    }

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
