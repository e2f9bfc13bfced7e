// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// A workspace with a password, and one over TLS: who gets in, what a peer
// that does not know the password can do (nothing), what travels on the wire.

#include "Auth.h"
#include "Recorder.h"
#include "Relay.h"
#include "ServerFixture.h"
#include "TestCertificate.h"
#include "Wire.h"
#include "vosk/Credentials.h"
#include "vosk/Error.h"

#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QTcpSocket>
#include <QTest>
#include <optional>

using namespace vosk;

namespace {

// The ü is two bytes in UTF-8, so the 11 characters make 12 bytes, and a peer that encoded the
// password any other way would compute a different answer. The first six characters are plain
// ASCII, which one test searches for on their own.
const QString Password = QStringLiteral("s3cret ü-42");

// A peer that speaks the protocol by hand, on the test thread.
class RawPeer
{
public:
    // Binding has to come before connecting, because it fixes the address the connection comes
    // from; a null address leaves that choice to the system. The wait lasts at most 5 s and a
    // failure is not reported here: it shows in the socket's state, and next() then returns
    // nothing.
    explicit RawPeer(quint16 port, const QHostAddress &from = QHostAddress())
    {
        if (!from.isNull())
            socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(5000);
    }

    // The next frame that is not a ping, or nothing once the server closed.
    std::optional<wire::Message> next(int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        wire::Message m;
        // Frames already decoded are used up before the socket is looked at again. One read can
        // bring several frames, and those not returned now stay in the decoder for the next call.
        // This way a refusal read just before the server hung up is still delivered.
        for (;;) {
            while (decoder.next(m)) {
                if (m.type == wire::MessageType::Ping) {
                    // Pings come at times of the server's choosing, so they are answered here and
                    // never mistaken for the reply a test is waiting for.
                    socket.write(wire::encodeSimple(wire::MessageType::Pong));
                    continue;
                }
                return m;
            }
            if (socket.state() != QAbstractSocket::ConnectedState || clock.elapsed() > timeoutMs)
                return std::nullopt;
            // No event loop runs for this socket while a test blocks, so this wait is also what
            // sends buffered writes. It returns true only for newly arrived data; bytesAvailable()
            // catches what an earlier wait had already buffered. The 100 ms slices let the loop
            // look at the clock and the connection state about ten times a second.
            if (socket.waitForReadyRead(100) || socket.bytesAvailable())
                decoder.feed(socket.readAll());
        }
    }
    // Keeps reading while it waits, but only collects the bytes: pings that arrive here are not
    // answered. It returns false when the time runs out first. A socket that never connected
    // counts as closed too, so a caller has to know that the connection once stood.
    bool closedByServer(int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < timeoutMs) {
            if (socket.waitForReadyRead(100))
                decoder.feed(socket.readAll());
        }
        return socket.state() != QAbstractSocket::ConnectedState;
    }

    QTcpSocket socket;
    // Holds the bytes of incomplete frames between reads, so next() and closedByServer() have to
    // feed this same decoder.
    wire::FrameDecoder decoder { 1 << 20, 16, wire::FramesFrom::Server };
};

// The answer computed here from the documented formula, not by the code under test.
QByteArray documentedAnswer(const QString &password, const QByteArray &nonce, const QString &name)
{
    // HMAC-SHA256 with the UTF-8 password as key, over the label, a zero byte, the nonce and the
    // workspace name; the result is 32 bytes. The zero byte is appended as a character of its own,
    // since a QByteArray made from a plain literal stops at the first one.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password.toUtf8());
    mac.addData(QByteArray("vosk-auth-2") + '\0' + nonce + name.toUtf8());
    return mac.result();
}

