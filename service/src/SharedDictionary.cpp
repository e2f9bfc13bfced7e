// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "vosk/SharedDictionary.h"

#include "ClientConnection.h"
#include "LocalServer.h"
#include "Ownership.h"
#include "vosk/Credentials.h"
#include "vosk/Error.h"
#include "vosk/Location.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>

Q_LOGGING_CATEGORY(lcClient, "vosk.client", QtWarningMsg)

namespace vosk {

namespace {

    // Delivery yields to the event loop after this long, so that a flood of
    // operations never freezes the owner thread.
    constexpr qint64 DeliveryBudgetMs = 8;
    // Operations that make no callback between two looks at that clock.
    constexpr int QuietOperationsPerCheck = 32;
    // Hard bound for the handshake, whatever the network thread does.
    constexpr int OpenHardLimitMs = 30000;
    // How long the destructor waits for the goodbye to be flushed.
    constexpr int FlushOnDestroyMs = 2000;

    // A lost link is replaced by a new one: the first attempt soon, then with
    // pauses doubling up to a ceiling, each drawn between half and all of its
    // length so that the participants of a server that restarts do not all
    // knock at the same moment.
    constexpr int FirstRetryDelayMs = 200;
    constexpr int MaxRetryDelayMs = 5000;
    constexpr int DefaultReconnectLimitMs = 120'000;
    std::atomic<int> defaultReconnectLimitMs { DefaultReconnectLimitMs };
    // Batches of up to this many operations keep their storage between
    // deliveries whatever came before them.
    constexpr std::size_t KeptBatchCapacity = 4096;
    // Mouthfuls the owner's thread reads in one turn of its event loop (1 MiB).
    constexpr int ReadMouthfulsPerTurn = int((1 << 20) / Link::OwnerReadBytes);
    // How long a large batch keeps the storage of the batches after it.
    constexpr qint64 BatchWindowMs = 1000;

} // namespace

ClientConnection::ClientConnection(SharedDictionary *owner)
    : q(owner)
{
}

int ClientConnection::reconnectTimeLimit() const
{
    return m_reconnectLimitMs >= 0 ? m_reconnectLimitMs : defaultReconnectLimitMs.load();
}

void ClientConnection::setDefaultReconnectTimeLimit(int ms)
{
    defaultReconnectLimitMs = std::max(0, ms);
}

ClientConnection::~ClientConnection()
{
    // A callback on the stack may be what deletes us; it must not touch us
    // once it returns.
    *m_alive = false;
    close();
    if (!m_thread)
        return;
    waitForClosingLinks(FlushOnDestroyMs);
    // Whatever is still there is cut short now, on its own thread.
    QObject *root = m_root;
    QMetaObject::invokeMethod(
        root, [root] { qDeleteAll(root->children()); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_root;
    delete m_thread;
}

void ClientConnection::ensureThread()
{
    if (m_thread)
        return;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("vosk-client"));
    m_root = new QObject;
    m_root->moveToThread(m_thread);
    m_thread->start();
}

void ClientConnection::waitForClosingLinks(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (const auto &link : m_closing) {
        QMutexLocker lock(&link->mutex);
        while (!link->done) {
            if (!link->changed.wait(&link->mutex, deadline))
                break;
        }
    }
    m_closing.clear();
}

std::shared_ptr<LinkState> ClientConnection::makeLink(
    const Location &target, const QString &name, const QString &description)
{
    auto link = std::make_shared<LinkState>();
    link->host = target.host;
    link->port = target.port;
    link->tls = target.tls;
    link->pinnedSha256 = target.pinnedSha256;
    link->password = Credentials::password(description).toUtf8();
    link->instance = name;
    link->description = description;
    // The three batches that broadcasts pass through on their way in.
    link->inbox.prepare(IncomingBatch::PreparedElements);
    m_pending.prepare(IncomingBatch::PreparedElements);
    return link;
}

void ClientConnection::startLink(const std::shared_ptr<LinkState> &link)
{
    QObject *root = m_root;
    QMetaObject::invokeMethod(
        root,
        [root, link] {
            auto *l = new Link(link, root);
            l->start();
        },
        Qt::QueuedConnection);
}

std::shared_ptr<LinkState> ClientConnection::connectOnce(
    const Location &target, const QString &name, const QString &description)
{
    auto link = makeLink(target, name, description);
    startLink(link);

    // Waits without an event loop: nothing is delivered re-entrantly while
    // Open is under way. The network thread bounds the wait itself.
    QMutexLocker lock(&link->mutex);
    QDeadlineTimer deadline(OpenHardLimitMs);
    while (
        link->phase == LinkState::Phase::Connecting || link->phase == LinkState::Phase::Joining) {
        if (!link->changed.wait(&link->mutex, deadline)) {
            link->phase = LinkState::Phase::Failed;
            link->failure = QCoreApplication::translate("vosk", "timed out");
        }
    }
    return link;
}

void ClientConnection::release(const std::shared_ptr<LinkState> &link)
{
    // The network thread closes the descriptor once it lets go.
    if (link.get() == m_readableLink) {
        m_readable.reset();
        m_readableLink = nullptr;
    }
    {
        QMutexLocker lock(&link->mutex);
        link->target = nullptr;
        link->deliver = nullptr;
        link->settledTarget = nullptr;
        link->settled = nullptr;
    }
    QMetaObject::invokeMethod(
        m_root,
        [link] {
            if (link->link)
                link->link->finish();
        },
        Qt::QueuedConnection);
    m_closing.push_back(link);
}

void ClientConnection::open(const QString &name, const Value &location)
{
    // A second Open replaces the connection: the old one is closed first,
    // and its identity goes with it.
    close();
    m_identity.clear();
    m_lastSender.clear();
    // Links closed earlier had plenty of time; forget those that are done.
    std::erase_if(m_closing, [](const std::shared_ptr<LinkState> &l) {
        QMutexLocker lock(&l->mutex);
        return l->done;
    });
    ensureThread();

    const QString where = location.toString().trimmed();
    Location target;
    bool local = false;
    if (where.isEmpty()) {
        target.host = QStringLiteral("127.0.0.1");
        local = true;
    } else {
        target = Location::parse(where);
        local = target.namesThisMachine();
    }
    const QString description = where.isEmpty()
        ? Location { localMachineName(), target.port }.toString()
        : target.toString();

    auto link = connectOnce(target, name, description);
    if (link->phase == LinkState::Phase::Failed && local && !target.tls
        && link->failure == QLatin1String("connection refused")) {
        // Nobody serves this machine yet: start a server that outlives this
        // process (or serve from inside it where there is no server
        // program). When another process wins the race for the port, join
        // that one instead.
        release(link);
        serveThisMachine(target.port, description);
        link = connectOnce(target, name, description);
    }
    if (link->phase != LinkState::Phase::Ready) {
        const QString reason = link->failure;
        const Error::Kind kind = link->failureKind;
        release(link);
        switch (kind) {
        case Error::Kind::PasswordRequired:
            throw Error(kind,
                QCoreApplication::translate(
                    "vosk", "The shared dictionary at %1 asks for a password.")
                    .arg(description),
                description);
        case Error::Kind::WrongPassword:
            throw Error(kind,
                QCoreApplication::translate(
                    "vosk", "The shared dictionary at %1 refused the password: wrong password.")
                    .arg(description),
                description);
        case Error::Kind::General:
            break;
        }
        throw Error(
            QCoreApplication::translate("vosk", "Cannot reach the shared dictionary at %1: %2.")
                .arg(description, reason));
    }

    quint64 catchUpFrom;
    {
        QMutexLocker lock(&link->mutex);
        catchUpFrom = link->catchUpFrom;
    }
    adoptHandshake(*link);
    watchLink(link);
    m_reconcile.reset();
    beginHistory(catchUpFrom, Store(), QSet<QString>());
    m_link = link;
    m_target = target;
    m_name = name;
    m_description = description;
    m_lostReason.clear();
    m_overlay.clear();
    clearPending();
    m_state = State::Opened;
    ++m_generation;
}

void ClientConnection::adoptHandshake(LinkState &link)
{
    QMutexLocker lock(&link.mutex);
    m_identity = link.identity;
    m_lastSender.clear();
    m_replica = std::move(link.snapshot);
    m_maxKeyBytes = link.maxKeyBytes;
    m_maxStringValueBytes = link.maxStringValueBytes;
    m_members = QSet<QString>(link.members.begin(), link.members.end());
    m_epoch = link.epoch;
    m_snapshotSeq = link.seq;
    m_appliedSeq = link.seq;
    link.target = q;
    link.deliver = [this] { processInbound(); };
    // Broadcasts that came right behind the snapshot wait until we take them.
    link.deliveryScheduled = false;
}

void ClientConnection::activate()
{
    if (m_state == State::Closed)
        throw Error(QCoreApplication::translate(
            "vosk", "Not connected to the shared dictionary: Open it before Activate."));
    if (m_state == State::Lost)
        throw Error(
            QCoreApplication::translate("vosk", "Not connected to the shared dictionary: %1.")
                .arg(m_lostReason));
    if (m_state == State::Active || m_state == State::Reconnecting)
        return;
    m_state = State::Active;
    scheduleProcessing();
}

void ClientConnection::close()
{
    if (m_state == State::Closed)
        return;
    stopReconnecting();
    if ((m_state == State::Active || m_state == State::Opened) && m_link) {
        // Written by the network thread after everything queued, as it lets go.
        QMutexLocker lock(&m_link->mutex);
        m_link->goodbye = true;
    }
    if (m_link)
        release(m_link);
    m_link.reset();
    m_state = State::Closed;
    m_replica.clear();
    m_overlay.clear();
    m_members.clear();
    clearPending();
    clearHistory();
    m_reconcile.reset();
    ++m_generation;
}

// ---- reads and writes ----------------------------------------------------

Value ClientConnection::item(const QString &key) const
{
    // Inside a callback the replica is still readable after a loss: it shows
    // the instance as it stood when the delivered operation was sequenced.
    if (m_state == State::Closed || (m_state == State::Lost && m_callbackDepth == 0))
        checkWritable(key);
    const quint64 minId = m_callbackDepth > 0 ? m_callbackFirstOp : 0;
    if (m_overlay.isEmpty()) {
        // Nothing of ours is pending (what a reader sees all the time).
    } else if (const auto pending = m_overlay.lookup(
                   key, minId, [this](const QString &k) { return mayRemove(k, m_identity); })) {
        return *pending;
    }
    const Store &replica = m_historyReads > 0 && m_callbackDepth > 0 ? m_history : m_replica;
    const auto it = replica.find(key);
    return it == replica.end() ? Value() : it->second;
}

QStringList ClientConnection::keys(const QString &pattern) const
{
    if (m_state == State::Closed || (m_state == State::Lost && m_callbackDepth == 0))
        checkWritable(pattern);
    if (!isPrefixPattern(pattern))
        return m_replica.count(pattern) ? QStringList { pattern } : QStringList();
    // The replica is ordered by key: a prefix visits only its own range.
    const QString prefix = pattern.chopped(1);
    QStringList keys;
    for (auto it = m_replica.lower_bound(prefix);
         it != m_replica.end() && hasPrefix(it->first, prefix); ++it)
        keys.append(it->first);
    return keys;
}

void ClientConnection::checkWritable(const QString &key) const
{
    if (m_state == State::Closed)
        throw Error(QCoreApplication::translate(
            "vosk", "Not connected to the shared dictionary: it is not open."));
    if (m_state == State::Lost)
        throw Error(
            QCoreApplication::translate("vosk", "Not connected to the shared dictionary: %1.")
                .arg(m_lostReason));
    if (m_maxKeyBytes > 0 && exceedsUtf8(key, m_maxKeyBytes))
        throw Error(QCoreApplication::translate(
            "vosk", "The key \"%1...\" is longer than the %2 bytes the shared dictionary allows.")
                        .arg(key.left(40))
                        .arg(m_maxKeyBytes));
}

void ClientConnection::checkValue(const Value &value) const
{
    if (value.type() == Value::Type::String && m_maxStringValueBytes > 0
        && exceedsUtf8(value.toString(), m_maxStringValueBytes))
        throw Error(QStringLiteral(
            "A string value is longer than the %1 bytes the shared dictionary allows.")
                        .arg(m_maxStringValueBytes));
}

bool ClientConnection::mayRemove(const QString &key, const QString &who) const
{
    return ownerOtherThan(key, who, [this](QStringView member) {
        return m_members.contains(member.toString());
    }).isEmpty();
}

bool ClientConnection::isOwn(const QString &who)
{
    // Shared: the same characters, so the same answer. Two empty strings
    // share nothing worth trusting.
    if (!m_lastSender.isEmpty() && who.isSharedWith(m_lastSender))
        return m_lastSenderOwn;
    m_lastSender = who;
    m_lastSenderOwn = who == m_identity;
    return m_lastSenderOwn;
}

void ClientConnection::checkOwnership(const QString &key) const
{
    const QString owner = ownerOtherThan(
        key, m_identity, [this](QStringView member) { return m_members.contains(member.toString()); });
    if (!owner.isEmpty())
        throw Error(QCoreApplication::translate("vosk", "The key \"%1\" belongs to participant %2.")
                        .arg(key, owner));
}

template<typename Encode> void ClientConnection::send(Encode &&encode)
{
    // Nothing is written from inside the caller: on loopback a write does the
    // receiving side's TCP work too, and that must not happen inside a mouse
    // handler. What the owner issues in one turn of its event loop leaves at
    // the end of that turn in one write, as batch frames: from this thread
    // when its event loop runs (no other thread need wake for it), else from
    // the network thread.
    const std::shared_ptr<LinkState> link = m_link;
    bool fromHere;
    {
        // Held only to append: the network thread swaps the whole outbox out.
        QMutexLocker lock(&link->mutex);
        link->queueOpLocked(encode);
        if (link->wakePending)
            return;
        link->wakePending = true;
        fromHere = link->directFd >= 0 && QThread::currentThread()->loopLevel() > 0;
    }
    if (fromHere)
        writeAtTurnEnd(link);
    else
        wakeNetworkThread(link);
}

void ClientConnection::writeAtTurnEnd(const std::shared_ptr<LinkState> &link)
{
    if (QThread::currentThread() != q->thread()) {
        QMetaObject::invokeMethod(q, [this, link] { writeQueued(link); }, Qt::QueuedConnection);
        return;
    }
    if (!m_turnEnd) {
        m_turnEnd = std::make_unique<TurnEnd>([this] {
            // A reconnect within the turn may have left an earlier link here too.
            const std::vector<std::shared_ptr<LinkState>> links = std::exchange(m_turnLinks, {});
            for (const std::shared_ptr<LinkState> &each : links)
                writeQueued(each);
        });
    }
    if (std::find(m_turnLinks.begin(), m_turnLinks.end(), link) == m_turnLinks.end())
        m_turnLinks.push_back(link);
    m_turnEnd->request();
}

// What the server sends is read here, as it arrives, whenever this thread's
// event loop runs: no other thread need wake to hand it over. The network
// thread reads what is left when this one does not come round to it.
void ClientConnection::watchLink(const std::shared_ptr<LinkState> &link)
{
    m_readable.reset();
    m_readableLink = nullptr;
    int fd;
    {
        QMutexLocker lock(&link->mutex);
        fd = link->directFd;
    }
    if (fd < 0)
        return;
    m_readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_readableLink = link.get();
    QObject::connect(m_readable.get(), &QSocketNotifier::activated, q, [this] { readLink(); });
}

void ClientConnection::readLink()
{
    // A mouthful at a time, each delivered before the next is read, so that
    // what waits in between stays small however much has arrived; a few per
    // turn of the event loop, so that a long stream (a history being caught
    // up with) never holds it up: the notifier brings us back for the rest.
    const std::shared_ptr<bool> alive = m_alive;
    for (int mouthful = 0; mouthful < ReadMouthfulsPerTurn; ++mouthful) {
        const std::shared_ptr<LinkState> link = m_link;
        const bool ours = link && link.get() == m_readableLink;
        if (mouthful > 0 && !ours)
            return;
        bool reading = false;
        bool more = false;
        if (ours) {
            QMutexLocker lock(&link->readMutex);
            // No reader: the network thread serves the connection through its
            // socket object after all, or has let go of it.
            reading = link->reader && link->reader->readRaw(true, &more);
        }
        if (!reading)
            m_readable->setEnabled(false);
        processInbound();
        if (!*alive)
            return; // a callback deleted the SharedDictionary
        if (!reading || !more)
            return;
        // Read on once everything read so far has been delivered; or, where
        // nothing is delivered now (a callback's nested event loop, a
        // connection not yet activated), up to the turn's mouthfuls.
        const bool delivering = !m_processing && m_state == State::Active;
        if (delivering && (m_processingPosted || m_blockPos || m_pendingPos < m_pending.size()))
            return;
    }
}

void ClientConnection::writeQueued(const std::shared_ptr<LinkState> &link)
{
    {
        QMutexLocker lock(&link->mutex);
        link->wakePending = false;
        if (link->writeDirectLocked())
            return;
        link->wakePending = true;
    }
    wakeNetworkThread(link);
}

void ClientConnection::wakeNetworkThread(const std::shared_ptr<LinkState> &link)
{
    QMetaObject::invokeMethod(
        m_root,
        [link] {
            if (link->link)
                link->link->flush();
        },
        Qt::QueuedConnection);
}

void ClientConnection::setItem(const QString &key, const Value &value)
{
    checkWritable(key);
    checkOwnership(key);
    checkValue(value);
    if (m_state == State::Reconnecting)
        return;
    send([&](QByteArray &ops) { wire::appendSetOp(ops, key, value); });
    m_overlay.set(m_nextOpId++, key, value);
}

void ClientConnection::remove(const QString &key)
{
    checkWritable(key);
    checkOwnership(key);
    if (m_state == State::Reconnecting)
        return;
    send([&](QByteArray &ops) { wire::appendRemoveOp(ops, key); });
    m_overlay.remove(m_nextOpId++, key);
}

void ClientConnection::removeMatching(const QString &pattern)
{
    checkWritable(pattern);
    if (m_state == State::Reconnecting)
        return;
    send([&](QByteArray &ops) { wire::appendRemoveMatchingOp(ops, pattern); });
    // It removes only what this connection may remove: another's key stays.
    if (isPrefixPattern(pattern))
        m_overlay.removePrefix(m_nextOpId++, pattern.chopped(1));
    else if (mayRemove(pattern, m_identity))
        m_overlay.remove(m_nextOpId++, pattern);
    else
        m_overlay.notify(m_nextOpId++); // settled by its echo all the same
}

void ClientConnection::notify(
    const QString &key, const Value &value, const Value (&args)[4], Retention retention)
{
    checkWritable(key);
    checkValue(value);
    for (const Value &a : args)
        checkValue(a);
    if (m_state == State::Reconnecting)
        return;
    send([&](QByteArray &ops) { wire::appendNotifyOp(ops, key, value, args, retention); });
    m_overlay.notify(m_nextOpId++);
}

// ---- subscriptions -------------------------------------------------------

LocalDictionary &ClientConnection::subscriptions(IVoskShDictSubscriber *subscriber)
{
    const auto [it, added] = m_subscriptions.try_emplace(subscriber);
    if (added) {
        auto order = std::make_shared<SubscriberList>(*m_subscriberOrder);
        order->push_back(subscriber);
        m_subscriberOrder = std::move(order);
    }
    return *it->second.patterns;
}

bool ClientConnection::subscribed(IVoskShDictSubscriber *subscriber, const QString &key)
{
    // Every key that arrives asks the same few subscribers: the one asked
    // last is found without a look-up.
    if (subscriber != m_lastSubscriber) {
        const auto it = m_subscriptions.find(subscriber);
        if (it == m_subscriptions.end())
            return false;
        m_lastSubscriber = subscriber;
        m_lastSubscription = &it->second;
    }
    Subscription &s = *m_lastSubscription;
    // The caller changes its patterns in place, at any time, callbacks
    // included: they count as they are when a key is delivered.
    if (s.compiledStamp != s.patterns->m_keysStamp) {
        s.compiled.clear();
        s.patterns->anyKey([&s](const QString &pattern) {
            s.compiled.add(pattern);
            return false;
        });
        s.compiledStamp = s.patterns->m_keysStamp;
    }
    return s.compiled.matches(key);
}

void ClientConnection::setSubscriptions(
    IVoskShDictSubscriber *subscriber, const LocalDictionary *patterns)
{
    if (!patterns) {
        if (subscriber == m_lastSubscriber)
            m_lastSubscriber = nullptr;
        m_subscriptions.erase(subscriber);
        auto order = std::make_shared<SubscriberList>(*m_subscriberOrder);
        std::erase(*order, subscriber);
        m_subscriberOrder = std::move(order);
        return;
    }
    LocalDictionary &set = subscriptions(subscriber);
    if (&set != patterns)
        set = *patterns;
}

// ---- delivery ------------------------------------------------------------

void ClientConnection::scheduleProcessing()
{
    if (m_processingPosted)
        return;
    m_processingPosted = true;
    QMetaObject::invokeMethod(
        q,
        [this] {
            m_processingPosted = false;
            processInbound();
        },
        Qt::QueuedConnection);
}

// Takes what the network thread has handed over into `batch`, which must
// have been delivered whole. Its storage goes back to the network thread for
// the batches to come.
bool ClientConnection::takeInbox(IncomingBatch &batch)
{
    recycle(batch);
    QMutexLocker lock(&m_link->mutex);
    // While we take batches, the network thread need not wake us: we look
    // again before we stop. Only the look that finds nothing lets it.
    if (m_link->inbox.empty()) {
        m_link->deliveryScheduled = false;
        return false;
    }
    m_link->deliveryScheduled = true;
    batch.swap(m_link->inbox);
    lock.unlock();
    noteBatch(batch.size());
    return true;
}

// The largest batch of this window and of the one before: in a flood, sizes
// jump from batch to batch (what the network thread read while the owner was
// busy, then what the owner read itself), and a size that decays from batch
// to batch would give back storage that the next batch needs again.
void ClientConnection::noteBatch(std::size_t size)
{
    if (!m_batchWindow.isValid() || m_batchWindow.elapsed() >= BatchWindowMs) {
        m_recentBatch = m_windowBatch;
        m_windowBatch = 0;
        m_batchWindow.start();
    }
    m_windowBatch = std::max(m_windowBatch, size);
}

void ClientConnection::recycle(IncomingBatch &batch)
{
    // Storage that comes and goes costs page faults (a batch of a flood
    // takes megabytes), so it is kept; but what a flood grew goes once
    // batches have been small for a while.
    const std::size_t recent = std::max(m_recentBatch, m_windowBatch);
    if (batch.capacity() > KeptBatchCapacity && batch.capacity() > 4 * recent)
        batch.release();
    else
        batch.clear();
}

void ClientConnection::clearPending()
{
    recycle(m_pending);
    m_pendingPos = 0;
    m_block.clear();
    m_blockPos = m_blockEnd = nullptr;
}

void ClientConnection::processInbound()
{
    if (m_processing) {
        // A callback runs a nested event loop: the outer delivery goes on
        // once it returns.
        m_resumeWanted = true;
        return;
    }
    if (!m_link || m_state != State::Active)
        return;
    m_processing = true;
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 generation = m_generation;
    // The batch is this call's own while it delivers: a callback may close,
    // reopen or delete the connection, and what it was handed (a key, a
    // value) must outlive that. Operations are delivered in place.
    IncomingBatch batch;
    batch.swap(m_pending);
    std::size_t pos = m_pendingPos;
    m_pendingPos = 0;
    QElapsedTimer clock;
    clock.start();
    quint64 callbacksAtCheck = m_callbacksMade;
    int quietSinceCheck = 0;
    while (generation == m_generation && m_state == State::Active) {
        if (m_blockPos) {
            deliverBlockRecord();
        } else {
            if (pos == batch.size()) {
                pos = 0;
                if (!takeInbox(batch))
                    break;
            }
            Incoming &in = batch[pos++];
            if (in.kind == Incoming::Kind::Message
                && in.message.type == wire::MessageType::History) {
                m_block = std::move(in.message.bytes);
                m_blockPos = m_block.constData();
                m_blockEnd = m_blockPos + m_block.size();
                m_blockDecoder.reset();
                continue;
            }
            apply(in);
            // The batch is this call's own: its elements outlive a callback
            // that deleted the connection.
            batch.forgetDelivered(pos);
        }
        if (!*alive)
            return; // a callback deleted the SharedDictionary
        // The clock is read after every callback, which may take its time,
        // and otherwise every few operations: a history of millions of
        // records that call nobody would spend a tenth of its time asking it.
        if (m_callbacksMade == callbacksAtCheck && ++quietSinceCheck < QuietOperationsPerCheck)
            continue;
        callbacksAtCheck = m_callbacksMade;
        quietSinceCheck = 0;
        if (clock.elapsed() >= DeliveryBudgetMs) {
            m_resumeWanted = true;
            break;
        }
    }
    if (generation == m_generation) {
        // The rest waits for the next call; what a callback queued meanwhile
        // cannot have come from anywhere but this link's inbox, after ours.
        Q_ASSERT(m_pending.empty());
        m_pending.swap(batch);
        m_pendingPos = pos;
    }
    m_processing = false;
    if (m_resumeWanted) {
        m_resumeWanted = false;
        scheduleProcessing();
    }
}

// Every number a connection may give keeps its slot in the replica.
static_assert(NumberedKeys<Store::iterator>::MaxNumbers >= qint32(wire::MaxKeyNumbers));

void ClientConnection::apply(Incoming &in)
{
    if (in.kind == Incoming::Kind::Lost) {
        markLost(in.reason, in.retryable);
        return;
    }
    wire::Message &m = in.message;
    switch (m.type) {
    case wire::MessageType::SetBroadcast:
    case wire::MessageType::RemoveBroadcast:
    case wire::MessageType::RemoveMatchingBroadcast:
    case wire::MessageType::NotifyBroadcast:
    case wire::MessageType::Joined:
    case wire::MessageType::Left:
        if (!endHistoryBeforePresent())
            return;
        m_appliedSeq = m.seq;
        break;
    case wire::MessageType::HistoryEnd:
        finishHistory();
        return;
    default:
        break;
    }
    const bool own = isOwn(m.who);
    switch (m.type) {
    case wire::MessageType::SetBroadcast: {
        if (own)
            m_overlay.confirmOldest();
        const bool added = m_replica.insert_or_assign(m.text, m.value, m.keyNumber).second;
        if (added)
            deliver(m.text, [&](IVoskShDictSubscriber *s) { s->OnAdd(q, m.text, m.value); });
        else
            deliver(m.text, [&](IVoskShDictSubscriber *s) { s->OnChange(q, m.text, m.value); });
        break;
    }
    case wire::MessageType::RemoveBroadcast:
        if (own)
            m_overlay.confirmOldest();
        if (m_replica.erase(m.text))
            deliver(m.text, [&](IVoskShDictSubscriber *s) { s->OnRemove(q, m.text); });
        break;
    case wire::MessageType::RemoveMatchingBroadcast: {
        if (own)
            m_overlay.confirmOldest();
        std::vector<QString> removed;
        vosk::removeMatching(
            m_replica, m.text, [&](const QString &key) { return mayRemove(key, m.who); },
            [&](const QString &key, const Value &) { removed.push_back(key); });
        const std::shared_ptr<bool> alive = m_alive;
        const quint64 generation = m_generation;
        for (const QString &key : removed) {
            if (!*alive || generation != m_generation)
                break;
            deliver(key, [&](IVoskShDictSubscriber *s) { s->OnRemove(q, key); });
        }
        break;
    }
    case wire::MessageType::NotifyBroadcast:
        if (own)
            m_overlay.confirmOldest();
        deliver(m.text, [&](IVoskShDictSubscriber *s) { s->OnNotify(q, m.text, m.value, m.who); });
        break;
    case wire::MessageType::Joined:
        m_members.insert(m.who);
        break;
    case wire::MessageType::Left: {
        // The server removed what the leaver owned; so does every replica,
        // in the order given, before the leave is reported.
        m_members.remove(m.who);
        const std::shared_ptr<bool> alive = m_alive;
        const quint64 generation = m_generation;
        for (const QString &key : m.names) {
            if (!m_replica.erase(key))
                continue;
            deliver(key, [&](IVoskShDictSubscriber *s) { s->OnRemove(q, key); });
            if (!*alive || generation != m_generation)
                return;
        }
        if (!own)
            invokeCallback([&] { Q_EMIT q->OnUserLeave(m.who); });
        break;
    }
    case wire::MessageType::Refused:
        // Nothing of it was applied: it leaves the overlay, and the owner hears why.
        m_overlay.refuseOldest();
        qCWarning(lcClient).noquote() << "the server refused an operation:" << m.text;
        invokeCallback([&] { Q_EMIT q->operationRefused(m.text); });
        break;
    default:
        break;
    }
}

void ClientConnection::markLost(const QString &reason, bool retryable)
{
    if (m_state != State::Active && m_state != State::Opened)
        return;
    if (retryable && m_state == State::Active && reconnectTimeLimit() > 0) {
        startReconnecting(reason);
        return;
    }
    m_state = State::Lost;
    m_lostReason = reason;
    m_overlay.clear();
    qCInfo(lcClient).noquote() << "connection lost:" << reason;
    invokeCallback([&] { Q_EMIT q->connectionLost(reason); });
}

// ---- reconnecting --------------------------------------------------------

void ClientConnection::startReconnecting(const QString &reason)
{
    if (m_reconcile) {
        // Broken again before the subscribers heard of the last one: they
        // still know the replica from before it.
        m_replica = std::move(m_reconcile->replica);
        m_members = std::move(m_reconcile->members);
        m_appliedSeq = m_reconcile->appliedSeq;
        m_epoch = m_reconcile->epoch;
        m_reconcile.reset();
    }
    clearHistory();
    m_state = State::Reconnecting;
    m_lostReason = reason;
    m_lastAttemptFailure.clear();
    // What was sent and not confirmed may or may not have been applied; the
    // new link's snapshot tells.
    m_overlay.clear();
    release(m_link);
    m_link.reset();
    clearPending();
    ++m_generation;
    if (!m_retryTimer) {
        m_retryTimer = std::make_unique<QTimer>();
        m_retryTimer->setSingleShot(true);
        QObject::connect(m_retryTimer.get(), &QTimer::timeout, q, [this] { attempt(); });
        m_giveUpTimer = std::make_unique<QTimer>();
        m_giveUpTimer->setSingleShot(true);
        QObject::connect(m_giveUpTimer.get(), &QTimer::timeout, q, [this] {
            giveUp(m_lastAttemptFailure.isEmpty() ? m_lostReason
                                                  : m_lastAttemptFailure);
        });
    }
    m_reconnectClock.start();
    m_giveUpTimer->start(reconnectTimeLimit());
    m_retryDelayMs = 0;
    qCInfo(lcClient).noquote() << "connection lost:" << reason << "- reconnecting";
    scheduleAttempt();
    invokeCallback([&] { Q_EMIT q->reconnecting(reason); });
}

void ClientConnection::scheduleAttempt()
{
    m_retryDelayMs = m_retryDelayMs == 0 ? FirstRetryDelayMs
                                         : std::min(2 * m_retryDelayMs, MaxRetryDelayMs);
    const int delay
        = m_retryDelayMs / 2 + int(QRandomGenerator::global()->bounded(m_retryDelayMs / 2 + 1));
    m_retryTimer->start(delay);
}

void ClientConnection::attempt()
{
    if (m_state != State::Reconnecting || m_attempt)
        return;
    auto link = makeLink(m_target, m_name, m_description);
    // The replica as the subscribers know it: the server streams what it missed.
    link->helloEpoch = m_epoch;
    link->helloLastSeq = m_appliedSeq;
    LinkState *raw = link.get();
    link->settledTarget = q;
    link->settled = [this, raw] {
        if (m_attempt.get() == raw)
            attemptSettled();
    };
    m_attempt = link;
    startLink(link);
}

void ClientConnection::attemptSettled()
{
    const std::shared_ptr<LinkState> link = m_attempt;
    LinkState::Phase phase;
    QString failure;
    Error::Kind kind;
    {
        QMutexLocker lock(&link->mutex);
        phase = link->phase;
        failure = link->failure;
        kind = link->failureKind;
    }
    if (phase == LinkState::Phase::Ready) {
        {
            QMutexLocker lock(&link->mutex);
            link->settledTarget = nullptr;
            link->settled = nullptr;
        }
        resume(link);
        return;
    }
    release(link);
    m_attempt.reset();
    m_lastAttemptFailure = QCoreApplication::translate(
        "vosk", "%1; reconnecting to %2 failed: %3")
                               .arg(m_lostReason, m_description, failure);
    qCInfo(lcClient).noquote() << "reconnecting to" << m_description << "failed:" << failure;
    // The server is there but will not let us in as we are: trying again
    // does not change that.
    if (kind != Error::Kind::General) {
        giveUp(m_lastAttemptFailure);
        return;
    }
    scheduleAttempt();
}

void ClientConnection::resume(const std::shared_ptr<LinkState> &link)
{
    m_attempt.reset(); // it is the link now: not to be let go with the rest
    stopReconnecting();
    Reconcile before { std::move(m_replica), m_members, m_identity, m_appliedSeq, m_epoch };
    quint64 catchUpFrom;
    {
        QMutexLocker lock(&link->mutex);
        catchUpFrom = link->catchUpFrom;
    }
    adoptHandshake(*link);
    watchLink(link);
    m_link = link;
    m_state = State::Active;
    m_lostReason.clear();
    ++m_generation;
    qCInfo(lcClient).noquote() << "reconnected to" << m_description << "as" << m_identity;

    // The history goes on from where our replica stood when the server still
    // knows that point; otherwise it is replayed from its start onto nothing.
    const bool continues = catchUpFrom != 0 && before.epoch != 0 && m_epoch == before.epoch
        && catchUpFrom == before.appliedSeq + 1;
    QSet<QString> historyMembers;
    Store historyStart;
    if (continues) {
        historyStart = before.replica;
        historyMembers = before.members;
        historyMembers.insert(before.identity);
    }
    beginHistory(catchUpFrom, std::move(historyStart), std::move(historyMembers));
    m_reconcile = std::move(before);
    if (!m_inHistory) {
        // No history comes: the subscribers catch up with the snapshot now.
        const bool wasProcessing = m_processing;
        m_processing = true;
        const std::shared_ptr<bool> alive = m_alive;
        finishHistory();
        if (!*alive)
            return;
        m_processing = wasProcessing;
    }
    m_resumeWanted = false;
    scheduleProcessing();
}

void ClientConnection::reconcile(
    Store &old, const QSet<QString> &oldMembers, const QString &oldIdentity)
{
    // The replica moves from what it held when the link broke to the new
    // snapshot; subscribers hear of every difference, as if the operations
    // missed meanwhile had been delivered.
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 generation = m_generation;
    auto stillHere = [&] { return *alive && generation == m_generation; };
    // Walked on a copy (which shares its strings and values): a callback may
    // close the connection, and that clears the replica.
    const Store current = m_replica;
    auto was = old.cbegin();
    auto now = current.cbegin();
    while (stillHere() && (was != old.end() || now != current.end())) {
        if (now == current.end() || (was != old.end() && was->first < now->first)) {
            const QString key = was->first;
            deliver(key, [&](IVoskShDictSubscriber *s) { s->OnRemove(q, key); });
            ++was;
        } else if (was == old.end() || now->first < was->first) {
            deliver(now->first,
                [&](IVoskShDictSubscriber *s) { s->OnAdd(q, now->first, now->second); });
            ++now;
        } else {
            if (was->second != now->second)
                deliver(now->first,
                    [&](IVoskShDictSubscriber *s) { s->OnChange(q, now->first, now->second); });
            ++was;
            ++now;
        }
    }
    // Those who left meanwhile are reported once, so that nobody stays on
    // anyone's screen as a frozen copy. Sorted, so that every replica tells
    // the same story.
    QStringList gone;
    for (const QString &who : oldMembers)
        if (who != oldIdentity && who != m_identity && !m_members.contains(who))
            gone.append(who);
    gone.sort();
    for (const QString &who : gone) {
        if (!stillHere())
            return;
        invokeCallback([&] { Q_EMIT q->OnUserLeave(who); });
    }
}

void ClientConnection::giveUp(const QString &reason)
{
    if (m_state != State::Reconnecting)
        return;
    stopReconnecting();
    m_state = State::Lost;
    m_lostReason = reason;
    qCInfo(lcClient).noquote() << "connection lost:" << reason;
    invokeCallback([&] { Q_EMIT q->connectionLost(reason); });
}

void ClientConnection::stopReconnecting()
{
    if (m_retryTimer) {
        m_retryTimer->stop();
        m_giveUpTimer->stop();
    }
    if (m_attempt) {
        release(m_attempt);
        m_attempt.reset();
    }
}

// ---- history -------------------------------------------------------------

void ClientConnection::beginHistory(quint64 catchUpFrom, Store start, QSet<QString> members)
{
    // A server that keeps no journal says 0 and streams nothing.
    m_inHistory = catchUpFrom != 0;
    m_historySeq = catchUpFrom > 0 ? catchUpFrom - 1 : 0;
    m_history = std::move(start);
    m_historyMembers = std::move(members);
    m_historyLeft.clear();
}

void ClientConnection::clearHistory()
{
    m_inHistory = false;
    m_history.clear();
    m_historyMembers.clear();
    m_historyLeft.clear();
}

// The past is over once the present arrives. False when a callback of the
// past's end closed, reopened or deleted the connection.
bool ClientConnection::endHistoryBeforePresent()
{
    if (!m_inHistory && !m_reconcile)
        return true;
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 generation = m_generation;
    finishHistory();
    return *alive && generation == m_generation;
}

void ClientConnection::finishHistory()
{
    m_inHistory = false;
    m_history.clear();
    m_historyMembers.clear();
    if (!m_reconcile) {
        m_historyLeft.clear();
        return;
    }
    Reconcile before = std::move(*m_reconcile);
    m_reconcile.reset();
    // Who left was told while the history was replayed; the rest now.
    for (const QString &who : std::as_const(m_historyLeft))
        before.members.remove(who);
    m_historyLeft.clear();
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 generation = m_generation;
    reconcile(before.replica, before.members, before.identity);
    if (!*alive || generation != m_generation)
        return;
    invokeCallback([&] { Q_EMIT q->reconnected(); });
}

void ClientConnection::deliverBlockRecord()
{
    journal::Record record;
    switch (m_blockDecoder.decode(m_blockPos, m_blockEnd, record)) {
    case journal::BlockDecoder::Result::End:
        m_block.clear();
        m_blockPos = m_blockEnd = nullptr;
        return;
    case journal::BlockDecoder::Result::Malformed: {
        const QString reason
            = QCoreApplication::translate("vosk", "the server at %1 sent a malformed history: %2")
                  .arg(m_description, m_blockDecoder.error());
        m_block.clear();
        m_blockPos = m_blockEnd = nullptr;
        markLost(reason, false);
        return;
    }
    case journal::BlockDecoder::Result::Record:
        break;
    }
    if (record.seq <= m_snapshotSeq) {
        // A block may begin with what this replica already had.
        if (m_inHistory && record.seq > m_historySeq)
            applyHistoryRecord(record);
        return;
    }
    if (record.seq <= m_appliedSeq)
        return;
    applyRecord(record);
}

void ClientConnection::applyHistoryRecord(journal::Record &r)
{
    m_historySeq = r.seq;
    using journal::RecordKind;
    switch (r.kind) {
    case RecordKind::Set:
        m_history.insert_or_assign(r.key, r.value);
        break;
    case RecordKind::Remove:
        m_history.erase(r.key);
        break;
    case RecordKind::RemoveMatching:
        vosk::removeMatching(
            m_history, r.key,
            [&](const QString &key) {
                return ownerOtherThan(key, r.who, [this](QStringView member) {
                    return m_historyMembers.contains(member.toString());
                }).isEmpty();
            },
            [](const QString &, const Value &) {});
        break;
    case RecordKind::Notify: {
        // Only what the sender asked to be kept is the workspace's past; a
        // transient one was an event of its moment.
        if (r.retention == Retention::Transient)
            break;
        const std::shared_ptr<bool> alive = m_alive;
        ++m_historyReads;
        deliver(r.key, [&](IVoskShDictSubscriber *s) { s->OnNotify(q, r.key, r.value, r.who); });
        if (*alive)
            --m_historyReads;
        break;
    }
    case RecordKind::Joined:
        m_historyMembers.insert(r.who);
        break;
    case RecordKind::Left: {
        for (const QString &key : std::as_const(r.removedKeys))
            m_history.erase(key);
        m_historyMembers.remove(r.who);
        const bool self = r.who == m_identity || (m_reconcile && r.who == m_reconcile->identity);
        if (!self) {
            m_historyLeft.insert(r.who);
            invokeCallback([&] { Q_EMIT q->OnUserLeave(r.who); });
        }
        break;
    }
    }
}

void ClientConnection::applyRecord(journal::Record &r)
{
    // What happened while the history was streamed: exactly as if it had
    // come live, in order, without a gap.
    if (!endHistoryBeforePresent())
        return;
    if (r.seq != m_appliedSeq + 1) {
        markLost(QCoreApplication::translate(
                     "vosk", "the server at %1 skipped operations (%2 after %3)")
                     .arg(m_description)
                     .arg(r.seq)
                     .arg(m_appliedSeq),
            false);
        return;
    }
    Incoming in;
    wire::Message &m = in.message;
    m.seq = r.seq;
    m.who = r.who;
    m.text = r.key;
    m.value = r.value;
    using journal::RecordKind;
    switch (r.kind) {
    case RecordKind::Set:
        m.type = wire::MessageType::SetBroadcast;
        break;
    case RecordKind::Remove:
        m.type = wire::MessageType::RemoveBroadcast;
        break;
    case RecordKind::RemoveMatching:
        m.type = wire::MessageType::RemoveMatchingBroadcast;
        break;
    case RecordKind::Notify:
        m.type = wire::MessageType::NotifyBroadcast;
        for (int i = 0; i < 4; ++i)
            m.args[i] = r.args[i];
        m.retention = r.retention;
        break;
    case RecordKind::Joined:
        m.type = wire::MessageType::Joined;
        break;
    case RecordKind::Left:
        m.type = wire::MessageType::Left;
        m.names.assign(r.removedKeys.begin(), r.removedKeys.end());
        break;
    }
    apply(in);
}

// False when the callback deleted the connection.
template<typename F> bool ClientConnection::invokeCallback(F &&call)
{
    const std::shared_ptr<bool> alive = m_alive;
    ++m_callbackDepth;
    ++m_callbacksMade;
    const quint64 savedFirstOp = m_callbackFirstOp;
    m_callbackFirstOp = m_nextOpId;
    try {
        call();
    } catch (const std::exception &e) {
        qWarning("Shared dictionary: a callback threw an exception: %s", e.what());
    } catch (...) {
        qWarning("Shared dictionary: a callback threw an unknown exception");
    }
    if (!*alive)
        return false;
    m_callbackFirstOp = savedFirstOp;
    --m_callbackDepth;
    return true;
}

template<typename F> void ClientConnection::deliver(const QString &key, F &&call)
{
    // Most keys interest nobody: they are let go before anything is held
    // on to for the callbacks' sake.
    const SubscriberList &now = *m_subscriberOrder;
    std::size_t first = 0;
    while (first < now.size() && !subscribed(now[first], key))
        ++first;
    if (first == now.size())
        return;
    // The list as it is now: callbacks may subscribe and unsubscribe while we go.
    const std::shared_ptr<const SubscriberList> subscribers = m_subscriberOrder;
    const quint64 generation = m_generation;
    for (std::size_t i = first; i < subscribers->size(); ++i) {
        IVoskShDictSubscriber *s = (*subscribers)[i];
        if (i != first && !subscribed(s, key))
            continue;
        if (!invokeCallback([&] { call(s); }) || generation != m_generation)
            return; // deleted, closed or reopened from inside the callback
    }
}

// ---- SharedDictionary ----------------------------------------------------

SharedDictionary::SharedDictionary(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<ClientConnection>(this))
{
}

SharedDictionary::~SharedDictionary() = default;

void SharedDictionary::Open(const QString &name, const Value &location)
{
    d->open(name, location);
}

void SharedDictionary::Activate()
{
    d->activate();
}

bool SharedDictionary::Connected() const
{
    return d->connected();
}

bool SharedDictionary::isReconnecting() const
{
    return d->reconnecting();
}

bool SharedDictionary::isReplayingHistory() const
{
    return d->replayingHistory();
}

void SharedDictionary::setReconnectTimeLimit(int milliseconds)
{
    d->setReconnectTimeLimit(milliseconds);
}

int SharedDictionary::reconnectTimeLimit() const
{
    return d->reconnectTimeLimit();
}

void SharedDictionary::setDefaultReconnectTimeLimit(int milliseconds)
{
    ClientConnection::setDefaultReconnectTimeLimit(milliseconds);
}

QString SharedDictionary::Identity() const
{
    return d->identity();
}

Value SharedDictionary::Item(const QString &key) const
{
    return d->item(key);
}

void SharedDictionary::setItem(const QString &key, const Value &value)
{
    d->setItem(key, value);
}

void SharedDictionary::Remove(const QString &key)
{
    d->remove(key);
}

void SharedDictionary::RemoveMatching(const QString &pattern)
{
    d->removeMatching(pattern);
}

void SharedDictionary::Notify(const QString &key, const Value &value, const Value &arg1,
    const Value &arg2, const Value &arg3, const Value &optional)
{
    const Value args[4] = { arg1, arg2, arg3, optional };
    d->notify(key, value, args, Retention::Transient);
}

void SharedDictionary::Notify(const QString &key, const Value &value, Retention retention)
{
    const Value args[4] = { qint32(1), qint32(0), qint32(-1), Value() };
    d->notify(key, value, args, retention);
}

LocalDictionary &SharedDictionary::Subscriptions(IVoskShDictSubscriber *subscriber)
{
    return d->subscriptions(subscriber);
}

void SharedDictionary::setSubscriptions(
    IVoskShDictSubscriber *subscriber, const LocalDictionary *patterns)
{
    d->setSubscriptions(subscriber, patterns);
}

void SharedDictionary::Close()
{
    d->close();
}

QString SharedDictionary::locationDescription() const
{
    return d->locationDescription();
}

QStringList SharedDictionary::Keys(const QString &pattern) const
{
    return d->keys(pattern);
}

qsizetype SharedDictionary::pendingOperations() const
{
    return d->pendingOperations();
}

} // namespace vosk
