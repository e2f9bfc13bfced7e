// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// voskdict: inspects and drives a running workspace from the command line.
// It takes part like any other connection: it joins the instance, does one
// thing and leaves (or, for watch, stays and prints what happens).

#include "SignalWatcher.h"

#include "vosk/Credentials.h"
#include "vosk/DictionaryServer.h"
#include "vosk/Error.h"
#include "vosk/Location.h"
#include "vosk/SharedDictionary.h"
#include "vosk/Subscriber.h"
#include "workspace/Strokes.h"

#include <vistrel/Version.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocale>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr int ProbeTimeoutMs = 2000;
constexpr int OutcomeTimeoutMs = 10000;

enum ExitCode { Success = 0, ServiceFailure = 1, BadUsage = 2 };

const char Usage[]
    = R"(Usage: voskdict [--location LOCATION] [--name NAME] [--password-file FILE] COMMAND [ARGUMENTS]

Inspects and drives a running shared dictionary.

Commands:
  get KEY                   print the value of KEY (TYPE:VALUE), or "empty"
  set KEY TYPE VALUE        store VALUE under KEY; TYPE is string, int16, int32 or float
  remove KEY                remove exactly KEY
  remove-matching PATTERN   remove every key matching PATTERN, e.g. '/mouse/u3-ab/*'
  notify KEY CODE           send the 16-bit CODE to the subscribers of KEY
  list [PATTERN]            print "KEY = TYPE:VALUE" for every key matching PATTERN (default *)
  watch [PATTERN ...]       print events for the keys matching the patterns (default *)
                            until interrupted
  export FILE               save the workspace's strokes as a picture (PNG unless FILE's
                            suffix names another format): 1 pixel per 15 twips, the
                            whole workspace, each stroke in its drawer's colour

Options:
  --location LOCATION       where the server runs: HOST[:PORT] (default localhost, port
                            47613), or tls://HOST[:PORT] for TLS, optionally followed by
                            #sha256=FINGERPRINT to accept exactly that certificate
  --password-file FILE      the workspace's password, the first line of FILE
  --name NAME               the dictionary instance (default ShDict)
  --count N                 watch: exit after N events
  --verbose                 export: tell on stderr how long each step took (the
                            drawing goes on while the workspace is delivered: what
                            is left of it after the fence)
  -h, --help                show this help
  -v, --version             show the version

A pattern is a key, or a prefix followed by "*".
)";

// A mistake in the command line: reported with a hint to --help.
struct UsageError
{
    QString message;
};

struct Options
{
    QString location = vosk::localMachineName();
    QString name = QStringLiteral("ShDict");
    QString passwordFile;
    int count = 0; // 0: no limit
    bool verbose = false;
    bool help = false;
    bool version = false;
    QString command;
    QStringList arguments;
};

struct Command
{
    const char *name;
    int minArguments;
    int maxArguments; // -1: any number
    const char *synopsis;
};

constexpr Command Commands[] = {
    { "get", 1, 1, "get KEY" },
    { "set", 3, 3, "set KEY TYPE VALUE" },
    { "remove", 1, 1, "remove KEY" },
    { "remove-matching", 1, 1, "remove-matching PATTERN" },
    { "notify", 2, 2, "notify KEY CODE" },
    { "list", 0, 1, "list [PATTERN]" },
    { "watch", 0, -1, "watch [PATTERN ...]" },
    { "export", 1, 1, "export FILE" },
};