// Returns the error that kept the dictionary from joining, or nothing when it joined; in that case
// it stays open for the caller to use. Both calls stand inside the try, so it makes no difference
// which of them throws. Exceptions of other types pass through.
std::optional<Error> openFails(
    SharedDictionary &dict, const QString &location, const QString &name = QStringLiteral("ShDict"))
{
    try {
        dict.Open(name, location);
        dict.Activate();
    } catch (const Error &e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

// Runs from the small pieces to whole connections: the comparison and the throttle are called
// directly, the password tests talk to a running server, and the TLS tests add certificates.
// Hand-made answers come from documentedAnswer(), so a mistake in the code under test cannot
// confirm itself.
class TestSecurity : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Credentials are shared by the whole process, and Qt Test calls this after every test
    // function and every data row. Without it a default password set by one row would still be
    // offered by the next.
    void cleanup() { Credentials::clear(); }

    void constantTimeComparison_data();
    void constantTimeComparison();
    void throttleCountsPerAddress();

    void admission_data();
    void admission();
    void handshakeAsDocumented();
    void nothingBeforeAuthentication_data();
    void nothingBeforeAuthentication();
    void passwordNeverOnTheWireNorInTheLog();
    void wrongPasswordsAreSlowedDown();
    void guessesInParallelWaitForEachOther();

    void tls_data();
    void tls();
    void tlsHidesTheTraffic();
};

// ---- pieces ----------------------------------------------------------------

void TestSecurity::constantTimeComparison_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");
    // A 32-byte answer, so index 31 below is its last byte. Flipping a single bit at either end
    // finds a comparison that skips the first or the last byte, and the 31-byte prefix finds one
    // that ignores the length.
    const QByteArray mac = auth::answer(Password.toUtf8(), QByteArray(32, 'n'), "ShDict");
    QByteArray lastByte = mac;
    lastByte[31] = char(lastByte[31] ^ 1);
    QByteArray firstByte = mac;
    firstByte[0] = char(firstByte[0] ^ 0x80);
    QTest::newRow("equal") << mac << QByteArray(mac) << true;
    QTest::newRow("last byte differs") << mac << lastByte << false;
    QTest::newRow("first byte differs") << mac << firstByte << false;
    QTest::newRow("prefix") << mac << mac.left(31) << false;
    QTest::newRow("empty") << mac << QByteArray() << false;
}

void TestSecurity::constantTimeComparison()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, same);
    QCOMPARE(auth::sameBytes(a, b), same);
    // The other way round as well, so that the shorter array is also tried as the first argument.
    QCOMPARE(auth::sameBytes(b, a), same);
}

void TestSecurity::throttleCountsPerAddress()
{
    // The gate is used without any connection: check() returns the delay as a number instead of
    // waiting for it, so this test takes no time.
    auth::Gate gate;
    gate.setPassword(Password);
    wire::Message hello;
    hello.text = QStringLiteral("ShDict");
    auto guess = [&](const char *address, bool right) {
        auto handshake = gate.challenge(hello);
        const QByteArray mac = right ? documentedAnswer(Password, handshake->nonce, hello.text)
                                     : QByteArray(wire::AuthBytes, 'x');
        const std::optional<qint64> delay
            = gate.check(*handshake, QHostAddress(QLatin1String(address)), mac);
        // The handshake goes back to the caller because its lifetime counts: while it exists, its
        // verdict is one of those waiting for that address. Dropping it gives the place up.
        return std::make_pair(std::move(handshake), delay);
    };

    // An address without failures is answered at once, and one's failures
    // do not slow down another.
    QCOMPARE(*guess("192.0.2.1", true).second, 0);
    auto [wrongA, delayA] = guess("192.0.2.1", false);
    QVERIFY(!wrongA->correct);
    QCOMPARE(*delayA, auth::Gate::FirstDelayMs);
    auto [wrongB, delayB] = guess("192.0.2.2", false);
    QCOMPARE(*delayB, auth::Gate::FirstDelayMs);
    // The next verdict for A waits for the one queued before it, then longer.
    auto [wrongA2, delayA2] = guess("192.0.2.1", false);
    // The first verdict is due after one FirstDelayMs and this one a doubled step later, about
    // three in all, less the time since the first guess. Asking for only two leaves room for a
    // slow machine.
    QVERIFY(*delayA2 >= 2 * auth::Gate::FirstDelayMs);
    // A right answer waits for the queue too: its speed tells nothing.
    auto [rightA, delayRight] = guess("192.0.2.1", true);
    QVERIFY(rightA->correct);
    QVERIFY(*delayRight >= 2 * auth::Gate::FirstDelayMs);
    // The addresses of one IPv6 /64 count as one; the next /64 apart.
    auto [v6a, d6a] = guess("2001:db8::1", false);
    // The first two addresses share their leading four groups, 2001:db8:0:0, which are the 64 bits
    // that count. The third has 1 in the fourth group and so starts again at the first delay.
    auto [v6b, d6b] = guess("2001:db8::2", false);
    auto [v6c, d6c] = guess("2001:db8:0:1::1", false);
    QCOMPARE(*d6a, auth::Gate::FirstDelayMs);
    QVERIFY(*d6b >= 2 * auth::Gate::FirstDelayMs);
    QCOMPARE(*d6c, auth::Gate::FirstDelayMs);
    // The delays stop growing at the maximum.
    std::vector<std::unique_ptr<auth::Handshake>> waiting;
    // Each delay is counted from the moment of the guess and includes the queue ahead of it, so
    // the totals go on growing. What the maximum limits is the step from one to the next, hence
    // the difference.
    qint64 previous = 0;
    for (int i = 0; i < auth::Gate::MaxWaitingPerAddress; ++i) {
        auto [h, d] = guess("198.51.100.7", false);
        QVERIFY(d.has_value());
        QVERIFY(*d - previous <= auth::Gate::MaxDelayMs);
        previous = *d;
        // Keeps the handshake alive beyond this round. If it were destroyed here, its place would
        // be free again and the limit below would never be reached.
        waiting.push_back(std::move(h));
    }
    // Too many waiting from one address: refused without a verdict.
    QVERIFY(!guess("198.51.100.7", false).second.has_value());
    waiting.pop_back(); // one connection gave up
    QVERIFY(guess("198.51.100.7", false).second.has_value());
}

