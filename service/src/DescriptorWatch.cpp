// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "DescriptorWatch.h"

#include "EpollDispatcher.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

namespace vosk {

// Registers one descriptor for readiness calls. The constructor picks the path for the watch's
// whole life: the thread's EpollDispatcher if it has one, else socket notifiers. Each real change
// of a flag goes through update(), which applies both flags again.
DescriptorWatch::DescriptorWatch(int fd, DescriptorHandler *handler, void *tag)
    : m_fd(fd)
    , m_handler(handler)
    , m_tag(tag)
{
#ifdef Q_OS_LINUX
    m_dispatcher = dynamic_cast<EpollDispatcher *>(QAbstractEventDispatcher::instance());
#endif
    update();
}

DescriptorWatch::~DescriptorWatch()
{
#ifdef Q_OS_LINUX
    // The notifiers need no such call: their unique_ptrs free them along with the watch.
    if (m_dispatcher)
        m_dispatcher->unwatch(m_fd, m_closed);
#endif
}

void DescriptorWatch::setReading(bool on)
{
    if (m_reading == on)
        return;
    m_reading = on;
    update();
}

void DescriptorWatch::setWriting(bool on)
{
    if (m_writing == on)
        return;
    m_writing = on;
    update();
}

void DescriptorWatch::update()
{
#ifdef Q_OS_LINUX
    if (m_dispatcher) {
        m_dispatcher->watch(m_fd, m_handler, m_tag, m_reading, m_writing);
        return;
    }
#endif
    auto follow
        = [this](std::unique_ptr<QSocketNotifier> &notifier, QSocketNotifier::Type type, bool on) {
              if (!on) {
                  if (notifier)
                      notifier->setEnabled(false);
                  return;
              }
              // Made on first use and afterwards only switched on and off, so a watch that never
              // waits to write has no write notifier.
              if (!notifier) {
                  notifier = std::make_unique<QSocketNotifier>(qintptr(m_fd), type);
                  // Copied so that the slot does not capture `this`: the handler may destroy the
                  // watch during the call.
                  DescriptorHandler *handler = m_handler;
                  void *tag = m_tag;
                  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                      [handler, tag, type] {
                          if (type == QSocketNotifier::Read)
                              handler->descriptorReadable(tag);
                          else
                              handler->descriptorWritable(tag);
                      });
              }
              notifier->setEnabled(true);
          };
    follow(m_readNotifier, QSocketNotifier::Read, m_reading);
    follow(m_writeNotifier, QSocketNotifier::Write, m_writing);
}

} // namespace vosk
