// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "vosk/DictionaryServer.h"

#include "Auth.h"
#include "Ownership.h"
#include "ServerJournal.h"
#include "Store.h"
#include "Tls.h"
#include "Wire.h"
#include "vosk/Credentials.h"
#include "vosk/Error.h"
#include "journal/JournalStore.h"
#include "journal/MemoryJournalStore.h"
#include "journal/RecordCodec.h"
#include "journal/BlockLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>

Q_LOGGING_CATEGORY(lcServer, "vosk.server", QtWarningMsg)

namespace vosk {

namespace {

    struct Instance;

    // A joiner being brought up to date from the journal, between its
    // snapshot and its place among those broadcasts go to.
    struct CatchUp
    {
        quint64 snapshotSeq = 0; // the seq its snapshot stands at
        quint64 lastStreamed = 0; // the last seq its history frames hold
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
        // would be exported from libvosk.)
        std::deque<Refusal> refusals;
        qint64 refusalBytes = 0; // theirs: output like any other
    };

    // One accepted TCP connection. Lives on the server thread.
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        wire::FrameDecoder decoder;
        Instance *instance = nullptr;
        QString identity;
        QString peer;
        QString address; // the source address alone, for the per-address cap
        QElapsedTimer accepted;
        QElapsedTimer lastReceived;
        QElapsedTimer lastSent;
        QElapsedTimer partialSince; // valid while a frame is under way
        QElapsedTimer overSoftSince; // valid while output is above the soft limit
        qint64 snapshotAllowance = 0; // a joiner's snapshot may exceed the hard limit while it drains
        qint64 ioBytes = 0; // this connection's share of ServerCore::m_ioBytes
        qint64 ownedKeys = 0;
        qint64 ownedBytes = 0;
        QElapsedTimer lastRefusalLogged;
        int refusalsNotLogged = 0;
        bool dropping = false;
        bool flushQueued = false; // in m_toFlush
        bool plain = true; // not TLS: frames may go straight to the descriptor
        std::unique_ptr<auth::Handshake> handshake; // while a password is asked for
        std::unique_ptr<CatchUp> catchUp; // while the journal is streamed to it

