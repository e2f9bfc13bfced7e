// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QBasicTimer>
#include <QObject>
#include <functional>

namespace vosk {

class EpollDispatcher;

// Runs a callback once at the end of the current turn of this thread's event
// loop: as the loop is about to wait for more events, after everything the
// turn handled. A posted event would do the same at the price of a wake-up
// of the loop (a write and a read of its wake-up descriptor, and one more
// round of the loop); this costs neither. When the loop is not about to wait
// (more events are pending, or someone spins processEvents() without
// waiting), the start of its next pass runs the callback instead: Qt's own
// dispatchers signal every pass. Under another dispatcher a zero timer does
// it, as soon as the loop sees to its timers. Under the server's own loop
// (EpollDispatcher) the loop calls it at the end of the turn itself. (A
// request made by another object's aboutToBlock slot connected after this
// one's waits for the loop's next event.)
//
// Lives in the thread whose turns it ends; request() is called from there.
class TurnEnd : public QObject
{
public:
    explicit TurnEnd(std::function<void()> callback);
    ~TurnEnd() override;

    void request();
    bool pending() const { return m_pending; }

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    friend class EpollDispatcher;
    void lookAtLoop();
    void run();

    std::function<void()> m_callback;
    QBasicTimer m_fallback;
    EpollDispatcher *m_epoll = nullptr; // the thread's loop, when it is the server's kind
    bool m_looked = false; // for the thread's loop, at the first request
    bool m_loopSignalsEveryPass = false; // so no fallback timer is needed
    bool m_pending = false;
};

} // namespace vosk
