// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The end of a turn of the event loop: where what a participant issued in
// one turn leaves in one write.

#include "TurnEnd.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>

using vosk::TurnEnd;

class TestTurnEnd : public QObject
{
    Q_OBJECT

private slots:
    void runsOnceAfterWhatTheTurnHandled_data();
    void runsOnceAfterWhatTheTurnHandled();
};

void TestTurnEnd::runsOnceAfterWhatTheTurnHandled_data()
{
    QTest::addColumn<bool>("loopWaits");
    // An event loop that waits for events when it has none, as a program's.
    QTest::newRow("loop waits") << true;
    // Someone spinning processEvents() without ever waiting, as a test does.
    QTest::newRow("loop spun") << false;
}

void TestTurnEnd::runsOnceAfterWhatTheTurnHandled()
{
    QFETCH(bool, loopWaits);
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
    QCOMPARE(log, QStringList({ "0", "1", "2", "end", "end" }));
    QVERIFY(!end.pending());
}

QTEST_GUILESS_MAIN(TestTurnEnd)
#include "tst_turnend.moc"
