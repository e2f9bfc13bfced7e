#include "Wire.h"

#include <QBuffer>
#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QtEndian>
#include <limits>

namespace vosk::wire {

namespace {

    // ---- encoding ------------------------------------------------------------

    class FrameWriter
    {
    public:
        FrameWriter()
            : m_frame(HeaderBytes, '\0')
            , m_buffer(&m_frame)
            , m_writer(&m_buffer)
        {
            // Append mode: the CBOR goes after the room left for the length.
            m_buffer.open(QIODevice::WriteOnly | QIODevice::Append);
        }

        QCborStreamWriter &cbor() { return m_writer; }

        void value(const Value &v)
        {
            switch (v.type()) {
            case Value::Type::Empty:
                m_writer.startArray(1);
                m_writer.append(quint64(Value::Type::Empty));
                break;
            case Value::Type::String:
                m_writer.startArray(2);
                m_writer.append(quint64(Value::Type::String));
                m_writer.append(v.toString());
                break;
            case Value::Type::Int16:
                m_writer.startArray(2);
                m_writer.append(quint64(Value::Type::Int16));
                m_writer.append(qint64(v.toInt16()));
                break;
            case Value::Type::Int32:
                m_writer.startArray(2);
                m_writer.append(quint64(Value::Type::Int32));
                m_writer.append(qint64(v.toInt32()));
                break;
            case Value::Type::Float32:
                m_writer.startArray(2);
                m_writer.append(quint64(Value::Type::Float32));
                m_writer.append(v.toFloat()); // single precision on the wire
                break;
            }
            m_writer.endArray();
        }

        void begin(MessageType type, quint64 elements)
        {
            m_writer.startArray(elements);
            m_writer.append(quint64(type));
        }

        QByteArray finish()
        {
            m_writer.endArray();
            const quint32 length = quint32(m_frame.size() - HeaderBytes);
            qToBigEndian(length, m_frame.data());
            return m_frame;
        }

    private:
        QByteArray m_frame;
        QBuffer m_buffer;
        QCborStreamWriter m_writer;
    };

    // ---- decoding ------------------------------------------------------------

    class PayloadReader
    {
    public:
        explicit PayloadReader(const QByteArray &payload)
            : m_reader(payload)
            , m_size(payload.size())
        {
        }

        QString error() const { return m_error; }
        bool ok() const { return m_error.isEmpty(); }

        bool fail(const QString &why)
        {
            if (m_error.isEmpty())
                m_error = why;
            return false;
        }

        bool enterArray(quint64 &length)
        {
            if (!m_reader.isArray())
                return fail(QStringLiteral("expected an array"));
            if (!m_reader.isLengthKnown())
                return fail(QStringLiteral("arrays must have a definite length"));
            length = m_reader.length();
            if (!m_reader.enterContainer())
                return fail(QStringLiteral("malformed array"));
            return true;
        }

        bool leaveArray()
        {
            if (m_reader.hasNext())
                return fail(QStringLiteral("unexpected extra elements"));
            if (m_reader.lastError() != QCborError::NoError || !m_reader.leaveContainer())
                return fail(QStringLiteral("malformed array"));
            return true;
        }

        bool integer(qint64 min, qint64 max, qint64 &out)
        {
            if (m_reader.isUnsignedInteger()) {
                const quint64 v = m_reader.toUnsignedInteger();
                if (v > quint64(max))
                    return fail(QStringLiteral("integer out of range"));
                out = qint64(v);
            } else if (m_reader.isNegativeInteger()) {
                // The reader hands out the magnitude (-1 reads as 1); one beyond
                // qint64 cannot be in any range we accept.
                // 0 stands for -2^64.
                const quint64 n = quint64(m_reader.toNegativeInteger());
                if (n == 0 || n > quint64(std::numeric_limits<qint64>::max()))
                    return fail(QStringLiteral("integer out of range"));
                const qint64 v = -qint64(n);
                if (v < min)
                    return fail(QStringLiteral("integer out of range"));
                out = v;
            } else {
                return fail(QStringLiteral("expected an integer"));
            }
            return advance();
        }

        bool unsignedInteger(quint64 &out)
        {
            if (!m_reader.isUnsignedInteger())
                return fail(QStringLiteral("expected an unsigned integer"));
            out = m_reader.toUnsignedInteger();
            return advance();
        }

        bool text(QString &out)
        {
            if (!m_reader.isString())
                return fail(QStringLiteral("expected a text string"));
            out.clear();
            auto chunk = m_reader.readString();
            while (chunk.status == QCborStreamReader::Ok) {
                out += chunk.data;
                chunk = m_reader.readString();
            }
            if (chunk.status == QCborStreamReader::Error)
                return fail(QStringLiteral("malformed text string"));
            return true;
        }

