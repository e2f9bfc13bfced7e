// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "EpollDispatcher.h"

#include "TurnEnd.h"

#ifdef Q_OS_LINUX

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <limits>
#include <vector>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vosk {

namespace {

    // The epoll data of the wake-up descriptor; a socket's holds its
    // descriptor and its watch's serial.
    constexpr std::uint64_t WakeData = std::numeric_limits<std::uint64_t>::max();
    constexpr int MaxEventsPerWait = 256;

} // namespace

EpollDispatcher::EpollDispatcher()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0)
        qFatal("the server's event loop cannot be set up: %s", strerror(errno));
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = WakeData;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

EpollDispatcher::~EpollDispatcher()
{
    ::close(m_wake);
    ::close(m_epoll);
}

qint64 EpollDispatcher::nowNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    emit awake();
    // Drained before the posted events are sent: whatever is posted from
    // here on (wakeUp() follows every post) ends the wait below at once.
    // Read only when something was written to it, which most turns of a
    // busy server are not: a read per turn would be a system call for
    // nothing.
    bool posted = false;
    if (m_woken.load() || std::exchange(m_wakeReported, false)) {
        std::uint64_t posts = 0;
        posted = ::read(m_wake, &posts, sizeof posts) > 0;
        // Cleared after the read, not before: a post that found it set, and
        // so wrote nothing, was queued before this and goes out with the
        // posted events below, while one that comes later writes again.
        m_woken.store(false);
    }
    QCoreApplication::sendPostedEvents();
    // What the posted events asked for, before the loop waits.
    runTurnEnds();

    // Taken here, not cleared as the turn begins: a quit from another thread
    // may come between the loop's check to go on and this turn, and its
    // wake-up was drained above. Cleared at the start, it would be lost, and
    // the wait below last for good.
    const bool interrupted = m_interrupted.exchange(false);
    const bool canWait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !interrupted;
    if (canWait)
        emit aboutToBlock();
    epoll_event events[MaxEventsPerWait];
    // A look first, then the wait: so the turn knows whether its events
    // were there already (a stream of them) or woke a sleeping thread.
    int ready = waitForEvents(events, 0);
    m_slept = false;
    if (ready == 0 && waitMs(canWait) != 0) {
        m_slept = true;
        ready = waitForEvents(events, -1, canWait);
    }
    if (canWait)
        emit awake();
    bool handled = posted;
    const bool sockets = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.u64 == WakeData) {
            // Drained, and the posts sent, by the next call. This also
            // catches a write that landed after that flag was taken.
            m_wakeReported = true;
            continue;
        }
        if (sockets) {
            dispatchSocket(events[i].data.u64, events[i].events);
            handled = true;
        }
    }
    if (fireTimers())
        handled = true;
    runTurnEnds();
    return handled;
}

void EpollDispatcher::requestTurnEnd(TurnEnd *end)
{
    m_turnEnds.push_back(end);
}

void EpollDispatcher::cancelTurnEnd(TurnEnd *end)
{
    std::erase(m_turnEnds, end);
    std::replace(
        m_runningTurnEnds.begin(), m_runningTurnEnds.end(), end, static_cast<TurnEnd *>(nullptr));
}

void EpollDispatcher::runTurnEnds()
{
    if (m_turnEnds.empty())
        return;
    // The two lists trade places, so that neither is allocated afresh.
    m_runningTurnEnds.swap(m_turnEnds);
    for (std::size_t i = 0; i < m_runningTurnEnds.size(); ++i) {
        if (TurnEnd *end = m_runningTurnEnds[i])
            end->run();
    }
    m_runningTurnEnds.clear();
}

int EpollDispatcher::waitForEvents(epoll_event *events, int timeoutMs, bool canWait)
{
    int ready = 0;
    do {
        const int timeout = timeoutMs < 0 ? int(waitMs(canWait)) : timeoutMs;
        ready = ::epoll_wait(m_epoll, events, MaxEventsPerWait, timeout);
    } while (ready < 0 && errno == EINTR);
    return std::max(ready, 0);
}

