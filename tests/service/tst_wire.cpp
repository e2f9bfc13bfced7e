// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The frame codec: round trips, frames split anywhere, and bad input.

#include "Store.h"
#include "Wire.h"

#include <QCborStreamWriter>
#include <QTest>
#include <QtEndian>

#include <map>
#include <memory>

using namespace vosk;
using wire::Message;
using wire::MessageType;

// Messages are encoded, fed to a decoder and compared with what comes out; bad frames are built by
// hand and must fail for a stated reason. Registering Message lets a table hold one in a column,
// so that roundTrip() runs once for each sample.
Q_DECLARE_METATYPE(vosk::wire::Message)

class TestWire : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void typesStayApartOnTheWire();
    void stringsOfEveryLength();
    void splitAnywhere();
    void badFrames_data();
    void badFrames();
    // Separate from badFrames only in its table: the slot calls badFrames() for the checking.
    void badVersion3Frames_data();
    void badVersion3Frames();
    void batches_data();
    void batches();
    void badBatches_data();
    void badBatches();
    void oversizedFrameFailsBeforeItArrives();
    void sharedKeysStayApart();
    void keyNumbersKeepMembersInStep();
    void keyNumberGivenAgainLeavesItsOldKey();
    void badKeyNumbers_data();
    void badKeyNumbers();
};

// Leaves the other fields at their defaults, which compareMessages() then expects back from the
// decoder.
static Message make(MessageType type)
{
    Message m;
    m.type = type;
    return m;
}

// A failed QCOMPARE returns from this function alone: the test is marked as failed, but the caller
// goes on. The key number is not compared; keyNumbersKeepMembersInStep() looks at it.
static void compareMessages(const Message &a, const Message &b)
{
    QCOMPARE(int(a.type), int(b.type));
    QCOMPARE(a.seq, b.seq);
    QCOMPARE(a.who, b.who);
    QCOMPARE(a.text, b.text);
    QCOMPARE(a.value, b.value);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(a.args[i], b.args[i]);
    QCOMPARE(a.version, b.version);
    QCOMPARE(a.epoch, b.epoch);
    QCOMPARE(a.catchUpFrom, b.catchUpFrom);
    QCOMPARE(int(a.retention), int(b.retention));
    QCOMPARE(a.heartbeatIntervalMs, b.heartbeatIntervalMs);
    QCOMPARE(a.heartbeatTimeoutMs, b.heartbeatTimeoutMs);
    QCOMPARE(a.maxFrameBytes, b.maxFrameBytes);
    QCOMPARE(a.maxKeyBytes, b.maxKeyBytes);
    QCOMPARE(a.maxStringValueBytes, b.maxStringValueBytes);
    QCOMPARE(a.bytes, b.bytes);
    QCOMPARE(a.maxOwnedKeys, b.maxOwnedKeys);
    QCOMPARE(a.maxOwnedBytes, b.maxOwnedBytes);
    QCOMPARE(a.names, b.names);
    // The sizes are compared first because a mismatch returns here, before the loop can index past
    // the shorter list. The same holds for the operations below.
    QCOMPARE(a.entries.size(), b.entries.size());
    for (size_t i = 0; i < a.entries.size(); ++i) {
        QCOMPARE(a.entries[i].first, b.entries[i].first);
        QCOMPARE(a.entries[i].second, b.entries[i].second);
    }
    QCOMPARE(a.ops.size(), b.ops.size());
    for (size_t i = 0; i < a.ops.size(); ++i)
        compareMessages(a.ops[i], b.ops[i]);
}

