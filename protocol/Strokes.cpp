// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "workspace/Strokes.h"

#include "workspace/Protocol.h"

#include "vosk/SharedDictionary.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QLine>
#include <QPainter>
#include <QPen>
#include <QPoint>
#include <QSaveFile>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace workspace {

namespace {

    // The PNG writer's quality: 100 is no compression, 0 the most.
    constexpr int PngQuality = 50;

    // Pixels beyond this distance from the sheet are all the same to the
    // painter; clamping keeps the conversion to int defined for any float.
    constexpr double FarPixel = 1 << 28;

    // A position in twips lands on the pixel that contains it: pixel i covers
    // the twips [15 i, 15 i + 15), as on a canvas's surface.
    int pixelOf(float twips)
    {
        return int(std::clamp(std::floor(double(twips) / TwipsPerPixel), -FarPixel, FarPixel));
    }

    bool finite(const Segment &s)
    {
        return std::isfinite(s.x0) && std::isfinite(s.y0) && std::isfinite(s.x1)
            && std::isfinite(s.y1);
    }

    // Lines and points of one colour, drawn together: within one colour the
    // order does not matter, between colours it does (a later line covers).
    class Batch
    {
    public:
        explicit Batch(QPainter &painter)
            : m_painter(painter)
        {
            // The canvas's pen: one pixel, solid, square ends (both ends drawn).
            m_pen = QPen(QColor(), 0, Qt::SolidLine, Qt::SquareCap);
            m_pen.setCosmetic(true);
        }

        void add(const Segment &s)
        {
            if (s.colour != m_colour || m_lines.size() + m_points.size() >= Capacity) {
                flush();
                m_colour = s.colour;
            }
            const QPoint from(pixelOf(s.x0), pixelOf(s.y0));
            const QPoint to(pixelOf(s.x1), pixelOf(s.y1));
            // A line whose two ends meet, as at the start of a stroke, is one pixel.
            if (from == to)
                m_points.push_back(from);
            else
                m_lines.emplace_back(from, to);
        }

        void flush()
        {
            if (m_lines.empty() && m_points.empty())
                return;
            m_pen.setColor(QColor::fromRgb(m_colour));
            m_painter.setPen(m_pen);
            if (!m_lines.empty())
                m_painter.drawLines(m_lines.data(), int(m_lines.size()));
            if (!m_points.empty())
                m_painter.drawPoints(m_points.data(), int(m_points.size()));
            m_lines.clear();
            m_points.clear();
        }

    private:
        static constexpr std::size_t Capacity = 4096;
        QPainter &m_painter;
        QPen m_pen;
        QRgb m_colour = 0;
        std::vector<QLine> m_lines;
        std::vector<QPoint> m_points;
    };

} // namespace

QSize workspacePixels()
{
    const int side = int(std::lround(double(WorkspaceTwips) / TwipsPerPixel));
    return QSize(side, side);
}

QColor workspaceBackground()
{
    return QColor(255, 255, 255);
}

QColor participantColour(const vosk::Value &colourCode)
{
    const double number = colourCode.toDouble();
    if (number == 0)
        return QColor(255, 0, 0);
    if (number == 1)
        return QColor(0, 0, 255);
    if (number == 2)
        return QColor(0, 255, 0);
    return QColor(255, 255, 0);
}

// --- StrokeRecorder -------------------------------------------------------

StrokeRecorder::StrokeRecorder() = default;
StrokeRecorder::~StrokeRecorder() = default;
StrokeRecorder::StrokeRecorder(StrokeRecorder &&) noexcept = default;
StrokeRecorder &StrokeRecorder::operator=(StrokeRecorder &&) noexcept = default;

void StrokeRecorder::record(const QPointF &from, const QPointF &to, const QColor &colour)
{
    const qsizetype offset = m_size % BlockSize;
    if (offset == 0 && m_size / BlockSize == qsizetype(m_blocks.size()))
        m_blocks.push_back(std::make_unique_for_overwrite<Segment[]>(BlockSize));
    m_blocks[std::size_t(m_size / BlockSize)][std::size_t(offset)]
        = Segment { float(from.x()), float(from.y()), float(to.x()), float(to.y()), colour.rgb() };
    ++m_size;
}

void StrokeRecorder::clear()
{
    std::vector<std::unique_ptr<Segment[]>>().swap(m_blocks); // gives the memory back
    m_size = 0;
}

const Segment &StrokeRecorder::at(qsizetype index) const
{
    Q_ASSERT(index >= 0 && index < m_size);
    return m_blocks[std::size_t(index / BlockSize)][std::size_t(index % BlockSize)];
}

