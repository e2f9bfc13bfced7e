// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "RecordCodec.h"

#include "Bytes.h"

#include <QStringDecoder>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace vosk::journal {

namespace {

    // The first byte of every record: what it is, and two bits that spare the
    // usual sequence delta and the usual sender.
    //   bits 0-2  kind code
    //   bit  3    seq is the previous record's + 1 (else a varint delta follows)
    //   bit  4    same sender as the previous record (else its string id follows)
    //   bits 5-7  value tag (set and notify only; zero otherwise)
    enum KindCode : quint8 {
        // Zero, so a definition's first byte is exactly 0x00; the decoder rejects one with flag
        // bits set.
        Define = 0,
        SetCode = 1,
        RemoveCode = 2,
        RemoveMatchingCode = 3,
        // Covers transient and latest notifications; LatestBit in the extended byte tells the two
        // apart.
        NotifyCode = 4,
        NotifyDurableCode = 5,
        JoinedCode = 6,
        LeftCode = 7,
    };
    constexpr quint8 NextSeqBit = 0x08;
    constexpr quint8 SameWhoBit = 0x10;
    constexpr int TagShift = 5;

    enum ValueTag : quint8 {
        EmptyTag = 0,
        StringIdTag = 1, // an interned string
        Int16Tag = 2,
        Int32Tag = 3,
        FloatIntTag = 4, // a float holding an integer, as a zigzag varint
        FloatRawTag = 5, // any other float, 4 bytes little-endian
        StringInlineTag = 6, // a long string, length and UTF-8 bytes
        ExtendedTag = 7, // notify with other arguments or retention: a tag byte follows
    };
    // In the byte after ExtendedTag: bits 0-2 the value's tag, then these.
    constexpr quint8 ArgsFollowBit = 0x08;
    // The notification keeps only its last state (a plain notify code only):
    // rarer than history and transient ones, so it costs the extra byte.
    constexpr quint8 LatestBit = 0x10;

    // Longer string values are rarely repeated; they are not worth an entry.
    constexpr qsizetype MaxInternedValueChars = 64;

    // Moves the sign to bit 0 so that small negative numbers stay short as varints: 0, -1, 1, -2
    // become 0, 1, 2, 3. The right shift of a signed value yields all ones for a negative number,
    // which flips the other bits.
    quint64 zigzag(qint64 v)
    {
        return (quint64(v) << 1) ^ quint64(v >> 63);
    }
    // Undoes zigzag: for 3, the upper bits give 1 and the low bit gives a mask of -1, and 1 ^ -1
    // is -2.
    qint64 unzigzag(quint64 v)
    {
        return qint64(v >> 1) ^ -qint64(v & 1);
    }

    bool floatIsSmallInteger(float f)
    {
        // Infinities and NaN have no integer form, and a fraction would be lost, so both go out as
        // raw bytes.
        if (!std::isfinite(f) || f != std::trunc(f))
            return false;
        if (f == 0.0f && std::signbit(f))
            return false; // -0 must come back as -0
        // The bounds are the 32-bit range that the decoder enforces for this tag. The upper one is
        // exclusive because 2147483648 is itself a float; the largest float below it is
        // 2147483520.
        return f >= -2147483648.0f && f < 2147483648.0f;
    }

    // Entry i is the effect of shifting the eight bits of i through the CRC register, so crc32 can
    // take a whole byte per step.
    std::array<quint32, 256> makeCrcTable()
    {
        std::array<quint32, 256> table {};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return table;
    }

} // namespace

