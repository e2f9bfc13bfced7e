// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The main window driving both controls against a real dictionary server on
// loopback: connect and disconnect, what reaches the service, failures told
// to the user, and closing.

#include "AppFixture.h"
#include "Relay.h"
#include "Watcher.h"

#include <sketchwell/ShDictCanvas.h>
#include <vistrelkit/Vistrel.h>
#include <vosk/DictionaryServer.h>

#include <QLineEdit>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Operates the main window through its widgets and checks the outcome in three places: the window,
// its two controls, and the dictionary as a separate Watcher sees it. One loopback server serves
// the whole run, while init() and cleanup() give each test its own failure recorder, watcher and
// window. Tests mostly begin with connectToServer(), whose result, the canvas's identity, is then
// used to build key names and to tell senders apart. What the window does is compared right after
// a click; what travels through the server is waited for with a time limit.
const QString CanvasChange = QStringLiteral("/shdictcanvas/change");
const QString NewOverview = QStringLiteral("/newoverview");
const QString LocationChange = QStringLiteral("/location/change");
const QString PrivacyChange = QStringLiteral("/privacy/change");

// A port on loopback where something listens but hangs up at once: no
// dictionary can be opened there.
class HangingUpListener : public QTcpServer
{
public:
    // The handler is connected before listening starts, so no client is missed. It runs from this
    // thread's event loop, so a client is hung up on only while events are being processed.
    HangingUpListener()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // Empties the queue: nextPendingConnection() returns null once no client is waiting.
            while (QTcpSocket *socket = nextPendingConnection()) {
                socket->abort();
                // The server owns the socket and would free it only at its own end; deleteLater()
                // frees it sooner, but not while its signals may still be in progress.
                socket->deleteLater();
            }
        });
        // Port 0 lets the system pick a free port, which serverPort() tells afterwards.
        listen(QHostAddress::LocalHost, 0);
    }
};

} // namespace

class TestConnection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void connectAndDisconnect_data();
    void connectAndDisconnect();
    void settingsReachTheServiceOnlyWhileConnected();
    void connectionTypeWhileConnected();
    void unreachableLocationIsToldAndCanBeCorrected();
    void lostConnectionIsTold();
    void reconnectingIsShownInTheTitle();
    void closingMainWindow_data();
    void closingMainWindow();
    void closingOverviewWindowAlone();

private:
    // Fills the field without key events, so it works on a disabled field too and says nothing
    // about whether the user could type there.
    void setText(const char *name, const QString &text)
    {
        element<QLineEdit>(m_window.get(), name)->setText(text);
    }
    // One button both connects and disconnects, so the effect depends on the present state. The
    // tests read caption and failures directly after the click, so the attempt has to be finished
    // when it returns.
    void clickConnect()
    {
        QTest::mouseClick(element(m_window.get(), "cmdConnect"), Qt::LeftButton);
    }
    QString caption() const { return element<QPushButton>(m_window.get(), "cmdConnect")->text(); }
    bool settingsEnabled(bool enabled) const;
    // Connects with the test server's location; returns the canvas's identity.
    QString connectToServer();

    // Declared first and therefore destroyed last, after the window and the watcher that use it.
    vosk::DictionaryServer m_server;
    QString m_location;
    std::unique_ptr<FailureRecorder> m_failures;
    // New for each test: checks that expect exactly one overview among the senders would otherwise
    // count those of earlier tests.
    std::unique_ptr<Watcher> m_watcher;
    std::unique_ptr<frmMain> m_window;
};

// The location can be put together only after listen(), when the port is known.
void TestConnection::initTestCase()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    m_location = QStringLiteral("127.0.0.1:%1").arg(m_server.port());
}

// The watcher is there before the window can connect, so it sees the canvas arrive.
void TestConnection::init()
{
    m_failures = std::make_unique<FailureRecorder>();
    m_watcher = std::make_unique<Watcher>(m_location);
    m_window = startMainWindow();
    setText("txtLocation", m_location);
}

// The window goes first, while the recorder and the watcher still exist, in case closing it
// reports or sends something.
void TestConnection::cleanup()
{
    m_window.reset();
    m_watcher.reset();
    m_failures.reset();
}