// Feeds both roundTrip() and splitAnywhere(). A sample may set only fields that travel with its
// type: any other would come back at its default and compare as different.
static QList<Message> sampleMessages()
{
    QList<Message> all;
    Message hello = make(MessageType::Hello);
    hello.version = wire::ProtocolVersion;
    hello.text = QStringLiteral("ShDict");
    Message reconnect = hello;
    // Large numbers on purpose: the largest with the top bit clear, and a seq beyond 32 bits, so a
    // field cut to 32 bits on the way would show.
    reconnect.epoch = (1ull << 63) - 1;
    reconnect.seq = 1ull << 40;
    Message olderHello = hello; // version 2: no epoch, no last seq
    // Copied from the hello without an epoch and seq: the version 2 form has no place for them.
    olderHello.version = 2;
    all << hello << reconnect << olderHello;

    Message welcome = make(MessageType::Welcome);
    welcome.version = wire::ProtocolVersion;
    welcome.who = QStringLiteral("u1-00af");
    welcome.seq = 1ull << 40;
    // The limits below need integers of different widths in CBOR: 1000 and 1024 take two bytes
    // after the head, while 65536 is the first value that takes four.
    welcome.heartbeatIntervalMs = 1000;
    welcome.heartbeatTimeoutMs = 4000;
    welcome.maxFrameBytes = 1 << 20;
    welcome.maxKeyBytes = 1024;
    welcome.maxStringValueBytes = 65536;
    welcome.maxOwnedKeys = 100000;
    welcome.maxOwnedBytes = 16 << 20;
    welcome.names = { QStringLiteral("u1-0001"), QStringLiteral("u2-ffff") };
    // Eight different bytes, so a lost or swapped one changes the number.
    welcome.epoch = 0x1234'5678'9abc'def0ull;
    welcome.catchUpFrom = welcome.seq - 5;
    Message alone = welcome; // the first to join: no members yet
    alone.names.clear();
    alone.catchUpFrom = 1;
    // The epoch and the catch-up position are set back to zero because the older form does not
    // carry them; left as copied, they would not survive the round trip.
    Message olderWelcome = alone; // an older server's
    olderWelcome.version = 2;
    olderWelcome.epoch = 0;
    olderWelcome.catchUpFrom = 0;
    all << welcome << alone << olderWelcome;

    Message chunk = make(MessageType::SnapshotChunk);
    // One entry for each type of value, the empty one included, with a negative number, one that
    // needs 32 bits, and text whose UTF-8 is longer than its characters.
    chunk.entries = { { QStringLiteral("/a"), Value(qint16(-3)) },
        { QStringLiteral("/b"), Value(qint32(1 << 30)) }, { QStringLiteral("/c"), Value(0.1f) },
        { QStringLiteral("/d"), Value(QStringLiteral("pic ü.png")) },
        { QStringLiteral("/e"), Value() } };
    all << chunk << make(MessageType::SnapshotEnd) << make(MessageType::Ping)
        << make(MessageType::Pong) << make(MessageType::Goodbye);

    Message set = make(MessageType::Set);
    set.text = QStringLiteral("/location/u1-00af/x");
    // Would fit 16 bits, but is stored as 32: the codec must keep the type and not pick the
    // narrowest one.
    set.value = qint32(-20000);
    Message notify = make(MessageType::Notify);
    notify.text = QStringLiteral("/shdictcanvas/change");
    notify.value = qint16(6);
    // The fourth argument is left unset here and must come back empty; the copies with a retention
    // fill it.
    notify.args[0] = qint32(1);
    notify.args[1] = qint32(0);
    notify.args[2] = qint32(-1);
    Message remove = make(MessageType::RemoveMatching);
    remove.text = QStringLiteral("/mouse/u1-00af/*");
    all << set << notify << remove;
    for (const Retention retention : { Retention::History, Retention::Latest }) {
        Message kept = notify;
        kept.retention = retention;
        kept.args[3] = QStringLiteral("optional ü");
        all << kept;
    }
    for (Message request : { set, notify, remove }) {
        // The broadcast types stand in the same order as the requests, a fixed distance apart: a
        // set is 10 and its broadcast 30, so 20 is added. Giving one group another order would
        // turn a sample into the wrong type.
        request.type = MessageType(
            quint8(request.type) + quint8(MessageType::SetBroadcast) - quint8(MessageType::Set));
        request.seq = 77;
        request.who = QStringLiteral("u2-1234");
        all << request;
    }
    Message left = make(MessageType::Left);
    left.seq = 9;
    left.who = QStringLiteral("u2-1234");
    // The empty key in the middle must keep its place in the list, and the last one is not ASCII.
    left.names = { QStringLiteral("/location/u2-1234/x"), QString(), QStringLiteral("/ü/u2-1234") };
    Message leftBare = left; // owned nothing
    leftBare.names.clear();
    Message joined = make(MessageType::Joined);
    joined.seq = 8;
    joined.who = QStringLiteral("u3-00ff");
    Message error = make(MessageType::Error);
    error.text = QStringLiteral("The server closed the connection: too big.");
    Message refused = make(MessageType::Refused);
    refused.text = QStringLiteral("The key \"/location/u3-9f0c/x\" belongs to participant u3-9f0c.");
    all << left << leftBare << joined << error << refused;

    // Byte strings with every byte value, zero and high bytes included.
    Message challenge = make(MessageType::Challenge);
    // Steps by 37 and wraps at 256: 200, 237, 18 and on. Neighbours differ, so a lost or shifted
    // byte shows.
    for (int i = 0; i < wire::AuthBytes; ++i)
        challenge.bytes.append(char(i * 37 + 200));
    Message authenticate = make(MessageType::Authenticate);
    // Zero bytes are data: the length comes from the CBOR head, not from a terminator.
    authenticate.bytes = QByteArray(wire::AuthBytes, '\0');
    all << challenge << authenticate;

    // History blocks are opaque bytes to the codec: every byte value.
    Message history = make(MessageType::History);
    // 131 is odd, so any 256 bytes in a row are all different and 600 of them hold each value at
    // least twice. The length is also past 255, so it takes two bytes.
    for (int i = 0; i < 600; ++i)
        history.bytes.append(char(i * 131 + 7));
    Message tinyHistory = make(MessageType::History);
    tinyHistory.bytes = QByteArray(1, '\x01');
    Message historyEnd = make(MessageType::HistoryEnd);
    // Has the top bit set: read as a signed 64-bit number it would be negative.
    historyEnd.seq = (1ull << 63) + 5;
    Message historyEndOfNothing = make(MessageType::HistoryEnd);
    all << history << tinyHistory << historyEnd << historyEndOfNothing;

    // Batches of the four requests; a key that is not ASCII takes the
    // general decoder's way through the whole frame.
    Message removeOne = make(MessageType::Remove);
    removeOne.text = QStringLiteral("/location/u1-00af/y");
    Message keptNotify = notify;
    keptNotify.retention = Retention::History;
    Message batch = make(MessageType::Batch);
    // All four kinds of request in one batch, with a notify both without and with a retention.
    batch.ops = { set, notify, remove, removeOne, keptNotify };
    Message lone = make(MessageType::Batch);
    // A batch of one is still a batch for encode(), while the client's way of writing it gives a
    // plain frame; roundTrip() checks both.
    lone.ops = { keptNotify };
    Message unusual = make(MessageType::Batch);
    Message setUnusual = set;
    setUnusual.text = QStringLiteral("/ü/u1-00af");
    // The ASCII operation comes first, so the unusual key is met when part of the frame has
    // already been read.
    unusual.ops = { set, setUnusual };
    all << batch << lone << unusual;
    // ... and their broadcasts: each op with its own seq and the batch's who.
    for (const Message &requests : { batch, lone, unusual }) {
        Message broadcast = make(MessageType::BatchBroadcast);
        broadcast.seq = (1ull << 40) + 3;
        broadcast.who = QStringLiteral("u2-1234");
        quint64 seq = broadcast.seq;
        // Taken by value, because each operation is rewritten as its broadcast while the request
        // stays as it was.
        for (Message op : requests.ops) {
            op.type = MessageType(
                quint8(op.type) + quint8(MessageType::SetBroadcast) - quint8(MessageType::Set));
            op.retention = Retention::Transient; // not broadcast
            // The first operation has the seq of the batch itself, 2^40 + 3, the second one more,
            // and so on. The decoder must count these out, since the frame states just the first.
            op.seq = seq++;
            op.who = broadcast.who;
            broadcast.ops.push_back(op);
        }
        all << broadcast;
    }
    return all;
}

void TestWire::roundTrip_data()
{
    QTest::addColumn<Message>("message");
    // Several samples share a type, so the running number keeps the row names apart.
    int row = 0;
    for (const Message &m : sampleMessages())
        QTest::addRow("%d: type %d", row++, int(m.type)) << m;
    // A block beyond what the two-byte length head holds (too big to be cut
    // at every byte in splitAnywhere).
    Message large = make(MessageType::History);
    for (int i = 0; i < 70000; ++i)
        large.bytes.append(char(i * 131 + 7));
    // 70000 bytes need a length of four bytes, and still fit the 1048576 that roundTrip() allows a
    // frame.
    QTest::newRow("large history block") << large;
}

// Checks two things: that the specialised encoders agree byte for byte with encode(), and that a
// decoder gives back what encode() wrote.
void TestWire::roundTrip()
{
    QFETCH(Message, message);
    wire::FrameDecoder decoder(1 << 20);
    // The encoders the peers use write what encode() writes.
    switch (message.type) {
    case MessageType::Hello:
        // encodeHello() takes no version and writes the current form, so the version 2 sample goes
        // through encode() alone.
        if (message.version == wire::ProtocolVersion)
            QCOMPARE(wire::encodeHello(message.text, message.epoch, message.seq),
                wire::encode(message));
        break;
    case MessageType::Notify:
        QCOMPARE(wire::encodeNotify(message.text, message.value, message.args, message.retention),
            wire::encode(message));
        break;
    case MessageType::Welcome:
        // The server's: its member list encoded beforehand, name by name.
        if (message.version == wire::ProtocolVersion) {
            // The names are joined into one buffer, which does not show how many it holds; that is
            // why encodeWelcome() is given the count as well.
            QByteArray names;
            for (const QString &name : message.names)
                wire::appendNameItem(names, name);
            QCOMPARE(wire::encodeWelcome(message, names, message.names.size()),
                wire::encode(message));
        }
        break;
    case MessageType::SnapshotChunk: {
        // The server's: into a buffer that held an earlier, longer chunk.
        QByteArray frame = wire::encode(message) + wire::encode(message);
        // Must drop what the buffer held: one byte left of the two frames written above would make
        // the comparison fail. The number of entries is asked for now because a CBOR array states
        // its size at the front.
        wire::beginSnapshotChunk(frame, message.entries.size());
        for (const auto &[key, value] : message.entries)
            wire::appendSnapshotEntry(frame, key, value);
        // Comes after the last entry, when the size of the payload that stands in front of the
        // frame is known.
        wire::finishSnapshotChunk(frame);
        QCOMPARE(frame, wire::encode(message));
        break;
    }
    case MessageType::History:
        QCOMPARE(wire::encodeHistory(message.bytes), wire::encode(message));
        break;
    case MessageType::HistoryEnd:
        QCOMPARE(wire::encodeHistoryEnd(message.seq), wire::encode(message));
        break;
    case MessageType::Batch: {
        // What the client queues op by op and wraps: the same frame; a
        // lone operation as its single frame.
        QByteArray items;
        // The operations are encoded one after another without a frame around them, as they would
        // be queued.
        for (const Message &op : message.ops) {
            switch (op.type) {
            case MessageType::Set:
                wire::appendSetOp(items, op.text, op.value);
                break;
            case MessageType::Remove:
                wire::appendRemoveOp(items, op.text);
                break;
            case MessageType::RemoveMatching:
                wire::appendRemoveMatchingOp(items, op.text);
                break;
            // Notify is what remains: the sample batches hold no other type. A further kind of
            // request added to them needs its own case here.
            default:
                wire::appendNotifyOp(items, op.text, op.value, op.args, op.retention);
                break;
            }
        }
        // The head depends on the number of operations and on their total size, so it can be made
        // only after the last one is queued.
        const QByteArray wrapped = wire::requestsHead(message.ops.size(), items.size()) + items;
        // With one operation the head is that of a plain request, and the bytes match the
        // operation encoded by itself rather than a batch of one.
        if (message.ops.size() == 1)
            QCOMPARE(wrapped, wire::encode(message.ops.front()));
        else
            QCOMPARE(wrapped, wire::encode(message));
        break;
    }
    default:
        break;
    }
    decoder.feed(wire::encode(message));
    Message out;
    // A false return can mean a fault or that more bytes are needed; the decoder's error text
    // tells which.
    QVERIFY2(decoder.next(out), qPrintable(decoder.error()));
    compareMessages(out, message);
    // The frame is used up: the next call finds nothing, and that must count as waiting for more,
    // not as a failure.
    QVERIFY(!decoder.next(out));
    QVERIFY(!decoder.failed());
}

