// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// bench_service_peer: the participants of the service benchmark that talk to
// the peers, as plain C++ processes without Qt: Redis through hiredis (its
// own C client), and the floor relay through bare sockets. bench_service
// starts them; see Roles.h for the arguments and what they leave behind.
//
// Redis participants do what a canvas would have to do on Redis: the writer
// SETs the segment's keys and PUBLISHes a message that carries the values
// (pipelined, one write per segment), and a reader SUBSCRIBEs and takes the
// values from the message, in a blocking hiredis loop of its own.

#include "Roles.h"

#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

using namespace roles;

namespace {

// Both are suffixes: RedisWriter::setup puts the workspace name and a colon in front, so a
// workspace "w" has its segment channel at "w:/shdictcanvas/change". Readers must build the same
// string, because Redis matches channel names exactly. Every subscription made here is to a
// ChangeKey channel, so messages on MouseKey channels add publishing work without reaching a
// reader of this program.
const std::string ChangeKey = "/shdictcanvas/change";
const std::string MouseKey = "/mouse/change";

// Ends the process with status 1, whereas input that ends while waitForGo waits gives status 0.
// Results not yet written at that point are lost.
[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "bench_service_peer: %s\n", message.c_str());
    std::exit(1);
}

// ---- standard input: "go" lines, and the end of input -----------------------

struct Input
{
    // Holds the bytes after the last newline, because a read may stop in the middle of a line.
    std::string pending;
    // Counts every "go" since the start and is never reset, so callers wait for a running total
    // rather than for the next line.
    int goes = 0;
    // Set at end of input and also on a read error. Once set it stays set.
    bool ended = false;

    // Reads what is there (blocking when `wait`); counts "go" lines.
    void read(bool wait)
    {
        if (!wait) {
            pollfd p { 0, POLLIN, 0 };
            if (::poll(&p, 1, 0) <= 0)
                return;
        }
        char buffer[256];
        // Takes at most 256 bytes per call. Longer input stays in the pipe for the next call.
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            return;
        }
        pending.append(buffer, size_t(n));
        size_t pos;
        while ((pos = pending.find('\n')) != std::string::npos) {
            // Compares the whole line: "go" counts, while "gone" or an empty line is dropped
            // without a word.
            if (pending.compare(0, pos, "go") == 0)
                ++goes;
            pending.erase(0, pos + 1);
        }
    }
    // Returns once the total of "go" lines has reached count, and leaves the process if input has
    // ended, so code after the call runs only with the starter still there.
    void waitForGo(int count)
    {
        while (goes < count && !ended)
            read(true);
        if (ended)
            std::exit(0);
    }
};

// "1 WRITER OLDX OLDY NEWX NEWY": the values travel in the message.
void onSegmentMessage(ReaderState &state, const char *text, size_t length,
    std::vector<Record> &records, Totals &totals)
{
    // The copy supplies the terminating zero that sscanf needs. A relay payload is a slice of a
    // larger buffer, with the next frame directly behind it.
    const std::string message(text, length);
    int code, writer, oldX, oldY, newX, newY;
    // All six numbers and the leading 1 are required. A pointer message such as "3 7 120 80"
    // yields four numbers and is ignored.
    if (std::sscanf(message.c_str(), "%d %d %d %d %d %d", &code, &writer, &oldX, &oldY, &newX,
            &newY)
            == 6
        && code == 1)
        state.onSegment(oldX, oldY, newX, newY, records, totals);
}

std::string segmentMessage(int writer, int index)
{
    const Segment s = segmentOf(writer, index);
    // Five 32-bit numbers of at most 11 characters, the leading "1 " and four spaces make at most
    // 61 characters, so 96 bytes hold any segment with its terminator.
    char text[96];
    std::snprintf(text, sizeof text, "1 %d %d %d %d %d", writer, s.oldX, s.oldY, s.newX, s.newY);
    return text;
}

// ---- Redis -------------------------------------------------------------------

redisContext *connectRedis(int port)
{
    timeval timeout { 5, 0 };
    redisContext *c = redisConnectWithTimeout("127.0.0.1", port, timeout);
    // hiredis reports most connection failures through a context with err set, which still has to
    // be freed. A null context means that none could be allocated.
    if (!c || c->err) {
        if (c)
            redisFree(c);
        return nullptr;
    }
    return c;
}