        bool value(Value &out)
        {
            quint64 length = 0;
            if (!enterArray(length))
                return false;
            if (length < 1 || length > 2)
                return fail(QStringLiteral("a value is an array of one or two elements"));
            quint64 tag = 0;
            if (!unsignedInteger(tag))
                return false;
            const bool hasPayload = length == 2;
            switch (tag) {
            case quint64(Value::Type::Empty):
                if (hasPayload)
                    return fail(QStringLiteral("an empty value carries nothing"));
                out = Value();
                break;
            case quint64(Value::Type::String): {
                QString s;
                if (!hasPayload || !text(s))
                    return fail(QStringLiteral("a string value needs its text"));
                out = Value(s);
                break;
            }
            case quint64(Value::Type::Int16): {
                qint64 v = 0;
                if (!hasPayload
                    || !integer(
                        std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max(), v))
                    return fail(QStringLiteral("bad 16-bit integer value"));
                out = Value(qint16(v));
                break;
            }
            case quint64(Value::Type::Int32): {
                qint64 v = 0;
                if (!hasPayload
                    || !integer(
                        std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), v))
                    return fail(QStringLiteral("bad 32-bit integer value"));
                out = Value(qint32(v));
                break;
            }
            case quint64(Value::Type::Float32):
                if (!hasPayload || !m_reader.isFloat())
                    return fail(QStringLiteral("a float value must be single precision"));
                out = Value(m_reader.toFloat());
                if (!advance())
                    return false;
                break;
            default:
                return fail(QStringLiteral("unknown value type %1").arg(tag));
            }
            return leaveArray();
        }

        bool atEnd() const { return m_reader.currentOffset() == m_size; }

    private:
        bool advance()
        {
            if (!m_reader.next())
                return fail(QStringLiteral("malformed CBOR"));
            return true;
        }

        QCborStreamReader m_reader;
        qint64 m_size;
        QString m_error;
    };

    QString decodeBody(PayloadReader &r, quint64 length, Message &m)
    {
        auto expect = [&](quint64 n) {
            if (length != n)
                r.fail(QStringLiteral("message type %1 has %2 elements, expected %3")
                           .arg(int(m.type))
                           .arg(length)
                           .arg(n));
            return r.ok();
        };
        auto seqAndWho = [&] { return r.unsignedInteger(m.seq) && r.text(m.who); };
        auto notifyValues = [&] {
            return r.value(m.value) && r.value(m.args[0]) && r.value(m.args[1])
                && r.value(m.args[2]) && r.value(m.args[3]);
        };
        const qint64 maxInt = std::numeric_limits<qint64>::max();

        switch (m.type) {
        case MessageType::Hello:
            (void)(expect(3) && r.integer(0, maxInt, m.version) && r.text(m.text));
            break;
        case MessageType::Welcome:
            (void)(expect(9) && r.integer(0, maxInt, m.version) && r.text(m.who)
                && r.unsignedInteger(m.seq) && r.integer(0, maxInt, m.heartbeatIntervalMs)
                && r.integer(0, maxInt, m.heartbeatTimeoutMs)
                && r.integer(0, maxInt, m.maxFrameBytes) && r.integer(0, maxInt, m.maxKeyBytes)
                && r.integer(0, maxInt, m.maxStringValueBytes));
            break;
        case MessageType::SnapshotChunk: {
            if (length % 2 != 1) {
                r.fail(QStringLiteral("a snapshot chunk holds key and value pairs"));
                break;
            }
            const quint64 pairs = (length - 1) / 2;
            for (quint64 i = 0; i < pairs && r.ok(); ++i) {
                QString key;
                Value value;
                if (r.text(key) && r.value(value))
                    m.entries.emplace_back(std::move(key), std::move(value));
            }
            break;
        }
        case MessageType::SnapshotEnd:
        case MessageType::Ping:
        case MessageType::Pong:
        case MessageType::Goodbye:
            (void)(expect(1));
            break;
        case MessageType::Set:
            (void)(expect(3) && r.text(m.text) && r.value(m.value));
            break;
        case MessageType::Remove:
        case MessageType::RemoveMatching:
        case MessageType::Error:
            (void)(expect(2) && r.text(m.text));
            break;
        case MessageType::Notify:
            (void)(expect(7) && r.text(m.text) && notifyValues());
            break;
        case MessageType::SetBroadcast:
            (void)(expect(5) && seqAndWho() && r.text(m.text) && r.value(m.value));
            break;
        case MessageType::RemoveBroadcast:
        case MessageType::RemoveMatchingBroadcast:
            (void)(expect(4) && seqAndWho() && r.text(m.text));
            break;
        case MessageType::NotifyBroadcast:
            (void)(expect(9) && seqAndWho() && r.text(m.text) && notifyValues());
            break;
        case MessageType::Joined:
        case MessageType::Left:
            (void)(expect(3) && seqAndWho());
            break;
        default:
            r.fail(QStringLiteral("unknown message type %1").arg(int(m.type)));
        }
        return r.error();
    }

