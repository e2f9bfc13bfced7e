/*
 * Implements the four benchmark roles twice, once on SharedDictionary and once on RespClient
 * connections to redis, and picks between them in the make functions at the end. Each backend has
 * a template base that opens and closes the connection for whichever role it is given, and the
 * concrete classes add only what they send and how they react. Pings and pongs travel as bare
 * notifications, while a stroke segment is two key writes followed by one notification that tells
 * the subscriber to look at the keys. The other methods need start() first, since it creates the
 * connection objects they use without a check.
 */
#include "Participants.h"

#include "RespClient.h"

#include "vosk/SharedDictionary.h"
#include "vosk/Subscriber.h"

namespace {

const QString PingKey = QStringLiteral("/bench/ping");
const QString PongKey = QStringLiteral("/bench/pong");
const QString ChangeKey = QStringLiteral("/shdictcanvas/change");
const QString StrokePrefix = QStringLiteral("/shdictcanvas/");
// The redis side carries the same code as text: RedisWriter publishes "1 writer", and
// RedisSubscriber compares the number before the space with this constant. Change the two
// together.
constexpr qint16 StrokeSegment = 1;

// ---- ours: one SharedDictionary per participant ---------------------------

// Base of our participants: a connection opened on the participant's thread.
template<class Role> class OurParticipant : public Role, public IVoskShDictSubscriber
{
public:
    explicit OurParticipant(const Target &target, QStringList patterns = {})
        : m_target(target)
        , m_patterns(std::move(patterns))
    {
    }

    // The dictionary is created here and not in the constructor, so that it belongs to the thread
    // that runs the participant. The patterns are registered before Open, so the subscriptions are
    // already in place when the connection comes up.
    void start() override
    {
        m_dict = std::make_unique<vosk::SharedDictionary>();
        for (const QString &pattern : std::as_const(m_patterns))
            m_dict->Subscriptions(this).Add(pattern);
        m_dict->Open(
            m_target.instance, vosk::Value(QStringLiteral("127.0.0.1:%1").arg(m_target.port)));
        m_dict->Activate();
    }
    void stop() override
    {
        // A stop() without a start(), or a second one, finds no dictionary and does nothing.
        if (!m_dict)
            return;
        // Unregister this object first, so that the dictionary no longer refers to it as a
        // subscriber while it closes.
        m_dict->setSubscriptions(this, nullptr);
        m_dict->Close();
        m_dict.reset();
    }

    void OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnRemove(vosk::SharedDictionary *, const QString &) override { }

protected:
    const Target m_target;
    const QStringList m_patterns;
    // Null before start() and after stop().
    std::unique_ptr<vosk::SharedDictionary> m_dict;
};

class OurEcho : public OurParticipant<Echo>
{
public:
    explicit OurEcho(const Target &target)
        : OurParticipant(target, { PingKey })
    {
    }
    void OnNotify(vosk::SharedDictionary *dict, const QString &, const vosk::Value &value,
        const QString &) override
    {
        // The pong carries the ping's value back unchanged.
        dict->Notify(PongKey, value);
    }
};

class OurPinger : public OurParticipant<Pinger>
{
public:
    explicit OurPinger(const Target &target)
        : OurParticipant(target, { PongKey })
    {
    }
    void ping() override { m_dict->Notify(PingKey, qint16(1)); }
    void OnNotify(
        vosk::SharedDictionary *, const QString &, const vosk::Value &, const QString &) override
    {
        Q_EMIT pong();
    }
};

class OurSubscriber : public OurParticipant<Subscriber>
{
public:
    explicit OurSubscriber(const Target &target)
        : OurParticipant(target, { ChangeKey })
    {
    }
    void OnNotify(vosk::SharedDictionary *dict, const QString &, const vosk::Value &value,
        const QString &who) override
    {
        if (value.toInt16() != StrokeSegment)
            return;
        // As a canvas does: build the sender's keys and read them from the replica.
        const QString prefix = StrokePrefix + who;
        // The writer stores its keys under its own Identity(), and `who` names the sender, so both
        // sides arrive at the same key names without agreeing on them beforehand.
        const float x = dict->Item(prefix + QLatin1String("/newx")).toFloat();
        const float y = dict->Item(prefix + QLatin1String("/newy")).toFloat();
        // Segments are numbered from 0, so the count so far is the index expected now: the third
        // notification must find 2 in both keys. If the replica already holds a later segment,
        // this one still counts as received but not as having read its own values.
        if (x == float(m_received) && y == float(m_received))
            ++m_ownValues;
        // Equality makes the signal fire once, at the segment that completes the count, and not
        // again for later ones.
        if (++m_received == m_target.expected)
            Q_EMIT finished(nowNs(), m_ownValues);
    }

private:
    int m_received = 0;
    qint64 m_ownValues = 0;
};

class OurWriter : public OurParticipant<Writer>
{
public:
    using OurParticipant::OurParticipant;
    void start() override
    {
        // The base must run first: it creates the dictionary whose identity goes into the key
        // names.
        OurParticipant::start();
        const QString prefix = StrokePrefix + m_dict->Identity();
        m_newX = prefix + QLatin1String("/newx");
        m_newY = prefix + QLatin1String("/newy");
    }
    void writeSegment(int index) override
    {
        // Both values go out before the notification, so that a subscriber acting on the
        // notification can already find them in its replica.
        m_dict->setItem(m_newX, float(index));
        m_dict->setItem(m_newY, float(index));
        m_dict->Notify(ChangeKey, StrokeSegment);
    }
    // Our writes are sent as they are made.
    void flush() override { }
    void OnNotify(
        vosk::SharedDictionary *, const QString &, const vosk::Value &, const QString &) override
    {
    }

private:
    QString m_newX;
    QString m_newY;
};

// ---- redis: a connection for commands, and one for the subscription -------
//
// A subscribed connection takes no other commands, so a participant that both
// listens and reads or publishes needs two. Messages carry "CODE WHO": the
// peer does not tell a subscriber who published.

bool isMessage(const RespValue &reply)
{
    // A subscription confirmation is an array of three as well, so the size alone does not tell
    // the two apart; the first element does.
    return reply.type == '*' && reply.items.size() == 3 && reply.items.at(0).text == "message";
}

template<class Role> class RedisParticipant : public Role
{
public:
    explicit RedisParticipant(const Target &target, QByteArray channel = {})
        : m_target(target)
        , m_channel(std::move(channel))
    {
    }

    void start() override
    {
        m_commands = std::make_unique<RespClient>();
        if (!m_commands->connectTo(m_target.port))
            qFatal("cannot connect to redis on port %d", int(m_target.port));
        // A participant without a channel, such as the writer, gets by with the command
        // connection, and m_subscription stays null.
        if (m_channel.isEmpty())
            return;
        m_subscription = std::make_unique<RespClient>();
        if (!m_subscription->connectTo(m_target.port))
            qFatal("cannot connect to redis on port %d", int(m_target.port));
        m_subscription->command({ "SUBSCRIBE", m_channel });
        // The confirmation is awaited before the handler is installed, so start() returns with the
        // subscription in force and the handler deals with what comes after it.
        if (!m_subscription->waitForReplies(1))
            qFatal("redis did not confirm the subscription");
        m_subscription->setHandler([this](const RespValue &reply) {
            if (isMessage(reply))
                onMessage(reply.items.at(2).text);
        });
        // What the handlers asked for goes out once per batch of messages.
        QObject::connect(
            m_subscription.get(), &RespClient::batchHandled, m_commands.get(), &RespClient::flush);
    }
    void stop() override
    {
        // The subscription goes first, because its handler queues commands on the other
        // connection.
        m_subscription.reset();
        m_commands.reset();
    }

protected:
    virtual void onMessage(const QByteArray &) { }

    const Target m_target;
    const QByteArray m_channel;
    std::unique_ptr<RespClient> m_commands;
    std::unique_ptr<RespClient> m_subscription;
};

class RedisEcho : public RedisParticipant<Echo>
{
public:
    explicit RedisEcho(const Target &target)
        : RedisParticipant(target, PingKey.toUtf8())
    {
    }
    void onMessage(const QByteArray &payload) override
    {
        // This only queues the command. The batchHandled connection made in start() sends it once
        // the current batch of messages is through.
        m_commands->command({ "PUBLISH", PongKey.toUtf8(), payload });
    }
};

class RedisPinger : public RedisParticipant<Pinger>
{
public:
    explicit RedisPinger(const Target &target)
        : RedisParticipant(target, PongKey.toUtf8())
    {
    }
    void ping() override
    {
        // No incoming batch triggers this send, so it has to be flushed here.
        m_commands->command({ "PUBLISH", PingKey.toUtf8(), "1 pinger" });
        m_commands->flush();
    }
    void onMessage(const QByteArray &) override { Q_EMIT pong(); }
};

class RedisSubscriber : public RedisParticipant<Subscriber>
{
public:
    explicit RedisSubscriber(const Target &target)
        : RedisParticipant(target, ChangeKey.toUtf8())
    {
    }
    void start() override
    {
        // The base creates m_commands, so the handler can be set only afterwards.
        RedisParticipant::start();
        m_commands->setHandler([this](const RespValue &reply) { onValues(reply); });
    }
    // The receiver must ask for the keys: one MGET per message, sent without
    // waiting for the answers to earlier ones.
    void onMessage(const QByteArray &payload) override
    {
        // "1 writer" splits at offset 1 into the code 1 and the name "writer", which gives the
        // keys "/shdictcanvas/writer/newx" and "/shdictcanvas/writer/newy".
        const qsizetype space = payload.indexOf(' ');
        if (payload.left(space).toInt() != StrokeSegment)
            return;
        const QByteArray prefix = StrokePrefix.toUtf8() + payload.mid(space + 1);
        m_commands->command({ "MGET", prefix + "/newx", prefix + "/newy" });
    }

private:
    void onValues(const RespValue &reply)
    {
        // Redis answers a connection's commands in order, so the nth MGET reply belongs to the nth
        // message and can be checked against the count. A writer that is ahead by then shows up as
        // a higher number and is not counted as own.
        if (reply.items.size() == 2 && reply.items.at(0).text.toInt() == m_received
            && reply.items.at(1).text.toInt() == m_received)
            ++m_ownValues;
        if (++m_received == m_target.expected)
            Q_EMIT finished(nowNs(), m_ownValues);
    }

