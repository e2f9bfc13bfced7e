/*
 * Speaks the key-value server's protocol over one loopback socket: commands are encoded into an
 * output buffer, and replies are parsed from an input buffer that may end in the middle of one.
 * Arriving bytes trigger readReplies(), which hands each complete reply to the handler, keeps the
 * unfinished tail for next time and then flushes what the handler queued. waitForReplies() drives
 * the same path while blocking, so the handler runs during the wait too.
 */
#include "RespClient.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>

namespace {

// Reads a decimal line from `start` up to the CRLF; returns the offset after it, or -1.
qsizetype readLine(const QByteArray &buffer, qsizetype start, qint64 *number, QByteArray *text)
{
    const qsizetype end = buffer.indexOf("\r\n", start);
    if (end < 0)
        return -1;
    if (number)
        *number = QByteArrayView(buffer).sliced(start, end - start).toLongLong();
    if (text)
        *text = buffer.sliced(start, end - start);
    // Skips the two bytes of the line end, so the caller can go on reading from here.
    return end + 2;
}

} // namespace

bool parseResp(const QByteArray &buffer, qsizetype &pos, RespValue &out)
{
    if (pos >= buffer.size())
        return false;
    out = RespValue();
    out.type = buffer.at(pos);
    qsizetype next = -1;
    switch (out.type) {
    case '+':
    case '-':
        next = readLine(buffer, pos + 1, nullptr, &out.text);
        break;
    case ':':
        next = readLine(buffer, pos + 1, &out.integer, nullptr);
        break;
    case '$': {
        qint64 length = 0;
        next = readLine(buffer, pos + 1, &length, nullptr);
        if (next < 0)
            return false;
        if (length < 0) {
            out.isNull = true;
            break;
        }
        // "$5\r\nhello\r\n" has its payload at offset 4 and needs 4 + 5 + 2 = 11 bytes. With
        // fewer, nothing is consumed and the reply is parsed again from its start later.
        if (buffer.size() < next + length + 2)
            return false;
        out.text = buffer.sliced(next, length);
        next += length + 2;
        break;
    }
    case '*': {
        qint64 count = 0;
        next = readLine(buffer, pos + 1, &count, nullptr);
        if (next < 0)
            return false;
        // A count of -1 is a null array: the loop below does not run and the item list stays
        // empty.
        out.isNull = count < 0;
        for (qint64 i = 0; i < count; ++i) {
            RespValue item;
            // Items advance the local offset only, so an array cut off halfway leaves `pos` at its
            // beginning.
            if (!parseResp(buffer, next, item))
                return false;
            out.items.append(std::move(item));
        }
        break;
    }
    default:
        qFatal("unexpected reply byte %d from the key-value server", int(out.type));
    }
    if (next < 0)
        return false;
    pos = next;
    return true;
}

RespClient::RespClient(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::readyRead, this, &RespClient::readReplies);
}

RespClient::~RespClient() = default;

bool RespClient::connectTo(quint16 port, int timeoutMs)
{
    m_socket->connectToHost(QHostAddress::LocalHost, port);
    if (!m_socket->waitForConnected(timeoutMs))
        return false;
    // Small commands should leave at once rather than wait to be merged with later ones, which
    // would show up as latency.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

void RespClient::command(std::initializer_list<QByteArray> arguments)
{
    // SET k 5 becomes an array of three length-prefixed strings:
    // "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\n5\r\n". The lengths let arguments hold spaces and line
    // ends.
    m_out += '*';
    m_out += QByteArray::number(qsizetype(arguments.size()));
    m_out += "\r\n";
    for (const QByteArray &argument : arguments) {
        m_out += '$';
        m_out += QByteArray::number(argument.size());
        m_out += "\r\n";
        m_out += argument;
        m_out += "\r\n";
    }
}

void RespClient::flush()
{
    if (m_out.isEmpty())
        return;
    m_socket->write(m_out);
    m_out.clear();
    // Send now rather than at the next turn of the event loop.
    m_socket->flush();
}

bool RespClient::waitForReplies(int count, int timeoutMs)
{
    flush();
    // The count is relative to the replies handled so far. The socket emits readyRead inside the
    // wait below, and readReplies() then raises m_handled.
    const qint64 target = m_handled + count;
    QDeadlineTimer deadline(timeoutMs);
    while (m_handled < target) {
        if (deadline.hasExpired() || !m_socket->waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    return true;
}

void RespClient::readReplies()
{
    m_in += m_socket->readAll();
    qsizetype pos = 0;
    RespValue reply;
    while (parseResp(m_in, pos, reply)) {
        ++m_handled;
        if (m_handler)
            m_handler(reply);
    }
    // Drops just the replies that were complete; a partial one stays at the front of the buffer.
    m_in.remove(0, pos);
    // Commands issued by the handler go out together, after the whole batch.
    flush();
    Q_EMIT batchHandled();
}
