// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Keeping the picture: the strokes of a workspace recorded as they are drawn,
// and the workspace rendered from them at full size, one pixel per 15 twips,
// every line as a canvas draws it and in its drawer's colour as an overview
// shows it. The overview records what it draws; voskdict follows a workspace
// the way an overview does and renders what it heard.

#include "vosk/Subscriber.h"
#include "vosk/Value.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

class QSaveFile;

namespace vosk {
class SharedDictionary;
}

namespace workspace {

// The workspace every canvas spans, in twips on each side.
constexpr float WorkspaceTwips = 20000;
// Twips to a pixel of a picture at full size (96 pixels to the inch).
constexpr double TwipsPerPixel = 15;

// The workspace's size in pixels at full size: the size of a canvas's drawing
// surface when its host makes it as large as the workspace (a length lands on
// the nearest whole pixel), 1333 x 1333.
QSize workspacePixels();

// The background of a canvas's drawing surface, on which strokes are drawn:
// white (the title-bar text colour in the usual scheme).
QColor workspaceBackground();

// A participant's colour from its colour code as the service returned it,
// compared as a number with 0, 1 and 2: red, blue, green, anything else
// yellow; an empty value compares as 0 (red). A value that is not a number
// fails as the comparison does (vosk::Error).
QColor participantColour(const vosk::Value &colourCode);

// One stroke segment: its ends in workspace twips and its colour. 20 bytes.
struct Segment
{
    float x0 = 0;
    float y0 = 0;
    float x1 = 0;
    float y1 = 0;
    QRgb colour = 0;
};
static_assert(sizeof(Segment) == 20, "a recorded segment stays compact");

// The segments of a workspace in the order they were drawn. They are kept in
// blocks of a fixed size, so that memory grows by about 20 bytes a segment
// and recording never copies what is already kept (no pause on a long session).
class StrokeRecorder
{
public:
    StrokeRecorder();
    ~StrokeRecorder();
    StrokeRecorder(StrokeRecorder &&) noexcept;
    StrokeRecorder &operator=(StrokeRecorder &&) noexcept;

    // A segment from `from` to `to` in workspace twips; a stroke start has both
    // ends at the press point.
    void record(const QPointF &from, const QPointF &to, const QColor &colour);
    void clear();

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    const Segment &at(qsizetype index) const;
    // Bytes held for the segments, blocks not yet filled included.
    qsizetype memoryBytes() const;

    // Calls `visit(const Segment *first, qsizetype count)` for each run of
    // consecutive segments, in order.
    template<typename Visit> void forEachRun(Visit &&visit) const
    {
        qsizetype left = m_size;
        for (const auto &block : m_blocks) {
            const qsizetype count = std::min(left, BlockSize);
            if (count == 0)
                break;
            visit(block.get(), count);
            left -= count;
        }
    }

    static constexpr qsizetype BlockSize = 65536;

private:
    std::vector<std::unique_ptr<Segment[]>> m_blocks;
    qsizetype m_size = 0;
};

// The strokes drawn onto a sheet of `pixels` filled with `background`, at one
// pixel per 15 twips from the workspace's top-left corner, in the order they
// were recorded: each line one pixel wide, not antialiased, both ends drawn,
// each end on the pixel that holds it, a segment whose ends meet one pixel,
// exactly as a canvas draws on its surface. Parts beyond the sheet are cut off.
// A sheet too large to allocate gives a null image.
QImage renderStrokes(const StrokeRecorder &strokes, const QSize &pixels = workspacePixels(),
                     const QColor &background = workspaceBackground());

// Renders segments as renderStrokes() does, on a thread of its own, while
// more are still being recorded: the picture of a long history is mostly
// drawn by the time its last segment has arrived. Segments are handed over
// in the order they were recorded, so the picture is renderStrokes()'s, pixel
// for pixel. Used from one thread.
class ConcurrentRenderer
{
public:
    explicit ConcurrentRenderer(const QSize &pixels = workspacePixels(),
                                const QColor &background = workspaceBackground());
    ~ConcurrentRenderer();
    ConcurrentRenderer(const ConcurrentRenderer &) = delete;
    ConcurrentRenderer &operator=(const ConcurrentRenderer &) = delete;