    int m_received = 0;
    qint64 m_ownValues = 0;
};

class RedisWriter : public RedisParticipant<Writer>
{
public:
    using RedisParticipant::RedisParticipant;
    void start() override
    {
        RedisParticipant::start();
        // The name is fixed and must match the one published in writeSegment(), from which
        // subscribers build these keys.
        m_newX = StrokePrefix.toUtf8() + "writer/newx";
        m_newY = StrokePrefix.toUtf8() + "writer/newy";
    }
    void writeSegment(int index) override
    {
        const QByteArray value = QByteArray::number(index);
        // The three commands are only queued, and reach redis in this order when the caller calls
        // flush().
        m_commands->command({ "SET", m_newX, value });
        m_commands->command({ "SET", m_newY, value });
        m_commands->command({ "PUBLISH", ChangeKey.toUtf8(), "1 writer" });
    }
    void flush() override { m_commands->flush(); }

private:
    QByteArray m_newX;
    QByteArray m_newY;
};

} // namespace

// Backend::Ours selects the dictionary; the other value falls through to redis. The object comes
// back unconnected, and the caller starts it on the thread that will use it.
std::unique_ptr<Echo> makeEcho(const Target &target)
{
    if (target.backend == Backend::Ours)
        return std::make_unique<OurEcho>(target);
    return std::make_unique<RedisEcho>(target);
}

std::unique_ptr<Pinger> makePinger(const Target &target)
{
    if (target.backend == Backend::Ours)
        return std::make_unique<OurPinger>(target);
    return std::make_unique<RedisPinger>(target);
}

std::unique_ptr<Subscriber> makeSubscriber(const Target &target)
{
    if (target.backend == Backend::Ours)
        return std::make_unique<OurSubscriber>(target);
    return std::make_unique<RedisSubscriber>(target);
}

std::unique_ptr<Writer> makeWriter(const Target &target)
{
    if (target.backend == Backend::Ours)
        return std::make_unique<OurWriter>(target);
    return std::make_unique<RedisWriter>(target);
}
