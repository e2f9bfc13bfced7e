// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "SendPool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>

namespace vosk {

namespace {

    // Sends claimed at a time: few enough that the threads finish close
    // together, enough that claiming costs nothing beside the writes.
    constexpr std::size_t ChunkSends = 8;
    // How long the caller spins for the helpers' last sends before it sleeps:
    // they are a few writes away, and a sleep and a wake-up cost more.
    constexpr int SpinRounds = 400;

    void makeSend(SendPool::Send &send)
    {
        msghdr message {};
        message.msg_iov = send.iov;
        message.msg_iovlen = std::size_t(send.iovCount);
        do {
            send.result = ::sendmsg(send.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (send.result < 0 && errno == EINTR);
        send.error = send.result < 0 ? errno : 0;
    }

    void cpuRelax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

} // namespace

SendPool::SendPool(int helpers)
{
    // Helpers take no signals: those go to the threads that wait for them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    m_threads.reserve(std::size_t(std::max(0, helpers)));
    for (int i = 0; i < helpers; ++i) {
        m_threads.emplace_back([this] { helperLoop(); });
        pthread_setname_np(m_threads.back().native_handle(), "vosk-send");
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

SendPool::~SendPool()
{
    m_stopping.store(true, std::memory_order_release);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void SendPool::sendAll(std::span<Send> sends, int helpers)
{
    const int wake = std::min(helpers, int(m_threads.size()));
    if (wake <= 0 || sends.size() <= ChunkSends) {
        for (Send &send : sends)
            makeSend(send);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_sends = sends;
        m_next = 0;
        m_done.store(0, std::memory_order_relaxed);
    }
    // A helper left parked sees the new generation at its next wake-up and
    // finds this job done or, if the caller has moved on, helps with that one.
    m_generation.fetch_add(1, std::memory_order_release);
    if (wake == int(m_threads.size())) {
        m_generation.notify_all();
    } else {
        for (int i = 0; i < wake; ++i)
            m_generation.notify_one();
    }
    work();
    const auto total = std::uint32_t(sends.size());
    std::uint32_t done = m_done.load(std::memory_order_acquire);
    for (int round = 0; done < total && round < SpinRounds; ++round) {
        cpuRelax();
        done = m_done.load(std::memory_order_acquire);
    }
    while (done < total) {
        m_done.wait(done, std::memory_order_acquire);
        done = m_done.load(std::memory_order_acquire);
    }
    // The job's sends belong to the caller again; a helper that wakes late
    // finds nothing to claim.
    std::lock_guard lock(m_mutex);
    m_sends = {};
    m_next = 0;
}

bool SendPool::claim(std::span<Send> *chunk, std::uint32_t *total)
{
    std::lock_guard lock(m_mutex);
    if (m_next >= m_sends.size())
        return false;
    const std::size_t from = m_next;
    m_next = std::min(m_sends.size(), from + ChunkSends);
    *chunk = m_sends.subspan(from, m_next - from);
    *total = std::uint32_t(m_sends.size());
    return true;
}

void SendPool::work()
{
    std::span<Send> chunk;
    std::uint32_t total = 0;
    while (claim(&chunk, &total)) {
        for (Send &send : chunk)
            makeSend(send);
        const auto made = std::uint32_t(chunk.size());
        if (m_done.fetch_add(made, std::memory_order_acq_rel) + made >= total)
            m_done.notify_one();
    }
}

void SendPool::helperLoop()
{
    std::uint32_t seen = 0;
    for (;;) {
        m_generation.wait(seen, std::memory_order_acquire);
        seen = m_generation.load(std::memory_order_acquire);
        if (m_stopping.load(std::memory_order_acquire))
            return;
        work();
    }
}

} // namespace vosk
