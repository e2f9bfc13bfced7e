// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "FileJournalStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vosk::journal {

namespace {

    // File layout (little-endian):
    //   header: "VJNL", u16 format version, u16 flags (0), u32 name length,
    //           the instance name in UTF-8, u32 CRC-32 of all that
    //   frames: u32 payload length, u32 CRC-32 of the payload, payload;
    //           payload: one byte (1: a block starts here, 0: the block goes
    //           on), then whole encoded records
    constexpr char Magic[4] = { 'V', 'J', 'N', 'L' };
    constexpr quint16 FormatVersion = 2;
    constexpr qint64 FrameHeaderBytes = 8;
    // No frame is written larger; a length beyond it is damage.
    constexpr quint32 MaxFramePayload = 4 * 1024 * 1024;
    // A write of many queued batches is cut into frames of about this size.
    constexpr qsizetype FrameTarget = 256 * 1024;
    constexpr int MaxEncodedNameChars = 180;
    constexpr quint8 SeqMarkFlag = 2;

    QString errnoText()
    {
        return QString::fromLocal8Bit(std::strerror(errno));
    }

    void putU32(char *p, quint32 v)
    {
        p[0] = char(v);
        p[1] = char(v >> 8);
        p[2] = char(v >> 16);
        p[3] = char(v >> 24);
    }
    // Goes through uchar because plain char may be signed: a byte of 0xFF would otherwise widen to
    // 0xFFFFFFFF and set the bits of the other three bytes.
    quint32 getU32(const char *p)
    {
        const auto *u = reinterpret_cast<const uchar *>(p);
        return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
    }

    QByteArray seqMarkFrame(quint64 seq)
    {
        QByteArray payload(1, char(SeqMarkFlag));
        appendVarint(payload, seq);
        QByteArray frame(FrameHeaderBytes, '\0');
        putU32(frame.data(), quint32(payload.size()));
        putU32(frame.data() + 4, crc32(payload.constData(), payload.size()));
        return frame + payload;
    }