// How long the wait may last: until the soonest timer is due, or for good.
qint64 EpollDispatcher::waitMs(bool canWait) const
{
    // An end of a turn asked for by the last one's ends: this turn is short.
    if (!canWait || m_interrupted.load() || !m_turnEnds.empty())
        return 0;
    if (m_deadlines.empty())
        return -1;
    const qint64 left = m_deadlines.begin()->first - nowNs();
    if (left <= 0)
        return 0;
    // Rounded up: waking before the deadline would only wait again.
    return std::min<qint64>((left + 999'999) / 1'000'000, std::numeric_limits<int>::max());
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    auto [it, added] = m_watches.try_emplace(fd);
    Watch &watch = it->second;
    if (added)
        watch.serial = m_nextSerial++;
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        watch.read = notifier;
        break;
    case QSocketNotifier::Write:
        watch.write = notifier;
        break;
    case QSocketNotifier::Exception:
        watch.exception = notifier;
        break;
    }
    updateWatch(fd, watch);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return;
    Watch &watch = it->second;
    for (QSocketNotifier **slot : { &watch.read, &watch.write, &watch.exception }) {
        if (*slot == notifier)
            *slot = nullptr;
    }
    if (!watch.read && !watch.write && !watch.exception && !watch.handler) {
        // Fails harmlessly when the descriptor is closed already.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_watches.erase(it);
        return;
    }
    updateWatch(fd, watch);
}

void EpollDispatcher::watch(int fd, DescriptorHandler *handler, void *tag, bool read, bool write)
{
    auto [it, added] = m_watches.try_emplace(fd);
    Watch &watch = it->second;
    if (added)
        watch.serial = m_nextSerial++;
    watch.handler = handler;
    watch.tag = tag;
    watch.handlerReads = read;
    watch.handlerWrites = write;
    updateWatch(fd, watch);
}

void EpollDispatcher::unwatch(int fd, bool closed)
{
    const auto it = m_watches.find(fd);
    if (it == m_watches.end() || !it->second.handler)
        return;
    Watch &watch = it->second;
    watch.handler = nullptr;
    watch.tag = nullptr;
    watch.handlerReads = watch.handlerWrites = false;
    if (watch.read || watch.write || watch.exception) {
        updateWatch(fd, watch);
        return;
    }
    if (!closed)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_watches.erase(it);
}

void EpollDispatcher::updateWatch(int fd, Watch &watch)
{
    const bool reads = watch.read || watch.handlerReads;
    const bool writes = watch.write || watch.handlerWrites;
    const quint32 wanted = (reads ? quint32(EPOLLIN) : 0u) | (writes ? quint32(EPOLLOUT) : 0u)
        | (watch.exception ? quint32(EPOLLPRI) : 0u);
    if (wanted == watch.events)
        return;
    if (wanted == 0) {
        // Hang-ups and errors are reported whatever one asks for: a watch
        // that wants nothing for now leaves the set rather than waking the
        // loop at every turn.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        watch.events = 0;
        return;
    }
    epoll_event event {};
    event.events = wanted;
    event.data.u64 = (std::uint64_t(watch.serial) << 32) | std::uint32_t(fd);
    // A descriptor closed without its notifiers unregistered leaves epoll by
    // itself; its number may come back with a new socket.
    if (watch.events == 0) {
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) < 0 && errno == EEXIST)
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
    } else if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) < 0 && errno == ENOENT) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    watch.events = wanted;
}

