// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Link.h"

#include "Auth.h"
#include "Tls.h"
#include "vosk/DictionaryServer.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vosk {

namespace {

    // How long connecting (name lookup included) and the start of the join
    // handshake may take before Open gives up.
    constexpr qint64 ConnectTimeoutMs = 4000;

    QString socketReason(const QTcpSocket *socket)
    {
        switch (socket->error()) {
        case QAbstractSocket::ConnectionRefusedError:
            return QStringLiteral("connection refused");
        case QAbstractSocket::HostNotFoundError:
            return QCoreApplication::translate("vosk", "host not found");
        case QAbstractSocket::SocketTimeoutError:
            return QCoreApplication::translate("vosk", "timed out");
        case QAbstractSocket::RemoteHostClosedError:
            return QCoreApplication::translate("vosk", "the connection was closed");
        case QAbstractSocket::NetworkError:
            return QCoreApplication::translate("vosk", "network unreachable");
        default: {
            QString s = socket->errorString();
            if (!s.isEmpty())
                s[0] = s[0].toLower();
            return s;
        }
        }
    }

} // namespace

namespace {

    // Batch frames are cut at about this size: large enough that a burst
    // goes out in a few frames, small enough that none holds up the others.
    constexpr qint64 MaxBatchBytes = 64 * 1024;

} // namespace

void LinkState::queuedOpLocked(qsizetype start)
{
    // A batch stays within what the server accepts: an operation that would
    // take it past that begins the next. One alone is sent as its own frame,
    // which is what the server's limit was checked against.
    const qint64 serverLimit = maxFrameBytes > 0 ? maxFrameBytes : ServerLimits().maxFrameBytes;
    const qint64 limit = std::min(MaxBatchBytes, serverLimit - qint64(wire::BatchOverheadBytes));
    if (outboxOps > 0 && outbox.size() - outboxBatchStart > limit) {
        outboxBatches.push_back({ start, outboxOps });
        outboxBatchStart = start;
        outboxOps = 0;
    }
    ++outboxOps;
}

LinkState::~LinkState()
{
    if (directFd >= 0)
        ::close(directFd);
}

bool LinkState::writeDirectLocked()
{
    if (directFd < 0 || socketBusy || closing || goodbye || !unsent.isEmpty())
        return false;
    return sendLocked() == Sent::All;
}

void LinkState::framesLocked(
    const QByteArray &after, std::vector<QByteArray> &heads, std::vector<iovec> &parts) const
{
    // Each batch as a head and its operations, in place: nothing copied.
    const auto add = [&parts](const char *data, qsizetype size) {
        if (size > 0)
            parts.push_back({ const_cast<char *>(data), size_t(size) });
    };
    const auto addBatch = [&](qsizetype from, qsizetype end, quint32 ops) {
        heads.push_back(wire::requestsHead(ops, end - from));
        add(heads.back().constData(), heads.back().size());
        add(outbox.constData() + from, end - from);
    };
    heads.reserve(outboxBatches.size() + 1); // the pieces point into them
    parts.reserve(2 * outboxBatches.size() + 4);
    add(unsent.constData(), unsent.size());
    qsizetype from = 0;
    for (const OutboxBatch &batch : outboxBatches) {
        addBatch(from, batch.end, batch.ops);
        from = batch.end;
    }
    if (outboxOps > 0)
        addBatch(from, outbox.size(), outboxOps);
    add(after.constData(), after.size());
}

void LinkState::clearOutboxLocked()
{
    outbox.resize(0); // its storage serves the next burst
    outboxBatches.clear();
    outboxBatchStart = 0;
    outboxOps = 0;
    unsent.clear();
}

