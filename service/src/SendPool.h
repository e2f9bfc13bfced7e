// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

namespace vosk {

// Makes one turn's writes to many sockets on a few threads at once.
//
// A broadcast to hundreds of members spends nearly all of its time in the
// kernel: each write runs the receiving side's TCP work and wakes its reader.
// Made one after the other on the server's thread, the last member's copy
// waits for all the others. Spread over a few threads, that time is shared
// and the thread that owns the connections is back at its loop sooner.
//
// Only the system calls run elsewhere: what a write's result means for its
// connection (a partial write, a peer gone) is for the caller to take in, on
// its own thread, once sendAll() has returned.
class SendPool
{
public:
    struct Send
    {
        int fd = -1;
        iovec iov[3] {};
        int iovCount = 0;
        ssize_t result = 0; // what sendmsg() returned
        int error = 0; // its errno, where it returned -1
    };

    // `helpers` threads besides the caller's, started at once and parked
    // between turns.
    explicit SendPool(int helpers);
    ~SendPool();
    SendPool(const SendPool &) = delete;
    SendPool &operator=(const SendPool &) = delete;

    int helpers() const { return int(m_threads.size()); }

    static constexpr int AllHelpers = std::numeric_limits<int>::max();

    // One non-blocking sendmsg() for each of `sends`, made by this thread
    // and up to `helpers` of the helpers (fewer wake-ups for a small job);
    // returns once all of them are made.
    void sendAll(std::span<Send> sends, int helpers = AllHelpers);

private:
    void helperLoop();
    // Takes the next few sends of the current job, if any is left.
    bool claim(std::span<Send> *chunk, std::uint32_t *total);
    // Claims and makes sends until none is left.
    void work();

    std::vector<std::thread> m_threads;
    std::mutex m_mutex; // guards the job: m_sends and m_next
    std::span<Send> m_sends;
    std::size_t m_next = 0; // its first send not yet claimed
    std::atomic<std::uint32_t> m_done { 0 }; // its sends made
    // Counts the jobs: what the parked helpers wait on.
    std::atomic<std::uint32_t> m_generation { 0 };
    std::atomic<bool> m_stopping { false };
};

} // namespace vosk
