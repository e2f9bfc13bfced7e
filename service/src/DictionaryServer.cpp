// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "vosk/DictionaryServer.h"

#include "Auth.h"
#include "DescriptorWatch.h"
#include "EpollDispatcher.h"
#include "Ownership.h"
#include "SendPool.h"
#include "ServerJournal.h"
#include "Store.h"
#include "Tls.h"
#include "TurnEnd.h"
#include "Wire.h"
#include "journal/BlockLog.h"
#include "journal/FileJournalStore.h"
#include "journal/InstanceState.h"
#include "journal/JournalStore.h"
#include "journal/MemoryJournalStore.h"
#include "journal/RecordCodec.h"
#include "vosk/Credentials.h"
#include "vosk/Error.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkInterface>
#include <QPointer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcServer, "vosk.server", QtWarningMsg)

namespace vosk {

namespace {

    struct Instance;
    struct Connection;
    using Connections = std::list<std::unique_ptr<Connection>>;

    // A joiner being brought up to date from the journal, between its
    // snapshot and its place among those broadcasts go to.
    struct CatchUp
    {
        quint64 snapshotSeq = 0; // the seq its snapshot stands at
        quint64 lastStreamed = 0; // the last seq its history frames hold
        // A reconnect that goes on from the last seq it applied: what it is
        // streamed must be the records as they happened, not compacted.
        bool resumed = false;
        // Open while one read of the journal lasts; the journal may have grown
        // by the time it ends, so another read follows from where it stopped.
        std::unique_ptr<journal::BlockCursor> cursor;
        journal::EncodedBlock next; // read from the cursor, not yet sent
        bool haveNext = false;
        // Its operations refused meanwhile: each goes out once the history
        // has brought it the seq it was refused at, so that it answers the
        // right operation.
        struct Refusal
        {
            quint64 seq; // the instance's when it was refused
            QByteArray frame;
        };
        // (A type of this file's own: a container of library types alone
        // would be exported from libvosk.) A list, unlike a deque, costs a
        // joiner nothing while it has none, as nearly every one has.
        std::list<Refusal> refusals;
        qint64 refusalBytes = 0; // theirs: output like any other
    };

    // One accepted TCP connection. Lives on the server thread.
    //
    // Over plain TCP the server reads and writes the descriptor itself: a
    // socket object per connection, with its buffers, notifiers, signals and
    // deferred deletion, cost a join and a leave more than everything else
    // the server does for them. Over TLS every byte passes through the
    // socket object's encryption.
    struct Connection
    {
        QTcpSocket *socket = nullptr; // TLS only
        int fd = -1; // plain TCP only, until released
        // Plain: on `fd` for reading, and for output while `queued` waits.
        std::unique_ptr<DescriptorWatch> watch;
        // Plain: what the system did not take when it was written, in order;
        // written as the descriptor becomes writable.
        std::string queued;
        bool peerGone = false; // plain: the peer closed, or the connection broke
        // Its source address and port, as the system gave them: the strings
        // are made only for the log and messages, not for every join.
        QHostAddress peerAddress;
        quint16 peerPort = 0;
        Connections::iterator self; // its place in ServerCore::m_connections
        quint64 joinedSeq = 0; // the seq of its join, once it is a member
        qint64 readChunk = 0; // TLS: the socket object's read buffer size
        bool busyReader = false; // its last read took MinReadChunkBytes or more
        wire::FrameDecoder decoder;
        Instance *instance = nullptr;
        QString identity;
        QElapsedTimer accepted;
        QElapsedTimer lastReceived;
        QElapsedTimer lastSent;
        QElapsedTimer partialSince; // valid while a frame is under way
        QElapsedTimer overSoftSince; // valid while output is above the soft limit
        qint64 snapshotAllowance = 0; // a joiner's snapshot may exceed the hard limit while it drains
        qint64 ioBytes = 0; // this connection's share of ServerCore::m_ioBytes
        // Its own frames of this loop turn, handed to the system together at
        // its end: one write per member and turn instead of one per frame. A
        // plain buffer: appending a small frame is a copy, nothing more.
        std::string out;
        // Where its part of its instance's `turnOut` begins, -1 for none:
        // broadcasts are gathered once per instance, not once per member.
        qsizetype sharedFrom = -1;
        // How much of the front of its instance's `deferred` its history
        // brought it already: the rest is what it gets when they go out.
        qsizetype deferredHad = 0;
        // What its socket holds: `queued`, or the socket object's
        // bytesToWrite() when last asked.
        qint64 queuedBytes = 0;
        qint64 ownedKeys = 0;
        qint64 ownedBytes = 0;
        QElapsedTimer lastRefusalLogged;
        int refusalsNotLogged = 0;
        bool dropping = false;
        bool flushQueued = false; // in m_toFlush, its `out` to be written at the end of the turn
        // Queued only for the copies of its own broadcasts, which confirm
        // what it shows already: written after everyone else's output.
        bool confirmOnly = false;
        // Its `out` holds its welcome and snapshot: once written, the buffer
        // goes, rather than staying as large with a member that is sent little.
        bool joinOut = false;
        bool plain = true; // not TLS: `fd`, not `socket`
        std::unique_ptr<auth::Handshake> handshake; // while a password is asked for
        std::unique_ptr<CatchUp> catchUp; // while the journal is streamed to it
        // The result of the write the send pool made for it in this turn's
        // flush, for writePlain() to take in as its own first write's.
        std::optional<std::pair<ssize_t, int>> preSent;

        Connection(qint64 maxFrameBytes, const QHostAddress &address, quint16 port)
            : peerAddress(address)
            , peerPort(port)
            , decoder(maxFrameBytes)
        {
        }
        QString peer() const
        {
            return peerAddress.toString() + QLatin1Char(':') + QString::number(peerPort);
        }
        QString name() const
        {
            return identity.isEmpty() ? peer()
                                      : identity + QLatin1String(" (") + peer() + QLatin1Char(')');
        }
    };

    // A stored value with what it costs and whom it is charged to: the
    // participant it names as its writer, or nobody (the instance's shared
    // allowance for unowned keys).
    struct Entry
    {
        Value value;
        qint64 bytes = 0;
        QString chargedTo;
    };

    struct Instance
    {
        QString name;
        KeyedStore<Entry> store;
        quint64 seq = 0;
        quint64 nextParticipant = 1;
        quint64 epoch = 0; // its journal's: which life its seqs count in
        std::vector<Connection *> members; // those broadcasts go to
        std::vector<Connection *> catchingUp; // members still streamed their history
        QHash<QString, Connection *> byIdentity; // the members, by identity, catching up or not
        // The members' identities as a welcome lists them (`members`, then
        // `catchingUp`), encoded once for all joiners: a join copies them
        // instead of visiting every member. A change other than one more at
        // the end (a leave, a catch-up that finishes out of turn) leaves them
        // stale; the next join encodes them afresh.
        QByteArray welcomeNames;
        quint64 welcomeNameCount = 0;
        bool welcomeNamesStale = false;
        // Every stored key under each identity-shaped segment it has: what a
        // leaver owned is found without a walk through the store.
        QHash<QString, std::set<QString>> keysNaming;
        qint64 storedBytes = 0;
        qint64 unownedKeys = 0;
        qint64 unownedBytes = 0;
        std::string turnOut; // this loop turn's broadcasts, written by flushWritten()
        // When its broadcasts were last written, and whether this flush holds
        // them back for the next (see holdPacedFlushes()).
        qint64 lastFlushNs = 0;
        bool flushHeld = false;
        // Broadcasts since it was last written, and whether that write
        // carried more than one: whether holding it back gathers anything.
        int broadcastsSinceFlush = 0;
        bool streaming = false;
        // The numbers its broadcasts give keys; a new member is told them.
        wire::KeyNumbering keyNumbers;
        // Joins and leaves sequenced and journaled, not yet handed to the
        // members: they go out ahead of the instance's next broadcast, or
        // when the coalescing delay runs out (see deferMembership()).
        std::string deferred;
        // The seq of each frame in `deferred` and where it ends there.
        std::vector<std::pair<quint64, qsizetype>> deferredEnds;

        // Every sequenced operation, at its seq: what joiners are brought up to date from.
        std::unique_ptr<journal::JournalStore> journal;
        // Sequenced in this turn, for the journal once the turn's output is
        // written (see appendToJournal()).
        std::vector<journal::Record> unjournaled;
        qint64 journalBytes = 0; // its share of ServerCore::m_journalBytes
        // The highest seq a compaction covered (after a restart: everything
        // loaded). A replica that stopped at or before it cannot be brought
        // up to date record by record: what it would need may be gone.
        quint64 compactedUpTo = 0;
        // After a failed compaction the next waits until the journal has
        // doubled again, rather than failing at every append.
        qint64 compactionRetryBytes = 0;
        bool journalAtCap = false;
        bool journalFailed = false; // an append failed: logged once
        bool drawnIn = false; // anything but joins and leaves was ever sequenced

        bool isMember(QStringView identity) const
        {
            // A view of the segment as a QString, without a copy: asked for
            // every identity-shaped segment of every key written.
            return byIdentity.contains(QString::fromRawData(identity.data(), identity.size()));
        }
    };

    // QSslSocket::flush() may decrypt what has arrived and emit readyRead
    // right there, inside the server's handling of another read; a TLS
    // socket writes from the event loop instead.
    void flushSocket(QTcpSocket *socket)
    {
        if (!qobject_cast<QSslSocket *>(socket))
            socket->flush();
    }

    // Whether what is written to `c` can still reach its peer.
    bool peerConnected(const Connection *c)
    {
        return c->plain ? c->fd >= 0 && !c->peerGone
                        : c->socket->state() == QAbstractSocket::ConnectedState;
    }

    // What `c`'s socket holds that the system has not taken yet.
    qint64 heldBySocket(const Connection *c)
    {
        return c->plain ? qint64(c->queued.size()) : c->socket->bytesToWrite();
    }

    // The address and port in `peer`, as a socket object would tell them;
    // false for a family that is neither IPv4 nor IPv6.
    bool addressOf(const sockaddr_storage &peer, QHostAddress &address, quint16 &port)
    {
        if (peer.ss_family == AF_INET) {
            const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
            address.setAddress(ntohl(v4.sin_addr.s_addr));
            port = ntohs(v4.sin_port);
            return true;
        }
        if (peer.ss_family == AF_INET6) {
            const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer);
            Q_IPV6ADDR bytes;
            memcpy(&bytes, &v6.sin6_addr, sizeof bytes);
            address.setAddress(bytes);
            if (v6.sin6_scope_id)
                address.setScopeId(
                    QNetworkInterface::interfaceNameFromIndex(int(v6.sin6_scope_id)));
            port = ntohs(v6.sin6_port);
            return true;
        }
        return false;
    }

    enum class DropKind { Goodbye, PeerClosed, Fault, CutOff, Shutdown };

    // The operations of a batch frame, decoded into storage that is kept from
    // frame to frame of one read: the messages themselves are used again
    // rather than made and destroyed whole for every operation. The decoder
    // writes every field an operation's type carries; ops() puts what it does
    // not carry back to its default, which is mostly there already, since a
    // writer's batches tend to repeat the same operations in the same order.
    class BatchOps final : public wire::OpSink
    {
    public:
        void clear() { m_used = 0; }
        wire::Message &nextOp() override
        {
            if (m_used == m_ops.size())
                return m_ops.emplace_back(), m_ops[m_used++];
            wire::Message &m = m_ops[m_used++];
            reset(m);
            return m;
        }
        void dropLast(std::size_t count) override { m_used -= count; }
        std::span<const wire::Message> ops()
        {
            for (std::size_t i = 0; i < m_used; ++i)
                clearUncarried(m_ops[i]);
            return { m_ops.data(), m_used };
        }

    private:
        static bool isOperation(wire::MessageType type)
        {
            using wire::MessageType;
            return type == MessageType::Set || type == MessageType::Remove
                || type == MessageType::RemoveMatching || type == MessageType::Notify;
        }
        // An operation's message takes its type, text, value, arguments and
        // retention alone; anything else that was decoded into a batch gets
        // a fresh message.
        static void reset(wire::Message &m)
        {
            if (!isOperation(m.type)) {
                m = wire::Message();
                return;
            }
            m.type = wire::MessageType::Ping; // a fresh message's
            m.seq = 0;
            if (!m.who.isNull())
                m.who = QString();
            m.retention = Retention::Transient;
        }
        // The value and arguments of a decoded operation whose type has none,
        // left from an earlier use, back to empty.
        static void clearUncarried(wire::Message &m)
        {
            using wire::MessageType;
            const bool hasValue = m.type == MessageType::Set || m.type == MessageType::Notify;
            if (!hasValue && !m.value.isEmpty())
                m.value = Value();
            if (m.type != MessageType::Notify) {
                for (Value &a : m.args) {
                    if (!a.isEmpty())
                        a = Value();
                }
            }
        }

        std::vector<wire::Message> m_ops;
        std::size_t m_used = 0;
    };

    // What checking a Set found out, so that storing it neither looks the key
    // up nor scans it again.
    struct SetTarget
    {
        KeyedStore<Entry>::iterator at; // the stored entry, when `found`
        bool found = false;
        bool owned = false; // the key names its writer: charged to it
    };

    struct PendingDrop
    {
        Connection *connection;
        QString reason;
        DropKind kind;
    };

