// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/LocalDictionary.h"
#include "vosk/Retention.h"
#include "vosk/Subscriber.h"
#include "vosk/Value.h"
#include "vosk/vosk_export.h"

#include <QObject>
#include <memory>

namespace vosk {

class ClientConnection;

// One connection to a named instance of a shared dictionary.
//
// Every connection keeps a replica of its instance, kept current by the
// server's ordered stream of operations. Reads are answered from the replica
// without a network round trip; writes, removals and notifications are sent
// without waiting. Only Open and Activate wait for the server.
//
// Reads outside callbacks see this connection's own writes at once. While a
// callback is being delivered, reads see the instance exactly as it stood when
// the operation that caused the callback was sequenced by the server, plus the
// writes made inside the callback.
//
// A connection that breaks without Close (the server went away or fell
// silent, the network failed) mends itself: it emits `reconnecting`, opens a
// new link to the same location and name, retrying with growing pauses for up
// to reconnectTimeLimit(), and emits `reconnected` once back, with a new
// Identity. Meanwhile Connected() stays true, reads answer from the replica as
// it stood, and writes, removals and notifications are dropped without an
// error: a caller in the middle of a gesture is not thrown out of it. Back on
// the new link the replica is brought to the instance's present state with
// OnAdd, OnChange and OnRemove for what changed, and OnUserLeave reports once
// each participant that left meanwhile. Only when the limit passes, or the
// server refuses the new link for good (a password), is `connectionLost`
// emitted. A refusal at Open is never retried: Open throws.
//
// All methods must be called on the thread that owns the object; callbacks and
// OnUserLeave arrive on that thread. Failures throw vosk::Error.
class VOSK_EXPORT SharedDictionary : public QObject
{
    Q_OBJECT
public:
    explicit SharedDictionary(QObject *parent = nullptr);
    ~SharedDictionary() override;

    // Connects to the instance `name` at `location` ("host" or "host:port").
    // An empty location puts the instance on this machine: it joins the server
    // listening here on the default port, or starts one (voskdictd, detached:
    // it outlives this process while anybody is connected, and a grace after;
    // inside this process where there is no voskdictd). A location naming
    // this machine with no server listening does the same.
    // Fails within a few seconds with an error naming host, port and reason.
    // On a connection that is open already, Open closes it first (the old
    // identity leaves the instance) and then opens anew.
    void Open(const QString &name, const Value &location = Value());
    // Starts delivery of callbacks; Connected() is true from here on.
    void Activate();
    // True after a successful Open and Activate, until Close or the loss of
    // the server; also while reconnecting.
    bool Connected() const;
    // True from `reconnecting` until `reconnected` or `connectionLost`.
    bool isReconnecting() const;
    // True inside a callback for the instance's past: a kept notification
    // replayed to this connection after it joined or came back. A receiver
    // that answers notifications (by writing or notifying) must not answer
    // these: they were answered when they happened.
    bool isReplayingHistory() const;
    // How long a lost connection tries to come back before it gives up; 0
    // gives up at once. Unless set for the object, the process-wide default
    // holds, which is two minutes unless set.
    void setReconnectTimeLimit(int milliseconds);
    int reconnectTimeLimit() const;
    static void setDefaultReconnectTimeLimit(int milliseconds);
    // This connection's participant identity: unique in the instance, fixed
    // for the connection's life, free of "/" and "*". Empty when never opened.
    QString Identity() const;

    // Item get: the value stored under `key`, or an empty value.
    Value Item(const QString &key) const;
    // Item let: creates or replaces `key`, type kept.
    void setItem(const QString &key, const Value &value);
    // Removes exactly `key`; removing a key that is not stored does nothing.
    // A key with another connected participant's identity as one of its
    // "/"-separated segments belongs to that participant: setting or removing
    // it throws vosk::Error. When a participant leaves, its keys go with it.
    void Remove(const QString &key);
    // "prefix*" removes every key beginning with "prefix"; without a trailing
    // "*" it removes exactly that key. Keys of other participants stay.
    void RemoveMatching(const QString &pattern);
    // Sends a notification to every subscriber of `key` in the instance, this
    // connection included. The receivers' Who is this connection's Identity.
    void Notify(const QString &key, const Value &value, const Value &arg1 = qint32(1),
                const Value &arg2 = qint32(0), const Value &arg3 = qint32(-1),
                const Value &optional = Value());
    // Notify with the fixed further arguments (1, 0, -1, none), kept by the
    // instance as `retention` says: History and Latest notifications are
    // replayed to those who join later (see Retention.h).
    void Notify(const QString &key, const Value &value, Retention retention);

    // The pattern set of `subscriber`; Add a pattern to subscribe. A pattern
    // matches a key exactly, or as a prefix when it ends in "*". A subscriber
    // without a set gets an empty one. Patterns may be added before Open.
    LocalDictionary &Subscriptions(IVoskShDictSubscriber *subscriber);
    // Replaces the pattern set; nullptr unsubscribes. Harmless when unconnected.
    void setSubscriptions(IVoskShDictSubscriber *subscriber, const LocalDictionary *patterns);

    // Flushes what was sent and leaves the instance. Harmless when unconnected.
    // Open may follow.
    void Close();

    // Where this connection went; empty until Open. For messages and tools.
    QString locationDescription() const;
    // The keys that `pattern` matches, sorted, as the server has confirmed
    // them to this connection (own writes appear once sequenced). For tools.
    QStringList Keys(const QString &pattern = QStringLiteral("*")) const;
    // Operations (writes, removals, notifications) sent that the server has
    // neither confirmed nor refused yet. For tools that must know the outcome.
    qsizetype pendingOperations() const;

Q_SIGNALS:
    // Another connection of the instance left (closed, died, or went silent).
    void OnUserLeave(const QString &Who);
    // The link broke without Close; the connection is trying to come back.
    void reconnecting(const QString &reason);
    // The connection is back, under a new Identity, with the replica current.
    void reconnected();
    // This connection was lost without Close (the server went away or cut it
    // off) and did not come back within the limit: it stays lost until Open.
    void connectionLost(const QString &reason);
    // The server refused an operation this connection sent (another
    // participant's key, a quota, the server's memory): nothing of it was
    // applied, and the connection stays.
    void operationRefused(const QString &reason);

private:
    std::unique_ptr<ClientConnection> d;
    friend class ClientConnection;
};

} // namespace vosk