LinkState::Sent LinkState::sendLocked(const QByteArray &after)
{
    if (outboxOps == 0 && after.isEmpty() && unsent.isEmpty())
        return Sent::All;
    // One system call for the whole burst.
    std::vector<QByteArray> heads;
    std::vector<iovec> parts;
    framesLocked(after, heads, parts);
    qsizetype total = 0;
    for (const iovec &part : parts)
        total += qsizetype(part.iov_len);
    msghdr message {};
    message.msg_iov = parts.data();
    message.msg_iovlen = std::min<size_t>(parts.size(), IOV_MAX);
    ssize_t written;
    do
        written = ::sendmsg(directFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (written < 0 && errno == EINTR);
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return Sent::Broken;
    const qsizetype taken = std::max<qsizetype>(written, 0);
    // The rest goes out behind what was taken, as soon as the socket has
    // room, from the network thread.
    QByteArray rest;
    qsizetype skip = taken;
    for (const iovec &part : parts) {
        const auto length = qsizetype(part.iov_len);
        if (skip >= length) {
            skip -= length;
            continue;
        }
        rest.append(static_cast<const char *>(part.iov_base) + skip, length - skip);
        skip = 0;
    }
    clearOutboxLocked();
    unsent = std::move(rest);
    return taken == total ? Sent::All : Sent::Partly;
}

void LinkState::settleLocked()
{
    changed.wakeAll();
    if (settledTarget && settled) {
        QMetaObject::invokeMethod(settledTarget, settled, Qt::QueuedConnection);
        settledTarget = nullptr;
    }
}

Link::Link(std::shared_ptr<LinkState> state, QObject *parent)
    : QObject(parent)
    , m_state(std::move(state))
    // Every member's keys and identity come by: many are worth sharing.
    , m_decoder(ServerLimits().maxFrameBytes + 64 * 1024, 512, wire::FramesFrom::Server)
{
    m_state->link = this;
    m_batch.prepare(IncomingBatch::PreparedElements);
    if (m_state->tls) {
        auto *socket = new QSslSocket(this);
        tls::setUpClient(socket, m_state->pinnedSha256, m_state->description,
            [this](const QString &reason) { m_tlsError = reason; });
        connect(socket, &QSslSocket::encrypted, this, &Link::onEncrypted);
        m_socket = socket;
    } else {
        m_socket = new QTcpSocket(this);
    }
    m_timer = new QTimer(this);
    connect(m_socket, &QTcpSocket::connected, this, &Link::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &Link::onReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &Link::onSocketError);
    connect(m_socket, &QTcpSocket::disconnected, this, &Link::onDisconnected);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &Link::onBytesWritten);
    connect(m_timer, &QTimer::timeout, this, &Link::onTick);
}

Link::~Link()
{
    {
        QMutexLocker reading(&m_state->readMutex);
        m_state->reader = nullptr;
    }
    m_socket->disconnect(this);
    // Off the descriptor before it closes.
    delete m_writable;
    m_writable = nullptr;
    delete m_draining;
    m_draining = nullptr;
    {
        QMutexLocker lock(&m_state->mutex);
        endDirectWritesLocked();
    }
    m_socket->abort();
    QMutexLocker lock(&m_state->mutex);
    m_state->link = nullptr;
    m_state->done = true;
    if (m_state->phase == LinkState::Phase::Connecting
        || m_state->phase == LinkState::Phase::Joining) {
        m_state->phase = LinkState::Phase::Failed;
        m_state->failure = QCoreApplication::translate("vosk", "the connection was abandoned");
    }
    m_state->settleLocked();
}

void Link::start()
{
    m_startClock.start();
    m_lastReceived.start();
    m_lastSent.start();
    m_timer->start(100);
    if (m_state->tls) {
        if (const QString why = tls::unavailableReason(); !why.isEmpty()) {
            QTimer::singleShot(0, this, [this, why] { fail(why); });
            return;
        }
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(m_state->host, m_state->port);
    } else {
        m_socket->connectToHost(m_state->host, m_state->port);
    }
}

void Link::onConnected()
{
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    {
        QMutexLocker lock(&m_state->mutex);
        if (m_state->phase == LinkState::Phase::Connecting)
            m_state->phase = LinkState::Phase::Joining;
    }
    m_lastReceived.restart();
    if (!m_state->tls)
        write(wire::encodeHello(m_state->instance, m_state->helloEpoch, m_state->helloLastSeq));
}

void Link::onEncrypted()
{
    // Nothing goes out before the server has shown the certificate we expect.
    QString reason;
    if (!tls::checkPin(static_cast<QSslSocket *>(m_socket), m_state->pinnedSha256, &reason)) {
        fail(reason);
        return;
    }
    m_lastReceived.restart();
    write(wire::encodeHello(m_state->instance, m_state->helloEpoch, m_state->helloLastSeq));
}

