// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Wire.h"

#include "Bytes.h"

#include <QCborStreamReader>
#include <QtEndian>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vosk::wire {

namespace {

    // ---- encoding ------------------------------------------------------------

    // Copies `n` UTF-16 units to `out` one byte each, if all of them are
    // ASCII; what it wrote before it met one that is not is garbage then.
    // Keys are ASCII nearly always, and every operation a client sends has
    // one: sixteen units at a time, then eight, then one by one.
    bool narrowAscii(const char16_t *units, qsizetype n, char *out)
    {
        qsizetype i = 0;
#if defined(__SSE2__)
        // A unit of 0x80 or more has one of its upper nine bits set. Masking with 0xff80 leaves
        // zero in each lane that is ASCII, the comparison turns those lanes into ones, and the
        // byte mask is 0xffff exactly when all eight lanes passed.
        const __m128i nonAscii = _mm_set1_epi16(qint16(0xff80));
        const __m128i zero = _mm_setzero_si128();
        auto ascii = [&](__m128i v) {
            return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, nonAscii), zero)) == 0xffff;
        };
        auto load = [&](qsizetype at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + at));
        };
        for (; i + 16 <= n; i += 16) {
            const __m128i low = load(i);
            const __m128i high = load(i + 8);
            // One test covers sixteen units: a bit set in either half survives the OR.
            if (!ascii(_mm_or_si128(low, high)))
                return false;
            // The pack saturates to 0..255, which changes nothing for units known to be under
            // 0x80.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(low, high));
        }
        // At most fifteen units are left, so one step of eight is enough. Its store writes just
        // the low eight bytes and stays within the `n` bytes of `out`.
        if (i + 8 <= n) {
            const __m128i low = load(i);
            if (!ascii(low))
                return false;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(low, zero));
            i += 8;
        }
