// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Auth.h"

#include "vosk/Credentials.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Error.h"
#include "vosk/Location.h"

#include <QCoreApplication>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>

namespace vosk {

namespace auth {

    QByteArray makeNonce()
    {
        // Left uninitialized because the generator overwrites all of it. It fills whole quint32
        // words, so AuthBytes has to be a multiple of four.
        QByteArray nonce(wire::AuthBytes, Qt::Uninitialized);
        QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(nonce.data()),
            reinterpret_cast<quint32 *>(nonce.data() + nonce.size()));
        return nonce;
    }

    QByteArray answer(
        const QByteArray &passwordUtf8, const QByteArray &nonce, const QString &instance)
    {
        // The instance name is part of the message, so an answer computed for one instance does
        // not verify for another, even with the same nonce and password.
        QMessageAuthenticationCode mac(QCryptographicHash::Sha256, passwordUtf8);
        mac.addData("vosk-auth-2\0", 12); // the label and its terminating zero
        mac.addData(nonce);
        mac.addData(instance.toUtf8());
        return mac.result();
    }

    bool sameBytes(const QByteArray &a, const QByteArray &b)
    {
        if (a.size() != b.size())
            return false; // sizes are public: every MAC has the same one
        unsigned char difference = 0;
        // Differing bits pile up in `difference` and are never cleared: 0x41 against 0x43 leaves
        // 0x02, whatever the later bytes hold.
        for (qsizetype i = 0; i < a.size(); ++i)
            difference |= static_cast<unsigned char>(a[i] ^ b[i]);
        return difference == 0;
    }

    Handshake::~Handshake()
    {
        // Set only if check() counted this handshake as waiting, so each count is taken back once,
        // also when the connection dies before its verdict. The Gate must outlive such handshakes.
        if (m_gate)
            m_gate->doneWaiting(m_waitingKey);
    }

    std::unique_ptr<Handshake> Gate::challenge(const wire::Message &hello) const
    {
        auto handshake = std::make_unique<Handshake>();
        // check() needs the hello again: its text is the instance name that goes into the MAC.
        handshake->hello = hello;
        handshake->nonce = makeNonce();
        return handshake;
    }

    QByteArray Gate::addressKey(const QHostAddress &peer)
    {
        bool isV4 = false;
        const quint32 v4 = peer.toIPv4Address(&isV4); // v4-mapped IPv6 included
        if (isV4)
            return QByteArray::number(v4);
        // One host easily holds a whole /64 of IPv6 addresses.
        const Q_IPV6ADDR v6 = peer.toIPv6Address();
        // Eight bytes give 16 hex digits, while an IPv4 key has at most 10 decimal ones, so the
        // two kinds never collide.
        return QByteArray(reinterpret_cast<const char *>(v6.c), 8).toHex();
    }

    void Gate::prune(qint64 now)
    {
        // A record with waiting verdicts must stay, or doneWaiting() would find nothing to count
        // down; one whose next verdict time lies ahead still delays answers.
        m_records.removeIf([now](QHash<QByteArray, Record>::iterator it) {
            return it->waiting == 0 && now - it->lastFailureMs > ForgetAfterMs
                && it->nextVerdictMs <= now;
        });
    }

    std::optional<qint64> Gate::check(
        Handshake &handshake, const QHostAddress &peer, const QByteArray &mac)
    {
        const qint64 now = m_clock.elapsed();
        // Pruning comes before the lookup below, because removing entries could invalidate the
        // reference to the record.
        if (std::size_t(m_records.size()) >= MaxAddresses)
            prune(now);
        const QByteArray key = addressKey(peer);
        // Creates a zeroed record for an address not seen before.
        Record &record = m_records[key];
        // Leaves before `answered` is set and before the MAC is computed, so a refused attempt
        // adds no failure.
        if (record.waiting >= MaxWaitingPerAddress)
            return std::nullopt;

        handshake.answered = true;
        handshake.correct
            = sameBytes(mac, answer(m_password, handshake.nonce, handshake.hello.text));
        // Queues behind the verdicts already promised to this address; nextVerdictMs is 0 without
        // earlier failures, which gives `now`.
        qint64 verdictAt = std::max(now, record.nextVerdictMs);
        if (!handshake.correct) {
            ++record.failures;
            record.lastFailureMs = now;
            // Failures 1 to 5 give 500, 1000, 2000, 4000 and 8000 ms, and MaxDelayMs holds from
            // there. The cap of 16 keeps the shift within 64 bits however many failures add up.
            const int doublings = std::min(record.failures - 1, 16);
            verdictAt += std::min(MaxDelayMs, FirstDelayMs << doublings);
            // Three wrong answers at time 0 get their verdicts at 500, 1500 and 3500 ms. A right
            // one arriving then also waits until 3500, but does not move this mark.
            record.nextVerdictMs = verdictAt;
        }
        // Call check() once per handshake: a second delayed call would raise `waiting` again,
        // while the destructor lowers it once.
        if (verdictAt > now) {
            ++record.waiting;
            handshake.m_gate = this;
            handshake.m_waitingKey = key;
        } else if (record.failures == 0) {
            // `record` dangles after this; the return uses only locals.
            m_records.remove(key); // nothing to remember about an address that knows it
        }
        return verdictAt - now;
    }

