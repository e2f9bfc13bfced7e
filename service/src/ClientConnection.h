// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The owner-thread side of a SharedDictionary: the replica, the overlay of
// unconfirmed own writes, the subscriptions and the ordered delivery of
// callbacks. Network I/O happens in Link, on a thread of its own.

#include "Link.h"
#include "Overlay.h"
#include "Pattern.h"
#include "Store.h"
#include "TurnEnd.h"
#include "journal/RecordCodec.h"
#include "vosk/LocalDictionary.h"
#include "vosk/Location.h"
#include "vosk/Retention.h"
#include "vosk/Subscriber.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vosk {

class SharedDictionary;

class ClientConnection
{
public:
    explicit ClientConnection(SharedDictionary *q);
    ~ClientConnection();

    void open(const QString &name, const Value &location);
    void activate();
    // While it reconnects the connection still counts as connected: reads
    // answer from the replica, writes are dropped (see SharedDictionary.h).
    bool connected() const { return m_state == State::Active || m_state == State::Reconnecting; }
    bool reconnecting() const { return m_state == State::Reconnecting; }
    bool replayingHistory() const { return m_historyReads > 0 && m_callbackDepth > 0; }
    void setReconnectTimeLimit(int ms) { m_reconnectLimitMs = std::max(0, ms); }
    int reconnectTimeLimit() const;
    static void setDefaultReconnectTimeLimit(int ms);
    QString identity() const { return m_identity; }
    QString locationDescription() const { return m_description; }

    Value item(const QString &key) const;
    QStringList keys(const QString &pattern) const;
    void setItem(const QString &key, const Value &value);
    void remove(const QString &key);
    void removeMatching(const QString &pattern);
    void notify(
        const QString &key, const Value &value, const Value (&args)[4], Retention retention);
    qsizetype pendingOperations() const { return m_overlay.size(); }

    LocalDictionary &subscriptions(IVoskShDictSubscriber *subscriber);
    void setSubscriptions(IVoskShDictSubscriber *subscriber, const LocalDictionary *patterns);

    void close();

private:
    enum class State { Closed, Opened, Active, Reconnecting, Lost };

    std::shared_ptr<LinkState> makeLink(
        const Location &target, const QString &name, const QString &description);
    void startLink(const std::shared_ptr<LinkState> &link);
    std::shared_ptr<LinkState> connectOnce(
        const Location &target, const QString &name, const QString &description);
    void adoptHandshake(LinkState &link);
    void release(const std::shared_ptr<LinkState> &link);
    void ensureThread();
    void waitForClosingLinks(int timeoutMs);

    void checkWritable(const QString &key) const;
    void checkValue(const Value &value) const;
    void checkOwnership(const QString &key) const;
    bool mayRemove(const QString &key, const QString &who) const;
    bool isOwn(const QString &who);
    // Queues one operation: `encode` appends its item to the outbox.
    template<typename Encode> void send(Encode &&encode);
    void writeAtTurnEnd(const std::shared_ptr<LinkState> &link);
    void writeQueued(const std::shared_ptr<LinkState> &link);
    void watchLink(const std::shared_ptr<LinkState> &link);
    void readLink();
    void wakeNetworkThread(const std::shared_ptr<LinkState> &link);

    void processInbound();
    bool takeInbox(IncomingBatch &batch);
    void clearPending();
    void scheduleProcessing();
    void apply(Incoming &in);
    void markLost(const QString &reason, bool retryable);
    void startReconnecting(const QString &reason);
    void scheduleAttempt();
    void attempt();
    void attemptSettled();
    void resume(const std::shared_ptr<LinkState> &link);
    void reconcile(Store &old, const QSet<QString> &oldMembers, const QString &oldIdentity);

    void beginHistory(quint64 catchUpFrom, Store start, QSet<QString> members);
    void finishHistory();
    bool endHistoryBeforePresent();
    void deliverBlockRecord();
    void applyRecord(journal::Record &record);
    void applyHistoryRecord(journal::Record &record);
    void clearHistory();
    void giveUp(const QString &reason);
    void stopReconnecting();
    template<typename F> void deliver(const QString &key, F &&call);
    template<typename F> bool invokeCallback(F &&call);
    void recycle(IncomingBatch &batch);

    SharedDictionary *q;
    QThread *m_thread = nullptr;
    QObject *m_root = nullptr; // lives on m_thread; parent of every Link
    std::shared_ptr<LinkState> m_link;
    // On m_link's descriptor while this thread reads it itself (plain TCP).
    std::unique_ptr<QSocketNotifier> m_readable;
    const LinkState *m_readableLink = nullptr;
    // What this thread issued in the current turn of its event loop leaves
    // when the turn ends; these are the links that have something to write.
    std::unique_ptr<TurnEnd> m_turnEnd;
    std::vector<std::shared_ptr<LinkState>> m_turnLinks;
    std::vector<std::shared_ptr<LinkState>> m_closing;