    // write() may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from where it stopped. It writes at the descriptor's own position, which the store therefore
    // keeps at the end of the last whole frame. On false, part of the data may already be in the
    // file.
    bool writeAll(int fd, const char *data, qint64 size)
    {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size_t(size));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }

    // Returns fewer bytes than asked only at the end of the file, and -1 on an error. pread()
    // leaves the descriptor's position alone, so reading through m_fd does not move the place
    // where writeAll() goes on.
    qint64 preadSome(int fd, char *data, qint64 size, qint64 offset)
    {
        qint64 done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd, data + done, size_t(size - done), off_t(offset + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (n == 0)
                break;
            done += n;
        }
        return done;
    }

    // A rename changes the directory, so the file's own fsync is not enough to make it last
    // through a power loss. The callers go on when this fails; the file's contents are synced by
    // then.
    bool syncDirectory(const QString &directory)
    {
        const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    }

    // Format 1 had no epoch; a file of it is rewritten in format 2 at open.
    constexpr int EpochSince = 2;

    // Twelve fixed bytes, the name, 8 bytes of epoch and 4 of CRC: 26 in all for a name of 2
    // bytes, with the CRC over the first 22. The length depends on the name alone, which is why a
    // compaction can leave m_headerBytes as it is.
    QByteArray makeHeader(const QString &instance, quint64 epoch)
    {
        const QByteArray name = instance.toUtf8();
        QByteArray h(12, '\0');
        std::memcpy(h.data(), Magic, 4);
        h[4] = char(FormatVersion & 0xFF);
        h[5] = char(FormatVersion >> 8);
        putU32(h.data() + 8, quint32(name.size()));
        h.append(name);
        char e[8];
        putU32(e, quint32(epoch));
        putU32(e + 4, quint32(epoch >> 32));
        h.append(e, 8);
        char crc[4];
        putU32(crc, crc32(h.constData(), h.size()));
        h.append(crc, 4);
        return h;
    }

    enum class HeaderState { Good, Damaged, Newer };

    struct Header
    {
        QString name;
        qint64 bytes = 0;
        int version = 0;
        quint64 epoch = 0; // 0: the file has none (format 1)
    };

    // Fills `header` only as far as it gets. The version is set for Newer, since the messages name
    // it; name, epoch and bytes are meant to be used only with Good.
    HeaderState readHeader(int fd, qint64 fileSize, Header &header)
    {
        char fixed[12];
        if (fileSize < 16 || preadSome(fd, fixed, 12, 0) != 12 || std::memcmp(fixed, Magic, 4) != 0)
            return HeaderState::Damaged;
        header.version = quint8(fixed[4]) | quint8(fixed[5]) << 8;
        // Tested before the flags, the name and the CRC, whose layout a later format may change.
        // Answering Damaged here would make load() move a newer program's journal aside.
        if (header.version > FormatVersion)
            return HeaderState::Newer;
        if (header.version == 0 || fixed[6] != 0 || fixed[7] != 0)
            return HeaderState::Damaged;
        const quint32 nameBytes = getU32(fixed + 8);
        const qint64 epochBytes = header.version >= EpochSince ? 8 : 0;
        // The CRC has not been checked yet, so the length is bounded before memory is taken for
        // it. In format 2 a name of 2 bytes needs a file of at least 16 + 2 + 8 = 26 bytes.
        if (nameBytes > 64 * 1024 || 16 + qint64(nameBytes) + epochBytes > fileSize)
            return HeaderState::Damaged;
        QByteArray h(12 + qsizetype(nameBytes) + epochBytes + 4, '\0');
        if (preadSome(fd, h.data(), h.size(), 0) != h.size())
            return HeaderState::Damaged;
        if (crc32(h.constData(), h.size() - 4) != getU32(h.constData() + h.size() - 4))
            return HeaderState::Damaged;
        header.name = QString::fromUtf8(h.constData() + 12, qsizetype(nameBytes));
        if (epochBytes) {
            const char *e = h.constData() + 12 + nameBytes;
            header.epoch = quint64(getU32(e)) | quint64(getU32(e + 4)) << 32;
            if (header.epoch == 0 || header.epoch > MaxEpoch)
                return HeaderState::Damaged;
        }
        header.bytes = h.size();
        return HeaderState::Good;
    }

    // Reads the frames of a journal file in order from `begin` up to `end`,
    // through a buffer, so that many small frames cost few system calls.
    class FrameReader
    {
    public:
        enum class Result { Frame, SeqMark, End, Bad };

        FrameReader(int fd, qint64 begin, qint64 end)
            : m_fd(fd)
            , m_offset(begin)
            , m_end(end)
        {
        }

        // The next frame: whether it starts a block, and its records.
        Result next(Chunk &chunk, QString &why)
        {
            // Kept apart from m_offset so that the caller can still tell where a frame began once
            // it has been read. On Bad m_offset does not move, and both give the start of the
            // damaged frame.
            m_frameOffset = m_offset;
            if (m_offset == m_end)
                return Result::End;
            if (m_end - m_offset < FrameHeaderBytes) {
                why = QStringLiteral("a frame header is cut short");
                return Result::Bad;
            }
            if (!fill(FrameHeaderBytes, why))
                return Result::Bad;
            const char *h = m_buffer.constData() + (m_offset - m_bufferStart);
            const quint32 length = getU32(h);
            const quint32 crc = getU32(h + 4);
            // A payload has at least its flag byte, which is read below, so zero is refused. The
            // upper bound keeps a damaged length from asking for gigabytes.
            if (length == 0 || length > MaxFramePayload) {
                why = QStringLiteral("a frame claims %1 bytes").arg(length);
                return Result::Bad;
            }
            // m_end can lie before the end of the file: a cursor stops at the m_written it was
            // given, and bytes beyond that may belong to a write still under way.
            if (m_end - m_offset - FrameHeaderBytes < qint64(length)) {
                why = QStringLiteral("a frame of %1 bytes is cut short").arg(length);
                return Result::Bad;
            }
            // This call may refill the buffer, after which `h` must not be used. Length and CRC
            // were copied out before, and `payload` is worked out anew below.
            if (!fill(FrameHeaderBytes + length, why))
                return Result::Bad;
            const char *payload
                = m_buffer.constData() + (m_offset - m_bufferStart) + FrameHeaderBytes;
            if (crc32(payload, length) != crc) {
                why = QStringLiteral("a frame's checksum does not match");
                return Result::Bad;
            }
            const quint8 flags = quint8(payload[0]);
            if (flags > SeqMarkFlag) {
                why = QStringLiteral("a frame has unknown flags %1").arg(flags);
                return Result::Bad;
            }
            if (flags == SeqMarkFlag) {
                const char *p = payload + 1;
                if (!readVarint(p, payload + length, m_seqMark) || p != payload + length) {
                    why = QStringLiteral("a sequence mark is malformed");
                    return Result::Bad;
                }
                m_offset += FrameHeaderBytes + length;
                return Result::SeqMark;
            }
            chunk.blockStart = flags == 1;
            // A copy of the bytes, since the next fill() may overwrite the buffer while the chunk
            // is still in use.
            chunk.bytes = QByteArray(payload + 1, qsizetype(length) - 1);
            m_offset += FrameHeaderBytes + length;
            return Result::Frame;
        }
        qint64 frameOffset() const { return m_frameOffset; }
        qint64 offset() const { return m_offset; }
        quint64 seqMark() const { return m_seqMark; }

    private:
        // Makes the `bytes` at m_offset available in the buffer.
        bool fill(qint64 bytes, QString &why)
        {
            // `bytes` counts from m_offset, so the second call for a frame gets header and payload
            // in one piece. With a window of 500 bytes starting at 1000, a frame of 90 bytes at
            // 1400 is served from it; one of 150 makes the window start again at 1400.
            if (m_offset >= m_bufferStart && m_offset + bytes <= m_bufferStart + m_buffer.size())
                return true;
            const qint64 want = std::min(std::max<qint64>(bytes, 1024 * 1024), m_end - m_offset);
            m_buffer.resize(qsizetype(want));
            const qint64 got = preadSome(m_fd, m_buffer.data(), want, m_offset);
            if (got < bytes) {
                why = got < 0 ? QStringLiteral("reading failed: %1").arg(errnoText())
                              : QStringLiteral("the file ends early");
                m_buffer.clear();
                return false;
            }
            m_buffer.resize(qsizetype(got));
            m_bufferStart = m_offset;
            return true;
        }

        int m_fd;
        qint64 m_offset;
        qint64 m_end;
        qint64 m_frameOffset = 0;
        QByteArray m_buffer;
        qint64 m_bufferStart = 0;
        quint64 m_seqMark = 0;
    };

    // Cuts chunks into frames in one buffer, noting where blocks start.
    struct FrameBuilder
    {
        qint64 base = 0; // file offset of buffer[0]
        QByteArray buffer;
        // -1 while no frame is open. It is an index and not a pointer because appending may move
        // the buffer.
        qsizetype frameStart = -1;
        struct BlockStart
        {
            quint64 firstSeq;
            quint64 lastSeq;
            qint64 offset;
        };
        std::vector<BlockStart> blockStarts;
        // The last seq of chunks that went on with a block started before
        // this builder's first (0 when there were none).
        quint64 continuedLast = 0;

        // `firstSeq`: of the chunk's first record, when it starts a block;
        // `lastSeq`: of its last record.
        void add(const Chunk &chunk, quint64 firstSeq, quint64 lastSeq)
        {
            // The flag byte speaks for the whole payload, so a block start always opens a frame. A
            // block may span several: with 200 KiB in the open frame, 60 KiB more of the same
            // block open a second one with flag 0. Chunks are not split, so a single large one can
            // exceed the target.
            if (chunk.blockStart || frameStart < 0
                || buffer.size() - frameStart + chunk.bytes.size() > FrameTarget) {
                close();
                frameStart = buffer.size();
                buffer.append(FrameHeaderBytes, '\0');
                buffer.append(char(chunk.blockStart ? 1 : 0));
                if (chunk.blockStart)
                    blockStarts.push_back({ firstSeq, lastSeq, base + frameStart });
            }
            if (!chunk.blockStart) {
                if (blockStarts.empty())
                    continuedLast = lastSeq;
                else
                    blockStarts.back().lastSeq = lastSeq;
            }
            buffer.append(chunk.bytes);
        }
        // Fills in the length and CRC that add() left as zeros, so it has to run before the buffer
        // is written. Calling it with no frame open does nothing, which add() relies on for the
        // first frame.
        void close()
        {
            if (frameStart < 0)
                return;
            const qsizetype length = buffer.size() - frameStart - FrameHeaderBytes;
            char *h = buffer.data() + frameStart;
            putU32(h, quint32(length));
            putU32(h + 4, crc32(h + FrameHeaderBytes, length));
            frameStart = -1;
        }
    };

    class FileCursor : public ChunkCursor
    {
    public:
        // Takes over `fd` and closes it in the destructor. `begin` must be `end` or the offset of
        // a frame that starts a block, as ChunkCursor refuses to begin in the middle of one.
        FileCursor(quint64 from, int fd, qint64 begin, qint64 end, std::vector<Chunk> pending)
            : ChunkCursor(from)
            , m_fd(fd)
            , m_reader(fd, begin, end)
            , m_pending(std::move(pending))
        {
        }
        ~FileCursor() override
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }

    protected:
        bool nextChunk(Chunk &chunk) override
        {
            while (!m_fileDone) {
                QString why;
                switch (m_reader.next(chunk, why)) {
                case FrameReader::Result::Frame:
                    return true;
                // Holds no records, so reading goes on with the next frame. The number matters to
                // load() only.
                case FrameReader::Result::SeqMark:
                    break;
                case FrameReader::Result::Bad:
                    fail(QStringLiteral("damaged journal frame at byte %1: %2")
                             .arg(m_reader.frameOffset())
                             .arg(why));
                    return false;
                case FrameReader::Result::End:
                    m_fileDone = true;
                    break;
                }
            }
            if (m_nextPending == m_pending.size())
                return false;
            chunk = std::move(m_pending[m_nextPending++]);
            return true;
        }

    private:
        int m_fd;
        FrameReader m_reader;
        bool m_fileDone = false;
        std::vector<Chunk> m_pending;
        std::size_t m_nextPending = 0;
    };

    // Whole blocks: each block's frames from the file, then what is still
    // queued for the writer, assembled into one run of bytes. Every frame's
    // CRC is checked as it is read; the index says each block's seqs.
    class FileBlockCursor : public BlockCursor
    {
    public:
        struct Pending
        {
            Chunk chunk;
            quint64 firstSeq; // when it starts a block
            quint64 lastSeq;
        };
        struct Start
        {
            quint64 firstSeq;
            quint64 lastSeq;
            qint64 offset;
        };
        // Takes over `fd`. Without wanted blocks in the file the reader begins at `end` and only
        // queued chunks are given. m_reader is declared before m_starts and so is initialised
        // first; the other way round `starts` would already be moved from.
        FileBlockCursor(int fd, qint64 end, std::vector<Start> starts, std::vector<Pending> pending)
            : m_fd(fd)
            , m_reader(fd, starts.empty() ? end : starts.front().offset, end)
            , m_starts(std::move(starts))
            , m_pending(std::move(pending))
        {
        }
        ~FileBlockCursor() override
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }

        bool next(EncodedBlock &out) override
        {
            if (!m_error.isEmpty())
                return false;
            // A block is known to be complete only when the next one starts or the data ends, so
            // one is held in m_block meanwhile. With blocks A and B the first call reads as far as
            // B's first chunk and returns A, the second returns B, and the third returns false.
            for (;;) {
                Chunk chunk;
                quint64 firstSeq = 0;
                quint64 lastSeq = 0;
                const int got = nextChunk(chunk, firstSeq, lastSeq);
                if (got < 0)
                    return false;
                if (got == 0)
                    return takeBlock(out);
                if (chunk.blockStart) {
                    const bool complete = m_haveBlock;
                    EncodedBlock done = std::move(m_block);
                    m_block = EncodedBlock { firstSeq, lastSeq, std::move(chunk.bytes) };
                    m_haveBlock = true;
                    if (complete) {
                        out = std::move(done);
                        return true;
                    }
                } else if (!m_haveBlock) {
                    return fail(QStringLiteral("the journal continues a block it never started"));
                } else {
                    m_block.bytes.append(chunk.bytes);
                    // Frames from the file come with 0 and leave the value alone. A queued chunk
                    // raises it: an index entry of 100 to 150 and a queued continuation up to 155
                    // give 155.
                    m_block.lastSeq = std::max(m_block.lastSeq, lastSeq);
                }
            }
        }
        QString error() const override { return m_error; }

    private:
        bool fail(const QString &why)
        {
            m_error = why;
            return false;
        }
        bool takeBlock(EncodedBlock &out)
        {
            if (!m_haveBlock)
                return false;
            out = std::move(m_block);
            m_block = EncodedBlock();
            m_haveBlock = false;
            return true;
        }
        // 1 with the next chunk, 0 at the end, -1 on damage.
        int nextChunk(Chunk &chunk, quint64 &firstSeq, quint64 &lastSeq)
        {
            while (!m_fileDone) {
                QString why;
                switch (m_reader.next(chunk, why)) {
                case FrameReader::Result::Frame:
                    if (chunk.blockStart) {
                        // The seqs come from the index and not from the records, so file and index
                        // must go in step: each frame that starts a block has to lie at the offset
                        // of the next entry. Otherwise blocks would be given out with the wrong
                        // seqs.
                        if (m_nextStart == m_starts.size()
                            || m_starts[m_nextStart].offset != m_reader.frameOffset()) {
                            fail(QStringLiteral("the journal's block at byte %1 is not in its "
                                                "index")
                                     .arg(m_reader.frameOffset()));
                            return -1;
                        }
                        firstSeq = m_starts[m_nextStart].firstSeq;
                        lastSeq = m_starts[m_nextStart].lastSeq;
                        ++m_nextStart;
                    } else {
                        lastSeq = 0; // the index gave the block's last seq in the file
                    }
                    return 1;
                case FrameReader::Result::SeqMark:
                    break;
                case FrameReader::Result::Bad:
                    fail(QStringLiteral("damaged journal frame at byte %1: %2")
                             .arg(m_reader.frameOffset())
                             .arg(why));
                    return -1;
                case FrameReader::Result::End:
                    m_fileDone = true;
                    break;
                }
            }
            if (m_nextPending == m_pending.size())
                return 0;
            Pending &p = m_pending[m_nextPending++];
            chunk = std::move(p.chunk);
            firstSeq = p.firstSeq;
            lastSeq = p.lastSeq;
            return 1;
        }

        int m_fd;
        FrameReader m_reader;
        std::vector<Start> m_starts;
        std::size_t m_nextStart = 0;
        bool m_fileDone = false;
        std::vector<Pending> m_pending;
        std::size_t m_nextPending = 0;
        EncodedBlock m_block;
        bool m_haveBlock = false;
        QString m_error;
    };

    // A cursor over a journal that could not be read: it ends at once and says why.
    template<typename Cursor, typename Item> class FailedCursorOf : public Cursor
    {
    public:
        // Lets readFrom() and readBlocks() return a cursor even when the file cannot be opened;
        // the caller finds the reason in error(), as it does for damage met while reading.
        explicit FailedCursorOf(QString why)
            : m_why(std::move(why))
        {
        }
        bool next(Item &) override { return false; }
        QString error() const override { return m_why; }

    private:
        QString m_why;
    };
    using FailedBlockCursor = FailedCursorOf<BlockCursor, EncodedBlock>;
    using FailedCursor = FailedCursorOf<JournalCursor, Record>;

} // namespace

