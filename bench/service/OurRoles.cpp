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

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <memory>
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
    void close()
    {
        if (!m_dict)
            return;
        m_dict->setSubscriptions(this, nullptr);
        m_dict->Close();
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
        // As a canvas does: the sender's keys, from the replica.
        const QString prefix = QStringLiteral("/shdictcanvas/") + who;
        const int oldX = int(dict->Item(prefix + QLatin1String("/oldx")).toFloat());
        const int oldY = int(dict->Item(prefix + QLatin1String("/oldy")).toFloat());
        const int newX = int(dict->Item(prefix + QLatin1String("/newx")).toFloat());
        const int newY = int(dict->Item(prefix + QLatin1String("/newy")).toFloat());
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
    std::unique_ptr<WriterKeys> m_keys;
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
        goNs = nowNs();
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

int runIdle(const Args &args)
{
    const int count = int(args.number("count"));
    const int group = std::max(1, int(args.number("group", 50)));
    // A server that cannot take them all is what is measured: count the
    // joins that fail, and stop trying after a few.
    constexpr int GiveUpAfter = 10;
    std::vector<std::unique_ptr<Participant>> participants;
    int failed = 0;
    for (int i = 0; i < count && failed < GiveUpAfter; ++i) {
        auto p = std::make_unique<Participant>(-1, true, i, 0);
        try {
            p->open(locationOf(args), instanceOf(args, i / group));
            participants.push_back(std::move(p));
        } catch (const vosk::Error &) {
            ++failed;
        }
    }
    Input input;
    QObject::connect(&input, &Input::ended, qApp, &QCoreApplication::quit);
    say(QStringLiteral("ready %1 %2").arg(participants.size()).arg(failed).toUtf8().constData());
    QCoreApplication::exec();
    participants.clear();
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