    bool isKnownType(quint64 t)
    {
        if (t > 255)
            return false;
        switch (MessageType(t)) {
        case MessageType::Hello:
        case MessageType::Welcome:
        case MessageType::SnapshotChunk:
        case MessageType::SnapshotEnd:
        case MessageType::Set:
        case MessageType::Remove:
        case MessageType::RemoveMatching:
        case MessageType::Notify:
        case MessageType::Ping:
        case MessageType::Pong:
        case MessageType::Goodbye:
        case MessageType::SetBroadcast:
        case MessageType::RemoveBroadcast:
        case MessageType::RemoveMatchingBroadcast:
        case MessageType::NotifyBroadcast:
        case MessageType::Joined:
        case MessageType::Left:
        case MessageType::Error:
            return true;
        }
        return false;
    }

} // namespace

QByteArray encodeHello(const QString &instance)
{
    FrameWriter w;
    w.begin(MessageType::Hello, 3);
    w.cbor().append(qint64(ProtocolVersion));
    w.cbor().append(instance);
    return w.finish();
}

QByteArray encodeWelcome(const QString &identity, quint64 seq, qint64 heartbeatIntervalMs,
    qint64 heartbeatTimeoutMs, qint64 maxFrameBytes, qint64 maxKeyBytes, qint64 maxStringValueBytes)
{
    FrameWriter w;
    w.begin(MessageType::Welcome, 9);
    w.cbor().append(qint64(ProtocolVersion));
    w.cbor().append(identity);
    w.cbor().append(seq);
    w.cbor().append(heartbeatIntervalMs);
    w.cbor().append(heartbeatTimeoutMs);
    w.cbor().append(maxFrameBytes);
    w.cbor().append(maxKeyBytes);
    w.cbor().append(maxStringValueBytes);
    return w.finish();
}

QByteArray encodeSnapshotChunk(const std::vector<std::pair<QString, Value>> &entries)
{
    FrameWriter w;
    w.begin(MessageType::SnapshotChunk, 1 + 2 * entries.size());
    for (const auto &[key, value] : entries) {
        w.cbor().append(key);
        w.value(value);
    }
    return w.finish();
}

QByteArray encodeSimple(MessageType type)
{
    FrameWriter w;
    w.begin(type, 1);
    return w.finish();
}

QByteArray encodeSet(const QString &key, const Value &value)
{
    FrameWriter w;
    w.begin(MessageType::Set, 3);
    w.cbor().append(key);
    w.value(value);
    return w.finish();
}

QByteArray encodeRemove(const QString &key)
{
    FrameWriter w;
    w.begin(MessageType::Remove, 2);
    w.cbor().append(key);
    return w.finish();
}

QByteArray encodeRemoveMatching(const QString &pattern)
{
    FrameWriter w;
    w.begin(MessageType::RemoveMatching, 2);
    w.cbor().append(pattern);
    return w.finish();
}

QByteArray encodeNotify(const QString &key, const Value &value, const Value (&args)[4])
{
    FrameWriter w;
    w.begin(MessageType::Notify, 7);
    w.cbor().append(key);
    w.value(value);
    for (const Value &a : args)
        w.value(a);
    return w.finish();
}

QByteArray encodeError(const QString &message)
{
    FrameWriter w;
    w.begin(MessageType::Error, 2);
    w.cbor().append(message);
    return w.finish();
}

QByteArray encodePeer(MessageType joinedOrLeft, quint64 seq, const QString &identity)
{
    FrameWriter w;
    w.begin(joinedOrLeft, 3);
    w.cbor().append(seq);
    w.cbor().append(identity);
    return w.finish();
}