// ---- password --------------------------------------------------------------

void TestSecurity::admission_data()
{
    QTest::addColumn<QString>("serverPassword");
    QTest::addColumn<QString>("stored"); // for this server's location
    QTest::addColumn<QString>("fallback"); // the default password
    // The error kind as a plain int, so that -1 can stand for no error at all.
    QTest::addColumn<int>("kind"); // -1: joins
    const int joins = -1;
    const int required = int(Error::Kind::PasswordRequired);
    const int wrong = int(Error::Kind::WrongPassword);
    QTest::newRow("right password") << Password << Password << "" << joins;
    QTest::newRow("right default password") << Password << "" << Password << joins;
    // The default is a wrong password here, so joining proves that the stored one was used.
    QTest::newRow("stored password goes before the default")
        << Password << Password << "wrong" << joins;
    QTest::newRow("no password") << Password << ""
                                 << "" << required;
    QTest::newRow("wrong password") << Password << "s3cret"
                                    << "" << wrong;
    QTest::newRow("differs in case") << Password << Password.toUpper() << "" << wrong;
    // The line break has to count as part of the password: trimming it anywhere on the way would
    // let this row in.
    QTest::newRow("password with a line break") << Password << Password + "\n"
                                                << "" << wrong;
    QTest::newRow("server without a password") << ""
                                               << "anything"
                                               << "" << joins;
}

void TestSecurity::admission()
{
    QFETCH(QString, serverPassword);
    QFETCH(QString, stored);
    QFETCH(QString, fallback);
    QFETCH(int, kind);
    ServerFixture fixture;
    fixture.server->setPassword(serverPassword);

    // A participant that knows the password, there before and after.
    Credentials::setPassword(fixture.location(), serverPassword);
    SharedDictionary member;
    fixture.open(member);
    const QString key = QStringLiteral("/location/") + member.Identity() + QStringLiteral("/x");
    member.setItem(key, qint32(1234));

    // Only now, after the member has joined, because this replaces the entry for the same location
    // that the member needed.
    Credentials::setPassword(fixture.location(), stored);
    Credentials::setDefaultPassword(fallback);
    SharedDictionary dict;
    const std::optional<Error> failure = openFails(dict, fixture.location());
    if (kind < 0) {
        QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
        QTRY_COMPARE(dict.Item(key), Value(qint32(1234)));
    } else {
        QVERIFY(failure);
        QCOMPARE(int(failure->kind()), kind);
        QCOMPARE(failure->location(), fixture.location());
        QVERIFY2(failure->message().contains(fixture.location()), qPrintable(failure->message()));
        QVERIFY(!dict.Connected());
        if (kind == int(Error::Kind::WrongPassword))
            QTRY_VERIFY(fixture.logContains(QStringLiteral("wrong password")));
    }
    // Whatever became of the newcomer, the member keeps its connection and its value.
    QVERIFY(member.Connected());
    QCOMPARE(member.Item(key), Value(qint32(1234)));
}