void printOut(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

void printErr(const QString &line)
{
    std::fprintf(stderr, "voskdict: %s\n", qPrintable(line));
    std::fflush(stderr);
}

int parseCount(const QString &text)
{
    bool ok = false;
    const int count = text.toInt(&ok);
    if (!ok || count < 1)
        throw UsageError {
            QStringLiteral("--count needs a positive number, not \"%1\".").arg(text)
        };
    return count;
}

// Options may stand before or after the command. Everything else is an
// argument, so that negative numbers ("set k int16 -5") need no quoting; "--"
// ends the options.
Options parseArguments(const QStringList &arguments)
{
    Options options;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &token = arguments.at(i);
        if (optionsEnded
            || !(token.startsWith(QLatin1String("--")) || token == QLatin1String("-h")
                || token == QLatin1String("-v"))) {
            if (options.command.isEmpty())
                options.command = token;
            else
                options.arguments << token;
            continue;
        }
        if (token == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (token == QLatin1String("--help") || token == QLatin1String("-h")) {
            options.help = true;
            continue;
        }
        if (token == QLatin1String("--version") || token == QLatin1String("-v")) {
            options.version = true;
            continue;
        }
        if (token == QLatin1String("--verbose")) {
            options.verbose = true;
            continue;
        }
        QString name = token;
        QString value;
        bool hasValue = false;
        const qsizetype equals = token.indexOf(QLatin1Char('='));
        if (equals > 0) {
            name = token.left(equals);
            value = token.mid(equals + 1);
            hasValue = true;
        }
        if (name != QLatin1String("--location") && name != QLatin1String("--name")
            && name != QLatin1String("--count") && name != QLatin1String("--password-file"))
            throw UsageError { QStringLiteral("unknown option \"%1\".").arg(name) };
        if (!hasValue) {
            if (i + 1 >= arguments.size())
                throw UsageError { QStringLiteral("%1 needs a value.").arg(name) };
            value = arguments.at(++i);
        }
        if (name == QLatin1String("--location"))
            options.location = value;
        else if (name == QLatin1String("--name"))
            options.name = value;
        else if (name == QLatin1String("--password-file"))
            options.passwordFile = value;
        else
            options.count = parseCount(value);
    }
    return options;
}

const Command &checkCommand(const Options &options)
{
    if (options.command.isEmpty())
        throw UsageError { QStringLiteral("no command given.") };
    const auto found = std::find_if(std::begin(Commands), std::end(Commands),
        [&](const Command &c) { return options.command == QLatin1String(c.name); });
    if (found == std::end(Commands))
        throw UsageError { QStringLiteral("unknown command \"%1\".").arg(options.command) };
    const int n = int(options.arguments.size());
    if (n < found->minArguments || (found->maxArguments >= 0 && n > found->maxArguments))
        throw UsageError { QStringLiteral("wrong number of arguments; use: voskdict %1")
                               .arg(QLatin1String(found->synopsis)) };
    if (options.count && options.command != QLatin1String("watch"))
        throw UsageError { QStringLiteral("--count only goes with watch.") };
    if (options.verbose && options.command != QLatin1String("export"))
        throw UsageError { QStringLiteral("--verbose only goes with export.") };
    return *found;
}

qint64 parseInteger(const QString &text, qint64 min, qint64 max, const char *what)
{
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok || v < min || v > max)
        throw UsageError { QStringLiteral("\"%1\" is not a %2 (from %3 to %4).")
                               .arg(text, QLatin1String(what))
                               .arg(min)
                               .arg(max) };
    return v;
}

// Converts the text before anything is opened, so that a bad value writes nothing.
vosk::Value parseValue(const QString &type, const QString &text)
{
    if (type == QLatin1String("string"))
        return vosk::Value(text);
    if (type == QLatin1String("int16"))
        return vosk::Value(qint16(parseInteger(text, std::numeric_limits<qint16>::min(),
            std::numeric_limits<qint16>::max(), "16-bit integer")));
    if (type == QLatin1String("int32"))
        return vosk::Value(qint32(parseInteger(text, std::numeric_limits<qint32>::min(),
            std::numeric_limits<qint32>::max(), "32-bit integer")));
    if (type == QLatin1String("float")) {
        bool ok = false;
        // The C locale: a dot for decimals whatever the user's settings.
        const float v = QLocale::c().toFloat(text.trimmed(), &ok);
        if (!ok)
            throw UsageError { QStringLiteral("\"%1\" is not a floating-point number.").arg(text) };
        return vosk::Value(v);
    }
    throw UsageError {
        QStringLiteral("unknown type \"%1\"; use string, int16, int32 or float.").arg(type)
    };
}

