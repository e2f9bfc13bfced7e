#include "vosk/DictionaryServer.h"

#include "Auth.h"
#include "Store.h"
#include "Tls.h"
#include "Wire.h"
#include "vosk/Credentials.h"
#include "vosk/Error.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <list>
#include <memory>
#include <optional>
#include <vector>

Q_LOGGING_CATEGORY(lcServer, "vosk.server", QtWarningMsg)

namespace vosk {

namespace {

    struct Instance;

    // One accepted TCP connection. Lives on the server thread.
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        wire::FrameDecoder decoder;
        Instance *instance = nullptr;
        QString identity;
        QString peer;
        QElapsedTimer lastReceived;
        QElapsedTimer lastSent;
        qint64 snapshotAllowance = 0; // a joiner's snapshot does not count against the output limit
        bool dropping = false;
        bool flushQueued = false; // in m_toFlush
        std::unique_ptr<auth::Handshake> handshake; // while a password is asked for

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

    struct Instance
    {
        QString name;
        Store store;
        quint64 seq = 0;
        quint64 nextParticipant = 1;
        std::vector<Connection *> members;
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

private:
    void log(const QString &line, bool warning = false);
    void onNewConnection();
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
    QString checkLimits(const wire::Message &m, const Instance &instance) const;
    void send(Connection *c, const QByteArray &frame);
    void broadcast(Instance *instance, const QByteArray &frame);
    void drop(Connection *c, const QString &reason, DropKind kind);
    void processDrops();
    void release(Connection *c, DropKind kind);
    void flushWritten();

    ServerLimits m_limits;
    auth::Gate m_gate; // outlives every connection's handshake
    std::optional<QSslConfiguration> m_tls;
    QTcpServer *m_tcp = nullptr;
    QTimer *m_heartbeat = nullptr;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::map<QString, std::unique_ptr<Instance>> m_instances;
    std::vector<PendingDrop> m_drops;
    bool m_processingDrops = false;
    // While one read is handled: the members it wrote to. Their sockets hand
    // what they got to the system right after it, not a turn of the event
    // loop later.
    bool m_collectWrites = false;
    std::vector<Connection *> m_toFlush;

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
        connect(m_tcp, &QTcpServer::newConnection, this, &ServerCore::onNewConnection);
        m_heartbeat = new QTimer(this);
        m_heartbeat->setInterval(
            std::max(20, std::min(m_limits.heartbeatIntervalMs, m_limits.heartbeatTimeoutMs / 4)));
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
    m_instances.clear();
    m_drops.clear();
}

void ServerCore::onNewConnection()
{
    while (QTcpSocket *socket = m_tcp->nextPendingConnection()) {
        auto owned = std::make_unique<Connection>(m_limits.maxFrameBytes);
        Connection *c = owned.get();
        c->socket = socket;
        c->peer
            = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        c->lastReceived.start();
        c->lastSent.start();
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        m_connections.push_back(std::move(owned));
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadyRead(c); });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] { onDisconnected(c); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c] {
            if (c->snapshotAllowance && c->socket->bytesToWrite() < m_limits.maxPendingOutBytes)
                c->snapshotAllowance = 0;
        });
    }
}

void ServerCore::onReadyRead(Connection *c)
{
    m_collectWrites = true;
    consume(c, c->socket->readAll());
    m_collectWrites = false;
    flushWritten();
    processDrops();
}

void ServerCore::flushWritten()
{
    // Connections are released only in processDrops(), so all are alive here.
    for (Connection *member : m_toFlush) {
        member->flushQueued = false;
        if (!member->dropping)
            flushSocket(member->socket);
    }
    m_toFlush.clear();
}