    // Hands over what `strokes` recorded since the last call, once enough
    // has gathered to be worth the thread's wake.
    void update(const StrokeRecorder &strokes);
    // Hands over the rest, waits until everything is drawn and gives the
    // picture (null when it could not be allocated). Once only.
    QImage finish(const StrokeRecorder &strokes);

private:
    struct Shared;
    void handOver(const StrokeRecorder &strokes);

    std::unique_ptr<Shared> m_shared;
    qsizetype m_handed = 0;
};

// The same pixels as `picture` in an 8-bit image with a colour table, or a
// null image when the picture has more than 256 colours (or none).
QImage withPalette(const QImage &picture);

// Writes a picture to a file, in the format the file name's suffix names (PNG
// when it names none the platform writes). The file is replaced only once the
// whole picture is written, so a failure leaves an earlier file as it was.
// open() first tells whether the file can be written at all, before the
// picture is made. A picture of at most 256 colours, as a workspace's strokes
// are, goes into a PNG with a palette: the same pixels, a third of the bytes
// to compress.
class PictureWriter
{
public:
    explicit PictureWriter(const QString &fileName);
    ~PictureWriter();
    PictureWriter(const PictureWriter &) = delete;
    PictureWriter &operator=(const PictureWriter &) = delete;

    bool open();
    // Opens first if needed.
    bool write(const QImage &picture);
    // Why open() or write() failed: "Cannot write the picture to "NAME": REASON".
    QString errorString() const { return m_error; }
    QByteArray format() const { return m_format; }

private:
    bool fail(const QString &reason);

    QString m_fileName;
    QByteArray m_format;
    std::unique_ptr<QSaveFile> m_file;
    QString m_error;
};

// Follows a workspace's strokes as an overview does and records them: a
// participant is registered at its first code 6, with the colour its canvas
// published then; codes 1 and 2 record the sender's latest segment, read from
// its four stroke keys, in the colour recorded at registration (red for a
// sender never registered, as the overview draws it). A participant who
// leaves keeps its strokes. Keys are read without a base key.
//
// The follower also knows when a connection has delivered everything sequenced
// before a point of its own choosing: sendFence() sends a transient
// notification on a key only followers listen to, and fenceReturned() turns
// true when its echo, which the service delivers after every operation
// sequenced before it, has arrived.
class StrokeFollower : public IVoskShDictSubscriber
{
public:
    explicit StrokeFollower(StrokeRecorder &recorder);

    // Adds the follower's patterns to its pattern set on `dictionary` (the
    // overview's four notification keys and the fence key); before Open.
    void subscribe(vosk::SharedDictionary &dictionary);
    // After Activate: asks for the echo that fenceReturned() waits for.
    void sendFence(vosk::SharedDictionary &dictionary);
    bool fenceReturned() const { return m_fenceReturned; }
    // Notifications handled so far, the fence's echo included: tells a waiting
    // caller that the connection is still delivering.
    quint64 notificationsSeen() const { return m_seen; }

    void OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) override { }
    void OnRemove(vosk::SharedDictionary *, const QString &) override { }
    void OnNotify(vosk::SharedDictionary *ShDict, const QString &Key, const vosk::Value &Value,
                  const QString &Who) override;

    // The key the fence travels on; no canvas or overview subscribes to it.
    static const QString FenceKey;

private:
    // What a sender's notifications need, worked out at its first one: a
    // long history holds a great many of them from few senders.
    struct Sender
    {
        explicit Sender(const QString &who);
        QString oldX, oldY, newX, newY; // its four stroke keys
        QString colourKey;
        bool registered = false;
        QColor colour; // the one registered with, red until then
    };
    Sender &sender(const QString &who);

    StrokeRecorder &m_recorder;
    std::unordered_map<QString, Sender> m_senders;
    Sender *m_lastSender = nullptr; // strokes come in runs from one sender
    QString m_lastWho;
    qint32 m_fenceToken = 0;
    bool m_fenceReturned = false;
    quint64 m_seen = 0;
};

} // namespace workspace