// True only if every widget listed is in the expected state. With a mixture of enabled and
// disabled settings both settingsEnabled(true) and settingsEnabled(false) are false, so one is not
// the negation of the other.
bool TestConnection::settingsEnabled(bool enabled) const
{
    for (const char *name : { "Text1", "txtName", "txtLocation", "txtDictName", "optColour(0)",
             "optColour(1)", "optColour(2)", "optColour(3)" })
        if (element(m_window.get(), name)->isEnabled() != enabled)
            return false;
    // These stay usable in both states.
    for (const char *name :
        { "cmdConnect", "optClient", "optServer", "privacySlider", "HScroll1", "VScroll1" })
        if (!element(m_window.get(), name)->isEnabled())
            return false;
    return true;
}

// Must be called while disconnected, since the click would otherwise disconnect. An empty result
// means that the canvas got no identity or that its change message with code 6 did not reach the
// watcher within 10 seconds; callers check for that first. After a good result the canvas's
// entries can be read without waiting.
QString TestConnection::connectToServer()
{
    clickConnect();
    const QString who = m_window->Canvas1()->identity();
    if (who.isEmpty()
        || !QTest::qWaitFor([&] { return m_watcher->count(CanvasChange, 6, who) > 0; }, 10000))
        return QString();
    return who;
}

void TestConnection::connectAndDisconnect_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::newRow("a name") << "Ada"
                            << "Ada's Vistrel";
    QTest::newRow("empty name") << ""
                                << "'s Vistrel";
}

void TestConnection::connectAndDisconnect()
{
    QFETCH(QString, name);
    QFETCH(QString, title);
    frmOverview *overview = m_window->overviewWindow();
    setText("txtName", name);
    setText("Text1", QStringLiteral("ada.png"));

    const QString who = connectToServer();
    QVERIFY(!who.isEmpty());
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
    QVERIFY(m_window->isConnected());
    QVERIFY(settingsEnabled(false));
    QCOMPARE(overview->windowTitle(), title);
    QVERIFY(overview->Vistrel1()->connected());

    // The overview asked every canvas for its state; the canvas published its own.
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->senders(NewOverview, 7).size(), 1, 10000);
    // The two controls have separate connections and identities: the message with code 7 comes
    // from the overview, not from the canvas.
    QVERIFY(!m_watcher->senders(NewOverview, 7).contains(who));
    QCOMPARE(
        m_watcher->item("/picture/" + who + "/filename").toString(), QStringLiteral("ada.png"));
    // Nothing in this test sets a size; these are the measures the canvas publishes on its own.
    QCOMPARE(m_watcher->item("/location/" + who + "/width").toInt32(), 8295);
    QCOMPARE(m_watcher->item("/location/" + who + "/height").toInt32(), 7935);
    // Noted while connected, because the sender of this message is how the test learns the
    // overview's identity, needed below to see it leave.
    const QString overviewWho = m_watcher->senders(NewOverview, 7).first();

    clickConnect();
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QVERIFY(!m_window->isConnected());
    QVERIFY(settingsEnabled(true));
    // Disconnecting gives the fields back with what was typed in them, and the overview keeps its
    // title.
    QCOMPARE(element<QLineEdit>(m_window.get(), "txtName")->text(), name);
    QCOMPARE(element<QLineEdit>(m_window.get(), "Text1")->text(), QStringLiteral("ada.png"));
    QCOMPARE(overview->windowTitle(), title);
    // The window knows at once that it is disconnected, but the watcher hears of it through the
    // server, hence the wait.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_watcher->left.contains(who) && m_watcher->left.contains(overviewWho), 10000);
    // No wait here: once the canvas has been seen leaving, its entries must already be gone.
    QVERIFY(m_watcher->item("/picture/" + who + "/filename").isEmpty());
    QVERIFY(!overview->Vistrel1()->connected());
    QVERIFY(m_failures->texts.isEmpty());
}

