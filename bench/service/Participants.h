#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

// The roles played in the benchmark, each on the shared dictionary (ours) and
// on the key-value peer (redis). An object lives on, and is called from, one
// thread; start() and stop() are called on that thread.

enum class Backend { Ours, Redis };

struct Target
{
    Backend backend = Backend::Ours;
    quint16 port = 0;
    QString instance; // dictionary instance; ignored by redis
    int expected = 0; // segments a subscriber waits for
};

inline qint64 nowNs()
{
    // steady_clock is CLOCK_MONOTONIC on Linux: comparable between processes.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Participant : public QObject
{
    Q_OBJECT
public:
    // Connects and subscribes; returns only when the server has the subscription.
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Answers every ping with a pong.
class Echo : public Participant
{
    Q_OBJECT
};

// Sends pings; signals every pong.
class Pinger : public Participant
{
    Q_OBJECT
public:
    virtual void ping() = 0;
Q_SIGNALS:
    void pong();
};

// Receives stroke segments: on each notification reads the segment's two keys.
class Subscriber : public Participant
{
    Q_OBJECT
Q_SIGNALS:
    // After `expected` segments: when the last one was read, and how many
    // segments read back the very values written with them.
    void finished(qint64 lastNs, qint64 ownValues);
};

// Writes stroke segments: two key writes, then one notification.
class Writer : public Participant
{
    Q_OBJECT
public:
    virtual void writeSegment(int index) = 0;
    virtual void flush() = 0;
};

std::unique_ptr<Echo> makeEcho(const Target &target);
std::unique_ptr<Pinger> makePinger(const Target &target);
std::unique_ptr<Subscriber> makeSubscriber(const Target &target);
std::unique_ptr<Writer> makeWriter(const Target &target);
