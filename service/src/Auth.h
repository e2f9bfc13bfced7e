// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The password handshake: a server with a password answers a hello with a
// challenge of random bytes; the client proves it knows the password with an
// HMAC-SHA256 over that challenge, so the password itself never travels. The
// server slows down guessing from one address. See docs/wire-protocol.md.

#include "Wire.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <memory>
#include <optional>

class QTimer;

namespace vosk::auth {

// AuthBytes random bytes from the system's cryptographic generator.
QByteArray makeNonce();
// HMAC-SHA256(key = password, message = "vosk-auth-2" 0x00 nonce instance).
QByteArray answer(const QByteArray &passwordUtf8, const QByteArray &nonce, const QString &instance);
// Compares without stopping at the first difference, so that the time taken
// tells nothing about how much of a guess was right.
bool sameBytes(const QByteArray &a, const QByteArray &b);

class Gate;

// One connection's handshake on the server, from the challenge to the verdict.
struct Handshake
{
    ~Handshake();

    wire::Message hello; // joined once the verdict admits it
    QByteArray nonce;
    bool answered = false;
    bool correct = false;
    std::unique_ptr<QTimer> verdictTimer; // set while the verdict is held back

private:
    friend class Gate;
    Gate *m_gate = nullptr; // counts this handshake as waiting for its address
    QByteArray m_waitingKey;
};

// The server's side: the password, and a memory of recent failures per
// source address (an IPv6 address counts by its /64 network).
//
// Every wrong answer from an address delays the verdicts of that address
// further: 0.5 s after the first, doubling up to 8 s, and verdicts from one
// address come one after the other, so that guesses sent on many connections
// at once gain nothing. A right answer waits for the verdicts queued before
// it, else the speed of an answer would tell a right guess from a wrong one
// early. An address is forgotten a minute after its last failure.
class Gate
{
public:
    static constexpr qint64 FirstDelayMs = 500;
    static constexpr qint64 MaxDelayMs = 8000;
    static constexpr qint64 ForgetAfterMs = 60000;
    static constexpr int MaxWaitingPerAddress = 8;
    static constexpr std::size_t MaxAddresses = 4096;

    Gate() { m_clock.start(); }

    void setPassword(const QString &password) { m_password = password.toUtf8(); }
    bool enabled() const { return !m_password.isEmpty(); }

    std::unique_ptr<Handshake> challenge(const wire::Message &hello) const;
    // Checks the answer and says how long to hold the verdict back, or
    // nothing when too many verdicts for this address are waiting already
    // (the connection is then refused without a verdict).
    std::optional<qint64> check(
        Handshake &handshake, const QHostAddress &peer, const QByteArray &mac);

private:
    friend struct Handshake;
    struct Record
    {
        int failures = 0;
        qint64 nextVerdictMs = 0;
        qint64 lastFailureMs = 0;
        int waiting = 0;
    };
    static QByteArray addressKey(const QHostAddress &peer);
    void prune(qint64 now);
    void doneWaiting(const QByteArray &key);

    QByteArray m_password;
    QElapsedTimer m_clock;
    QHash<QByteArray, Record> m_records;
};

} // namespace vosk::auth
