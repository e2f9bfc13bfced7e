// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Our participants in the service benchmark's child processes, through the
// public client API only (vosk::SharedDictionary), doing what a canvas does:
// per mouse move during a stroke the writer moves the old end point, writes
// the new one and notifies code 1 on "/shdictcanvas/change", then writes the
// pointer and notifies code 3 on "/mouse/change"; a reader, inside OnNotify,
// reads the announced segment's four keys from its replica.

#include "OurRoles.h"

#include "Roles.h"

#include "vosk/Error.h"
#include "vosk/SharedDictionary.h"
#include "vosk/Subscriber.h"

#include "WirePeer.h"

#include <QCoreApplication>
#include <QHash>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

using namespace roles;

namespace {

const QString ChangeKey = QStringLiteral("/shdictcanvas/change");
const QString MouseKey = QStringLiteral("/mouse/change");
constexpr qint16 StrokeSegment = 1;
constexpr qint16 PointerMoved = 3;

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "bench_service: %s\n", qPrintable(message));
    std::exit(1);
}

QString locationOf(const Args &args)
{
    return QStringLiteral("127.0.0.1:%1").arg(args.number("port"));
}

QString instanceOf(const Args &args, int workspace)
{
    return QString::fromStdString(workspaceName(args.text("tag"), workspace));
}

// "go" lines and the end of standard input, as signals.
class Input : public QObject
{
    Q_OBJECT
public:
    Input()
        : m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                m_notifier.setEnabled(false);
                Q_EMIT ended();
                return;
            }
            m_pending.append(buffer, n);
            qsizetype pos;
            while ((pos = m_pending.indexOf('\n')) >= 0) {
                if (m_pending.left(pos) == "go")
                    Q_EMIT go(++m_goes);
                m_pending.remove(0, pos + 1);
            }
        });
    }
Q_SIGNALS:
    void go(int count);
    void ended();

private:
    QSocketNotifier m_notifier;
    QByteArray m_pending;
    int m_goes = 0;
};

// The keys a writer writes, built once: its identity is fixed.
struct WriterKeys
{
    explicit WriterKeys(const QString &who)
        : oldX(QStringLiteral("/shdictcanvas/%1/oldx").arg(who))
        , oldY(QStringLiteral("/shdictcanvas/%1/oldy").arg(who))
        , newX(QStringLiteral("/shdictcanvas/%1/newx").arg(who))
        , newY(QStringLiteral("/shdictcanvas/%1/newy").arg(who))
        , mouseX(QStringLiteral("/mouse/%1/x").arg(who))
        , mouseY(QStringLiteral("/mouse/%1/y").arg(who))
    {
    }
    QString oldX, oldY, newX, newY, mouseX, mouseY;
};

// One participant: a connection of its own, reading, writing or both.
class Participant : public QObject, public IVoskShDictSubscriber
{
public:
    Participant(int writer, bool reads, int readerNumber, int64_t expected)
        : m_writer(writer)
        , m_reads(reads)
    {
        m_state.number = readerNumber;
        m_state.expected = expected;
    }
    ~Participant() override { close(); }

    // Joins; returns once in. Throws vosk::Error.
    void open(const QString &location, const QString &instance)
    {
        m_dict = std::make_unique<vosk::SharedDictionary>();
        // A participant the server cut off counts as dropped, not as one that came back.
        m_dict->setReconnectTimeLimit(0);
        if (m_reads)
            m_dict->Subscriptions(this).Add(ChangeKey);
        QObject::connect(m_dict.get(), &vosk::SharedDictionary::connectionLost, this, [this] {
            if (!m_state.dropped) {
                m_state.dropped = true;
                if (m_totals)
                    ++m_totals->dropped;
                if (m_onProgress)
                    m_onProgress();
            }
        });
        m_dict->Open(instance, vosk::Value(location));
        m_dict->Activate();
        if (m_writer >= 0) {
            m_keys = std::make_unique<WriterKeys>(m_dict->Identity());
            // The stroke starts where segment 0 begins.
            const Segment start = segmentOf(m_writer, 0);
            m_dict->setItem(m_keys->newX, float(start.oldX));
            m_dict->setItem(m_keys->newY, float(start.oldY));
        }
    }
    enum class Wait { Yes, No };
    // Leaves; with Wait::No it does not wait until the server has closed
    // the connection, which releasing the participant then does.
    void close(Wait wait = Wait::Yes)
    {
        if (!m_dict || m_closed)
            return;
        m_dict->setSubscriptions(this, nullptr);
        m_dict->Close();
        m_closed = true;
        if (wait == Wait::Yes)
            m_dict.reset();
    }