void TestWire::typesStayApartOnTheWire()
{
    // A 16-bit 3, a 32-bit 3 and a float 3 must decode as what they were.
    for (const Value &v : { Value(qint16(3)), Value(qint32(3)), Value(3.0f), Value("3") }) {
        wire::FrameDecoder decoder(1024);
        decoder.feed(wire::encodeSet(QStringLiteral("/k"), v));
        Message out;
        QVERIFY(decoder.next(out));
        // The type is compared by itself so that a mismatch is reported as one.
        QCOMPARE(int(out.value.type()), int(v.type()));
        QCOMPARE(out.value, v);
    }
    // Equality takes the type into account, which is what gives the comparison in the loop its
    // force.
    QVERIFY(Value(qint16(3)) != Value(qint32(3)));
    // Floats travel as single precision (CBOR 0xfa), not widened to double.
    QVERIFY(wire::encodeSet(QStringLiteral("/k"), Value(0.1f)).contains('\xfa'));
}

// Keys and string values are written a block of characters at a time when
// they are ASCII: every length across a few blocks, ASCII and with one
// character that is not at each place, comes back as it went.
void TestWire::stringsOfEveryLength()
{
    // Non-ASCII in different ways: the first code point past ASCII, a letter of two UTF-8 bytes, a
    // character of three, and one that takes two UTF-16 units. Both halves of U+2F2F are 0x2F, an
    // ASCII slash, so a test for ASCII that looks at bytes instead of whole units would be fooled.
    const QString others[] = { QStringLiteral("\u0080"), QStringLiteral("\u00e9"),
        QStringLiteral("\u2f2f"), QStringLiteral("\U0001F600") };
    // Starts at 0 for the empty string and passes 23 and 24, where a CBOR string length moves out
    // of the head byte into a byte of its own.
    for (int n = 0; n <= 40; ++n) {
        QString ascii;
        // Printable ASCII from 33 to 126. As 7 and 94 share no factor, the 40 characters all
        // differ, so one dropped, doubled or out of place shows.
        for (int i = 0; i < n; ++i)
            ascii += QChar(u'!' + (i * 7) % 94);
        QList<QString> texts { ascii };
        for (const QString &other : others) {
            // One character is replaced, at each place in turn. The length on the wire counts
            // UTF-8 bytes, not characters: 23 characters with one é make 24 bytes and need the
            // longer head.
            for (int at = 0; at < n; ++at)
                texts << ascii.left(at) + other + ascii.mid(at + 1);
        }
        for (const QString &text : texts) {
            wire::FrameDecoder decoder(1 << 16);
            // The text goes in as the key and as the value, so both ways of writing strings are
            // checked.
            decoder.feed(wire::encodeSet(text, Value(text)));
            Message out;
            QVERIFY2(decoder.next(out), qPrintable(decoder.error()));
            QCOMPARE(out.text, text);
            QCOMPARE(out.value, Value(text));
        }
    }
}

void TestWire::splitAnywhere()
{
    QByteArray stream;
    const QList<Message> messages = sampleMessages();
    for (const Message &m : messages)
        stream += wire::encode(m);

    // Each piece is followed by taking out whatever is complete, as a reader of a socket would do;
    // bytes of an unfinished frame must wait in the decoder for the next piece.
    auto decodeAll = [](const QList<QByteArray> &pieces) {
        wire::FrameDecoder decoder(1 << 20);
        QList<Message> out;
        for (const QByteArray &piece : pieces) {
            decoder.feed(piece);
            Message m;
            // One piece can finish many frames, hence the loop. They are decoded into the same
            // message, so a field left over from the frame before would be found by the
            // comparison.
            while (decoder.next(m))
                out << m;
        }
        return out;
    };

    // The cuts fall inside length headers, numbers and strings as well as between frames. At 0 and
    // at the full size one of the two pieces is empty, which must do no harm.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        const QList<Message> out = decodeAll({ stream.left(cut), stream.mid(cut) });
        // Guards the loop below, which indexes both lists by the size of one.
        QCOMPARE(out.size(), messages.size());
        for (int i = 0; i < out.size(); ++i)
            compareMessages(out[i], messages[i]);
    }
    // The other extreme: no frame arrives with more than one byte at a time. Here the count is
    // enough, as the contents were compared above.
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    QCOMPARE(decodeAll(bytes).size(), messages.size());
}

// Four bytes of length in big-endian order, then the payload. The length leaves out the header
// itself: a payload of 5 bytes starts with 00 00 00 05.
static QByteArray frame(const QByteArray &payload)
{
    QByteArray header(4, '\0');
    qToBigEndian(quint32(payload.size()), header.data());
    return header + payload;
}

// Writes with Qt's CBOR writer rather than the codec under test, so frames can be built that the
// codec's own encoders would not write. The callback has to close each array it opens.
static QByteArray cbor(const std::function<void(QCborStreamWriter &)> &write)
{
    QByteArray out;
    QCborStreamWriter w(&out);
    write(w);
    return out;
}

