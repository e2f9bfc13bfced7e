// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The end of a turn of the event loop: where what a participant issued in
// one turn leaves in one write, and what the server sent in one turn leaves
// in one write to each connection.

#include "EpollDispatcher.h"
#include "TurnEnd.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QThread>

#include <memory>

using vosk::TurnEnd;

class TestTurnEnd : public QObject
{
    Q_OBJECT

private slots:
    void runsOnceAfterWhatTheTurnHandled_data();
    void runsOnceAfterWhatTheTurnHandled();
};

namespace {

// Three posted events ask for the end of their turn, which asks for itself
// once more: what ran, in order, and whether one was left pending.
QStringList turns(bool loopWaits, bool *leftPending)
{
    QStringList log;
    QEventLoop loop;
    int rounds = 0;
    TurnEnd end([&] {
        log << QStringLiteral("end");
        // Asked again from inside: it runs once more, later.
        if (++rounds == 1)
            end.request();
        else
            loop.quit();
    });
    for (int i = 0; i < 3; ++i)
        QMetaObject::invokeMethod(
            &loop,
            [&, i] {
                log << QString::number(i);
                end.request();
            },
            Qt::QueuedConnection);

    if (loopWaits) {
        loop.exec();
    } else {
        while (rounds < 2)
            QCoreApplication::processEvents();
    }
    *leftPending = end.pending();
    return log;
}

} // namespace

void TestTurnEnd::runsOnceAfterWhatTheTurnHandled_data()
{
    QTest::addColumn<bool>("loopWaits");
    QTest::addColumn<bool>("serversLoop");
    // An event loop that waits for events when it has none, as a program's.
    QTest::newRow("loop waits") << true << false;
    // Someone spinning processEvents() without ever waiting, as a test does.
    QTest::newRow("loop spun") << false << false;
    // The server's own loop, which ends its turns itself.
    QTest::newRow("server's loop waits") << true << true;
    QTest::newRow("server's loop spun") << false << true;
}

void TestTurnEnd::runsOnceAfterWhatTheTurnHandled()
{
    QFETCH(bool, loopWaits);
    QFETCH(bool, serversLoop);
    QStringList log;
    bool leftPending = true;
    if (!serversLoop) {
        log = turns(loopWaits, &leftPending);
    } else {
        std::unique_ptr<QThread> thread(
            QThread::create([&] { log = turns(loopWaits, &leftPending); }));
        thread->setEventDispatcher(new vosk::EpollDispatcher);
        thread->start();
        QVERIFY(thread->wait(30000));
    }
    QCOMPARE(log, QStringList({ "0", "1", "2", "end", "end" }));
    QVERIFY(!leftPending);
}

QTEST_GUILESS_MAIN(TestTurnEnd)
#include "tst_turnend.moc"
