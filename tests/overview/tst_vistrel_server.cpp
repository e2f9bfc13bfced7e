// The overview in the server role opens the dictionary on this machine, on
// the default port, where canvases that name this machine find it.

#include "Participant.h"

#include "vistrelkit/Vistrel.h"
#include "vosk/Location.h"

#include <QTest>

class TestVistrelServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void serverOpensOnThisMachine();
};

void TestVistrelServer::serverOpensOnThisMachine()
{
    Vistrel overview;
    overview.InitProperties();
    overview.setScaleX(4.0);
    overview.setScaleY(4.0);
    overview.setDictionaryName(QStringLiteral("overview-server-role"));
    // Not used in the server role.
    overview.setDictionaryLocation(QStringLiteral("127.0.0.2:1"));
    overview.setClientORServer(QStringLiteral("Server"));
    overview.ConnectToDictionary();
    QVERIFY(overview.connected());

    Participant participant;
    participant.open(QStringLiteral("overview-server-role"),
        QStringLiteral("127.0.0.1:%1").arg(vosk::DefaultPort));
    participant.publish(ParticipantState { QString(), 1, 4000, 8000 });
    QTRY_VERIFY_WITH_TIMEOUT(overview.space().exists(1), 15000);
    QCOMPARE(overview.space()[1].left(), 1000.0f);
    QCOMPARE(overview.space()[1].top(), 2000.0f);
}

QTEST_MAIN(TestVistrelServer)
#include "tst_vistrel_server.moc"