redisContext *connectRedisOrFail(int port)
{
    redisContext *c = connectRedis(port);
    if (!c)
        fail("cannot connect to redis-server on 127.0.0.1 port " + std::to_string(port));
    return c;
}

// SUBSCRIBE and wait for the server's confirmation.
bool subscribe(redisContext *c, const std::string &channel)
{
    // Each %b takes a pointer and a size_t length. The call blocks until the reply arrives, and
    // from then on the connection is for receiving messages, which is why writers have connections
    // of their own.
    auto *reply = static_cast<redisReply *>(redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size()));
    // A confirmation is an array. An error reply has another type, and a lost connection gives a
    // null reply.
    const bool ok = reply && reply->type == REDIS_REPLY_ARRAY;
    if (reply)
        freeReplyObject(reply);
    return ok;
}

struct RedisReader
{
    redisContext *c = nullptr;
    ReaderState state;

    // Call this when poll has reported the socket, since redisBufferRead blocks if nothing is
    // there. A failed read marks the reader dropped, which takes it out of the poll set in
    // runParticipants.
    void handleReadable(std::vector<Record> &records, Totals &totals)
    {
        if (redisBufferRead(c) != REDIS_OK) {
            state.dropped = true;
            ++totals.dropped;
            return;
        }
        void *raw = nullptr;
        // One read can bring several messages or part of one. hiredis returns REDIS_OK with a null
        // reply when no complete message is left, and keeps the partial bytes for the next read.
        while (redisGetReplyFromReader(c, &raw) == REDIS_OK && raw) {
            auto *reply = static_cast<redisReply *>(raw);
            // A published message arrives as three elements: the word "message", the channel and
            // the payload. Other replies are freed unread.
            if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3
                && std::strcmp(reply->element[0]->str, "message") == 0)
                onSegmentMessage(state, reply->element[2]->str, reply->element[2]->len, records, totals);
            freeReplyObject(reply);
            raw = nullptr;
        }
    }
};

// A participant's command connection: the keys a canvas writes per mouse move
// and the two messages, pipelined; replies are read as they come.
struct RedisWriter
{
    // There is no destructor, so whoever connects the context must also free it.
    redisContext *c = nullptr;
    int writer = 0;
    std::string prefix; // "<workspace>:/shdictcanvas/<writer>/"
    std::string mousePrefix;
    std::string changeChannel;
    std::string mouseChannel;
    // Commands appended whose replies have not been taken yet, including those still in the output
    // buffer. Every append must raise it by one, or waitUntilAtMost would wait for a reply that
    // never comes or stop too early.
    int64_t outstanding = 0;