// Each row should be wrong in one way, and its reason must be a part of the decoder's error text.
// That keeps a row from passing because of some other fault.
void TestWire::badFrames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason"); // what the error must say
    QTest::newRow("empty frame") << QByteArray(4, '\0') << QStringLiteral("empty frame");
    // 20 is a known message type, but even a message without fields must be wrapped in an array.
    QTest::newRow("not an array") << frame(cbor([](QCborStreamWriter &w) { w.append(20); }))
                                  << QStringLiteral("expected an array");
    QTest::newRow("empty array") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(0);
        w.endArray();
    })) << QStringLiteral("empty message");
    QTest::newRow("unknown type") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(1);
        w.append(99);
        w.endArray();
    })) << QStringLiteral("unknown message type 99");
    // 276 is 256 + 20: kept in one byte it would become 20, a known type. The check has to come
    // before the number is narrowed.
    QTest::newRow("type beyond a byte") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(1);
        w.append(276);
        w.endArray();
    })) << QStringLiteral("unknown message type 276");
    // The count includes the type: a set is its type, key and value, so 3.
    QTest::newRow("too few elements") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(10);
        w.append(QStringLiteral("/k"));
        w.endArray();
    })) << QStringLiteral("message type 10 has 2 elements, expected 3");
    QTest::newRow("too many elements") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(20);
        w.append(1);
        w.endArray();
    })) << QStringLiteral("message type 20 has 2 elements, expected 1");
    // startArray() without a size opens an array of indefinite length, which is valid CBOR but not
    // accepted here.
    QTest::newRow("indefinite array") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray();
        w.append(20);
        w.endArray();
    })) << QStringLiteral("arrays must have a definite length");
    // A QByteArray is written as a byte string; the same characters as text would be a good key.
    QTest::newRow("key not text") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(11);
        w.append(QByteArray("/k"));
        w.endArray();
    })) << QStringLiteral("expected a text string");
    // A value is an array of its type and its content. Type 2 is the 16-bit integer, and 40000 is
    // above 32767.
    QTest::newRow("int16 out of range") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(3);
        w.append(10);
        w.append(QStringLiteral("/k"));
        w.startArray(2);
        w.append(2);
        w.append(40000);
        w.endArray();
        w.endArray();
    })) << QStringLiteral("integer out of range");
    // The number is -(2^64 - 1), legal in CBOR but beyond a signed 64-bit integer. Cut to 64 bits
    // it would turn into 1 and pass a range check.
    QTest::newRow("huge negative int") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(3);
        w.append(10);
        w.append(QStringLiteral("/k"));
        w.startArray(2);
        w.append(3);
        w.append(QCborNegativeInteger(~0ull));
        w.endArray();
        w.endArray();
    })) << QStringLiteral("integer out of range");
    // 1.5 would be exact as a float; it is the width on the wire that is refused, as a C++ double
    // is written with eight bytes.
    QTest::newRow("float as double") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(3);
        w.append(10);
        w.append(QStringLiteral("/k"));
        w.startArray(2);
        w.append(4);
        w.append(1.5);
        w.endArray();
        w.endArray();
    })) << QStringLiteral("a float value must be single precision");
    QTest::newRow("unknown value type") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(3);
        w.append(10);
        w.append(QStringLiteral("/k"));
        w.startArray(1);
        w.append(9);
        w.endArray();
        w.endArray();
    })) << QStringLiteral("unknown value type 9");
    // mid(4) takes off the header of a finished frame and frame() puts on a new one, so the length
    // covers the extra byte and the fault lies inside the payload.
    QTest::newRow("trailing bytes") << frame(wire::encodeSimple(MessageType::Ping).mid(4) + "x")
                                    << QStringLiteral("trailing bytes after the message");
    // The length is made to fit the shortened payload. The frame is therefore complete, and the
    // decoder must fail instead of waiting for three more bytes.
    QTest::newRow("truncated cbor")
        << frame(wire::encodeSet(QStringLiteral("/key"), Value("abcdef")).mid(4).chopped(3))
        << QStringLiteral("malformed text string");
    // The string claims far more than the frame has left; the decoder must see that from the
    // frame's size and not wait for the rest.
    QTest::newRow("string longer than frame")
        << frame(QByteArray::fromHex("830a7a7fffffff")) << QStringLiteral("malformed text string");
    // After the type, keys and values alternate, so a key by itself leaves a pair unfinished.
    QTest::newRow("odd snapshot chunk") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(3);
        w.append(QStringLiteral("/k"));
        w.endArray();
    })) << QStringLiteral("a snapshot chunk holds key and value pairs");
    // A participant that owned nothing still sends a list, an empty one; leaving the list out is
    // an error.
    QTest::newRow("left without its keys") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(3);
        w.append(35);
        w.append(9);
        w.append(QStringLiteral("u2-1234"));
        w.endArray();
    })) << QStringLiteral("message type 35 has 3 elements, expected 4");
    QTest::newRow("left key not text") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(4);
        w.append(35);
        w.append(9);
        w.append(QStringLiteral("u2-1234"));
        w.startArray(1);
        w.append(7);
        w.endArray();
        w.endArray();
    })) << QStringLiteral("expected a text string");
    QTest::newRow("refused without a reason") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(1);
        w.append(41);
        w.endArray();
    })) << QStringLiteral("message type 41 has 1 elements, expected 2");
    QTest::newRow("garbage") << QByteArray::fromHex("00000005ffffffffff")
                             << QStringLiteral("expected an array");
    // Writes a type and one element, which the caller supplies, so the rows below differ just in
    // that element.
    auto authFrame = [](int type, auto &&element) {
        return frame(cbor([&](QCborStreamWriter &w) {
            w.startArray(2);
            w.append(type);
            element(w);
            w.endArray();
        }));
    };
    // One byte short and, in the next row, one too many. The reasons differ: a short string is
    // reported with its size, a long one just as more than 32.
    QTest::newRow("nonce too short") << authFrame(
        5, [](QCborStreamWriter &w) { w.append(QByteArray(wire::AuthBytes - 1, 'n')); })
        << QStringLiteral("a byte string of 31 bytes, expected 32");
    QTest::newRow("mac too long") << authFrame(
        6, [](QCborStreamWriter &w) { w.append(QByteArray(wire::AuthBytes + 1, 'm')); })
        << QStringLiteral("a byte string of more than 32 bytes");
    // 32 characters, so the length is right and the CBOR type alone is wrong.
    QTest::newRow("mac as text") << authFrame(
        6, [](QCborStreamWriter &w) { w.append(QString(wire::AuthBytes, QLatin1Char('m'))); })
        << QStringLiteral("expected a byte string");
    // An indefinite-length byte string of two 20-byte chunks.
    QTest::newRow("chunked mac too long")
        << frame(QByteArray::fromHex("82065f54") + QByteArray(20, 'm') + QByteArray::fromHex("54")
               + QByteArray(20, 'm') + QByteArray::fromHex("ff"))
        << QStringLiteral("a byte string of more than 32 bytes");
    QTest::newRow("authenticate without mac") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(1);
        w.append(6);
        w.endArray();
    })) << QStringLiteral("message type 6 has 1 elements, expected 2");
}

// A notify of the given elements after its type: key, value, four arguments
// and, when `retention` is not negative, the retention.
static QByteArray notifyPayload(qint64 retention, bool retentionAsText = false)
{
    return cbor([&](QCborStreamWriter &w) {
        // The type, the key and five values make 7 elements; the retention is the eighth. The size
        // must match what is written below.
        w.startArray(retention < 0 ? 7 : 8);
        w.append(13);
        w.append(QStringLiteral("/k"));
        // The value and the four arguments in one go: 16-bit integers from 0 to 4.
        for (int i = 0; i < 5; ++i) {
            w.startArray(2);
            w.append(2);
            w.append(i);
            w.endArray();
        }
        // Needs a retention that is not negative, or the array would be announced with 7 elements
        // and get 8.
        if (retentionAsText)
            w.append(QStringLiteral("history"));
        else if (retention >= 0)
            w.append(retention);
        w.endArray();
    });
}