quint32 crc32(const char *data, qsizetype size, quint32 crc)
{
    static const std::array<quint32, 256> table = makeCrcTable();
    // The inversion here cancels the one on return, which is what lets a previous result be passed
    // in to continue. With size 0 the given crc comes back unchanged.
    crc = ~crc;
    const auto *p = reinterpret_cast<const uchar *>(data);
    for (qsizetype i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

    // appendVarint, with the one-byte case (most ids, deltas and small
    // integers) inline: the encoder writes several for every record.
    inline void putVarint(QByteArray &out, quint64 v)
    {
        if (v < 0x80)
            appendByte(out, char(v));
        else
            appendVarint(out, v);
    }

    // Built once and shared, because the encoder compares against it for each notification and
    // building four values every time would be wasteful.
    const NotifyArgs &usualNotifyArgs()
    {
        static const NotifyArgs args = defaultNotifyArgs();
        return args;
    }

} // namespace

void appendVarint(QByteArray &out, quint64 v)
{
    // Ten bytes are enough: 64 bits in groups of seven need at most ten groups.
    char buffer[10];
    int n = 0;
    // Low groups go first, with the top bit marking that more follow. 300 becomes 0xAC 0x02: the
    // low seven bits are 44, plus the mark, and then 300 >> 7 is 2.
    while (v >= 0x80) {
        buffer[n++] = char(quint8(v) | 0x80);
        v >>= 7;
    }
    buffer[n++] = char(v);
    appendBytes(out, buffer, n);
}

bool readVarint(const char *&pos, const char *end, quint64 &v)
{
    v = 0;
    // Works on a copy, so pos moves only when a whole varint was read. The value in v is not
    // meaningful after a failure.
    const char *p = pos;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end)
            return false;
        const quint8 byte = quint8(*p++);
        // Nine bytes have supplied 63 bits, so the tenth may add only bit 63. This also rejects a
        // tenth byte with its continuation bit set.
        if (shift == 63 && byte > 1)
            return false; // more than 64 bits
        v |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            pos = p;
            return true;
        }
    }
    return false;
}

// ---- Encoder ----

void BlockEncoder::reset()
{
    // All of this state belongs to one block. Ids kept from an earlier block would refer to
    // definitions that a decoder starting at this block never sees.
    m_ids.clear();
    m_recentIds.clear();
    m_prevSeq = 0;
    m_prevWho = 0;
    m_prevWhoText.clear();
    m_havePrevWho = false;
}

quint32 BlockEncoder::intern(const QString &s, QByteArray &out)
{
    // The recent-key lookup comes before the hash. A slot counts only if it names this very
    // string, since it may hold another one.
    auto *recent = m_recentIds.slotFor(s);
    if (recent && recent->names(s))
        return recent->value;
    auto it = m_ids.constFind(s);
    if (it != m_ids.constEnd()) {
        m_recentIds.remember(recent, s, *it);
        return *it;
    }
    // Taken before the insert, so ids run 0, 1, 2 in order of definition. The decoder numbers
    // strings by their position in its list, so nothing but a new definition may add to m_ids.
    const quint32 id = quint32(m_ids.size());
    m_ids.insert(s, id);
    m_recentIds.remember(recent, s, id);
    const QByteArray utf8 = s.toUtf8();
    // A definition is the zero byte, the UTF-8 length in bytes and the bytes themselves: "/k" is
    // written as 00 02 2F 6B. It goes straight to out, so interning must not happen halfway
    // through a record.
    appendByte(out, char(Define));
    appendVarint(out, quint64(utf8.size()));
    out.append(utf8);
    return id;
}

quint32 BlockEncoder::idOf(const QString &s)
{
    if (const quint32 *id = m_recentIds.find(s))
        return *id;
    // For an unknown string this would give 0, which is also the id of the block's first string.
    // Callers must therefore have interned s already.
    return m_ids.value(s);
}

quint8 BlockEncoder::valueTag(const Value &v) const
{
    switch (v.type()) {
    case Value::Type::Empty:
        return EmptyTag;
    case Value::Type::String:
        // Counts UTF-16 units, not bytes: a string of 64 is interned and one of 65 is written
        // inline.
        return v.toString().size() <= MaxInternedValueChars ? StringIdTag : StringInlineTag;
    case Value::Type::Int16:
        return Int16Tag;
    case Value::Type::Int32:
        return Int32Tag;
    case Value::Type::Float32:
        return floatIsSmallInteger(v.toFloat()) ? FloatIntTag : FloatRawTag;
    }
    return EmptyTag;
}

// Writes the payload of a value (after its tag). String ids must already be
// defined: the caller interns before it writes the record's first byte.
void BlockEncoder::encodeValue(const Value &v, QByteArray &out, bool withTag)
{
    encodeValue(v, valueTag(v), out, withTag);
}