    void setup(const std::string &workspace, int id)
    {
        writer = id;
        prefix = workspace + ":/shdictcanvas/" + std::to_string(id) + "/";
        mousePrefix = workspace + ":/mouse/" + std::to_string(id) + "/";
        changeChannel = workspace + ":" + ChangeKey;
        mouseChannel = workspace + ":" + MouseKey;
    }
    // This only fills hiredis's output buffer. Nothing goes out until send, or a redisGetReply
    // that has to wait, writes it.
    void append(const std::string &key, int value)
    {
        const std::string text = std::to_string(value);
        redisAppendCommand(c, "SET %b %b", key.data(), key.size(), text.data(), text.size());
        ++outstanding;
    }
    // Queues six SETs and two PUBLISHes, so a segment costs eight replies. Redis runs the commands
    // of one connection in order, so the four segment keys are already stored when their message
    // goes out.
    void appendSegment(int index)
    {
        const Segment s = segmentOf(writer, index);
        append(prefix + "oldx", s.oldX);
        append(prefix + "oldy", s.oldY);
        append(prefix + "newx", s.newX);
        append(prefix + "newy", s.newY);
        const std::string message = segmentMessage(writer, index);
        redisAppendCommand(c, "PUBLISH %b %b", changeChannel.data(), changeChannel.size(),
            message.data(), message.size());
        append(mousePrefix + "x", s.newX);
        append(mousePrefix + "y", s.newY);
        const std::string pointer = "3 " + std::to_string(writer) + " " + std::to_string(s.newX)
            + " " + std::to_string(s.newY);
        redisAppendCommand(c, "PUBLISH %b %b", mouseChannel.data(), mouseChannel.size(),
            pointer.data(), pointer.size());
        // Accounts for the two PUBLISHes; append has already counted the SETs.
        outstanding += 2;
    }
    // One write may take just part of the buffer, so this repeats until hiredis reports it empty.
    // No replies are read here, which is why callers follow it with waitUntilAtMost.
    bool send()
    {
        int done = 0;
        while (!done)
            if (redisBufferWrite(c, &done) != REDIS_OK)
                return false;
        return true;
    }
    // Replies that are there, without waiting.
    bool handleReadable()
    {
        if (redisBufferRead(c) != REDIS_OK)
            return false;
        void *raw = nullptr;
        while (redisGetReplyFromReader(c, &raw) == REDIS_OK && raw) {
            freeReplyObject(raw);
            raw = nullptr;
            --outstanding;
        }
        return true;
    }
    // Keeps the pipeline bounded, as a client must.
    bool waitUntilAtMost(int64_t count)
    {
        while (outstanding > count) {
            void *raw = nullptr;
            if (redisGetReply(c, &raw) != REDIS_OK)
                return false;
            freeReplyObject(raw);
            --outstanding;
        }
        return true;
    }
};

// ---- the relay -----------------------------------------------------------------

int connectRelay(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("cannot connect to the relay on 127.0.0.1 port " + std::to_string(port));
    const int one = 1;
    // Sends small segments at once. Otherwise the kernel may hold one back until earlier data is
    // acknowledged, and that delay would show up in the measured latencies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct RelayReader
{
    int fd = -1;
    // Bytes received but not yet handled, always beginning at the start of a frame.
    std::string in;
    ReaderState state;

    void handleReadable(std::vector<Record> &records, Totals &totals)
    {
        char buffer[65536];
        // A result of 0 means the relay closed the connection. It is treated like an error, and
        // the reader is not polled again.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            state.dropped = true;
            ++totals.dropped;
            return;
        }
        in.append(buffer, size_t(n));
        size_t pos = 0;
        // A frame is a 4-byte length in the machine's own byte order followed by the text. If 30
        // bytes are there and the first length is 20, one frame uses 24 bytes; the remaining 6
        // hold the next length but not its whole text, and wait for more.
        while (in.size() - pos >= 4) {
            uint32_t length;
            // The length can start at any offset, so it is copied out rather than read through a
            // cast pointer.
            std::memcpy(&length, in.data() + pos, 4);
            if (in.size() - pos - 4 < length)
                break;
            onSegmentMessage(state, in.data() + pos + 4, length, records, totals);
            pos += 4 + length;
        }
        // Removing all handled frames in one go moves the remaining bytes once, not once per
        // frame.
        in.erase(0, pos);
    }
};

struct RelayWriter
{
    int fd = -1;
    int writer = 0;
    // Collects whole frames until send, so that several segments can share one write.
    std::string out;

    void appendSegment(int index)
    {
        const std::string message = segmentMessage(writer, index);
        const uint32_t length = uint32_t(message.size());
        out.append(reinterpret_cast<const char *>(&length), 4);
        out += message;
    }
    bool send()
    {
        size_t sent = 0;
        // The kernel may accept just part of the data, so sending resumes after the last byte
        // taken. After a failure the buffer is left as it was.
        while (sent < out.size()) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        out.clear();
        return true;
    }
    // The relay sends a writer what other writers send: read and drop it.
    void handleReadable()
    {
        char buffer[65536];
        (void)::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    }
};

// ---- role: participants (readers and writers of stroke segments) ---------------

