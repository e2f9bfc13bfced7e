// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Only "Server", exactly, makes the overview open the dictionary on this
// machine, on the default port, where canvases that name this machine find
// it; any other connection type opens it at DictionaryLocation. CTest runs
// it in a network namespace of its own (tests/netns-run.sh), so the default
// port is its own.

#include "Participant.h"

#include "vistrelkit/Vistrel.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Location.h"

#include <QTcpSocket>
#include <QTest>

class TestVistrelServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void connectionType_data();
    void connectionType();

private:
    vosk::DictionaryServer m_elsewhere;
};

void TestVistrelServer::initTestCase()
{
    // Anybody serving the default port already would be joined by the
    // "Server" row, which would then not show that the overview serves it.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, vosk::DefaultPort);
    QVERIFY2(!probe.waitForConnected(2000),
        "something already listens on the default port; run this test through CTest, which "
        "gives it a network namespace of its own");
    probe.abort();
    // The server is to run in this process, where the test can see it: set
    // and empty, this says there is no server program to start instead.
    qputenv("VOSK_SERVER_PROGRAM", "");
    m_elsewhere.listen(QHostAddress::LocalHost, 0);
    QVERIFY(m_elsewhere.port() != 0);
}

void TestVistrelServer::connectionType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("onThisMachine");
    QTest::newRow("Server") << QStringLiteral("Server") << true;
    QTest::newRow("server") << QStringLiteral("server") << false;
    QTest::newRow("Server with a space") << QStringLiteral("Server ") << false;
    QTest::newRow("Client") << QStringLiteral("Client") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestVistrelServer::connectionType()
{
    QFETCH(QString, type);
    QFETCH(bool, onThisMachine);

    const QString instance = QStringLiteral("overview-type-%1").arg(QTest::currentDataTag());
    const QString elsewhere = QStringLiteral("127.0.0.1:%1").arg(m_elsewhere.port());

    Vistrel overview;
    overview.InitProperties();
    overview.setScaleX(4.0);
    overview.setScaleY(4.0);
    overview.setDictionaryName(instance);
    overview.setDictionaryLocation(elsewhere);
    overview.setClientORServer(type);
    overview.ConnectToDictionary();
    QVERIFY(overview.connected());
    if (onThisMachine) {
        // Nobody served the default port before: the overview serves it.
        QVERIFY(vosk::DictionaryServer::inProcessServer());
        QCOMPARE(vosk::DictionaryServer::inProcessServer()->port(), vosk::DefaultPort);
    }

    Participant participant;
    participant.open(instance,
        onThisMachine ? QStringLiteral("127.0.0.1:%1").arg(vosk::DefaultPort) : elsewhere);
    participant.publish(ParticipantState { QString(), 1, 4000, 8000 });
    QTRY_VERIFY_WITH_TIMEOUT(overview.space().exists(1), 15000);
    QCOMPARE(overview.space()[1].left(), 1000.0f);
    QCOMPARE(overview.space()[1].top(), 2000.0f);
}

QTEST_MAIN(TestVistrelServer)
#include "tst_vistrel_server.moc"