    void writeSegment(int index)
    {
        const Segment s = segmentOf(m_writer, index);
        m_dict->setItem(m_keys->oldX, m_dict->Item(m_keys->newX));
        m_dict->setItem(m_keys->oldY, m_dict->Item(m_keys->newY));
        m_dict->setItem(m_keys->newX, float(s.newX));
        m_dict->setItem(m_keys->newY, float(s.newY));
        m_dict->Notify(ChangeKey, StrokeSegment);
        m_dict->setItem(m_keys->mouseX, float(s.newX));
        m_dict->setItem(m_keys->mouseY, float(s.newY));
        m_dict->Notify(MouseKey, PointerMoved);
    }

    void OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnRemove(vosk::SharedDictionary *, const QString &) override { }
    void OnNotify(vosk::SharedDictionary *dict, const QString &key, const vosk::Value &value,
        const QString &who) override
    {
        if (key != ChangeKey || value.toInt16() != StrokeSegment)
            return;
        if (who == m_dict->Identity())
            ++m_ownSeen;
        // As the canvas does: the sender's keys, made once per sender, read
        // from the replica.
        auto keys = m_senderKeys.constFind(who);
        if (keys == m_senderKeys.cend())
            keys = m_senderKeys.insert(who, WriterKeys(who));
        const int oldX = int(dict->Item(keys->oldX).toFloat());
        const int oldY = int(dict->Item(keys->oldY).toFloat());
        const int newX = int(dict->Item(keys->newX).toFloat());
        const int newY = int(dict->Item(keys->newY).toFloat());
        if (m_records)
            m_state.onSegment(oldX, oldY, newX, newY, *m_records, *m_totals);
        if (m_onProgress)
            m_onProgress();
    }

    bool reads() const { return m_reads; }
    int writer() const { return m_writer; }
    const ReaderState &state() const { return m_state; }
    int64_t ownSeen() const { return m_ownSeen; }
    void attach(std::vector<Record> *records, Totals *totals, std::function<void()> onProgress)
    {
        m_records = records;
        m_totals = totals;
        m_onProgress = std::move(onProgress);
    }

private:
    const int m_writer;
    const bool m_reads;
    std::unique_ptr<vosk::SharedDictionary> m_dict;
    bool m_closed = false; // Close() said, the connection perhaps still closing
    std::unique_ptr<WriterKeys> m_keys;
    QHash<QString, WriterKeys> m_senderKeys;
    ReaderState m_state;
    int64_t m_ownSeen = 0;
    std::vector<Record> *m_records = nullptr;
    Totals *m_totals = nullptr;
    std::function<void()> m_onProgress;
};

void writeOrFail(const Args &args, const Totals &totals, const std::vector<Record> &records)
{
    if (!writeResults(args.text("out"), totals, records))
        fail(QStringLiteral("cannot write %1").arg(QString::fromStdString(args.text("out"))));
}

// ---- role: participants -------------------------------------------------------

