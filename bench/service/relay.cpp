// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// bench_relay: the floor of the service benchmark. A minimal single-threaded
// epoll relay that forwards every length-prefixed message it reads from one
// connection to every other connection, and does nothing else: no keys, no
// ordering across senders, no heartbeats. What a real server costs above this
// is what its features cost.
//
// Usage: bench_relay [--port N]   (0, the default, picks a free port)
// Prints "relay: listening on port N" once it accepts connections.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// One peer's socket with its two byte queues. `in` holds received bytes that do not yet make a
// whole message; `out` holds bytes queued for this peer, of which the first outSent are already
// sent, so outSent never exceeds out.size().
struct Connection
{
    int fd = -1;
    std::string in;
    std::string out;
    size_t outSent = 0;
    // Mirrors whether EPOLLOUT is registered, so flush calls epoll_ctl only when that has to
    // change.
    bool watchingOut = false;
};

int g_epoll = -1;
// Keyed by descriptor. operator[] creates an entry for an unknown key, hence the count() checks in
// the event loop.
std::unordered_map<int, Connection> g_connections;

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// EPOLLOUT is asked for only while output is pending: epoll is level-triggered here, and an idle
// socket with buffer room would wake the loop endlessly.
void watch(Connection &c, bool out)
{
    epoll_event event {};
    event.events = out ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
    event.data.fd = c.fd;
    epoll_ctl(g_epoll, EPOLL_CTL_MOD, c.fd, &event);
    c.watchingOut = out;
}

// Destroys the map entry, so `c` dangles afterwards and no loop over g_connections may call this
// directly.
void close(Connection &c)
{
    epoll_ctl(g_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    g_connections.erase(c.fd);
}

// Writes what is pending; false when the connection is gone.
bool flush(Connection &c)
{
    while (c.outSent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
        if (n > 0) {
            c.outSent += size_t(n);
            continue;
        }
        // The socket buffer is full. The rest stays queued, and EPOLLOUT brings the loop back
        // here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
    if (c.outSent == c.out.size()) {
        c.out.clear();
        // The sent prefix is dropped only when everything is out or it exceeds 1 MiB, since
        // erasing shifts all remaining bytes. With 3 MiB queued and 2 MiB sent, 1 MiB moves to the
        // front; with 0.5 MiB sent, nothing moves.
        c.outSent = 0;
    } else if (c.outSent > (1 << 20)) {
        c.out.erase(0, c.outSent);
        c.outSent = 0;
    }
    const bool pending = !c.out.empty();
    if (pending != c.watchingOut)
        watch(c, pending);
    return true;
}

// Complete messages read from `from` go, as they are, to everybody else.
void relay(Connection &from)
{
    // Walks the buffer with a cursor and erases once at the end. If it holds a 5-byte message and
    // then 6 bytes of a longer one, pos stops at 9 and those 6 bytes wait for the next read.
    size_t pos = 0;
    while (from.in.size() - pos >= 4) {
        uint32_t length;
        // memcpy because the prefix may sit at an unaligned offset; the length is taken in host
        // byte order.
        std::memcpy(&length, from.in.data() + pos, 4);
        if (from.in.size() - pos - 4 < length)
            break;
        for (auto &[fd, other] : g_connections)
            if (fd != from.fd)
                other.out.append(from.in, pos, 4 + length);
        pos += 4 + length;
    }
    from.in.erase(0, pos);
}

void onReadable(int fd)
{
    Connection &c = g_connections[fd];
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.in.append(buffer, size_t(n));
            // A short read usually means the socket is drained, which saves a recv call. If more
            // has arrived, level-triggered epoll reports it again.
            if (size_t(n) < sizeof buffer)
                break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        close(c);
        return;
    }
    relay(c);
    // Flush everybody who got something; a dead one is dropped.
    std::vector<int> dead;
    // Closing inside this loop would invalidate its iterator, so failed descriptors are collected
    // first.
    for (auto &[otherFd, other] : g_connections)
        if (!other.out.empty() && !flush(other))
            dead.push_back(otherFd);
    for (int d : dead)
        close(g_connections[d]);
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0;
    // Stops one short of argc because the option's value is read from argv[i + 1].
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 4096) != 0) {
        std::fprintf(stderr, "relay: cannot listen on 127.0.0.1 port %d: %s\n", port,
            std::strerror(errno));
        return 1;
    }
    // With port 0 the kernel has chosen one at bind; this reads it back for the message below.
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    setNonBlocking(listener);

    g_epoll = epoll_create1(0);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(g_epoll, EPOLL_CTL_ADD, listener, &event);
    std::printf("relay: listening on port %d\n", int(ntohs(address.sin_port)));
    // Stdout is block-buffered when piped, so a program waiting for this line needs the flush.
    std::fflush(stdout);

    epoll_event events[256];
    for (;;) {
        const int n = epoll_wait(g_epoll, events, 256, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int client = ::accept(listener, nullptr, nullptr);
                    if (client < 0)
                        break;
                    setNonBlocking(client);
                    // Without this, Nagle's algorithm could delay small messages and distort the
                    // latency.
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Connection &c = g_connections[client];
                    c.fd = client;
                    epoll_event clientEvent {};
                    clientEvent.events = EPOLLIN;
                    clientEvent.data.fd = client;
                    epoll_ctl(g_epoll, EPOLL_CTL_ADD, client, &clientEvent);
                }
                continue;
            }
            // An earlier event in the same batch may have closed this connection.
            if (!g_connections.count(fd))
                continue;
            // Hang-ups and errors go through recv too, whose result decides on the close.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                onReadable(fd);
            // Checked again because onReadable may have just erased the entry.
            if (g_connections.count(fd) && (events[i].events & EPOLLOUT)
                && !flush(g_connections[fd]))
                close(g_connections[fd]);
        }
    }
}