void Link::answerChallenge(const wire::Message &m)
{
    if (m_answeredChallenge) {
        fail(QStringLiteral("the server at %1 sent a second challenge").arg(m_state->description));
        return;
    }
    if (m_state->password.isEmpty()) {
        fail(QCoreApplication::translate("vosk", "the server asks for a password"),
            Error::Kind::PasswordRequired);
        return;
    }
    m_answeredChallenge = true;
    write(wire::encodeAuthenticate(auth::answer(m_state->password, m.bytes, m_state->instance)));
}

Error::Kind Link::failureKind() const
{
    // After our answer the server closes only to refuse it, or for a fault it names.
    if (m_answeredChallenge && m_serverError.contains(QLatin1String("wrong password")))
        return Error::Kind::WrongPassword;
    return Error::Kind::General;
}

QString Link::handshakeFailure(bool closedByServer) const
{
    if (!m_serverError.isEmpty())
        return m_serverError;
    if (!m_tlsError.isEmpty())
        return m_tlsError;
    QString reason = socketReason(m_socket);
    if (m_socket->error() == QAbstractSocket::SslHandshakeFailedError)
        return QCoreApplication::translate(
            "vosk", "the TLS handshake failed: %1 (does the server speak TLS?)")
            .arg(m_socket->errorString());
    if (closedByServer)
        reason = QCoreApplication::translate("vosk", "the server closed the connection");
    closedByServer = closedByServer || m_socket->error() == QAbstractSocket::RemoteHostClosedError;
    if (closedByServer && !m_decoderFed && !m_state->tls)
        reason = QCoreApplication::translate("vosk",
            "the server closed the connection without answering (if it speaks TLS, write the "
            "location as tls://%1)")
                     .arg(m_state->description);
    return reason;
}

void Link::write(const QByteArray &frame)
{
    if (m_raw) {
        // From the owner's thread too, answering a ping it read.
        QMutexLocker lock(&m_state->mutex);
        writeRawLocked(frame);
        if (onOwnThread())
            m_lastSent.restart();
        return;
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QMutexLocker lock(&m_state->mutex);
    // What the owner queued came first: it goes out before this frame.
    writeOutboxLocked();
    writeLocked(frame);
    m_lastSent.restart();
}

// Takes what the owner queued and writes it: its operations as batch
// frames, then its goodbye if it said one. Mutex held.
void Link::writeOutboxLocked()
{
    LinkState &s = *m_state;
    if (s.outboxOps == 0 && !s.goodbye && s.unsent.isEmpty())
        return;
    const QByteArray after = std::exchange(s.goodbye, false)
        ? wire::encodeSimple(wire::MessageType::Goodbye)
        : QByteArray();
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        std::vector<QByteArray> heads;
        std::vector<iovec> parts;
        s.framesLocked(after, heads, parts);
        for (const iovec &part : parts)
            m_socket->write(static_cast<const char *>(part.iov_base), qint64(part.iov_len));
        s.socketBusy = true;
        m_lastSent.restart();
    }
    s.clearOutboxLocked();
}

void Link::writeLocked(const QByteArray &bytes)
{
    // Through the socket object: what this thread writes in one turn of its
    // event loop leaves together.
    m_socket->write(bytes);
    m_state->socketBusy = true;
}

void Link::onBytesWritten()
{
    if (m_socket->bytesToWrite() == 0) {
        QMutexLocker lock(&m_state->mutex);
        m_state->socketBusy = false;
    }
    if (m_finishing)
        shutDownWhenWritten();
}

void Link::flush()
{
    // One lock from taking the outbox to handing it to the socket: the owner
    // must not find the link idle in between and overtake what it queued.
    QMutexLocker lock(&m_state->mutex);
    m_state->wakePending = false;
    if (m_raw)
        writeRawLocked(QByteArray());
    else
        writeOutboxLocked();
}

// Before the socket closes: the owner must not write to a descriptor that
// may be closed and reused, and the duplicate would keep the connection
// open after the socket object let go of it. Mutex held.
void Link::endDirectWritesLocked()
{
    if (m_state->directFd < 0)
        return;
    ::close(m_state->directFd);
    m_state->directFd = -1;
}

