// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The network side of one client connection, on the connection's own
// thread, so that heartbeats are answered however busy the owner thread is.
// It connects and joins through a socket object; once joined over plain TCP
// the owner thread reads and writes the descriptor itself while its event
// loop runs, and this thread only reads what the owner left, writes what the
// socket could not take at once and keeps the heartbeat. The owner and the
// network thread meet only in LinkState.

#include "Store.h"
#include "Wire.h"
#include "vosk/Error.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>
#include <sys/uio.h>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTcpSocket;
class QTimer;

namespace vosk {

class Link;

// Something the network thread hands to the owner thread, in server order.
struct Incoming
{
    enum class Kind { Message, Lost } kind = Kind::Message;
    wire::Message message;
    QString reason; // for Lost
    // For Lost: the link broke (the server went away, fell silent, the
    // network failed), so a new one may well succeed. A server that broke the
    // protocol is not tried again.
    bool retryable = false;

    // Lets go of what would hold memory once this element is stale: all but
    // a broadcast operation's small fields.
    void forgetHeavy()
    {
        using wire::MessageType;
        const MessageType t = message.type;
        if (kind != Kind::Message || t < MessageType::SetBroadcast
            || t > MessageType::NotifyBroadcast) {
            *this = Incoming();
            return;
        }
        if (message.value.type() == Value::Type::String)
            message.value = Value();
        if (t == MessageType::NotifyBroadcast) {
            for (Value &a : message.args) {
                if (a.type() == Value::Type::String)
                    a = Value();
            }
        }
    }
};

// Incomings in order, whose storage and elements outlive the batch they held:
// a batch broadcast's operations are decoded into the elements the batch
// before left behind, so that their strings and values are mostly assigned
// what they already hold (the decoder shares recent keys and identities)
// instead of being made and destroyed for every operation. Elements past
// size() are stale: whatever reuses one sets every field its kind reads.
class IncomingBatch
{
public:
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::size_t capacity() const { return m_items.capacity(); }
    Incoming &operator[](std::size_t i) { return m_items[i]; }
    const Incoming &operator[](std::size_t i) const { return m_items[i]; }

    // The next element, a Message whose fields are those of the element's
    // last use: a decoder of broadcast operations writes each field they read.
    Incoming &next()
    {
        if (m_size == m_items.size())
            m_items.emplace_back();
        Incoming &in = m_items[m_size++];
        in.kind = Incoming::Kind::Message;
        return in;
    }
    void push(Incoming &&in) { next() = std::move(in); }
    void dropLast(std::size_t count)
    {
        m_size -= count;
        m_forgotten = std::min(m_forgotten, m_size);
    }
    void truncate(std::size_t size)
    {
        m_size = std::min(m_size, size);
        m_forgotten = std::min(m_forgotten, m_size);
    }
    // Elements made ahead for the batches of a connection that is starting
    // (see PreparedElements). Those there already stay as they are.
    void prepare(std::size_t count)
    {
        if (m_items.size() < count)
            m_items.resize(count);
    }
    // When a workspace starts drawing, every replica in it meets every
    // writer's keys at once, and what the batches then grow into is fresh
    // memory, faulted in page by page on every reader at the same moment:
    // the first batches of a connection go into elements made as it starts.
    static constexpr std::size_t PreparedElements = 256;
    // Room for `count` more, grown as push_back would: batches keep coming.
    void expect(std::size_t count)
    {
        const std::size_t wanted = m_size + count;
        if (wanted > m_items.capacity())
            m_items.reserve(std::max(wanted, 2 * m_items.capacity()));
    }
    // The first `count` elements have been delivered: what they hold beyond
    // what the next operations overwrite goes now, while they are still in
    // the cache, rather than when the batch is cleared, by which time a
    // reader has slept and they have left it. The caller is done with them.
    void forgetDelivered(std::size_t count)
    {
        for (; m_forgotten < count && m_forgotten < m_size; ++m_forgotten)
            m_items[m_forgotten].forgetHeavy();
    }
    // Forgets the elements, keeping them for the batches to come; but only
    // what the next operations overwrite anyway stays held (keys, identities,
    // numbers): string values and everything of other messages go now.
    void clear()
    {
        forgetDelivered(m_size);
        m_size = 0;
        m_forgotten = 0;
    }
    // Gives the elements and their storage back.
    void release()
    {
        m_items = std::vector<Incoming>();
        m_size = 0;
        m_forgotten = 0;
    }
    void swap(IncomingBatch &other) noexcept
    {
        m_items.swap(other.m_items);
        std::swap(m_size, other.m_size);
        std::swap(m_forgotten, other.m_forgotten);
    }
    // Moves `other`'s elements behind ours; `other` is left empty.
    void append(IncomingBatch &other)
    {
        expect(other.m_size);
        for (std::size_t i = 0; i < other.m_size; ++i)
            push(std::move(other.m_items[i]));
        other.clear();
    }

private:
    std::vector<Incoming> m_items; // the first m_size are the batch
    std::size_t m_size = 0;
    std::size_t m_forgotten = 0; // of the batch, those forgetDelivered() let go of
};

struct LinkState
{
    enum class Phase { Connecting, Joining, Ready, Failed };