// ---- File names ----

QString journalFileName(const QString &instance)
{
    if (instance.isEmpty())
        return QStringLiteral("%.journal"); // no encoded name is a lone '%'
    const QByteArray utf8 = instance.toUtf8();
    QByteArray encoded;
    // Works on the UTF-8 bytes, so a letter outside ASCII becomes several escapes. "a/b" gives
    // "a%2Fb". Dots and slashes are escaped too, so a name cannot lead out of the directory.
    for (char c : utf8) {
        const uchar u = uchar(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
            || u == '_') {
            encoded.append(c);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            encoded.append('%');
            encoded.append(hex[u >> 4]);
            encoded.append(hex[u & 15]);
        }
    }
    // Exactly 180 characters are still used whole. A longer name becomes at most 140 characters,
    // '~' and 32 hex digits, 173 before the extension; the hash tells apart names with the same
    // beginning.
    if (encoded.size() > MaxEncodedNameChars) {
        // Too long for a file name: a readable beginning and a hash of the
        // whole name ('~' never appears in an encoded name).
        qsizetype cut = MaxEncodedNameChars - 40;
        // Moves the cut back so that no escape is split. If it falls after the "%2" of "%2F", the
        // second test takes off the '2', the first then takes off the '%', and the text ends
        // before the escape.
        while (cut > 0 && (encoded[cut - 1] == '%' || (cut > 1 && encoded[cut - 2] == '%')))
            --cut;
        const QByteArray hash
            = QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex().left(32);
        encoded = encoded.left(cut) + '~' + hash;
    }
    return QString::fromLatin1(encoded) + QStringLiteral(".journal");
}