// Takes the tag from the caller so that encode classifies the record's value once. Without withTag
// only the payload is written, because the tag already sits in the head or in the extended byte;
// notification arguments have no such place and carry their own.
void BlockEncoder::encodeValue(const Value &v, quint8 tag, QByteArray &out, bool withTag)
{
    if (withTag)
        appendByte(out, char(tag));
    switch (tag) {
    case StringIdTag:
        putVarint(out, idOf(v.toString()));
        break;
    case StringInlineTag: {
        const QByteArray utf8 = v.toString().toUtf8();
        appendVarint(out, quint64(utf8.size()));
        out.append(utf8);
        break;
    }
    case Int16Tag:
        putVarint(out, zigzag(v.toInt16()));
        break;
    case Int32Tag:
        putVarint(out, zigzag(v.toInt32()));
        break;
    case FloatIntTag:
        // The cast is exact, since this tag is chosen only for whole numbers in the 32-bit range.
        putVarint(out, zigzag(qint64(v.toFloat())));
        break;
    case FloatRawTag: {
        const float f = v.toFloat();
        quint32 bits;
        // Copying the bits keeps NaN payloads and -0, and the shifts fix the byte order whatever
        // the host uses.
        std::memcpy(&bits, &f, 4);
        const char le[4] = { char(bits), char(bits >> 8), char(bits >> 16), char(bits >> 24) };
        appendBytes(out, le, 4);
        break;
    }
    default:
        break;
    }
}

void BlockEncoder::encode(const Record &r, QByteArray &out)
{
    // Definitions come first, so that the record itself is one run of bytes.
    // Most records are from the sender of the one before: compared, not hashed.
    const quint32 who
        = m_havePrevWho && r.who == m_prevWhoText ? m_prevWho : intern(r.who, out);
    // Stays 0 for joined and left, which write no key.
    quint32 key = 0;
    if (r.kind == RecordKind::Set || r.kind == RecordKind::Remove
        || r.kind == RecordKind::RemoveMatching || r.kind == RecordKind::Notify)
        key = intern(r.key, out);
    const bool defaultArgs = r.kind != RecordKind::Notify || r.args == usualNotifyArgs();
    const bool latest = r.kind == RecordKind::Notify && r.retention == Retention::Latest;
    // Either unusual arguments or latest retention needs the extra byte. History does not, as it
    // has a kind code of its own.
    const bool extended = !defaultArgs || latest;
    auto internValue = [&](const Value &v) {
        if (valueTag(v) == StringIdTag)
            intern(v.toString(), out);
    };
    const bool hasValue = r.kind == RecordKind::Set || r.kind == RecordKind::Notify;
    const quint8 tag = hasValue ? valueTag(r.value) : quint8(EmptyTag);
    if (tag == StringIdTag)
        intern(r.value.toString(), out);
    if (!defaultArgs)
        for (const Value &a : r.args)
            internValue(a);
    // The ids are collected now and written at the end, because interning a removed key may append
    // a definition and that has to precede the head byte.
    std::vector<quint32> removed;
    if (r.kind == RecordKind::Left) {
        removed.reserve(std::size_t(r.removedKeys.size()));
        for (const QString &k : r.removedKeys)
            removed.push_back(intern(k, out));
    }

    quint8 head = 0;
    switch (r.kind) {
    case RecordKind::Set:
        head = SetCode;
        break;
    case RecordKind::Remove:
        head = RemoveCode;
        break;
    case RecordKind::RemoveMatching:
        head = RemoveMatchingCode;
        break;
    case RecordKind::Notify:
        // Latest shares the plain code with transient here; its bit is added after the head.
        head = r.retention == Retention::History ? NotifyDurableCode : NotifyCode;
        break;
    case RecordKind::Joined:
        head = JoinedCode;
        break;
    case RecordKind::Left:
        head = LeftCode;
        break;
    }
    // The previous number starts at 0 in a block, so a first record with seq 1 takes the short
    // form, while one with seq 17 writes a delta of 17.
    const bool nextSeq = r.seq == m_prevSeq + 1;
    if (nextSeq)
        head |= NextSeqBit;
    // The flag is needed because a block's first sender gets id 0, the same as the initial
    // m_prevWho. Without it the first record would claim a predecessor.
    const bool sameWho = m_havePrevWho && who == m_prevWho;
    if (sameWho)
        head |= SameWhoBit;
    if (hasValue)
        head |= quint8((extended ? quint8(ExtendedTag) : tag) << TagShift);
    // Example: the first record of a block sets "/k" to the 32-bit integer 3 with seq 1. After two
    // definitions the head is 0x01 | 0x08 | 0x60 = 0x69, then come sender id 0, key id 1 and
    // zigzag 6. A second set to 4 by the same sender with seq 2 is just 79 01 08.
    appendByte(out, char(head));
    if (!nextSeq)
        putVarint(out, r.seq - m_prevSeq);
    if (!sameWho)
        putVarint(out, who);
    if (r.kind != RecordKind::Joined && r.kind != RecordKind::Left)
        putVarint(out, key);
    if (hasValue) {
        // For a latest notification with a 32-bit integer and default arguments this byte is 0x13:
        // tag 3 plus LatestBit.
        if (extended)
            appendByte(out,
                char(tag | (defaultArgs ? 0 : ArgsFollowBit) | (latest ? LatestBit : 0)));
        encodeValue(r.value, tag, out, false);
        if (!defaultArgs)
            for (const Value &a : r.args)
                encodeValue(a, out, true);
    }
    if (r.kind == RecordKind::Left) {
        appendVarint(out, removed.size());
        for (quint32 id : removed)
            appendVarint(out, id);
    }
    m_prevSeq = r.seq;
    m_prevWho = who;
    // Compares buffers, not text: when both strings already share one buffer there is nothing to
    // assign.
    if (!m_havePrevWho || m_prevWhoText.constData() != r.who.constData())
        m_prevWhoText = r.who;
    m_havePrevWho = true;
}