int runParticipants(const Args &args, bool redis)
{
    const int port = int(args.number("port"));
    const std::string tag = args.text("tag");
    const std::vector<Part> parts = parseParts(args.text("parts"));
    const bool writersRead = args.number("writers-read") != 0;
    const int64_t expected = args.number("expected");
    const int latSegments = int(args.number("lat-segments"));
    const double latRate = double(args.number("lat-rate", 100));
    const int fullSegments = int(args.number("full-segments"));
    const long serverPid = long(args.number("server-pid"));

    std::vector<std::unique_ptr<RedisReader>> redisReaders;
    std::vector<std::unique_ptr<RedisWriter>> redisWriters;
    std::vector<std::unique_ptr<RelayReader>> relayReaders;
    std::vector<std::unique_ptr<RelayWriter>> relayWriters;
    int readerNumber = 0;
    for (const Part &part : parts) {
        const std::string workspace = workspaceName(tag, part.workspace);
        // A negative writer marks a part that just reads. With writers-read, a writing part also
        // gets a reader on a second connection.
        const bool reads = part.writer < 0 || writersRead;
        if (reads) {
            if (redis) {
                auto reader = std::make_unique<RedisReader>();
                reader->c = connectRedisOrFail(port);
                // The subscription is confirmed before "ready" is said, so segments sent after
                // "go" cannot miss this reader.
                if (!subscribe(reader->c, workspace + ":" + ChangeKey))
                    fail("redis-server did not confirm a subscription");
                reader->state.number = readerNumber++;
                reader->state.expected = expected;
                redisReaders.push_back(std::move(reader));
            } else {
                auto reader = std::make_unique<RelayReader>();
                reader->fd = connectRelay(port);
                reader->state.number = readerNumber++;
                reader->state.expected = expected;
                relayReaders.push_back(std::move(reader));
            }
        }
        if (part.writer >= 0) {
            if (redis) {
                auto writer = std::make_unique<RedisWriter>();
                writer->c = connectRedisOrFail(port);
                writer->setup(workspace, part.writer);
                redisWriters.push_back(std::move(writer));
            } else {
                auto writer = std::make_unique<RelayWriter>();
                writer->fd = connectRelay(port);
                writer->writer = part.writer;
                relayWriters.push_back(std::move(writer));
            }
        }
    }
    say("ready");
    Input input;
    input.waitForGo(1);

    Totals totals;
    std::vector<Record> records;
    // Room for the expected segments of each reader plus one Sent record per writer and segment:
    // two readers expecting 1000 and one writer sending 1000 reserve 3000. This avoids regrowing
    // the vector, which would disturb the timings.
    records.reserve(size_t(readerNumber * expected + (redisWriters.size() + relayWriters.size())
        * size_t(latSegments + fullSegments)));
    const int64_t cpuAtGo = selfCpuNs();
    // The zero point of the schedule: segment i of the paced phase is due at goNs + i * periodNs.
    const int64_t goNs = nowNs() + args.number("start-after-ns");
    const size_t writers = redis ? redisWriters.size() : relayWriters.size();
    // A rate of 100 segments per second gives 10,000,000 ns. The rate must not be zero.
    const int64_t periodNs = int64_t(1e9 / latRate);
    int nextIndex = 0; // every writer of this process sends the same index at once
    bool fullSpeedStarted = false;
    bool saidDone = false;

    auto sendIndex = [&](int index, bool flush) {
        // Taken once, before any message is built, so the latency includes building, sending and
        // the turns of writers earlier in the loop. For a segment that is not flushed it also
        // includes the wait for the rest of its batch.
        const int64_t now = nowNs();
        for (size_t i = 0; i < writers; ++i) {
            const int writer = redis ? redisWriters[i]->writer : relayWriters[i]->writer;
            records.push_back({ Sent, writer, index, 0, now, 0 });
            bool ok = true;
            if (redis) {
                redisWriters[i]->appendSegment(index);
                // At eight replies per segment, 16384 is 2048 segments on the way. Beyond that the
                // whole loop blocks here, readers included.
                if (flush)
                    ok = redisWriters[i]->send() && redisWriters[i]->waitUntilAtMost(16384);
            } else {
                relayWriters[i]->appendSegment(index);
                if (flush)
                    ok = relayWriters[i]->send();
            }
            if (!ok)
                fail("a writer lost its connection");
        }
        // Goes up by one per index, however many writers this process has.
        ++totals.segmentsWritten;
    };

    std::vector<pollfd> fds;
    for (;;) {
        // Writers: the paced phase on schedule, then the full-speed phase.
        int timeoutMs = 100;
        if (writers && nextIndex < latSegments) {
            // Counted from goNs and not from the previous send, so one late segment does not shift
            // the rest. Overdue segments go out one per pass, without waiting in poll.
            const int64_t due = goNs + int64_t(nextIndex) * periodNs;
            const int64_t now = nowNs();
            if (now >= due) {
                sendIndex(nextIndex++, true);
                timeoutMs = 0;
            } else {
                // Rounded down to whole milliseconds: 2.7 ms waits 2, and the last 0.7 ms is spent
                // polling without a wait, so the send is not late by the rounding.
                timeoutMs = int((due - now) / 1'000'000);
            }
        } else if (writers && nextIndex < latSegments + fullSegments) {
            if (!fullSpeedStarted) {
                // Let the paced phase drain first.
                const int64_t start = goNs + int64_t(latSegments) * periodNs + 300'000'000;
                if (nowNs() < start) {
                    timeoutMs = 1;
                } else {
                    fullSpeedStarted = true;
                    // The server's CPU time so far, read before the first full-speed segment so
                    // that the paced phase can be subtracted.
                    totals.serverCpuAtFullSpeed = serverPid ? processCpuNs(serverPid) : 0;
                    totals.fullSpeedStartNs = nowNs();
                }
            }
            // Tested again rather than put in an else, so the first batch leaves in the same pass
            // that starts the phase.
            if (fullSpeedStarted) {
                // Sixteen segments per write, as a pipelining client sends them.
                const int end = std::min(latSegments + fullSegments, nextIndex + 16);
                for (; nextIndex < end; ++nextIndex)
                    sendIndex(nextIndex, nextIndex + 1 == end);
                timeoutMs = 0;
            }
        }

        // Rebuilt on every pass because dropped readers leave the set; a closed socket would stay
        // ready and keep poll from ever waiting. The order here (input, Redis readers, Redis
        // writers, relay readers, relay writers) must match the walk after poll.
        fds.clear();
        fds.push_back({ 0, POLLIN, 0 });
        for (auto &r : redisReaders)
            if (!r->state.dropped)
                fds.push_back({ r->c->fd, POLLIN, 0 });
        for (auto &w : redisWriters)
            fds.push_back({ w->c->fd, POLLIN, 0 });
        for (auto &r : relayReaders)
            if (!r->state.dropped)
                fds.push_back({ r->fd, POLLIN, 0 });
        for (auto &w : relayWriters)
            fds.push_back({ w->fd, POLLIN, 0 });
        ::poll(fds.data(), fds.size(), std::max(0, timeoutMs));

        // Entry 0 is standard input. The dropped test comes before k++ so that a reader without an
        // entry does not use up an index; swapping the two would pair later connections with the
        // wrong entries.
        size_t k = 1;
        for (auto &r : redisReaders)
            if (!r->state.dropped && (fds[k++].revents & (POLLIN | POLLHUP | POLLERR)))
                r->handleReadable(records, totals);
        for (auto &w : redisWriters)
            if ((fds[k++].revents & (POLLIN | POLLHUP | POLLERR)) && !w->handleReadable())
                fail("a writer lost its connection");
        for (auto &r : relayReaders)
            if (!r->state.dropped && (fds[k++].revents & (POLLIN | POLLHUP | POLLERR)))
                r->handleReadable(records, totals);
        for (auto &w : relayWriters)
            if (fds[k++].revents & POLLIN)
                w->handleReadable();

        if (!saidDone) {
            // A process without writers has nothing to send, so its readers alone decide. Writers
            // count as finished once their last segment is sent, even with replies still
            // outstanding.
            bool done = !writers || nextIndex >= latSegments + fullSegments;
            for (auto &r : redisReaders)
                done = done && r->state.finished();
            for (auto &r : relayReaders)
                done = done && r->state.finished();
            if (done) {
                // Taken before "done" is said, so idling until the end of input is not counted.
                totals.cpuNs = selfCpuNs() - cpuAtGo;
                say("done");
                saidDone = true;
            }
        }
        // The loop goes on after "done" and stops when input ends, so connections stay open and
        // readers keep taking messages until the starter lets go.
        if (fds[0].revents) {
            input.read(false);
            if (input.ended)
                break;
        }
    }
    // Input ended before everything had arrived, so the CPU time covers the run up to now.
    if (!saidDone)
        totals.cpuNs = selfCpuNs() - cpuAtGo;
    if (!writeResults(args.text("out"), totals, records))
        fail("cannot write " + args.text("out"));
    for (const auto &reader : redisReaders)
        redisFree(reader->c);
    for (const auto &writer : redisWriters)
        redisFree(writer->c);
    return 0;
}

