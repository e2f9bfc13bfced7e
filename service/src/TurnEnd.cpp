// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "TurnEnd.h"

#include "EpollDispatcher.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimerEvent>

namespace vosk {

TurnEnd::TurnEnd(std::function<void()> callback)
    : m_callback(std::move(callback))
{
}

TurnEnd::~TurnEnd()
{
#ifdef Q_OS_LINUX
    if (m_epoll && m_pending)
        m_epoll->cancelTurnEnd(this);
#endif
    // The loop's signals are connected with this as their context: they
    // go with it.
}

void TurnEnd::request()
{
    if (m_pending)
        return;
    m_pending = true;
    // The dispatcher is made with the thread's first event loop: looked up
    // here rather than at construction.
    if (!m_looked)
        lookAtLoop();
#ifdef Q_OS_LINUX
    if (m_epoll) {
        m_epoll->requestTurnEnd(this);
        return;
    }
#endif
    if (!m_loopSignalsEveryPass)
        m_fallback.start(0, Qt::PreciseTimer, this);
}

void TurnEnd::lookAtLoop()
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread());
    m_looked = dispatcher != nullptr;
    if (!dispatcher)
        return;
#ifdef Q_OS_LINUX
    m_epoll = dynamic_cast<EpollDispatcher *>(dispatcher);
    if (m_epoll)
        return;
#endif
    auto runIfPending = [this] {
        if (m_pending)
            run();
    };
    connect(
        dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
        [this, runIfPending] {
            runIfPending();
            // Asked again from inside, as the loop is about to wait: no signal
            // comes before something wakes the loop, so the timer must.
            if (m_pending)
                m_fallback.start(0, Qt::PreciseTimer, this);
        },
        Qt::DirectConnection);
    // Qt's own dispatchers start every pass of the loop with one of these two
    // signals, whether it may wait (aboutToBlock) or not (awake), and the glib
    // one ends a pass that could wait with awake: one of them always comes
    // after the turn that asked. Then no timer need be armed and disarmed at
    // every turn, which costs a timer id taken and given back and an entry
    // in the loop's timer list each time.
    m_loopSignalsEveryPass = dispatcher->inherits("QEventDispatcherGlib")
        || dispatcher->inherits("QEventDispatcherUNIX");
    if (m_loopSignalsEveryPass)
        connect(
            dispatcher, &QAbstractEventDispatcher::awake, this, runIfPending, Qt::DirectConnection);
}

void TurnEnd::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_fallback.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    run();
}

void TurnEnd::run()
{
    m_fallback.stop();
    m_pending = false;
    // May request again: it then runs once more, at a later end of a turn
    // or from the zero timer.
    m_callback();
}

} // namespace vosk