void EpollDispatcher::dispatchSocket(std::uint64_t data, quint32 events)
{
    const int fd = int(std::uint32_t(data));
    const quint32 serial = quint32(data >> 32);
    // As poll() reports them: an error or hang-up wakes readers and writers,
    // who learn of it from the socket.
    const bool readable = events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP);
    const bool writable = events & (EPOLLOUT | EPOLLERR | EPOLLHUP);
    const bool exceptional = events & EPOLLPRI;
    if (dispatchToHandler(fd, serial, readable, writable))
        return;
    const std::pair<bool, QSocketNotifier *Watch::*> kinds[] = {
        { readable, &Watch::read },
        { writable, &Watch::write },
        { exceptional, &Watch::exception },
    };
    for (const auto &[active, member] : kinds) {
        if (!active)
            continue;
        // Looked up again each time: the last handler may have closed the
        // socket, or another may have its descriptor now.
        const auto it = m_watches.find(fd);
        if (it == m_watches.end() || it->second.serial != serial)
            return;
        QSocketNotifier *notifier = it->second.*member;
        if (!notifier)
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
    }
}

// Calls the handler watching `fd`, if one does; false if notifiers do.
bool EpollDispatcher::dispatchToHandler(int fd, quint32 serial, bool readable, bool writable)
{
    auto it = m_watches.find(fd);
    if (it == m_watches.end() || it->second.serial != serial || !it->second.handler)
        return false;
    if (readable && it->second.handlerReads) {
        it->second.handler->descriptorReadable(it->second.tag);
        // The handler may have stopped watching, or closed the descriptor
        // and seen its number come back with another.
        it = m_watches.find(fd);
        if (it == m_watches.end() || it->second.serial != serial || !it->second.handler)
            return true;
    }
    if (writable && it->second.handlerWrites)
        it->second.handler->descriptorWritable(it->second.tag);
    return true;
}

void EpollDispatcher::schedule(int timerId, Timer &timer, qint64 deadlineNs)
{
    m_deadlines.erase({ timer.deadlineNs, timerId });
    timer.deadlineNs = deadlineNs;
    m_deadlines.insert({ deadlineNs, timerId });
}

// Sends every timer that is due its event; true if there was one.
bool EpollDispatcher::fireTimers()
{
    if (m_deadlines.empty())
        return false;
    const qint64 now = nowNs();
    std::vector<int> due;
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first <= now; ++it)
        due.push_back(it->second);
    bool fired = false;
    for (const int id : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end() || it->second.firing || it->second.deadlineNs > now)
            continue;
        Timer &timer = it->second;
        // On its beat; one that fell behind starts a new one instead of
        // catching up with a burst.
        const qint64 intervalNs = timer.intervalMs * 1'000'000;
        qint64 next = timer.deadlineNs + intervalNs;
        if (next <= now)
            next = now + intervalNs;
        schedule(id, timer, next);
        timer.firing = true;
        QObject *object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        fired = true;
        // The handler may have stopped it, or started others.
        it = m_timers.find(id);
        if (it != m_timers.end())
            it->second.firing = false;
    }
    return fired;
}

void EpollDispatcher::registerTimer(
    int timerId, qint64 interval, Qt::TimerType timerType, QObject *object)
{
    Timer &timer = m_timers[timerId];
    m_deadlines.erase({ timer.deadlineNs, timerId });
    timer.intervalMs = interval;
    timer.type = timerType;
    timer.object = object;
    timer.firing = false;
    timer.deadlineNs = nowNs() + interval * 1'000'000;
    m_deadlines.insert({ timer.deadlineNs, timerId });
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    m_deadlines.erase({ it->second.deadlineNs, timerId });
    m_timers.erase(it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            m_deadlines.erase({ it->second.deadlineNs, it->first });
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const auto &[id, timer] : m_timers) {
        if (timer.object == object)
            list.append(TimerInfo(id, int(timer.intervalMs), timer.type));
    }
    return list;
}

int EpollDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return -1;
    const qint64 left = it->second.deadlineNs - nowNs();
    return left <= 0 ? 0 : int(std::min<qint64>(left / 1'000'000, std::numeric_limits<int>::max()));
}

void EpollDispatcher::wakeUp()
{
    // One write until the loop has drained it: many posts in a turn, or
    // from many threads, cost one system call.
    if (m_woken.exchange(true))
        return;
    const std::uint64_t one = 1;
    // Fails only when the counter is about to overflow: awake already.
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void EpollDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

} // namespace vosk

#endif
