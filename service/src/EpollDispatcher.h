// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "DescriptorWatch.h"

#include <QAbstractEventDispatcher>
#include <QtGlobal>

#ifdef Q_OS_LINUX

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

struct epoll_event;

namespace vosk {

class TurnEnd;

// The event loop of the server's thread, over epoll. The dispatchers Qt
// brings hand the system the whole list of sockets at every turn of the
// loop (poll), so that a turn costs in proportion to the connections held:
// with hundreds of participants every join, leave and ping paid for all of
// them. Here a turn costs in proportion to the sockets that have something
// to say. It serves sockets, timers and posted events; nothing on this
// thread needs more.
class EpollDispatcher : public QAbstractEventDispatcher
{
public:
    EpollDispatcher();
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;
    void registerTimer(
        int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

    // Watches `fd` for `handler`, without socket notifiers (see
    // DescriptorWatch): for reading while `read`, for writing while `write`.
    // Called again, it changes what the descriptor is watched for.
    void watch(int fd, DescriptorHandler *handler, void *tag, bool read, bool write);
    // Stops watching `fd` for its handler; `closed` when it is closed
    // already, and so out of the epoll set.
    void unwatch(int fd, bool closed);

    // Runs `end` once this turn has handled its sockets, timers and posted
    // events, before the loop waits again or returns (see TurnEnd): no timer
    // to arm and disarm for it at every turn. One asked for while the ends
    // of a turn run goes at the end of the next.
    void requestTurnEnd(TurnEnd *end);
    void cancelTurnEnd(TurnEnd *end);

    // Whether the loop found nothing to do and slept before this turn's
    // events came, rather than finding them ready as a turn ended.
    bool sleptBeforeTurn() const { return m_slept; }

private:
    // The notifiers of one descriptor, and what epoll watches it for.
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        QSocketNotifier *exception = nullptr;
        // A handler's watch instead of notifiers (DescriptorWatch).
        DescriptorHandler *handler = nullptr;
        void *tag = nullptr;
        bool handlerReads = false;
        bool handlerWrites = false;
        quint32 serial = 0; // tells a descriptor's later watch from an earlier one
        quint32 events = 0;
    };
    struct Timer
    {
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject *object = nullptr;
        qint64 deadlineNs = 0;
        bool firing = false; // in its own timer event: not fired again meanwhile
    };

    void updateWatch(int fd, Watch &watch);
    void dispatchSocket(std::uint64_t data, quint32 events);
    bool dispatchToHandler(int fd, quint32 serial, bool readable, bool writable);
    bool fireTimers();
    void runTurnEnds();
    void schedule(int timerId, Timer &timer, qint64 deadlineNs);
    qint64 waitMs(bool canWait) const;
    // epoll_wait() for `timeoutMs`, or as long as waitMs() says when
    // negative; retried when interrupted by a signal.
    int waitForEvents(epoll_event *events, int timeoutMs, bool canWait = false);
    static qint64 nowNs();

    int m_epoll = -1;
    int m_wake = -1; // an eventfd: wakeUp() from any thread
    std::atomic<bool> m_woken { false }; // written to since the loop last drained it
    bool m_slept = false;
    bool m_wakeReported = false; // epoll said it is readable: drained next turn
    std::atomic<bool> m_interrupted { false };
    std::unordered_map<int, Watch> m_watches;
    quint32 m_nextSerial = 1;
    std::unordered_map<int, Timer> m_timers;
    std::set<std::pair<qint64, int>> m_deadlines; // (deadline, timer id), soonest first
    std::vector<TurnEnd *> m_turnEnds; // asked for in this turn
    std::vector<TurnEnd *> m_runningTurnEnds; // those running now; a cancelled one is null
};

} // namespace vosk

#endif