    State m_state = State::Closed;
    // Where Open went, for the links that replace a lost one.
    Location m_target;
    QString m_name;
    QString m_identity;
    // The sender isOwn() was asked about last, held so that its characters
    // stay where they are, and the answer: the decoder shares a sender's
    // identity from operation to operation, so most are not compared again.
    QString m_lastSender;
    bool m_lastSenderOwn = false;
    QString m_description;
    QString m_lostReason;
    qint64 m_maxKeyBytes = 0;
    qint64 m_maxStringValueBytes = 0;

    Store m_replica;
    Overlay m_overlay;
    // The members of the instance as of the last operation applied, this
    // connection included: they decide who owns which key.
    QSet<QString> m_members;
    quint64 m_nextOpId = 1;

    // Reconnecting: attempts run one at a time, each on the network thread,
    // with growing pauses between them, until one succeeds or the limit ends it.
    int m_reconnectLimitMs = -1; // -1: the default at the time of the loss
    int m_retryDelayMs = 0;
    QElapsedTimer m_reconnectClock;
    QString m_lastAttemptFailure;
    std::shared_ptr<LinkState> m_attempt;
    std::unique_ptr<QTimer> m_retryTimer;
    std::unique_ptr<QTimer> m_giveUpTimer;

    // History: what the instance kept of its past, streamed after the
    // snapshot, delivered after Activate. Records up to m_snapshotSeq are the
    // past: they go to a replica of their own, and only the notifications
    // kept for joiners are delivered; later ones are the tail, delivered like
    // live broadcasts.
    quint64 m_epoch = 0;
    quint64 m_snapshotSeq = 0;
    quint64 m_appliedSeq = 0; // the last seq applied to m_replica
    quint64 m_historySeq = 0; // the last seq applied to m_history
    bool m_inHistory = false;
    Store m_history;
    QSet<QString> m_historyMembers;
    QSet<QString> m_historyLeft; // reported as leaving while replayed
    int m_historyReads = 0; // reads answer from m_history inside its callbacks
    // The history block being delivered, decoded a record at a time.
    QByteArray m_block;
    const char *m_blockPos = nullptr;
    const char *m_blockEnd = nullptr;
    journal::BlockDecoder m_blockDecoder;
    // After a reconnect, what the subscribers last heard, to be reconciled
    // with the snapshot once the history has been delivered.
    struct Reconcile
    {
        Store replica;
        QSet<QString> members;
        QString identity;
        quint64 appliedSeq = 0;
        quint64 epoch = 0;
    };
    std::optional<Reconcile> m_reconcile;

    // Copied on change, never changed in place: a delivery holds on to the
    // list it started with, however callbacks subscribe and unsubscribe.
    using SubscriberList = std::vector<IVoskShDictSubscriber *>;
    std::shared_ptr<const SubscriberList> m_subscriberOrder = std::make_shared<SubscriberList>();
    // A subscriber's patterns as the caller keeps them, and compiled for
    // matching; compiled again whenever the caller has changed their keys.
    struct Subscription
    {
        std::unique_ptr<LocalDictionary> patterns = std::make_unique<LocalDictionary>();
        PatternSet compiled;
        quint64 compiledStamp = 0; // compiled is empty, as is a fresh dictionary
    };
    std::unordered_map<IVoskShDictSubscriber *, Subscription> m_subscriptions;
    bool subscribed(IVoskShDictSubscriber *subscriber, const QString &key);

    // Taken from the inbox; delivered up to m_pendingPos. While a delivery
    // runs, the batch it works on is its own (see processInbound).
    IncomingBatch m_pending;
    std::size_t m_pendingPos = 0;
    bool m_processing = false;
    bool m_resumeWanted = false;
    bool m_processingPosted = false;
    int m_callbackDepth = 0;
    quint64 m_callbacksMade = 0; // how many callbacks have been made, ever
    quint64 m_callbackFirstOp = 0;
    quint64 m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    // Delivery's own bookkeeping, kept off the path of every operation.
    // The largest batches of the last two windows of BatchWindowMs: storage a
    // flood grew is given back once traffic has been small for a while, not
    // between two of its batches.
    void noteBatch(std::size_t size);
    std::size_t m_recentBatch = 0; // the window before
    std::size_t m_windowBatch = 0; // this window
    QElapsedTimer m_batchWindow;
    // The subscription subscribed() looked at last; unordered_map's entries
    // stay where they are until erased.
    IVoskShDictSubscriber *m_lastSubscriber = nullptr;
    Subscription *m_lastSubscription = nullptr;
};

} // namespace vosk