    // How much a server socket reads from the system at once: one busy peer
    // cannot keep the loop from the others, a joiner's hello among them.
    constexpr qint64 ReadChunkBytes = 256 * 1024;
    // What the busy peers (those whose last read took MinReadChunkBytes or
    // more) may read in one turn of the loop, together, and the least one of
    // them reads at once. With hundreds writing at full speed, full chunks
    // made a turn last hundreds of milliseconds, and a joiner waits a turn
    // for each step of its join.
    constexpr qint64 TurnReadBytes = 512 * 1024;
    constexpr qint64 MinReadChunkBytes = 8 * 1024;
    // A flush that writes to at least this many members makes its writes on
    // the send pool's threads; fewer cost less than waking them.
    constexpr std::size_t ParallelSendMembers = 32;
    // ... but only a flush that holds a broadcast to a workspace at least as
    // large wakes all the helpers: every member waits for that one event, and
    // its last copy goes out as soon as the writes are shared. Broadcasts to
    // small workspaces pile up into large flushes only when the server is
    // busy, many of them a turn; there a helper's wake-up, and the writes
    // from several processors to sockets whose readers sit on others, cost
    // more than it shortens the turn unless its share is this large. With
    // 100 workspaces of 8, one of them drawing in each, waking all of them
    // took about a sixth more of the server's processor time per delivery
    // than waking one per this many writes, for a p99 of 2.0-2.5 ms against
    // 2.7-2.9 ms.
    constexpr std::size_t SendsPerHelper = 96;
    // A flush to a large workspace writes to, and wakes, every member; each
    // such write costs the server and the kernel some 15 to 20 microseconds,
    // most of it the reader's wake-up. While broadcasts come faster than
    // that, such a workspace is written at most once per 24 microseconds per
    // member (6 ms at most), and what comes in between goes out in the same
    // writes: its writes then keep less than a processor busy, however many
    // draw. A workspace quiet for as long is written at once, as a small one
    // always is, and so is one whose broadcasts come one at a time, each
    // written on its own: one participant drawing alone gains nothing by
    // waiting. The interval trades the server's processor time for latency:
    // with 254 members, 32 of them drawing, 20 microseconds (5 ms) took
    // about a sixth more of it per delivery, for a p99 a millisecond lower.
    constexpr std::size_t PacedFlushMembers = 32;
    constexpr qint64 PacedFlushNsPerMember = 24'000;
    constexpr qint64 MaxPacedFlushNs = 6'000'000;
    qint64 flushIntervalNs(std::size_t members)
    {
        if (members < PacedFlushMembers)
            return 0;
        return std::min(qint64(members) * PacedFlushNsPerMember, MaxPacedFlushNs);
    }
    // Threads besides the server's own that make those writes: a few, and
    // never more than leave a processor for the readers they wake.
    int sendPoolHelpers()
    {
        bool set = false;
        const int asked = qEnvironmentVariableIntValue("VOSK_SERVER_SEND_THREADS", &set);
        if (set)
            return std::clamp(asked, 0, 16);
        return std::clamp(int(std::thread::hardware_concurrency()) / 4, 0, 3);
    }
    // A turn's records wait for the journal in vectors of at most this many,
    // small enough for the heap to serve (see storeIfLong()).
    constexpr std::size_t MaxUnjournaledRecords = 256;
    // An unfinished frame at least this large is what gets dropped when the
    // memory budget runs out.
    constexpr qint64 LargePartialFrameBytes = 64 * 1024;
    // How long a released connection may take to hand over its last output
    // (a goodbye's answer, an error) before it is cut off; the heartbeat
    // looks, so it may be up to one of its intervals more.
    constexpr qint64 LingerMs = 2000;

    // What was sent to `c` in this turn and not yet handed to the system.
    qint64 gatheredBytes(const Connection *c)
    {
        return qint64(c->out.size())
            + (c->sharedFrom < 0 ? 0 : qint64(c->instance->turnOut.size()) - c->sharedFrom);
    }
    // ... and with what its socket object holds.
    qint64 unsentBytes(const Connection *c)
    {
        return gatheredBytes(c) + c->queuedBytes;
    }

    // Empties a turn's buffer. It is kept for the next turn while turns fill
    // it: growing it again each time costs copies and fresh pages. One that a
    // burst made much larger than this turn needed goes, so that an idle
    // connection holds little.
    void emptyBuffer(std::string &buffer)
    {
        if (buffer.capacity() > 64 * 1024 && buffer.size() < buffer.capacity() / 4)
            std::string().swap(buffer);
        else
            buffer.clear();
    }

    // How long a join or leave may wait for the instance's next broadcast
    // before it goes out on its own. A member hears of it this much later
    // at most; in return a burst of joins costs each member one write (and
    // one wake-up of its process) instead of one per join.
    constexpr int MembershipDelayMs = 50;
    // In a large workspace every hand-out is a write to every member: joins
    // and leaves wait a millisecond per member there, so that a stream of
    // joiners costs the server about a thousand of those writes a second at
    // most, however many are in, and each member a write every few joins.
    constexpr int MaxMembershipDelayMs = 200;
    int membershipDelayMs(std::size_t members)
    {
        return int(std::clamp<std::size_t>(members, MembershipDelayMs, MaxMembershipDelayMs));
    }
    // ... and how much of them an instance holds at most: beyond it they go
    // out at once. It bounds what waits here per member.
    constexpr qsizetype MaxDeferredBytes = 64 * 1024;

    // A joiner's history goes out in slices, so that nobody else waits for
    // it: at most this long and this much per turn of the loop, and only
    // while less than this waits to be sent to it.
    constexpr qint64 CatchUpSliceNs = 4'000'000;
    constexpr qint64 CatchUpSliceBytes = 1 << 20;
    constexpr qint64 CatchUpPendingBytes = 2 << 20;
    // Sequencing after a restart goes on this far beyond what the journal
    // held: a client may have applied operations that never reached the disk
    // (everything acknowledged within the last second under "everysec", and
    // under any policy what was broadcast but not yet written). Its seqs then
    // name operations this server never had; beyond the gap none can, and a
    // reconnect from inside it is brought up to date from the start.
    constexpr quint64 RestartSeqGap = quint64(1) << 32;

    // The journal's form of a sequenced request, written into a record at
    // its defaults (the batch's records are made in place, not moved there).
    void fillJournalRecord(
        journal::Record &r, const wire::Message &m, quint64 seq, const QString &who)
    {
        using journal::RecordKind;
        r.seq = seq;
        r.who = who;
        r.key = m.text;
        switch (m.type) {
        case wire::MessageType::Set:
            r.kind = RecordKind::Set;
            r.value = m.value;
            break;
        case wire::MessageType::Remove:
            r.kind = RecordKind::Remove;
            break;
        case wire::MessageType::RemoveMatching:
            r.kind = RecordKind::RemoveMatching;
            break;
        default:
            r.kind = RecordKind::Notify;
            r.value = m.value;
            r.retention = m.retention;
            for (std::size_t i = 0; i < r.args.size(); ++i) {
                if (!(r.args[i] == m.args[i]))
                    r.args[i] = m.args[i];
            }
            break;
        }
    }

    journal::Record journalRecord(const wire::Message &m, quint64 seq, const QString &who)
    {
        journal::Record r;
        fillJournalRecord(r, m, seq, who);
        return r;
    }

    // The records of `block` after `sent` up to `at`, and those after `at`,
    // each as a block of its own.
    bool splitBlock(const journal::EncodedBlock &block, quint64 sent, quint64 at,
        journal::EncodedBlock &before, journal::EncodedBlock &after, QString *error)
    {
        journal::BlockDecoder decoder;
        decoder.reset();
        journal::BlockEncoder beforeEncoder, afterEncoder;
        beforeEncoder.reset();
        afterEncoder.reset();
        before = {};
        after = {};
        const char *pos = block.bytes.constData();
        const char *end = pos + block.bytes.size();
        journal::Record r;
        for (;;) {
            switch (decoder.decode(pos, end, r)) {
            case journal::BlockDecoder::Result::End:
                return true;
            case journal::BlockDecoder::Result::Malformed:
                *error = QStringLiteral("malformed record: %1").arg(decoder.error());
                return false;
            case journal::BlockDecoder::Result::Record:
                break;
            }
            if (r.seq <= sent)
                continue;
            journal::EncodedBlock &into = r.seq <= at ? before : after;
            (r.seq <= at ? beforeEncoder : afterEncoder).encode(r, into.bytes);
            if (into.firstSeq == 0)
                into.firstSeq = r.seq;
            into.lastSeq = r.seq;
        }
    }

    QStringList toStringList(const std::vector<QString> &keys)
    {
        QStringList list;
        list.reserve(qsizetype(keys.size()));
        for (const QString &key : keys)
            list.append(key);
        return list;
    }

} // namespace

// Everything that touches sockets runs here, on the server's own thread.
class ServerCore : public QObject, private DescriptorHandler
{
public:
    explicit ServerCore(const ServerLimits &limits)
        : m_limits(limits)
    {
    }
    ~ServerCore() override { shutdown(); }

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const { return m_tcp && m_tcp->isListening() ? m_tcp->serverPort() : 0; }
    void shutdown();
    void setLogger(std::function<void(const QString &)> logger)
    {
        QMutexLocker lock(&m_loggerMutex);
        m_hasLogger = bool(logger);
        m_logger = std::move(logger);
    }
    void setPassword(const QString &password) { m_gate.setPassword(password); }
    // Only before the first listen: the listener is made then.
    bool setTls(const QSslConfiguration &configuration)
    {
        if (m_tcp)
            return false;
        m_tls = configuration;
        return true;
    }
    qint64 accountedBytes() const { return m_storedBytes + m_ioBytes + m_journalBytes; }
    int connectionCount() const { return int(m_connections.size()); }
    void setJournalFactory(JournalFactory factory) { m_journalFactory = std::move(factory); }
    bool setDataDirectory(const QString &directory, journal::FsyncPolicy fsync, QString *error);

private:
    void log(const QString &line, bool warning = false);
    // Whether a line would go anywhere: the lines of every join and leave
    // are put together only then.
    bool logs(bool warning = false) const
    {
        return m_hasLogger.load(std::memory_order_relaxed)
            || (warning ? lcServer().isWarningEnabled() : lcServer().isInfoEnabled());
    }
    void onNewConnection();
    void watchListener();
    void acceptReady();
    void admit(QTcpSocket *socket, int fd, const QHostAddress &peerAddress, quint16 peerPort);
    void turnAway(QTcpSocket *socket, const QString &reason);
    void onReadyRead(Connection *c);
    void onDisconnected(Connection *c);
    void onReadable(Connection *c);
    void onWritable(Connection *c);
    // A plain connection's descriptor, through its DescriptorWatch.
    void descriptorReadable(void *tag) override
    {
        // The listener's watch has the server itself for its tag.
        if (tag == this)
            acceptReady();
        else
            onReadable(static_cast<Connection *>(tag));
    }
    void descriptorWritable(void *tag) override { onWritable(static_cast<Connection *>(tag)); }
    void onWritten(Connection *c);
    struct Piece
    {
        const char *data;
        qsizetype size;
    };
    void writePlain(Connection *c, std::span<Piece> pieces);
    // What writeOut() hands to the system: `c`'s own frames, then its part
    // of its instance's turn.
    static void outPieces(const Connection *c, Piece (&pieces)[2])
    {
        pieces[0] = { c->out.data(), qsizetype(c->out.size()) };
        pieces[1] = { nullptr, 0 };
        if (c->sharedFrom >= 0) {
            const std::string &turn = c->instance->turnOut;
            pieces[1] = { turn.data() + c->sharedFrom, qsizetype(turn.size()) - c->sharedFrom };
        }
    }
    // The non-empty ones of `count` pieces as a write's vector; how many.
    static int gatherPieces(const Piece *pieces, std::size_t count, iovec *iov)
    {
        int used = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pieces[i].size > 0)
                iov[used++] = { const_cast<char *>(pieces[i].data), size_t(pieces[i].size) };
        }
        return used;
    }
    void writePieces(Connection *c, std::span<Piece> pieces);
    void closePlain(Connection *c, DropKind kind);
    void onHeartbeat();
    void consume(Connection *c, const QByteArray &bytes);
    void handle(Connection *c, wire::Message &m, std::span<const wire::Message> ops);
    QString helloFault(const wire::Message &hello) const;
    void join(Connection *c, const wire::Message &hello);
    void challenge(Connection *c, const wire::Message &hello);
    void authenticate(Connection *c, const wire::Message &m);
    void giveVerdict(Connection *c);
    enum class Outcome { Applied, Refused, Fault };
    Outcome perform(Connection *c, const wire::Message &m, quint64 &seq, QString &why,
        std::vector<journal::Record> *records = nullptr);
    void apply(Connection *c, const wire::Message &m);
    void applyBatch(Connection *c, std::span<const wire::Message> ops);
    QString checkLimits(const wire::Message &m) const;
    QString checkWrite(Connection *c, const wire::Message &m, SetTarget &target);
    void store(Instance *instance, Connection *writer, const QString &key, const Value &value,
        const SetTarget &target);
    void storeAs(
        Instance *instance, const QString &writer, const QString &key, const Value &value);
    void put(Instance *instance, const QString &key, const Value &value, const SetTarget &target,
        const QString &writer, Connection *connection);
    std::vector<QString> removeOwned(Instance *instance, const QString &identity);
    void leave(Instance *instance, const QString &identity, const QString &how);
    void charge(Instance *instance, KeyedStore<Entry>::iterator it, const QString &chargeTo,
        Connection *owner, const Value &value);
    void noteNaming(Instance *instance, const QString &key);
    void forgetNaming(Instance *instance, const QString &key);
    void unstore(Instance *instance, const QString &key, const Entry &entry,
        Connection *likelyOwner = nullptr);
    void refuse(Connection *c, const QString &reason);
    void send(Connection *c, const QByteArray &frame);
    void queueFlush(Connection *c, bool confirmation = false);
    void takeShared(Connection *c);
    void checkOutput(Connection *c);
    bool writeOut(Connection *c);
    void broadcast(Instance *instance, const QByteArray &frame, Connection *sender = nullptr);
    void deferMembership(Instance *instance, quint64 seq, const QByteArray &frame);
    void releaseDeferred(Instance *instance);
    void releaseAllDeferred();
    void discardDeferred(Instance *instance);
    void updateIo(Connection *c);
    void drop(Connection *c, const QString &reason, DropKind kind);
    void processDrops();
    void release(Connection *c, DropKind kind);
    void flushWritten();
    void holdPacedFlushes(qint64 now);
    void releaseHeldFlushes(qint64 now);
    bool sendInParallel();
    bool flushOne(Connection *member);
    void letWokenReadersRun();
    static const QByteArray &pingFrame();
    static const QByteArray &pongFrame();
    static const QByteArray &snapshotEndFrame();
    qint64 readChunkBytes() const;
    void setBusy(Connection *c, bool busy);
    void abortLingering(qint64 now);
    static qint64 nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static qint64 nowMs()
    {
        QElapsedTimer clock;
        clock.start();
        return clock.msecsSinceReference();
    }
    Instance *createInstance(
        const QString &name, std::unique_ptr<journal::JournalStore> store = nullptr);
    void loadInstance(std::unique_ptr<journal::FileJournalStore> store);
    void appendToJournal(Instance *instance, journal::Record record);
    void appendToJournal(Instance *instance, std::vector<journal::Record> records);
    void awaitJournal(Instance *instance);
    void storeUnjournaled(Instance *instance);
    void storeIfLong(Instance *instance);
    void storeAllUnjournaled();
    journal::JournalStore &journalOf(Instance *instance);
    void requestTurnEnd();
    void journalSizeChanged(Instance *instance);
    void compact(Instance *instance);
    void schedulePump();
    void pumpCatchUps();
    bool streamHistory(Connection *c, const QElapsedTimer &turn);
    void finishCatchUp(Connection *c);

    ServerLimits m_limits;
    auth::Gate m_gate; // outlives every connection's handshake
    std::optional<QSslConfiguration> m_tls;
    QTcpServer *m_tcp = nullptr;
    // Plain TCP: the listening descriptor, accepted from here rather than by
    // the listener object (see acceptReady()).
    std::unique_ptr<DescriptorWatch> m_listenWatch;
    int m_listenFd = -1;
    bool m_acceptPaused = false; // out of descriptors: until the next heartbeat
    bool m_acceptFailureLogged = false; // since the last connection accepted
    // Whether accepted descriptors come with the listener's TCP_NODELAY and
    // SO_KEEPALIVE, as Linux gives them: looked at on the first one.
    enum class AcceptedOptions { Unchecked, Inherited, PerConnection };
    AcceptedOptions m_acceptedOptions = AcceptedOptions::Unchecked;
    QTimer *m_heartbeat = nullptr;
    Connections m_connections;
    QHash<QHostAddress, int> m_connectionsFrom; // by source address
    std::map<QString, std::unique_ptr<Instance>> m_instances;
    std::vector<PendingDrop> m_drops;
    // Released connections whose last output is still on its way, oldest
    // first, with when they are aborted all the same.
    struct Lingering
    {
        QPointer<QTcpSocket> socket;
        qint64 untilMs;
    };
    std::deque<Lingering> m_lingering;
    bool m_processingDrops = false;
    // The connections with frames in their `out`. They are written once,
    // when the event loop has handled everything that was ready in this
    // turn (flushWritten, at the end of the turn in which the first of them
    // got a frame): a burst of reads costs each member one write, not one
    // per frame. Those of a large workspace written moments before stay in
    // it until its interval is over (see holdPacedFlushes()).
    std::vector<Connection *> m_toFlush;
    // The members of large workspaces whose flush waits (see
    // holdPacedFlushes()), and the timer that ends the wait.
    std::vector<Connection *> m_heldFlush;
    QTimer *m_heldFlushTimer = nullptr;
    bool m_heldFlushDue = false; // the timer fired: the next flush holds nothing back
    EpollDispatcher *m_loop = nullptr; // this thread's, once asked for
    // Made with the first flush that writes to many members.
    std::unique_ptr<SendPool> m_sendPool;
    // A flush's writes for the pool and, at the same index, whose each is:
    // kept from flush to flush, not allocated for each.
    std::vector<SendPool::Send> m_sends;
    std::vector<Connection *> m_sendsFor;
    // The instances with records in their `unjournaled`.
    std::vector<Instance *> m_unjournaled;
    std::unique_ptr<TurnEnd> m_flushAtTurnEnd;
    // The instances holding deferred joins and leaves, and the timer that
    // hands them out when nothing else did within membershipDelayMs().
    std::vector<Instance *> m_deferring;
    QTimer *m_deferTimer = nullptr;
    // Set while connections must not be freed (a read is handled, output is
    // written, the heartbeat walks them): a peer lost meanwhile is only
    // marked, and released after.
    bool m_handlingRead = false;
    QByteArray m_readBuffer; // what one read takes from a socket, reused
    int m_busyReaders = 0; // connections with busyReader set
    QByteArray m_snapshotFrame; // a joiner's snapshot chunk while it is written, reused
    QByteArray m_historyFrame; // the same for its history
    // The operations of the batch frame being handled, kept from read to read
    // so that their array is not grown afresh each time; a consume() inside
    // another (not expected) takes an array of its own.
    BatchOps m_batchOps;
    bool m_batchOpsInUse = false;

    qint64 m_storedBytes = 0; // every instance's keys and values
    qint64 m_ioBytes = 0; // unfinished input and unsent output of every connection
    qint64 m_journalBytes = 0; // every instance's journal

    JournalFactory m_journalFactory;
    QString m_dataDirectory; // empty: the journals are kept in memory
    std::vector<Connection *> m_catchingUp; // of every instance, in the order they joined
    std::size_t m_pumpFrom = 0; // who goes first in the next turn: each in turn
    QTimer *m_pumpTimer = nullptr;
    // A flood of connections turned away is logged once a second, not once each.
    QElapsedTimer m_lastTurnAwayLogged;
    int m_turnedAwayNotLogged = 0;

    QMutex m_loggerMutex;
    std::function<void(const QString &)> m_logger;
    std::atomic<bool> m_hasLogger { false };
};