// ---- role: idle (connections that join and then only wait) ---------------------

int runIdle(const Args &args)
{
    const int port = int(args.number("port"));
    const int count = int(args.number("count"));
    // At least 1, because it divides the connection number below. With a group of 50, connections
    // 0 to 49 share workspace 0 and connection 50 opens workspace 1.
    const int group = std::max(1, int(args.number("group", 50)));
    const std::string tag = args.text("tag");
    // As for ours: failed joins are counted; after a few, no more are tried.
    constexpr int GiveUpAfter = 10;
    std::vector<redisContext *> contexts;
    int failed = 0;
    // Failures are counted in total, not in a row. A failed number is not tried again, so the idle
    // connections can be fewer than count.
    for (int i = 0; i < count && failed < GiveUpAfter; ++i) {
        redisContext *c = connectRedis(port);
        if (!c || !subscribe(c, workspaceName(tag, i / group) + ":" + ChangeKey)) {
            if (c)
                redisFree(c);
            ++failed;
            continue;
        }
        contexts.push_back(c);
    }
    // Tells the starter how many connections stand and how many failed, such as "ready 98 2".
    const std::string ready = "ready " + std::to_string(contexts.size()) + " " + std::to_string(failed);
    say(ready.c_str());
    Input input;
    while (!input.ended)
        input.read(true);
    // Nothing is published to their channels: a connection with something
    // to read at the end is one the server closed.
    Totals totals;
    for (redisContext *c : contexts) {
        pollfd p { c->fd, POLLIN, 0 };
        // Adds 1 if poll reports anything, a hangup or an error included, and does not wait.
        totals.dropped += ::poll(&p, 1, 0) > 0;
    }
    for (redisContext *c : contexts)
        redisFree(c);
    if (!args.text("out").empty() && !writeResults(args.text("out"), totals, {}))
        fail("cannot write " + args.text("out"));
    return 0;
}