#endif
        // The last units, up to seven after the steps above, or the whole text without SSE2. For
        // 29 units the split is 16, 8 and 5.
        for (; i < n; ++i) {
            if (units[i] >= 0x80)
                return false;
            out[i] = char(units[i]);
        }
        return true;
    }

    // Declared ahead because appendHead() falls back on it, while its own definition needs
    // writeHead() further down.
    void appendLongHead(QByteArray &out, int major, quint64 arg);

    // The UTF-8 bytes of `s`, which is what numbered keys count against
    // MaxKeyNumberBytes.
    qsizetype utf8Size(const QString &s)
    {
        qsizetype bytes = 0;
        const qsizetype n = s.size();
        const auto *units = reinterpret_cast<const char16_t *>(s.utf16());
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t u = units[i];
            if (u < 0x80) {
                bytes += 1;
            } else if (u < 0x800) {
                bytes += 2;
            } else if (QChar::isHighSurrogate(u) && i + 1 < n
                && QChar::isLowSurrogate(units[i + 1])) {
                // A surrogate pair is two units but one character of four bytes, so the low half
                // is skipped here to keep it from being counted again.
                bytes += 4;
                ++i;
            } else {
                // The rest of the 16-bit range, including a surrogate without its partner. As
                // examples, "é" counts 2 bytes, "€" counts 3.
                bytes += 3;
            }
        }
        return bytes;
    }

    // The head of a CBOR item, on its own. Most (types, small counts and
    // integers, short keys) take a single byte.
    inline void appendHead(QByteArray &out, int major, quint64 arg)
    {
        // The major type sits in the top three bits and the argument in the low five: an array of
        // 3 is 0x83. From 24 on, the low five bits announce bytes that follow instead.
        if (arg < 24)
            appendByte(out, char((major << 5) | int(arg)));
        else
            appendLongHead(out, major, arg);
    }

    // Writes the head of a CBOR item to `bytes` (room for 9) and says how
    // many bytes it took.
    int writeHead(char *bytes, int major, quint64 arg)
    {
        // Each form below is taken only when the shorter ones cannot hold the argument: 500 as an
        // unsigned integer is 0x19 0x01 0xf4. This must stay so, since FastReader refuses an
        // argument written longer than needed and would send such frames to the slower general
        // decoder.
        const char initial = char(major << 5);
        if (arg < 24) {
            bytes[0] = char(initial | char(arg));
            return 1;
        }
        if (arg <= 0xff) {
            bytes[0] = char(initial | 24);
            bytes[1] = char(arg);
            return 2;
        }
        if (arg <= 0xffff) {
            bytes[0] = char(initial | 25);
            qToBigEndian(quint16(arg), bytes + 1);
            return 3;
        }
        if (arg <= 0xffffffffull) {
            bytes[0] = char(initial | 26);
            qToBigEndian(quint32(arg), bytes + 1);
            return 5;
        }
        bytes[0] = char(initial | 27);
        qToBigEndian(arg, bytes + 1);
        return 9;
    }

    void appendLongHead(QByteArray &out, int major, quint64 arg)
    {
        char bytes[9];
        appendBytes(out, bytes, writeHead(bytes, major, arg));
    }

    // Writes the CBOR subset of the protocol straight into the frame: definite
    // lengths, shortest heads, UTF-8 text, single-precision floats.
    class FrameWriter
    {
    public:
        FrameWriter()
        {
            m_frame.reserve(64);
            // Leaves room for the length, which is not known until the payload is written;
            // finish() fills it in.
            m_frame.resize(HeaderBytes);
        }
        // Appends items to `items` instead: no frame, no header.
        explicit FrameWriter(QByteArray &items)
            : m_out(&items)
        {
        }
        // `m_out` normally points at the writer's own `m_frame`. A copied writer would keep
        // appending to the frame of the one it was copied from.
        FrameWriter(const FrameWriter &) = delete;
        FrameWriter &operator=(const FrameWriter &) = delete;

        // The same writer again, so items written through it and through key() or value() land in
        // one stream in call order.
        FrameWriter &cbor() { return *this; }

        void startArray(quint64 length) { head(4, length); }
        // A definite-length array has no end mark. The length given to startArray() must therefore
        // match the items appended after it.
        void endArray() { }
        void append(quint64 v) { head(0, v); }
        // CBOR stores a negative number as -1 - v under major type 1: -5 is stored as 4. Written
        // this way the lowest qint64 does not overflow, as it would with -v.
        void append(qint64 v)
        {
            if (v >= 0)
                head(0, quint64(v));
            else
                head(1, quint64(-1 - v));
        }
        void append(float f)
        {
            char bytes[5];
            // 0xfa announces a single-precision float, whose four bytes follow big-endian. The
            // bits go out unchanged, so -0 and NaN payloads survive.
            bytes[0] = char(0xfa);
            qToBigEndian(std::bit_cast<quint32>(f), bytes + 1);
            appendBytes(*m_out, bytes, sizeof bytes);
        }
        void append(const QString &s)
        {
            // ASCII, the usual case: one byte per unit, written in one pass
            // that also checks them; otherwise that is undone.
            const qsizetype n = s.size();
            // Remembers where the head begins, because a failed ASCII pass spoils the head as well
            // as the text.
            const qsizetype start = m_out->size();
            head(3, quint64(n));
            if (narrowAscii(reinterpret_cast<const char16_t *>(s.utf16()), n, growBy(*m_out, n)))
                return;
            // The head has to go too: it counted UTF-16 units, and UTF-8 needs more bytes for this
            // text. "é" is one unit but two bytes.
            m_out->truncate(start);
            const QByteArray utf8 = s.toUtf8();
            head(3, quint64(utf8.size()));
            m_out->append(utf8);
        }

        void append(const QByteArray &bytes)
        {
            head(2, quint64(bytes.size()));
            m_out->append(bytes);
        }
        // Items encoded elsewhere, as they are.
        void appendEncoded(const QByteArray &items) { m_out->append(items); }

        // A broadcast's key: its number, or whole (with the number it gets now).
        void key(const QString &k, KeyNumbering *numbering)
        {
            bool given = false;
            // A negative number means the key goes out whole, either because there is no numbering
            // at all or because numberFor() has none for this key.
            const qint64 number = numbering ? numbering->numberFor(k, given) : -1;
            if (number < 0) {
                append(k);
                return;
            }
            // The receiver has not seen this number yet, so the pair teaches it: a key first goes
            // out as [5, "a"] and later just as 5. PayloadReader::key() and
            // FrameDecoder::decodeFast() tell the three shapes apart by the major type of the
            // item.
            if (given) {
                startArray(2);
                append(quint64(number));
                append(k);
                return;
            }
            append(quint64(number));
        }

        // A value is [type] or [type, content]. All but a string's are a few
        // bytes, gathered here and appended at once.
        void value(const Value &v)
        {
            const Value::Type type = v.type();
            // A string can have any length and so does not fit the small buffer used for the other
            // types.
            if (type == Value::Type::String) {
                startArray(2);
                append(quint64(type));
                append(v.toString());
                return;
            }
            // Room for the array head and the type, a byte each while the type is under 24, and
            // for the longest head an integer can take.
            char bytes[2 + 9];
            // An empty value is an array of one element, its type alone; the numbers have two. An
            // Int16 of -5 becomes 0x82, the type, then 0x24, which is major type 1 with the
            // argument 4.
            int n = writeHead(bytes, 4, type == Value::Type::Empty ? 1 : 2);
            n += writeHead(bytes + n, 0, quint64(type));
            auto integer = [&](qint64 i) {
                n += i >= 0 ? writeHead(bytes + n, 0, quint64(i))
                            : writeHead(bytes + n, 1, quint64(-1 - i));
            };
            switch (type) {
            case Value::Type::Int16:
                integer(v.toInt16());
                break;
            case Value::Type::Int32:
                integer(v.toInt32());
                break;
            case Value::Type::Float32: // single precision on the wire
                bytes[n++] = char(0xfa);
                qToBigEndian(std::bit_cast<quint32>(v.toFloat()), bytes + n);
                n += 4;
                break;
            default:
                break;
            }
            appendBytes(*m_out, bytes, n);
        }

        // `elements` counts the type written here as well, so a message that carries nothing else
        // has 1.
        void begin(MessageType type, quint64 elements)
        {
            startArray(elements);
            append(quint64(type));
        }

        QByteArray finish()
        {
            // The length counts the payload without the header, big-endian, as
            // FrameDecoder::next() reads it. This works on `m_frame`, so it is for writers that
            // own their frame; code that writes into a buffer of its own patches the length there
            // itself.
            const quint32 length = quint32(m_frame.size() - HeaderBytes);
            qToBigEndian(length, m_frame.data());
            return m_frame;
        }

    private:
        void head(int major, quint64 arg) { appendHead(*m_out, major, arg); }

        QByteArray m_frame;
        QByteArray *m_out = &m_frame;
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
        // Keys may go by the numbers given there (a server's frames).
        void setKeyNumbers(KeyNumbers *numbers) { m_numbers = numbers; }
        KeyNumbers *keyNumbers() const { return m_numbers; }

        // The first reason wins. Callers further out often fail again with a broader one: value()
        // adds "bad 16-bit integer value" after integer() has already said "integer out of range",
        // and the more precise text is kept. Returning false lets a caller fail and return in one
        // statement.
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
            // Callers compare the length with what the message type needs before they read any
            // element, so it has to be known up front.
            if (!m_reader.isLengthKnown())
                return fail(QStringLiteral("arrays must have a definite length"));
            // Read before entering: afterwards the reader stands on the first element instead of
            // the array.
            length = m_reader.length();
            if (!m_reader.enterContainer())
                return fail(QStringLiteral("malformed array"));
            return true;
        }

        bool leaveArray()
        {
            // Elements still waiting mean that the sender put more into the array than its reader
            // took.
            if (m_reader.hasNext())
                return fail(QStringLiteral("unexpected extra elements"));
            // Having no next element is not enough by itself: a reader that stopped on an error is
            // refused as well.
            if (m_reader.lastError() != QCborError::NoError || !m_reader.leaveContainer())
                return fail(QStringLiteral("malformed array"));
            return true;
        }

        bool integer(qint64 min, qint64 max, qint64 &out)
        {
            if (m_reader.isUnsignedInteger()) {
                const quint64 v = m_reader.toUnsignedInteger();
                // The minimum needs no test here, since callers pass zero or less for it. The
                // maximum must not be negative, or the cast would turn it into a huge limit.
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
                // The magnitude fits a qint64 by now, so negating it cannot overflow: 5 gives -5.
                // With a minimum of 0, as for the limits in a welcome, the next test refuses any
                // negative number.
                const qint64 v = -qint64(n);
                if (v < min)
                    return fail(QStringLiteral("integer out of range"));
                out = v;
            } else {
                return fail(QStringLiteral("expected an integer"));
            }
            // Integers are peeked at by the reader, which moves on only when told. Strings differ:
            // reading them to their end moves it by itself.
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
            // The string may belong to a message used before, and the loop below appends.
            out.clear();
            auto chunk = m_reader.readString();
            // A string of definite length arrives as chunks followed by an end status, as does an
            // indefinite one. The loop has to go on until that end, even after one chunk holds the
            // whole text, for the reader to stand on the next item.
            while (chunk.status == QCborStreamReader::Ok) {
                out += chunk.data;
                chunk = m_reader.readString();
            }
            if (chunk.status == QCborStreamReader::Error)
                return fail(QStringLiteral("malformed text string"));
            return true;
        }

        // A broadcast's key or pattern: whole, as a number given before, or
        // whole with the number it stands for from now on.
        bool key(QString &out, qint32 &keyNumber)
        {
            // Reset first, so that a key sent whole does not keep the number of an earlier one.
            keyNumber = -1;
            const bool numbered = m_reader.isUnsignedInteger() || m_reader.isArray();
            if (!numbered)
                return text(out);
            // Without a table, numbers and numbered pairs are refused; a plain text key was
            // already read above.
            if (!m_numbers)
                return fail(QStringLiteral("a key number, which only a server gives"));
            quint64 number = 0;
            if (m_reader.isUnsignedInteger()) {
                if (!unsignedInteger(number))
                    return false;
                // Looking a number up changes nothing in the table. One that was not given before
                // fails the frame, as there is no key to fall back on.
                const QString *known = m_numbers->find(number);
                if (!known)
                    return fail(QStringLiteral("key number %1 was not given").arg(number));
                out = *known;
                keyNumber = qint32(number);
                return true;
            }
            quint64 length = 0;
            if (!enterArray(length))
                return false;
            if (length != 2)
                return fail(QStringLiteral("a numbered key is its number and the key"));
            if (!unsignedInteger(number) || !text(out))
                return false;
            // The size is counted in UTF-8 bytes, just as KeyNumbering::numberFor() counts it on
            // the sending side. Both ends hold their tables to the same byte limit, so a different
            // measure here could refuse a number that the sender was free to give.
            if (!m_numbers->give(number, out, utf8Size(out)))
                return fail(QStringLiteral("key number %1 cannot be given").arg(number));
            keyNumber = qint32(number);
            return leaveArray();
        }

        // A byte string of exactly `size` bytes (chunked ones are accepted).
        bool bytes(qsizetype size, QByteArray &out)
        {
            if (!bytesUpTo(size, out))
                return false;
            // bytesUpTo() has refused anything longer, so what fails here is a string that is too
            // short.
            if (out.size() != size)
                return fail(QStringLiteral("a byte string of %1 bytes, expected %2")
                                .arg(out.size())
                                .arg(size));
            return true;
        }

        // A byte string of any size the frame holds.
        bool bytes(QByteArray &out) { return bytesUpTo(-1, out); }

        // A byte string of at most `limit` bytes (no limit when negative).
        bool bytesUpTo(qsizetype limit, QByteArray &out)
        {
            if (!m_reader.isByteArray())
                return fail(QStringLiteral("expected a byte string"));
            out.clear();
            auto chunk = m_reader.readByteArray();
            while (chunk.status == QCborStreamReader::Ok) {
                out += chunk.data;
                // Tested after each chunk, so that a string sent in many pieces is dropped soon
                // after it passes the limit instead of being gathered whole first.
                if (limit >= 0 && out.size() > limit)
                    return fail(QStringLiteral("a byte string of more than %1 bytes").arg(limit));
                chunk = m_reader.readByteArray();
            }
            if (chunk.status == QCborStreamReader::Error)
                return fail(QStringLiteral("malformed byte string"));
            return true;
        }

        bool retention(Retention &out)
        {
            quint64 v = 0;
            if (!unsignedInteger(v))
                return false;
            // Checked before the cast, and taking Latest as the highest retention: a new one added
            // after it has to be let in here and in decodeFast().
            if (v > quint64(Retention::Latest))
                return fail(QStringLiteral("unknown retention %1").arg(v));
            out = Retention(v);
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
            // The element count is the sole sign of content. Each case has to test it before
            // reading, or the read would run into the end of the array.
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
                // The text given here shows only when the content is missing. When integer()
                // refuses the number, its own reason was first and stays.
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
                // Only the single-precision form is taken: a half or double float has another head
                // and fails, even if its value would fit.
                if (!hasPayload || !m_reader.isFloat())
                    return fail(QStringLiteral("a float value must be single precision"));
                out = Value(m_reader.toFloat());
                // Reading the float leaves the reader on it, so it has to be moved on before the
                // array can be left.
                if (!advance())
                    return false;
                break;
            default:
                return fail(QStringLiteral("unknown value type %1").arg(tag));
            }
            return leaveArray();
        }

        // Compares bytes taken with bytes given. A message can be complete and well formed and
        // still be followed by more data, which the caller refuses.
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
        // Null means that the peer may not use key numbers.
        KeyNumbers *m_numbers = nullptr;
    };

    bool isRequest(MessageType t)
    {
        // Relies on the four requests Set, Remove, RemoveMatching and Notify being numbered in a
        // row. A batch is outside that range, so batches cannot be nested and the recursion from
        // decodeBody() through decodeOp() stays one level deep.
        return t >= MessageType::Set && t <= MessageType::Notify;
    }

    bool isOpBroadcast(MessageType t)
    {
        return t >= MessageType::SetBroadcast && t <= MessageType::NotifyBroadcast;
    }

    // Declared ahead because it and the functions for batches call each other.
    QString decodeBody(PayloadReader &r, quint64 length, Message &m, OpSink &ops);

    // One operation inside a batch (a request) or a batch broadcast (a
    // broadcast without its seq and who, which the caller fills in).
    bool decodeOp(PayloadReader &r, Message &op, bool broadcast, OpSink &ops)
    {
        quint64 length = 0;
        quint64 type = 0;
        if (!r.enterArray(length))
            return false;
        if (length < 1)
            return r.fail(QStringLiteral("an empty operation in a batch"));
        if (!r.unsignedInteger(type))
            return false;
        // The size test comes first, so that the cast and range checks see only numbers a message
        // type can have.
        const bool fits = type <= 255
            && (broadcast ? isOpBroadcast(MessageType(type)) : isRequest(MessageType(type)));
        if (!fits)
            return r.fail(QStringLiteral("message type %1 cannot be inside a %2")
                              .arg(type)
                              .arg(broadcast ? QStringLiteral("batch broadcast")
                                             : QStringLiteral("batch")));
        op.type = MessageType(type);
        // The sink may hand out a message used before, whose old number would otherwise stay
        // beside the new key.
        op.keyNumber = -1;
        if (!broadcast) {
            // A request has the shape of its own frame.
            if (!decodeBody(r, length, op, ops).isEmpty())
                return false;
            return r.leaveArray();
        }
        // The counts include the type: type and key make 2, a value makes 3, and a notification
        // has its value and four arguments on top of type and key, which makes 7. No retention is
        // sent in a broadcast.
        const quint64 wanted = op.type == MessageType::SetBroadcast ? 3
            : op.type == MessageType::NotifyBroadcast                ? 7
                                                                     : 2;
        if (length != wanted)
            return r.fail(QStringLiteral("message type %1 in a batch broadcast has %2 elements, "
                                         "expected %3")
                              .arg(type)
                              .arg(length)
                              .arg(wanted));
        // Only the fields that the type carries are written from here on. A removal leaves the
        // value as the sink handed it out.
        if (!r.key(op.text, op.keyNumber))
            return false;
        if (op.type == MessageType::SetBroadcast || op.type == MessageType::NotifyBroadcast) {
            if (!r.value(op.value))
                return false;
        }
        if (op.type == MessageType::NotifyBroadcast) {
            for (Value &a : op.args) {
                if (!r.value(a))
                    return false;
            }
        }
        return r.leaveArray();
    }

    // The operations of a batch or batch broadcast: at least one.
    bool decodeOps(PayloadReader &r, Message &m, bool broadcast, OpSink &ops)
    {
        quint64 count = 0;
        if (!r.enterArray(count))
            return false;
        if (count == 0)
            return r.fail(QStringLiteral("a batch holds at least one operation"));
        for (quint64 i = 0; i < count; ++i) {
            // Taken one at a time as the operations are read, since `count` is just the sender's
            // claim. The reference is good for this pass of the loop: VectorSink may move its
            // messages when the next one is added.
            Message &op = ops.nextOp();
            if (!decodeOp(r, op, broadcast, ops))
                return false;
            if (broadcast) {
                // The frame states one seq, that of its first operation, and the rest count up
                // from it: with 100 in the frame, three operations get 100, 101 and 102.
                op.seq = m.seq + i;
                op.who = m.who;
            }
        }
        return r.leaveArray();
    }

    QString decodeBody(PayloadReader &r, quint64 length, Message &m, OpSink &ops)
    {
        // Records a reason on a mismatch and returns whether the reader is still good, so that a
        // chain of && stops before it reads the first field.
        auto expect = [&](quint64 n) {
            if (length != n)
                r.fail(QStringLiteral("message type %1 has %2 elements, expected %3")
                           .arg(int(m.type))
                           .arg(length)
                           .arg(n));
            return r.ok();
        };
        auto seqAndWho = [&] { return r.unsignedInteger(m.seq) && r.text(m.who); };
        // Grows as names are read and does not reserve by `n`, which nothing has confirmed yet.
        auto textList = [&](std::vector<QString> &out) {
            quint64 n = 0;
            if (!r.enterArray(n))
                return false;
            for (quint64 i = 0; i < n; ++i) {
                QString item;
                if (!r.text(item))
                    return false;
                out.push_back(std::move(item));
            }
            return r.leaveArray();
        };
        auto notifyValues = [&] {
            return r.value(m.value) && r.value(m.args[0]) && r.value(m.args[1])
                && r.value(m.args[2]) && r.value(m.args[3]);
        };
        const qint64 maxInt = std::numeric_limits<qint64>::max();

        switch (m.type) {
        case MessageType::Hello:
            // Versions before 3 had no epoch and last seq; their hellos must
            // still decode, so that the answer can name the version.
            if (length != 3 && length != 5) {
                r.fail(QStringLiteral("message type 1 has %1 elements, expected 5").arg(length));
                break;
            }
            // The version is read before the element count is judged a second time, because the
            // allowed count depends on it: 3 elements are fine for version 2 and refused for
            // version 3.
            if (!r.integer(0, maxInt, m.version) || !r.text(m.text))
                break;
            if (m.version >= 3 && length != 5) {
                r.fail(QStringLiteral("a hello of version %1 has 5 elements").arg(m.version));
                break;
            }
            (void)(length == 3 || (r.unsignedInteger(m.epoch) && r.unsignedInteger(m.seq)));
            break;
        case MessageType::Welcome:
            // As for the hello: an older server's welcome lacks the last two.
            if (length != 12 && length != 14) {
                r.fail(QStringLiteral("message type 2 has %1 elements, expected 14").arg(length));
                break;
            }
            (void)(r.integer(0, maxInt, m.version) && r.text(m.who)
                && r.unsignedInteger(m.seq) && r.integer(0, maxInt, m.heartbeatIntervalMs)
                && r.integer(0, maxInt, m.heartbeatTimeoutMs)
                && r.integer(0, maxInt, m.maxFrameBytes) && r.integer(0, maxInt, m.maxKeyBytes)
                && r.integer(0, maxInt, m.maxStringValueBytes)
                && r.integer(0, maxInt, m.maxOwnedKeys) && r.integer(0, maxInt, m.maxOwnedBytes)
                && textList(m.names)
                && (length == 12
                    || (r.unsignedInteger(m.epoch) && r.unsignedInteger(m.catchUpFrom))));
            break;
        case MessageType::History:
            (void)(expect(2) && r.bytes(m.bytes));
            break;
        case MessageType::HistoryEnd:
            (void)(expect(2) && r.unsignedInteger(m.seq));
            break;
        case MessageType::SnapshotChunk: {
            // The type adds one to an even number of keys and values, so a good chunk has an odd
            // length. A length of 7 means three pairs.
            if (length % 2 != 1) {
                r.fail(QStringLiteral("a snapshot chunk holds key and value pairs"));
                break;
            }
            const quint64 pairs = (length - 1) / 2;
            // Testing the reader on each pass ends the loop at the first bad pair, whatever count
            // the frame claimed.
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
        case MessageType::Refused:
            (void)(expect(2) && r.text(m.text));
            break;
        case MessageType::Notify:
            (void)(expect(8) && r.text(m.text) && notifyValues() && r.retention(m.retention));
            break;
        // The byte string must have exactly AuthBytes bytes; a shorter or longer one fails the
        // frame here, before any caller compares it.
        case MessageType::Challenge:
        case MessageType::Authenticate:
            (void)(expect(2) && r.bytes(AuthBytes, m.bytes));
            break;
        // Unlike the request, this carries seq and sender ahead of the key, and the key may be a
        // number. That makes 5 elements instead of 3.
        case MessageType::SetBroadcast:
            (void)(expect(5) && seqAndWho() && r.key(m.text, m.keyNumber) && r.value(m.value));
            break;
        case MessageType::RemoveBroadcast:
        case MessageType::RemoveMatchingBroadcast:
            (void)(expect(4) && seqAndWho() && r.key(m.text, m.keyNumber));
            break;
        case MessageType::NotifyBroadcast:
            (void)(expect(9) && seqAndWho() && r.key(m.text, m.keyNumber) && notifyValues());
            break;
        case MessageType::KeyNumbers: {
            // [9, first, [key, ...]]: numbers first, first + 1, ... stand for them.
            quint64 first = 0;
            quint64 count = 0;
            // Tested first: without a table there is nowhere to put the keys, and the same message
            // from a peer that may not number keys is refused.
            if (!r.keyNumbers()) {
                r.fail(QStringLiteral("key numbers, which only a server gives"));
                break;
            }
            if (!expect(3) || !r.unsignedInteger(first) || !r.enterArray(count))
                break;
            // The first number travels in `seq`, which has no other use in this message. encode()
            // reads it back from there.
            m.seq = first;
            for (quint64 i = 0; i < count; ++i) {
                QString key;
                if (!r.text(key))
                    break;
                // The first comparison catches a sum that wraps past the end of quint64. Each key
                // is given as soon as it is read, because give() takes a new number only when it
                // directly follows the ones already in the table.
                if (first + i < first || !r.keyNumbers()->give(first + i, key, utf8Size(key))) {
                    r.fail(QStringLiteral("key number %1 cannot be given").arg(first + i));
                    break;
                }
                m.names.push_back(std::move(key));
            }
            (void)(r.ok() && r.leaveArray());
            break;
        }
        case MessageType::Batch:
            (void)(expect(2) && decodeOps(r, m, false, ops));
            break;
        case MessageType::BatchBroadcast:
            (void)(expect(4) && seqAndWho() && decodeOps(r, m, true, ops));
            break;
        case MessageType::Joined:
            (void)(expect(3) && seqAndWho());
            break;
        case MessageType::Left:
            (void)(expect(4) && seqAndWho() && textList(m.names));
            break;
        default:
            r.fail(QStringLiteral("unknown message type %1").arg(int(m.type)));
        }
        // Empty when the body was good. The array itself is still open: leaving it, which also
        // finds extra elements, is up to the caller, for a whole frame and for an operation in a
        // batch alike.
        return r.error();
    }

    bool isKnownType(quint64 t)
    {
        if (t > 255)
            return false;
        // A new message type has to be listed here as well as in decodeBody(), or
        // decodePayloadInto() turns it away before its body is looked at.
        switch (MessageType(t)) {
        case MessageType::Hello:
        case MessageType::Welcome:
        case MessageType::SnapshotChunk:
        case MessageType::SnapshotEnd:
        case MessageType::Challenge:
        case MessageType::History:
        case MessageType::HistoryEnd:
        case MessageType::KeyNumbers:
        case MessageType::Authenticate:
        case MessageType::Set:
        case MessageType::Remove:
        case MessageType::RemoveMatching:
        case MessageType::Notify:
        case MessageType::Batch:
        case MessageType::Ping:
        case MessageType::Pong:
        case MessageType::Goodbye:
        case MessageType::BatchBroadcast:
        case MessageType::SetBroadcast:
        case MessageType::RemoveBroadcast:
        case MessageType::RemoveMatchingBroadcast:
        case MessageType::NotifyBroadcast:
        case MessageType::Joined:
        case MessageType::Left:
        case MessageType::Error:
        case MessageType::Refused:
            return true;
        }
        return false;
    }

} // namespace