void TestWire::badVersion3Frames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::newRow("notify without retention")
        << frame(notifyPayload(-1)) << QStringLiteral("message type 13 has 7 elements, expected 8");
    // One past the last known retention, the nearest wrong number.
    QTest::newRow("retention beyond latest")
        << frame(notifyPayload(3)) << QStringLiteral("unknown retention 3");
    // The error has to name the number in full, which it cannot do if the number is first cut to a
    // byte.
    QTest::newRow("retention far beyond") << frame(notifyPayload(1000000))
                                          << QStringLiteral("unknown retention 1000000");
    QTest::newRow("retention as text") << frame(notifyPayload(0, true))
                                       << QStringLiteral("expected an unsigned integer");
    // Three elements are right for a version 2 hello, so the count by itself is accepted; it is
    // the version inside that makes it wrong.
    QTest::newRow("version 3 hello without epoch") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(3);
        w.append(1);
        w.append(3);
        w.append(QStringLiteral("ShDict"));
        w.endArray();
    })) << QStringLiteral("a hello of version 3 has 5 elements");
    // Four elements fit neither form, the older one of three nor the current one of five.
    QTest::newRow("hello of four elements") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(4);
        w.append(1);
        w.append(3);
        w.append(QStringLiteral("ShDict"));
        w.append(7);
        w.endArray();
    })) << QStringLiteral("message type 1 has 4 elements, expected 5");
    QTest::newRow("negative epoch") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(5);
        w.append(1);
        w.append(3);
        w.append(QStringLiteral("ShDict"));
        w.append(-1);
        w.append(0);
        w.endArray();
    })) << QStringLiteral("expected an unsigned integer");
    // A welcome cut after its members: neither the older form nor ours.
    QByteArray welcome = wire::encodeWelcome(Message()).mid(4);
    // Rewrites the array's head byte to 13 elements, to go with the last byte that is cut off in
    // the row. With the old head the frame would be cut short as well as miscounted.
    welcome[0] = char(0x80 | 13);
    QTest::newRow("welcome of 13 elements")
        << frame(welcome.chopped(1)) << QStringLiteral("message type 2 has 13 elements, expected 14");
    QTest::newRow("history as text") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(7);
        w.append(QStringLiteral("block"));
        w.endArray();
    })) << QStringLiteral("expected a byte string");
    QTest::newRow("history without its block") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(1);
        w.append(7);
        w.endArray();
    })) << QStringLiteral("message type 7 has 1 elements, expected 2");
    // The string's own head still says 100 bytes while 99 follow; the frame's length agrees with
    // the shortened payload, so the fault is in the string.
    QTest::newRow("history block cut short")
        << frame(wire::encodeHistory(QByteArray(100, 'b')).mid(4).chopped(1))
        << QStringLiteral("malformed byte string");
    QTest::newRow("history end without seq") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(1);
        w.append(8);
        w.endArray();
    })) << QStringLiteral("message type 8 has 1 elements, expected 2");
    QTest::newRow("history end negative") << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(8);
        w.append(-4);
        w.endArray();
    })) << QStringLiteral("expected an unsigned integer");
}

namespace {

// A batch (14) or batch broadcast (36) around `ops`, written by hand.
QByteArray batchFrame(int type, const std::function<void(QCborStreamWriter &)> &ops, int count)
{
    return frame(cbor([&](QCborStreamWriter &w) {
        // A batch is its type and the list. A batch broadcast has the first seq and the sender
        // between the two.
        w.startArray(type == 14 ? 2 : 4);
        w.append(type);
        if (type == 36) {
            // batches() expects this seq and this name again, in the message and in the
            // operations.
            w.append(7);
            w.append(QStringLiteral("u1-0a0b"));
        }
        // The count comes from the caller and is not checked against what `ops` writes, so that a
        // row can announce more operations than it holds.
        w.startArray(quint64(count));
        ops(w);
        w.endArray();
        w.endArray();
    }));
}

// Serves for both 10 and 30: inside a batch a broadcast set has the same three elements as the
// request, without a seq or a sender of its own. The value is written as a 16-bit integer.
void writeSet(QCborStreamWriter &w, int type, const QString &key, int value)
{
    w.startArray(3);
    w.append(type);
    w.append(key);
    w.startArray(2);
    w.append(2);
    w.append(value);
    w.endArray();
    w.endArray();
}

// The broadcasts decoded from a batch, one line each.
QStringList describe(const std::vector<Message> &ops)
{
    QStringList out;
    for (const Message &op : ops) {
        QString line = QStringLiteral("%1 %2 %3").arg(int(op.type)).arg(op.text, op.value.toString());
        // Broadcast types are numbered above the requests. Requests have no seq or sender, so
        // nothing is added for them.
        if (op.type >= MessageType::SetBroadcast)
            line += QStringLiteral(" #%1 %2").arg(op.seq).arg(op.who);
        out << line;
    }
    return out;
}

// Collects what a decoder hands out, as a client's delivery queue would.
class CollectingSink final : public wire::OpSink
{
public:
    // The reference is good until the next call, which may move the vector's storage; the decoder
    // has to fill one operation before it asks for another.
    Message &nextOp() override { return ops.emplace_back(); }
    // Takes back the newest ones and leaves those of earlier frames. The count must not be larger
    // than what is held, as the subtraction is unsigned.
    void dropLast(std::size_t count) override { ops.resize(ops.size() - count); }
    std::vector<Message> ops;
};

} // namespace

void TestWire::batches_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("ops");
    // The key "/a" comes twice and must stay so, in order: a batch is not reduced to the last
    // value of a key.
    QTest::newRow("requests") << batchFrame(14, [](QCborStreamWriter &w) {
        writeSet(w, 10, QStringLiteral("/a"), 1);
        w.startArray(2);
        w.append(12);
        w.append(QStringLiteral("/m/*"));
        w.endArray();
        writeSet(w, 10, QStringLiteral("/a"), 2);
    }, 3) << QStringList { "10 /a 1", "12 /m/* ", "10 /a 2" };
    // The frame states 7 once. The three operations get 7, 8 and 9, the remove in the middle
    // counting like the sets.
    QTest::newRow("broadcasts: seqs count on from the first")
        << batchFrame(36, [](QCborStreamWriter &w) {
               writeSet(w, 30, QStringLiteral("/a"), 1);
               w.startArray(2);
               w.append(31);
               w.append(QStringLiteral("/a"));
               w.endArray();
               writeSet(w, 30, QStringLiteral("/b"), -5);
           }, 3)
        << QStringList { "30 /a 1 #7 u1-0a0b", "31 /a  #8 u1-0a0b", "30 /b -5 #9 u1-0a0b" };
    // The key is not ASCII, so this row covers the general decoder.
    QTest::newRow("one broadcast, not ASCII") << batchFrame(36, [](QCborStreamWriter &w) {
        writeSet(w, 30, QStringLiteral("/ü"), 3);
    }, 1) << QStringList { "30 /ü 3 #7 u1-0a0b" };
}

void TestWire::batches()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, ops);
    // Into the message, and into a sink of the receiver's; twice in a row,
    // so that a sink that already holds operations keeps them.
    wire::FrameDecoder decoder(1 << 20);
    // Both copies are fed at once, and the second stays in the decoder while the first is checked.
    decoder.feed(bytes + bytes);
    Message m;
    QVERIFY2(decoder.next(m), qPrintable(decoder.error()));
    QCOMPARE(describe(m.ops), ops);
    CollectingSink sink;
    sink.ops.emplace_back(); // one of an earlier frame
    QVERIFY2(decoder.next(m, &sink), qPrintable(decoder.error()));
    // The same message held the operations of the first copy, so this also checks that they were
    // cleared when a sink takes the new ones.
    QVERIFY(m.ops.empty());
    QCOMPARE(sink.ops.size(), std::size_t(ops.size()) + 1);
    // Takes away the placeholder; what is left must be the second frame's operations alone.
    sink.ops.erase(sink.ops.begin());
    QCOMPARE(describe(sink.ops), ops);
    // The first seq and the sender belong to the batch as well as to its operations.
    if (m.type == MessageType::BatchBroadcast) {
        QCOMPARE(m.seq, quint64(7));
        QCOMPARE(m.who, QStringLiteral("u1-0a0b"));
    }
}