std::vector<FoundJournal> findJournals(const QString &directory, const JournalStore::Logger &logger)
{
    std::vector<FoundJournal> found;
    const QDir dir(directory);
    const QStringList files
        = dir.entryList({ QStringLiteral("*.journal") }, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &file : files) {
        const QString path = dir.filePath(file);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        Header header;
        HeaderState state = HeaderState::Damaged;
        if (fd >= 0) {
            struct stat st
            {
            };
            if (::fstat(fd, &st) == 0)
                state = readHeader(fd, st.st_size, header);
            ::close(fd);
        }
        // open() derives the path from the instance name. Listing a copied or renamed file would
        // therefore make it open another journal, or create an empty one, instead of this file.
        if (state == HeaderState::Good && journalFileName(header.name) == file) {
            found.push_back({ header.name, path });
        } else if (logger) {
            logger(
                QStringLiteral("journal %1 left alone: %2")
                    .arg(path,
                        state == HeaderState::Newer
                            ? QStringLiteral("written by a newer format (%1)").arg(header.version)
                            : state == HeaderState::Good
                            ? QStringLiteral("it holds instance \"%1\", whose journal has "
                                             "another name")
                                  .arg(header.name)
                            : QStringLiteral("its header cannot be read")));
        }
    }
    return found;
}

// False only when the directory itself cannot be used. A single journal that does not open is
// logged, if there is a logger, and passed over; the others still go into `out`.
bool openJournalDirectory(const QString &directory, const FileJournalOptions &options,
    std::vector<std::unique_ptr<FileJournalStore>> &out, QString *error)
{
    if (!QDir().mkpath(directory) || !QFileInfo(directory).isWritable()) {
        if (error)
            *error = QStringLiteral("the data directory %1 cannot be created or written")
                         .arg(directory);
        return false;
    }
    for (const FoundJournal &j : findJournals(directory, options.logger)) {
        QString why;
        auto store = FileJournalStore::open(directory, j.instance, options, &why);
        if (store)
            out.push_back(std::move(store));
        else if (options.logger)
            options.logger(QStringLiteral("journal %1 left alone: %2").arg(j.path, why));
    }
    return true;
}

// ---- Opening ----

std::unique_ptr<FileJournalStore> FileJournalStore::open(const QString &directory,
    const QString &instance, const FileJournalOptions &options, QString *error)
{
    std::unique_ptr<FileJournalStore> store(new FileJournalStore);
    store->m_instance = instance;
    // Made absolute because the path is opened again for each cursor and compaction, and a change
    // of the working directory must not alter its meaning.
    store->m_directory = QDir(directory).absolutePath();
    store->m_path = QDir(store->m_directory).filePath(journalFileName(instance));
    store->m_policy = options.fsync;
    store->setSizeCap(options.sizeCap);
    store->setEpoch(options.epoch); // for a new journal; a file has its own
    store->setLogger(options.logger);
    QString why;
    // load() uses the members without the lock, which works only while no other thread has the
    // store. That is why the writer thread is started last.
    if (!store->load(&why)) {
        if (error)
            *error = QStringLiteral("journal %1 of \"%2\": %3").arg(store->m_path, instance, why);
        return nullptr;
    }
    store->setSizeAfterCompaction(store->m_written);
    store->m_lastSync = std::chrono::steady_clock::now();
    store->m_thread = std::thread([s = store.get()] { s->run(); });
    return store;
}