void TestConnection::settingsReachTheServiceOnlyWhileConnected()
{
    auto *hScroll = element<QScrollBar>(m_window.get(), "HScroll1");
    auto *vScroll = element<QScrollBar>(m_window.get(), "VScroll1");
    // Chosen while disconnected: kept by the canvas, published when it connects.
    hScroll->setValue(3000);
    vScroll->setValue(1500);
    QTest::mouseClick(element(m_window.get(), "optColour(2)"), Qt::LeftButton);

    const QString who = connectToServer();
    QVERIFY(!who.isEmpty());
    QCOMPARE(m_watcher->item("/location/" + who + "/x").toInt32(), 3000);
    QCOMPARE(m_watcher->item("/location/" + who + "/y").toInt32(), 1500);
    QCOMPARE(m_watcher->item("/shdictcanvas/" + who + "/colour").toInt32(), 2);
    // The scrolling done before connecting was not sent as a move; 3000 and 1500 arrived as part
    // of connecting. The counts below start from this zero.
    QCOMPARE(m_watcher->count(LocationChange, 4, who), 0);

    // While connected every move is published with code 4, the privacy with code 5.
    hScroll->setValue(4500);
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->count(LocationChange, 4, who), 1, 10000);
    QCOMPARE(m_watcher->item("/location/" + who + "/x").toInt32(), 4500);
    auto *slider = element<QSlider>(m_window.get(), "privacySlider");
    // The value is set first and the handle is then clicked where it stands, so the click does not
    // move it. Both steps together must give exactly one privacy message.
    slider->setValue(3);
    QTest::mouseClick(slider, Qt::LeftButton, {}, sliderHandleCentre(slider));
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->count(PrivacyChange, 5, who), 1, 10000);
    QCOMPARE(m_watcher->item("/privacy/" + who + "/value").toInt32(), 3);

    // Disconnected again: scrolling reaches the canvas and nothing else.
    clickConnect();
    hScroll->setValue(6000);
    QCOMPARE(m_window->Canvas1()->XLocation(), 6000);
    // A message that must not come cannot be waited for. The watcher is brought up to date first,
    // or a late one would go unnoticed in the count below.
    QVERIFY(m_watcher->sync());
    // Still the one message from the move to 4500; the move to 6000 added none.
    QCOMPARE(m_watcher->count(LocationChange, 4, who), 1);
    QVERIFY(m_failures->texts.isEmpty());
}

// Choosing the other type while connected changes the overview's property only: the link stays up
// and the button goes on offering Disconnect.
void TestConnection::connectionTypeWhileConnected()
{
    Vistrel *vistrel = m_window->overviewWindow()->Vistrel1();
    QVERIFY(!connectToServer().isEmpty());
    QTest::mouseClick(element(m_window.get(), "optServer"), Qt::LeftButton);
    QCOMPARE(prop(vistrel, "ClientORServer").toString(), QStringLiteral("Server"));
    QVERIFY(vistrel->connected());
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
}

void TestConnection::unreachableLocationIsToldAndCanBeCorrected()
{
    // Has to outlive the failing attempt, since its destructor gives up the port.
    HangingUpListener nobody;
    QVERIFY(nobody.isListening());
    const QString port = QString::number(nobody.serverPort());
    setText("txtLocation", "127.0.0.1:" + port);
    setText("Text1", QStringLiteral("first.jpg"));

    clickConnect();
    // Compared without waiting, as the failure is told before the click returns. Exactly one
    // message, although two controls were to be connected.
    QCOMPARE(m_failures->texts.size(), 1);
    const QString told = m_failures->texts.first();
    QVERIFY2(told.startsWith("Could not connect.\n\n"), qPrintable(told));
    QVERIFY2(told.contains("127.0.0.1") && told.contains(port), qPrintable(told));
    QVERIFY2(told.size() > QStringLiteral("Could not connect.\n\n").size() + 10, qPrintable(told));
    QCOMPARE(m_failures->windows.first(), m_window.get());

    // The steps before the failing connect stay done, those after it are not done.
    auto *canvas = m_window->Canvas1();
    // These checks pin the order of the steps: the title and the picture are set before the
    // failing connect, while the canvas has not been given the new location yet and still holds
    // "localhost".
    QCOMPARE(m_window->overviewWindow()->windowTitle(), QStringLiteral("Tobrin's Vistrel"));
    QCOMPARE(canvas->Picture(), QStringLiteral("first.jpg"));
    QCOMPARE(canvas->DictionaryLocation(), QStringLiteral("localhost"));
    QVERIFY(canvas->identity().isEmpty());
    QVERIFY(!m_window->isConnected());
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QVERIFY(settingsEnabled(true));

    // The user corrects the location and tries again.
    setText("txtLocation", m_location);
    const QString who = connectToServer();
    QVERIFY(!who.isEmpty());
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
    QCOMPARE(canvas->DictionaryLocation(), m_location);
    // Still the message of the first attempt; the successful one adds nothing.
    QCOMPARE(m_failures->texts.size(), 1);
}