void ServerCore::log(const QString &line, bool warning)
{
    std::function<void(const QString &)> logger;
    {
        QMutexLocker lock(&m_loggerMutex);
        logger = m_logger;
    }
    if (logger)
        logger(line);
    else if (warning)
        qCWarning(lcServer).noquote() << line;
    else
        qCInfo(lcServer).noquote() << line;
}

bool ServerCore::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (!m_tcp) {
        if (m_tls)
            m_tcp = new tls::Server(
                *m_tls, [this](const QString &line) { log(line, true); }, this);
        else
            m_tcp = new QTcpServer(this); // binds and listens; accepting is ours (watchListener())
        // A burst of joiners waits in the system's queue instead of being refused.
        m_tcp->setListenBacklogSize(511);
        m_tcp->setMaxPendingConnections(511);
        connect(m_tcp, &QTcpServer::newConnection, this, &ServerCore::onNewConnection);
        m_heartbeat = new QTimer(this);
        m_heartbeat->setInterval(std::max(20,
            std::min({ m_limits.heartbeatIntervalMs, m_limits.heartbeatTimeoutMs / 4,
                m_limits.helloTimeoutMs / 4, m_limits.frameTimeoutMs / 4 })));
        connect(m_heartbeat, &QTimer::timeout, this, &ServerCore::onHeartbeat);
    }
    if (m_tcp->isListening()) {
        m_listenWatch.reset(); // before the descriptor goes
        m_tcp->close();
    }
    if (!m_tcp->listen(address, port)) {
        *error = m_tcp->errorString();
        return false;
    }
    if (!m_tls)
        watchListener();
    m_heartbeat->start();
    log(QStringLiteral("listening on %1 port %2").arg(address.toString()).arg(m_tcp->serverPort()));
    return true;
}

void ServerCore::shutdown()
{
    // What the members of large workspaces were held back for goes first.
    if (!m_toFlush.empty()) {
        m_heldFlushDue = true;
        flushWritten();
    }
    if (m_heldFlushTimer)
        m_heldFlushTimer->stop();
    m_listenWatch.reset(); // before the descriptor goes
    if (m_tcp)
        m_tcp->close();
    if (m_heartbeat)
        m_heartbeat->stop();
    for (auto &c : m_connections) {
        if (c->plain) {
            closePlain(c.get(), DropKind::Shutdown);
            continue;
        }
        c->socket->disconnect(this);
        c->socket->abort();
        delete c->socket;
    }
    m_toFlush.clear();
    storeAllUnjournaled();
    m_deferring.clear();
    if (m_deferTimer)
        m_deferTimer->stop();
    m_connections.clear();
    m_connectionsFrom.clear();
    m_instances.clear();
    m_drops.clear();
    abortLingering(-1);
    m_catchingUp.clear();
    if (m_pumpTimer)
        m_pumpTimer->stop();
    m_storedBytes = 0;
    m_ioBytes = 0;
    m_journalBytes = 0;
}

// Over TLS: the listener makes the socket objects, which start the handshake.
void ServerCore::onNewConnection()
{
    while (QTcpSocket *socket = m_tcp->nextPendingConnection())
        admit(socket, -1, socket->peerAddress(), socket->peerPort());
}

// Over plain TCP the server accepts from the listening descriptor itself:
// the listener object's way costs a join an event, a notification and a
// call through it, a second accept that finds nothing, and a system call
// each for the peer's address, for non-blocking mode and for each socket
// option. The options are set once on the listener instead, whose accepted
// descriptors take them over.
void ServerCore::watchListener()
{
    m_tcp->pauseAccepting();
    const int listener = m_listenFd = int(m_tcp->socketDescriptor());
    const int on = 1;
    const bool set = ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0
        && ::setsockopt(listener, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    m_acceptedOptions = set ? AcceptedOptions::Unchecked : AcceptedOptions::PerConnection;
    m_acceptPaused = false;
    m_listenWatch = std::make_unique<DescriptorWatch>(
        listener, static_cast<DescriptorHandler *>(this), static_cast<void *>(this));
}

// One connection per report of the listener: the loop reports it again at
// once while more wait, and those already in are served in between. Taking
// them until none is left would cost every join of a stream one more
// accept, which finds nothing.
void ServerCore::acceptReady()
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    int fd = -1;
    do
        fd = ::accept4(
            m_listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The connection waits in the system's queue, which would be
            // reported again at every turn: the heartbeat tries again.
            if (!std::exchange(m_acceptFailureLogged, true))
                log(QStringLiteral("cannot accept a connection: %1; trying again shortly")
                        .arg(QString::fromLocal8Bit(strerror(errno))),
                    true);
            m_acceptPaused = true;
            m_listenWatch->setReading(false);
        }
        return; // otherwise gone before it was taken in, or taken by nobody yet
    }
    QHostAddress address;
    quint16 port = 0;
    if (!addressOf(peer, address, port)) {
        ::close(fd);
        return;
    }
    m_acceptFailureLogged = false;
    if (m_acceptedOptions == AcceptedOptions::Unchecked) {
        auto isOn = [fd](int level, int option) {
            int value = 0;
            socklen_t size = sizeof value;
            return ::getsockopt(fd, level, option, &value, &size) == 0 && value != 0;
        };
        m_acceptedOptions = isOn(IPPROTO_TCP, TCP_NODELAY) && isOn(SOL_SOCKET, SO_KEEPALIVE)
            ? AcceptedOptions::Inherited
            : AcceptedOptions::PerConnection;
    }
    admit(nullptr, fd, address, port);
}

// Takes in an accepted connection: `socket` over TLS, `fd` over plain TCP.
void ServerCore::admit(
    QTcpSocket *socket, int fd, const QHostAddress &peerAddress, quint16 peerPort)
{
    QString refusal;
    int *fromHere = nullptr;
    if (int(m_connections.size()) >= m_limits.maxConnections) {
        refusal = QStringLiteral("the server already holds the maximum of %1 connections")
                      .arg(m_limits.maxConnections);
    } else {
        fromHere = &m_connectionsFrom[peerAddress];
        if (*fromHere >= m_limits.maxConnectionsPerAddress)
            refusal
                = QStringLiteral("the server already holds the maximum of %1 connections from %2")
                      .arg(m_limits.maxConnectionsPerAddress)
                      .arg(peerAddress.toString());
    }
    if (!refusal.isEmpty()) {
        if (!socket) {
            // Rare: a socket object sees the refusal out.
            socket = new QTcpSocket(this);
            if (!socket->setSocketDescriptor(fd)) {
                ::close(fd);
                delete socket;
                return;
            }
        }
        turnAway(socket, refusal);
        return;
    }
    ++*fromHere;
    auto owned = std::make_unique<Connection>(m_limits.maxFrameBytes, peerAddress, peerPort);
    Connection *c = owned.get();
    c->socket = socket;
    c->fd = fd;
    c->plain = !socket;
    c->accepted.start();
    c->lastReceived = c->accepted;
    c->lastSent = c->accepted;
    m_connections.push_back(std::move(owned));
    c->self = std::prev(m_connections.end());
    if (c->plain) {
        if (m_acceptedOptions != AcceptedOptions::Inherited) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        }
        c->watch = std::make_unique<DescriptorWatch>(fd, static_cast<DescriptorHandler *>(this), c);
        // The hello is mostly there already, sent right behind the handshake:
        // read at once rather than in another turn of the loop.
        onReadable(c);
        return;
    }
    c->readChunk = readChunkBytes();
    socket->setReadBufferSize(c->readChunk);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadyRead(c); });
    connect(socket, &QTcpSocket::disconnected, this, [this, c] { onDisconnected(c); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, c] { onWritten(c); });
}

// What `c`'s socket held was taken, some or all of it.
void ServerCore::onWritten(Connection *c)
{
    c->queuedBytes = heldBySocket(c);
    const qint64 pending = unsentBytes(c);
    if (c->snapshotAllowance && pending < m_limits.maxPendingOutBytes)
        c->snapshotAllowance = 0;
    if (pending <= m_limits.softPendingOutBytes)
        c->overSoftSince.invalidate();
    updateIo(c);
    if (c->catchUp && pending < CatchUpPendingBytes)
        schedulePump();
}

void ServerCore::turnAway(QTcpSocket *socket, const QString &reason)
{
    const QString peer
        = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
    if (!m_lastTurnAwayLogged.isValid() || m_lastTurnAwayLogged.elapsed() >= 1000) {
        QString line = QStringLiteral("turned away %1: %2").arg(peer, reason);
        if (m_turnedAwayNotLogged > 0)
            line += QStringLiteral(" (and %1 more since the last such line)")
                        .arg(m_turnedAwayNotLogged);
        log(line, true);
        m_lastTurnAwayLogged.start();
        m_turnedAwayNotLogged = 0;
    } else {
        ++m_turnedAwayNotLogged;
    }
    socket->setParent(this);
    socket->write(wire::encodeError(
        QStringLiteral("The server turned the connection away: %1.").arg(reason)));
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A turned-away peer holds on to nothing here for long.
    QTimer::singleShot(1000, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
}

void ServerCore::onReadyRead(Connection *c)
{
    m_handlingRead = true;
    // Into a buffer of the server's, not a fresh array per read: the decoder
    // copies what it keeps.
    if (m_readBuffer.size() < ReadChunkBytes)
        m_readBuffer.resize(ReadChunkBytes);
    // Takes everything the socket holds: it is not told again about bytes
    // already in its buffer.
    const qint64 n = c->socket->read(m_readBuffer.data(), ReadChunkBytes);
    setBusy(c, n >= MinReadChunkBytes);
    const qint64 chunk = readChunkBytes();
    if (chunk != c->readChunk) {
        c->readChunk = chunk;
        c->socket->setReadBufferSize(chunk);
    }
    if (n > 0)
        consume(c, QByteArray::fromRawData(m_readBuffer.constData(), n));
    m_handlingRead = false;
    processDrops();
}

// The busy peers share a turn's reading between them, so that a turn stays
// short however many write at full speed, and each gets its part every turn
// (the system reports a socket with more to read at every turn).
qint64 ServerCore::readChunkBytes() const
{
    return std::clamp(
        TurnReadBytes / std::max(1, m_busyReaders), MinReadChunkBytes, ReadChunkBytes);
}

void ServerCore::setBusy(Connection *c, bool busy)
{
    if (c->busyReader == busy)
        return;
    c->busyReader = busy;
    m_busyReaders += busy ? 1 : -1;
}

// Plain TCP: what the peer sent, straight from its descriptor.
void ServerCore::onReadable(Connection *c)
{
    if (m_readBuffer.size() < ReadChunkBytes)
        m_readBuffer.resize(ReadChunkBytes);
    // What is left stays with the system, which reports the descriptor
    // again at the next turn.
    const qint64 chunk = readChunkBytes();
    ssize_t n = 0;
    do
        n = ::read(c->fd, m_readBuffer.data(), size_t(chunk));
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    setBusy(c, n >= MinReadChunkBytes);
    // Called from the event loop, and once right after the accept: either
    // way nobody else handles a connection meanwhile, but should that change,
    // the release of those dropped waits for whoever does.
    const bool wasHandling = std::exchange(m_handlingRead, true);
    if (n > 0) {
        consume(c, QByteArray::fromRawData(m_readBuffer.constData(), qsizetype(n)));
    } else {
        // Closed or broken; whatever it sent before still counted.
        c->peerGone = true;
        c->watch->setReading(false);
        drop(c, QStringLiteral("the connection was closed by the peer"), DropKind::PeerClosed);
    }
    m_handlingRead = wasHandling;
    if (!wasHandling)
        processDrops();
}

// Plain TCP: the system takes output again.
void ServerCore::onWritable(Connection *c)
{
    m_handlingRead = true; // a write that fails drops it
    writePlain(c, {});
    onWritten(c);
    m_handlingRead = false;
    processDrops();
}

// Writes what `c`'s descriptor holds back, then `pieces`, in order; what the
// system does not take now waits in `queued` for the descriptor to become
// writable. A peer that is gone gets nothing more.
void ServerCore::writePlain(Connection *c, std::span<Piece> pieces)
{
    Piece held { c->queued.data(), qsizetype(c->queued.size()) };
    auto send = [&](Piece *all, std::size_t count) {
        for (;;) {
            iovec iov[3];
            const int used = gatherPieces(all, count, iov);
            if (used == 0)
                return;
            ssize_t n = 0;
            int error = 0;
            if (c->preSent) {
                std::tie(n, error) = *std::exchange(c->preSent, std::nullopt);
            } else {
                msghdr message {};
                message.msg_iov = iov;
                message.msg_iovlen = size_t(used);
                n = ::sendmsg(c->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                error = n < 0 ? errno : 0;
            }
            if (n < 0 && error == EINTR)
                continue;
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))
                return;
            if (n <= 0) {
                c->peerGone = true;
                drop(c, QStringLiteral("the connection was closed by the peer"),
                    DropKind::PeerClosed);
                return;
            }
            qsizetype taken = qsizetype(n);
            for (std::size_t i = 0; i < count; ++i) {
                const qsizetype part = std::min(taken, all[i].size);
                all[i].data += part;
                all[i].size -= part;
                taken -= part;
            }
        }
    };
    if (!c->peerGone && c->fd >= 0) {
        Piece all[3] = { held, { nullptr, 0 }, { nullptr, 0 } };
        const std::size_t count = 1 + std::min<std::size_t>(pieces.size(), 2);
        std::copy_n(pieces.begin(), count - 1, all + 1);
        send(all, count);
        held = all[0];
        std::copy_n(all + 1, count - 1, pieces.begin());
    }
    if (c->peerGone || c->fd < 0) {
        std::string().swap(c->queued);
    } else {
        // What is left of the held bytes moves to the front, the rest after it.
        c->queued.erase(0, c->queued.size() - size_t(held.size));
        for (const Piece &piece : pieces)
            c->queued.append(piece.data, size_t(piece.size));
        if (c->queued.empty())
            emptyBuffer(c->queued);
    }
    if (c->watch)
        c->watch->setWriting(!c->queued.empty());
}