        explicit Connection(qint64 maxFrameBytes)
            : decoder(maxFrameBytes)
        {
        }
        QString name() const
        {
            return identity.isEmpty() ? peer
                                      : identity + QLatin1String(" (") + peer + QLatin1Char(')');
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
        std::map<QString, Entry> store;
        quint64 seq = 0;
        quint64 nextParticipant = 1;
        quint64 epoch = 0; // random, made with the instance: which life its seqs count in
        std::vector<Connection *> members; // those broadcasts go to
        std::vector<Connection *> catchingUp; // members still streamed their history
        QHash<QString, Connection *> byIdentity; // the members, by identity, catching up or not
        // Every stored key under each identity-shaped segment it has: what a
        // leaver owned is found without a walk through the store.
        QHash<QString, std::set<QString>> keysNaming;
        qint64 storedBytes = 0;
        qint64 unownedKeys = 0;
        qint64 unownedBytes = 0;

        // Every sequenced operation, at its seq: what joiners are brought up to date from.
        std::unique_ptr<journal::JournalStore> journal;
        qint64 journalBytes = 0; // its share of ServerCore::m_journalBytes
        qint64 journalBytesAfterCompaction = 0;
        bool compacting = false;
        bool journalAtCap = false;
        bool journalFailed = false; // an append failed: logged once
        bool drawnIn = false; // anything but joins and leaves was ever sequenced

        bool isMember(QStringView identity) const
        {
            return byIdentity.contains(identity.toString());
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

    enum class DropKind { Goodbye, PeerClosed, Fault, CutOff, Shutdown };

    struct PendingDrop
    {
        Connection *connection;
        QString reason;
        DropKind kind;
    };

    // How much a server socket reads from the system at once: one busy peer
    // cannot keep the loop from the others, a joiner's hello among them.
    constexpr qint64 ReadChunkBytes = 256 * 1024;
    // An unfinished frame at least this large is what gets dropped when the
    // memory budget runs out.
    constexpr qint64 LargePartialFrameBytes = 64 * 1024;

    // A joiner's history goes out in slices, so that nobody else waits for
    // it: at most this long and this much per turn of the loop, and only
    // while less than this waits to be sent to it.
    constexpr qint64 CatchUpSliceNs = 4'000'000;
    constexpr qint64 CatchUpSliceBytes = 1 << 20;
    constexpr qint64 CatchUpPendingBytes = 2 << 20;
    // The journal is compacted once it has doubled since it last was, and
    // not below this.
    constexpr qint64 CompactionMinBytes = 4 << 20;

    // The journal's form of a sequenced request.
    journal::Record journalRecord(const wire::Message &m, quint64 seq, const QString &who)
    {
        using journal::Record;
        switch (m.type) {
        case wire::MessageType::Set:
            return Record::set(seq, who, m.text, m.value);
        case wire::MessageType::Remove:
            return Record::remove(seq, who, m.text);
        case wire::MessageType::RemoveMatching:
            return Record::removeMatching(seq, who, m.text);
        default: {
            Record r = Record::notify(seq, who, m.text, m.value, m.retention);
            r.args = { m.args[0], m.args[1], m.args[2], m.args[3] };
            return r;
        }
        }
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
class ServerCore : public QObject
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

private:
    void log(const QString &line, bool warning = false);
    void onNewConnection();
    void turnAway(QTcpSocket *socket, const QString &reason);
    void onReadyRead(Connection *c);
    void onDisconnected(Connection *c);
    void onHeartbeat();
    void consume(Connection *c, const QByteArray &bytes);
    void handle(Connection *c, wire::Message &m);
    QString helloFault(const wire::Message &hello) const;
    void join(Connection *c, const wire::Message &hello);
    void challenge(Connection *c, const wire::Message &hello);
    void authenticate(Connection *c, const wire::Message &m);
    void giveVerdict(Connection *c);
    void apply(Connection *c, const wire::Message &m);
    QString checkLimits(const wire::Message &m) const;
    QString checkWrite(Connection *c, const wire::Message &m) const;
    void store(Instance *instance, Connection *writer, const QString &key, const Value &value);
    void forgetNaming(Instance *instance, const QString &key);
    void unstore(Instance *instance, const QString &key, const Entry &entry);
    void refuse(Connection *c, const QString &reason);
    void send(Connection *c, const QByteArray &frame);
    void writeFrame(Connection *c, const QByteArray &frame);
    void broadcast(Instance *instance, const QByteArray &frame);
    void updateIo(Connection *c);
    void drop(Connection *c, const QString &reason, DropKind kind);
    void processDrops();
    void release(Connection *c, DropKind kind);
    void flushWritten();
    Instance *createInstance(const QString &name);
    void appendToJournal(Instance *instance, journal::Record record);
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
    QTimer *m_heartbeat = nullptr;
    std::list<std::unique_ptr<Connection>> m_connections;
    QHash<QString, int> m_connectionsFrom; // by source address
    std::map<QString, std::unique_ptr<Instance>> m_instances;
    std::vector<PendingDrop> m_drops;
    bool m_processingDrops = false;
    // While one read is handled: the members it wrote to. Their sockets hand
    // what they got to the system right after it, not a turn of the event
    // loop later.
    bool m_collectWrites = false;
    std::vector<Connection *> m_toFlush;
    bool m_handlingRead = false;

    qint64 m_storedBytes = 0; // every instance's keys and values
    qint64 m_ioBytes = 0; // unfinished input and unsent output of every connection
    qint64 m_journalBytes = 0; // every instance's journal

    JournalFactory m_journalFactory;
    std::vector<Connection *> m_catchingUp; // of every instance, in the order they joined
    std::size_t m_pumpFrom = 0; // who goes first in the next turn: each in turn
    QTimer *m_pumpTimer = nullptr;
    // A flood of connections turned away is logged once a second, not once each.
    QElapsedTimer m_lastTurnAwayLogged;
    int m_turnedAwayNotLogged = 0;

    QMutex m_loggerMutex;
    std::function<void(const QString &)> m_logger;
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
        m_tcp = m_tls ? new tls::Server(
                    *m_tls, [this](const QString &line) { log(line, true); }, this)
                      : new QTcpServer(this);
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
    if (m_tcp->isListening())
        m_tcp->close();
    if (!m_tcp->listen(address, port)) {
        *error = m_tcp->errorString();
        return false;
    }
    m_heartbeat->start();
    log(QStringLiteral("listening on %1 port %2").arg(address.toString()).arg(m_tcp->serverPort()));
    return true;
}

void ServerCore::shutdown()
{
    if (m_tcp)
        m_tcp->close();
    if (m_heartbeat)
        m_heartbeat->stop();
    for (auto &c : m_connections) {
        c->socket->disconnect(this);
        c->socket->abort();
        delete c->socket;
    }
    m_connections.clear();
    m_connectionsFrom.clear();
    m_instances.clear();
    m_drops.clear();
    m_catchingUp.clear();
    if (m_pumpTimer)
        m_pumpTimer->stop();
    m_storedBytes = 0;
    m_ioBytes = 0;
    m_journalBytes = 0;
}

void ServerCore::onNewConnection()
{
    while (QTcpSocket *socket = m_tcp->nextPendingConnection()) {
        const QString address = socket->peerAddress().toString();
        if (int(m_connections.size()) >= m_limits.maxConnections) {
            turnAway(socket,
                QStringLiteral("the server already holds the maximum of %1 connections")
                    .arg(m_limits.maxConnections));
            continue;
        }
        int &fromHere = m_connectionsFrom[address];
        if (fromHere >= m_limits.maxConnectionsPerAddress) {
            turnAway(socket,
                QStringLiteral("the server already holds the maximum of %1 connections from %2")
                    .arg(m_limits.maxConnectionsPerAddress)
                    .arg(address));
            continue;
        }
        ++fromHere;
        auto owned = std::make_unique<Connection>(m_limits.maxFrameBytes);
        Connection *c = owned.get();
        c->socket = socket;
        c->plain = !qobject_cast<QSslSocket *>(socket);
        c->address = address;
        c->peer = QStringLiteral("%1:%2").arg(address).arg(socket->peerPort());
        c->accepted.start();
        c->lastReceived.start();
        c->lastSent.start();
        socket->setReadBufferSize(ReadChunkBytes);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        m_connections.push_back(std::move(owned));
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadyRead(c); });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] { onDisconnected(c); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c] {
            const qint64 pending = c->socket->bytesToWrite();
            if (c->snapshotAllowance && pending < m_limits.maxPendingOutBytes)
                c->snapshotAllowance = 0;
            if (pending <= m_limits.softPendingOutBytes)
                c->overSoftSince.invalidate();
            updateIo(c);
            if (c->catchUp && pending < CatchUpPendingBytes)
                schedulePump();
        });
    }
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
    m_collectWrites = true;
    consume(c, c->socket->readAll());
    m_collectWrites = false;
    flushWritten();
    m_handlingRead = false;
    processDrops();
}