bool serverListening(const vosk::Location &location)
{
    QTcpSocket probe;
    probe.connectToHost(location.host, location.port);
    const bool listening = probe.waitForConnected(ProbeTimeoutMs);
    probe.abort();
    return listening;
}

vosk::Error noServerError(const vosk::Location &location)
{
    return vosk::Error(
        QStringLiteral("No shared dictionary server is running at %1.").arg(location.toString()));
}

// The service starts a server of its own when a location naming this machine
// has none. For a tool that would be wrong (it would host an empty instance
// and vanish with it), so the tool looks first.
void openDictionary(vosk::SharedDictionary &dictionary, const Options &options)
{
    const vosk::Location location = vosk::Location::parse(options.location);
    // Exactly the locations for which the service would host the instance itself.
    const bool local = location.namesThisMachine();
    if (local && !serverListening(location))
        throw noServerError(location);
    // A tool reports a lost server at once, with its exit status, rather
    // than trying to come back: a dropped write must not pass for a done one.
    dictionary.setReconnectTimeLimit(0);
    dictionary.Open(options.name, vosk::Value(options.location));
    // The server may have gone between the probe and Open.
    if (local && vosk::DictionaryServer::inProcessServer()) {
        dictionary.Close();
        vosk::DictionaryServer::inProcessServer()->stop();
        throw noServerError(location);
    }
    dictionary.Activate();
}

// Prints one line per event and counts them.
class Watcher : public QObject, public IVoskShDictSubscriber
{
    Q_OBJECT
public:
    explicit Watcher(int limit)
        : m_limit(limit)
    {
    }

    void OnAdd(vosk::SharedDictionary *, const QString &key, const vosk::Value &value) override
    {
        report(QStringLiteral("add %1 %2").arg(key, value.describe()));
    }
    void OnChange(vosk::SharedDictionary *, const QString &key, const vosk::Value &value) override
    {
        report(QStringLiteral("change %1 %2").arg(key, value.describe()));
    }
    void OnRemove(vosk::SharedDictionary *, const QString &key) override
    {
        report(QStringLiteral("remove %1").arg(key));
    }
    void OnNotify(vosk::SharedDictionary *, const QString &key, const vosk::Value &value,
        const QString &who) override
    {
        report(QStringLiteral("notify %1 %2 from %3").arg(key, value.describe(), who));
    }
    void userLeft(const QString &who) { report(QStringLiteral("leave %1").arg(who)); }

Q_SIGNALS:
    void limitReached();

private:
    void report(const QString &line)
    {
        if (m_limit && m_seen >= m_limit)
            return;
        printOut(line);
        if (++m_seen == m_limit)
            Q_EMIT limitReached();
    }

    const int m_limit;
    int m_seen = 0;
};

int watch(const Options &options)
{
    SignalWatcher signalWatcher;
    Watcher watcher(options.count);
    vosk::SharedDictionary dictionary;
    const QStringList patterns
        = options.arguments.isEmpty() ? QStringList { QStringLiteral("*") } : options.arguments;
    for (const QString &pattern : patterns)
        dictionary.Subscriptions(&watcher).Add(pattern);

    const QString where = vosk::Location::parse(options.location).toString();
    int status = Success;
    QObject::connect(
        &dictionary, &vosk::SharedDictionary::OnUserLeave, &watcher, &Watcher::userLeft);
    QObject::connect(
        &dictionary, &vosk::SharedDictionary::connectionLost, qApp, [&](const QString &reason) {
            printErr(QStringLiteral("lost the shared dictionary at %1: %2").arg(where, reason));
            status = ServiceFailure;
            QCoreApplication::quit();
        });
    QObject::connect(&watcher, &Watcher::limitReached, qApp, &QCoreApplication::quit);
    QObject::connect(
        &signalWatcher, &SignalWatcher::terminationRequested, qApp, &QCoreApplication::quit);

    openDictionary(dictionary, options);
    // On stderr, so that stdout holds nothing but events; scripts may wait for it.
    printErr(QStringLiteral("watching %1 in \"%2\" at %3 as %4")
                 .arg(patterns.join(QLatin1Char(' ')), options.name, where, dictionary.Identity()));
    QCoreApplication::exec();
    dictionary.setSubscriptions(&watcher, nullptr);
    dictionary.Close();
    return status;
}