namespace {

    // Hellos and welcomes of versions before 3 are written as they were, so
    // that tests can speak as an older peer and round trips keep them.
    QByteArray helloFrame(qint64 version, const QString &instance, quint64 epoch, quint64 lastSeq)
    {
        // Decides the element count and the fields written below together; they must change as
        // one, since the count goes out first.
        const bool current = version >= 3;
        FrameWriter w;
        w.begin(MessageType::Hello, current ? 5 : 3);
        w.cbor().append(version);
        w.cbor().append(instance);
        if (current) {
            w.cbor().append(epoch);
            w.cbor().append(lastSeq);
        }
        return w.finish();
    }

} // namespace

QByteArray encodeHello(const QString &instance, quint64 epoch, quint64 lastSeq)
{
    return helloFrame(ProtocolVersion, instance, epoch, lastSeq);
}

namespace {

    // `nameItems`, when given, holds `m.names` already encoded, `nameCount` of them.
    QByteArray welcomeFrame(qint64 version, const Message &m, const QByteArray *nameItems = nullptr,
        quint64 nameCount = 0)
    {
        const bool current = version >= 3;
        FrameWriter w;
        // Twelve is the type, ten single fields and the list of names, which counts as one
        // element. Epoch and catchUpFrom make it fourteen.
        w.begin(MessageType::Welcome, current ? 14 : 12);
        w.cbor().append(version);
        w.cbor().append(m.who);
        w.cbor().append(m.seq);
        w.cbor().append(m.heartbeatIntervalMs);
        w.cbor().append(m.heartbeatTimeoutMs);
        w.cbor().append(m.maxFrameBytes);
        w.cbor().append(m.maxKeyBytes);
        w.cbor().append(m.maxStringValueBytes);
        w.cbor().append(m.maxOwnedKeys);
        w.cbor().append(m.maxOwnedBytes);
        if (nameItems) {
            // The items are copied in unseen, so `nameCount` must be the number of names they
            // hold: a wrong count would shift the fields that follow.
            w.cbor().startArray(nameCount);
            w.cbor().appendEncoded(*nameItems);
        } else {
            w.cbor().startArray(m.names.size());
            for (const QString &name : m.names)
                w.cbor().append(name);
        }
        if (current) {
            w.cbor().append(m.epoch);
            w.cbor().append(m.catchUpFrom);
        }
        return w.finish();
    }

} // namespace