int runParticipants(const Args &args)
{
    const std::vector<Part> parts = parseParts(args.text("parts"));
    const bool writersRead = args.number("writers-read") != 0;
    const int64_t expected = args.number("expected");
    const int latSegments = int(args.number("lat-segments"));
    const double latRate = double(args.number("lat-rate", 100));
    const int fullSegments = int(args.number("full-segments"));
    const long serverPid = long(args.number("server-pid"));
    const int64_t startAfterNs = args.number("start-after-ns");

    Totals totals;
    std::vector<Record> records;
    std::vector<std::unique_ptr<Participant>> participants;
    std::vector<Participant *> writers;
    int readers = 0;
    bool saidDone = false;
    int nextIndex = 0;
    const int total = latSegments + fullSegments;

    auto checkDone = [&] {
        if (saidDone || (!writers.empty() && nextIndex < total))
            return;
        for (const auto &p : participants)
            if (p->reads() && !p->state().finished())
                return;
        saidDone = true;
        totals.cpuNs = selfCpuNs() - totals.cpuNs;
        say("done");
    };
    for (const Part &part : parts) {
        const bool reads = part.writer < 0 || writersRead;
        auto p = std::make_unique<Participant>(part.writer, reads, reads ? readers++ : -1, expected);
        p->attach(&records, &totals, checkDone);
        p->open(locationOf(args), instanceOf(args, part.workspace));
        if (part.writer >= 0)
            writers.push_back(p.get());
        participants.push_back(std::move(p));
    }
    records.reserve(size_t(readers * expected) + writers.size() * size_t(total));

    Input input;
    QTimer pace;
    pace.setSingleShot(true);
    pace.setTimerType(Qt::PreciseTimer);
    int64_t goNs = 0;
    const int64_t periodNs = int64_t(1e9 / latRate);
    bool fullSpeed = false;
    auto sendIndex = [&](int index) {
        const int64_t now = nowNs();
        for (Participant *w : writers) {
            records.push_back({ Sent, w->writer(), index, 0, now, 0 });
            w->writeSegment(index);
        }
        ++totals.segmentsWritten;
    };
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (nextIndex < latSegments) {
            const int64_t now = nowNs();
            while (nextIndex < latSegments && goNs + int64_t(nextIndex) * periodNs <= now)
                sendIndex(nextIndex++);
            if (nextIndex < latSegments) {
                pace.start(std::max(0, int((goNs + int64_t(nextIndex) * periodNs - nowNs()) / 1'000'000)));
                return;
            }
            // Let the paced phase drain before the full-speed phase.
            if (fullSegments > 0) {
                pace.start(300);
                return;
            }
        } else if (nextIndex < total) {
            if (!fullSpeed) {
                fullSpeed = true;
                totals.serverCpuAtFullSpeed = serverPid ? processCpuNs(serverPid) : 0;
                totals.fullSpeedStartNs = nowNs();
            }
            // Sixteen segments per turn of the event loop.
            for (const int end = std::min(total, nextIndex + 16); nextIndex < end;)
                sendIndex(nextIndex++);
            if (nextIndex < total) {
                pace.start(0);
                return;
            }
        }
        checkDone();
    });
    QObject::connect(&input, &Input::go, [&](int count) {
        if (count != 1)
            return;
        totals.cpuNs = selfCpuNs();
        goNs = nowNs() + startAfterNs;
        if (writers.empty())
            checkDone();
        else
            pace.start(0);
    });
    QObject::connect(&input, &Input::ended, qApp, &QCoreApplication::quit);
    say("ready");
    QCoreApplication::exec();
    if (!saidDone)
        totals.cpuNs = selfCpuNs() - totals.cpuNs;
    writeOrFail(args, totals, records);
    // The server sees everybody leave as at the end of a session.
    participants.clear();
    return 0;
}

// ---- role: idle -------------------------------------------------------------------