void TestSecurity::handshakeAsDocumented()
{
    ServerFixture fixture;
    fixture.server->setPassword(Password);
    // A name outside ASCII, because the name is part of the answer and both sides must encode it
    // as UTF-8.
    const QString name = QStringLiteral("Wörkspace");

    // Each connection gets a challenge of its own, before anything else.
    RawPeer right(fixture.port), wrong(fixture.port);
    right.socket.write(wire::encodeHello(name, 0, 0));
    wrong.socket.write(wire::encodeHello(name, 0, 0));
    const auto c1 = right.next();
    const auto c2 = wrong.next();
    QVERIFY(c1 && c2);
    QCOMPARE(int(c1->type), int(wire::MessageType::Challenge));
    QCOMPARE(int(c2->type), int(wire::MessageType::Challenge));
    QCOMPARE(c1->bytes.size(), 32);
    QVERIFY(c1->bytes != c2->bytes);

    right.socket.write(wire::encodeAuthenticate(documentedAnswer(Password, c1->bytes, name)));
    const auto welcome = right.next();
    QVERIFY(welcome);
    QCOMPARE(int(welcome->type), int(wire::MessageType::Welcome));

    // The answer to the other connection's challenge does not open this one.
    wrong.socket.write(wire::encodeAuthenticate(documentedAnswer(Password, c1->bytes, name)));
    // The password behind that answer was right, only the nonce was not its own, and the refusal
    // does not tell the two cases apart. It arrives as a frame before the connection closes.
    const auto refusal = wrong.next();
    QVERIFY(refusal);
    QCOMPARE(int(refusal->type), int(wire::MessageType::Error));
    QVERIFY2(refusal->text.contains(QStringLiteral("wrong password")), qPrintable(refusal->text));
    QVERIFY(wrong.closedByServer());
}

// What a peer without the password sends, aimed at the member's own key.
static QByteArray attack(const QString &attack, const QString &key)
{
    // Most attacks put a hello in front, so the server has a challenge open when the rest arrives
    // in the same write. A tag that matches none of the branches below gets the short answer.
    const QByteArray hello = wire::encodeHello(QStringLiteral("ShDict"), 0, 0);
    const Value args[4] = { qint32(1), qint32(0), qint32(-1), Value() };
    if (attack == QLatin1String("set"))
        return hello + wire::encodeSet(key, qint32(-99999));
    if (attack == QLatin1String("remove"))
        return hello + wire::encodeRemove(key);
    if (attack == QLatin1String("remove matching"))
        return hello + wire::encodeRemoveMatching(QStringLiteral("*"));
    if (attack == QLatin1String("notify"))
        return hello + wire::encodeNotify(QStringLiteral("/ping"), qint16(99), args);
    if (attack == QLatin1String("answer first"))
        return wire::encodeAuthenticate(QByteArray(32, 'a')) + wire::encodeSet(key, qint32(-99999));
    if (attack == QLatin1String("second hello"))
        return hello + hello + wire::encodeSet(key, qint32(-99999));
    // The first answer, though wrong, uses up the challenge, so the second one has none left to
    // answer.
    if (attack == QLatin1String("two answers"))
        return hello + wire::encodeAuthenticate(QByteArray(32, 'a'))
            + wire::encodeAuthenticate(QByteArray(32, 'b')) + wire::encodeSet(key, qint32(-99999));
    // [6, 16-byte string]
    return hello + QByteArray::fromHex("000000138206") + QByteArray::fromHex("50")
        + QByteArray(16, 'a');
}

void TestSecurity::nothingBeforeAuthentication_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("reason");
    // The second column is a piece of the server's log line. It shows that the peer was turned
    // away for the intended reason and not for some other error on the way.
    QTest::newRow("set someone's key") << "set"
                                       << "before authentication";
    QTest::newRow("remove someone's key") << "remove"
                                          << "before authentication";
    QTest::newRow("remove everything") << "remove matching"
                                       << "before authentication";
    QTest::newRow("notify") << "notify"
                            << "before authentication";
    QTest::newRow("answer before hello") << "answer first"
                                         << "answers no challenge";
    QTest::newRow("second hello") << "second hello"
                                  << "second hello";
    QTest::newRow("two answers") << "two answers"
                                 << "answers no challenge";
    // Sixteen bytes where an answer has 32. The frame is put together by hand, and is refused as a
    // frame before any password is compared.
    QTest::newRow("short answer") << "short answer"
                                  << "malformed";
}