void TestConnection::lostConnectionIsTold()
{
    // A server of its own, so that it can go away under the connected window.
    auto server = std::make_unique<vosk::DictionaryServer>();
    server->listen(QHostAddress::LocalHost, 0);
    const QString location = QStringLiteral("127.0.0.1:%1").arg(server->port());
    setText("txtLocation", location);
    // The controls try to come back for a moment before they give up.
    vosk::SharedDictionary::setDefaultReconnectTimeLimit(1500);
    // The limit is a default for the whole process, so it must not leak into later tests. The
    // guard runs even when a failed comparison returns early. It writes a fixed 120000, not the
    // value found before.
    auto restore = qScopeGuard(
            [] { vosk::SharedDictionary::setDefaultReconnectTimeLimit(120000); });
    QSignalSpy canvasLost(m_window->Canvas1(), &ShDictCanvas::connectionLost);
    clickConnect();
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
    QVERIFY(m_failures->texts.isEmpty());

    // Destroying the server breaks the links of both controls at once, with no word to the window
    // beforehand.
    server.reset();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_window->windowTitle(), QStringLiteral("Easelwick (reconnecting...)"), 10000);
    // Only giving up is told, once.
    QCOMPARE(m_failures->texts.size(), canvasLost.size());
    // With a limit of 1500 ms the controls give up well within these 10 seconds. Both lose their
    // link, yet the user is told once.
    QTRY_COMPARE_WITH_TIMEOUT(m_failures->texts.size(), 1, 10000);
    // The addition to the title goes away on giving up as well, so a plain title alone does not
    // mean that the link is back.
    QTRY_COMPARE_WITH_TIMEOUT(m_window->windowTitle(), QStringLiteral("Easelwick"), 10000);
    QVERIFY(m_failures->texts.first().contains(QStringLiteral("was lost")));
    QVERIFY2(m_failures->texts.first().contains(location), qPrintable(m_failures->texts.first()));
    QCOMPARE(m_failures->windows.first(), m_window.get());

    // Disconnect and connect again work as usual, here at the shared server.
    clickConnect();
    // Giving up does not reset the button: this click was still a disconnect, and only the one
    // inside connectToServer() connects again.
    QCOMPARE(caption(), QStringLiteral("Connect"));
    setText("txtLocation", m_location);
    QVERIFY(!connectToServer().isEmpty());
    QCOMPARE(m_failures->texts.size(), 1);
}

// The window connects through a relay while the watcher talks to the server directly. Cutting the
// relay therefore breaks only the window's links, and the watcher can still see the canvas return.
void TestConnection::reconnectingIsShownInTheTitle()
{
    // The link of both controls breaks and mends: the title says so meanwhile,
    // and nobody is told of a failure.
    Relay relay(m_server.port());
    setText("txtLocation", QStringLiteral("127.0.0.1:%1").arg(relay.port()));
    const QString who = connectToServer();
    QVERIFY(!who.isEmpty());
    // The spies are made after the first connect and so count only what follows the cut.
    QSignalSpy canvasBack(m_window->Canvas1(), &ShDictCanvas::reconnected);
    QSignalSpy overviewBack(m_window->overviewWindow()->Vistrel1(), &Vistrel::reconnected);
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Easelwick"));
    relay.cut();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_window->windowTitle(), QStringLiteral("Easelwick (reconnecting...)"), 10000);
    QVERIFY(relay.resume());
    // Both controls must be back before the title is compared, as one still trying would be reason
    // enough to keep the addition.
    QTRY_VERIFY_WITH_TIMEOUT(canvasBack.size() == 1 && overviewBack.size() == 1, 15000);
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Easelwick"));
    QVERIFY(m_failures->texts.isEmpty());
    // The canvas is back in the workspace under its new identity.
    const QString again = m_window->Canvas1()->identity();
    // Keys and senders noted under the old identity no longer belong to the canvas after a
    // reconnection, so it has to be asked again.
    QVERIFY(again != who);
    QTRY_VERIFY_WITH_TIMEOUT(m_watcher->senders(CanvasChange, 6).contains(again), 10000);
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
}