void TestWire::badBatches_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // A good operation, and its broadcast below. Put before a fault, it makes the decoder hand
    // something out that it then has to take back.
    auto set = [](QCborStreamWriter &w) { writeSet(w, 10, QStringLiteral("/a"), 1); };
    auto setBroadcast = [](QCborStreamWriter &w) { writeSet(w, 30, QStringLiteral("/a"), 1); };
    QTest::newRow("no operations") << batchFrame(14, [](QCborStreamWriter &) { }, 0)
                                   << QStringLiteral("at least one operation");
    QTest::newRow("no broadcasts") << batchFrame(36, [](QCborStreamWriter &) { }, 0)
                                   << QStringLiteral("at least one operation");
    QTest::newRow("nested batch") << batchFrame(14, [&](QCborStreamWriter &w) {
        set(w);
        w.startArray(2);
        w.append(14);
        w.startArray(1);
        set(w);
        w.endArray();
        w.endArray();
    }, 2) << QStringLiteral("message type 14 cannot be inside a batch");
    QTest::newRow("nested batch broadcast") << batchFrame(36, [&](QCborStreamWriter &w) {
        w.startArray(4);
        w.append(36);
        w.append(1);
        w.append(QStringLiteral("u1-0a0b"));
        w.startArray(1);
        setBroadcast(w);
        w.endArray();
        w.endArray();
    }, 1) << QStringLiteral("message type 36 cannot be inside a batch broadcast");
    // Messages outside the four requests, among them a broadcast. They have no fields here, so the
    // type must be refused before the number of elements is looked at.
    for (const int type : { 1, 20, 22, 30 }) {
        QTest::addRow("type %d inside a batch", type) << batchFrame(14, [&](QCborStreamWriter &w) {
            set(w);
            w.startArray(1);
            w.append(type);
            w.endArray();
        }, 2) << QStringLiteral("message type %1 cannot be inside a batch").arg(type);
    }
    // The reverse: 10 and 13 are good inside a batch of requests, but not in a batch broadcast.
    for (const int type : { 10, 13, 34, 41 }) {
        QTest::addRow("type %d inside a batch broadcast", type)
            << batchFrame(36, [&](QCborStreamWriter &w) {
                   w.startArray(1);
                   w.append(type);
                   w.endArray();
               }, 1)
            << QStringLiteral("message type %1 cannot be inside a batch broadcast").arg(type);
    }
    QTest::newRow("set without its value") << batchFrame(14, [](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(10);
        w.append(QStringLiteral("/a"));
        w.endArray();
    }, 1) << QStringLiteral("message type 10 has 2 elements, expected 3");
    // An operation's seq follows from its place in the batch, so one written into the operation is
    // an element too many.
    QTest::newRow("a broadcast op with its seq") << batchFrame(36, [](QCborStreamWriter &w) {
        w.startArray(3);
        w.append(31);
        w.append(5);
        w.append(QStringLiteral("/a"));
        w.endArray();
    }, 1) << QStringLiteral("has 3 elements, expected 2");
    // A broadcast notify has its type, key, value and four arguments, 7 in all. The retention
    // belongs to the request and would be the eighth.
    QTest::newRow("notify broadcast with a retention")
        << batchFrame(36, [](QCborStreamWriter &w) {
               w.startArray(8);
               w.append(33);
               w.append(QStringLiteral("/n"));
               for (int i = 0; i < 5; ++i) {
                   w.startArray(1);
                   w.append(0);
                   w.endArray();
               }
               w.append(1);
               w.endArray();
           }, 1)
        << QStringLiteral("has 8 elements, expected 7");
    QTest::newRow("an operation that is no array") << batchFrame(14, [&](QCborStreamWriter &w) {
        set(w);
        w.append(10);
    }, 2) << QStringLiteral("expected an array");
    // The list says two and holds one, so the decoder comes to the end of the payload while it
    // looks for the second.
    QTest::newRow("fewer operations than counted") << batchFrame(14, set, 2)
                                                   << QStringLiteral("malformed");
    QTest::newRow("operations not in a list") << frame(cbor([&](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(14);
        set(w); // the set's own array taken for the list: its first element is no operation
        w.endArray();
    })) << QStringLiteral("expected an array");
    // Three elements: the count is wrong before the list is reached.
    QTest::newRow("batch broadcast without who") << frame(cbor([&](QCborStreamWriter &w) {
        w.startArray(3);
        w.append(36);
        w.append(1);
        w.startArray(1);
        setBroadcast(w);
        w.endArray();
        w.endArray();
    })) << QStringLiteral("message type 36 has 3 elements, expected 4");
}

void TestWire::badBatches()
{
    // What a bad batch had handed out before its fault is taken back.
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    wire::FrameDecoder decoder(1 << 20);
    decoder.feed(bytes);
    CollectingSink sink;
    Message m;
    QVERIFY(!decoder.next(m, &sink));
    QVERIFY2(decoder.error().contains(reason), qPrintable(decoder.error()));
    // The sink started empty, so it must be empty again even for rows whose fault comes after a
    // good operation.
    QCOMPARE(sink.ops.size(), std::size_t(0));
}

void TestWire::badVersion3Frames()
{
    // QFETCH reads the table of the test that is running, so this works on the rows of
    // badVersion3Frames_data() as long as both tables name their columns alike.
    badFrames();
}

void TestWire::badFrames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    wire::FrameDecoder decoder(1 << 20);
    decoder.feed(bytes);
    Message m;
    QVERIFY(!decoder.next(m));
    QVERIFY(decoder.failed());
    // Failed for the reason this row is about, not for some other fault in it.
    QVERIFY2(decoder.error().contains(reason), qPrintable(decoder.error()));
    // Failed for good: valid frames after the bad one are not decoded.
    decoder.feed(wire::encodeSimple(MessageType::Ping));
    // After a fault the place where the next frame starts cannot be relied on, so the decoder
    // stays failed.
    QVERIFY(!decoder.next(m));
}

// Only the four header bytes are fed, announcing one byte more than the limit of 1000. The decoder
// must fail on those, and not collect a payload it would refuse anyway.
void TestWire::oversizedFrameFailsBeforeItArrives()
{
    wire::FrameDecoder decoder(1000);
    QByteArray header(4, '\0');
    qToBigEndian(quint32(1001), header.data());
    decoder.feed(header);
    Message m;
    QVERIFY(!decoder.next(m));
    QVERIFY(decoder.failed());
    QVERIFY(decoder.error().contains(QLatin1String("1001")));
}