QByteArray encodeBroadcast(const Message &request, quint64 seq, const QString &who)
{
    FrameWriter w;
    switch (request.type) {
    case MessageType::Set:
        w.begin(MessageType::SetBroadcast, 5);
        break;
    case MessageType::Remove:
        w.begin(MessageType::RemoveBroadcast, 4);
        break;
    case MessageType::RemoveMatching:
        w.begin(MessageType::RemoveMatchingBroadcast, 4);
        break;
    case MessageType::Notify:
        w.begin(MessageType::NotifyBroadcast, 9);
        break;
    default:
        return QByteArray();
    }
    w.cbor().append(seq);
    w.cbor().append(who);
    w.cbor().append(request.text);
    if (request.type == MessageType::Set || request.type == MessageType::Notify)
        w.value(request.value);
    if (request.type == MessageType::Notify) {
        for (const Value &a : request.args)
            w.value(a);
    }
    return w.finish();
}

QByteArray encode(const Message &m)
{
    switch (m.type) {
    case MessageType::Hello: {
        FrameWriter w;
        w.begin(MessageType::Hello, 3);
        w.cbor().append(m.version);
        w.cbor().append(m.text);
        return w.finish();
    }
    case MessageType::Welcome: {
        FrameWriter w;
        w.begin(MessageType::Welcome, 9);
        w.cbor().append(m.version);
        w.cbor().append(m.who);
        w.cbor().append(m.seq);
        w.cbor().append(m.heartbeatIntervalMs);
        w.cbor().append(m.heartbeatTimeoutMs);
        w.cbor().append(m.maxFrameBytes);
        w.cbor().append(m.maxKeyBytes);
        w.cbor().append(m.maxStringValueBytes);
        return w.finish();
    }
    case MessageType::SnapshotChunk:
        return encodeSnapshotChunk(m.entries);
    case MessageType::SnapshotEnd:
    case MessageType::Ping:
    case MessageType::Pong:
    case MessageType::Goodbye:
        return encodeSimple(m.type);
    case MessageType::Set:
        return encodeSet(m.text, m.value);
    case MessageType::Remove:
        return encodeRemove(m.text);
    case MessageType::RemoveMatching:
        return encodeRemoveMatching(m.text);
    case MessageType::Notify:
        return encodeNotify(m.text, m.value, m.args);
    case MessageType::Error:
        return encodeError(m.text);
    case MessageType::Joined:
    case MessageType::Left:
        return encodePeer(m.type, m.seq, m.who);
    case MessageType::SetBroadcast:
    case MessageType::RemoveBroadcast:
    case MessageType::RemoveMatchingBroadcast:
    case MessageType::NotifyBroadcast: {
        Message request = m;
        request.type = MessageType(
            quint8(m.type) - quint8(MessageType::SetBroadcast) + quint8(MessageType::Set));
        return encodeBroadcast(request, m.seq, m.who);
    }
    }
    return QByteArray();
}

qsizetype approximateSize(const QString &key, const Value &value)
{
    return 16 + key.size() * 3
        + (value.type() == Value::Type::String ? value.toString().size() * 3 : 0);
}

QString decodePayload(const QByteArray &payload, Message &out)
{
    out = Message();
    PayloadReader r(payload);
    quint64 length = 0;
    if (!r.enterArray(length))
        return r.error();
    if (length < 1)
        return QStringLiteral("empty message");
    quint64 type = 0;
    if (!r.unsignedInteger(type))
        return r.error();
    if (!isKnownType(type))
        return QStringLiteral("unknown message type %1").arg(type);
    out.type = MessageType(type);
    const QString error = decodeBody(r, length, out);
    if (!error.isEmpty())
        return error;
    if (!r.leaveArray())
        return r.error();
    if (!r.atEnd())
        return QStringLiteral("trailing bytes after the message");
    return QString();
}

void FrameDecoder::feed(const char *data, qsizetype size)
{
    if (failed() || size <= 0)
        return;
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > 64 * 1024) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(data, size);
}

bool FrameDecoder::next(Message &out)
{
    if (failed())
        return false;
    const qsizetype available = m_buffer.size() - m_offset;
    if (available < HeaderBytes)
        return false;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_offset);
    if (length == 0) {
        m_error = QStringLiteral("empty frame");
        return false;
    }
    if (qint64(length) > m_maxFrameBytes) {
        m_error = QStringLiteral("frame of %1 bytes exceeds the limit of %2 bytes")
                      .arg(length)
                      .arg(m_maxFrameBytes);
        return false;
    }
    if (available < HeaderBytes + qsizetype(length))
        return false;
    const QByteArray payload
        = QByteArray::fromRawData(m_buffer.constData() + m_offset + HeaderBytes, length);
    m_offset += HeaderBytes + length;
    const QString error = decodePayload(payload, out);
    if (!error.isEmpty()) {
        m_error = QStringLiteral("malformed frame: ") + error;
        return false;
    }
    return true;
}

} // namespace vosk::wire