// Writes `pieces` to `c` in order: over plain TCP to its descriptor, over
// TLS to its socket object, through which every byte must pass for its
// encryption.
void ServerCore::writePieces(Connection *c, std::span<Piece> pieces)
{
    if (c->plain) {
        writePlain(c, pieces);
        return;
    }
    for (const Piece &piece : pieces) {
        if (piece.size > 0)
            c->socket->write(piece.data, piece.size);
    }
}

// Closes `c`'s descriptor as its connection is released: at once when
// nothing is left to send or it is cut off, else once a socket object has
// handed over what is left (a goodbye's answer, an error), though not
// forever.
void ServerCore::closePlain(Connection *c, DropKind kind)
{
    const int fd = std::exchange(c->fd, -1);
    if (fd < 0) {
        c->watch.reset();
    } else if (kind == DropKind::CutOff || kind == DropKind::Shutdown || c->peerGone
        || c->queued.empty()) {
        // The descriptor first: closing it takes it out of the event loop's
        // epoll set, and its watch then goes without a call of its own.
        ::close(fd);
        if (c->watch)
            c->watch->descriptorClosed();
        c->watch.reset();
    } else {
        c->watch.reset(); // the socket object below watches the descriptor instead
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
        } else {
            socket->write(c->queued.data(), qint64(c->queued.size()));
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
            if (socket->state() != QAbstractSocket::UnconnectedState)
                m_lingering.push_back({ socket, nowMs() + LingerMs });
        }
    }
    std::string().swap(c->queued);
}

void ServerCore::flushWritten()
{
    const qint64 now = nowNs();
    holdPacedFlushes(now);
    // A write that fails may report the peer gone right here: it is only
    // marked, and released after the loops.
    const bool wasHandling = std::exchange(m_handlingRead, true);
    const bool pooled = sendInParallel();
    // writeOut() adds nobody, so the list stays as it is during the loops.
    bool wrote = false;
    for (Connection *member : m_toFlush)
        if (!member->confirmOnly)
            wrote = flushOne(member) || wrote;
    if (wrote && !pooled)
        letWokenReadersRun();
    for (Connection *member : m_toFlush)
        if (member->confirmOnly)
            flushOne(member);
    // Every member with a part in a turn is in the list: all turns are done,
    // but for those of the workspaces held back.
    for (Connection *member : m_toFlush) {
        Instance *instance = member->instance;
        if (instance && !instance->flushHeld && !instance->turnOut.empty()) {
            instance->lastFlushNs = now;
            instance->streaming = instance->broadcastsSinceFlush > 1;
            instance->broadcastsSinceFlush = 0;
            emptyBuffer(instance->turnOut);
        }
    }
    m_toFlush.clear();
    releaseHeldFlushes(now);
    m_handlingRead = wasHandling;
}

// Takes the members of large workspaces that stream broadcasts and were
// written less than their interval ago out of this flush: they keep their
// part of the workspace's broadcasts for the next. One with output of its
// own (a reply, its history) is written now, its part of the broadcasts
// with it.
void ServerCore::holdPacedFlushes(qint64 now)
{
    // The timer's millisecond is the interval's end, give or take half of one.
    if (std::exchange(m_heldFlushDue, false))
        return;
    auto held = [now](const Connection *member) {
        const Instance *instance = member->instance;
        if (!instance || instance->turnOut.empty() || member->sharedFrom < 0 || !member->out.empty()
            || member->dropping)
            return false;
        const qint64 interval = flushIntervalNs(instance->members.size());
        return interval > 0 && now - instance->lastFlushNs < interval
            && (instance->streaming || instance->broadcastsSinceFlush > 1);
    };
    std::size_t kept = 0;
    for (Connection *member : m_toFlush) {
        if (held(member)) {
            member->instance->flushHeld = true;
            m_heldFlush.push_back(member);
        } else {
            m_toFlush[kept++] = member;
        }
    }
    m_toFlush.resize(kept);
}