void TestWire::sharedKeysStayApart()
{
    // Keys and identities are shared from frame to frame; with one slot every
    // new one takes another's place, with two (one pair) the one used less
    // recently goes. Each must still decode as itself: lengths equal,
    // prefixes, the empty key, one coming back after others.
    const QStringList keys = { QStringLiteral("/a/b"), QStringLiteral("/a/c"),
        QStringLiteral("/a/b"), QStringLiteral("/a"), QString(""), QStringLiteral("/a/bc"),
        QStringLiteral("/b/a"), QStringLiteral("/a/b"), QString(""), QStringLiteral("/a/c") };
    // The slots are few enough that keys push each other out, and in the last case more than the
    // different keys.
    for (const int slotCount : { 1, 2, 16 }) {
        wire::FrameDecoder decoder(1 << 20, slotCount);
        QByteArray stream;
        for (qsizetype i = 0; i < keys.size(); ++i) {
            Message set;
            set.type = MessageType::SetBroadcast;
            set.seq = quint64(i + 1);
            set.who = keys[keys.size() - 1 - i]; // identities share the slots
            set.text = keys[i];
            set.value = Value(qint32(i));
            stream += wire::encode(set);
            // The sender has the same text as the key, so the two are looked up one after the
            // other with equal content.
            stream += wire::encodeBatchBroadcast(quint64(i + 1), keys[i], { set, set });
        }
        // All the frames go in at once, so that entries of the shared slots are replaced while
        // later frames are still waiting.
        decoder.feed(stream);
        CollectingSink sink;
        Message out;
        for (qsizetype i = 0; i < keys.size(); ++i) {
            QVERIFY2(decoder.next(out, &sink), qPrintable(decoder.error()));
            QCOMPARE(out.text, keys[i]);
            QCOMPARE(out.who, keys[keys.size() - 1 - i]);
            QCOMPARE(out.value, Value(qint32(i)));
            // Cleared just before the batch is decoded, so the count of two below is this frame's
            // alone.
            sink.ops.clear();
            QVERIFY2(decoder.next(out, &sink), qPrintable(decoder.error()));
            QCOMPARE(out.who, keys[i]);
            QCOMPARE(sink.ops.size(), std::size_t(2));
            for (const Message &op : sink.ops) {
                QCOMPARE(op.text, keys[i]);
                QCOMPARE(op.who, keys[i]);
            }
        }
        QVERIFY(!decoder.next(out, &sink));
        QVERIFY(!decoder.failed());
    }
}

namespace {

// One broadcast of `key`, as the server writes it: alone, or in a batch
// with a second operation on the same key.
QByteArray numberedBroadcast(
    wire::KeyNumbering &numbering, const QString &key, quint64 seq, bool batch)
{
    // The numbering is changed by each call, so frames must be fed in the order in which they were
    // made. A batch uses up two seqs, a single broadcast one.
    Message set = make(MessageType::Set);
    set.text = key;
    set.value = Value(qint32(seq));
    if (!batch)
        return wire::encodeBroadcast(set, seq, QStringLiteral("u1"), &numbering);
    // Each operation is added with its own seq; the sender is given once, when the finished frame
    // is taken.
    wire::BatchBroadcastWriter writer(&numbering);
    writer.add(set, seq);
    Message notify = make(MessageType::Notify);
    notify.text = key;
    // The second operation has the same key, so within one frame the key can be met again after it
    // has been given a number.
    writer.add(notify, seq + 1);
    return writer.take(QStringLiteral("u1"));
}

} // namespace

void TestWire::keyNumbersKeepMembersInStep()
{
    // More keys than numbers, so that numbers are given again in turn, some
    // keys coming back after their number went to another; one beyond what
    // the numbers may hold together; one that the fast path leaves to the
    // general decoder.
    QStringList keys;
    // 700 keys more than there are numbers, so the later ones have to take numbers from the
    // earlier.
    for (int i = 0; i < int(wire::MaxKeyNumbers) + 700; ++i)
        keys << QStringLiteral("/shdictcanvas/u%1/newx").arg(i);
    for (int i = 0; i < 40; ++i)
        keys << QStringLiteral("/shdictcanvas/u%1/newx").arg(i * 97);
    // One byte more than the numbered keys may hold together, so this key has to keep travelling
    // whole, between neighbours that get numbers.
    keys.insert(100, QString(wire::MaxKeyNumberBytes + 1, QLatin1Char('k')));
    keys.insert(200, QStringLiteral("/d\u00e9j\u00e0/vu"));

    // One numbering serves both decoders, since the same bytes go to each member. A decoder that
    // missed a number would read later keys wrongly or fail.
    wire::KeyNumbering numbering;
    // Key numbers are accepted only in frames from a server, which is what the last argument says;
    // badKeyNumbers() shows the refusal for a client's.
    wire::FrameDecoder early(4 << 20, 512, wire::FramesFrom::Server);
    std::unique_ptr<wire::FrameDecoder> late;
    // A replica that finds its keys through the numbers they came by, as a
    // client's does: numbers given again must not lead it to the old key.
    Store replica;
    // Holds by text alone what the replica finds through numbers, so the two can be compared at
    // each step.
    std::map<QString, Value> expected;
    quint64 seq = 1;
    for (qsizetype round = 0; round < 2; ++round) {
        // Two broadcasts of at most two operations each, so 4 seqs are set aside for a key.
        for (qsizetype i = 0; i < keys.size(); ++i, seq += 4) {
            if (round == 1 && i == keys.size() / 2) {
                // A member joins half way: told the numbers so far, then the broadcasts.
                late = std::make_unique<wire::FrameDecoder>(4 << 20, 512, wire::FramesFrom::Server);
                // Nothing is taken out here. The first next() below must give the broadcast that
                // follows, so the decoder learns these numbers without handing out a message for
                // them.
                for (const QByteArray &f : numbering.frames())
                    late->feed(f);
            }
            // Twice, as traffic repeats its keys: a key gets its number the
            // second time it goes out.
            const bool batch = i % 3 == 0;
            QByteArray bytes = numberedBroadcast(numbering, keys[i], seq, batch);
            // A statement of its own, because the order matters: inside one expression the two
            // calls could run either way round, and the numbering would change in the wrong order.
            bytes += numberedBroadcast(numbering, keys[i], seq + 2, batch);
            for (wire::FrameDecoder *decoder : { &early, late.get() }) {
                if (!decoder)
                    continue;
                decoder->feed(bytes);
                for (int time = 0; time < 2; ++time) {
                    Message m;
                    QVERIFY2(decoder->next(m), qPrintable(decoder->error()));
                    // A single broadcast is wrapped in a list of one, so that both kinds go
                    // through the same checks.
                    for (const Message &op : batch ? m.ops : std::vector<Message> { m }) {
                        QCOMPARE(op.text, keys[i]);
                        // The key was checked for both decoders; only the sets seen by the early
                        // one go on to the replica. A second pass over the same sets would find
                        // the keys already stored.
                        if (decoder != &early || op.type != MessageType::SetBroadcast)
                            continue;
                        const bool added
                            = replica.insert_or_assign(op.text, op.value, op.keyNumber).second;
                        // Both must agree on whether the key was new. A number that still led to
                        // its former key would overwrite that entry and report no addition.
                        QCOMPARE(added, expected.insert_or_assign(op.text, op.value).second);
                    }
                }
            }
        }
    }
    // Makes sure the second round did reach the point of joining, or the late decoder would have
    // checked nothing.
    QVERIFY(late);
    // Compared in both size and content, so neither a stray entry nor a wrong value can remain.
    QCOMPARE(replica.size(), expected.size());
    for (const auto &[key, value] : expected)
        QCOMPARE(replica.find(key)->second, value);
    // A key goes whole, then whole with its number, then as the number
    // alone: far fewer bytes than whole. The decoder says which.
    const QString key = QStringLiteral("/shdictcanvas/u9999/oldy");
    QList<QByteArray> forms;
    // The same key three times, with nothing in between that could take its number away.
    for (int time = 0; time < 3; ++time)
        forms << numberedBroadcast(numbering, key, seq + 2 * quint64(time), false);
    QVERIFY(forms[1].size() > forms[0].size());
    // The key has 24 characters, so the third form must be more than 12 bytes shorter than the
    // first.
    QVERIFY(forms[2].size() < forms[0].size() - key.size() / 2);
    QList<qint32> numbers;
    for (const QByteArray &form : forms) {
        early.feed(form);
        Message m;
        QVERIFY2(early.next(m), qPrintable(early.error()));
        numbers << m.keyNumber;
    }
    // -1 says that the key came without a number. The second frame gives it one, and the third,
    // which has no text of the key, must lead to the same.
    QCOMPARE(numbers[0], -1);
    QVERIFY(numbers[1] >= 0);
    QCOMPARE(numbers[2], numbers[1]);
}