// The second row makes sure that closing does not depend on a connection ever having been made.
void TestConnection::closingMainWindow_data()
{
    QTest::addColumn<bool>("connectFirst");
    QTest::newRow("connected") << true;
    QTest::newRow("never connected") << false;
}

void TestConnection::closingMainWindow()
{
    QFETCH(bool, connectFirst);
    frmOverview *overview = m_window->overviewWindow();
    QString who;
    QString overviewWho;
    if (connectFirst) {
        who = connectToServer();
        QVERIFY(!who.isEmpty());
        // Connecting waits only for the canvas's message; the overview's may come later, and its
        // identity is taken from it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_watcher->senders(NewOverview, 7).isEmpty(), 10000);
        overviewWho = m_watcher->senders(NewOverview, 7).first();
    }

    // Closing hides the window but does not destroy it: m_window still owns it, which is why it
    // and the overview can be questioned below.
    QVERIFY(m_window->close());
    QVERIFY(!m_window->isVisible());
    QVERIFY(!overview->isVisible());
    QVERIFY(m_failures->texts.isEmpty());
    QVERIFY(!overview->Vistrel1()->connected());
    if (connectFirst) {
        // The canvas removed its keys and both connections left the instance.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_watcher->left.contains(who) && m_watcher->left.contains(overviewWho), 10000);
        // %1 becomes the canvas's identity. The bare key is passed as the message, so a failure
        // names the entry that was left behind.
        for (const char *key : { "/picture/%1/filename", "/location/%1/x", "/privacy/%1/value",
                 "/shdictcanvas/%1/colour" })
            QVERIFY2(m_watcher->item(QString::fromLatin1(key).arg(who)).isEmpty(), key);
    }
}

void TestConnection::closingOverviewWindowAlone()
{
    const QString who = connectToServer();
    QVERIFY(!who.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!m_watcher->senders(NewOverview, 7).isEmpty(), 10000);
    const QString firstOverview = m_watcher->senders(NewOverview, 7).first();

    // Only the overview's connection may end here; the canvas keeps its own and the main window
    // stays open.
    QVERIFY(m_window->overviewWindow()->close());
    QTRY_VERIFY_WITH_TIMEOUT(m_watcher->left.contains(firstOverview), 10000);
    QVERIFY(m_window->isVisible());
    // Checked after the overview's departure has arrived, so that a canvas leaving along with it
    // has had time to show up.
    QVERIFY(!m_watcher->left.contains(who));

    // The main window goes on with a window made and loaded anew, not shown.
    clickConnect();
    // With the overview gone the main window still counted as connected, so this click
    // disconnected the canvas.
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QTRY_VERIFY_WITH_TIMEOUT(m_watcher->left.contains(who), 10000);
    // The window has to be fetched again, because the closed one was replaced; a pointer from
    // before the close must not be used.
    frmOverview *again = m_window->overviewWindow();
    QVERIFY(!again->isVisible());
    QCOMPARE(again->windowTitle(), QStringLiteral("Tobrin's Vistrel"));
    QCOMPARE(prop(again->Vistrel1(), "scaleY").toDouble(), 4.0);
    QCOMPARE(prop(again->Vistrel1(), "ClientORServer").toString(), QString());

    // A later connect still works for both controls.
    const QString whoAgain = connectToServer();
    QVERIFY(!whoAgain.isEmpty());
    // Two senders: the overview that was closed, which the same watcher still remembers, and the
    // new one.
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher->senders(NewOverview, 7).size(), 2, 10000);
    QVERIFY(again->Vistrel1()->connected());
    QVERIFY(m_failures->texts.isEmpty());

    // Closing the main window must reach the replacement overview too, not just the one it started
    // with.
    QVERIFY(m_window->close());
    QVERIFY(!again->Vistrel1()->connected());
}

// Makes a QApplication, which the widgets need; a guiless main would not do here.
QTEST_MAIN(TestConnection)
#include "tst_connection.moc"
