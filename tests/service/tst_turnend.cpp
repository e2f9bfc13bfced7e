// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The end of a turn of the event loop: where what a participant issued in
// one turn leaves in one write, and what the server sent in one turn leaves
// in one write to each connection.

#include "EpollDispatcher.h"
#include "TurnEnd.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <utility>

using vosk::TurnEnd;

class TestTurnEnd : public QObject
{
    Q_OBJECT

private slots:
    void runsOnceAfterWhatTheTurnHandled_data();
    void runsOnceAfterWhatTheTurnHandled();
    void runsAgainWhenAskedFromItsOwnRun_data();
    void runsAgainWhenAskedFromItsOwnRun();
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

namespace {

void addLoops()
{
    QTest::addColumn<bool>("loopWaits");
    QTest::addColumn<QString>("loop");
    // Every kind of loop a participant or the server runs under: Qt's glib
    // one (a program's, by default), Qt's own Unix one, and the server's.
    for (const QString loop : { "glib", "unix", "server's" }) {
        // An event loop that waits for events when it has none, as a program's.
        QTest::addRow("%s loop waits", qPrintable(loop)) << true << loop;
        // Someone spinning processEvents() without ever waiting, as a test does.
        QTest::addRow("%s loop spun", qPrintable(loop)) << false << loop;
    }
}

// Runs `body` in a thread of its own under the event loop of kind `loop`;
// false if it did not finish.
bool runUnder(const QString &loop, const std::function<void()> &body)
{
    QString dispatcher;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        dispatcher
            = QString::fromLatin1(QAbstractEventDispatcher::instance()->metaObject()->className());
        body();
    }));
    if (loop == "server's")
        thread->setEventDispatcher(new vosk::EpollDispatcher);
    // A thread takes its kind of loop from the environment as it starts:
    // whatever the test was run with, this one says which.
    const QByteArray noGlib = qgetenv("QT_NO_GLIB");
    const QByteArray noThreadedGlib = qgetenv("QT_NO_THREADED_GLIB");
    qunsetenv("QT_NO_GLIB");
    if (loop == "unix")
        qputenv("QT_NO_THREADED_GLIB", "1");
    else
        qunsetenv("QT_NO_THREADED_GLIB");
    thread->start();
    const bool finished = thread->wait(30000);
    auto restore = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("QT_NO_GLIB", noGlib);
    restore("QT_NO_THREADED_GLIB", noThreadedGlib);
    if (loop != "server's" && !dispatcher.contains(loop, Qt::CaseInsensitive))
        qFatal("a %s loop was asked for, and %s came", qPrintable(loop), qPrintable(dispatcher));
    return finished;
}

} // namespace

void TestTurnEnd::runsOnceAfterWhatTheTurnHandled_data()
{
    addLoops();
}

void TestTurnEnd::runsOnceAfterWhatTheTurnHandled()
{
    QFETCH(bool, loopWaits);
    QFETCH(QString, loop);
    QStringList log;
    bool leftPending = true;
    QVERIFY(runUnder(loop, [&] { log = turns(loopWaits, &leftPending); }));
    QCOMPARE(log, QStringList({ "0", "1", "2", "end", "end" }));
    QVERIFY(!leftPending);
}

void TestTurnEnd::runsAgainWhenAskedFromItsOwnRun_data()
{
    addLoops();
}

// Asked for where the loop's next pass begins with aboutToBlock (by another
// object, after the loop's awake signal came to this one), it runs there,
// and asks for itself again from that run: nothing else happens to wake the
// loop, and it must still run once more.
void TestTurnEnd::runsAgainWhenAskedFromItsOwnRun()
{
    QFETCH(bool, loopWaits);
    QFETCH(QString, loop);
    int runs = 0;
    QVERIFY(runUnder(loop, [&] {
        QEventLoop events;
        TurnEnd end([&] {
            if (++runs == 1) // one more pass of the loop, for the other asker
                QMetaObject::invokeMethod(
                    &events, [] {}, Qt::QueuedConnection);
            else if (runs == 2)
                end.request();
            else
                events.quit();
        });
        // A first run, so that it watches the loop before the other asker.
        end.request();
        bool asked = false;
        QObject::connect(
            QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &events, [&] {
                if (runs == 1 && !std::exchange(asked, true))
                    end.request();
            });
        if (loopWaits) {
            events.exec();
        } else {
            while (runs < 3)
                QCoreApplication::processEvents();
        }
    }));
    QCOMPARE(runs, 3);
}

QTEST_GUILESS_MAIN(TestTurnEnd)
#include "tst_turnend.moc"