QByteArray encodeWelcome(const Message &m)
{
    return welcomeFrame(ProtocolVersion, m);
}

// Spares encoding the names again for each welcome: the caller keeps them as bytes built by
// appendNameItem() and passes how many there are. `welcome.names` is not looked at.
QByteArray encodeWelcome(const Message &welcome, const QByteArray &nameItems, quint64 count)
{
    return welcomeFrame(ProtocolVersion, welcome, &nameItems, count);
}

void appendNameItem(QByteArray &nameItems, const QString &name)
{
    // Appends one bare text item, without header or array head. Calls in a row build the list that
    // encodeWelcome() wraps.
    FrameWriter(nameItems).append(name);
}

void beginSnapshotChunk(QByteArray &frame, quint64 entries)
{
    // Sets the frame back to an empty header. The pair count goes into the array head right away,
    // so it must be known now: exactly `entries` calls of appendSnapshotEntry() have to follow,
    // then finishSnapshotChunk().
    frame.resize(HeaderBytes); // keeps what the buffer has reserved
    FrameWriter(frame).begin(MessageType::SnapshotChunk, 1 + 2 * entries);
}

void appendSnapshotEntry(QByteArray &frame, const QString &key, const Value &value)
{
    // The writer holds nothing but a pointer to the frame, so making one for each entry costs no
    // allocation and the entries simply follow each other.
    FrameWriter w(frame);
    w.append(key);
    w.value(value);
}

void finishSnapshotChunk(QByteArray &frame)
{
    // Fills in the header that beginSnapshotChunk() left open. Entries appended after this would
    // not be counted.
    qToBigEndian(quint32(frame.size() - HeaderBytes), frame.data());
}

QByteArray encodeSnapshotChunk(const std::vector<std::pair<QString, Value>> &entries)
{
    // Gives the same bytes as the three functions above, in a frame of its own, when the entries
    // are already gathered in a vector.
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

namespace {

    // The items of the four operations, in the shape of their request
    // frames, or with `broadcast` in the shape they take inside a batch
    // broadcast: the broadcast's type, no retention.
    MessageType opType(int kind, bool broadcast)
    {
        // The kinds are 0 for set, 1 for remove, 2 for remove matching and 3 for notify. Adding
        // one to the first type of either run works as long as requests and broadcasts are
        // numbered in the same order.
        return MessageType(kind + int(broadcast ? MessageType::SetBroadcast : MessageType::Set));
    }

    // `numbering`: a broadcast's keys go by their numbers there.
    void writeSet(FrameWriter &w, const QString &key, const Value &value, bool broadcast,
        KeyNumbering *numbering = nullptr)
    {
        w.begin(opType(0, broadcast), 3);
        w.key(key, numbering);
        w.value(value);
    }

    void writeKeyOp(FrameWriter &w, int kind, const QString &key, bool broadcast,
        KeyNumbering *numbering = nullptr)
    {
        w.begin(opType(kind, broadcast), 2);
        w.key(key, numbering);
    }

    void writeNotify(FrameWriter &w, const QString &key, const Value &value, const Value (&args)[4],
        Retention retention, bool broadcast, KeyNumbering *numbering = nullptr)
    {
        // Type, key, value and four arguments are 7 elements; a request adds its retention as the
        // eighth.
        w.begin(opType(3, broadcast), broadcast ? 7 : 8);
        w.key(key, numbering);
        w.value(value);
        for (const Value &a : args)
            w.value(a);
        if (!broadcast)
            w.cbor().append(quint64(retention));
    }

    // `m` is a request or a broadcast of one of the four; only its content counts.
    void writeOp(
        FrameWriter &w, const Message &m, bool broadcast, KeyNumbering *numbering = nullptr)
    {
        // Tries the message as a request first. A broadcast's type falls outside 0..3 from Set and
        // is then counted from SetBroadcast, so either form gives the same kind.
        int kind = int(m.type) - int(MessageType::Set);
        if (kind < 0 || kind > 3)
            kind = int(m.type) - int(MessageType::SetBroadcast);
        switch (kind) {
        case 0:
            writeSet(w, m.text, m.value, broadcast, numbering);
            break;
        case 1:
        case 2:
            writeKeyOp(w, kind, m.text, broadcast, numbering);
            break;
        default:
            writeNotify(w, m.text, m.value, m.args, m.retention, broadcast, numbering);
            break;
        }
    }

    // The frame of a batch broadcast whose operation items are `ops`.
    QByteArray batchBroadcastFrame(
        quint64 firstSeq, const QString &who, quint64 count, const QByteArray &ops)
    {
        FrameWriter w;
        w.begin(MessageType::BatchBroadcast, 4);
        w.cbor().append(firstSeq);
        w.cbor().append(who);
        w.cbor().startArray(count);
        // The array head is the last thing written, so the operations can follow as they are.
        // finish() has set a length that covers this head alone, which is why it is written again
        // below with the size of `ops` added.
        QByteArray frame = w.finish();
        const quint32 length = quint32(frame.size() - HeaderBytes + ops.size());
        qToBigEndian(length, frame.data());
        frame.append(ops);
        return frame;
    }

    // A message that carries one text or byte string after its type.
    template<typename Element>
    QByteArray encodeOneElement(MessageType type, const Element &element)
    {
        // The element's type picks the encoding: a QString becomes a text string, a QByteArray a
        // byte string. Passing the wrong one compiles but gives a frame that the decoder refuses.
        FrameWriter w;
        w.begin(type, 2);
        w.cbor().append(element);
        return w.finish();
    }

} // namespace

QByteArray encodeSet(const QString &key, const Value &value)
{
    FrameWriter w;
    writeSet(w, key, value, false);
    return w.finish();
}

QByteArray encodeRemove(const QString &key)
{
    FrameWriter w;
    writeKeyOp(w, 1, key, false);
    return w.finish();
}

QByteArray encodeRemoveMatching(const QString &pattern)
{
    FrameWriter w;
    // The pattern goes out as plain text, as a key does; nothing here looks at what it matches.
    writeKeyOp(w, 2, pattern, false);
    return w.finish();
}

QByteArray encodeNotify(
    const QString &key, const Value &value, const Value (&args)[4], Retention retention)
{
    FrameWriter w;
    writeNotify(w, key, value, args, retention, false);
    return w.finish();
}

void appendSetOp(QByteArray &ops, const QString &key, const Value &value)
{
    // Writes the items without a header, byte for byte the payload that encodeSet() would frame.
    // Operations can thus be gathered first and the header chosen later by requestsHead(), when
    // their number is known.
    FrameWriter w(ops);
    writeSet(w, key, value, false);
}

void appendRemoveOp(QByteArray &ops, const QString &key)
{
    FrameWriter w(ops);
    writeKeyOp(w, 1, key, false);
}

void appendRemoveMatchingOp(QByteArray &ops, const QString &pattern)
{
    FrameWriter w(ops);
    writeKeyOp(w, 2, pattern, false);
}

void appendNotifyOp(QByteArray &ops, const QString &key, const Value &value,
    const Value (&args)[4], Retention retention)
{
    // Keeps the retention, since inside a batch a request has the shape of its own frame.
    FrameWriter w(ops);
    writeNotify(w, key, value, args, retention, false);
}

QByteArray requestsHead(quint64 count, qsizetype bytes)
{
    QByteArray head;
    head.resize(HeaderBytes);
    // A single operation is a complete payload, so it needs a header and nothing else. More of
    // them are wrapped as one batch.
    if (count > 1) {
        // [14, [op, op, ...]]
        appendHead(head, 4, 2);
        appendHead(head, 0, quint64(MessageType::Batch));
        appendHead(head, 4, count);
    }
    // `bytes` is the size of the operations that the caller sends right after this head. Three
    // operations of 60 bytes together get the head bytes 0x82 0x0e 0x83 after the header, and a
    // length of 63.
    qToBigEndian(quint32(head.size() - HeaderBytes + bytes), head.data());
    return head;
}

QByteArray encodeBatch(const std::vector<Message> &ops)
{
    FrameWriter w;
    // An empty vector still makes a frame, but the decoders refuse a batch without operations, so
    // callers need at least one.
    w.begin(MessageType::Batch, 2);
    w.cbor().startArray(ops.size());
    for (const Message &op : ops)
        writeOp(w, op, false);
    return w.finish();
}

QByteArray encodeBatchBroadcast(quint64 firstSeq, const QString &who, const std::vector<Message> &ops)
{
    // The operations are encoded on their own first, because the frame's head, which comes before
    // them, is built by the function shared with BatchBroadcastWriter. Any `seq` or `who` in the
    // operations is ignored: the receiver works them out from `firstSeq` and `who`.
    QByteArray items;
    FrameWriter w(items);
    for (const Message &op : ops)
        writeOp(w, op, true);
    return batchBroadcastFrame(firstSeq, who, ops.size(), items);
}

void BatchBroadcastWriter::add(const Message &request, quint64 seq)
{
    // Only the first seq is kept. The receiver counts up from it, so requests have to be added
    // with seqs that follow each other without a gap.
    if (m_count == 0)
        m_firstSeq = seq;
    ++m_count;
    FrameWriter w(m_ops);
    // Keys take their numbers now, not in take(). A number given here is taught by this batch, so
    // the batch must reach members before any later frame that uses the number alone.
    writeOp(w, request, true, m_numbering);
}

QByteArray BatchBroadcastWriter::take(const QString &who)
{
    // To be called after at least one add(): a batch without operations is refused by the
    // decoders. The sender is named once here, so a batch holds the operations of a single one.
    QByteArray frame = batchBroadcastFrame(m_firstSeq, who, m_count, m_ops);
    m_ops.clear();
    // The zero count makes the next add() take a new first seq.
    m_count = 0;
    return frame;
}

QByteArray encodeHistory(const QByteArray &block)
{
    return encodeOneElement(MessageType::History, block);
}

void encodeHistory(QByteArray &frame, const QByteArray &block)
{
    // The header is set aside first and patched at the end, as for a snapshot chunk. The block
    // must not share this buffer, as its contents are overwritten.
    frame.resize(HeaderBytes); // keeps what the buffer has reserved
    FrameWriter w(frame);
    w.begin(MessageType::History, 2);
    w.append(block);
    qToBigEndian(quint32(frame.size() - HeaderBytes), frame.data());
}

QByteArray encodeHistoryEnd(quint64 lastSeq)
{
    FrameWriter w;
    w.begin(MessageType::HistoryEnd, 2);
    w.cbor().append(lastSeq);
    return w.finish();
}

QByteArray encodeError(const QString &message)
{
    return encodeOneElement(MessageType::Error, message);
}

QByteArray encodeChallenge(const QByteArray &nonce)
{
    return encodeOneElement(MessageType::Challenge, nonce);
}

QByteArray encodeAuthenticate(const QByteArray &mac)
{
    return encodeOneElement(MessageType::Authenticate, mac);
}

QByteArray encodeRefused(const QString &reason)
{
    return encodeOneElement(MessageType::Refused, reason);
}

QByteArray encodeJoined(quint64 seq, const QString &identity)
{
    FrameWriter w;
    w.begin(MessageType::Joined, 3);
    w.cbor().append(seq);
    w.cbor().append(identity);
    return w.finish();
}

QByteArray encodeLeft(quint64 seq, const QString &identity, const std::vector<QString> &keys)
{
    FrameWriter w;
    w.begin(MessageType::Left, 4);
    w.cbor().append(seq);
    w.cbor().append(identity);
    // The keys go out whole, even when broadcasts use numbers: decodeBody() reads this list as
    // plain text.
    w.cbor().startArray(keys.size());
    for (const QString &key : keys)
        w.cbor().append(key);
    return w.finish();
}

QByteArray encodeBroadcast(
    const Message &request, quint64 seq, const QString &who, KeyNumbering *numbering)
{
    FrameWriter w;
    // The counts must match what is appended below the switch. A set has type, seq, who, key and
    // value, which makes 5; a notification adds four arguments for 9, without its retention.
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
        // Other types give an empty array. This returns before key() is reached, so the numbering
        // is left as it was.
        return QByteArray();
    }
    w.cbor().append(seq);
    w.cbor().append(who);
    // This can give the key a number, and then this frame is the one that tells the receivers. If
    // it were dropped, a later frame with the number alone would fail to decode.
    w.key(request.text, numbering);
    if (request.type == MessageType::Set || request.type == MessageType::Notify)
        w.value(request.value);
    if (request.type == MessageType::Notify) {
        for (const Value &a : request.args)
            w.value(a);
    }
    return w.finish();
}

