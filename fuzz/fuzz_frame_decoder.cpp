// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Fuzzes the frame decoder: any bytes, fed whole or split anywhere, must
// decode to the same frames without crashing, the decoder's fast path for the
// common frames must agree with the general payload decoder on every frame,
// a batch's operations must come out the same whether they go into the
// message or into a receiver's sink that reuses its elements from frame to
// frame (and a failed frame leave none there), bytes received straight into
// the decoder must decode as bytes fed to it, and every frame it accepts
// must survive encoding and decoding again unchanged. The bytes are read as
// a server's, whose broadcasts may give keys numbers and use them in later
// frames: the general decoder keeps numbers of its own from frame to frame,
// and both decoders must say alike which number each key came by.

#include "Wire.h"

#include <QByteArray>
#include <QtEndian>
#include <QList>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace vosk::wire;

namespace {

struct Outcome
{
    QList<QByteArray> frames; // each accepted message, encoded again
    QList<qint32> keyNumbers; // of each message and its operations, in order
    bool failed = false;

    void add(const Message &m)
    {
        frames << encode(m);
        keyNumbers << m.keyNumber;
        for (const Message &op : m.ops)
            keyNumbers << op.keyNumber;
    }
};

// Takes a batch's operations as a client's delivery queue does: into the
// elements the frames before left behind, whose fields the decoder must
// overwrite (a key it finds there already it keeps).
class Sink final : public OpSink
{
public:
    Message &nextOp() override
    {
        if (m_used == m_pool.size())
            m_pool.emplace_back();
        return m_pool[m_used++];
    }
    void dropLast(std::size_t count) override { m_used -= count; }
    bool empty() const { return m_used == 0; }
    // The operations of the frame just decoded; their elements stay for the next.
    std::vector<Message> take()
    {
        std::vector<Message> ops(m_pool.begin(), m_pool.begin() + std::ptrdiff_t(m_used));
        m_used = 0;
        return ops;
    }

private:
    std::vector<Message> m_pool;
    std::size_t m_used = 0;
};

Outcome decode(const QByteArray &bytes, qsizetype cut, qint64 maxFrameBytes, bool intoSink)
{
    FrameDecoder decoder(maxFrameBytes, 16, FramesFrom::Server);
    Outcome outcome;
    Message m;
    Sink sink;
    auto drain = [&] {
        while (decoder.next(m, intoSink ? &sink : nullptr)) {
            if (intoSink) {
                if (!m.ops.empty())
                    std::abort();
                m.ops = sink.take();
            }
            outcome.add(m);
        }
        if (!sink.empty())
            std::abort(); // a failed frame took back what it had handed out
    };
    decoder.feed(bytes.constData(), cut);
    drain();
    if (intoSink) {
        // The rest as a reader takes it: received straight into the decoder.
        const qsizetype rest = bytes.size() - cut;
        char *space = decoder.space(rest + 16);
        std::memcpy(space, bytes.constData() + cut, size_t(rest));
        decoder.fed(rest);
    } else {
        decoder.feed(bytes.constData() + cut, bytes.size() - cut);
    }
    drain();
    outcome.failed = decoder.failed();
    return outcome;
}

// The same bytes cut into frames by their headers and each payload read by
// the general decoder alone: the reference for the decoder's fast path.
Outcome decodeByReference(const QByteArray &bytes, qint64 maxFrameBytes)
{
    Outcome outcome;
    KeyNumbers numbers;
    qsizetype pos = 0;
    while (bytes.size() - pos >= 4) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + pos);
        if (length == 0 || qint64(length) > maxFrameBytes) {
            outcome.failed = true;
            break;
        }
        if (bytes.size() - pos - 4 < qsizetype(length))
            break;
        Message m;
        const QByteArray payload = QByteArray::fromRawData(bytes.constData() + pos + 4, length);
        if (!decodePayload(payload, m, nullptr, &numbers).isEmpty()) {
            outcome.failed = true;
            break;
        }
        numbers.keep();
        // Numbers are the decoder's to keep, not a message to hand on.
        if (m.type != MessageType::KeyNumbers)
            outcome.add(m);
        pos += 4 + qsizetype(length);
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes choose where to split the rest.
    const qsizetype cutSeed = qsizetype(data[0]) << 8 | data[1];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const qint64 maxFrameBytes = 64 * 1024;

    const Outcome whole = decode(bytes, bytes.size(), maxFrameBytes, false);
    const Outcome split = decode(
        bytes, bytes.isEmpty() ? 0 : cutSeed % (bytes.size() + 1), maxFrameBytes, true);
    if (whole.frames != split.frames || whole.keyNumbers != split.keyNumbers
        || whole.failed != split.failed)
        std::abort();
    const Outcome reference = decodeByReference(bytes, maxFrameBytes);
    if (whole.frames != reference.frames || whole.keyNumbers != reference.keyNumbers
        || whole.failed != reference.failed)
        std::abort();

    for (const QByteArray &frame : whole.frames) {
        FrameDecoder again(maxFrameBytes * 2, 16, FramesFrom::Server);
        again.feed(frame);
        Message m;
        if (!again.next(m) || encode(m) != frame)
            std::abort();
    }
    return 0;
}