void Link::finish()
{
    if (m_finishing)
        return;
    m_finishing = true;
    if (m_raw) {
        finishRaw();
        return;
    }
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->wakePending = false;
        writeOutboxLocked();
        endDirectWritesLocked();
    }
    // From here on only the socket object writes, and its close is the last.
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        deleteLater();
        return;
    }
    // The goodbye is in what was just written; the server closes after it.
    // Closing our end first, with the server's broadcasts still arriving
    // unread, would make the system reset the connection and throw away what
    // it had not yet sent, our last removals among it. So we only stop
    // sending once everything is handed over, drop what still arrives, and
    // wait for the server to close, though not forever.
    QTimer::singleShot(2000, this, &QObject::deleteLater);
    shutDownWhenWritten();
}

void Link::finishRaw()
{
    {
        QMutexLocker reading(&m_state->readMutex);
        m_state->reader = nullptr;
    }
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->closing = true;
        m_state->wakePending = false;
        writeRawLocked(QByteArray());
    }
    // As over the socket object: our sending side ends once everything is
    // written, and what the server still sends is read and dropped until it
    // closes, though not forever.
    QTimer::singleShot(2000, this, &QObject::deleteLater);
    m_draining = new QSocketNotifier(m_state->directFd, QSocketNotifier::Read, this);
    connect(m_draining, &QSocketNotifier::activated, this, &Link::onDrain);
    shutDownWhenWritten();
}

void Link::shutDownWhenWritten()
{
    if (m_raw) {
        if (m_shutDown)
            return;
        QMutexLocker lock(&m_state->mutex);
        if (!m_state->unsent.isEmpty())
            return; // onWritable comes back here
        m_shutDown = true;
        ::shutdown(m_state->directFd, SHUT_WR);
        return;
    }
    if (m_shutDown || m_socket->bytesToWrite() > 0)
        return; // onBytesWritten comes back here
    if (m_state->tls) {
        // Over TLS the end of our sending side would reach the server as an
        // end without TLS's own closing message, which its TLS layer takes
        // for an attack and answers by discarding what it had not yet
        // handed on: our last writes and the goodbye. The server closes
        // after the goodbye anyway, so we leave the closing to it.
        m_shutDown = true;
        return;
    }
    m_shutDown = true;
    ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
}

void Link::onReadyRead()
{
    // The owner may not read while this thread does, nor while the
    // connection goes over to being read straight from its descriptor.
    QMutexLocker reading(&m_state->readMutex);
    if (m_finishing) {
        m_socket->readAll(); // nobody listens any more; reading keeps the close clean
        return;
    }
    const QByteArray bytes = m_socket->readAll();
    if (!bytes.isEmpty()) {
        take(bytes.constData(), bytes.size());
        deliverBatch();
    }
    if (m_switchToRaw)
        switchToRaw();
}

// Decodes what was read and handles it; the operations wait in m_batch for
// the caller to hand them over. readMutex held.
void Link::take(const char *data, qsizetype size)
{
    m_decoder.feed(data, size);
    decodeFed();
}

// Decodes what the decoder was given and handles it. readMutex held.
void Link::decodeFed()
{
    m_decoderFed = true;
    // A large read takes a while to decode, on a slow machine longer than
    // the heartbeat's timeout; the server was not silent meanwhile, we were
    // not listening, so the silence counts from when this read is handled:
    // one clock read per socket read, after it, is all the heartbeat needs.
    auto heard = qScopeGuard([this] { m_lastReceived.restart(); });
    wire::Message m;
    while ((m_batchOpsFrom = m_batch.size(), m_decoder.next(m, &m_batchSink))) {
        handle(m);
        if (m_finishing || m_lost || m_failed)
            return;
    }
    if (m_decoder.failed()) {
        const QString reason = QCoreApplication::translate("vosk", "the server at %1 sent %2")
                                   .arg(m_state->description, m_decoder.error());
        if (m_ready)
            lose(reason, false);
        else
            fail(reason);
    }
}

// The handshake is over: from now on whichever thread comes first reads the
// descriptor itself, and the socket object, which would read on this thread
// for every byte that arrives, lets go of it. The duplicate the owner writes
// through keeps the connection open. readMutex held.
void Link::switchToRaw()
{
    m_switchToRaw = false;
    if (m_lost || m_failed || m_finishing)
        return;
    // Whatever the socket object still holds stays with it: it goes on
    // serving the connection then, as over TLS.
    m_socket->flush();
    if (m_socket->bytesToWrite() > 0 || m_socket->bytesAvailable() > 0)
        return;
    QMutexLocker lock(&m_state->mutex);
    if (m_state->directFd < 0)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    m_raw = true;
    m_state->socketBusy = false;
    m_writable = new QSocketNotifier(m_state->directFd, QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, &Link::onWritable);
    m_state->reader = this;
}