namespace {

    // A new member is told the numbers in frames of about this many bytes.
    constexpr qsizetype KeyNumbersFrameBytes = 64 * 1024;

} // namespace

QByteArray encodeKeyNumbers(quint32 first, const QString *keys, std::size_t count)
{
    FrameWriter w;
    w.begin(MessageType::KeyNumbers, 3);
    w.cbor().append(quint64(first));
    w.cbor().startArray(count);
    // The keys stand in order of their numbers, and just the first number is sent; the receiver
    // counts on from it.
    for (std::size_t i = 0; i < count; ++i)
        w.cbor().append(keys[i]);
    return w.finish();
}

// A key gets a number the second time it comes, so one used just once takes no place. For a new
// key the calls give -1, then number 0 with `given` set, then 0 with `given` false. A caller that
// sees `given` has to send the key along with the number.
qint64 KeyNumbering::numberFor(const QString &key, bool &given)
{
    given = false;
    auto *recent = m_recent.slotFor(key);
    // The small table of recent keys is asked first. names() has to confirm the key, as different
    // keys can share a slot.
    if (recent && recent->names(key))
        return recent->value;
    if (const auto it = m_numbers.constFind(key); it != m_numbers.cend()) {
        m_recent.remember(recent, key, it.value());
        return it.value();
    }
    if (!m_seenOnce.remove(key)) {
        // Bounds what is kept about keys seen once. A key forgotten here merely has to come twice
        // again before it gets a number.
        if (m_seenOnce.size() >= qsizetype(MaxKeyNumbers))
            m_seenOnce.clear();
        m_seenOnce.insert(key);
        return -1;
    }
    const qsizetype bytes = utf8Size(key);
    quint32 number = 0;
    if (m_keys.size() < MaxKeyNumbers && m_bytes + bytes <= MaxKeyNumberBytes) {
        // A new number is the key's position in `m_keys`. KeyNumbers::give() on the other side
        // relies on that: it accepts just the next free position or one already in use.
        number = quint32(m_keys.size());
        m_keys.push_back({ key, bytes });
    } else {
        // All given: the next in turn stands for this key from now on. The
        // members still hold what it stood for, so that counts until then.
        if (m_keys.empty())
            return -1;
        number = m_reuseNext;
        Numbered &old = m_keys[number];
        // The total as it would be after the exchange. It is tested before the number tables
        // change, so giving up here leaves old number and key in force and the turn where it was.
        if (m_bytes - old.bytes + bytes > MaxKeyNumberBytes)
            return -1;
        // Numbers are taken over in a circle, so each one stays for a whole round before its turn
        // comes.
        m_reuseNext = quint32((number + 1) % m_keys.size());
        // The old key has to leave both look-ups before its slot is overwritten: `old` refers to
        // that slot, so its key is gone afterwards, and a look-up left behind would send a number
        // that now means another key.
        m_numbers.remove(old.key);
        m_recent.forgetValue(number);
        m_bytes -= old.bytes;
        old = { key, bytes };
    }
    m_bytes += bytes;
    m_numbers.insert(key, number);
    m_recent.remember(recent, key, number);
    given = true;
    return number;
}

std::vector<QByteArray> KeyNumbering::frames() const
{
    std::vector<QByteArray> frames;
    std::vector<QString> keys;
    std::size_t first = 0;
    qsizetype bytes = 0;
    // Closes one frame and moves `first` on by the keys in it, so the frames cover the numbers
    // from 0 without a gap. They have to be sent in this order, since give() refuses a number that
    // skips ahead.
    auto cut = [&] {
        frames.push_back(encodeKeyNumbers(quint32(first), keys.data(), keys.size()));
        first += keys.size();
        keys.clear();
        bytes = 0;
    };
    for (const Numbered &n : m_keys) {
        // Cuts before the key that would pass the target. A key larger than the target by itself
        // still goes out, alone in its frame, because an empty list is not cut.
        if (!keys.empty() && bytes + n.bytes > KeyNumbersFrameBytes)
            cut();
        keys.push_back(n.key);
        // Three bytes cover the head of a text of up to 65535 bytes. The target is a rough one, so
        // an exact count is not needed.
        bytes += n.bytes + 3;
    }
    if (!keys.empty())
        cut();
    return frames;
}

bool KeyNumbers::give(quint64 number, const QString &key, qsizetype bytes)
{
    // A number replaces one already given or is exactly the next: with three in the table, 0 to 3
    // are taken and 4 is refused. The table can thus be a plain vector without holes.
    if (number > m_keys.size() || number >= MaxKeyNumbers)
        return false;
    // What the replaced key counted; the limit is tested against the total without it, as the
    // sender does.
    const qsizetype before = number < m_keys.size() ? m_keys[std::size_t(number)].bytes : 0;
    if (m_bytes - before + bytes > MaxKeyNumberBytes)
        return false;
    if (number == m_keys.size()) {
        // An entry with a default Numbered marks a number that did not exist before. takeBack()
        // knows it by its negative byte count.
        m_undo.emplace_back(quint32(number), Numbered());
        m_keys.push_back({ key, bytes });
    } else {
        Numbered &n = m_keys[std::size_t(number)];
        // The old key moves into the undo list before the slot is overwritten, so the replacement
        // can be reversed until keep() is called.
        m_undo.emplace_back(quint32(number), std::move(n));
        n = { key, bytes };
    }
    m_bytes += bytes - before;
    return true;
}

void KeyNumbers::takeBack()
{
    // Goes backwards, so that a number replaced twice in one frame ends with the key it had before
    // the frame, and added numbers come off the end of the vector one after another.
    for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it) {
        const quint32 number = it->first;
        // Takes off what stands there now; for a replaced number the old key's bytes are added
        // again below.
        m_bytes -= m_keys[number].bytes;
        if (it->second.bytes < 0) {
            m_keys.pop_back(); // it was the last: they are taken back in reverse
        } else {
            m_bytes += it->second.bytes;
            m_keys[number] = std::move(it->second);
        }
    }
    m_undo.clear();
}

QByteArray encode(const Message &m)
{
    switch (m.type) {
    case MessageType::Hello:
        return helloFrame(m.version, m.text, m.epoch, m.seq); // as received
    case MessageType::Welcome:
        return welcomeFrame(m.version, m); // as received, so that a round trip keeps it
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
        return encodeNotify(m.text, m.value, m.args, m.retention);
    case MessageType::History:
        return encodeHistory(m.bytes);
    case MessageType::HistoryEnd:
        return encodeHistoryEnd(m.seq);
    case MessageType::KeyNumbers:
        // decodeBody() left the first number in `seq`.
        return encodeKeyNumbers(quint32(m.seq), m.names.data(), m.names.size());
    case MessageType::Error:
        return encodeError(m.text);
    case MessageType::Challenge:
        return encodeChallenge(m.bytes);
    case MessageType::Authenticate:
        return encodeAuthenticate(m.bytes);
    case MessageType::Refused:
        return encodeRefused(m.text);
    case MessageType::Joined:
        return encodeJoined(m.seq, m.who);
    case MessageType::Left:
        return encodeLeft(m.seq, m.who, m.names);
    case MessageType::Batch:
        return encodeBatch(m.ops);
    case MessageType::BatchBroadcast:
        return encodeBatchBroadcast(m.seq, m.who, m.ops);
    case MessageType::SetBroadcast:
    case MessageType::RemoveBroadcast:
    case MessageType::RemoveMatchingBroadcast:
    case MessageType::NotifyBroadcast: {
        Message request = m;
        // Moves the type by the distance between the two runs, so SetBroadcast becomes Set and so
        // on, because encodeBroadcast() starts from a request. No numbering is passed, so the key
        // is written whole even if it arrived as a number.
        request.type = MessageType(
            quint8(m.type) - quint8(MessageType::SetBroadcast) + quint8(MessageType::Set));
        return encodeBroadcast(request, m.seq, m.who);
    }
    }
    return QByteArray();
}