// The held members wait in the list for the next flush, which the timer
// asks for once the first of their workspaces' intervals is over.
void ServerCore::releaseHeldFlushes(qint64 now)
{
    if (m_heldFlush.empty())
        return;
    m_toFlush.swap(m_heldFlush);
    qint64 dueNs = std::numeric_limits<qint64>::max();
    for (Connection *member : m_toFlush) {
        Instance *instance = member->instance;
        instance->flushHeld = false;
        dueNs = std::min(dueNs, instance->lastFlushNs + flushIntervalNs(instance->members.size()));
    }
    if (!m_heldFlushTimer) {
        m_heldFlushTimer = new QTimer(this);
        m_heldFlushTimer->setSingleShot(true);
        m_heldFlushTimer->setTimerType(Qt::PreciseTimer);
        connect(m_heldFlushTimer, &QTimer::timeout, this, [this] {
            m_heldFlushDue = true;
            requestTurnEnd();
        });
    }
    m_heldFlushTimer->start(int(std::max<qint64>(0, (dueNs - now + 500'000) / 1'000'000)));
}

// Each write of a flush woke a reader, and the kernel often queues that
// reader on this very processor: a socket's wake-up tells it that the writer
// is about to sleep. The reader would then wait for all this thread does
// before it sleeps: the senders' copies, the journal, the rest of the turn.
// So a turn that woke this thread from sleep yields once, after its readers'
// writes; alone on its processor, the thread goes on at once. A turn that
// found its events ready is one of a stream, where the readers are no
// longer waiting on one write each and a yield would only add switches.
// (The pool's writes wake their readers on the pool's processors.)
void ServerCore::letWokenReadersRun()
{
    if (!m_loop)
        m_loop = dynamic_cast<EpollDispatcher *>(QAbstractEventDispatcher::instance());
    if (!m_loop || m_loop->sleptBeforeTurn())
        sched_yield();
}

// Whether it wrote anything.
bool ServerCore::flushOne(Connection *member)
{
    member->flushQueued = false;
    member->confirmOnly = false;
    if (!member->dropping)
        return writeOut(member);
    Q_ASSERT(!member->preSent); // only its own write can have dropped it
    takeShared(member); // its release decides what becomes of it
    return false;
}

// A flush to many members makes their first writes on the send pool's
// threads, all at once; writeOut() then takes in each member's result as
// that of its own first write, on this thread, and goes on from there.
bool ServerCore::sendInParallel()
{
    if (m_toFlush.size() < ParallelSendMembers)
        return false;
    m_sends.clear();
    m_sendsFor.clear();
    bool wide = false;
    for (Connection *member : m_toFlush) {
        // A member whose socket still holds output writes that first, as ever.
        if (member->dropping || !member->plain || member->peerGone || member->fd < 0
            || !member->queued.empty())
            continue;
        Piece pieces[2];
        outPieces(member, pieces);
        SendPool::Send send;
        send.fd = member->fd;
        send.iovCount = gatherPieces(pieces, 2, send.iov);
        if (send.iovCount == 0)
            continue;
        m_sends.push_back(send);
        m_sendsFor.push_back(member);
        if (member->instance && member->instance->members.size() >= ParallelSendMembers)
            wide = true;
    }
    if (m_sends.size() < ParallelSendMembers)
        return false;
    const int helpers = wide ? SendPool::AllHelpers : int(m_sends.size() / SendsPerHelper);
    if (helpers == 0)
        return false;
    if (!m_sendPool)
        m_sendPool = std::make_unique<SendPool>(sendPoolHelpers());
    m_sendPool->sendAll(m_sends, helpers);
    for (std::size_t i = 0; i < m_sends.size(); ++i)
        m_sendsFor[i]->preSent = std::pair { m_sends[i].result, m_sends[i].error };
    return true;
}

void ServerCore::onDisconnected(Connection *c)
{
    if (m_handlingRead) {
        // A write to it failed while another's read is handled: that one's
        // members, this among them, are still in use. It goes after.
        drop(c, QStringLiteral("the connection was closed by the peer"), DropKind::PeerClosed);
        return;
    }
    // Whatever the peer sent before it went away still counts.
    if (c->socket->isReadable()) {
        m_handlingRead = true;
        consume(c, c->socket->readAll());
        m_handlingRead = false;
    }
    drop(c, QStringLiteral("the connection was closed by the peer"), DropKind::PeerClosed);
    processDrops();
}

void ServerCore::updateIo(Connection *c)
{
    const qint64 now = c->dropping ? 0
                                   : c->decoder.bufferedBytes() + unsentBytes(c)
            + (c->catchUp ? c->catchUp->refusalBytes : 0);
    m_ioBytes += now - c->ioBytes;
    c->ioBytes = now;
}

void ServerCore::consume(Connection *c, const QByteArray &bytes)
{
    if (c->dropping || bytes.isEmpty())
        return;
    c->lastReceived.restart();
    c->decoder.feed(bytes);
    wire::Message m;
    BatchOps ownOps;
    BatchOps &ops = m_batchOpsInUse ? ownOps : m_batchOps;
    const bool wasInUse = std::exchange(m_batchOpsInUse, true);
    bool completed = false;
    while (!c->dropping && (ops.clear(), c->decoder.next(m, &ops))) {
        completed = true;
        handle(c, m, ops.ops());
    }
    ops.clear();
    m_batchOpsInUse = wasInUse;
    if (c->dropping)
        return;
    if (c->decoder.failed()) {
        drop(c, c->decoder.error(), DropKind::Fault);
        return;
    }
    // However slowly its bytes trickle in, a frame has a deadline from its
    // first byte. What is left after a complete frame began in these bytes:
    // a peer that streams frames back to back always has one under way, but
    // never the same one for long.
    const qint64 buffered = c->decoder.bufferedBytes();
    if (buffered == 0)
        c->partialSince.invalidate();
    else if (completed || !c->partialSince.isValid())
        c->partialSince.start();
    updateIo(c);
    if (buffered >= LargePartialFrameBytes && accountedBytes() > m_limits.maxMemoryBytes)
        drop(c,
            QStringLiteral("the server's memory budget of %1 bytes is exhausted and it was "
                           "sending a frame of more than %2 bytes")
                .arg(m_limits.maxMemoryBytes)
                .arg(LargePartialFrameBytes),
            DropKind::Fault);
}

void ServerCore::handle(Connection *c, wire::Message &m, std::span<const wire::Message> ops)
{
    using wire::MessageType;
    switch (m.type) {
    case MessageType::Ping:
        send(c, pongFrame());
        return;
    case MessageType::Pong:
        return;
    case MessageType::Goodbye:
        drop(c, QStringLiteral("closed"), DropKind::Goodbye);
        return;
    case MessageType::Hello:
        if (c->instance || c->handshake)
            drop(c, QStringLiteral("a second hello on one connection"), DropKind::Fault);
        else if (const QString fault = helloFault(m); !fault.isEmpty())
            drop(c, fault, DropKind::Fault);
        else if (m_gate.enabled())
            challenge(c, m);
        else
            join(c, m);
        return;
    case MessageType::Authenticate:
        authenticate(c, m);
        return;
    case MessageType::Set:
    case MessageType::Remove:
    case MessageType::RemoveMatching:
    case MessageType::Notify:
    case MessageType::Batch:
        if (!c->instance)
            drop(c,
                c->handshake ? QStringLiteral("an operation before authentication")
                             : QStringLiteral("an operation before hello"),
                DropKind::Fault);
        else if (m.type == MessageType::Batch)
            applyBatch(c, ops);
        else
            apply(c, m);
        return;
    default:
        drop(c, QStringLiteral("message type %1 is not one a client sends").arg(int(m.type)),
            DropKind::Fault);
    }
}

QString ServerCore::helloFault(const wire::Message &hello) const
{
    if (hello.version != wire::ProtocolVersion)
        return QStringLiteral("unsupported protocol version %1 (this server speaks %2)")
            .arg(hello.version)
            .arg(wire::ProtocolVersion);
    if (exceedsUtf8(hello.text, m_limits.maxNameBytes))
        return QStringLiteral("the instance name is longer than %1 bytes")
            .arg(m_limits.maxNameBytes);
    return QString();
}

void ServerCore::challenge(Connection *c, const wire::Message &hello)
{
    c->handshake = m_gate.challenge(hello);
    send(c, wire::encodeChallenge(c->handshake->nonce));
}

void ServerCore::authenticate(Connection *c, const wire::Message &m)
{
    auth::Handshake *handshake = c->handshake.get();
    if (!handshake || handshake->answered) {
        drop(c, QStringLiteral("an authenticate that answers no challenge"), DropKind::Fault);
        return;
    }
    const std::optional<qint64> delayMs = m_gate.check(*handshake, c->peerAddress, m.bytes);
    if (!delayMs) {
        drop(c, QStringLiteral("too many password attempts from this address are waiting"),
            DropKind::Fault);
        return;
    }
    if (*delayMs == 0) {
        giveVerdict(c);
        return;
    }
    // Held back on a timer of the connection's own, which goes with it.
    handshake->verdictTimer = std::make_unique<QTimer>();
    handshake->verdictTimer->setSingleShot(true);
    handshake->verdictTimer->setTimerType(Qt::PreciseTimer); // never sooner than promised
    connect(handshake->verdictTimer.get(), &QTimer::timeout, this, [this, c] {
        m_handlingRead = true;
        giveVerdict(c);
        m_handlingRead = false;
        processDrops();
    });
    handshake->verdictTimer->start(int(*delayMs));
}

void ServerCore::giveVerdict(Connection *c)
{
    if (c->dropping)
        return;
    if (c->handshake->verdictTimer)
        c->handshake->verdictTimer.release()->deleteLater(); // we may be in its timeout
    const bool admitted = c->handshake->correct;
    const wire::Message hello = std::move(c->handshake->hello);
    c->handshake.reset();
    if (admitted)
        join(c, hello);
    else
        drop(c, QStringLiteral("wrong password"), DropKind::Fault);
}

Instance *ServerCore::createInstance(
    const QString &name, std::unique_ptr<journal::JournalStore> store)
{
    auto instance = std::make_unique<Instance>();
    instance->name = name;
    instance->journal = std::move(store);
    if (!instance->journal && m_journalFactory)
        instance->journal = m_journalFactory(name);
    if (!instance->journal)
        instance->journal = std::make_unique<journal::MemoryJournalStore>();
    journal::JournalStore *journal = instance->journal.get();
    // 63 bits, never 0 (which a hello sends for "none"); a file keeps it
    // across restarts.
    instance->epoch = journal->epoch();
    journal->setSizeCap(m_limits.maxJournalBytes);
    // Lines may come from a thread of the store; log() may be called there.
    journal->setLogger([this, name](const QString &line) {
        log(QStringLiteral("the journal of \"%1\": %2").arg(name, line), true);
    });
    // A compaction finishes on a thread of the store and waits for a poll()
    // on this one, which a quiet workspace would never make. The store may
    // be gone by the time the call arrives (its instance erased), and
    // another may have its name: only the instance's own store is polled.
    journal->setWakeup([this, name, journal] {
        QMetaObject::invokeMethod(
            this,
            [this, name, journal] {
                const auto found = m_instances.find(name);
                if (found == m_instances.end() || found->second->journal.get() != journal)
                    return;
                journal->poll();
                journalSizeChanged(found->second.get());
            },
            Qt::QueuedConnection);
    });
    Instance *created = instance.get();
    m_instances.emplace(name, std::move(instance));
    journalSizeChanged(created);
    return created;
}

void ServerCore::join(Connection *c, const wire::Message &hello)
{
    auto found = m_instances.find(hello.text);
    if (found == m_instances.end() && int(m_instances.size()) >= m_limits.maxInstances) {
        drop(c,
            QStringLiteral("the server already hosts the maximum of %1 instances")
                .arg(m_limits.maxInstances),
            DropKind::Fault);
        return;
    }
    Instance *instance
        = found == m_instances.end() ? createInstance(hello.text) : found->second.get();
    // The snapshot is output like any other: it must fit into what is left.
    if (instance->storedBytes > 0
        && accountedBytes() + instance->storedBytes > m_limits.maxMemoryBytes) {
        drop(c,
            QStringLiteral("the server's memory budget of %1 bytes leaves no room for the "
                           "snapshot of \"%2\"")
                .arg(m_limits.maxMemoryBytes)
                .arg(instance->name),
            DropKind::Fault);
        return;
    }
    // The random part keeps a restarted server from handing out an identity
    // whose keys may still linger with its old owner's peers.
    // "u<n>-<four hex digits>", put together by hand in one piece:
    // formatting passes, and the strings they make, cost more than the rest
    // of it.
    const quint32 random = QRandomGenerator::global()->bounded(0x10000);
    const char16_t *digits = u"0123456789abcdef";
    char16_t text[1 + 20 + 1 + 4];
    qsizetype length = 0;
    text[length++] = u'u';
    char16_t decimal[20];
    int places = 0;
    for (quint64 n = instance->nextParticipant++; places == 0 || n > 0; n /= 10)
        decimal[places++] = char16_t(u'0' + n % 10);
    while (places > 0)
        text[length++] = decimal[--places];
    text[length++] = u'-';
    for (const int shift : { 12, 8, 4, 0 })
        text[length++] = digits[(random >> shift) & 0xf];
    c->identity = QString(reinterpret_cast<const QChar *>(text), length);
    c->instance = instance;

    // Welcome, snapshot and end go out back to back, before any broadcast, so
    // the client's replica starts exactly at `seq`.
    qint64 written = 0;
    auto sendCounted = [&](const QByteArray &frame) {
        written += frame.size();
        c->snapshotAllowance = written;
        send(c, frame);
    };
    wire::Message welcome;
    welcome.who = c->identity;
    welcome.seq = instance->seq;
    welcome.heartbeatIntervalMs = m_limits.heartbeatIntervalMs;
    welcome.heartbeatTimeoutMs = m_limits.heartbeatTimeoutMs;
    welcome.maxFrameBytes = m_limits.maxFrameBytes;
    welcome.maxKeyBytes = m_limits.maxKeyBytes;
    welcome.maxStringValueBytes = m_limits.maxStringValueBytes;
    welcome.maxOwnedKeys = m_limits.maxOwnedKeys;
    welcome.maxOwnedBytes = m_limits.maxOwnedBytes;
    if (instance->welcomeNamesStale) {
        instance->welcomeNames.resize(0);
        // In the order they joined, as a program places them: those still
        // catching up among the others.
        std::vector<const Connection *> present(instance->members.begin(), instance->members.end());
        present.insert(present.end(), instance->catchingUp.begin(), instance->catchingUp.end());
        std::sort(present.begin(), present.end(),
            [](const Connection *a, const Connection *b) { return a->joinedSeq < b->joinedSeq; });
        for (const Connection *member : present)
            wire::appendNameItem(instance->welcomeNames, member->identity);
        instance->welcomeNameCount = present.size();
        instance->welcomeNamesStale = false;
    }
    welcome.epoch = instance->epoch;
    // A replica of this life of the instance goes on from where it stopped;
    // any other is history the client no longer relates to ours. So is one
    // that stopped where the journal is compacted: the records it misses
    // may be gone (a remove of a key whose set was dropped, say), and only
    // the whole history and the snapshot bring it up to date.
    const bool resumes = hello.epoch == instance->epoch && hello.seq <= instance->seq
        && hello.seq > instance->compactedUpTo;
    welcome.catchUpFrom = resumes ? hello.seq + 1 : 1;
    const QByteArray welcomeFrame
        = wire::encodeWelcome(welcome, instance->welcomeNames, instance->welcomeNameCount);
    // Room for the snapshot too, which follows at once, and for the first
    // slice of history when it follows at once as well (see below): grown
    // once, not chunk by chunk. A small size is rounded up, so that the
    // buffer an earlier joiner gave back fits the next one, whose welcome
    // and history are a little longer.
    const qint64 history
        = m_catchingUp.empty() ? std::min(journalOf(instance).byteSize(), CatchUpSliceBytes) : 0;
    const std::size_t joinBytes
        = c->out.size() + size_t(welcomeFrame.size() + instance->storedBytes + history) + 64;
    c->out.reserve(joinBytes < (1u << 20) ? std::bit_ceil(joinBytes) : joinBytes);
    c->joinOut = true;
    sendCounted(welcomeFrame);
    // Each chunk is encoded from the store itself, into a buffer kept from
    // join to join: first how many entries it takes, then those entries.
    const qsizetype chunkBudget = std::max<qint64>(1024, m_limits.maxFrameBytes / 2);
    for (auto from = instance->store.begin(); from != instance->store.end();) {
        auto to = from;
        quint64 entries = 0;
        qsizetype chunkSize = 0;
        qsizetype size = wire::approximateSize(to->first, to->second.value);
        do {
            chunkSize += size;
            ++entries;
            if (++to == instance->store.end())
                break;
            size = wire::approximateSize(to->first, to->second.value);
        } while (chunkSize + size <= chunkBudget);
        wire::beginSnapshotChunk(m_snapshotFrame, entries);
        for (; from != to; ++from)
            wire::appendSnapshotEntry(m_snapshotFrame, from->first, from->second.value);
        wire::finishSnapshotChunk(m_snapshotFrame);
        sendCounted(m_snapshotFrame);
        if (c->dropping)
            break;
    }
    // Kept for the next joiner, unless a large snapshot made it large.
    if (m_snapshotFrame.capacity() > 256 * 1024)
        m_snapshotFrame = QByteArray();
    sendCounted(snapshotEndFrame());
    if (c->dropping)
        return;

    // A member from here on, for ownership and for later joiners; broadcasts
    // reach it only once its history has caught up with them.
    c->catchUp = std::make_unique<CatchUp>();
    c->catchUp->snapshotSeq = instance->seq;
    c->catchUp->lastStreamed = welcome.catchUpFrom - 1;
    c->catchUp->resumed = welcome.catchUpFrom > 1;
    instance->catchingUp.push_back(c);
    wire::appendNameItem(instance->welcomeNames, c->identity);
    ++instance->welcomeNameCount;
    m_catchingUp.push_back(c);
    instance->byIdentity.insert(c->identity, c);
    if (logs())
        log(QStringLiteral("%1 joined \"%2\" as %3").arg(c->peer(), instance->name, c->identity));
    const quint64 seq = ++instance->seq;
    c->joinedSeq = seq;
    deferMembership(instance, seq, wire::encodeJoined(seq, c->identity));
    appendToJournal(instance, journal::Record::joined(seq, c->identity));
    // A joiner that is the only one catching up gets the first slice of its
    // history at once, in the same write as its welcome: one write to it
    // and one wake-up of its process per join, not two. Several take turns.
    if (m_catchingUp.size() == 1) {
        QElapsedTimer turn;
        turn.start();
        if (streamHistory(c, turn))
            return;
    }
    schedulePump();
}

void ServerCore::appendToJournal(Instance *instance, journal::Record record)
{
    awaitJournal(instance);
    instance->unjournaled.push_back(std::move(record));
    storeIfLong(instance);
}

// The records of a turn go to the journal after the turn's output has been
// written: a broadcast does not wait for its record to be encoded, and a busy
// turn makes one append per instance (or per 256 records, see storeIfLong()).
// Whatever reads the journal goes through journalOf(), which stores them
// first.
void ServerCore::appendToJournal(Instance *instance, std::vector<journal::Record> records)
{
    awaitJournal(instance);
    if (instance->unjournaled.empty())
        instance->unjournaled = std::move(records);
    else
        std::move(records.begin(), records.end(), std::back_inserter(instance->unjournaled));
    storeIfLong(instance);
}

// A turn that reads a peer's backlog at once holds thousands of records. In
// one vector they would take a fresh mapping of memory each turn, faulted in
// page by page as it grows, and handed back when the journal is done with it:
// half the server's time under a full-speed writer. In pieces of this
// many they fit the heap, whose freed blocks the next piece takes again.
void ServerCore::storeIfLong(Instance *instance)
{
    if (instance->unjournaled.size() >= MaxUnjournaledRecords)
        storeUnjournaled(instance);
}

// Notes `instance` for storeAllUnjournaled() before its first record of a turn.
void ServerCore::awaitJournal(Instance *instance)
{
    if (!instance->unjournaled.empty())
        return;
    m_unjournaled.push_back(instance);
    requestTurnEnd();
}

journal::JournalStore &ServerCore::journalOf(Instance *instance)
{
    storeUnjournaled(instance);
    return *instance->journal;
}

void ServerCore::storeAllUnjournaled()
{
    // storeUnjournaled() adds nobody: compactions it starts append nothing here.
    for (Instance *instance : m_unjournaled)
        storeUnjournaled(instance);
    m_unjournaled.clear();
}

void ServerCore::storeUnjournaled(Instance *instance)
{
    if (instance->unjournaled.empty())
        return;
    const journal::AppendResult result
        = instance->journal->append(std::exchange(instance->unjournaled, {}));
    if (!result.stored() && !instance->journalFailed) {
        // Joiners still get the snapshot; what the journal misses they miss.
        instance->journalFailed = true;
        log(QStringLiteral("the journal of \"%1\" failed: %2; joiners may miss what happened "
                           "since")
                .arg(instance->name, result.message),
            true);
    }
    journalSizeChanged(instance);
}

void ServerCore::journalSizeChanged(Instance *instance)
{
    // The budget counts what the store holds in memory (all of it for the
    // memory store; for a file, what waits for the disk and its index); the
    // cap counts the whole journal.
    const qint64 held = instance->journal->memoryBytes();
    m_journalBytes += held - instance->journalBytes;
    instance->journalBytes = held;
    const qint64 bytes = instance->journal->byteSize();
    const qint64 cap = m_limits.maxJournalBytes;
    const bool atCap = cap > 0 && bytes >= cap;
    if (atCap != instance->journalAtCap) {
        instance->journalAtCap = atCap;
        if (atCap)
            log(QStringLiteral("the journal of \"%1\" reached its size cap of %2 bytes: new "
                               "strokes are no longer kept for joiners")
                    .arg(instance->name)
                    .arg(cap),
                true);
        else
            log(QStringLiteral("the journal of \"%1\" is below its size cap of %2 bytes again: "
                               "new strokes are kept for joiners again")
                    .arg(instance->name)
                    .arg(cap));
    }
    if (instance->journal->wantsCompaction() && bytes >= instance->compactionRetryBytes)
        compact(instance);
}

void ServerCore::compact(Instance *instance)
{
    // What a joiner still to be streamed its history gets after its snapshot
    // must stay as it happened: it is delivered as the broadcasts were.
    // A reconnect that goes on from its last seq must get the records it
    // has not had as they happened: no further than what it was streamed.
    quint64 upTo = instance->journal->lastSeq();
    for (const Connection *c : instance->catchingUp)
        upTo = std::min(
            upTo, c->catchUp->resumed ? c->catchUp->lastStreamed : c->catchUp->snapshotSeq);
    if (upTo == 0)
        return;
    const QString name = instance->name;
    const journal::JournalStore *journal = instance->journal.get();
    const qint64 before = journal->byteSize();
    // The store may finish on a thread of its own: the outcome is taken in
    // on the server's, and only if the instance and its store are still there.
    instance->journal->compact(upTo, [this, name, journal, upTo, before](bool ok) {
        QMetaObject::invokeMethod(
            this,
            [this, name, journal, upTo, before, ok] {
                const auto found = m_instances.find(name);
                if (found == m_instances.end() || found->second->journal.get() != journal)
                    return;
                Instance *instance = found->second.get();
                if (ok) {
                    instance->compactedUpTo = std::max(instance->compactedUpTo, upTo);
                    instance->compactionRetryBytes = 0;
                    log(QStringLiteral("compacted the journal of \"%1\" up to seq %2: %3 bytes "
                                       "before, %4 now")
                            .arg(name)
                            .arg(upTo)
                            .arg(before)
                            .arg(journal->byteSize()));
                } else {
                    log(QStringLiteral("the journal of \"%1\" could not be compacted").arg(name),
                        true);
                    instance->compactionRetryBytes = 2 * journal->byteSize();
                }
                journalSizeChanged(instance);
            },
            Qt::QueuedConnection);
    });
}

void ServerCore::schedulePump()
{
    if (!m_pumpTimer) {
        m_pumpTimer = new QTimer(this);
        m_pumpTimer->setSingleShot(true);
        m_pumpTimer->setInterval(0);
        connect(m_pumpTimer, &QTimer::timeout, this, &ServerCore::pumpCatchUps);
    }
    if (!m_pumpTimer->isActive())
        m_pumpTimer->start();
}

// One turn's worth of history for the joiners catching up, each in turn.
void ServerCore::pumpCatchUps()
{
    QElapsedTimer turn;
    turn.start();
    // Releases wait for processDrops(), as during a read: every joiner below stays alive.
    m_handlingRead = true;
    const std::vector<Connection *> joiners = m_catchingUp;
    const std::size_t n = joiners.size();
    bool more = false;
    for (std::size_t i = 0; i < n; ++i) {
        Connection *c = joiners[(m_pumpFrom + i) % n];
        if (c->dropping || !c->catchUp)
            continue;
        if (turn.nsecsElapsed() >= CatchUpSliceNs) {
            more = true;
            break;
        }
        // One whose socket holds enough is woken by what the system takes
        // from it (onWritten). What is only gathered goes to the system at
        // the end of this turn, which may take all of it without a word:
        // the next turn looks again.
        if (unsentBytes(c) >= CatchUpPendingBytes) {
            if (c->queuedBytes < CatchUpPendingBytes)
                more = true;
            continue;
        }
        if (!streamHistory(c, turn) && c->queuedBytes < CatchUpPendingBytes)
            more = true;
    }
    if (n > 0)
        m_pumpFrom = (m_pumpFrom + 1) % n;
    m_handlingRead = false;
    if (more)
        schedulePump();
    processDrops();
}

// Sends `c` the next slice of its history; true once it has caught up.
bool ServerCore::streamHistory(Connection *c, const QElapsedTimer &turn)
{
    CatchUp &cu = *c->catchUp;
    journal::JournalStore &store = journalOf(c->instance);
    qint64 sent = 0;
    auto sendBlock = [&](const journal::EncodedBlock &block) {
        wire::encodeHistory(m_historyFrame, block.bytes);
        sent += m_historyFrame.size();
        cu.lastStreamed = block.lastSeq;
        send(c, m_historyFrame);
        // Kept for the next, unless a large block made it large.
        if (m_historyFrame.capacity() > 256 * 1024)
            m_historyFrame = QByteArray();
    };
    for (;;) {
        if (c->dropping)
            return false;
        // A refusal goes out as soon as everything up to its seq has.
        while (!cu.refusals.empty()
            && (cu.refusals.front().seq <= cu.lastStreamed
                || (cu.haveNext && cu.next.firstSeq > cu.refusals.front().seq))) {
            cu.refusalBytes -= cu.refusals.front().frame.size();
            send(c, cu.refusals.front().frame);
            cu.refusals.pop_front();
        }
        if (!cu.cursor && !cu.haveNext) {
            if (store.lastSeq() <= cu.lastStreamed) {
                finishCatchUp(c);
                return true;
            }
            cu.cursor = store.readBlocks(cu.lastStreamed + 1);
        }
        if (sent >= CatchUpSliceBytes || turn.nsecsElapsed() >= CatchUpSliceNs
            || unsentBytes(c) >= CatchUpPendingBytes)
            return false;
        if (!cu.haveNext) {
            if (!cu.cursor->next(cu.next)) {
                const QString error = cu.cursor->error();
                cu.cursor.reset();
                if (!error.isEmpty()) {
                    drop(c,
                        QStringLiteral("the journal of \"%1\" could not be read: %2")
                            .arg(c->instance->name, error),
                        DropKind::Fault);
                    return false;
                }
                continue; // the journal may have grown meanwhile
            }
            cu.haveNext = true;
            if (cu.next.lastSeq <= cu.lastStreamed) {
                cu.haveNext = false;
                continue;
            }
            // A read that goes on from where the last one stopped starts
            // with the block that one ended in (the journal's open block,
            // grown since): what it has had already is cut off.
            if (cu.next.firstSeq <= cu.lastStreamed && cu.lastStreamed > 0) {
                journal::EncodedBlock unsent, none;
                QString error;
                if (!splitBlock(cu.next, cu.lastStreamed, std::numeric_limits<quint64>::max(),
                        unsent, none, &error)) {
                    drop(c,
                        QStringLiteral("the journal of \"%1\" could not be read: %2")
                            .arg(c->instance->name, error),
                        DropKind::Fault);
                    return false;
                }
                cu.next = std::move(unsent);
            }
        }
        // The stored blocks go out as they are, unless a refusal must come
        // between two of a block's records.
        const quint64 refusedAt = cu.refusals.empty() ? std::numeric_limits<quint64>::max()
                                                      : cu.refusals.front().seq;
        if (cu.next.lastSeq <= refusedAt) {
            sendBlock(cu.next);
            cu.haveNext = false;
            continue;
        }
        journal::EncodedBlock before, after;
        QString error;
        if (!splitBlock(cu.next, cu.lastStreamed, refusedAt, before, after, &error)) {
            drop(c,
                QStringLiteral("the journal of \"%1\" could not be read: %2")
                    .arg(c->instance->name, error),
                DropKind::Fault);
            return false;
        }
        if (!before.bytes.isEmpty())
            sendBlock(before);
        cu.next = std::move(after);
        cu.haveNext = !cu.next.bytes.isEmpty();
    }
}

void ServerCore::finishCatchUp(Connection *c)
{
    Instance *instance = c->instance;
    CatchUp &cu = *c->catchUp;
    send(c, wire::encodeHistoryEnd(cu.lastStreamed));
    // Refused after the journal's last record: nothing is left to wait for.
    for (const auto &refusal : cu.refusals)
        send(c, refusal.frame);
    if (cu.lastStreamed != instance->seq)
        log(QStringLiteral("the history of %1 ends at %2, the instance is at %3: it misses what "
                           "the journal failed to keep")
                .arg(c->name())
                .arg(cu.lastStreamed)
                .arg(instance->seq),
            true);
    // From the next broadcast on it gets them as they happen. Of the joins
    // and leaves still deferred it gets only those its history did not hold.
    // The welcome names it where it did already: in the order of the joins.
    std::erase(instance->catchingUp, c);
    std::erase(m_catchingUp, c);
    const auto &ends = instance->deferredEnds;
    const auto had = std::upper_bound(ends.begin(), ends.end(), cu.lastStreamed,
        [](quint64 seq, const std::pair<quint64, qsizetype> &end) { return seq < end.first; });
    c->deferredHad = had == ends.begin() ? 0 : std::prev(had)->second;
    // What the numbers in the broadcasts stand for, as the members know it
    // now. Like the snapshot, it may go beyond the hard limit while it drains.
    for (const QByteArray &frame : instance->keyNumbers.frames()) {
        c->snapshotAllowance += frame.size();
        send(c, frame);
    }
    instance->members.push_back(c);
    c->catchUp.reset();
    updateIo(c);
}

QString ServerCore::checkLimits(const wire::Message &m) const
{
    if (exceedsUtf8(m.text, m_limits.maxKeyBytes))
        return QStringLiteral("a key or pattern longer than %1 bytes").arg(m_limits.maxKeyBytes);
    auto tooLong = [this](const Value &v) {
        return v.type() == Value::Type::String
            && exceedsUtf8(v.toString(), m_limits.maxStringValueBytes);
    };
    if (tooLong(m.value) || std::any_of(std::begin(m.args), std::end(m.args), tooLong))
        return QStringLiteral("a string value longer than %1 bytes")
            .arg(m_limits.maxStringValueBytes);
    return QString();
}

// Why `c` may not do `m`, or an empty string. What a well-behaved client can
// run into: ownership, quotas, the memory budget.
// For a Set, `target` gets what storing it needs.
QString ServerCore::checkWrite(Connection *c, const wire::Message &m, SetTarget &target)
{
    Instance &instance = *c->instance;
    bool owned = false;
    if (m.type == wire::MessageType::Set || m.type == wire::MessageType::Remove) {
        const KeyOwnership ownership = ownershipOf(m.text, c->identity,
            [&](QStringView who) { return instance.isMember(who); });
        if (!ownership.otherOwner.isEmpty())
            return QStringLiteral("The key \"%1\" belongs to participant %2.")
                .arg(m.text, ownership.otherOwner.toString());
        owned = ownership.namesWho;
    }
    if (m.type == wire::MessageType::Notify && accountedBytes() > m_limits.maxMemoryBytes)
        return QStringLiteral("The server's memory budget of %1 bytes is exhausted.")
            .arg(m_limits.maxMemoryBytes);
    if (m.type != wire::MessageType::Set)
        return QString();

    const qint64 bytes = entryBytes(m.text, m.value);
    target.at = instance.store.find(m.text);
    target.found = target.at != instance.store.end();
    target.owned = owned;
    const Entry *old = target.found ? &target.at->second : nullptr;
    // What the write adds to the quota it is charged to.
    const bool sameCharge
        = old && (owned ? old->chargedTo == c->identity : old->chargedTo.isEmpty());
    const qint64 addedKeys = sameCharge ? 0 : 1;
    const qint64 addedBytes = bytes - (sameCharge ? old->bytes : 0);
    if (owned) {
        if (c->ownedKeys + addedKeys > m_limits.maxOwnedKeys)
            return QStringLiteral("Participant %1 already owns the maximum of %2 keys.")
                .arg(c->identity)
                .arg(m_limits.maxOwnedKeys);
        if (addedBytes > 0 && c->ownedBytes + addedBytes > m_limits.maxOwnedBytes)
            return QStringLiteral("Participant %1 would own more than the maximum of %2 bytes.")
                .arg(c->identity)
                .arg(m_limits.maxOwnedBytes);
    } else {
        if (instance.unownedKeys + addedKeys > m_limits.maxUnownedKeys)
            return QStringLiteral(
                "The instance already holds the maximum of %1 keys that belong to no participant.")
                .arg(m_limits.maxUnownedKeys);
        if (addedBytes > 0 && instance.unownedBytes + addedBytes > m_limits.maxUnownedBytes)
            return QStringLiteral("The keys that belong to no participant would take more than "
                                  "the maximum of %1 bytes.")
                .arg(m_limits.maxUnownedBytes);
    }
    const qint64 growth = bytes - (old ? old->bytes : 0);
    if (growth > 0 && accountedBytes() + growth > m_limits.maxMemoryBytes)
        return QStringLiteral("The server's memory budget of %1 bytes is exhausted.")
            .arg(m_limits.maxMemoryBytes);
    return QString();
}

// Stores a live write that checkWrite() let through and described in `target`.
void ServerCore::store(Instance *instance, Connection *writer, const QString &key,
    const Value &value, const SetTarget &target)
{
    put(instance, key, value, target, writer->identity, writer);
}

// Stores `value` under `key` as the journal recorded it, written by
// `writer`, when the server starts: a key that names its writer is charged
// to it, as on a live write.
void ServerCore::storeAs(
    Instance *instance, const QString &writer, const QString &key, const Value &value)
{
    SetTarget target;
    target.at = instance->store.find(key);
    target.found = target.at != instance->store.end();
    target.owned = !writer.isEmpty() && namesParticipant(key, writer);
    put(instance, key, value, target, writer, nullptr);
}

// Stores `value` under `key`, which `target` found stored or not, charged
// to `writer` when the key is its own (`connection`, if connected, is its)
// and to nobody otherwise.
void ServerCore::put(Instance *instance, const QString &key, const Value &value,
    const SetTarget &target, const QString &writer, Connection *connection)
{
    KeyedStore<Entry>::iterator it = target.at;
    if (target.found)
        unstore(instance, key, it->second, connection);
    else
        it = instance->store.try_emplace(key).first;
    if (target.owned)
        charge(instance, it, writer, connection, value);
    else
        charge(instance, it, QString(), nullptr, value);
    if (!target.found)
        noteNaming(instance, key);
}

// Gives the entry at `it` its new `value` and charges it to the participant
// `chargeTo` (its writer, whose key it is; `owner` is its connection, none
// while the journal is loaded at start), or to nobody when that is empty.
// What it was charged before is the caller's to take back.
void ServerCore::charge(Instance *instance, KeyedStore<Entry>::iterator it,
    const QString &chargeTo, Connection *owner, const Value &value)
{
    Entry &entry = it->second;
    entry.value = value;
    entry.bytes = entryBytes(it->first, value);
    if (!chargeTo.isEmpty()) {
        entry.chargedTo = chargeTo;
        if (owner) {
            ++owner->ownedKeys;
            owner->ownedBytes += entry.bytes;
        }
    } else {
        entry.chargedTo.clear();
        ++instance->unownedKeys;
        instance->unownedBytes += entry.bytes;
    }
    instance->storedBytes += entry.bytes;
    m_storedBytes += entry.bytes;
}

// Adds a newly stored `key` to the index of keys by the identities they name.
void ServerCore::noteNaming(Instance *instance, const QString &key)
{
    forEachIdentitySegment(key, [&](QStringView segment) {
        instance->keysNaming[segment.toString()].insert(key);
        return false;
    });
}

// Drops `key` from the index of keys by the identities they name.
void ServerCore::forgetNaming(Instance *instance, const QString &key)
{
    forEachIdentitySegment(key, [&](QStringView segment) {
        const auto it = instance->keysNaming.find(segment.toString());
        if (it != instance->keysNaming.end()) {
            it->erase(key);
            if (it->empty())
                instance->keysNaming.erase(it);
        }
        return false;
    });
}

// Takes back what `entry` was charged; the caller erases or replaces it.
// `likelyOwner`, a member, spares looking the owner up when it is the one.
void ServerCore::unstore(
    Instance *instance, const QString &key, const Entry &entry, Connection *likelyOwner)
{
    Q_UNUSED(key);
    if (entry.chargedTo.isEmpty()) {
        --instance->unownedKeys;
        instance->unownedBytes -= entry.bytes;
    } else if (Connection *owner = likelyOwner && likelyOwner->identity == entry.chargedTo
                   ? likelyOwner
                   : instance->byIdentity.value(entry.chargedTo)) {
        --owner->ownedKeys;
        owner->ownedBytes -= entry.bytes;
    }
    instance->storedBytes -= entry.bytes;
    m_storedBytes -= entry.bytes;
}

// Checks `m` from `c` and, unless it is refused or a fault (`why` says
// why), applies it: stored, sequenced (`seq`) and journalled, or, given
// `records`, its record added there for the caller to journal before it
// broadcasts. Broadcasting it is the caller's.
ServerCore::Outcome ServerCore::perform(Connection *c, const wire::Message &m, quint64 &seq,
    QString &why, std::vector<journal::Record> *records)
{
    Instance *instance = c->instance;
    why = checkLimits(m);
    if (!why.isEmpty())
        return Outcome::Fault;
    SetTarget target;
    why = checkWrite(c, m, target);
    if (!why.isEmpty())
        return Outcome::Refused;
    switch (m.type) {
    case wire::MessageType::Set:
        store(instance, c, m.text, m.value, target);
        break;
    case wire::MessageType::Remove: {
        const auto it = instance->store.find(m.text);
        if (it != instance->store.end()) {
            unstore(instance, it->first, it->second);
            forgetNaming(instance, m.text);
            instance->store.erase(it);
        }
        break;
    }
    case wire::MessageType::RemoveMatching:
        // Only what the sender may remove; every replica skips the same keys.
        removeMatching(
            instance->store, m.text,
            [&](const QString &key) {
                return ownershipOf(key, c->identity,
                    [&](QStringView who) { return instance->isMember(who); })
                    .otherOwner.isEmpty();
            },
            [&](const QString &key, const Entry &entry) {
                unstore(instance, key, entry);
                forgetNaming(instance, key);
            });
        break;
    default:
        break;
    }
    seq = ++instance->seq;
    instance->drawnIn = true;
    if (records)
        fillJournalRecord(records->emplace_back(), m, seq, c->identity);
    else
        appendToJournal(instance, journalRecord(m, seq, c->identity));
    return Outcome::Applied;
}

void ServerCore::apply(Connection *c, const wire::Message &m)
{
    quint64 seq = 0;
    QString why;
    switch (perform(c, m, seq, why)) {
    case Outcome::Applied:
        // Encoded once, written to every member, the sender included (or,
        // while it catches up, brought to it by its history).
        broadcast(
            c->instance, wire::encodeBroadcast(m, seq, c->identity, &c->instance->keyNumbers), c);
        break;
    case Outcome::Refused:
        refuse(c, why);
        break;
    case Outcome::Fault:
        drop(c, why, DropKind::Fault);
        break;
    }
}

// The operations of one batch frame, in order, each as if it had come alone;
// those applied one after the other go out as one batch broadcast. A refusal
// ends it, so that the sender still gets its answers in the order it sent:
// the broadcast of the operations before, the refusal, a new broadcast for
// those after. A fault applies nothing more: what was applied before it is
// broadcast, then the connection goes. Their records reach the journal
// once the turn's output is written (see appendToJournal()).
void ServerCore::applyBatch(Connection *c, std::span<const wire::Message> ops)
{
    Instance *instance = c->instance;
    wire::BatchBroadcastWriter applied(&instance->keyNumbers);
    std::vector<journal::Record> records;
    records.reserve(std::min(ops.size(), MaxUnjournaledRecords));
    auto broadcastApplied = [&] {
        if (applied.empty())
            return;
        appendToJournal(instance, std::exchange(records, {}));
        broadcast(instance, applied.take(c->identity), c);
    };
    for (const wire::Message &m : ops) {
        if (c->dropping)
            break;
        quint64 seq = 0;
        QString why;
        switch (perform(c, m, seq, why, &records)) {
        case Outcome::Applied:
            applied.add(m, seq);
            // A batch of thousands goes to the journal in pieces too.
            if (records.size() >= MaxUnjournaledRecords)
                appendToJournal(instance, std::exchange(records, {}));
            continue;
        case Outcome::Refused:
            broadcastApplied();
            refuse(c, why);
            continue;
        case Outcome::Fault:
            broadcastApplied();
            drop(c, why, DropKind::Fault);
            return;
        }
    }
    broadcastApplied();
}

void ServerCore::refuse(Connection *c, const QString &reason)
{
    // The peer hears every refusal; the log a line a second at most, so that
    // a peer that keeps trying cannot flood it.
    if (CatchUp *cu = c->catchUp.get()) {
        const QByteArray frame = wire::encodeRefused(reason);
        cu->refusals.push_back({ c->instance->seq, frame });
        cu->refusalBytes += frame.size();
        updateIo(c);
        // Held back, they are output all the same: a peer that piles them up
        // while it does not read its history is cut off like one that does not
        // read at all.
        if (cu->refusalBytes > m_limits.maxPendingOutBytes) {
            drop(c,
                QStringLiteral("cut off: more than %1 bytes were waiting to be sent to it (it "
                               "stopped reading)")
                    .arg(m_limits.maxPendingOutBytes),
                DropKind::CutOff);
            return;
        }
    } else {
        // After the joins and leaves sequenced before it, as after any broadcast.
        releaseDeferred(c->instance);
        send(c, wire::encodeRefused(reason));
    }
    if (!c->lastRefusalLogged.isValid() || c->lastRefusalLogged.elapsed() >= 1000) {
        QString line = QStringLiteral("refused %1: %2").arg(c->name(), reason);
        if (c->refusalsNotLogged > 0)
            line += QStringLiteral(" (and %1 more since the last such line)")
                        .arg(c->refusalsNotLogged);
        log(line, true);
        c->lastRefusalLogged.start();
        c->refusalsNotLogged = 0;
    } else {
        ++c->refusalsNotLogged;
    }
}

void ServerCore::send(Connection *c, const QByteArray &frame)
{
    if (c->dropping)
        return;
    // Its own frame goes after the broadcasts it got so far.
    takeShared(c);
    c->out.append(frame.constData(), size_t(frame.size()));
    queueFlush(c);
    checkOutput(c);
}

void ServerCore::queueFlush(Connection *c, bool confirmation)
{
    if (c->flushQueued) {
        c->confirmOnly = c->confirmOnly && confirmation;
        // Queued since a flush held it back with its workspace (see
        // holdPacedFlushes()): a frame of its own goes at this turn's end.
        if (!c->out.empty())
            requestTurnEnd();
        return;
    }
    c->flushQueued = true;
    c->confirmOnly = confirmation;
    m_toFlush.push_back(c);
    requestTurnEnd();
}

void ServerCore::requestTurnEnd()
{
    if (!m_flushAtTurnEnd) {
        m_flushAtTurnEnd = std::make_unique<TurnEnd>([this] {
            flushWritten();
            storeAllUnjournaled();
            processDrops();
        });
    }
    m_flushAtTurnEnd->request();
}

// Moves what `c` has in its instance's turn into its own buffer.
void ServerCore::takeShared(Connection *c)
{
    if (c->sharedFrom < 0)
        return;
    c->out.append(c->instance->turnOut, size_t(c->sharedFrom));
    c->sharedFrom = -1;
}

// The output limits, after something was sent to `c`.
void ServerCore::checkOutput(Connection *c)
{
    const qint64 limit = m_limits.maxPendingOutBytes + c->snapshotAllowance;
    qint64 pending = unsentBytes(c);
    if (pending > limit) {
        // A burst handled in one go can pile up here even for a peer that
        // reads: only what the system will not take counts against the peer.
        writeOut(c);
        pending = unsentBytes(c);
        if (pending > limit) {
            drop(c,
                QStringLiteral("cut off: more than %1 bytes were waiting to be sent to it (it "
                               "stopped reading)")
                    .arg(m_limits.maxPendingOutBytes),
                DropKind::CutOff);
            return;
        }
    }
    if (pending > m_limits.softPendingOutBytes && !c->overSoftSince.isValid())
        c->overSoftSince.start();
    updateIo(c);
}

// Hands what `c` gathered (its own frames, then its part of the turn's
// broadcasts) to the system, or to its socket object what the system does not
// take now.
bool ServerCore::writeOut(Connection *c)
{
    Piece pieces[2];
    outPieces(c, pieces);
    if (pieces[0].size + pieces[1].size == 0) {
        c->sharedFrom = -1;
        return false;
    }
    c->lastSent.restart();
    writePieces(c, pieces);
    if (!c->plain)
        flushSocket(c->socket);
    if (std::exchange(c->joinOut, false))
        std::string().swap(c->out);
    else
        emptyBuffer(c->out);
    c->sharedFrom = -1;
    c->queuedBytes = heldBySocket(c);
    if (c->snapshotAllowance && c->queuedBytes < m_limits.maxPendingOutBytes)
        c->snapshotAllowance = 0;
    if (c->queuedBytes <= m_limits.softPendingOutBytes)
        c->overSoftSince.invalidate();
    updateIo(c);
    return true;
}

void ServerCore::broadcast(Instance *instance, const QByteArray &frame, Connection *sender)
{
    // Joins and leaves sequenced before it go first: seq order holds.
    releaseDeferred(instance);
    if (instance->members.empty())
        return;
    // Gathered once; each member only notes where its part begins.
    std::string &turn = instance->turnOut;
    const qsizetype at = qsizetype(turn.size());
    turn.append(frame.constData(), size_t(frame.size()));
    ++instance->broadcastsSinceFlush;
    // The sender's copy only confirms what it already shows: written after
    // the others' at the end of the turn, it keeps no reader waiting for
    // its write.
    bool senderLast = false;
    // A member cut off meanwhile stays in the list until processDrops().
    for (Connection *member : instance->members) {
        if (member->dropping)
            continue;
        if (member->sharedFrom < 0) {
            member->sharedFrom = at;
            if (member == sender)
                senderLast = true;
            else
                queueFlush(member);
        }
        checkOutput(member);
    }
    if (senderLast)
        queueFlush(sender, true);
}

// Holds the join or leave `frame` at `seq` for the members, to go out with
// what the instance broadcasts next. Joiners still catching up need nothing:
// it is in the journal their history comes from.
void ServerCore::deferMembership(Instance *instance, quint64 seq, const QByteArray &frame)
{
    if (instance->members.empty())
        return;
    if (instance->deferred.empty()) {
        m_deferring.push_back(instance);
        if (!m_deferTimer) {
            m_deferTimer = new QTimer(this);
            m_deferTimer->setSingleShot(true);
            connect(m_deferTimer, &QTimer::timeout, this, [this] {
                // A write that fails may report its peer gone right here.
                const bool wasHandling = std::exchange(m_handlingRead, true);
                releaseAllDeferred();
                m_handlingRead = wasHandling;
                processDrops();
            });
        }
        // Not restarted by later ones: the first of a burst waits no longer
        // than the delay.
        if (!m_deferTimer->isActive())
            m_deferTimer->start(membershipDelayMs(instance->members.size()));
    }
    instance->deferred.append(frame.constData(), size_t(frame.size()));
    instance->deferredEnds.emplace_back(seq, qsizetype(instance->deferred.size()));
    // Held once for all members, counted once.
    m_ioBytes += frame.size();
    if (qsizetype(instance->deferred.size()) >= MaxDeferredBytes)
        releaseDeferred(instance);
}

// Hands the instance's deferred joins and leaves to its members, in this
// turn's broadcasts: each member's part starts after what its history held.
void ServerCore::releaseDeferred(Instance *instance)
{
    if (instance->deferred.empty())
        return;
    std::string held;
    held.swap(instance->deferred);
    instance->deferredEnds.clear();
    m_ioBytes -= qint64(held.size());
    std::erase(m_deferring, instance);
    std::string &turn = instance->turnOut;
    qsizetype at = -1; // where they begin in the turn; appended once someone needs them
    for (Connection *member : instance->members) {
        const qsizetype had = std::exchange(member->deferredHad, 0);
        if (member->dropping || had >= qsizetype(held.size()))
            continue;
        if (at < 0) {
            at = qsizetype(turn.size());
            turn.append(held);
        }
        if (member->sharedFrom >= 0 && had > 0) {
            // Not reached: a broadcast since it became a member would have
            // handed them out before. Were it, its part must skip what it had.
            takeShared(member);
            member->out.resize(member->out.size() - held.size());
            member->out.append(held, size_t(had));
        } else if (member->sharedFrom < 0) {
            member->sharedFrom = at + had;
            queueFlush(member);
        }
        checkOutput(member);
    }
    // Its buffer serves the next burst, bounded as it is by MaxDeferredBytes.
    if (instance->deferred.empty()) {
        held.clear();
        instance->deferred.swap(held);
    }
}

void ServerCore::releaseAllDeferred()
{
    std::vector<Instance *> instances;
    instances.swap(m_deferring);
    for (Instance *instance : instances)
        releaseDeferred(instance);
}

// An instance that goes away takes what it held with it.
void ServerCore::discardDeferred(Instance *instance)
{
    m_ioBytes -= qint64(instance->deferred.size());
    instance->deferred.clear();
    instance->deferredEnds.clear();
    std::erase(m_deferring, instance);
}

void ServerCore::drop(Connection *c, const QString &reason, DropKind kind)
{
    if (c->dropping)
        return;
    c->dropping = true;
    m_drops.push_back({ c, reason, kind });
}

void ServerCore::processDrops()
{
    // Releasing one connection broadcasts its leave, which may cut off
    // another; the loop picks those up too.
    if (m_processingDrops)
        return;
    m_processingDrops = true;
    while (!m_drops.empty()) {
        const PendingDrop pending = m_drops.front();
        m_drops.erase(m_drops.begin());
        Connection *c = pending.connection;
        const bool warning
            = pending.kind != DropKind::Goodbye && pending.kind != DropKind::PeerClosed;
        if (logs(warning)) {
            if (pending.kind == DropKind::Goodbye)
                log(QStringLiteral("%1 closed its connection").arg(c->name()));
            else
                log(QStringLiteral("dropped %1: %2").arg(c->name(), pending.reason), warning);
        }
        const bool connected = peerConnected(c);
        // What it was sent in this turn goes before the error, unless it is
        // cut off for not reading what it is sent.
        takeShared(c);
        QByteArray error;
        if (pending.kind == DropKind::Fault && connected)
            error = wire::encodeError(
                QStringLiteral("The server closed the connection: %1.").arg(pending.reason));
        Piece last[2]
            = { { c->out.data(), qsizetype(c->out.size()) }, { error.constData(), error.size() } };
        if (!connected || pending.kind == DropKind::CutOff)
            last[0].size = 0;
        if (last[0].size + last[1].size > 0)
            writePieces(c, last);
        std::string().swap(c->out);
        release(c, pending.kind);
    }
    m_processingDrops = false;
}

void ServerCore::release(Connection *c, DropKind kind)
{
    Instance *instance = c->instance;
    if (c->plain) {
        closePlain(c, kind);
    } else if (QTcpSocket *socket = c->socket;
               kind == DropKind::CutOff || socket->state() != QAbstractSocket::ConnectedState) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    } else {
        // Let the goodbye or the error reach the peer, but not forever: one
        // that still holds output is cut off by the heartbeat after a while.
        socket->disconnect(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            m_lingering.push_back({ socket, nowMs() + LingerMs });
    }
    const QString identity = c->identity;
    setBusy(c, false);
    m_ioBytes -= c->ioBytes;
    c->ioBytes = 0;
    const auto from = m_connectionsFrom.find(c->peerAddress);
    if (from != m_connectionsFrom.end() && --*from <= 0)
        m_connectionsFrom.erase(from);
    if (c->flushQueued) {
        c->flushQueued = false;
        m_toFlush.erase(std::find(m_toFlush.begin(), m_toFlush.end(), c));
    }
    // Freed last: what follows still looks members up.
    auto forget = qScopeGuard([this, c] { m_connections.erase(c->self); });

    if (!instance)
        return;
    const bool wasMember = std::erase(instance->members, c) + std::erase(instance->catchingUp, c);
    std::erase(m_catchingUp, c);
    if (!wasMember)
        return;
    instance->welcomeNamesStale = true;
    instance->byIdentity.remove(identity);
    leave(instance, identity, QString());
    // The instance stays when its last member leaves: its journal is the
    // drawing. One nobody ever wrote to holds nothing worth keeping, and
    // names that were only tried must not use up maxInstances for good.
    if (instance->members.empty() && instance->catchingUp.empty() && !instance->drawnIn) {
        discardDeferred(instance);
        m_journalBytes -= instance->journalBytes;
        std::erase(m_unjournaled, instance);
        m_instances.erase(instance->name);
    }
}

// Takes away what `identity` owned: nobody else could remove it, and it
// would count against the instance for good.
std::vector<QString> ServerCore::removeOwned(Instance *instance, const QString &identity)
{
    std::vector<QString> removed;
    const auto naming = instance->keysNaming.find(identity);
    if (naming == instance->keysNaming.end())
        return removed;
    const std::set<QString> keys = std::move(*naming);
    instance->keysNaming.erase(naming);
    removed.reserve(keys.size());
    for (const QString &key : keys) {
        const auto entry = instance->store.find(key);
        if (entry == instance->store.end())
            continue;
        unstore(instance, key, entry->second);
        instance->store.erase(entry);
        // The leaver's own bucket is gone already; this clears the others.
        forgetNaming(instance, key);
        removed.push_back(key);
    }
    return removed;
}

// Sequences the leave of `identity`, no longer a member, with the keys it
// owned removed in the same step; `how` ends the log line.
void ServerCore::leave(Instance *instance, const QString &identity, const QString &how)
{
    const std::vector<QString> removed = removeOwned(instance, identity);
    if (logs())
        log(QStringLiteral("%1 left \"%2\"").arg(identity, instance->name) + how
            + (removed.empty() ? QString()
                               : QStringLiteral(", %1 keys it owned removed").arg(removed.size())));
    const quint64 seq = ++instance->seq;
    deferMembership(instance, seq, wire::encodeLeft(seq, identity, removed));
    appendToJournal(instance, journal::Record::left(seq, identity, toStringList(removed)));
}

bool ServerCore::setDataDirectory(
    const QString &directory, journal::FsyncPolicy fsync, QString *error)
{
    if (m_tcp) {
        *error = QStringLiteral("the data directory must be set before the server listens");
        return false;
    }
    journal::FileJournalOptions options;
    options.fsync = fsync;
    options.sizeCap = m_limits.maxJournalBytes;
    // Damage repaired at open, journals left out: the operator must hear of it.
    options.logger = [this](const QString &line) { log(line, true); };
    std::vector<std::unique_ptr<journal::FileJournalStore>> stores;
    if (!journal::openJournalDirectory(directory, options, stores, error))
        return false;
    m_dataDirectory = directory;
    for (auto &store : stores) {
        if (int(m_instances.size()) >= m_limits.maxInstances) {
            log(QStringLiteral("journal %1 left alone: the server hosts at most %2 instances")
                    .arg(store->filePath())
                    .arg(m_limits.maxInstances),
                true);
            continue;
        }
        if (m_instances.count(store->instance()))
            continue; // findJournals gives each name once; a second would be a bug
        loadInstance(std::move(store));
    }
    // Instances created from now on get a file of their own.
    m_journalFactory
        = [this, options](const QString &name) -> std::unique_ptr<journal::JournalStore> {
        QString why;
        auto store = journal::FileJournalStore::open(m_dataDirectory, name, options, &why);
        if (!store)
            log(QStringLiteral("the journal of \"%1\" cannot be kept in %2: %3; it is kept in "
                               "memory only and will not survive a restart")
                    .arg(name, m_dataDirectory, why),
                true);
        return store;
    };
    return true;
}

// An instance as its journal left it, and then as it is once those who were
// there when the server stopped have dropped.
void ServerCore::loadInstance(std::unique_ptr<journal::FileJournalStore> store)
{
    const journal::InstanceState state = journal::rebuild(*store);
    const QString path = store->filePath();
    if (!state.ok())
        log(QStringLiteral("journal %1 could not be read to its end (%2): the instance starts "
                           "from what came before")
                .arg(path, state.error),
            true);
    const QString name = store->instance();
    Instance *instance = createInstance(name, std::move(store));
    for (const auto &[key, entry] : state.values)
        storeAs(instance, entry.writer, key, entry.value);
    instance->drawnIn = true; // its journal is a drawing worth keeping
    instance->seq = state.lastSeq + RestartSeqGap;
    instance->compactedUpTo = instance->seq;
    log(QStringLiteral("loaded \"%1\" from %2: %3 keys, up to seq %4, epoch %5")
            .arg(instance->name, path)
            .arg(instance->store.size())
            .arg(state.lastSeq)
            .arg(instance->epoch));
    for (const QString &identity : state.participants)
        leave(instance, identity, QStringLiteral(" (it was there when the server stopped)"));
    journalSizeChanged(instance);
}

// Cuts off the released connections that took too long to hand over their
// last output. When the server shuts down (`now` negative) and its heartbeat
// stops, each one left gets a timer of its own for the rest of its time.
void ServerCore::abortLingering(qint64 now)
{
    const bool all = now < 0;
    if (all)
        now = nowMs();
    while (!m_lingering.empty() && (all || m_lingering.front().untilMs <= now)) {
        QTcpSocket *socket = m_lingering.front().socket;
        const qint64 left = m_lingering.front().untilMs - now;
        m_lingering.pop_front();
        if (!socket)
            continue;
        auto cutOff = [socket] {
            socket->abort();
            socket->deleteLater();
        };
        if (left > 0)
            QTimer::singleShot(int(left), socket, cutOff);
        else
            cutOff();
    }
}

const QByteArray &ServerCore::pingFrame()
{
    static const QByteArray frame = wire::encodeSimple(wire::MessageType::Ping);
    return frame;
}

const QByteArray &ServerCore::pongFrame()
{
    static const QByteArray frame = wire::encodeSimple(wire::MessageType::Pong);
    return frame;
}

const QByteArray &ServerCore::snapshotEndFrame()
{
    static const QByteArray frame = wire::encodeSimple(wire::MessageType::SnapshotEnd);
    return frame;
}

void ServerCore::onHeartbeat()
{
    // What a file store holds in memory shrinks as its writer catches up,
    // without an append to say so: the budget is brought up to date here.
    if (!m_dataDirectory.isEmpty()) {
        for (const auto &[name, instance] : m_instances) {
            if (instance->journal->memoryBytes() != instance->journalBytes)
                journalSizeChanged(instance.get());
        }
    }
    if (m_acceptPaused && m_listenWatch) {
        m_acceptPaused = false;
        m_listenWatch->setReading(true);
    }
    // One look at the clock for the whole walk, not several per connection.
    const qint64 now = nowMs();
    abortLingering(now);
    // A ping whose write fails may report its peer gone right here.
    m_handlingRead = true;
    auto elapsed = [now](const QElapsedTimer &since) { return now - since.msecsSinceReference(); };
    // Long enough for a member's own ping to come, short enough for ours to
    // be answered well within the timeout.
    const qint64 quietMs
        = std::min<qint64>(2 * m_limits.heartbeatIntervalMs, m_limits.heartbeatTimeoutMs / 2);
    for (auto &owned : m_connections) {
        Connection *c = owned.get();
        if (c->dropping)
            continue;
        // A password's answer held back by the guess throttle waits for its
        // verdict, which comes on a timer of its own.
        const bool awaitingVerdict = c->handshake && c->handshake->answered;
        if (awaitingVerdict)
            continue;
        if (!c->instance && elapsed(c->accepted) > m_limits.helloTimeoutMs) {
            drop(c, QStringLiteral("no hello within %1 ms").arg(m_limits.helloTimeoutMs),
                DropKind::Fault);
            continue;
        }
        if (c->partialSince.isValid() && elapsed(c->partialSince) > m_limits.frameTimeoutMs) {
            drop(c,
                QStringLiteral("a frame was not completed within %1 ms")
                    .arg(m_limits.frameTimeoutMs),
                DropKind::Fault);
            continue;
        }
        if (c->overSoftSince.isValid() && elapsed(c->overSoftSince) > m_limits.softPendingOutMs
            && gatheredBytes(c) + heldBySocket(c) > m_limits.softPendingOutBytes) {
            drop(c,
                QStringLiteral("cut off: more than %1 bytes were waiting to be sent to it for "
                               "more than %2 ms (it reads too slowly)")
                    .arg(m_limits.softPendingOutBytes)
                    .arg(m_limits.softPendingOutMs),
                DropKind::CutOff);
            continue;
        }
        if (elapsed(c->lastReceived) > m_limits.heartbeatTimeoutMs) {
            // A busy loop may read a live peer late: what waits unread, in
            // the socket or in the system, is a sign of life, not silence.
            int waiting = 0;
            const int fd = c->plain ? c->fd : int(c->socket->socketDescriptor());
            if ((!c->plain && c->socket->bytesAvailable() > 0)
                || (fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)) {
                c->lastReceived.restart();
                continue;
            }
            drop(c, QStringLiteral("silent for more than %1 ms").arg(m_limits.heartbeatTimeoutMs),
                DropKind::Fault);
        } else if (c->instance && elapsed(c->lastSent) >= m_limits.heartbeatIntervalMs
            && elapsed(c->lastReceived) >= quietMs) {
            // Only members are pinged: a connection yet to say hello has its
            // deadline. A member heard from lately pings us itself when it
            // has nothing to say, and our pong keeps it hearing from us: so
            // thousands of idle members cost a pong each whenever their own
            // clocks say, not a ping each in one walk that holds up the loop.
            send(c, pingFrame());
        }
    }
    m_handlingRead = false;
    processDrops();
}

// ---- DictionaryServer ----------------------------------------------------

class DictionaryServer::Private
{
public:
    template<typename F> void run(F &&f)
    {
        if (QThread::currentThread() == &thread)
            f();
        else
            QMetaObject::invokeMethod(&anchor, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }

    QThread thread;
    // The context of calls into the server thread; unlike the core it lives
    // as long as the thread, so a call may delete the core.
    QObject anchor;
    ServerCore *core = nullptr;
};

DictionaryServer::DictionaryServer(const ServerLimits &limits)
    : d(std::make_unique<Private>())
{
    d->thread.setObjectName(QStringLiteral("vosk-server"));
#ifdef Q_OS_LINUX
    // With hundreds of connections, a turn of the loop must cost what the
    // sockets that are ready ask for, not something for each one held.
    d->thread.setEventDispatcher(new EpollDispatcher);
#endif
    d->core = new ServerCore(limits);
    d->core->moveToThread(&d->thread);
    d->anchor.moveToThread(&d->thread);
    d->thread.start();
}

DictionaryServer::~DictionaryServer()
{
    ServerCore *core = d->core;
    d->run([core] { delete core; });
    d->thread.quit();
    d->thread.wait();
}

void DictionaryServer::listen(const QHostAddress &address, quint16 port)
{
    QString error;
    bool ok = false;
    d->run([&] { ok = d->core->listen(address, port, &error); });
    if (!ok)
        throw Error(QStringLiteral("Cannot listen on %1 port %2: %3.")
                        .arg(address.toString())
                        .arg(port)
                        .arg(error));
}

quint16 DictionaryServer::port() const
{
    quint16 p = 0;
    d->run([&] { p = d->core->port(); });
    return p;
}

void DictionaryServer::stop()
{
    d->run([&] { d->core->shutdown(); });
}

void DictionaryServer::setPassword(const QString &password)
{
    d->run([&] { d->core->setPassword(password); });
}

void DictionaryServer::setTlsFiles(const QString &certificateFile, const QString &keyFile)
{
    const QSslConfiguration configuration = tls::serverConfiguration(certificateFile, keyFile);
    bool ok = false;
    d->run([&] { ok = d->core->setTls(configuration); });
    if (!ok)
        throw Error(QStringLiteral("TLS must be set up before the server listens."));
}

void DictionaryServer::setDataDirectory(const QString &directory, FsyncPolicy fsync)
{
    journal::FsyncPolicy policy = journal::FsyncPolicy::EverySecond;
    if (fsync == FsyncPolicy::Always)
        policy = journal::FsyncPolicy::Always;
    else if (fsync == FsyncPolicy::No)
        policy = journal::FsyncPolicy::No;
    QString error;
    bool ok = false;
    d->run([&] { ok = d->core->setDataDirectory(directory, policy, &error); });
    if (!ok)
        throw Error(QStringLiteral("Cannot keep the workspaces in %1: %2.").arg(directory, error));
}

void DictionaryServer::setLogger(std::function<void(const QString &line)> logger)
{
    d->core->setLogger(std::move(logger));
}

qint64 DictionaryServer::accountedBytes() const
{
    qint64 bytes = 0;
    d->run([&] { bytes = d->core->accountedBytes(); });
    return bytes;
}

int DictionaryServer::connectionCount() const
{
    int count = 0;
    d->run([&] { count = d->core->connectionCount(); });
    return count;
}

class ServerInternals
{
public:
    static void setJournalFactory(DictionaryServer &server, JournalFactory factory)
    {
        server.d->run([&] { server.d->core->setJournalFactory(std::move(factory)); });
    }
};

void setJournalFactory(DictionaryServer &server, JournalFactory factory)
{
    ServerInternals::setJournalFactory(server, std::move(factory));
}

namespace {

    QMutex inProcessMutex;
    DictionaryServer *inProcess = nullptr;

    void stopInProcessServer()
    {
        QMutexLocker lock(&inProcessMutex);
        delete inProcess;
        inProcess = nullptr;
    }

} // namespace

DictionaryServer *DictionaryServer::inProcessServer()
{
    QMutexLocker lock(&inProcessMutex);
    return inProcess;
}

bool DictionaryServer::startInProcessServer(quint16 port)
{
    QMutexLocker lock(&inProcessMutex);
    if (inProcess)
        return inProcess->port() == port;
    auto server = std::make_unique<DictionaryServer>(ServerLimits::inProcess());
    server->setPassword(Credentials::serverPassword());
    try {
        server->listen(QHostAddress::Any, port);
    } catch (const Error &e) {
        qCInfo(lcServer).noquote() << e.message();
        return false;
    }
    inProcess = server.release();
    // Stopped with the application, while Qt is still there to stop it.
    if (QCoreApplication::instance())
        qAddPostRoutine(stopInProcessServer);
    return true;
}

} // namespace vosk