// Follows the workspace as an overview does until the connection has delivered
// everything the instance held when it joined (the fence's echo comes after
// all of it), then draws what it heard. The file is tried first, so that a
// name that cannot be written costs no download.
int exportPicture(const Options &options)
{
    workspace::PictureWriter writer(options.arguments.at(0));
    if (!writer.open())
        throw vosk::Error(writer.errorString());

    QElapsedTimer step;
    step.start();
    workspace::StrokeRecorder strokes;
    workspace::StrokeFollower follower(strokes);
    // Draws while the history still comes in: little is left after the fence.
    workspace::ConcurrentRenderer renderer;
    vosk::SharedDictionary dictionary;
    follower.subscribe(dictionary);
    openDictionary(dictionary, options);
    const qint64 openMs = step.restart();
    // The fence is an operation of this connection, sent after Open: the
    // server sequences it after the joined that came with the welcome, so at a
    // seq beyond the snapshot. A joiner enters the broadcast list only once its
    // history is streamed, so the echo comes back either as a record of the
    // tail (the journal keeps everything after a catching-up joiner's snapshot
    // as it happened, compaction stops short of it) or as a live broadcast
    // after the history's end; the connection delivers history, tail and
    // broadcasts strictly in seq order. Its echo therefore follows every
    // stroke of the history and of the tail.
    follower.sendFence(dictionary);

    // Waits as long as notifications keep coming; gives up after a silence.
    QElapsedTimer silence;
    silence.start();
    quint64 seen = follower.notificationsSeen();
    while (!follower.fenceReturned()) {
        if (!dictionary.Connected())
            throw vosk::Error(
                QStringLiteral("Lost the shared dictionary at %1 before it delivered the "
                               "workspace.")
                    .arg(dictionary.locationDescription()));
        if (follower.notificationsSeen() != seen) {
            seen = follower.notificationsSeen();
            silence.restart();
        } else if (silence.elapsed() > OutcomeTimeoutMs) {
            throw vosk::Error(
                QStringLiteral("The shared dictionary at %1 did not deliver the workspace.")
                    .arg(dictionary.locationDescription()));
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        renderer.update(strokes);
    }
    dictionary.setSubscriptions(&follower, nullptr);
    dictionary.Close();
    const qint64 catchUpMs = step.restart();

    const QImage picture = renderer.finish(strokes);
    const qint64 renderMs = step.restart();
    if (!writer.write(picture))
        throw vosk::Error(writer.errorString());
    const qint64 writeMs = step.elapsed();
    if (options.verbose)
        printErr(QStringLiteral("open %1 ms, catch-up until the fence %2 ms, render %3 ms "
                                "(after the fence), write %4 ms")
                     .arg(openMs)
                     .arg(catchUpMs)
                     .arg(renderMs)
                     .arg(writeMs));
    printOut(QStringLiteral("%1: %2 x %3 pixels, %4 segments")
                 .arg(options.arguments.at(0))
                 .arg(picture.width())
                 .arg(picture.height())
                 .arg(strokes.size()));
    return Success;
}

// A write is only done once the server has applied it: waits for its echo or
// its refusal, so that the exit status tells which.
void awaitOutcome(vosk::SharedDictionary &dictionary, const QString &refusal)
{
    QElapsedTimer clock;
    clock.start();
    while (dictionary.pendingOperations() > 0 && refusal.isEmpty() && dictionary.Connected()) {
        if (clock.elapsed() > OutcomeTimeoutMs)
            throw vosk::Error(
                QStringLiteral("The shared dictionary at %1 did not confirm the operation.")
                    .arg(dictionary.locationDescription()));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    if (!refusal.isEmpty())
        throw vosk::Error(QStringLiteral("The shared dictionary refused the operation: %1")
                              .arg(refusal));
    if (!dictionary.Connected())
        throw vosk::Error(QStringLiteral("Lost the shared dictionary at %1 before it confirmed "
                                         "the operation.")
                              .arg(dictionary.locationDescription()));
}

int list(vosk::SharedDictionary &dictionary, const QString &pattern)
{
    QStringList keys = dictionary.Keys(pattern);
    keys.sort();
    for (const QString &key : std::as_const(keys))
        printOut(QStringLiteral("%1 = %2").arg(key, dictionary.Item(key).describe()));
    return Success;
}

int run(const Options &options)
{
    const QString &command = options.command;
    const QStringList &args = options.arguments;
    if (command == QLatin1String("watch"))
        return watch(options);
    if (command == QLatin1String("export"))
        return exportPicture(options);

    // Parse everything that can be wrong before joining.
    vosk::Value value;
    if (command == QLatin1String("set"))
        value = parseValue(args.at(1), args.at(2));
    else if (command == QLatin1String("notify"))
        value = parseValue(QStringLiteral("int16"), args.at(1));

    vosk::SharedDictionary dictionary;
    QString refusal;
    QObject::connect(&dictionary, &vosk::SharedDictionary::operationRefused, qApp,
        [&](const QString &reason) { refusal = reason; });
    openDictionary(dictionary, options);
    if (command == QLatin1String("get"))
        printOut(dictionary.Item(args.at(0)).describe());
    else if (command == QLatin1String("set"))
        dictionary.setItem(args.at(0), value);
    else if (command == QLatin1String("remove"))
        dictionary.Remove(args.at(0));
    else if (command == QLatin1String("remove-matching"))
        dictionary.RemoveMatching(args.at(0));
    else if (command == QLatin1String("notify"))
        dictionary.Notify(args.at(0), value);
    else if (command == QLatin1String("list"))
        list(dictionary, args.value(0, QStringLiteral("*")));
    awaitOutcome(dictionary, refusal);
    // Close queues the goodbye behind our writes; the destructor waits for the flush.
    dictionary.Close();
    return Success;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("voskdict"));
    try {
        const Options options = parseArguments(app.arguments());
        if (options.help) {
            std::fputs(Usage, stdout);
            return Success;
        }
        if (options.version) {
            printOut(QStringLiteral("voskdict " VISTREL_VERSION));
            return Success;
        }
        checkCommand(options);
        if (!options.passwordFile.isEmpty()) {
            QString warning;
            QString password;
            try {
                password = vosk::Credentials::readPasswordFile(options.passwordFile, &warning);
            } catch (const vosk::Error &error) {
                printErr(error.message()); // nothing was tried without the password
                return BadUsage;
            }
            if (!warning.isEmpty())
                printErr(QStringLiteral("warning: ") + warning);
            vosk::Credentials::setPassword(options.location, password);
        }
        return run(options);
    } catch (const UsageError &error) {
        printErr(error.message);
        printErr(QStringLiteral("try \"voskdict --help\"."));
        return BadUsage;
    } catch (const vosk::Error &error) {
        printErr(error.message());
        if (error.kind() == vosk::Error::Kind::PasswordRequired)
            printErr(QStringLiteral("give the password with --password-file FILE."));
        return ServiceFailure;
    }
}

#include "voskdict.moc"