qsizetype approximateSize(const QString &key, const Value &value)
{
    // A UTF-16 unit takes at most three bytes in UTF-8, so text is counted at three per unit, and
    // 16 stands for the heads and a number. A key of 10 units with a string of 5 gives 16 + 30 +
    // 15 = 61.
    return 16 + key.size() * 3
        + (value.type() == Value::Type::String ? value.toString().size() * 3 : 0);
}

namespace {

    // Without a sink of the caller's, a batch's operations go into the message.
    class VectorSink final : public OpSink
    {
    public:
        explicit VectorSink(std::vector<Message> &ops)
            : m_ops(ops)
        {
        }
        // The reference holds until the next call, which may move the vector's storage.
        Message &nextOp() override { return m_ops.emplace_back(); }
        void dropLast(std::size_t count) override { m_ops.resize(m_ops.size() - count); }

    private:
        std::vector<Message> &m_ops;
    };

    // Counts what it hands out, so that a frame that fails can take it back.
    class CountingSink final : public OpSink
    {
    public:
        explicit CountingSink(OpSink &inner)
            : m_inner(inner)
        {
        }
        // Takes back on each way out that did not call keep(), so the decoding functions can
        // return at any failure without cleaning up. The inner sink has to outlive this one.
        ~CountingSink() { dropAll(); }
        Message &nextOp() override
        {
            ++m_handed;
            return m_inner.nextOp();
        }
        void dropLast(std::size_t count) override
        {
            m_inner.dropLast(count);
            // Counted down as well, so that what was dropped early is not dropped a second time by
            // the destructor.
            m_handed -= count;
        }
        void expect(std::size_t count) override { m_inner.expect(count); }
        // Keeps what was handed out: the frame was good.
        void keep() { m_handed = 0; }
        void dropAll()
        {
            if (m_handed)
                dropLast(m_handed);
        }

    private:
        OpSink &m_inner;
        std::size_t m_handed = 0;
    };

    QString decodePayloadInto(
        const QByteArray &payload, Message &out, OpSink &sink, KeyNumbers *numbers)
    {
        // Wraps the caller's sink for the length of this call. Each return before keep() gives the
        // operations back, so the caller sees either the whole batch or none of it.
        CountingSink ops(sink);
        PayloadReader r(payload);
        r.setKeyNumbers(numbers);
        quint64 length = 0;
        if (!r.enterArray(length))
            return r.error();
        if (length < 1)
            return QStringLiteral("empty message");
        quint64 type = 0;
        if (!r.unsignedInteger(type))
            return r.error();
        // Tested on the full 64-bit number before it is cast to a message type.
        if (!isKnownType(type))
            return QStringLiteral("unknown message type %1").arg(type);
        out.type = MessageType(type);
        const QString error = decodeBody(r, length, out, ops);
        if (!error.isEmpty())
            return error;
        // Each body checks the element count its type needs, and leaving the array confirms that
        // just those elements were there.
        if (!r.leaveArray())
            return r.error();
        // CBOR allows one item after another, so a good message may be followed by more bytes. A
        // frame holds one message, and anything after it fails.
        if (!r.atEnd())
            return QStringLiteral("trailing bytes after the message");
        ops.keep();
        return QString();
    }

} // namespace

QString decodePayload(const QByteArray &payload, Message &out, OpSink *ops, KeyNumbers *numbers)
{
    // Cleared before the sink is used: with a sink over `out.ops`, clearing later would throw away
    // the decoded operations. The reference a sink holds to that vector stays good through the
    // assignment.
    out = Message();
    if (ops)
        return decodePayloadInto(payload, out, *ops, numbers);
    VectorSink own(out.ops);
    return decodePayloadInto(payload, out, own, numbers);
}

namespace {

    // The top bit of each of eight bytes; a word ANDed with it gives zero when the eight are all
    // ASCII.
    constexpr quint64 HighBits = 0x8080808080808080ull;

    // The last `size` (under eight) bytes of `data` .. `data + size`, as one
    // word with the rest zero; `before` bytes may be read ahead of them.
    // Keys are mostly longer than a word, so their tail is one load of the
    // last eight bytes, shifted, not a copy of a length known only now.
    quint64 tailWord(const uchar *data, qsizetype size, qsizetype before)
    {
        // Has to return early: with a size of 0 the shift below would be by 64 bits, which is
        // undefined.
        if (size == 0)
            return 0;
        if (std::endian::native == std::endian::little && before + size >= 8) {
            quint64 word;
            // With 3 bytes left of 11, this loads bytes 3 to 10. On a little-endian machine the
            // five already handled are the low ones, and the shift by 40 bits drops them, leaving
            // zeros at the top.
            std::memcpy(&word, data + size - 8, 8);
            return word >> (8 * (8 - size));
        }
        quint64 word = 0;
        // Reached when fewer than eight bytes exist in total, where the load above would start
        // before the data. Going from the last byte to the first leaves the first one lowest, as
        // the load does.
        for (qsizetype i = size; i-- > 0;)
            word = (word << 8) | data[i];
        if constexpr (std::endian::native == std::endian::big)
            word = qbswap(word); // as the loads of whole words see bytes
        return word;
    }

    bool isAscii(const uchar *data, qsizetype size)
    {
        quint64 any = 0;
        qsizetype i = 0;
        for (; i + 8 <= size; i += 8) {
            quint64 word;
            std::memcpy(&word, data + i, 8);
            any |= word;
        }
        // `i` bytes have been handled and lie just before the tail, so tailWord() may read over
        // them again.
        any |= tailWord(data + i, size - i, i);
        return (any & HighBits) == 0;
    }

    // The frames that make up the traffic, in the form our encoders write
    // them, decoded straight from the buffer. Anything else, and anything in
    // doubt (non-ASCII text, chunked strings, non-shortest heads, errors), is
    // left to the general decoder, which also gives the reason a frame is bad.
    class FastReader
    {
    public:
        // Reads from the given bytes without copying them, so they must stay in place while it is
        // used. A method that fails may already have moved on; there is no way back, and the
        // caller gives up the frame as a whole.
        FastReader(const uchar *data, qsizetype size)
            : m_p(data)
            , m_end(data + size)
        {
        }

        bool atEnd() const { return m_p == m_end; }
        qsizetype remaining() const { return m_end - m_p; }
        // Looks at the kind of the next item without taking it, -1 at the end. decodeFast() uses
        // it to tell a whole key from a number or a pair.
        int nextMajor() const { return m_p == m_end ? -1 : *m_p >> 5; }

        // Most heads of what arrives are a single byte (small numbers, short
        // keys, the lengths of operations): those are taken here, inline in
        // every caller; the longer forms out of line.
        Q_ALWAYS_INLINE bool head(int &major, quint64 &arg)
        {
            if (m_p == m_end)
                return false;
            const uchar b = *m_p;
            const int info = b & 0x1f;
            if (info < 24) {
                ++m_p;
                major = b >> 5;
                arg = quint64(info);
                return true;
            }
            // One byte more: key numbers past the first few, most seqs' low ends.
            if (info == 24 && m_end - m_p >= 2 && m_p[1] >= 24) {
                major = b >> 5;
                arg = quint64(m_p[1]);
                m_p += 2;
                return true;
            }
            // Also the way for what the quick tests did not take, such as 0x18 0x05: the argument
            // 5 would fit the first byte, so longHead() refuses it.
            return longHead(major, arg);
        }

        Q_NEVER_INLINE bool longHead(int &major, quint64 &arg)
        {
            // The caller has made sure that there is a byte to read.
            const uchar b = *m_p++;
            major = b >> 5;
            const int info = b & 0x1f;
            int bytes = 0;
            quint64 least = 0; // the smallest argument that needs this form
            switch (info) {
            case 24:
                bytes = 1;
                least = 24;
                break;
            case 25:
                bytes = 2;
                least = 0x100;
                break;
            case 26:
                bytes = 4;
                least = 0x10000;
                break;
            case 27:
                bytes = 8;
                least = 0x100000000ull;
                break;
            // The remaining values are reserved ones and the mark of an indefinite length, which
            // the encoders here do not write.
            default:
                return false;
            }
            // Tested before the loop, which reads that many bytes without looking at the end.
            if (m_end - m_p < bytes)
                return false;
            arg = 0;
            for (int i = 0; i < bytes; ++i)
                arg = (arg << 8) | *m_p++;
            // Refuses an argument that a shorter form could hold: 0x19 0x01 0xf4 is 500 and
            // passes, 0x19 0x00 0x05 is 5 and does not.
            return arg >= least;
        }

        Q_ALWAYS_INLINE bool arrayOf(quint64 &length) { return expect(4, length); }
        Q_ALWAYS_INLINE bool unsignedInteger(quint64 &out) { return expect(0, out); }

        bool integer(qint64 min, qint64 max, qint64 &out)
        {
            int major = 0;
            quint64 arg = 0;
            if (!head(major, arg))
                return false;
            if (major == 0) {
                // As in PayloadReader::integer(), callers pass a minimum of zero or less, so a
                // non-negative number is tested against the maximum alone.
                if (arg > quint64(max))
                    return false;
                out = qint64(arg);
                return true;
            }
            // The same limit as in the general decoder, so the two agree on each number: the
            // magnitude there is `arg` + 1 and may be at most the largest qint64.
            if (major != 1 || arg >= quint64(std::numeric_limits<qint64>::max()))
                return false;
            out = -1 - qint64(arg);
            return out >= min;
        }

        // An ASCII text string of definite length, in place.
        bool text(const uchar *&data, qsizetype &size)
        {
            return textBytes(data, size) && isAscii(data, size);
        }
        // A text string of definite length, in place, whatever its bytes:
        // the caller checks that they are ASCII.
        bool textBytes(const uchar *&data, qsizetype &size)
        {
            quint64 length = 0;
            // Compared as unsigned numbers and before the pointer moves, so a huge length fails
            // here and cannot wrap or become negative in the cast below.
            if (!expect(3, length) || length > quint64(m_end - m_p))
                return false;
            // Points into the buffer being read. The caller must copy what it wants to keep, since
            // the buffer is reused for later frames.
            data = m_p;
            size = qsizetype(length);
            m_p += size;
            return true;
        }