// ---- Decoder ----

void BlockDecoder::reset()
{
    // The string list must be emptied with the rest, since ids in the next block count from 0
    // again.
    m_strings.clear();
    m_prevSeq = 0;
    m_prevWho.clear();
    m_havePrevWho = false;
    m_error.clear();
}

bool BlockDecoder::fail(const char *why)
{
    m_error = QString::fromLatin1(why);
    return false;
}

bool BlockDecoder::readString(const char *&pos, const char *end, QString &out)
{
    quint64 length = 0;
    if (!readVarint(pos, end, length))
        return fail("truncated string length");
    // Checked before the length is narrowed to qsizetype and before any byte is read, so a huge
    // length cannot reach past end.
    if (length > quint64(end - pos))
        return fail("string longer than the bytes left");
    // Stateless makes a sequence cut off at the end of the string an error instead of something
    // held over for a next call. The conversion runs on assignment to out, so hasError is asked
    // only after it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    out = utf8(QByteArrayView(pos, qsizetype(length)));
    if (utf8.hasError())
        return fail("string is not valid UTF-8");
    pos += length;
    return true;
}

bool BlockDecoder::readId(const char *&pos, const char *end, QString &out)
{
    quint64 id = 0;
    if (!readVarint(pos, end, id))
        return fail("truncated string id");
    // A definition has to come earlier in the block, so an id equal to the list's size is already
    // out of range.
    if (id >= m_strings.size())
        return fail("string id used before its definition");
    out = m_strings[std::size_t(id)];
    return true;
}