void TestWire::keyNumberGivenAgainLeavesItsOldKey()
{
    // The key that held number 0 goes out just before the number is given to
    // another: when it goes out again, it must not go by that number, however
    // recently it was looked up.
    wire::KeyNumbering numbering;
    wire::FrameDecoder decoder(4 << 20, 512, wire::FramesFrom::Server);
    quint64 seq = 1;
    // Makes one frame, feeds it and returns the key as decoded. If decoding fails it returns the
    // error instead, so a failed comparison shows the reason.
    auto arrivesAs = [&](const QString &key) {
        decoder.feed(numberedBroadcast(numbering, key, seq, false));
        seq += 2;
        Message m;
        return decoder.next(m) ? m.text : decoder.error();
    };
    std::vector<QString> keys;
    // Exactly as many keys as numbers: the next key to be numbered has to take one that is in use.
    for (quint32 i = 0; i < wire::MaxKeyNumbers; ++i)
        keys.push_back(QStringLiteral("/shdictcanvas/u%1/newx").arg(i));
    for (const QString &key : keys) {
        QCOMPARE(arrivesAs(key), key);
        // The second time gives the number, so after this loop the numbers are used up and the
        // first key holds 0.
        QCOMPARE(arrivesAs(key), key); // numbered now
    }
    QCOMPARE(arrivesAs(keys[0]), keys[0]);
    const QString newcomer = QStringLiteral("/shdictcanvas/newcomer/newx");
    // Goes whole without taking a number; the second time it displaces the first key.
    QCOMPARE(arrivesAs(newcomer), newcomer);
    QCOMPARE(arrivesAs(newcomer), newcomer); // takes number 0
    // The decoder now reads 0 as the newcomer. If the numbering still wrote 0 for the old key,
    // this would come back as the newcomer's text.
    QCOMPARE(arrivesAs(keys[0]), keys[0]);
    QCOMPARE(arrivesAs(newcomer), newcomer);
}

void TestWire::badKeyNumbers_data()
{
    QTest::addColumn<bool>("fromServer");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // A broadcast set whose key element is written by the caller, so it can be a number, a pair or
    // something malformed. The rest of the frame is good, with an empty value.
    auto setBroadcast = [](const std::function<void(QCborStreamWriter &)> &key) {
        return frame(cbor([&](QCborStreamWriter &w) {
            w.startArray(5);
            w.append(30);
            w.append(1);
            w.append(QStringLiteral("u1"));
            key(w);
            w.startArray(1);
            w.append(0);
            w.endArray();
            w.endArray();
        }));
    };
    auto numbered = [](quint64 number, const QString &key) {
        // Captures by value, because the returned function is called after this one has ended and
        // its arguments are gone.
        return [=](QCborStreamWriter &w) {
            w.startArray(2);
            w.append(number);
            w.append(key);
            w.endArray();
        };
    };
    // Gives a run of keys their numbers at once: the first number, then the keys, each one higher
    // than the last.
    auto keyNumbers = [](quint64 first, const QStringList &keys) {
        return frame(cbor([&](QCborStreamWriter &w) {
            w.startArray(3);
            w.append(9);
            w.append(first);
            w.startArray(keys.size());
            for (const QString &k : keys)
                w.append(k);
            w.endArray();
            w.endArray();
        }));
    };
    QTest::newRow("a number not given")
        << true << setBroadcast([](QCborStreamWriter &w) { w.append(0); })
        << QStringLiteral("key number 0 was not given");
    // A fresh decoder has no numbers yet, so the first to be given has to be 0.
    QTest::newRow("a number out of turn") << true << setBroadcast(numbered(1, QStringLiteral("/k")))
                                          << QStringLiteral("key number 1 cannot be given");
    // The first frame is good and makes 1 the next number; 2 would leave a gap.
    QTest::newRow("a number given, another out of turn")
        << true
        << setBroadcast(numbered(0, QStringLiteral("/k")))
            + setBroadcast(numbered(2, QStringLiteral("/k")))
        << QStringLiteral("key number 2 cannot be given");
    QStringList many;
    // The loop includes its bound, so there is one key too many. The last one would get the number
    // MaxKeyNumbers, the first that is not allowed.
    for (quint32 i = 0; i <= wire::MaxKeyNumbers; ++i)
        many << QStringLiteral("/k%1").arg(i);
    QTest::newRow("more numbers than allowed")
        << true << keyNumbers(0, many)
        << QStringLiteral("key number %1 cannot be given").arg(wire::MaxKeyNumbers);
    // Each of the two fits by itself, but together they are over the limit, so number 0 is taken
    // and number 1 refused.
    const QString half(wire::MaxKeyNumberBytes / 2 + 1, QLatin1Char('k'));
    QTest::newRow("more key bytes than allowed")
        << true << keyNumbers(0, { half, half }) << QStringLiteral("key number 1 cannot be given");
    QTest::newRow("a numbered key of three elements")
        << true << setBroadcast([](QCborStreamWriter &w) {
               w.startArray(3);
               w.append(0);
               w.append(QStringLiteral("/k"));
               w.append(0);
               w.endArray();
           })
        << QStringLiteral("a numbered key is its number and the key");
    // Refused even from a server: numbers stand for keys in broadcasts, while a remove request has
    // to carry its key as text.
    QTest::newRow("a number in a request") << true << frame(cbor([](QCborStreamWriter &w) {
        w.startArray(2);
        w.append(11);
        w.append(0);
        w.endArray();
    })) << QStringLiteral("expected a text string");
    // The same bytes are good from a server; here the decoder is told that they come from a
    // client.
    QTest::newRow("a client numbering a key")
        << false << setBroadcast(numbered(0, QStringLiteral("/k")))
        << QStringLiteral("a key number, which only a server gives");
    QTest::newRow("a client sending key numbers")
        << false << keyNumbers(0, { QStringLiteral("/k") })
        << QStringLiteral("key numbers, which only a server gives");
}

void TestWire::badKeyNumbers()
{
    QFETCH(bool, fromServer);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    wire::FrameDecoder decoder(
        1 << 20, 16, fromServer ? wire::FramesFrom::Server : wire::FramesFrom::Client);
    decoder.feed(bytes);
    Message m;
    // Takes out good frames that come before the fault, as in the row with two. The loop also ends
    // when the decoder is just waiting for more, so failed() has to be asked afterwards.
    while (decoder.next(m)) { }
    QVERIFY(decoder.failed());
    QVERIFY2(decoder.error().contains(reason), qPrintable(decoder.error()));
}

// Runs with a QCoreApplication and no GUI; the moc output for the class above follows it.
QTEST_GUILESS_MAIN(TestWire)
#include "tst_wire.moc"
