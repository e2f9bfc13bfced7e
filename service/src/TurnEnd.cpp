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
    QObject::disconnect(m_hook);
}

void TurnEnd::request()
{
    if (m_pending)
        return;
    m_pending = true;
    // The dispatcher is made with the thread's first event loop: looked up
    // here rather than at construction.
    if (!m_looked) {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread());
        m_looked = dispatcher != nullptr;
#ifdef Q_OS_LINUX
        m_epoll = dynamic_cast<EpollDispatcher *>(dispatcher);
#endif
        if (dispatcher && !m_epoll)
            m_hook = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                [this] {
                    if (m_pending)
                        run();
                },
                Qt::DirectConnection);
    }
#ifdef Q_OS_LINUX
    if (m_epoll) {
        m_epoll->requestTurnEnd(this);
        return;
    }
#endif
    m_fallback.start(0, Qt::PreciseTimer, this);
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