        // A byte string of definite length, in place.
        bool byteString(const uchar *&data, qsizetype &size)
        {
            quint64 length = 0;
            if (!expect(2, length) || length > quint64(m_end - m_p))
                return false;
            data = m_p;
            size = qsizetype(length);
            m_p += size;
            return true;
        }

        bool float32(float &out)
        {
            // Other float sizes have another first byte and fail here, as they do in the general
            // decoder.
            if (m_end - m_p < 5 || *m_p != 0xfa)
                return false;
            const quint32 bits = qFromBigEndian<quint32>(m_p + 1);
            m_p += 5;
            out = std::bit_cast<float>(bits);
            return true;
        }

    private:
        Q_ALWAYS_INLINE bool expect(int wanted, quint64 &arg)
        {
            int major = 0;
            return head(major, arg) && major == wanted;
        }

        const uchar *m_p;
        const uchar *m_end;
    };

} // namespace

namespace {

    // A number decoded into the value an operation's message held before,
    // which is mostly a number too: its storage holds nothing to let go of,
    // so the new one is made in place. Assigning a whole Value instead (a
    // temporary, a dispatch on the kinds of both, its destruction) costs
    // several times what decoding the number does, for every value of every
    // operation. A string held before is let go of as usual.
    template<typename Number> void setNumber(Value &v, Number n)
    {
        // A string owns storage that has to be released, which the assignment does. The shortcut
        // below would leak it.
        if (v.type() == Value::Type::String) {
            v = Value(n);
            return;
        }
        // Empty and the numbers are trivially destroyed: reusing their
        // storage for a new Value without destroying them is well defined.
        ::new (static_cast<void *>(&v)) Value(n);
    }

} // namespace

// The slot count is rounded up to a power of two, because internedText() picks a slot with a bit
// mask: 100 becomes 128, and zero or less becomes 1. Key numbers are accepted only from a server.
FrameDecoder::FrameDecoder(qint64 maxFrameBytes, int internSlots, FramesFrom from)
    : m_interned(std::bit_ceil(unsigned(std::max(internSlots, 1))))
    , m_takesKeyNumbers(from == FramesFrom::Server)
    , m_maxFrameBytes(maxFrameBytes)
{
}

namespace {

    // A hash of the bytes of a key, eight at a time: a slot is picked by it for
    // every key and identity that arrives. Not one an attacker cannot collide
    // with, which costs such a peer nothing but its own slots. The same pass
    // tells whether the bytes are ASCII (`ascii`), which a key must be to be
    // decoded here.
    quint32 textHash(const uchar *data, qsizetype size, bool &ascii)
    {
        // Not 0 for no bytes: that is the hash of a slot never filled.
        quint64 h = quint64(size + 1) * 0x9e3779b97f4a7c15ull;
        // Gathers the bits of all bytes, so one test at the end answers for the whole text.
        quint64 any = 0;
        qsizetype i = 0;
        for (; i + 8 <= size; i += 8) {
            quint64 word;
            std::memcpy(&word, data + i, 8);
            any |= word;
            h = (h ^ word) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        if (i < size) {
            const quint64 word = tailWord(data + i, size - i, i);
            any |= word;
            h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
        }
        ascii = (any & HighBits) == 0;
        // A multiplication carries differences upwards only. The shifts bring the high bits down
        // again, where the slot is picked.
        h ^= h >> 29;
        return quint32(h ^ (h >> 32));
    }

} // namespace

namespace {

    // Whether `s` holds exactly these bytes, all of them ASCII.
    bool holdsAscii(const QString &s, const uchar *data, qsizetype size)
    {
        // An empty text is left to internedText().
        if (s.size() != size || size == 0)
            return false;
        // A word of bytes at a time, then Qt's comparison, 16 characters at a time.
        return isAscii(data, size)
            && QStringView(s) == QLatin1StringView(reinterpret_cast<const char *>(data), size);
    }

} // namespace

bool FrameDecoder::internedText(const uchar *data, qsizetype size, QString &out)
{
    bool ascii = false;
    const quint32 hash = textHash(data, size, ascii);
    if (!ascii)
        return false;
    // The hash alone does not prove equality, so length and bytes are compared as well; testing
    // the hash first spares most of those comparisons.
    auto holds = [&](const Interned &s) {
        return s.hash == hash && s.bytes.size() == size
            && (size == 0 || std::memcmp(s.bytes.constData(), data, size_t(size)) == 0);
    };
    // Keeps the raw bytes beside the string, so that later look-ups compare bytes with bytes. The
    // text is known to be ASCII by now, where Latin-1 and UTF-8 agree.
    auto fill = [&](Interned &s) {
        s.hash = hash;
        s.bytes.resize(size);
        if (size)
            std::memcpy(s.bytes.data(), data, size_t(size));
        s.text = QString(QLatin1StringView(reinterpret_cast<const char *>(data), size));
    };
    // Two slots per hash: a writer's few keys share the table without two
    // of them pushing each other out at every turn. A miss replaces the one
    // of the pair used less recently.
    const std::size_t at = (hash ^ (hash >> 15)) & (m_interned.size() - 1);
    Interned *slot = &m_interned[at];
    // A table of one slot has no pairs: the partner computed below would be at index 1, past its
    // end.
    if (m_interned.size() < 2) {
        if (!holds(*slot))
            fill(*slot);
    } else {
        // Clearing and setting the lowest bit gives the pair from either half: 6 and 7 both lead
        // to slots 6 and 7.
        Interned &a = m_interned[at & ~std::size_t(1)];
        Interned &b = m_interned[at | 1];
        if (holds(a)) {
            slot = &a;
        } else if (holds(b)) {
            slot = &b;
        } else {
            // Replaces the one that was not used last. In a new pair neither is marked, so the
            // first is filled first.
            slot = a.recent ? &b : &a;
            fill(*slot);
        }
        // Marks exactly one of the two as used last, after a hit as well as after a fill.
        a.recent = slot == &a;
        b.recent = slot == &b;
    }
    // An operation's fields are usually empty, or already this very string.
    // (A copy moved in: QString's copy assignment is not inline, its move is.)
    if (!out.isSharedWith(slot->text))
        out = QString(slot->text);
    return true;
}

bool FrameDecoder::decodeFast(const uchar *data, qsizetype size, Message &out, OpSink &sink)
{
    FastReader r(data, size);
    // Declared before anything can fail, so that each return of false hands the operations back to
    // the sink before the general decoder asks for them again.
    CountingSink ops(sink);
    quint64 length = 0;
    quint64 type = 0;
    if (!r.arrayOf(length) || !r.unsignedInteger(type))
        return false;
    // Shared by the lambdas below. What they point at is good until the next text is read.
    const uchar *textData = nullptr;
    qsizetype textSize = 0;
    // An operation decoded into a message used before (see OpSink::nextOp)
    // mostly has the key it had then: the same traffic again. It keeps it,
    // without a look-up among the recent keys.
    auto text = [&](QString &s) {
        return r.textBytes(textData, textSize)
            && (holdsAscii(s, textData, textSize) || internedText(textData, textSize, s));
    };
    // A broadcast's key or pattern: whole, or by its number (see KeyNumbers).
    auto key = [&](QString &s, qint32 &keyNumber) {
        keyNumber = -1;
        const int major = r.nextMajor();
        if (major == 3)
            return text(s);
        // Gives up without a reason; the general decoder reads the frame again and states it.
        if (!m_takesKeyNumbers)
            return false;
        quint64 number = 0;
        if (major == 0) {
            // `find` is asked only if the number could be read; an unknown one ends in the same
            // refusal.
            const QString *known = r.unsignedInteger(number) ? m_keyNumbers.find(number) : nullptr;
            if (!known)
                return false;
            if (!s.isSharedWith(*known))
                s = QString(*known);
            keyNumber = qint32(number);
            return true;
        }
        quint64 elements = 0;
        if (!r.arrayOf(elements) || elements != 2 || !r.unsignedInteger(number)
            || !r.text(textData, textSize))
            return false;
        s = QString(QLatin1StringView(reinterpret_cast<const char *>(textData), textSize));
        keyNumber = qint32(number);
        // The text is ASCII, so its size is also its size in UTF-8, which give() wants. If a later
        // part of the frame fails, next() has the table take this number back before the general
        // decoder gives it again.
        return m_keyNumbers.give(number, s, textSize);
    };
    auto value = [&](Value &v) {
        quint64 elements = 0;
        quint64 tag = 0;
        if (!r.arrayOf(elements) || !r.unsignedInteger(tag))
            return false;
        // An empty value with content does not match here, and its type has no case in the switch
        // below, so it is refused.
        if (elements == 1 && tag == quint64(Value::Type::Empty)) {
            if (!v.isEmpty()) // a notification's last argument: mostly empty already
                v = Value();
            return true;
        }
        if (elements != 2)
            return false;
        qint64 n = 0;
        switch (tag) {
        case quint64(Value::Type::String): {
            // Values are not interned: they rarely repeat.
            if (!r.text(textData, textSize))
                return false;
            v = Value(
                QString(QLatin1StringView(reinterpret_cast<const char *>(textData), textSize)));
            return true;
        }
        case quint64(Value::Type::Int16):
            if (!r.integer(
                    std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max(), n))
                return false;
            setNumber(v, qint16(n));
            return true;
        case quint64(Value::Type::Int32):
            if (!r.integer(
                    std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), n))
                return false;
            // The wire type decides the kind of value, not the size of the number: 5 sent as Int32
            // stays Int32.
            setNumber(v, qint32(n));
            return true;
        case quint64(Value::Type::Float32): {
            float f = 0;
            if (!r.float32(f))
                return false;
            setNumber(v, f);
            return true;
        }
        // Unknown types go to the general decoder, which names them in its error.
        default:
            return false;
        }
    };
    auto notifyValuesOf = [&](Message &m) {
        return value(m.value) && value(m.args[0]) && value(m.args[1]) && value(m.args[2])
            && value(m.args[3]);
    };
    auto notifyValues = [&] { return notifyValuesOf(out); };
    // One operation of a batch (a request) or of a batch broadcast.
    auto op = [&](Message &m, bool broadcast) {
        quint64 elements = 0;
        quint64 opType = 0;
        if (!r.arrayOf(elements) || !r.unsignedInteger(opType))
            return false;
        const quint64 first = quint64(broadcast ? MessageType::SetBroadcast : MessageType::Set);
        // Relies on the four operations being numbered in a row after `first`. Other types,
        // batches among them, are refused, as in decodeOp().
        if (opType < first || opType > first + 3)
            return false;
        m.type = MessageType(opType);
        // A message handed out again may still have the number of its earlier key.
        m.keyNumber = -1;
        // A request's key has to be text; numbers are looked at in broadcasts alone.
        auto keyOf = [&](QString &s) { return broadcast ? key(s, m.keyNumber) : text(s); };
        switch (opType - first) {
        case 0:
            return elements == 3 && keyOf(m.text) && value(m.value);
        case 1:
        case 2:
            return elements == 2 && keyOf(m.text);
        default:
            break;
        }
        if (broadcast)
            return elements == 7 && key(m.text, m.keyNumber) && notifyValuesOf(m);
        quint64 retention = 0;
        // The retention is read last and checked before the cast, so that `m.retention` is set to
        // a known one or left alone.
        if (elements != 8 || !text(m.text) || !notifyValuesOf(m) || !r.unsignedInteger(retention)
            || retention > quint64(Retention::Latest))
            return false;
        m.retention = Retention(retention);
        return true;
    };
    auto opList = [&](bool broadcast) {
        quint64 count = 0;
        if (!r.arrayOf(count) || count == 0)
            return false;
        // Every operation takes at least three bytes.
        ops.expect(std::size_t(std::min<quint64>(count, quint64(r.remaining() / 3))));
        // A count larger than the frame can hold just fails at the first operation that is not
        // there.
        for (quint64 i = 0; i < count; ++i) {
            Message &m = ops.nextOp();
            if (!op(m, broadcast))
                return false;
            if (broadcast) {
                // `out.seq` and `out.who` must have been read by now, as the case for a batch
                // broadcast does. The sender's string is shared with each operation, not copied.
                m.seq = out.seq + i;
                if (!m.who.isSharedWith(out.who))
                    m.who = QString(out.who);
            }
        }
        return true;
    };