// On success m_fd is open with its position after the last whole frame, and m_written,
// m_headerBytes and the index match the file. On failure open() drops the store, whose destructor
// closes m_fd if it is open. `error` must not be null.
bool FileJournalStore::load(QString *error)
{
    if (!QDir().mkpath(m_directory)) {
        *error = QStringLiteral("the directory cannot be created");
        return false;
    }
    const QByteArray path = QFile::encodeName(m_path);
    const QString temp = m_path + QStringLiteral(".compacting");
    if (QFile::exists(temp)) {
        // A compaction that did not finish: the journal itself is whole.
        QFile::remove(temp);
        log(QStringLiteral("journal %1: removed the file of an unfinished compaction").arg(m_path));
    }

    m_fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    // A missing file is no error: m_fd stays -1 and the branch further down creates the journal.
    // Other failures must not get there, or a new, empty journal would be renamed over the one
    // that exists.
    if (m_fd < 0 && errno != ENOENT) {
        *error = QStringLiteral("cannot open it: %1").arg(errnoText());
        return false;
    }
    struct stat st
    {
    };
    if (m_fd >= 0 && ::fstat(m_fd, &st) != 0) {
        *error = QStringLiteral("cannot read its size: %1").arg(errnoText());
        return false;
    }
    Header header;
    if (m_fd >= 0) {
        switch (readHeader(m_fd, st.st_size, header)) {
        case HeaderState::Newer:
            *error = QStringLiteral("it is of format %1, newer than this program's %2")
                         .arg(header.version)
                         .arg(FormatVersion);
            return false;
        case HeaderState::Good:
            if (header.name != m_instance) {
                *error = QStringLiteral("it holds the journal of instance \"%1\"").arg(header.name);
                return false;
            }
            m_headerBytes = header.bytes;
            setEpoch(header.epoch); // 0 for format 1: given one below
            break;
        case HeaderState::Damaged: {
            // Nothing in it can be trusted without its header; keep it for
            // whoever wants to look, and start afresh.
            QString aside = m_path + QStringLiteral(".damaged");
            // Looks for a free name, .damaged, then .damaged-2, .damaged-3 and so on, since
            // rename() would replace an earlier file.
            for (int n = 2; QFile::exists(aside); ++n)
                aside = m_path + QStringLiteral(".damaged-%1").arg(n);
            ::close(m_fd);
            m_fd = -1;
            if (::rename(path.constData(), QFile::encodeName(aside).constData()) != 0) {
                *error = QStringLiteral("its header is damaged and it cannot be moved aside: %1")
                             .arg(errnoText());
                return false;
            }
            log(QStringLiteral("journal %1: its header is damaged; moved it to %2 and started "
                               "an empty journal")
                    .arg(m_path, aside));
            break;
        }
        }
    }
    // Reached when there was no file or a damaged one was moved aside. The epoch from the options
    // is used; a new one is made only if that is 0.
    if (m_fd < 0) {
        // A new journal: its header is written whole under another name first,
        // so that no torn header is ever seen under this one.
        if (epoch() == 0)
            setEpoch(newEpoch());
        const QByteArray header = makeHeader(m_instance, epoch());
        const QByteArray tempPath = QFile::encodeName(temp);
        const int fd = ::open(tempPath.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !writeAll(fd, header.constData(), header.size()) || ::fsync(fd) != 0
            || ::rename(tempPath.constData(), path.constData()) != 0) {
            *error = QStringLiteral("cannot create it: %1").arg(errnoText());
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        syncDirectory(m_directory);
        // The descriptor still refers to the file after the rename, and its position is just after
        // the header, where the first frame goes.
        m_fd = fd;
        m_headerBytes = header.size();
        m_written = m_headerBytes;
        return true;
    }

    // Find the last whole frame; whatever follows it is cut off.
    FrameReader reader(m_fd, m_headerBytes, st.st_size);
    BlockDecoder decoder;
    bool inBlock = false;
    quint64 lastSeq = 0;
    qint64 goodEnd = m_headerBytes;
    QString why;
    Chunk chunk;
    Record r;
    for (;;) {
        const FrameReader::Result result = reader.next(chunk, why);
        if (result == FrameReader::Result::End)
            break;
        if (result == FrameReader::Result::Bad)
            break;
        if (result == FrameReader::Result::SeqMark) {
            if (reader.seqMark() < lastSeq) {
                why = QStringLiteral("a sequence mark goes back to %1").arg(reader.seqMark());
                break;
            }
            // Later records must lie above the mark, although no record with that number need be
            // in the file. The index stays as it is, since a mark belongs to no block.
            lastSeq = reader.seqMark();
            goodEnd = reader.offset();
            continue;
        }
        if (chunk.blockStart) {
            decoder.reset();
            inBlock = true;
        } else if (!inBlock) {
            why = QStringLiteral("a frame continues a block that never started");
            break;
        }
        const char *pos = chunk.bytes.constData();
        const char *end = pos + chunk.bytes.size();
        // These values reach lastSeq and m_index only when the whole frame has passed. One bad
        // record thus costs its frame, with the good records before it: if a frame after seq 40
        // holds 41, 42 and a malformed record, the journal ends at 40.
        quint64 frameLast = lastSeq;
        std::optional<quint64> frameFirst;
        bool bad = false;
        for (bool more = true; more;) {
            switch (decoder.decode(pos, end, r)) {
            case BlockDecoder::Result::End:
                more = false;
                break;
            case BlockDecoder::Result::Malformed:
                why = QStringLiteral("a record is malformed (%1)").arg(decoder.error());
                bad = true;
                more = false;
                break;
            case BlockDecoder::Result::Record:
                if (r.seq <= frameLast) {
                    why = QStringLiteral("sequence number %1 follows %2").arg(r.seq).arg(frameLast);
                    bad = true;
                    more = false;
                    break;
                }
                if (!frameFirst)
                    frameFirst = r.seq;
                frameLast = r.seq;
                break;
            }
        }
        if (bad)
            break;
        // A block start without records gets an empty range, after seq 40 the entry 41 to 40,
        // which keeps the first seqs in order for the search in readFrom(). The other branch can
        // use back() because a frame that goes on is accepted only after a block start was.
        if (chunk.blockStart)
            m_index.push_back(
                { frameFirst.value_or(frameLast + 1), frameLast, reader.frameOffset() });
        else if (frameFirst)
            m_index.back().lastSeq = frameLast;
        lastSeq = frameLast;
        goodEnd = reader.offset();
    }
    // After a clean End, goodEnd is the file size and nothing is cut. Otherwise everything from
    // the first refused frame on goes, even if whole frames follow it.
    if (goodEnd < st.st_size) {
        if (::ftruncate(m_fd, goodEnd) != 0 || ::fsync(m_fd) != 0) {
            *error = QStringLiteral("cannot cut off its damaged end: %1").arg(errnoText());
            return false;
        }
        log(QStringLiteral("journal %1: %2 at byte %3; cut off the last %4 bytes, the journal "
                           "now ends at seq %5")
                .arg(m_path, why)
                .arg(reader.frameOffset())
                .arg(st.st_size - goodEnd)
                .arg(lastSeq));
    }
    // All reading so far used pread(), so the position is still 0. Without this step the first
    // append would overwrite the header.
    if (::lseek(m_fd, goodEnd, SEEK_SET) < 0) {
        *error = QStringLiteral("cannot seek in it: %1").arg(errnoText());
        return false;
    }
    m_written = goodEnd;
    m_lastSeq = lastSeq;
    m_fileLastSeq = lastSeq;
    if (header.version < EpochSince)
        return upgrade(error);
    return true;
}

bool FileJournalStore::upgrade(QString *error)
{
    // A journal of format 1 has no epoch: it gets a fresh one, kept from now
    // on, in a copy with the new header renamed over it (as a compaction
    // does), so that no half-rewritten file is ever seen under its name.
    const quint64 epoch = newEpoch();
    const QByteArray header = makeHeader(m_instance, epoch);
    const QByteArray temp = QFile::encodeName(m_path + QStringLiteral(".compacting"));
    const int out = ::open(temp.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0 && writeAll(out, header.constData(), header.size());
    QByteArray buffer(1024 * 1024, '\0');
    // The frames are copied unchanged, as neither their CRCs nor their seqs depend on the header.
    // A read of 0 bytes means the file is shorter than m_written and counts as a failure, like -1.
    for (qint64 at = m_headerBytes; ok && at < m_written;) {
        const qint64 n
            = preadSome(m_fd, buffer.data(), std::min<qint64>(buffer.size(), m_written - at), at);
        ok = n > 0 && writeAll(out, buffer.constData(), n);
        at += n;
    }
    ok = ok && ::fsync(out) == 0
        && ::rename(temp.constData(), QFile::encodeName(m_path).constData()) == 0;
    if (!ok) {
        *error = QStringLiteral("it is of format 1 and cannot be rewritten in format %1: %2")
                     .arg(FormatVersion)
                     .arg(errnoText());
        if (out >= 0) {
            ::close(out);
            ::unlink(temp.constData());
        }
        return false;
    }
    syncDirectory(m_directory);
    // The new header is longer by the epoch, so each block moves by as much. For a name of 2 bytes
    // the header grows from 18 to 26 bytes, and a block at 18 is then at 26.
    const qint64 shift = header.size() - m_headerBytes;
    ::close(m_fd);
    m_fd = out;
    for (IndexEntry &e : m_index)
        e.offset += shift;
    m_written += shift;
    m_headerBytes = header.size();
    if (::lseek(m_fd, m_written, SEEK_SET) < 0) {
        *error = QStringLiteral("cannot seek in it: %1").arg(errnoText());
        return false;
    }
    setEpoch(epoch);
    log(QStringLiteral("journal %1: rewritten from format 1 in format %2, with the new epoch %3")
            .arg(m_path)
            .arg(FormatVersion)
            .arg(epoch));
    return true;
}

FileJournalStore::~FileJournalStore()
{
    // There is no thread if load() failed. Stop goes to the end of the queue, so the jobs before
    // it are carried out and their callbacks called before join() returns; only then is the
    // descriptor closed.
    if (m_thread.joinable()) {
        Job stop;
        stop.type = Job::Type::Stop;
        push(std::move(stop));
        m_thread.join();
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

// ---- The caller's side ----

void FileJournalStore::push(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        if (job.type == Job::Type::Write)
            m_pendingBytes += job.chunk.bytes.size();
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

AppendResult FileJournalStore::append(std::vector<Record> batch, Acknowledge ack)
{
    // m_lastSeq and m_writer are used without the lock, so calls of append() and compact() must
    // not overlap. The writer thread does not touch them; it has its own m_fileLastSeq, which lags
    // behind by what is still queued.
    AppendResult result = checkOrder(batch, m_lastSeq);
    qint64 size = 0;
    {
        std::lock_guard lock(m_mutex);
        // A failure on disk is lasting: each later batch is refused here. One that checkOrder()
        // has already refused keeps that reason.
        if (m_failed && result.stored()) {
            result.status = AppendResult::Status::Failed;
            result.message = m_failure;
        }
        size = m_written + m_pendingBytes;
    }
    if (!result.stored()) {
        if (ack)
            ack(false);
        return result;
    }
    result = applySizeCap(batch, size);
    // Nothing gets queued, so the writer thread will not call the ack; it is called here, on the
    // caller's thread.
    if (batch.empty()) {
        if (ack)
            ack(true);
        return result;
    }
    std::vector<Chunk> chunks;
    std::vector<quint64> firstSeqs;
    std::vector<quint64> lastSeqs; // of each chunk
    for (const Record &r : batch) {
        if (m_writer.encode(r, chunks))
            firstSeqs.push_back(r.seq);
        // The last entry is overwritten until another chunk opens. For seqs 10, 11 and 12, where
        // 12 starts a block, there are two chunks, lastSeqs is {11, 12} and firstSeqs just {12}.
        lastSeqs.resize(chunks.size());
        lastSeqs.back() = r.seq;
    }
    std::size_t started = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Job job;
        job.chunk = std::move(chunks[i]);
        job.lastSeq = lastSeqs[i];
        if (job.chunk.blockStart)
            job.firstSeq = firstSeqs[started++];
        // The batch's last chunk alone carries the ack. The chunks before it have been tried by
        // then, and if one failed, m_failed makes this one fail too.
        if (i + 1 == chunks.size())
            job.ack = std::move(ack);
        push(std::move(job));
    }
    m_lastSeq = batch.back().seq;
    return result;
}

qint64 FileJournalStore::byteSize() const
{
    std::lock_guard lock(m_mutex);
    return m_written + m_pendingBytes;
}

qint64 FileJournalStore::memoryBytes() const
{
    std::lock_guard lock(m_mutex);
    // The open block's encoder interns at most a block's worth of strings.
    return m_pendingBytes + qint64(m_index.capacity() * sizeof(IndexEntry)) + BlockBytes;
}

std::unique_ptr<JournalCursor> FileJournalStore::readFrom(quint64 from) const
{
    std::lock_guard lock(m_mutex);
    // Opened under the lock: a compaction renames the file under it, and the
    // index, the length and this descriptor must all be of one file.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::make_unique<FailedCursor>(
            QStringLiteral("cannot open journal %1: %2").arg(m_path, errnoText()));
    // Finds the first block that starts after `from` and steps back to the one before, which may
    // hold it. With blocks starting at 1, 100 and 200 and `from` 150, the search stops at 200 and
    // reading begins at 100; the cursor skips 100 to 149. A `from` below the first start begins
    // with the first block.
    auto it = std::upper_bound(m_index.begin(), m_index.end(), from,
        [](quint64 seq, const IndexEntry &e) { return seq < e.firstSeq; });
    if (it != m_index.begin())
        --it;
    const qint64 begin = it == m_index.end() ? m_written : it->offset;
    // Includes chunks being written at this moment: they stay queued until run() raises m_written,
    // which is where the cursor stops in the file. So a record comes from the file or from the
    // queue, not both.
    std::vector<Chunk> pending;
    for (const Job &job : m_queue)
        if (job.type == Job::Type::Write)
            pending.push_back(job.chunk);
    return std::make_unique<FileCursor>(from, fd, begin, m_written, std::move(pending));
}

std::unique_ptr<BlockCursor> FileJournalStore::readBlocks(quint64 from) const
{
    std::lock_guard lock(m_mutex);
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::make_unique<FailedBlockCursor>(
            QStringLiteral("cannot open journal %1: %2").arg(m_path, errnoText()));
    std::vector<FileBlockCursor::Pending> pending;
    for (const Job &job : m_queue)
        if (job.type == Job::Type::Write)
            pending.push_back({ job.chunk, job.firstSeq, job.lastSeq });
    // Queued chunks that go on with the file's last block end it later.
    std::size_t firstQueuedStart = 0;
    quint64 lastBlockEnd = m_index.empty() ? 0 : m_index.back().lastSeq;
    // Say the file's last block is 100 to 150 and a queued chunk continues it to 155. For `from`
    // 153 the index entry alone would rule the block out; with lastBlockEnd at 155 it is taken.
    while (firstQueuedStart < pending.size() && !pending[firstQueuedStart].chunk.blockStart)
        lastBlockEnd = pending[firstQueuedStart++].lastSeq;
    // The first block whose last record reaches `from`: one of the file's
    // (then everything queued follows it), or one still queued.
    std::vector<FileBlockCursor::Start> starts;
    for (std::size_t i = 0; i < m_index.size(); ++i) {
        const IndexEntry &e = m_index[i];
        const quint64 end = i + 1 == m_index.size() ? lastBlockEnd : e.lastSeq;
        if (starts.empty() && end < from)
            continue;
        starts.push_back({ e.firstSeq, e.lastSeq, e.offset });
    }
    // No block of the file is wanted, so queued chunks that continue its last one must go too, as
    // the cursor would lack their start. Each round looks at one queued block, i up to j; the
    // first whose last seq reaches `from` is kept with all that follows. If none does, `begin`
    // stays at the size and everything is erased.
    if (starts.empty()) {
        std::size_t begin = pending.size();
        for (std::size_t i = firstQueuedStart; i < pending.size();) {
            std::size_t j = i + 1; // past the block that starts at i
            while (j < pending.size() && !pending[j].chunk.blockStart)
                ++j;
            if (pending[j - 1].lastSeq >= from) {
                begin = i;
                break;
            }
            i = j;
        }
        pending.erase(pending.begin(), pending.begin() + qsizetype(begin));
    }
    return std::make_unique<FileBlockCursor>(fd, m_written, std::move(starts), std::move(pending));
}

void FileJournalStore::compact(quint64 upTo, Completion done)
{
    // The work is done on the writer thread, in queue order: batches appended before this call are
    // in the file by then, and later ones are written after the compaction. `done` is called on
    // that thread.
    Job job;
    job.type = Job::Type::Compact;
    job.upTo = upTo;
    job.done = std::move(done);
    compactionAsked();
    push(std::move(job));
    // The new file's blocks are not this encoder's: what follows starts anew.
    m_writer.reset();
}

bool FileJournalStore::sync()
{
    // The promise lives in this call, which does not return before the writer thread has set it.
    // Writes queued earlier have been handled by then. Calling this on the writer thread, for
    // example from `done` of a compaction, would wait forever.
    std::promise<bool> synced;
    std::future<bool> result = synced.get_future();
    Job job;
    job.type = Job::Type::Sync;
    job.synced = &synced;
    push(std::move(job));
    return result.get();
}

// ---- The writer thread ----

void FileJournalStore::writeFailed(const QString &what)
{
    const QString message = QStringLiteral("journal %1: %2: %3").arg(m_path, what, errnoText());
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        // Only the first failure is logged, while m_failure holds the newest one for append() to
        // report.
        first = !m_failed;
        m_failed = true;
        m_failure = message;
    }
    if (first)
        log(message + QStringLiteral("; nothing more is written to it"));
}

bool FileJournalStore::failedOnDisk() const
{
    std::lock_guard guard(m_mutex);
    return m_failed;
}

// Runs on the writer thread without the lock, since m_unsynced and m_lastSync are used by that
// thread alone once it has started. fdatasync() also brings the file's new length to disk, without
// which appended frames could not be read back.
bool FileJournalStore::syncNow()
{
    if (::fdatasync(m_fd) != 0) {
        writeFailed(QStringLiteral("fsync failed"));
        return false;
    }
    m_unsynced = false;
    m_lastSync = std::chrono::steady_clock::now();
    return true;
}

// Turns the jobs into frames and writes them in one go at the file's end. The output values are
// set on success only, so after a failure `written` is still the caller's 0 and m_written does not
// move.
bool FileJournalStore::writeJobs(std::vector<Job> &jobs, qint64 &written,
    std::vector<IndexEntry> &blockStarts, quint64 &continuedLast)
{
    FrameBuilder frames;
    {
        std::lock_guard lock(m_mutex);
        frames.base = m_written;
        if (m_failed)
            return false;
    }
    for (const Job &job : jobs)
        frames.add(job.chunk, job.firstSeq, job.lastSeq);
    frames.close();
    if (!writeAll(m_fd, frames.buffer.constData(), frames.buffer.size())) {
        writeFailed(QStringLiteral("writing failed"));
        // What a failed write left is cut off again, so that the file ends
        // with whole frames (the next open would cut it anyway).
        if (::ftruncate(m_fd, frames.base) == 0)
            ::lseek(m_fd, frames.base, SEEK_SET);
        return false;
    }
    m_unsynced = true;
    if (m_policy == FsyncPolicy::Always && !syncNow())
        return false;
    written = frames.buffer.size();
    for (const auto &b : frames.blockStarts)
        blockStarts.push_back({ b.firstSeq, b.lastSeq, b.offset });
    continuedLast = frames.continuedLast;
    return true;
}

// Runs on the writer thread, so nothing is appended to the old file meanwhile; new batches wait in
// the queue and cursors can go on reading. The old journal stays untouched until the rename, and a
// failure before that removes the temporary file.
bool FileJournalStore::compactFile(quint64 upTo)
{
    qint64 end = 0;
    {
        std::lock_guard lock(m_mutex);
        end = m_written;
    }
    const QByteArray temp = QFile::encodeName(m_path + QStringLiteral(".compacting"));
    const int out = ::open(temp.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        log(QStringLiteral("journal %1: compaction failed, the journal is as it was: cannot "
                           "create its file: %2")
                .arg(m_path, errnoText()));
        return false;
    }
    bool ok = true;
    FrameBuilder frames;
    // The header goes out with the first flush. As it already fills the buffer's beginning, the
    // first block's offset comes out as the header's length.
    frames.buffer = makeHeader(m_instance, epoch());
    // Separate from m_writer, which the caller's thread may be using at the same time.
    BlockWriter writer;
    std::vector<Chunk> chunks;
    std::vector<quint64> firstSeqs;
    std::vector<quint64> lastSeqs; // of each chunk
    std::vector<IndexEntry> blockStarts;
    // Frames and writes what has piled up, then moves `base` on so that the next offsets are again
    // those of the file. After a failed write it keeps emptying the buffers without writing, so
    // that they do not grow while the pass runs on.
    auto flush = [&] {
        std::size_t started = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const Chunk &c = chunks[i];
            frames.add(c, c.blockStart ? firstSeqs[started++] : 0, lastSeqs[i]);
        }
        frames.close();
        chunks.clear();
        firstSeqs.clear();
        lastSeqs.clear();
        if (ok && !writeAll(out, frames.buffer.constData(), frames.buffer.size()))
            ok = false;
        frames.base += frames.buffer.size();
        frames.buffer.clear();
        // Done before the new starts are added, because these records belong to the last block of
        // an earlier flush.
        if (frames.continuedLast != 0 && !blockStarts.empty())
            blockStarts.back().lastSeq = frames.continuedLast;
        for (const auto &b : frames.blockStarts)
            blockStarts.push_back({ b.firstSeq, b.lastSeq, b.offset });
        frames.blockStarts.clear();
        frames.continuedLast = 0;
    };
    // The 16th chunk is flushed as soon as its first record is in. What else belongs to that block
    // follows in the next flush, as a chunk that starts no block and is counted through
    // continuedLast.
    auto keepRecord = [&](const Record &r) {
        if (writer.encode(r, chunks))
            firstSeqs.push_back(r.seq);
        lastSeqs.resize(chunks.size());
        lastSeqs.back() = r.seq;
        // A chunk per block: written out about every megabyte.
        if (chunks.size() >= 16)
            flush();
    };
    auto openOld = [&]() -> std::unique_ptr<JournalCursor> {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::make_unique<FailedCursor>(
                QStringLiteral("cannot open it: %1").arg(errnoText()));
        return std::make_unique<FileCursor>(0, fd, m_headerBytes, end, std::vector<Chunk>());
    };
    QString why;
    quint64 lastSeen = 0;
    quint64 lastKept = 0;
    auto keepAndNote = [&](const Record &r) {
        lastKept = r.seq;
        keepRecord(r);
    };
    if (!runCompaction(openOld, upTo, keepAndNote, &why, &lastSeen)) {
        ok = false;
    } else {
        flush();
        // The dropped last records still took their seqs: a reopened
        // journal must go on after them, not reuse them.
        lastSeen = std::max(lastSeen, m_fileLastSeq);
        // Cursors do not report marks, so a mark left by an earlier compaction counts through
        // m_fileLastSeq. If records 118 to 120 at the end are dropped, lastKept is 117 and the
        // mark says 120.
        if (lastSeen > lastKept) {
            const QByteArray mark = seqMarkFrame(lastSeen);
            ok = ok && writeAll(out, mark.constData(), mark.size());
            frames.base += mark.size();
        }
        if (!ok)
            why = QStringLiteral("writing failed: %1").arg(errnoText());
        else if (::fsync(out) != 0) {
            ok = false;
            why = QStringLiteral("fsync failed: %1").arg(errnoText());
        }
    }
    if (ok) {
        // The lock covers the rename and the members together. A cursor opens the path under the
        // same lock, so it gets the old file with the old index or the new file with the new one.
        std::lock_guard lock(m_mutex);
        if (::rename(temp.constData(), QFile::encodeName(m_path).constData()) != 0) {
            ok = false;
            why = QStringLiteral("renaming failed: %1").arg(errnoText());
        } else {
            ::close(m_fd);
            // Its position is the end of what was written, where the next batch goes. Cursors
            // opened earlier go on reading the old file through their own descriptors.
            m_fd = out;
            m_written = frames.base;
            m_index = std::move(blockStarts);
        }
    }
    if (!ok) {
        ::close(out);
        ::unlink(temp.constData());
        log(QStringLiteral("journal %1: compaction failed, the journal is as it was: %2")
                .arg(m_path, why));
        return false;
    }
    syncDirectory(m_directory);
    return true;
}

void FileJournalStore::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            if (m_policy == FsyncPolicy::EverySecond && m_unsynced) {
                // The queue is empty but written data still awaits its sync. If the last sync was
                // at 10.0 s, the wait ends at 11.0 s, or earlier when a job arrives.
                const auto due = m_lastSync + std::chrono::seconds(1);
                if (m_wake.wait_until(lock, due, [this] { return !m_queue.empty(); }))
                    continue;
                lock.unlock();
                syncNow();
                lock.lock();
            } else {
                m_wake.wait(lock, [this] { return !m_queue.empty(); });
            }
            continue;
        }
        Job &front = m_queue.front();
        switch (front.type) {
        case Job::Type::Write: {
            // Everything queued goes out in one write.
            std::vector<Job> jobs;
            qsizetype bytes = 0;
            // Stops at the first job of another type, so that a sync or compaction finds just the
            // writes queued before it done. The size is tested before a job is added, so the first
            // always gets in and the total can pass 8 MiB by one chunk.
            for (const Job &job : m_queue) {
                if (job.type != Job::Type::Write || bytes > 8 * 1024 * 1024)
                    break;
                // A copy, with the original left in the queue: a cursor made during the write
                // takes its pending chunks from there. The ack stays with the original.
                Job copy;
                copy.chunk = job.chunk;
                copy.firstSeq = job.firstSeq;
                copy.lastSeq = job.lastSeq;
                jobs.push_back(std::move(copy));
                bytes += job.chunk.bytes.size();
            }
            lock.unlock();
            qint64 written = 0;
            std::vector<IndexEntry> blockStarts;
            quint64 continuedLast = 0;
            const bool ok = writeJobs(jobs, written, blockStarts, continuedLast);
            if (ok)
                m_fileLastSeq = jobs.back().lastSeq;
            // Needed under steady traffic, where the queue does not run empty and the timed wait
            // above is not reached.
            if (ok && m_policy == FsyncPolicy::EverySecond
                && std::chrono::steady_clock::now() - m_lastSync >= std::chrono::seconds(1))
                syncNow();
            lock.lock();
            // The file's new length and the end of these jobs' pending state
            // change together, so that a cursor sees each record once.
            m_written += written;
            // The continued block is the last entry only until the new ones are added, so this
            // comes first.
            if (continuedLast != 0 && !m_index.empty())
                m_index.back().lastSeq = continuedLast;
            m_index.insert(m_index.end(), blockStarts.begin(), blockStarts.end());
            std::vector<Acknowledge> acks;
            // push() adds at the back only, so the first jobs.size() entries are still the ones
            // just tried. After a failure they are removed as well, and their acks get false.
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (m_queue.front().ack)
                    acks.push_back(std::move(m_queue.front().ack));
                m_pendingBytes -= m_queue.front().chunk.bytes.size();
                m_queue.pop_front();
            }
            // Acks are called without the lock, so that one may call a method that takes it, such
            // as byteSize().
            lock.unlock();
            for (Acknowledge &ack : acks)
                ack(ok);
            lock.lock();
            break;
        }
        case Job::Type::Compact: {
            Job job = std::move(front);
            m_queue.pop_front();
            lock.unlock();
            const bool ok = !failedOnDisk() && compactFile(job.upTo);
            compactionFinished(ok, byteSize());
            if (job.done)
                job.done(ok);
            lock.lock();
            break;
        }
        case Job::Type::Sync: {
            Job job = std::move(front);
            m_queue.pop_front();
            lock.unlock();
            // Syncs under each policy, even No, unless writing has failed before.
            const bool ok = !failedOnDisk() && syncNow();
            job.synced->set_value(ok);
            lock.lock();
            break;
        }
        case Job::Type::Stop:
            // Everything queued earlier has been handled by now. Under the policy No, unsynced
            // data is left for the system to write out.
            m_queue.pop_front();
            lock.unlock();
            if (m_unsynced && m_policy != FsyncPolicy::No)
                syncNow();
            return;
        }
    }
}

} // namespace vosk::journal
