// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The server thread's event loop: posts from other threads wake it, however
// they race with its turns.

#include "EpollDispatcher.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

using vosk::EpollDispatcher;

class TestEpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void postsFromOtherThreadsAllArrive_data();
    void postsFromOtherThreadsAllArrive();
};

void TestEpollDispatcher::postsFromOtherThreadsAllArrive_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("posts");
    QTest::addColumn<bool>("pause");
    // Each post alone, so that most find the loop asleep or about to be.
    QTest::newRow("one thread, paced") << 1 << 2000 << true;
    // Many at once, racing with the loop draining its wake-up.
    QTest::newRow("eight threads, at once") << 8 << 5000 << false;
}

void TestEpollDispatcher::postsFromOtherThreadsAllArrive()
{
    QFETCH(int, threads);
    QFETCH(int, posts);
    QFETCH(bool, pause);
    QThread loop;
    loop.setEventDispatcher(new EpollDispatcher);
    QObject receiver;
    receiver.moveToThread(&loop);
    loop.start();
    std::atomic<int> arrived { 0 };
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < posts; ++i) {
                QMetaObject::invokeMethod(
                    &receiver, [&] { ++arrived; }, Qt::QueuedConnection);
                if (pause && i % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (auto &poster : posters)
        poster.join();
    // A lost wake-up leaves the last posts waiting for good: the loop has
    // no timer that would turn it.
    QTRY_COMPARE_WITH_TIMEOUT(arrived.load(), threads * posts, 10000);
    loop.quit();
    QVERIFY(loop.wait(5000));
}

int main(int argc, char **argv)
{
    // The test's own thread turns the server's kind of loop too.
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    TestEpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_epolldispatcher.moc"