bool Link::readRaw(bool byOwner, bool *more)
{
    if (more)
        *more = false;
    if (!m_raw || m_lost)
        return false;
    m_ownerRead = m_ownerRead || byOwner;
    // The owner's thread takes one mouthful, which it delivers before it
    // reads the next (see ClientConnection::readLink). This thread reads on
    // until the socket is empty: a ping must not wait behind what the owner
    // left. Read straight into the decoder's buffer.
    const qsizetype readBytes = byOwner ? OwnerReadBytes : 64 * 1024;
    bool closed = false;
    int error = 0;
    bool read = false;
    for (;;) {
        char *space = m_decoder.space(readBytes);
        const ssize_t n = ::recv(m_state->directFd, space, size_t(readBytes), MSG_DONTWAIT);
        m_decoder.fed(n);
        if (n > 0) {
            read = true;
            decodeFed();
            if (m_lost)
                return false;
            if (n < readBytes)
                break;
            if (byOwner) {
                if (more)
                    *more = true;
                break;
            }
            continue;
        }
        if (n == 0)
            closed = true;
        else if (errno == EINTR)
            continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            error = errno;
        break;
    }
    // The owner delivers what it read itself, at once.
    if (read)
        deliverBatch(!byOwner);
    if (closed) {
        lose(closedReason());
        return false;
    }
    if (error != 0) {
        lose(failedReason(QString::fromLocal8Bit(std::strerror(error)).toLower()));
        return false;
    }
    return true;
}

bool Link::onOwnThread() const
{
    return QThread::currentThread() == thread();
}

// Raw: writes what is unsent, the owner's operations and `frame`; what the
// socket does not take waits for it to have room. Mutex held.
void Link::writeRawLocked(const QByteArray &frame)
{
    LinkState &s = *m_state;
    QByteArray after = frame;
    if (std::exchange(s.goodbye, false)) {
        after += wire::encodeSimple(wire::MessageType::Goodbye);
        s.closing = true;
    }
    switch (s.sendLocked(after)) {
    case LinkState::Sent::All:
        return;
    case LinkState::Sent::Partly:
        if (onOwnThread())
            m_writable->setEnabled(true);
        else
            QMetaObject::invokeMethod(this, &Link::onWritable, Qt::QueuedConnection);
        return;
    case LinkState::Sent::Broken:
        // Whoever reads next finds the connection closed and says so.
        s.clearOutboxLocked();
        ::shutdown(s.directFd, SHUT_RDWR);
        return;
    }
}

void Link::onWritable()
{
    {
        QMutexLocker lock(&m_state->mutex);
        writeRawLocked(QByteArray());
        m_writable->setEnabled(!m_state->unsent.isEmpty());
    }
    if (m_finishing)
        shutDownWhenWritten();
}

