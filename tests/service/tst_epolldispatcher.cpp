// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The server thread's event loop: posts from other threads wake it, however
// they race with its turns, and descriptors watched without notifiers call
// their handler as they become ready, and not once the watch is gone.

#include "DescriptorWatch.h"
#include "EpollDispatcher.h"
#include "ProcState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vosk::DescriptorHandler;
using vosk::DescriptorWatch;
using vosk::EpollDispatcher;

namespace {

// Counts what its watches report; a watch may be told to go as it reports.
class Handler final : public DescriptorHandler
{
public:
    void descriptorReadable(void *tag) override
    {
        ++readable;
        char buffer[64];
        while (::read(*static_cast<int *>(tag), buffer, sizeof buffer) > 0) { }
        if (dropOnRead)
            watch.reset();
    }
    void descriptorWritable(void *) override
    {
        ++writable;
        if (watch)
            watch->setWriting(false);
    }
    int readable = 0;
    int writable = 0;
    bool dropOnRead = false;
    std::unique_ptr<DescriptorWatch> watch;
};

struct SocketPair
{
    SocketPair() { QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0); }
    ~SocketPair()
    {
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int fds[2] = { -1, -1 };
};

// Quits its thread at the start of a turn once asked to, as another thread's
// quit would that landed just then.
class QuitAtTurnStart final : public EpollDispatcher
{
public:
    explicit QuitAtTurnStart(QThread *thread)
        : m_thread(thread)
    {
    }
    bool processEvents(QEventLoop::ProcessEventsFlags flags) override
    {
        if (quitNext.exchange(false))
            m_thread->quit();
        return EpollDispatcher::processEvents(flags);
    }
    std::atomic<bool> quitNext { false };

private:
    QThread *const m_thread;
};

// Whether thread `tid` of this process is asleep (here: in its loop's wait).
bool isSleeping(pid_t tid)
{
    return procState(QStringLiteral("/proc/self/task/%1/stat").arg(tid)) == 'S';
}

// Notes, at each read, whether the loop slept before it; writes to the other
// end once as it first reads, so that the next turn finds its event ready.
class SleepNoter final : public DescriptorHandler
{
public:
    explicit SleepNoter(int peerFd)
        : m_peerFd(peerFd)
    {
    }
    void descriptorReadable(void *tag) override
    {
        auto *loop = static_cast<EpollDispatcher *>(QAbstractEventDispatcher::instance());
        slept.push_back(loop->sleptBeforeTurn());
        char buffer[64];
        while (::read(*static_cast<int *>(tag), buffer, sizeof buffer) > 0) { }
        if (slept.size() == 1)
            QVERIFY(::write(m_peerFd, "again", 5) == 5);
    }
    void descriptorWritable(void *) override { }
    std::vector<bool> slept;

private:
    const int m_peerFd;
};

} // namespace

class TestEpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void postsFromOtherThreadsAllArrive_data();
    void postsFromOtherThreadsAllArrive();
    void quitBetweenTwoTurnsEndsTheLoop();
    void watchesCallTheirHandler();
    void aWatchThatWantsNothingLetsTheLoopSleep();
    void aTurnKnowsWhetherItsEventWokeTheLoop();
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

// The quit that ends a server's thread comes from its owner at any moment,
// also between two turns of its loop: after the loop checked whether to go
// on, before the dispatcher's next turn begins. The dispatcher here has that
// quit land there every time; it must keep the next turn from waiting.
void TestEpollDispatcher::quitBetweenTwoTurnsEndsTheLoop()
{
    QThread loop;
    auto *dispatcher = new QuitAtTurnStart(&loop);
    loop.setEventDispatcher(dispatcher);
    QObject receiver;
    receiver.moveToThread(&loop);
    loop.start();
    // When the quit is lost, another turn lets the thread go, and the test
    // fail rather than abort.
    const auto unstick = qScopeGuard([&] {
        QMetaObject::invokeMethod(
            &receiver, [] {}, Qt::QueuedConnection);
        loop.wait();
    });
    dispatcher->quitNext = true;
    QMetaObject::invokeMethod(
        &receiver, [] {}, Qt::QueuedConnection); // a turn
    QVERIFY2(loop.wait(5000), "the quit was lost: the loop waits for good");
}