    void Gate::doneWaiting(const QByteArray &key)
    {
        // Looks up with find(), since operator[] would create a record for a forgotten address.
        const auto it = m_records.find(key);
        if (it != m_records.end() && it->waiting > 0)
            --it->waiting;
    }

} // namespace auth

// ---- Credentials ---------------------------------------------------------

namespace {

    struct Store
    {
        // Guards all the fields below.
        QMutex mutex;
        QHash<QString, QString> byLocation;
        QString fallback;
        QString server;
    };

    Store &store()
    {
        static Store s;
        return s;
    }

    // Host and port, whatever way the location was written.
    QString locationKey(const QString &location)
    {
        try {
            Location parsed = Location::parse(location);
            parsed.host = parsed.host.toLower();
            return parsed.toString();
        } catch (const Error &) {
            return location.trimmed().toLower();
        }
    }

} // namespace

void Credentials::setPassword(const QString &location, const QString &password)
{
    Store &s = store();
    QMutexLocker lock(&s.mutex);
    // An empty password drops the entry, so that the location falls back to the default password
    // again.
    if (password.isEmpty())
        s.byLocation.remove(locationKey(location));
    else
        s.byLocation.insert(locationKey(location), password);
}

void Credentials::setDefaultPassword(const QString &password)
{
    Store &s = store();
    QMutexLocker lock(&s.mutex);
    s.fallback = password;
}

QString Credentials::password(const QString &location)
{
    Store &s = store();
    QMutexLocker lock(&s.mutex);
    return s.byLocation.value(locationKey(location), s.fallback);
}

void Credentials::setServerPassword(const QString &password)
{
    {
        // The lock ends with this block, before the server is called: QMutex is not recursive, and
        // a server asking for serverPassword() under it would deadlock.
        Store &s = store();
        QMutexLocker lock(&s.mutex);
        s.server = password;
    }
    if (DictionaryServer *server = DictionaryServer::inProcessServer())
        server->setPassword(password);
}

QString Credentials::serverPassword()
{
    Store &s = store();
    QMutexLocker lock(&s.mutex);
    return s.server;
}

void Credentials::clear()
{
    {
        Store &s = store();
        QMutexLocker lock(&s.mutex);
        s.byLocation.clear();
        s.fallback.clear();
        s.server.clear();
    }
    if (DictionaryServer *server = DictionaryServer::inProcessServer())
        server->setPassword(QString());
}

QString Credentials::readPasswordFile(const QString &path, QString *warning)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QCoreApplication::translate("vosk", "Cannot read the password file \"%1\": %2.")
                        .arg(path, file.errorString()));
    // Only the first line counts; a password file is small.
    QByteArray line = file.readLine(4096);
    // Strips only line endings, so "abc \r\n" keeps its trailing space as part of the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        throw Error(QCoreApplication::translate(
            "vosk", "The password file \"%1\" holds no password on its first line.")
                        .arg(path));
    // Mode 0640 warns, 0600 does not. The warning never stops the read, and `warning` is left
    // untouched when there is nothing to report.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (warning && (file.permissions() & others))
        *warning = QCoreApplication::translate("vosk",
            "The password file \"%1\" can be read by other users; make it readable by its owner "
            "only (chmod 600).")
                       .arg(path);
    return QString::fromUtf8(line);
}

} // namespace vosk