qsizetype StrokeRecorder::memoryBytes() const
{
    return qsizetype(m_blocks.size()) * BlockSize * qsizetype(sizeof(Segment))
        + qsizetype(m_blocks.capacity() * sizeof(m_blocks[0]));
}

// --- Rendering ------------------------------------------------------------

QImage renderStrokes(const StrokeRecorder &strokes, const QSize &pixels, const QColor &background)
{
    // The format of a canvas's surface.
    QImage image(pixels, QImage::Format_RGB32);
    if (image.isNull())
        return image;
    image.fill(background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    Batch batch(painter);
    strokes.forEachRun([&](const Segment *first, qsizetype count) {
        for (const Segment *s = first; s != first + count; ++s) {
            // A canvas cannot draw such a line either; nothing sensible to show.
            if (finite(*s))
                batch.add(*s);
        }
    });
    batch.flush();
    return image;
}

// --- ConcurrentRenderer ---------------------------------------------------

namespace {
    // Segments handed over at once: a wake of the thread per 16384.
    constexpr qsizetype HandOverSegments = 16384;
}

struct ConcurrentRenderer::Shared
{
    QImage image;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::vector<Segment>> queue;
    bool done = false;
    std::thread thread;

    void run()
    {
        // The painter lives on this thread only; painting on a QImage needs no GUI thread.
        std::unique_ptr<QPainter> painter;
        std::unique_ptr<Batch> batch;
        if (!image.isNull()) {
            painter = std::make_unique<QPainter>(&image);
            painter->setRenderHint(QPainter::Antialiasing, false);
            batch = std::make_unique<Batch>(*painter);
        }
        for (;;) {
            std::vector<Segment> segments;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return done || !queue.empty(); });
                if (queue.empty())
                    break;
                segments = std::move(queue.front());
                queue.pop_front();
            }
            if (!batch)
                continue;
            for (const Segment &s : segments)
                if (finite(s))
                    batch->add(s);
        }
        if (batch)
            batch->flush();
    }
};

ConcurrentRenderer::ConcurrentRenderer(const QSize &pixels, const QColor &background)
    : m_shared(std::make_unique<Shared>())
{
    m_shared->image = QImage(pixels, QImage::Format_RGB32);
    if (!m_shared->image.isNull())
        m_shared->image.fill(background);
    m_shared->thread = std::thread([shared = m_shared.get()] { shared->run(); });
}

ConcurrentRenderer::~ConcurrentRenderer()
{
    if (!m_shared->thread.joinable())
        return;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->done = true;
        m_shared->queue.clear();
    }
    m_shared->wake.notify_one();
    m_shared->thread.join();
}

void ConcurrentRenderer::update(const StrokeRecorder &strokes)
{
    if (strokes.size() - m_handed >= HandOverSegments)
        handOver(strokes);
}

void ConcurrentRenderer::handOver(const StrokeRecorder &strokes)
{
    if (strokes.size() <= m_handed)
        return;
    std::vector<Segment> segments;
    segments.reserve(std::size_t(strokes.size() - m_handed));
    for (qsizetype i = m_handed; i < strokes.size(); ++i)
        segments.push_back(strokes.at(i));
    m_handed = strokes.size();
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back(std::move(segments));
    }
    m_shared->wake.notify_one();
}

QImage ConcurrentRenderer::finish(const StrokeRecorder &strokes)
{
    Q_ASSERT(m_shared->thread.joinable());
    handOver(strokes);
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->done = true;
    }
    m_shared->wake.notify_one();
    m_shared->thread.join();
    return std::move(m_shared->image);
}

QImage withPalette(const QImage &picture)
{
    if (picture.isNull())
        return QImage();
    const QImage rgb = picture.format() == QImage::Format_RGB32
        ? picture
        : picture.convertToFormat(QImage::Format_RGB32);
    QImage paletted(rgb.size(), QImage::Format_Indexed8);
    if (paletted.isNull())
        return QImage();
    QList<QRgb> table;
    for (int y = 0; y < rgb.height(); ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        uchar *out = paletted.scanLine(y);
        // Runs of one colour are the rule: the last index is tried first.
        QRgb last = 0;
        int lastIndex = -1;
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb pixel = in[x];
            if (pixel != last || lastIndex < 0) {
                lastIndex = int(table.indexOf(pixel));
                if (lastIndex < 0) {
                    if (table.size() == 256)
                        return QImage();
                    lastIndex = int(table.size());
                    table.append(pixel);
                }
                last = pixel;
            }
            out[x] = uchar(lastIndex);
        }
    }
    paletted.setColorTable(table);
    return paletted;
}

// --- PictureWriter --------------------------------------------------------

PictureWriter::PictureWriter(const QString &fileName)
    : m_fileName(fileName)
{
    const QByteArray suffix = QFileInfo(fileName).suffix().toLower().toLatin1();
    m_format = QImageWriter::supportedImageFormats().contains(suffix) ? suffix
                                                                      : QByteArrayLiteral("png");
}