// Thousands of participants that only hold their place: each speaks the wire
// itself over a socket of its own, all of a process in one thread, as the
// Redis ones are bare connections in one thread. A SharedDictionary each
// would bring a network thread each, and ten thousand threads ticking their
// heartbeats load the machine more than the server under test does. The
// server sees the same as from our client: a hello, the join, pongs to its
// pings and pings when it has heard nothing, and a goodbye at the end.
class IdleMember
{
public:
    explicit IdleMember(quint16 port)
        : m_peer(port)
    {
    }
    // Joins `instance`; false when the server turned it away, closed, or
    // kept it waiting longer than a Redis participant waits for its reply.
    bool join(const QString &instance)
    {
        if (!m_peer.connected())
            return false;
        const timeval limit { 5, 0 };
        ::setsockopt(m_peer.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_peer.descriptor(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (m_peer.join(instance).isEmpty())
            return false;
        if (m_peer.heartbeatIntervalMs > 0)
            m_intervalMs = m_peer.heartbeatIntervalMs;
        m_lastSentNs = nowNs();
        m_nextTickNs = m_lastSentNs + TickNs;
        return true;
    }
    int descriptor() const { return m_peer.descriptor(); }
    // The connection is over: the server closed it (after our goodbye, as it
    // should, or before: then it was lost) or a write to it failed.
    bool closed() const { return m_closed; }

    // Reads what came, answering pings; false once the server has closed.
    bool takeInput()
    {
        const bool open = m_peer.readAvailable([this](const vosk::wire::Message &m) {
            if (m.type == vosk::wire::MessageType::Ping && !m_leaving)
                send(vosk::wire::encodeSimple(vosk::wire::MessageType::Pong));
        });
        m_closed = m_closed || !open;
        return open;
    }
    // At each tick of its own heartbeat clock, started as it joined, a ping
    // when it has sent nothing for the heartbeat interval, as our client
    // does. The clocks of a process's members tick apart, as those of
    // separate clients do: on one shared tick, a process's members would
    // drift into a few bursts of hundreds of pings at once, which
    // independent clients never send.
    void keepAlive(int64_t now)
    {
        if (now < m_nextTickNs)
            return;
        m_nextTickNs += (now - m_nextTickNs) / TickNs * TickNs + TickNs;
        if (!m_closed && !m_leaving && now - m_lastSentNs >= m_intervalMs * 1'000'000)
            send(vosk::wire::encodeSimple(vosk::wire::MessageType::Ping));
    }
    int64_t nextTickNs() const { return m_nextTickNs; }

    static constexpr int64_t TickNs = 250'000'000; // as our client's heartbeat tick
    // Says goodbye and stops sending; the server closes after it.
    void leave()
    {
        if (m_closed)
            return;
        send(vosk::wire::encodeSimple(vosk::wire::MessageType::Goodbye));
        ::shutdown(m_peer.descriptor(), SHUT_WR);
        m_leaving = true;
    }

private:
    void send(const QByteArray &frame)
    {
        m_closed = m_closed || !m_peer.send(frame);
        m_lastSentNs = nowNs();
    }

    bench::WirePeer m_peer;
    int64_t m_intervalMs = 1000;
    int64_t m_lastSentNs = 0;
    int64_t m_nextTickNs = 0;
    bool m_leaving = false;
    bool m_closed = false;
};

// Waits up to `timeoutMs`, and no later than the next tick of a member's
// heartbeat, for input on any member still there (or on standard input,
// when `input`), takes it, and sends the pings due.
// Returns true when standard input has something (or ended).
bool serveIdle(std::vector<std::unique_ptr<IdleMember>> &members, int timeoutMs, bool input)
{
    std::vector<pollfd> fds;
    std::vector<IdleMember *> polled;
    fds.reserve(members.size() + 1);
    if (input)
        fds.push_back({ STDIN_FILENO, POLLIN, 0 });
    int64_t nextTickNs = std::numeric_limits<int64_t>::max();
    for (const auto &m : members)
        if (!m->closed()) {
            fds.push_back({ m->descriptor(), POLLIN, 0 });
            polled.push_back(m.get());
            nextTickNs = std::min(nextTickNs, m->nextTickNs());
        }
    if (!polled.empty()) {
        // Rounded up: a poll that ends just short of the tick would spin.
        const int64_t untilTickNs = std::max<int64_t>(0, nextTickNs - nowNs());
        timeoutMs = std::min<int64_t>(timeoutMs, (untilTickNs + 999'999) / 1'000'000);
    }
    if (::poll(fds.data(), nfds_t(fds.size()), timeoutMs) < 0 && errno != EINTR)
        fail(QStringLiteral("poll failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    const size_t first = input ? 1 : 0;
    for (size_t i = first; i < fds.size(); ++i)
        if (fds[i].revents)
            polled[i - first]->takeInput();
    const int64_t now = nowNs();
    for (const auto &m : members)
        m->keepAlive(now);
    return input && fds[0].revents;
}

int runIdle(const Args &args)
{
    const int count = int(args.number("count"));
    const int group = std::max(1, int(args.number("group", 50)));
    const quint16 port = quint16(args.number("port"));
    // A server that cannot take them all is what is measured: count the
    // joins that fail, and stop trying after a few.
    constexpr int GiveUpAfter = 10;
    // Between two joins the members already in are served this often at
    // least, so that a slow start does not make them silent.
    constexpr int64_t ServeEveryNs = 250'000'000;
    std::vector<std::unique_ptr<IdleMember>> members;
    members.reserve(size_t(count));
    int failed = 0;
    int64_t servedNs = nowNs();
    for (int i = 0; i < count && failed < GiveUpAfter; ++i) {
        auto m = std::make_unique<IdleMember>(port);
        if (m->join(instanceOf(args, i / group)))
            members.push_back(std::move(m));
        else
            ++failed;
        if (nowNs() - servedNs >= ServeEveryNs) {
            serveIdle(members, 0, false);
            servedNs = nowNs();
        }
    }
    say(QStringLiteral("ready %1 %2").arg(members.size()).arg(failed).toUtf8().constData());
    for (;;) {
        if (serveIdle(members, int(IdleMember::TickNs / 1'000'000), true)) {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    // Those lost before the end are the figure; the ends the server makes
    // after the goodbyes are not.
    Totals totals;
    for (const auto &m : members)
        totals.dropped += m->closed();
    for (const auto &m : members)
        m->leave();
    // The server closes after each goodbye: until then, what it still sends
    // is read, so that our close does not reset what it has not yet taken.
    const int64_t deadline = nowNs() + 2'000'000'000;
    while (nowNs() < deadline
        && std::any_of(members.begin(), members.end(), [](const auto &m) { return !m->closed(); }))
        serveIdle(members, 50, false);
    if (!args.text("out").empty())
        writeOrFail(args, totals, {});
    return 0;
}

// ---- role: joiner -------------------------------------------------------------------

int runJoiner(const Args &args)
{
    const int joins = int(args.number("joins"));
    const int first = int(args.number("first"));
    const int pauseMs = int(args.number("pause-ms", 50));
    std::vector<Record> records;
    Totals totals;
    Input input;
    QObject::connect(&input, &Input::go, [&] {
        for (int j = first; j < first + joins; ++j) {
            const int64_t start = nowNs();
            try {
                Participant p(j, true, 0, 0);
                p.open(locationOf(args), instanceOf(args, 0));
                records.push_back({ Joined, j, 0, 0, start, nowNs() });
                p.writeSegment(0);
                p.close();
            } catch (const vosk::Error &) {
                records.push_back({ JoinFailed, j, 0, 0, start, nowNs() });
            }
            QThread::msleep(pauseMs);
        }
        say("done");
    });
    QObject::connect(&input, &Input::ended, qApp, &QCoreApplication::quit);
    say("ready");
    QCoreApplication::exec();
    writeOrFail(args, totals, records);
    return 0;
}

// ---- role: load -----------------------------------------------------------------------

int runLoad(const Args &args)
{
    const int count = int(args.number("count"));
    const int first = int(args.number("first"));
    // Segments a writer may have sent and not yet seen come back: full speed,
    // bounded, as the Redis writers are by their outstanding replies.
    constexpr int64_t Window = 128;
    std::vector<std::unique_ptr<Participant>> writers;
    std::vector<int> next(size_t(count), 0);
    for (int i = 0; i < count; ++i) {
        auto p = std::make_unique<Participant>(first + i, true, i, 0);
        p->open(locationOf(args), instanceOf(args, first + i));
        writers.push_back(std::move(p));
    }
    Totals totals;
    Input input;
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] {
        for (size_t i = 0; i < writers.size(); ++i)
            for (int k = 0; k < 16 && next[i] - writers[i]->ownSeen() < Window; ++k) {
                writers[i]->writeSegment(next[i]++);
                ++totals.segmentsWritten;
            }
    });
    QObject::connect(&input, &Input::go, [&] {
        totals.cpuNs = selfCpuNs();
        turn.start();
    });
    QObject::connect(&input, &Input::ended, qApp, &QCoreApplication::quit);
    say("ready");
    QCoreApplication::exec();
    totals.cpuNs = selfCpuNs() - totals.cpuNs;
    writeOrFail(args, totals, {});
    writers.clear();
    return 0;
}

// ---- role: joinleave -----------------------------------------------------------------

int runJoinLeave(const Args &args)
{
    const int count = int(args.number("count"));
    std::vector<std::unique_ptr<Participant>> participants;
    Input input;
    QObject::connect(&input, &Input::go, [&](int n) {
        if (n <= 2) {
            for (int i = (n - 1) * count / 2; i < n * count / 2; ++i) {
                auto p = std::make_unique<Participant>(-1, true, i, 0);
                p->open(locationOf(args), instanceOf(args, 0));
                participants.push_back(std::move(p));
            }
            say(n == 1 ? "half" : "joined");
        } else if (n == 3) {
            // All say goodbye at once, as the Redis peer closes all its
            // connections in one loop; only then does each wait for its
            // connection to be closed, which a client's end does.
            for (auto &p : participants)
                p->close(Participant::Wait::No);
            participants.clear();
            say("left");
        }
    });
    QObject::connect(&input, &Input::ended, qApp, &QCoreApplication::quit);
    say("ready");
    QCoreApplication::exec();
    return 0;
}

} // namespace

int runOurRole(int argc, char **argv)
{
    const Args args(argc, argv);
    const std::string role = args.text("role");
    try {
        if (role == "participants")
            return runParticipants(args);
        if (role == "idle")
            return runIdle(args);
        if (role == "joiner")
            return runJoiner(args);
        if (role == "load")
            return runLoad(args);
        if (role == "joinleave")
            return runJoinLeave(args);
    } catch (const vosk::Error &error) {
        fail(error.message());
    }
    fail(QStringLiteral("unknown role \"%1\"").arg(QString::fromStdString(role)));
}

#include "OurRoles.moc"