void ServerCore::flushWritten()
{
    // Connections are released only in processDrops(), so all are alive here.
    for (Connection *member : m_toFlush) {
        member->flushQueued = false;
        if (!member->dropping) {
            flushSocket(member->socket);
            updateIo(member);
        }
    }
    m_toFlush.clear();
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
    if (c->socket->isReadable())
        consume(c, c->socket->readAll());
    drop(c, QStringLiteral("the connection was closed by the peer"), DropKind::PeerClosed);
    processDrops();
}

void ServerCore::updateIo(Connection *c)
{
    const qint64 now = c->dropping ? 0
                                   : c->decoder.bufferedBytes() + c->socket->bytesToWrite()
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
    while (!c->dropping && c->decoder.next(m))
        handle(c, m);
    if (c->dropping)
        return;
    if (c->decoder.failed()) {
        drop(c, c->decoder.error(), DropKind::Fault);
        return;
    }
    // However slowly its bytes trickle in, a frame has a deadline from its first byte.
    const qint64 buffered = c->decoder.bufferedBytes();
    if (buffered == 0)
        c->partialSince.invalidate();
    else if (!c->partialSince.isValid())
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

void ServerCore::handle(Connection *c, wire::Message &m)
{
    using wire::MessageType;
    switch (m.type) {
    case MessageType::Ping:
        send(c, wire::encodeSimple(MessageType::Pong));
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
        if (!c->instance)
            drop(c,
                c->handshake ? QStringLiteral("an operation before authentication")
                             : QStringLiteral("an operation before hello"),
                DropKind::Fault);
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
    const std::optional<qint64> delayMs
        = m_gate.check(*handshake, c->socket->peerAddress(), m.bytes);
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
        giveVerdict(c);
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

Instance *ServerCore::createInstance(const QString &name)
{
    auto instance = std::make_unique<Instance>();
    instance->name = name;
    // 63 bits, never 0 (which a hello sends for "none").
    do
        instance->epoch = QRandomGenerator::global()->generate64() >> 1;
    while (instance->epoch == 0);
    instance->journal = m_journalFactory ? m_journalFactory(name) : nullptr;
    if (!instance->journal)
        instance->journal = std::make_unique<journal::MemoryJournalStore>();
    instance->journal->setSizeCap(m_limits.maxJournalBytes);
    instance->journal->setLogger([this, name](const QString &line) {
        log(QStringLiteral("the journal of \"%1\": %2").arg(name, line), true);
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
    c->identity = QStringLiteral("u%1-%2")
                      .arg(instance->nextParticipant++)
                      .arg(QRandomGenerator::global()->bounded(0x10000), 4, 16, QLatin1Char('0'));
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
    welcome.names.reserve(instance->members.size() + instance->catchingUp.size());
    for (const Connection *member : instance->members)
        welcome.names.push_back(member->identity);
    for (const Connection *member : instance->catchingUp)
        welcome.names.push_back(member->identity);
    welcome.epoch = instance->epoch;
    // A replica of this life of the instance goes on from where it stopped;
    // any other is history the client no longer relates to ours.
    welcome.catchUpFrom
        = hello.epoch == instance->epoch && hello.seq <= instance->seq ? hello.seq + 1 : 1;
    sendCounted(wire::encodeWelcome(welcome));
    const qsizetype chunkBudget = std::max<qint64>(1024, m_limits.maxFrameBytes / 2);
    std::vector<std::pair<QString, Value>> chunk;
    qsizetype chunkSize = 0;
    for (const auto &[key, entry] : instance->store) {
        const qsizetype size = wire::approximateSize(key, entry.value);
        if (!chunk.empty() && chunkSize + size > chunkBudget) {
            sendCounted(wire::encodeSnapshotChunk(chunk));
            chunk.clear();
            chunkSize = 0;
        }
        chunk.emplace_back(key, entry.value);
        chunkSize += size;
    }
    if (!chunk.empty())
        sendCounted(wire::encodeSnapshotChunk(chunk));
    sendCounted(wire::encodeSimple(wire::MessageType::SnapshotEnd));
    if (c->dropping)
        return;

    // A member from here on, for ownership and for later joiners; broadcasts
    // reach it only once its history has caught up with them.
    c->catchUp = std::make_unique<CatchUp>();
    c->catchUp->snapshotSeq = instance->seq;
    c->catchUp->lastStreamed = welcome.catchUpFrom - 1;
    instance->catchingUp.push_back(c);
    m_catchingUp.push_back(c);
    instance->byIdentity.insert(c->identity, c);
    log(QStringLiteral("%1 joined \"%2\" as %3").arg(c->peer, instance->name, c->identity));
    const quint64 seq = ++instance->seq;
    broadcast(instance, wire::encodeJoined(seq, c->identity));
    appendToJournal(instance, journal::Record::joined(seq, c->identity));
    schedulePump();
}

void ServerCore::appendToJournal(Instance *instance, journal::Record record)
{
    std::vector<journal::Record> batch;
    batch.push_back(std::move(record));
    const journal::AppendResult result = instance->journal->append(std::move(batch));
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
    const qint64 bytes = instance->journal->byteSize();
    m_journalBytes += bytes - instance->journalBytes;
    instance->journalBytes = bytes;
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
    if (!instance->compacting
        && bytes >= std::max(CompactionMinBytes, 2 * instance->journalBytesAfterCompaction))
        compact(instance);
}

void ServerCore::compact(Instance *instance)
{
    // What a joiner still to be streamed its history gets after its snapshot
    // must stay as it happened: it is delivered as the broadcasts were.
    quint64 upTo = instance->seq;
    for (const Connection *c : instance->catchingUp)
        upTo = std::min(upTo, c->catchUp->snapshotSeq);
    if (upTo == 0)
        return;
    instance->compacting = true;
    const QString name = instance->name;
    // The store may finish on a thread of its own: the outcome is taken in
    // on the server's, and only if the instance is still there.
    instance->journal->compact(upTo, [this, name](bool ok) {
        QMetaObject::invokeMethod(
            this,
            [this, name, ok] {
                const auto found = m_instances.find(name);
                if (found == m_instances.end())
                    return;
                Instance *instance = found->second.get();
                instance->compacting = false;
                if (!ok)
                    log(QStringLiteral("the journal of \"%1\" could not be compacted").arg(name),
                        true);
                // Even after a failure, the next attempt waits for it to double.
                instance->journalBytesAfterCompaction = instance->journal->byteSize();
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
        // One that has enough waiting is woken by what it takes.
        if (c->socket->bytesToWrite() >= CatchUpPendingBytes)
            continue;
        if (!streamHistory(c, turn) && c->socket->bytesToWrite() < CatchUpPendingBytes)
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
    journal::JournalStore &store = *c->instance->journal;
    qint64 sent = 0;
    auto sendBlock = [&](const journal::EncodedBlock &block) {
        const QByteArray frame = wire::encodeHistory(block.bytes);
        sent += frame.size();
        cu.lastStreamed = block.lastSeq;
        send(c, frame);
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
            || c->socket->bytesToWrite() >= CatchUpPendingBytes)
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
    // From the next broadcast on it gets them as they happen.
    std::erase(instance->catchingUp, c);
    std::erase(m_catchingUp, c);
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
QString ServerCore::checkWrite(Connection *c, const wire::Message &m) const
{
    const Instance &instance = *c->instance;
    if (m.type == wire::MessageType::Set || m.type == wire::MessageType::Remove) {
        const QString owner = ownerOtherThan(m.text, c->identity,
            [&](QStringView who) { return instance.isMember(who); });
        if (!owner.isEmpty())
            return QStringLiteral("The key \"%1\" belongs to participant %2.").arg(m.text, owner);
    }
    if (m.type == wire::MessageType::Notify && accountedBytes() > m_limits.maxMemoryBytes)
        return QStringLiteral("The server's memory budget of %1 bytes is exhausted.")
            .arg(m_limits.maxMemoryBytes);
    if (m.type != wire::MessageType::Set)
        return QString();

    const qint64 bytes = entryBytes(m.text, m.value);
    const auto it = instance.store.find(m.text);
    const Entry *old = it == instance.store.end() ? nullptr : &it->second;
    const bool owned = namesParticipant(m.text, c->identity);
    const QString chargeTo = owned ? c->identity : QString();
    // What the write adds to the quota it is charged to.
    const bool sameCharge = old && old->chargedTo == chargeTo;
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

void ServerCore::store(Instance *instance, Connection *writer, const QString &key, const Value &value)
{
    auto [it, added] = instance->store.try_emplace(key);
    if (!added)
        unstore(instance, key, it->second);
    Entry &entry = it->second;
    entry.value = value;
    entry.bytes = entryBytes(key, value);
    if (namesParticipant(key, writer->identity)) {
        entry.chargedTo = writer->identity;
        ++writer->ownedKeys;
        writer->ownedBytes += entry.bytes;
    } else {
        entry.chargedTo.clear();
        ++instance->unownedKeys;
        instance->unownedBytes += entry.bytes;
    }
    instance->storedBytes += entry.bytes;
    m_storedBytes += entry.bytes;
    if (added) {
        forEachIdentitySegment(key, [&](QStringView segment) {
            instance->keysNaming[segment.toString()].insert(key);
            return false;
        });
    }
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
void ServerCore::unstore(Instance *instance, const QString &key, const Entry &entry)
{
    Q_UNUSED(key);
    if (entry.chargedTo.isEmpty()) {
        --instance->unownedKeys;
        instance->unownedBytes -= entry.bytes;
    } else if (Connection *owner = instance->byIdentity.value(entry.chargedTo)) {
        --owner->ownedKeys;
        owner->ownedBytes -= entry.bytes;
    }
    instance->storedBytes -= entry.bytes;
    m_storedBytes -= entry.bytes;
}

void ServerCore::apply(Connection *c, const wire::Message &m)
{
    Instance *instance = c->instance;
    const QString fault = checkLimits(m);
    if (!fault.isEmpty()) {
        drop(c, fault, DropKind::Fault);
        return;
    }
    const QString refusal = checkWrite(c, m);
    if (!refusal.isEmpty()) {
        refuse(c, refusal);
        return;
    }
    switch (m.type) {
    case wire::MessageType::Set:
        store(instance, c, m.text, m.value);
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
                return ownerOtherThan(key, c->identity,
                    [&](QStringView who) { return instance->isMember(who); })
                    .isEmpty();
            },
            [&](const QString &key, const Entry &entry) {
                unstore(instance, key, entry);
                forgetNaming(instance, key);
            });
        break;
    default:
        break;
    }
    // Encoded once, written to every member, the sender included (or, while
    // it catches up, brought to it by its history).
    const quint64 seq = ++instance->seq;
    instance->drawnIn = true;
    broadcast(instance, wire::encodeBroadcast(m, seq, c->identity));
    appendToJournal(instance, journalRecord(m, seq, c->identity));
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
    writeFrame(c, frame);
    c->lastSent.restart();
    if (m_collectWrites && !c->flushQueued) {
        c->flushQueued = true;
        m_toFlush.push_back(c);
    }
    const qint64 limit = m_limits.maxPendingOutBytes + c->snapshotAllowance;
    qint64 pending = c->socket->bytesToWrite();
    if (pending > limit) {
        // The socket only hands its buffer to the system from the event loop; a
        // burst handled in one go can pile up here even for a peer that reads.
        // Only what the system will not take counts against the peer.
        flushSocket(c->socket);
        pending = c->socket->bytesToWrite();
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

void ServerCore::writeFrame(Connection *c, const QByteArray &frame)
{
    // While the socket object holds nothing, the frame goes straight to the
    // system. Going through the object would switch its write notifier on and
    // off again, and with the event loop's notifiers in a list that costs time
    // in proportion to the number of connections: with thousands connected,
    // the heartbeat alone would keep the loop from everything else.
    qsizetype written = 0;
    const int fd = int(c->socket->socketDescriptor());
    // Over TLS every byte must pass through the socket's encryption.
    if (c->plain && fd >= 0 && c->socket->bytesToWrite() == 0) {
        while (written < frame.size()) {
            const ssize_t n = ::send(fd, frame.constData() + written,
                size_t(frame.size() - written), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                written += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break; // full or broken: the socket object takes the rest and reports a failure
        }
    }
    if (written < frame.size())
        c->socket->write(frame.constData() + written, frame.size() - written);
}

void ServerCore::broadcast(Instance *instance, const QByteArray &frame)
{
    // A member cut off meanwhile stays in the list until processDrops().
    for (Connection *member : instance->members)
        send(member, frame);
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
        if (pending.kind == DropKind::Goodbye)
            log(QStringLiteral("%1 closed its connection").arg(c->name()));
        else
            log(QStringLiteral("dropped %1: %2").arg(c->name(), pending.reason),
                pending.kind != DropKind::PeerClosed);
        if (pending.kind == DropKind::Fault
            && c->socket->state() == QAbstractSocket::ConnectedState)
            c->socket->write(wire::encodeError(
                QStringLiteral("The server closed the connection: %1.").arg(pending.reason)));
        release(c, pending.kind);
    }
    m_processingDrops = false;
}

void ServerCore::release(Connection *c, DropKind kind)
{
    Instance *instance = c->instance;
    QTcpSocket *socket = c->socket;
    socket->disconnect(this);
    if (kind == DropKind::CutOff || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
    } else {
        // Let the goodbye or the error reach the peer, but not forever.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(2000, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->disconnectFromHost();
    }
    const QString identity = c->identity;
    m_ioBytes -= c->ioBytes;
    c->ioBytes = 0;
    const auto from = m_connectionsFrom.find(c->address);
    if (from != m_connectionsFrom.end() && --*from <= 0)
        m_connectionsFrom.erase(from);
    // Freed last: what follows still looks members up.
    auto forget = qScopeGuard([this, c] {
        m_connections.remove_if([c](const std::unique_ptr<Connection> &p) { return p.get() == c; });
    });

    if (!instance)
        return;
    const bool wasMember = std::erase(instance->members, c) + std::erase(instance->catchingUp, c);
    std::erase(m_catchingUp, c);
    if (!wasMember)
        return;
    instance->byIdentity.remove(identity);
    // What it owned goes with it, in the same step as its leave: nobody else
    // could remove it, and it would count against the instance for good.
    std::vector<QString> removed;
    const auto naming = instance->keysNaming.find(identity);
    if (naming != instance->keysNaming.end()) {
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
    }
    log(QStringLiteral("%1 left \"%2\"").arg(identity, instance->name)
        + (removed.empty() ? QString()
                           : QStringLiteral(", %1 keys it owned removed").arg(removed.size())));
    const quint64 seq = ++instance->seq;
    broadcast(instance, wire::encodeLeft(seq, identity, removed));
    // The instance stays when its last member leaves: its journal is the
    // drawing. One nobody ever wrote to holds nothing worth keeping, and
    // names that were only tried must not use up maxInstances for good.
    appendToJournal(instance, journal::Record::left(seq, identity, toStringList(removed)));
    if (instance->members.empty() && instance->catchingUp.empty() && !instance->drawnIn) {
        m_journalBytes -= instance->journalBytes;
        m_instances.erase(instance->name);
    }
}

void ServerCore::onHeartbeat()
{
    for (auto &owned : m_connections) {
        Connection *c = owned.get();
        if (c->dropping)
            continue;
        // A password's answer held back by the guess throttle waits for its
        // verdict, which comes on a timer of its own.
        const bool awaitingVerdict = c->handshake && c->handshake->answered;
        if (awaitingVerdict)
            continue;
        if (!c->instance && c->accepted.elapsed() > m_limits.helloTimeoutMs) {
            drop(c, QStringLiteral("no hello within %1 ms").arg(m_limits.helloTimeoutMs),
                DropKind::Fault);
            continue;
        }
        if (c->partialSince.isValid() && c->partialSince.elapsed() > m_limits.frameTimeoutMs) {
            drop(c,
                QStringLiteral("a frame was not completed within %1 ms")
                    .arg(m_limits.frameTimeoutMs),
                DropKind::Fault);
            continue;
        }
        if (c->overSoftSince.isValid() && c->overSoftSince.elapsed() > m_limits.softPendingOutMs
            && c->socket->bytesToWrite() > m_limits.softPendingOutBytes) {
            drop(c,
                QStringLiteral("cut off: more than %1 bytes were waiting to be sent to it for "
                               "more than %2 ms (it reads too slowly)")
                    .arg(m_limits.softPendingOutBytes)
                    .arg(m_limits.softPendingOutMs),
                DropKind::CutOff);
            continue;
        }
        if (c->lastReceived.elapsed() > m_limits.heartbeatTimeoutMs) {
            // A busy loop may read a live peer late: what waits unread, in
            // the socket or in the system, is a sign of life, not silence.
            int waiting = 0;
            const int fd = int(c->socket->socketDescriptor());
            if (c->socket->bytesAvailable() > 0
                || (fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)) {
                c->lastReceived.restart();
                continue;
            }
            drop(c, QStringLiteral("silent for more than %1 ms").arg(m_limits.heartbeatTimeoutMs),
                DropKind::Fault);
        } else if (c->instance && c->lastSent.elapsed() >= m_limits.heartbeatIntervalMs) {
            // Only members are pinged: a connection yet to say hello has its deadline.
            send(c, wire::encodeSimple(wire::MessageType::Ping));
        }
    }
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