    // Has to come before the first nextOp(): without a sink of the caller's the operations go into
    // `out.ops`, and clearing later would remove them.
    out = Message();
    out.type = MessageType(type);
    bool ok = false;
    switch (type) {
    case quint64(MessageType::Hello): {
        // This version's; an older one's, without epoch and seq, goes the general way.
        qint64 version = 0;
        ok = length == 5 && r.integer(0, std::numeric_limits<qint64>::max(), version)
            && text(out.text) && r.unsignedInteger(out.epoch) && r.unsignedInteger(out.seq);
        out.version = version;
        break;
    }
    case quint64(MessageType::Ping):
    case quint64(MessageType::Pong):
    case quint64(MessageType::Goodbye):
    // These types have nothing after the type, so the count is the whole check.
    case quint64(MessageType::SnapshotEnd):
        ok = length == 1;
        break;
    case quint64(MessageType::HistoryEnd):
        ok = length == 2 && r.unsignedInteger(out.seq);
        break;
    case quint64(MessageType::Joined):
        ok = length == 3 && r.unsignedInteger(out.seq) && text(out.who);
        break;
    case quint64(MessageType::Left): {
        quint64 count = 0;
        ok = length == 4 && r.unsignedInteger(out.seq) && text(out.who) && r.arrayOf(count);
        // Every name takes at least a byte.
        if (ok && count <= quint64(r.remaining()))
            out.names.reserve(std::size_t(count));
        // Stops at the first name that fails. A count beyond the bytes left reserved nothing above
        // and ends here once the data runs out.
        for (quint64 i = 0; ok && i < count; ++i)
            ok = text(out.names.emplace_back());
        break;
    }
    case quint64(MessageType::Set):
        ok = length == 3 && text(out.text) && value(out.value);
        break;
    case quint64(MessageType::Remove):
        ok = length == 2 && text(out.text);
        break;
    case quint64(MessageType::Notify): {
        quint64 retention = 0;
        ok = length == 8 && text(out.text) && notifyValues() && r.unsignedInteger(retention)
            && retention <= quint64(Retention::Latest);
        // Set even when the checks failed; the message is then cleared and decoded anew.
        out.retention = Retention(retention);
        break;
    }
    case quint64(MessageType::History): {
        const uchar *block = nullptr;
        qsizetype blockSize = 0;
        ok = length == 2 && r.byteString(block, blockSize);
        // Copies the block, because `block` points into the decoder's buffer, whose contents move
        // or go with later data.
        if (ok)
            out.bytes = QByteArray(reinterpret_cast<const char *>(block), blockSize);
        break;
    }
    case quint64(MessageType::SetBroadcast):
        ok = length == 5 && r.unsignedInteger(out.seq) && text(out.who)
            && key(out.text, out.keyNumber) && value(out.value);
        break;
    case quint64(MessageType::RemoveBroadcast):
        ok = length == 4 && r.unsignedInteger(out.seq) && text(out.who)
            && key(out.text, out.keyNumber);
        break;
    case quint64(MessageType::NotifyBroadcast):
        ok = length == 9 && r.unsignedInteger(out.seq) && text(out.who)
            && key(out.text, out.keyNumber) && notifyValues();
        break;
    case quint64(MessageType::Batch):
        ok = length == 2 && opList(false);
        break;
    case quint64(MessageType::BatchBroadcast):
        ok = length == 4 && r.unsignedInteger(out.seq) && text(out.who) && opList(true);
        break;
    // Types without a case, such as Welcome, SnapshotChunk and KeyNumbers, leave `ok` false and
    // are read by the general decoder.
    default:
        break;
    }
    // A frame with bytes left over is not accepted here either, even if its message was good.
    if (!ok || !r.atEnd())
        return false; // the general decoder tries again; `ops` takes back what it got
    ops.keep();
    return true;
}

void FrameDecoder::feed(const char *data, qsizetype size)
{
    // After a failure nothing more is stored: next() would not decode it, and the buffer would
    // only grow.
    if (failed() || size <= 0)
        return;
    if (m_offset == m_buffer.size()) {
        // A small buffer is kept for the next frames (a ping, a goodbye),
        // which then cost no allocation; a large one goes.
        if (m_buffer.capacity() <= 256)
            m_buffer.resize(0);
        else
            m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > 64 * 1024) {
        // Moves the unread rest to the front. Below that threshold the bytes already taken stay,
        // since moving the rest at each call would cost more than the room they use.
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(data, size);
}

// Lets a caller read straight into the buffer. The bytes count as part of the buffer until fed()
// says how many were filled, so fed() has to come before next(), feed() or another space().
char *FrameDecoder::space(qsizetype size)
{
    if (m_offset == m_buffer.size()) {
        // All taken: the buffer starts again in the same storage, unless a
        // large frame grew it.
        if (m_buffer.capacity() > 4 * size)
            m_buffer.clear();
        else
            m_buffer.resize(0);
        m_offset = 0;
    } else if (m_offset > 64 * 1024) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    // Remembered for fed(). It is taken after the clean-up above, which can shorten the buffer.
    m_spaceFrom = m_buffer.size();
    m_buffer.resize(m_spaceFrom + size);
    // Good until the buffer next changes, as growing it can move its storage.
    return m_buffer.data() + m_spaceFrom;
}

void FrameDecoder::fed(qsizetype filled)
{
    // The room that space() added. Clamping to it makes a negative count, as a failed read
    // returns, mean nothing: with room for 4096 and 100 filled, the last 3996 bytes are cut off.
    const qsizetype room = m_buffer.size() - m_spaceFrom;
    // A failed decoder takes nothing more, as feed() does.
    m_buffer.resize(m_spaceFrom + (failed() ? 0 : std::clamp<qsizetype>(filled, 0, room)));
}

// Takes one frame from the buffer, so callers repeat it until it returns false. False means either
// that more bytes are needed or that the decoder has failed, which failed() tells apart. A failure
// is final, since the place where the next frame begins can no longer be relied on.
bool FrameDecoder::next(Message &out, OpSink *ops)
{
    if (failed())
        return false;
    const qsizetype available = m_buffer.size() - m_offset;
    // The offset has not moved, so the next call starts from the same header once more bytes are
    // there.
    if (available < HeaderBytes)
        return false;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_offset);
    if (length == 0) {
        m_error = QStringLiteral("empty frame");
        return false;
    }
    // Decided on the header alone, so an oversized frame is refused before its payload is gathered
    // in memory.
    if (qint64(length) > m_maxFrameBytes) {
        m_error = QStringLiteral("frame of %1 bytes exceeds the limit of %2 bytes")
                      .arg(length)
                      .arg(m_maxFrameBytes);
        return false;
    }
    // With a length of 10 and 9 payload bytes present this waits, and the header is read again
    // next time.
    if (available < HeaderBytes + qsizetype(length))
        return false;
    const char *data = m_buffer.constData() + m_offset + HeaderBytes;
    // Moves on before decoding. `data` stays good, because the buffer itself does not change until
    // feed() or space() is called.
    m_offset += HeaderBytes + length;
    // Refers to `out.ops`, which both decoders clear before they add to it. It is used when the
    // caller has no sink.
    VectorSink own(out.ops);
    OpSink &sink = ops ? *ops : own;
    if (decodeFast(reinterpret_cast<const uchar *>(data), length, out, sink)) {
        // The frame was good, so the numbers it gave stand and can no longer be taken back.
        m_keyNumbers.keep();
        return true;
    }
    // What the fast path gave before it gave up, the general decoder gives again.
    m_keyNumbers.takeBack();
    // fromRawData() makes no copy: the payload is a view of the buffer and is used within this
    // call alone. Passing null for the table makes numbered keys an error from peers that may not
    // send them.
    const QString error = decodePayload(QByteArray::fromRawData(data, length), out, &sink,
        m_takesKeyNumbers ? &m_keyNumbers : nullptr);
    if (!error.isEmpty()) {
        // The fast path gives no reasons, so the text comes from the general decoder. Setting it
        // also stops the decoder for good.
        m_error = QStringLiteral("malformed frame: ") + error;
        return false;
    }
    // Before the next frame is looked at, so that a failure there cannot undo the numbers of this
    // one.
    m_keyNumbers.keep();
    // Numbers for the keys of what follows: nothing to hand on.
    if (out.type == MessageType::KeyNumbers)
        return next(out, ops);
    return true;
}

} // namespace vosk::wire
