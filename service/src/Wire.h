// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The wire codec shared by the dictionary server and its clients: frames are a
// 4-byte big-endian payload length followed by one CBOR array whose first
// element is the message type. See docs/wire-protocol.md.

#include "RecentKeys.h"
#include "vosk/Retention.h"
#include "vosk/Value.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <utility>
#include <vector>

namespace vosk::wire {

constexpr int ProtocolVersion = 5;
constexpr int HeaderBytes = 4;

enum class MessageType : quint8 {
    // client to server
    Hello = 1,
    Authenticate = 6,
    Set = 10,
    Remove = 11,
    RemoveMatching = 12,
    Notify = 13,
    Batch = 14, // several of the four above in one frame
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
    KeyNumbers = 9, // what the numbers given so far stand for, for a new member
    SetBroadcast = 30,
    RemoveBroadcast = 31,
    RemoveMatchingBroadcast = 32,
    NotifyBroadcast = 33,
    BatchBroadcast = 36, // the broadcasts of one batch's applied operations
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
    // A broadcast's key or pattern (`text`): the number it came by on this
    // connection (given or used), -1 when it came whole. While the number
    // stands for it, the key is the one string the decoder has for it.
    qint32 keyNumber = -1;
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
    // batch, batch broadcast: the operations, unless an OpSink took them. A
    // batch's are requests (set ... notify); a batch broadcast's are
    // broadcasts (set broadcast ... notify broadcast) with their own seq and
    // the batch's `who`, just as if each had come as a frame of its own.
    // The batch broadcast's own `seq` is the first operation's.
    std::vector<Message> ops;
};

// Where the decoder puts the operations of a batch: each is decoded straight
// into the message nextOp() hands out, so that they need not be moved to
// where they are used.
class OpSink
{
public:
    // A message for the next operation: at its defaults, or (for broadcast
    // operations) one used before, of which the decoder sets every field
    // the operation's type has (type, seq, who, text, and value and args
    // where the type has them).
    virtual Message &nextOp() = 0;
    // The frame turned out malformed: the last `count` handed out are void.
    virtual void dropLast(std::size_t count) = 0;
    // About `count` operations follow (a hint; never more than the frame holds).
    virtual void expect(std::size_t count) { (void)count; }

protected:
    ~OpSink() = default;
};

// The challenge's nonce and the answer's MAC are byte strings of exactly this size.
constexpr int AuthBytes = 32;

// In the broadcasts a server sends, a key (or pattern) that travelled whole
// with a number once travels as that number after. On one connection at
// most this many numbers, standing for keys of at most this many UTF-8
// bytes together.
constexpr quint32 MaxKeyNumbers = 4096;
constexpr qsizetype MaxKeyNumberBytes = 256 * 1024;

// The server's side: the numbers of one instance's keys. They are given in
// the broadcasts, which every member gets alike, so all members know the
// same ones; a new member is told them all (frames()) before its first.
class KeyNumbering
{
public:
    // The number `key` goes by, with `given` set when it gets it now (it
    // then travels whole with it); -1 when it travels whole, unnumbered.
    // A key gets one the second time it goes out: one that goes out once
    // (a participant's name, say) would only make every new member's list
    // longer. Once all numbers are given, they are given again in turn.
    qint64 numberFor(const QString &key, bool &given);
    // Every number given so far, in frames of type KeyNumbers.
    std::vector<QByteArray> frames() const;
    bool empty() const { return m_keys.empty(); }

private:
    struct Numbered
    {
        QString key;
        qsizetype bytes = 0;
    };
    QHash<QString, quint32> m_numbers;
    RecentKeys<quint32> m_recent; // of m_numbers
    QSet<QString> m_seenOnce; // forgotten all at once when it gets large
    std::vector<Numbered> m_keys; // by number
    qsizetype m_bytes = 0;
    quint32 m_reuseNext = 0;
};

// The receiving side: what the numbers given on a connection stand for.
class KeyNumbers
{
public:
    // The key `number` stands for; null when it was not given.
    const QString *find(quint64 number) const
    {
        return number < m_keys.size() ? &m_keys[std::size_t(number)].key : nullptr;
    }
    // `number` stands for `key` (of `bytes` UTF-8 bytes) from now on; false
    // when that breaks the rules: a number beyond those given so far (they
    // are given from 0 up) or beyond the limits.
    bool give(quint64 number, const QString &key, qsizetype bytes);
    quint32 count() const { return quint32(m_keys.size()); }
    // The numbers the frame being decoded gave stay given, or are taken
    // back when it turned out malformed.
    void keep() { m_undo.clear(); }
    void takeBack();

private:
    struct Numbered
    {
        QString key;
        qsizetype bytes = -1; // in the undo log: the number was new
    };
    std::vector<Numbered> m_keys;
    qsizetype m_bytes = 0;
    std::vector<std::pair<quint32, Numbered>> m_undo;
};

// Encoders: each returns a whole frame, header included, ready to be written.
// `epoch` and `lastSeq` name the replica the client still holds (0 and 0: none).
QByteArray encodeHello(const QString &instance, quint64 epoch, quint64 lastSeq);
// The welcome carries the fields of a Welcome message; the version is always ours.
QByteArray encodeWelcome(const Message &welcome);
// ... with its list of member identities given as the `count` CBOR items
// `nameItems` (each appended by appendNameItem()) instead of `welcome.names`:
// a server keeps them from join to join rather than encoding every name again.
QByteArray encodeWelcome(const Message &welcome, const QByteArray &nameItems, quint64 count);
void appendNameItem(QByteArray &nameItems, const QString &name);
QByteArray encodeSnapshotChunk(const std::vector<std::pair<QString, Value>> &entries);
// The same chunk written into a buffer of the caller's, each entry encoded
// from where it is kept: no copy of the entries, no buffer per chunk.
// beginSnapshotChunk() empties `frame` and starts a chunk of `entries`
// entries; once they are appended, finishSnapshotChunk() gives it its length.
void beginSnapshotChunk(QByteArray &frame, quint64 entries);
void appendSnapshotEntry(QByteArray &frame, const QString &key, const Value &value);
void finishSnapshotChunk(QByteArray &frame);
QByteArray encodeSimple(MessageType type); // ping, pong, goodbye, snapshot end
QByteArray encodeSet(const QString &key, const Value &value);
QByteArray encodeRemove(const QString &key);
QByteArray encodeRemoveMatching(const QString &pattern);
QByteArray encodeNotify(const QString &key, const Value &value, const Value (&args)[4],
    Retention retention = Retention::Transient);
// `block` is one whole journal block in the journal's record format.
QByteArray encodeHistory(const QByteArray &block);
// The same into `frame`, a buffer kept from frame to frame: a server streams
// one history after another without allocating each frame afresh.
void encodeHistory(QByteArray &frame, const QByteArray &block);
QByteArray encodeHistoryEnd(quint64 lastSeq);
QByteArray encodeError(const QString &message);
QByteArray encodeChallenge(const QByteArray &nonce);
QByteArray encodeAuthenticate(const QByteArray &mac);
QByteArray encodeRefused(const QString &reason);
QByteArray encodeJoined(quint64 seq, const QString &identity);
QByteArray encodeLeft(quint64 seq, const QString &identity, const std::vector<QString> &keys);
// Turns a request from `who` into the broadcast the server sends to everyone.
QByteArray encodeBroadcast(
    const Message &request, quint64 seq, const QString &who, KeyNumbering *numbering = nullptr);
// Tells that numbers `first`, `first` + 1, ... stand for `keys`.
QByteArray encodeKeyNumbers(quint32 first, const QString *keys, std::size_t count);

// The operations of a batch, each appended to `ops` as the CBOR item it is
// inside a batch frame (which is also the payload of its single frame).
void appendSetOp(QByteArray &ops, const QString &key, const Value &value);
void appendRemoveOp(QByteArray &ops, const QString &key);
void appendRemoveMatchingOp(QByteArray &ops, const QString &pattern);
void appendNotifyOp(QByteArray &ops, const QString &key, const Value &value,
    const Value (&args)[4], Retention retention);
// What goes before `count` operation items of `bytes` bytes in all to make
// them one frame: a batch, or for a single operation its own frame.
QByteArray requestsHead(quint64 count, qsizetype bytes);
// Payload bytes a batch adds around its items, at most.
constexpr qsizetype BatchOverheadBytes = 16;
// Whole frames of requests: a batch of `ops` (requests); a batch broadcast
// of `ops` (requests or broadcasts: only their content counts).
QByteArray encodeBatch(const std::vector<Message> &ops);
QByteArray encodeBatchBroadcast(quint64 firstSeq, const QString &who, const std::vector<Message> &ops);

// Gathers the broadcasts of consecutive applied operations of one sender
// into one batch broadcast.
class BatchBroadcastWriter
{
public:
    // Keys go by their numbers in `numbering`, if given.
    explicit BatchBroadcastWriter(KeyNumbering *numbering = nullptr)
        : m_numbering(numbering)
    {
    }
    // `request` was applied at `seq`, the one after the previous added.
    void add(const Message &request, quint64 seq);
    bool empty() const { return m_count == 0; }
    // The frame of everything added since the last take, from `who`.
    QByteArray take(const QString &who);

private:
    KeyNumbering *m_numbering;
    QByteArray m_ops;
    quint64 m_count = 0;
    quint64 m_firstSeq = 0;
};
// Decoded message back into a frame; used for the round-trip tests and fuzzing.
QByteArray encode(const Message &message);

// The size a value takes inside a snapshot chunk, roughly; used to cut chunks.
qsizetype approximateSize(const QString &key, const Value &value);

// Bytes in, frames out. Feed whatever arrives, in pieces of any size; take the
// complete frames with next(). A frame larger than the maximum or a payload
// that is not a valid message puts the decoder in a failed state for good.
// Whose frames a decoder reads: only a server's may number keys.
enum class FramesFrom { Client, Server };

class FrameDecoder
{
public:
    // `internSlots`: how many recent keys and identities are kept to be
    // shared (a power of two); a client, which sees every member's, wants more.
    explicit FrameDecoder(
        qint64 maxFrameBytes, int internSlots = 16, FramesFrom from = FramesFrom::Client);

