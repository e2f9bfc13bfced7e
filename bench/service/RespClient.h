#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <functional>

class QTcpSocket;

// One reply of the key-value peer's protocol: a simple string, an error, an
// integer, a bulk string (possibly null) or an array of replies.
struct RespValue
{
    char type = 0; // '+', '-', ':', '$' or '*'
    bool isNull = false;
    qint64 integer = 0;
    QByteArray text;
    QList<RespValue> items;
};

// Parses one complete reply starting at `pos`. Returns false, leaving `pos`
// as it was, when the buffer does not hold all of it yet.
bool parseResp(const QByteArray &buffer, qsizetype &pos, RespValue &out);

// A minimal client of that protocol over loopback TCP, as small as an event
// driven client library: commands are queued and sent together at flush()
// (commands issued while handling one batch of replies are pipelined), and
// each reply goes to the handler in order; nothing waits for a reply.
class RespClient : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const RespValue &)>;

    explicit RespClient(QObject *parent = nullptr);
    ~RespClient() override;

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    bool connectTo(quint16 port, int timeoutMs = 5000);

    void command(std::initializer_list<QByteArray> arguments);
    void flush();
    // Blocks this thread until `count` more replies have been handled.
    bool waitForReplies(int count, int timeoutMs = 10000);

Q_SIGNALS:
    // After every batch of replies read at once.
    void batchHandled();

private:
    void readReplies();

    QTcpSocket *m_socket = nullptr;
    Handler m_handler;
    QByteArray m_in;
    QByteArray m_out;
    qint64 m_handled = 0;
};