void TestSecurity::nothingBeforeAuthentication()
{
    QFETCH(QString, attack);
    QFETCH(QString, reason);
    ServerFixture fixture;
    fixture.server->setPassword(Password);
    Credentials::setPassword(fixture.location(), Password);
    SharedDictionary a, b;
    Recorder rb;
    b.Subscriptions(&rb).Add(QStringLiteral("/ping"));
    fixture.open(a);
    fixture.open(b);
    const QString key = QStringLiteral("/location/") + a.Identity() + QStringLiteral("/x");
    a.setItem(key, qint32(250));
    // The value has to be in b's replica before the attack starts, otherwise the checks at the end
    // could not tell an undone write from one still on its way.
    QTRY_COMPARE(b.Item(key), Value(qint32(250)));

    RawPeer raw(fixture.port);
    // closedByServer() also returns true for a socket that never connected, so without this check
    // the test could pass with nothing sent.
    QVERIFY(raw.socket.state() == QAbstractSocket::ConnectedState);
    // The scope operator is needed because the fetched column of the same name hides the function.
    raw.socket.write(::attack(attack, key));
    QVERIFY(raw.closedByServer());
    QTRY_VERIFY2(fixture.logContains(reason), qPrintable(fixture.log().join(QLatin1Char('\n'))));

    // Nothing of it reached anyone; the members go on as before.
    a.Notify(QStringLiteral("/ping"), qint16(1));
    // This notification serves as a marker. A forged one let through earlier would stand before it
    // with the value 99, so exactly one event with the value 1 means that none was.
    QTRY_COMPARE(rb.events.size(), size_t(1));
    QCOMPARE(rb.events.front().value, Value(qint16(1)));
    QCOMPARE(b.Item(key), Value(qint32(250)));
    QCOMPARE(a.Item(key), Value(qint32(250)));
    QVERIFY(a.Connected() && b.Connected());
}

void TestSecurity::passwordNeverOnTheWireNorInTheLog()
{
    ServerFixture fixture;
    fixture.server->setPassword(Password);
    Relay relay(fixture.port);
    // Passwords are stored by location, so they have to be filed under the relay's address, the
    // one the clients open.
    const QString through = QStringLiteral("127.0.0.1:%1").arg(relay.port());

    Credentials::setPassword(through, Password);
    SharedDictionary right;
    QVERIFY(!openFails(right, through));
    // The wrong guess begins with the real password, so a leak of the guess is found by the same
    // searches. That holds for Base64 too: 12 bytes fill 16 characters exactly, and the extra
    // letter only adds to the end.
    Credentials::setPassword(through, Password + "x");
    SharedDictionary wrong;
    const std::optional<Error> failure = openFails(wrong, through);
    QVERIFY(failure && failure->kind() == Error::Kind::WrongPassword);
    right.Close();

    const QByteArray wire = relay.clientToServer() + relay.serverToClient();
    QVERIFY(wire.contains("ShDict")); // the relay did see the traffic
    // The password in full, its ASCII beginning alone, as UTF-16 (22 bytes), as hex and as Base64,
    // each looked for in the traffic, the log and the error message.
    for (const QByteArray &form : { Password.toUtf8(), Password.left(6).toUtf8(),
             QByteArray(reinterpret_cast<const char *>(Password.utf16()), Password.size() * 2),
             Password.toUtf8().toHex(), Password.toUtf8().toBase64() }) {
        QVERIFY2(!wire.contains(form), form.constData());
        QVERIFY(!fixture.log().join(QLatin1Char('\n')).toUtf8().contains(form));
        QVERIFY(!failure->message().toUtf8().contains(form));
    }
}

void TestSecurity::wrongPasswordsAreSlowedDown()
{
    ServerFixture fixture;
    fixture.server->setPassword(Password);
    Credentials::setPassword(fixture.location(), Password);
    SharedDictionary member;
    fixture.open(member);

    // Each refusal comes later than the one before: 0.5 s, then 1 s.
    Credentials::setPassword(fixture.location(), QStringLiteral("guess"));
    // Both guesses come from the same address on separate connections, so the second row of the
    // loop only holds if failures are remembered after a connection ends. Only lower bounds are
    // checked, since a busy machine may take longer.
    for (qint64 delay : { auth::Gate::FirstDelayMs, 2 * auth::Gate::FirstDelayMs }) {
        SharedDictionary guess;
        QElapsedTimer clock;
        clock.start();
        const std::optional<Error> failure = openFails(guess, fixture.location());
        QVERIFY(failure && failure->kind() == Error::Kind::WrongPassword);
        QVERIFY2(clock.elapsed() >= delay, qPrintable(QString::number(clock.elapsed())));
    }
    // The one who knows it still gets in, and the member never noticed.
    Credentials::setPassword(fixture.location(), Password);
    SharedDictionary late;
    QVERIFY(!openFails(late, fixture.location()));
    QVERIFY(member.Connected());
}