    void feed(const char *data, qsizetype size);
    void feed(const QByteArray &bytes) { feed(bytes.constData(), bytes.size()); }
    // For a reader that reads straight into the decoder, without a copy:
    // room for `size` more bytes behind what is buffered, valid until the
    // next call of any of these; then fed() with how many of them it filled.
    char *space(qsizetype size);
    void fed(qsizetype filled);
    // Takes the next complete frame; false when none is complete yet or failed.
    // A batch's operations go to `ops`, else into `out.ops`.
    bool next(Message &out, OpSink *ops = nullptr);
    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    qsizetype bufferedBytes() const { return m_buffer.size() - m_offset; }
    void setMaxFrameBytes(qint64 bytes) { m_maxFrameBytes = bytes; }

private:
    bool decodeFast(const uchar *data, qsizetype size, Message &out, OpSink &ops);
    bool internedText(const uchar *data, qsizetype size, QString &out);

    QByteArray m_buffer;
    qsizetype m_offset = 0;
    qsizetype m_spaceFrom = 0; // where the room space() gave begins
    // Keys and identities repeat from frame to frame: recent ones are shared
    // instead of decoded into a fresh string each time.
    // Two slots per hash of the bytes, so that a lookup compares two strings
    // at most.
    // The bytes are kept as they came, so that a hit is one memcmp, not a
    // comparison of Latin-1 against UTF-16.
    struct Interned
    {
        quint32 hash = 0;
        bool recent = false; // the one of its pair used last
        QByteArray bytes;
        QString text;
    };
    std::vector<Interned> m_interned;
    KeyNumbers m_keyNumbers;
    bool m_takesKeyNumbers;
    qint64 m_maxFrameBytes;
    QString m_error;
};

// Decodes one payload (without the header). Returns an empty string on
// success, else the reason it is not a valid message.
// A batch's operations go to `ops`, else into `out.ops`. Keys may go by the
// numbers in `numbers` (and a KeyNumbers message gives them there), only if given.
QString decodePayload(
    const QByteArray &payload, Message &out, OpSink *ops = nullptr, KeyNumbers *numbers = nullptr);

} // namespace vosk::wire