PictureWriter::~PictureWriter() = default;

bool PictureWriter::fail(const QString &reason)
{
    m_error = QCoreApplication::translate("workspace", "Cannot write the picture to \"%1\": %2")
                  .arg(QDir::toNativeSeparators(m_fileName), reason);
    m_file.reset(); // discards what was written so far
    return false;
}

bool PictureWriter::open()
{
    if (m_file)
        return true;
    if (m_fileName.isEmpty())
        return fail(QCoreApplication::translate("workspace", "no file name was given."));
    if (QFileInfo(m_fileName).isDir())
        return fail(QCoreApplication::translate("workspace", "it is a folder."));
    m_file = std::make_unique<QSaveFile>(m_fileName);
    if (!m_file->open(QIODevice::WriteOnly))
        return fail(m_file->errorString());
    return true;
}

bool PictureWriter::write(const QImage &picture)
{
    if (!open())
        return false;
    if (picture.isNull())
        return fail(QCoreApplication::translate("workspace", "the picture could not be made."));
    QImageWriter writer(m_file.get(), m_format);
    QImage paletted;
    if (m_format == "png") {
        paletted = withPalette(picture);
        // Qt's PNG writer compresses hardest by default: a sixth of the time
        // for a few per cent more bytes at a middle level (zlib's 4).
        writer.setQuality(PngQuality);
    }
    if (!writer.write(paletted.isNull() ? picture : paletted))
        return fail(writer.errorString());
    if (!m_file->commit())
        return fail(m_file->errorString());
    m_file.reset();
    return true;
}

// --- StrokeFollower -------------------------------------------------------

const QString StrokeFollower::FenceKey = QStringLiteral("/voskdict/fence");

StrokeFollower::StrokeFollower(StrokeRecorder &recorder)
    : m_recorder(recorder)
{
}

void StrokeFollower::subscribe(vosk::SharedDictionary &dictionary)
{
    // The overview's four keys: it acts on a code whichever of them it came on.
    vosk::LocalDictionary &patterns = dictionary.Subscriptions(this);
    patterns.Add(CanvasChangeKey);
    patterns.Add(MouseChangeKey);
    patterns.Add(LocationChangeKey);
    patterns.Add(PrivacyChangeKey);
    patterns.Add(FenceKey);
}

void StrokeFollower::sendFence(vosk::SharedDictionary &dictionary)
{
    m_fenceReturned = false;
    // A fresh token, so that the echo of an earlier fence does not count.
    dictionary.Notify(FenceKey, vosk::Value(++m_fenceToken));
}

void StrokeFollower::OnNotify(
    vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value, const QString &Who)
{
    ++m_seen;
    if (Key == FenceKey) {
        // Other connections may fence on the same key; only our own echo counts.
        if (ShDict && Who == ShDict->Identity() && Value == vosk::Value(m_fenceToken))
            m_fenceReturned = true;
        return;
    }
    if (!ShDict)
        return;
    const std::optional<double> code = codeOf(Value);
    if (code == double(ParticipantState)) {
        // Registered once, with the colour published then; later changes are not seen.
        Sender &from = sender(Who);
        if (!from.registered) {
            from.registered = true;
            from.colour = participantColour(ShDict->Item(from.colourKey));
        }
    } else if (code == double(StrokeStart) || code == double(StrokeSegment)) {
        // A sender never registered has no colour: an empty value, red.
        const Sender &from = sender(Who);
        const double oldX = ShDict->Item(from.oldX).toDouble();
        const double oldY = ShDict->Item(from.oldY).toDouble();
        const double newX = ShDict->Item(from.newX).toDouble();
        const double newY = ShDict->Item(from.newY).toDouble();
        m_recorder.record(QPointF(oldX, oldY), QPointF(newX, newY), from.colour);
    }
}

StrokeFollower::Sender::Sender(const QString &who)
    : oldX(key(CanvasPrefix, who, OldXField))
    , oldY(key(CanvasPrefix, who, OldYField))
    , newX(key(CanvasPrefix, who, NewXField))
    , newY(key(CanvasPrefix, who, NewYField))
    , colourKey(key(CanvasPrefix, who, ColourField))
    , colour(participantColour(vosk::Value()))
{
}

StrokeFollower::Sender &StrokeFollower::sender(const QString &who)
{
    if (m_lastSender && who == m_lastWho)
        return *m_lastSender;
    // Nodes of an unordered_map stay where they are: the pointer stays good.
    m_lastSender = &m_senders.try_emplace(who, who).first->second;
    m_lastWho = who;
    return *m_lastSender;
}

} // namespace workspace