    LinkState() = default;
    LinkState(const LinkState &) = delete;
    LinkState &operator=(const LinkState &) = delete;
    ~LinkState();

    // Set by the owner before start, read-only afterwards.
    QString host;
    quint16 port = 0;
    QString instance;
    QString description; // "host:port", for messages
    bool tls = false;
    QByteArray pinnedSha256; // with tls: accept exactly this certificate
    QByteArray password; // UTF-8; answers the server's challenge, if it sends one
    // The replica this connection still holds, for the hello: the epoch it
    // counts in and the last seq applied (0 and 0: none, a fresh join).
    quint64 helloEpoch = 0;
    quint64 helloLastSeq = 0;

    QMutex mutex;
    QWaitCondition changed;

    // Handshake result, written by the network thread.
    Phase phase = Phase::Connecting;
    QString failure;
    Error::Kind failureKind = Error::Kind::General;
    QString identity;
    quint64 seq = 0;
    quint64 epoch = 0;
    quint64 catchUpFrom = 0; // 0: the server streams no history
    Store snapshot;
    qint64 maxKeyBytes = 0;
    qint64 maxStringValueBytes = 0;
    std::vector<QString> members; // present before this connection joined

    qint64 maxFrameBytes = 0; // the server's, from the welcome

    // Owner -> network: the operations to send, each one CBOR item as it is
    // inside a batch, back to back; the network thread makes them batch
    // frames (a lone one its own frame). One wake-up covers a whole burst.
    QByteArray outbox;
    struct OutboxBatch
    {
        qsizetype end; // in outbox
        quint32 ops;
    };
    // The batches closed because one more operation would have made the
    // frame too large; the operations after the last of them form the next.
    std::vector<OutboxBatch> outboxBatches;
    qsizetype outboxBatchStart = 0;
    quint32 outboxOps = 0; // in the batch after outboxBatches
    bool goodbye = false; // goes out after every operation queued
    bool wakePending = false;
    // Plain TCP, once joined: a duplicate of the socket's descriptor, so that
    // the owner thread can write what it queued at the end of its turn
    // itself, without waking the network thread (-1: it cannot). Closed by
    // the network thread before its socket closes, under the mutex.
    int directFd = -1;
    // The network thread's socket object holds bytes it has not written yet:
    // the owner's own writes would overtake them.
    bool socketBusy = false;
    // Whole frames the owner began to write and the system did not take all
    // of: the network thread writes them before anything else.
    QByteArray unsent;
    // The network thread is letting go: the owner writes nothing more.
    bool closing = false;
    // Writes the queued operations to directFd from the owner's thread.
    // False when the network thread must write instead (it cannot be done
    // here, or not all of it was taken). Mutex held.
    bool writeDirectLocked();
    // Writes what is unsent, the queued operations and then `after` to
    // directFd; what the socket does not take becomes `unsent`. On Broken
    // nothing was taken and the outbox is as it was. Mutex held.
    enum class Sent { All, Partly, Broken };
    Sent sendLocked(const QByteArray &after = QByteArray());
    // What is unsent, the queued operations as batch frames and then
    // `after`, as pieces to be written in order; the batch heads are made
    // into `heads`, which the pieces point into. Mutex held.
    void framesLocked(const QByteArray &after, std::vector<QByteArray> &heads,
        std::vector<iovec> &parts) const;
    // Forgets what is queued and unsent, keeping the outbox's storage. Mutex held.
    void clearOutboxLocked();

    // Plain TCP, once joined, the connection is read straight from
    // directFd by whichever thread holds readMutex: the owner's whenever its
    // event loop runs, the network thread's when the owner has not come
    // round to it for a while. Set and cleared by the network thread with
    // readMutex held; taken before `mutex` where both are.
    QMutex readMutex;
    Link *reader = nullptr;
    // Appends an operation to the outbox. Mutex held.
    template<typename Encode> void queueOpLocked(Encode &&encode)
    {
        const qsizetype start = outbox.size();
        encode(outbox);
        queuedOpLocked(start);
    }
    void queuedOpLocked(qsizetype start);

    // For a link made without anyone waiting on `changed` (a reconnect): called
    // on settledTarget's thread once the handshake has succeeded or failed.
    QObject *settledTarget = nullptr; // cleared by the owner when it lets go
    std::function<void()> settled;
    // The handshake ended (phase is Ready or Failed): wakes the waiter and
    // tells the owner. Mutex held.
    void settleLocked();

