// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The wire codec shared by the dictionary server and its clients: frames are a
// 4-byte big-endian payload length followed by one CBOR array whose first
// element is the message type. See docs/wire-protocol.md.

#include "vosk/Retention.h"
#include "vosk/Value.h"

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

namespace vosk::wire {

constexpr int ProtocolVersion = 3;
constexpr int HeaderBytes = 4;

enum class MessageType : quint8 {
    // client to server
    Hello = 1,
    Authenticate = 6,
    Set = 10,
    Remove = 11,
    RemoveMatching = 12,
    Notify = 13,
    // either direction
    Ping = 20,
    Pong = 21,
    Goodbye = 22,
    // server to client
    Welcome = 2,
    SnapshotChunk = 3,
    SnapshotEnd = 4,
    Challenge = 5,
    History = 7, // one whole journal block
    HistoryEnd = 8,
    SetBroadcast = 30,
    RemoveBroadcast = 31,
    RemoveMatchingBroadcast = 32,
    NotifyBroadcast = 33,
    Joined = 34,
    Left = 35,
    Error = 40,
    Refused = 41,
};

// One decoded frame. Which fields are meaningful depends on the type; the
// others keep their defaults.
struct Message
{
    MessageType type = MessageType::Ping;
    quint64 seq = 0; // broadcasts, welcome, history end; hello: the last seq applied
    QString who; // broadcasts (sender), welcome (own identity), joined/left
    QString text; // key, pattern, instance name or error message
    Value value; // set, notify
    Value args[4]; // notify: the three fixed arguments and the optional one
    qint64 version = 0; // hello, welcome
    quint64 epoch = 0; // hello, welcome: which life of the instance the seqs count in
    quint64 catchUpFrom = 0; // welcome: the first seq the history will bring
    Retention retention = Retention::Transient; // notify
    // welcome: the server's heartbeat and limits
    qint64 heartbeatIntervalMs = 0;
    qint64 heartbeatTimeoutMs = 0;
    qint64 maxFrameBytes = 0;
    qint64 maxKeyBytes = 0;
    qint64 maxStringValueBytes = 0;
    qint64 maxOwnedKeys = 0;
    qint64 maxOwnedBytes = 0;
    // welcome: the members already present; left: the keys removed with the leaver
    std::vector<QString> names;
    std::vector<std::pair<QString, Value>> entries; // snapshot chunk
    QByteArray bytes; // challenge: the nonce; authenticate: the MAC; history: the block
};

// The challenge's nonce and the answer's MAC are byte strings of exactly this size.
constexpr int AuthBytes = 32;

// Encoders: each returns a whole frame, header included, ready to be written.
// `epoch` and `lastSeq` name the replica the client still holds (0 and 0: none).
QByteArray encodeHello(const QString &instance, quint64 epoch, quint64 lastSeq);
// The welcome carries the fields of a Welcome message; the version is always ours.
QByteArray encodeWelcome(const Message &welcome);
QByteArray encodeSnapshotChunk(const std::vector<std::pair<QString, Value>> &entries);
QByteArray encodeSimple(MessageType type); // ping, pong, goodbye, snapshot end
QByteArray encodeSet(const QString &key, const Value &value);
QByteArray encodeRemove(const QString &key);
QByteArray encodeRemoveMatching(const QString &pattern);
QByteArray encodeNotify(const QString &key, const Value &value, const Value (&args)[4],
    Retention retention = Retention::Transient);
// `block` is one whole journal block in the journal's record format.
QByteArray encodeHistory(const QByteArray &block);
QByteArray encodeHistoryEnd(quint64 lastSeq);
QByteArray encodeError(const QString &message);
QByteArray encodeChallenge(const QByteArray &nonce);
QByteArray encodeAuthenticate(const QByteArray &mac);
QByteArray encodeRefused(const QString &reason);
QByteArray encodeJoined(quint64 seq, const QString &identity);
QByteArray encodeLeft(quint64 seq, const QString &identity, const std::vector<QString> &keys);
// Turns a request from `who` into the broadcast the server sends to everyone.
QByteArray encodeBroadcast(const Message &request, quint64 seq, const QString &who);
// Decoded message back into a frame; used for the round-trip tests and fuzzing.
QByteArray encode(const Message &message);

// The size a value takes inside a snapshot chunk, roughly; used to cut chunks.
qsizetype approximateSize(const QString &key, const Value &value);

// Bytes in, frames out. Feed whatever arrives, in pieces of any size; take the
// complete frames with next(). A frame larger than the maximum or a payload
// that is not a valid message puts the decoder in a failed state for good.
class FrameDecoder
{
public:
    explicit FrameDecoder(qint64 maxFrameBytes)
        : m_maxFrameBytes(maxFrameBytes)
    {
    }

    void feed(const char *data, qsizetype size);
    void feed(const QByteArray &bytes) { feed(bytes.constData(), bytes.size()); }
    // Takes the next complete frame; false when none is complete yet or failed.
    bool next(Message &out);
    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    qsizetype bufferedBytes() const { return m_buffer.size() - m_offset; }
    void setMaxFrameBytes(qint64 bytes) { m_maxFrameBytes = bytes; }

private:
    bool decodeFast(const uchar *data, qsizetype size, Message &out);
    bool internedText(const uchar *data, qsizetype size, QString &out);

    QByteArray m_buffer;
    qsizetype m_offset = 0;
    // Keys and identities repeat from frame to frame: recent ones are shared
    // instead of decoded into a fresh string each time.
    static constexpr int InternSlots = 16;
    QString m_interned[InternSlots];
    int m_nextInternSlot = 0;
    qint64 m_maxFrameBytes;
    QString m_error;
};

// Decodes one payload (without the header). Returns an empty string on
// success, else the reason it is not a valid message.
QString decodePayload(const QByteArray &payload, Message &out);

} // namespace vosk::wire