void TestSecurity::guessesInParallelWaitForEachOther()
{
    ServerFixture fixture;
    fixture.server->setPassword(Password);
    const QString name = QStringLiteral("ShDict");
    // Three wrong guesses and the right one, on four connections at once.
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<QByteArray> nonces;
    for (int i = 0; i < 4; ++i) {
        // A socket can be neither copied nor moved, so the vector holds pointers. All four
        // challenges are collected before the clock starts, which leaves nothing but the answers
        // to be timed.
        peers.push_back(std::make_unique<RawPeer>(fixture.port));
        peers.back()->socket.write(wire::encodeHello(name, 0, 0));
        const auto challenge = peers.back()->next();
        QVERIFY(challenge && challenge->type == wire::MessageType::Challenge);
        nonces.push_back(challenge->bytes);
    }
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 4; ++i) {
        const QString guess = i == 3 ? Password : QStringLiteral("guess %1").arg(i);
        peers[i]->socket.write(wire::encodeAuthenticate(documentedAnswer(guess, nonces[i], name)));
        // Sends the answer now. A buffered write would otherwise go out only when next() waits on
        // this peer, and the guesses would arrive one after another instead of together.
        peers[i]->socket.flush();
    }
    // Verdicts one after another: 0.5 s, then 1 s and 2 s more; the right
    // answer comes no sooner than the wrong ones sent before it.
    qint64 due = 0;
    // With a first delay of 500 ms, due becomes 500, 1500 and 3500 for the wrong guesses and stays
    // at 3500 for the right answer, which adds no delay of its own.
    for (int i = 0; i < 4; ++i) {
        if (i < 3)
            due += auth::Gate::FirstDelayMs << i;
        const auto verdict = peers[i]->next();
        QVERIFY(verdict);
        QCOMPARE(int(verdict->type),
            int(i == 3 ? wire::MessageType::Welcome : wire::MessageType::Error));
        QVERIFY2(clock.elapsed() >= due,
            qPrintable(QStringLiteral("verdict %1 after %2 ms").arg(i).arg(clock.elapsed())));
    }
}

// ---- TLS -------------------------------------------------------------------

void TestSecurity::tls_data()
{
    QTest::addColumn<QString>("location"); // %1 port, %2 fingerprint
    QTest::addColumn<bool>("serverTls");
    QTest::addColumn<QString>("failure"); // empty: joins
    QTest::newRow("pinned certificate") << "tls://127.0.0.1:%1#sha256=%2" << true << "";
    QTest::newRow("pinned, by name") << "tls://localhost:%1#sha256=%2" << true << "";
    // 64 digits is the length of a SHA-256 in hex, so the pin is well formed and fails only
    // because it does not match.
    QTest::newRow("another certificate pinned")
        << "tls://127.0.0.1:%1#sha256=" + QString(64, QLatin1Char('0')) << true << "not the pinned";
    QTest::newRow("self-signed, nothing pinned") << "tls://127.0.0.1:%1" << true << "not trusted";
    // The expected text is the prefix the user left out: the error has to point to it.
    QTest::newRow("plain client, TLS server") << "127.0.0.1:%1" << true << "tls://";
    QTest::newRow("TLS client, plain server")
        << "tls://127.0.0.1:%1#sha256=%2" << false << "TLS handshake failed";
}