// ---- role: joiner (join, write once, leave; again) --------------------------------

int runJoiner(const Args &args)
{
    const int port = int(args.number("port"));
    const int joins = int(args.number("joins"));
    const int first = int(args.number("first"));
    const int pauseMs = int(args.number("pause-ms", 50));
    const std::string workspace = workspaceName(args.text("tag"), 0);
    say("ready");
    Input input;
    input.waitForGo(1);
    std::vector<Record> records;
    Totals totals;
    // The join number doubles as the writer id: first 10 with 3 joins uses 10, 11 and 12, so
    // different ranges keep several joiners off each other's keys.
    for (int j = first; j < first + joins; ++j) {
        // A participant on Redis needs two connections: one subscribed, one for commands.
        const int64_t start = nowNs();
        redisContext *sub = connectRedis(port);
        // Not tried when the first connection failed, so a null commands covers both failures in
        // the test below.
        redisContext *commands = sub ? connectRedis(port) : nullptr;
        if (!commands || !subscribe(sub, workspace + ":" + ChangeKey)) {
            records.push_back({ JoinFailed, j, 0, 0, start, nowNs() });
        } else {
            // The join ends with the confirmed subscription; the write that follows is not part of
            // the recorded time.
            records.push_back({ Joined, j, 0, 0, start, nowNs() });
            RedisWriter writer;
            writer.c = commands;
            writer.setup(workspace, j);
            writer.appendSegment(0);
            // Waits for all eight replies, so the server has handled the segment before the
            // connection closes. A failure here counts as dropped, while the join itself stays
            // recorded as successful.
            if (!writer.send() || !writer.waitUntilAtMost(0))
                ++totals.dropped;
        }
        if (commands)
            redisFree(commands);
        if (sub)
            redisFree(sub);
        ::usleep(useconds_t(pauseMs) * 1000);
    }
    say("done");
    while (!input.ended)
        input.read(true);
    if (!writeResults(args.text("out"), totals, records))
        fail("cannot write " + args.text("out"));
    return 0;
}