void Link::onDrain()
{
    char discard[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(m_state->directFd, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The server closed after our goodbye, or the connection broke.
        m_draining->setEnabled(false);
        deleteLater();
        return;
    }
}

void Link::handle(wire::Message &m)
{
    using wire::MessageType;
    if (m.type == MessageType::BatchBroadcast && m_ready) {
        takeBatchBroadcast(m);
        return;
    }
    // The operations of a batch out of place go nowhere.
    m_batch.truncate(m_batchOpsFrom);
    switch (m.type) {
    case MessageType::Ping:
        write(wire::encodeSimple(MessageType::Pong));
        return;
    case MessageType::Pong:
        return;
    case MessageType::Error:
        m_serverError = m.text;
        return;
    default:
        break;
    }
    if (m_ready) {
        switch (m.type) {
        case MessageType::Refused:
            // Answers our oldest unsettled operation; it takes no sequence number.
            push({ Incoming::Kind::Message, std::move(m), QString() });
            return;
        case MessageType::History:
            // Decoded on the owner's thread, a record at a time, as it is
            // delivered: the block stays as it came until then.
            push({ Incoming::Kind::Message, std::move(m), QString() });
            return;
        case MessageType::HistoryEnd:
            // The broadcasts that follow go on from the end of the history;
            // the records in it are checked for gaps as they are applied.
            if (m.seq < m_lastSeq) {
                lose(QCoreApplication::translate(
                         "vosk", "the server at %1 ended its history at %2, before %3")
                         .arg(m_state->description)
                         .arg(m.seq)
                         .arg(m_lastSeq),
                    false);
                return;
            }
            m_lastSeq = m.seq;
            push({ Incoming::Kind::Message, std::move(m), QString() });
            return;
        case MessageType::SetBroadcast:
        case MessageType::RemoveBroadcast:
        case MessageType::RemoveMatchingBroadcast:
        case MessageType::NotifyBroadcast:
        case MessageType::Joined:
        case MessageType::Left:
            if (!follows(m.seq))
                return;
            m_lastSeq = m.seq;
            push({ Incoming::Kind::Message, std::move(m), QString() });
            return;
        default:
            lose(QCoreApplication::translate("vosk", "the server at %1 sent an unexpected message")
                     .arg(m_state->description),
                false);
            return;
        }
    }
    switch (m.type) {
    case MessageType::Welcome:
        if (m.version != wire::ProtocolVersion) {
            fail(QCoreApplication::translate(
                "vosk", "the server speaks protocol version %1, this program %2")
                     .arg(m.version)
                     .arg(wire::ProtocolVersion));
            return;
        }
        {
            QMutexLocker lock(&m_state->mutex);
            m_state->identity = m.who;
            m_state->seq = m.seq;
            m_state->epoch = m.epoch;
            m_state->catchUpFrom = m.catchUpFrom;
            m_lastSeq = m.seq;
            m_state->maxKeyBytes = m.maxKeyBytes;
            m_state->maxStringValueBytes = m.maxStringValueBytes;
            m_state->maxFrameBytes = m.maxFrameBytes;
            m_state->members = std::move(m.names);
        }
        if (m.heartbeatIntervalMs > 0)
            m_heartbeatIntervalMs = m.heartbeatIntervalMs;
        if (m.heartbeatTimeoutMs > 0)
            m_heartbeatTimeoutMs = m.heartbeatTimeoutMs;
        // A leave lists the keys the leaver owned: up to what it may own.
        m_decoder.setMaxFrameBytes(
            std::max<qint64>(m.maxFrameBytes, ServerLimits().maxFrameBytes)
            + std::clamp<qint64>(2 * m.maxOwnedBytes, 0, 256ll << 20) + 64 * 1024);
        m_timer->setInterval(int(std::clamp<qint64>(
            std::min(m_heartbeatIntervalMs / 2, m_heartbeatTimeoutMs / 4), 10, 250)));
        return;
    case MessageType::Challenge:
        answerChallenge(m);
        return;
    case MessageType::SnapshotChunk:
        for (auto &[key, value] : m.entries)
            m_snapshot.insert_or_assign(std::move(key), std::move(value));
        return;
    case MessageType::SnapshotEnd: {
        QMutexLocker lock(&m_state->mutex);
        m_state->snapshot = std::move(m_snapshot);
        if (!m_state->tls) {
            m_state->directFd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
            m_switchToRaw = m_state->directFd >= 0;
        }
        m_state->phase = LinkState::Phase::Ready;
        m_ready = true;
        m_state->settleLocked();
        return;
    }
    default:
        fail(QCoreApplication::translate(
            "vosk", "the server at %1 sent an unexpected message during the handshake")
                 .arg(m_state->description));
    }
}

// The instance's sequence has no gaps: every member gets every operation
// after its snapshot. A gap would mean a lost update, so the link is given up.
bool Link::follows(quint64 seq)
{
    if (seq == m_lastSeq + 1)
        return true;
    lose(QCoreApplication::translate("vosk", "the server at %1 skipped operations (%2 after %3)")
             .arg(m_state->description)
             .arg(seq)
             .arg(m_lastSeq),
        false);
    return false;
}

// The operations of a batch broadcast are in m_batch already, each with its
// seq and who, as if they had come one by one: only their seqs are checked.
void Link::takeBatchBroadcast(const wire::Message &m)
{
    const quint64 count = m_batch.size() - m_batchOpsFrom;
    if (!follows(m.seq)) {
        m_batch.truncate(m_batchOpsFrom);
        return;
    }
    m_lastSeq = m.seq + count - 1;
}

void Link::onSocketError()
{
    if (m_finishing)
        return;
    if (!m_ready) {
        fail(handshakeFailure(false), failureKind());
        return;
    }
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError)
        return; // onDisconnected follows and says it better
    lose(failedReason(socketReason(m_socket)));
}