void TestSecurity::tls()
{
    QFETCH(QString, location);
    QFETCH(bool, serverTls);
    QFETCH(QString, failure);
    TestCertificate certificate;
    QVERIFY2(certificate.error.isEmpty(), qPrintable(certificate.error));
    // Declared before the server, so that they outlive its last log line.
    QStringList log;
    QMutex logMutex;
    DictionaryServer server;
    // The lock is needed because the server may log from another thread while the test reads the
    // list.
    server.setLogger([&](const QString &line) {
        QMutexLocker lock(&logMutex);
        log << line;
    });
    if (serverTls)
        server.setTlsFiles(certificate.certificateFile, certificate.keyFile);
    server.setPassword(Password); // both at once
    server.listen(QHostAddress::LocalHost, 0);
    // Built after listen(), because port 0 lets the system choose and the real number is known
    // only then. replace() changes the string in place, hence the copy, and does nothing in rows
    // without a fingerprint.
    const QString where = QString(location)
                              .replace(QLatin1String("%1"), QString::number(server.port()))
                              .replace(QLatin1String("%2"), certificate.fingerprint);
    Credentials::setPassword(where, Password);

    SharedDictionary a, b;
    const std::optional<Error> error = openFails(a, where);
    if (!failure.isEmpty()) {
        QVERIFY(error);
        QVERIFY2(error->message().contains(failure), qPrintable(error->message()));
        QVERIFY2(error->message().contains(QString::number(server.port())),
            qPrintable(error->message()));
        return;
    }
    QVERIFY2(!error, error ? qPrintable(error->message()) : "");
    QVERIFY(!openFails(b, where));
    Recorder rb;
    b.Subscriptions(&rb).Add(QStringLiteral("/ping"));
    a.setItem(QStringLiteral("/k"), qint16(5));
    a.Notify(QStringLiteral("/ping"), qint16(9));
    QTRY_COMPARE(rb.events.size(), size_t(1));
    // Compared without waiting: the value was written before the notification by the same
    // participant, so once the notification is here the value must be too.
    QCOMPARE(b.Item(QStringLiteral("/k")), Value(qint16(5)));

    // The last writes before a close arrive, and so does the goodbye.
    {
        // The inner scope destroys the dictionary right after its 50 writes, with no fence
        // between, so anything still queued has to get through the TLS layer before the connection
        // ends.
        SharedDictionary last;
        QVERIFY(!openFails(last, where));
        for (int i = 0; i < 50; ++i)
            last.setItem(QStringLiteral("/last/%1").arg(i), qint32(i));
    }
    QTRY_COMPARE(b.Item(QStringLiteral("/last/49")), Value(qint32(49)));
    // Exactly one such line, since a and b are still open. It shows that the server saw an orderly
    // goodbye and not a broken link.
    QTRY_VERIFY([&] {
        QMutexLocker lock(&logMutex);
        return log.filter(QStringLiteral("closed its connection")).size() == 1;
    }());
    a.Close();
    b.Close();
}

void TestSecurity::tlsHidesTheTraffic()
{
    TestCertificate certificate;
    QVERIFY2(certificate.error.isEmpty(), qPrintable(certificate.error));
    DictionaryServer server;
    server.setTlsFiles(certificate.certificateFile, certificate.keyFile);
    server.listen(QHostAddress::LocalHost, 0);
    Relay relay(server.port());
    // The relay's port with the server's fingerprint: the relay only passes bytes on, so the
    // certificate the client sees is still the server's.
    const QString where = QStringLiteral("tls://127.0.0.1:%1#sha256=%2")
                              .arg(relay.port())
                              .arg(certificate.fingerprint);

    SharedDictionary writer, reader;
    QVERIFY(!openFails(writer, where, QStringLiteral("Hidden")));
    QVERIFY(!openFails(reader, where, QStringLiteral("Hidden")));
    writer.setItem(QStringLiteral("/picture/secret-key"), Value("secret-value.png"));
    // Waits until the reader has this value before the loop overwrites it, so it is certain that
    // the text searched for below did cross the relay.
    QTRY_COMPARE(reader.Item(QStringLiteral("/picture/secret-key")), Value("secret-value.png"));
    // Many writes in a row: none may take a way around the TLS layer.
    for (int i = 0; i < 200; ++i)
        writer.setItem(QStringLiteral("/picture/secret-key"), Value(QStringLiteral("v%1").arg(i)));
    QTRY_COMPARE(reader.Item(QStringLiteral("/picture/secret-key")), Value("v199"));
    writer.Close();
    reader.Close();

    const QByteArray wire = relay.clientToServer() + relay.serverToClient();
    // No readable word can prove here that the relay recorded anything, so the amount of traffic
    // has to. Otherwise an empty recording would pass the search below.
    QVERIFY(wire.size() > 1000);
    for (const char *text : { "Hidden", "secret-key", "secret-value", "/picture/" })
        QVERIFY2(!wire.contains(text), text);
}

QTEST_GUILESS_MAIN(TestSecurity)
#include "tst_security.moc"