void TestEpollDispatcher::watchesCallTheirHandler()
{
    Handler handler;
    SocketPair pair;
    int fd = pair.fds[0];
    handler.watch = std::make_unique<DescriptorWatch>(fd, &handler, &fd);

    QVERIFY(::write(pair.fds[1], "x", 1) == 1);
    QVERIFY(QTest::qWaitFor([&] { return handler.readable == 1; }));
    QCOMPARE(handler.writable, 0); // not asked for

    handler.watch->setWriting(true);
    QVERIFY(QTest::qWaitFor([&] { return handler.writable == 1; }));
    QVERIFY(!handler.watch->writing());

    handler.watch->setReading(false);
    QVERIFY(::write(pair.fds[1], "y", 1) == 1);
    QTest::qWait(50);
    QCOMPARE(handler.readable, 1);

    // A watch that goes inside its own call is not called again, and a
    // descriptor of the same number watched afresh starts clean.
    handler.watch->setReading(true);
    handler.dropOnRead = true;
    QVERIFY(QTest::qWaitFor([&] { return handler.readable == 2; }));
    QVERIFY(!handler.watch);
    QVERIFY(::write(pair.fds[1], "z", 1) == 1);
    QTest::qWait(50);
    QCOMPARE(handler.readable, 2);

    ::close(std::exchange(pair.fds[0], -1));
    SocketPair next;
    QCOMPARE(next.fds[0], fd); // the lowest free number comes back
    handler.dropOnRead = false;
    handler.watch = std::make_unique<DescriptorWatch>(fd, &handler, &fd);
    QVERIFY(::write(next.fds[1], "w", 1) == 1);
    QVERIFY(QTest::qWaitFor([&] { return handler.readable == 3; }));
    // Closed before its watch goes, as the server closes a connection.
    ::close(std::exchange(next.fds[0], -1));
    handler.watch->descriptorClosed();
    handler.watch.reset();
}

void TestEpollDispatcher::aWatchThatWantsNothingLetsTheLoopSleep()
{
    // A peer gone: epoll reports the hang-up whatever it is asked for.
    Handler handler;
    SocketPair pair;
    int fd = pair.fds[0];
    handler.watch = std::make_unique<DescriptorWatch>(fd, &handler, &fd);
    handler.watch->setReading(false);
    ::close(std::exchange(pair.fds[1], -1));
    QTest::qWait(20);
    QObject context;
    QElapsedTimer waited;
    waited.start();
    QTimer::singleShot(50, &context, [] {});
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QVERIFY2(waited.elapsed() >= 45, "the loop woke up for a watch that wants nothing");
    QCOMPARE(handler.readable, 0);
    handler.watch->setReading(true);
    QVERIFY(QTest::qWaitFor([&] { return handler.readable == 1; }));
}

void TestEpollDispatcher::aTurnKnowsWhetherItsEventWokeTheLoop()
{
    SocketPair pair;
    int fd = pair.fds[0];
    SleepNoter noter(pair.fds[1]);
    DescriptorWatch watch(fd, &noter, &fd);
    // Written once the loop sleeps; the second write is made by the first
    // read, and so is there as that turn ends.
    const pid_t loopThread = ::gettid();
    std::thread writer([&] {
        while (!isSleeping(loopThread))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)::write(pair.fds[1], "x", 1);
    });
    const auto join = qScopeGuard([&] { writer.join(); });
    // A loop that waits, as the server's does (qWaitFor() only polls).
    QEventLoop loop;
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, &loop, [&] {
        if (noter.slept.size() >= 2)
            loop.quit();
    });
    done.start(200);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    QCOMPARE(noter.slept, (std::vector<bool> { true, false }));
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