bool BlockDecoder::readValue(const char *&pos, const char *end, quint8 tag, Value &out)
{
    quint64 raw = 0;
    switch (tag) {
    case EmptyTag:
        out = Value();
        return true;
    case StringIdTag: {
        QString s;
        if (!readId(pos, end, s))
            return false;
        out = Value(s);
        return true;
    }
    case StringInlineTag: {
        QString s;
        if (!readString(pos, end, s))
            return false;
        out = Value(s);
        return true;
    }
    case Int16Tag:
    case Int32Tag:
    case FloatIntTag: {
        if (!readVarint(pos, end, raw))
            return fail("truncated integer");
        const qint64 v = unzigzag(raw);
        if (tag == Int16Tag) {
            // The varint can carry far more than 16 bits. Raw 65535 gives -32768 and passes; raw
            // 65536 gives 32768 and is refused rather than wrapped.
            if (v < std::numeric_limits<qint16>::min() || v > std::numeric_limits<qint16>::max())
                return fail("16-bit integer out of range");
            out = Value(qint16(v));
        } else {
            // Shared with whole-number floats, whose encoder keeps to the same range.
            if (v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
                return fail("32-bit integer out of range");
            out = tag == Int32Tag ? Value(qint32(v)) : Value(float(v));
        }
        return true;
    }
    case FloatRawTag: {
        if (end - pos < 4)
            return fail("truncated float");
        const auto *p = reinterpret_cast<const uchar *>(pos);
        const quint32 bits
            = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
        float f;
        std::memcpy(&f, &bits, 4);
        pos += 4;
        out = Value(f);
        return true;
    }
    default:
        return fail("unknown value tag");
    }
}

BlockDecoder::Result BlockDecoder::decode(const char *&pos, const char *end, Record &out)
{
    // Parsing advances a local pointer; pos is set only on leaving, to the end of the record or to
    // the start of the bad one.
    const char *p = pos;
    for (;;) {
        // Also reached when the block ends in definitions with no record after them, which is not
        // an error.
        if (p == end) {
            pos = p;
            return Result::End;
        }
        // Set anew on each pass, so a failure after some definitions points at the bad record and
        // not at the first definition.
        const char *recordStart = p;
        const quint8 head = quint8(*p++);
        const quint8 code = head & 0x07;
        const quint8 tag = head >> TagShift;
        // Sets only the position. The reason must already have been stored through fail, directly
        // or by one of the read helpers.
        auto malformed = [&]() {
            pos = recordStart;
            return Result::Malformed;
        };
        if (code == Define) {
            if (head != Define) {
                fail("definition with flags set");
                return malformed();
            }
            QString s;
            if (!readString(p, end, s))
                return malformed();
            // Each id is defined once; a repeated string would make two ids
            // for one key, which no encoder writes.
            m_strings.push_back(std::move(s));
            continue;
        }

        // May wrap to 0 when the previous number is the maximum; the check below rejects that
        // case.
        out.seq = m_prevSeq + 1;
        if (!(head & NextSeqBit)) {
            quint64 delta = 0;
            if (!readVarint(p, end, delta)) {
                fail("truncated sequence delta");
                return malformed();
            }
            // Zero would repeat a number, and the second test keeps the sum within 64 bits without
            // computing it first.
            if (delta == 0 || delta > std::numeric_limits<quint64>::max() - m_prevSeq) {
                fail("sequence number does not increase");
                return malformed();
            }
            out.seq = m_prevSeq + delta;
        } else if (m_prevSeq == std::numeric_limits<quint64>::max()) {
            fail("sequence number overflows");
            return malformed();
        }
        if (head & SameWhoBit) {
            if (!m_havePrevWho) {
                fail("same sender as a record that does not exist");
                return malformed();
            }
            out.who = m_prevWho;
        } else if (!readId(p, end, out.who)) {
            return malformed();
        }

        // The caller may pass the same Record each time, as decodeBlock does, so fields this kind
        // does not use must be cleared of the previous record's values.
        out.retention = Retention::Transient;
        out.key.clear();
        out.value = Value();
        out.args = defaultNotifyArgs();
        out.removedKeys.clear();
        const bool hasValue = code == SetCode || code == NotifyCode || code == NotifyDurableCode;
        // Insists on zero bits, matching what the encoder writes for kinds without a value.
        if (!hasValue && tag != 0) {
            fail("value tag on a record without a value");
            return malformed();
        }
        switch (code) {
        case SetCode:
            out.kind = RecordKind::Set;
            break;
        case RemoveCode:
            out.kind = RecordKind::Remove;
            break;
        case RemoveMatchingCode:
            out.kind = RecordKind::RemoveMatching;
            break;
        case NotifyCode:
        case NotifyDurableCode:
            out.kind = RecordKind::Notify;
            out.retention = code == NotifyDurableCode ? Retention::History : Retention::Transient;
            break;
        case JoinedCode:
            out.kind = RecordKind::Joined;
            break;
        case LeftCode:
            out.kind = RecordKind::Left;
            break;
        }
        if (code != JoinedCode && code != LeftCode && !readId(p, end, out.key))
            return malformed();
        if (hasValue) {
            quint8 valueTag = tag;
            bool argsFollow = false;
            if (tag == ExtendedTag) {
                // The extended form belongs to notifications, so a set with this tag is malformed,
                // as is a head with no byte after it.
                if (out.kind != RecordKind::Notify || p == end) {
                    fail("extended value outside a notification");
                    return malformed();
                }
                const quint8 ext = quint8(*p++);
                // Bits 5 to 7 must be zero, and the inner tag may not be extended again, so there
                // is at most one such byte per record.
                if (ext & ~quint8(0x07 | ArgsFollowBit | LatestBit)
                    || (ext & 0x07) == ExtendedTag) {
                    fail("bad extended value byte");
                    return malformed();
                }
                if (ext & LatestBit) {
                    if (code != NotifyCode) {
                        fail("a notification both of the history and the latest state");
                        return malformed();
                    }
                    out.retention = Retention::Latest;
                }
                valueTag = ext & 0x07;
                argsFollow = ext & ArgsFollowBit;
            }
            if (!readValue(p, end, valueTag, out.value))
                return malformed();
            // Without the bit, args keeps the defaults assigned above.
            if (argsFollow) {
                for (Value &a : out.args) {
                    if (p == end) {
                        fail("truncated notification argument");
                        return malformed();
                    }
                    const quint8 argTag = quint8(*p++);
                    // An argument's tag takes a whole byte, of which only 0 to 6 are valid;
                    // extended is refused here too.
                    if (argTag >= ExtendedTag) {
                        fail("bad notification argument tag");
                        return malformed();
                    }
                    if (!readValue(p, end, argTag, a))
                        return malformed();
                }
            }
        }
        if (code == LeftCode) {
            quint64 count = 0;
            if (!readVarint(p, end, count)) {
                fail("truncated removed-key count");
                return malformed();
            }
            // Bounds the count before the reserve, so a few damaged bytes cannot ask for a huge
            // allocation. With 3 bytes left, a count of 4 is rejected.
            if (count > quint64(end - p)) { // every id takes at least one byte
                fail("more removed keys than bytes left");
                return malformed();
            }
            out.removedKeys.reserve(qsizetype(count));
            for (quint64 i = 0; i < count; ++i) {
                QString k;
                if (!readId(p, end, k))
                    return malformed();
                out.removedKeys.append(k);
            }
        }
        // Updated only once the whole record has been read, so a malformed one leaves the previous
        // sequence number and sender alone. Strings defined before it stay in the list.
        m_prevSeq = out.seq;
        m_prevWho = out.who;
        m_havePrevWho = true;
        pos = p;
        return Result::Record;
    }
}

QByteArray encodeBlock(const std::vector<Record> &records)
{
    // A fresh encoder means the result depends on nothing before it. The records must come in
    // increasing seq order, as encode requires.
    BlockEncoder encoder;
    QByteArray out;
    for (const Record &r : records)
        encoder.encode(r, out);
    return out;
}

bool decodeBlock(const QByteArray &bytes, std::vector<Record> &out, QString *error)
{
    BlockDecoder decoder;
    const char *pos = bytes.constData();
    const char *end = pos + bytes.size();
    Record r;
    for (;;) {
        switch (decoder.decode(pos, end, r)) {
        case BlockDecoder::Result::Record:
            // Records are appended to what out already holds, and those decoded before a malformed
            // one remain there when the function returns false.
            out.push_back(r);
            break;
        case BlockDecoder::Result::End:
            return true;
        case BlockDecoder::Result::Malformed:
            if (error)
                *error = decoder.error();
            return false;
        }
    }
}

} // namespace vosk::journal
