// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

class QSocketNotifier;

namespace vosk {

class EpollDispatcher;

// What a watched descriptor calls when it is ready; `tag` is the one given
// to its watch. A call may destroy the watch that made it.
class DescriptorHandler
{
public:
    virtual void descriptorReadable(void *tag) = 0;
    virtual void descriptorWritable(void *tag) = 0;

protected:
    ~DescriptorHandler() = default;
};

// Watches a descriptor for reading, and for writing while asked to, on the
// thread that makes it. Under the server's own event loop this is an entry
// in its epoll set and a call per event: no notifier objects to make and
// free with every connection, and no event, notification and signal
// between the loop and the handler for every read. Under any other event
// loop it uses socket notifiers.
class DescriptorWatch
{
public:
    DescriptorWatch(int fd, DescriptorHandler *handler, void *tag);
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch &) = delete;
    DescriptorWatch &operator=(const DescriptorWatch &) = delete;

    void setReading(bool on);
    void setWriting(bool on);
    bool writing() const { return m_writing; }
    // The descriptor was closed before the watch goes: a closed descriptor
    // has left the epoll set by itself.
    void descriptorClosed() { m_closed = true; }

private:
    void update();

    const int m_fd;
    DescriptorHandler *const m_handler;
    void *const m_tag;
    EpollDispatcher *m_dispatcher = nullptr;
    std::unique_ptr<QSocketNotifier> m_readNotifier; // without that dispatcher
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    bool m_reading = true;
    bool m_writing = false;
    bool m_closed = false;
};

} // namespace vosk