void Link::onDisconnected()
{
    if (m_finishing) {
        deleteLater();
        return;
    }
    // Bytes that arrived with the close are still delivered.
    onReadyRead();
    if (!m_ready) {
        fail(handshakeFailure(true), failureKind());
        return;
    }
    lose(closedReason());
}

// Why the link was lost when the server closed it: what it said before, if anything.
QString Link::closedReason() const
{
    if (!m_serverError.isEmpty())
        return m_serverError;
    return QCoreApplication::translate("vosk", "the server at %1 went away")
        .arg(m_state->description);
}

QString Link::failedReason(const QString &why) const
{
    return QCoreApplication::translate("vosk", "the connection to the server at %1 failed: %2")
        .arg(m_state->description, why);
}

void Link::onTick()
{
    if (m_finishing || m_failed || m_lost)
        return;
    std::optional<QMutexLocker<QMutex>> reading;
    if (m_raw) {
        // Read here only what the owner has left: an owner thread that does
        // not come round to its event loop must not make us look silent.
        // One that read since the last tick reads on by itself (and answers
        // the pings it finds); taking the rest from under it would only move
        // the stream into a batch that grows without bound.
        reading.emplace(&m_state->readMutex);
        if (!std::exchange(m_ownerRead, false) && !readRaw(false))
            return;
    } else if (!m_ready) {
        // Until the server has said anything the whole attempt counts; once
        // it talks, only silence does, so a large snapshot may take its time.
        const bool heard = m_decoderFed;
        if ((!heard && m_startClock.elapsed() > ConnectTimeoutMs)
            || (heard && m_lastReceived.elapsed() > ConnectTimeoutMs))
            fail(QCoreApplication::translate("vosk", "timed out"));
        return;
    }
    if (m_lastReceived.elapsed() > m_heartbeatTimeoutMs) {
        lose(QCoreApplication::translate("vosk", "the server at %1 stopped answering")
                 .arg(m_state->description));
        return;
    }
    reading.reset();
    if (m_lastSent.elapsed() >= m_heartbeatIntervalMs) {
        write(wire::encodeSimple(wire::MessageType::Ping));
        return;
    }
    // An owner thread that queued operations and then blocked, before its
    // event loop came round to writing them, is not waited for.
    flush();
}

void Link::fail(const QString &reason, Error::Kind kind)
{
    m_failed = true;
    m_timer->stop();
    m_socket->disconnect(this);
    QMutexLocker lock(&m_state->mutex);
    endDirectWritesLocked();
    m_socket->abort();
    if (m_state->phase == LinkState::Phase::Connecting
        || m_state->phase == LinkState::Phase::Joining) {
        m_state->phase = LinkState::Phase::Failed;
        m_state->failure = reason;
        m_state->failureKind = kind;
        m_state->settleLocked();
    }
}

void Link::lose(const QString &reason, bool retryable)
{
    if (m_lost)
        return;
    m_lost = true;
    if (m_raw) {
        // Perhaps on the owner's thread: the descriptor stays open until the
        // owner lets go of the link, and the server sees us go now.
        ::shutdown(m_state->directFd, SHUT_RDWR);
        push({ Incoming::Kind::Lost, wire::Message(), reason, retryable });
        deliverBatch();
        return;
    }
    m_timer->stop();
    m_socket->disconnect(this);
    {
        QMutexLocker lock(&m_state->mutex);
        endDirectWritesLocked();
    }
    m_socket->abort();
    push({ Incoming::Kind::Lost, wire::Message(), reason, retryable });
    deliverBatch();
}

void Link::push(Incoming &&in)
{
    m_batch.push(std::move(in));
}

void Link::deliverBatch(bool post)
{
    if (m_batch.empty())
        return;
    QMutexLocker lock(&m_state->mutex);
    // Usually the owner has taken everything before: hand the batch over whole.
    if (m_state->inbox.empty())
        m_state->inbox.swap(m_batch);
    else
        m_state->inbox.append(m_batch);
    m_batch.clear();
    if (post && !m_state->deliveryScheduled && m_state->target && m_state->deliver) {
        m_state->deliveryScheduled = true;
        QMetaObject::invokeMethod(m_state->target, m_state->deliver, Qt::QueuedConnection);
    }
}

} // namespace vosk