    // Network -> owner: broadcasts in order, delivered by one queued call per
    // batch. Vectors swapped whole between the two threads, so their storage
    // is reused instead of allocated per message.
    IncomingBatch inbox;
    bool deliveryScheduled = false;
    QObject *target = nullptr; // cleared by the owner when it lets go
    std::function<void()> deliver;

    bool done = false; // the network side is gone (socket closed)
    Link *link = nullptr; // touched only on the network thread
};

class Link : public QObject
{
public:
    // What the owner's thread reads at once: what it holds between reading
    // and delivering stays small enough for the caches. A reader that falls
    // behind finds a full mouthful waiting every time, and an operation of a
    // few dozen bytes is decoded into an element of several hundred, which
    // is read again when it is delivered; and the first operation of a
    // mouthful waits until the last is decoded.
    static constexpr qsizetype OwnerReadBytes = 8 * 1024;

    Link(std::shared_ptr<LinkState> state, QObject *parent);
    ~Link() override;

    void start();
    // Writes what the owner queued.
    void flush();
    // Writes what is queued, then disconnects and deletes itself.
    void finish();
    // Reads what has arrived on a connection read straight from its
    // descriptor and hands it over, the owner's thread calling it delivering
    // it itself. False once the connection is lost. LinkState::readMutex held.
    // The owner's thread reads one mouthful, and `more` says whether the
    // socket may hold more; this thread reads until it is empty.
    bool readRaw(bool byOwner, bool *more = nullptr);

private:
    void onConnected();
    void onEncrypted();
    void answerChallenge(const wire::Message &m);
    QString handshakeFailure(bool closedByServer) const;
    Error::Kind failureKind() const;
    void onReadyRead();
    void take(const char *data, qsizetype size);
    void decodeFed();
    void switchToRaw();
    void onWritable();
    void onDrain();
    void writeRawLocked(const QByteArray &frame);
    bool onOwnThread() const;
    void onSocketError();
    void onDisconnected();
    void onTick();
    void handle(wire::Message &m);
    bool follows(quint64 seq);
    void takeBatchBroadcast(const wire::Message &m);
    void write(const QByteArray &frame);
    void writeLocked(const QByteArray &bytes);
    void writeOutboxLocked();
    void onBytesWritten();
    void endDirectWritesLocked();
    QString closedReason() const;
    QString failedReason(const QString &why) const;
    void shutDownWhenWritten();
    void finishRaw();
    void fail(const QString &reason, Error::Kind kind = Error::Kind::General);
    void lose(const QString &reason, bool retryable = true);
    void push(Incoming &&in);
    void deliverBatch(bool post = true);

    std::shared_ptr<LinkState> m_state;
    QTcpSocket *m_socket = nullptr;
    QTimer *m_timer = nullptr;
    wire::FrameDecoder m_decoder;
    QElapsedTimer m_startClock;
    QElapsedTimer m_lastReceived;
    QElapsedTimer m_lastSent;
    qint64 m_heartbeatIntervalMs = 1000;
    qint64 m_heartbeatTimeoutMs = 4000;
    bool m_ready = false;
    // Read by the owner's thread too, when it reads.
    std::atomic<bool> m_finishing = false;
    bool m_shutDown = false; // our sending side is closed; waiting for the server to close
    std::atomic<bool> m_lost = false;
    bool m_failed = false;
    bool m_decoderFed = false; // the server has sent something
    // Read straight from the descriptor (see LinkState::reader); the socket
    // object is gone then.
    bool m_raw = false;
    // The owner's thread read since the last tick (readMutex held): it comes
    // round to the connection, so this thread leaves the reading to it.
    bool m_ownerRead = false;
    bool m_switchToRaw = false; // once the read that brought the snapshot's end is handled
    QSocketNotifier *m_writable = nullptr; // raw: while bytes wait to be written
    QSocketNotifier *m_draining = nullptr; // raw, finishing: reads until the server closes
    QString m_serverError;
    QString m_tlsError; // why the server's certificate was not accepted
    bool m_answeredChallenge = false;
    Store m_snapshot;
    quint64 m_lastSeq = 0;
    IncomingBatch m_batch;
    // The operations of a batch broadcast are decoded straight into m_batch;
    // those of the frame being decoded begin at m_batchOpsFrom.
    class BatchSink final : public wire::OpSink
    {
    public:
        explicit BatchSink(IncomingBatch &batch)
            : m_batch(batch)
        {
        }
        wire::Message &nextOp() override { return m_batch.next().message; }
        void dropLast(std::size_t count) override { m_batch.dropLast(count); }
        void expect(std::size_t count) override { m_batch.expect(count); }

    private:
        IncomingBatch &m_batch;
    };
    BatchSink m_batchSink { m_batch };
    std::size_t m_batchOpsFrom = 0;
};

} // namespace vosk