// ---- role: load (writers at full speed, each in its own workspace) ----------------

int runLoad(const Args &args)
{
    const int port = int(args.number("port"));
    const int count = int(args.number("count"));
    const int first = int(args.number("first"));
    const std::string tag = args.text("tag");
    std::vector<std::unique_ptr<RedisWriter>> writers;
    for (int i = 0; i < count; ++i) {
        auto writer = std::make_unique<RedisWriter>();
        writer->c = connectRedisOrFail(port);
        // Workspace and writer id use the same number, so no two writers of this process share a
        // key or a channel.
        writer->setup(workspaceName(tag, first + i), first + i);
        writers.push_back(std::move(writer));
    }
    say("ready");
    Input input;
    input.waitForGo(1);
    Totals totals;
    const int64_t cpuAtGo = selfCpuNs();
    for (int index = 0; !input.ended; ++index) {
        for (auto &writer : writers) {
            writer->appendSegment(index);
            // At most 1024 replies outstanding per writer: full speed, bounded.
            if (!writer->send() || !writer->waitUntilAtMost(1024))
                fail("a loading writer lost its connection");
            ++totals.segmentsWritten;
        }
        // Looking at standard input costs a system call, so it is done once in 16 rounds. The load
        // therefore runs at most 16 rounds past the end of input.
        if (index % 16 == 0)
            input.read(false);
    }
    totals.cpuNs = selfCpuNs() - cpuAtGo;
    if (!writeResults(args.text("out"), totals, {}))
        fail("cannot write " + args.text("out"));
    for (const auto &writer : writers)
        redisFree(writer->c);
    return 0;
}

// ---- role: joinleave (many join, one after the other, then all leave) ------------

int runJoinLeave(const Args &args)
{
    const int port = int(args.number("port"));
    const int count = int(args.number("count"));
    const std::string channel = workspaceName(args.text("tag"), 0) + ":" + ChangeKey;
    say("ready");
    Input input;
    std::vector<redisContext *> contexts;
    for (int half = 0; half < 2; ++half) {
        input.waitForGo(half + 1);
        // Integer division gives an odd remainder to the second half: with a count of 5 the first
        // half joins 0 and 1, the second 2, 3 and 4.
        for (int i = half * count / 2; i < (half + 1) * count / 2; ++i) {
            redisContext *sub = connectRedisOrFail(port);
            if (!subscribe(sub, channel))
                fail("redis-server did not confirm a subscription");
            contexts.push_back(sub);
            // The participant's command connection. It sends nothing here but is part of what a
            // join costs the server.
            contexts.push_back(connectRedisOrFail(port));
        }
        say(half == 0 ? "half" : "joined");
    }
    // The third "go" overall, after one for each half. The connections are then closed in a row,
    // and "left" is said after the last.
    input.waitForGo(3);
    for (redisContext *c : contexts)
        redisFree(c);
    say("left");
    while (!input.ended)
        input.read(true);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Writing to a closed connection or pipe would otherwise kill the process. Ignored, it comes
    // back as a failed write that the callers can report or count.
    std::signal(SIGPIPE, SIG_IGN);
    const Args args(argc, argv);
    const std::string role = args.text("role");
    const std::string backend = args.text("backend", "redis");
    // This role takes any backend other than "redis" to mean the relay; the other roles refuse it
    // below.
    if (role == "participants")
        return runParticipants(args, backend == "redis");
    if (backend != "redis")
        fail("the role \"" + role + "\" exists for redis only");
    if (role == "idle")
        return runIdle(args);
    if (role == "joiner")
        return runJoiner(args);
    if (role == "load")
        return runLoad(args);
    if (role == "joinleave")
        return runJoinLeave(args);
    fail("unknown role \"" + role + "\"");
}