void ServerCore::onDisconnected(Connection *c)
{
    // Whatever the peer sent before it went away still counts.
    consume(c, c->socket->readAll());
    drop(c, QStringLiteral("the connection was closed by the peer"), DropKind::PeerClosed);
    processDrops();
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
    if (!c->dropping && c->decoder.failed())
        drop(c, c->decoder.error(), DropKind::Fault);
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

void ServerCore::join(Connection *c, const wire::Message &hello)
{
    auto &slot = m_instances[hello.text];
    if (!slot) {
        slot = std::make_unique<Instance>();
        slot->name = hello.text;
    }
    Instance *instance = slot.get();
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
    sendCounted(wire::encodeWelcome(c->identity, instance->seq, m_limits.heartbeatIntervalMs,
        m_limits.heartbeatTimeoutMs, m_limits.maxFrameBytes, m_limits.maxKeyBytes,
        m_limits.maxStringValueBytes));
    const qsizetype chunkBudget = std::max<qint64>(1024, m_limits.maxFrameBytes / 2);
    std::vector<std::pair<QString, Value>> chunk;
    qsizetype chunkSize = 0;
    for (const auto &[key, value] : instance->store) {
        const qsizetype size = wire::approximateSize(key, value);
        if (!chunk.empty() && chunkSize + size > chunkBudget) {
            sendCounted(wire::encodeSnapshotChunk(chunk));
            chunk.clear();
            chunkSize = 0;
        }
        chunk.emplace_back(key, value);
        chunkSize += size;
    }
    if (!chunk.empty())
        sendCounted(wire::encodeSnapshotChunk(chunk));
    sendCounted(wire::encodeSimple(wire::MessageType::SnapshotEnd));
    if (c->dropping)
        return;

    instance->members.push_back(c);
    log(QStringLiteral("%1 joined \"%2\" as %3").arg(c->peer, instance->name, c->identity));
    broadcast(instance, wire::encodePeer(wire::MessageType::Joined, ++instance->seq, c->identity));
}

QString ServerCore::checkLimits(const wire::Message &m, const Instance &instance) const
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
    if (m.type == wire::MessageType::Set
        && qint64(instance.store.size()) >= m_limits.maxKeysPerInstance
        && !instance.store.count(m.text))
        return QStringLiteral("the instance already holds the maximum of %1 keys")
            .arg(m_limits.maxKeysPerInstance);
    return QString();
}

void ServerCore::apply(Connection *c, const wire::Message &m)
{
    Instance *instance = c->instance;
    const QString fault = checkLimits(m, *instance);
    if (!fault.isEmpty()) {
        drop(c, fault, DropKind::Fault);
        return;
    }
    switch (m.type) {
    case wire::MessageType::Set:
        instance->store[m.text] = m.value;
        break;
    case wire::MessageType::Remove:
        instance->store.erase(m.text);
        break;
    case wire::MessageType::RemoveMatching:
        removeMatching(instance->store, m.text, [](const QString &) {});
        break;
    default:
        break;
    }
    // Encoded once, written to every member, the sender included.
    broadcast(instance, wire::encodeBroadcast(m, ++instance->seq, c->identity));
}

void ServerCore::send(Connection *c, const QByteArray &frame)
{
    if (c->dropping)
        return;
    c->socket->write(frame);
    c->lastSent.restart();
    if (m_collectWrites && !c->flushQueued) {
        c->flushQueued = true;
        m_toFlush.push_back(c);
    }
    const qint64 limit = m_limits.maxPendingOutBytes + c->snapshotAllowance;
    if (c->socket->bytesToWrite() <= limit)
        return;
    // The socket only hands its buffer to the system from the event loop; a
    // burst handled in one go can pile up here even for a peer that reads.
    // Only what the system will not take counts against the peer.
    flushSocket(c->socket);
    if (c->socket->bytesToWrite() > limit)
        drop(c,
            QStringLiteral(
                "cut off: more than %1 bytes were waiting to be sent to it (it stopped reading)")
                .arg(m_limits.maxPendingOutBytes),
            DropKind::CutOff);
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
    m_connections.remove_if([c](const std::unique_ptr<Connection> &p) { return p.get() == c; });

    if (!instance)
        return;
    auto &members = instance->members;
    const auto it = std::find(members.begin(), members.end(), c);
    if (it == members.end())
        return;
    members.erase(it);
    log(QStringLiteral("%1 left \"%2\"").arg(identity, instance->name));
    broadcast(instance, wire::encodePeer(wire::MessageType::Left, ++instance->seq, identity));
    if (members.empty() && instance->store.empty())
        m_instances.erase(instance->name);
}

void ServerCore::onHeartbeat()
{
    for (auto &owned : m_connections) {
        Connection *c = owned.get();
        if (c->dropping)
            continue;
        if (c->lastReceived.elapsed() > m_limits.heartbeatTimeoutMs)
            drop(c, QStringLiteral("silent for more than %1 ms").arg(m_limits.heartbeatTimeoutMs),
                DropKind::Fault);
        else if (c->lastSent.elapsed() >= m_limits.heartbeatIntervalMs)
            send(c, wire::encodeSimple(wire::MessageType::Ping));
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
    auto server = std::make_unique<DictionaryServer>();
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
