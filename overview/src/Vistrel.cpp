// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "vistrelkit/Vistrel.h"

#include "toolkit/DrawingSurface.h"
#include "toolkit/SystemColours.h"
#include "vosk/Error.h"
#include "vosk/Location.h"
#include "vosk/SharedDictionary.h"
#include "workspace/PictureFile.h"
#include "workspace/Protocol.h"
#include "workspace/Strokes.h"

#include "vosk/LocalDictionary.h"

#include <QAbstractEventDispatcher>
#include <QBasicTimer>
#include <QColor>
#include <QEvent>
#include <QLoggingCategory>
#include <QPalette>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QHash>
#include <limits>
#include <optional>
#include <vector>

using toolkit::ElementArray;
using toolkit::ImageElement;
using toolkit::ShapeElement;

namespace {

// QT_LOGGING_RULES="vistrel.overview.debug=true" and the like switch it.
Q_LOGGING_CATEGORY(lcOverview, "vistrel.overview", QtWarningMsg)

const QString DefaultDictionaryName = QStringLiteral("ShDict");
const QString ServerType = QStringLiteral("Server");

// Stored names; the scales are stored with a capital letter.
const QString StoredDictionaryName = QStringLiteral("DictionaryName");
const QString StoredDictionaryLocation = QStringLiteral("DictionaryLocation");
const QString StoredBaseKey = QStringLiteral("BaseKey");
const QString StoredScaleX = QStringLiteral("ScaleX");
const QString StoredScaleY = QStringLiteral("ScaleY");
const QString StoredClientORServer = QStringLiteral("ClientORServer");

const QColor LightGrey(192, 192, 192);

// Sizes of the templates, in twips.
constexpr float FrameSize = 975;
constexpr float PictureSize = 735;
constexpr float PointerSize = 135;
constexpr float SpaceWidth = 2073;
constexpr float SpaceHeight = 1983;
// The frame is this much wider and higher than the picture it surrounds.
constexpr float FrameMargin = 3;

std::unique_ptr<ShapeElement> frameTemplate()
{
    auto frame = std::make_unique<ShapeElement>(ShapeElement::Kind::Rectangle);
    frame->setWidth(FrameSize);
    frame->setHeight(FrameSize);
    frame->setBorderWidth(5);
    frame->setBorderStyle(toolkit::BorderStyle::Solid);
    frame->setBorderColour(QColor(0, 0, 0));
    frame->setBackgroundOpaque(false);
    frame->setFillStyle(toolkit::FillStyle::Transparent);
    frame->setVisible(false);
    return frame;
}

std::unique_ptr<ImageElement> pictureTemplate()
{
    auto picture = std::make_unique<ImageElement>();
    picture->setWidth(PictureSize);
    picture->setHeight(PictureSize);
    picture->setVisible(false);
    return picture;
}

std::unique_ptr<ShapeElement> pointerTemplate()
{
    auto pointer = std::make_unique<ShapeElement>(ShapeElement::Kind::Circle);
    pointer->setWidth(PointerSize);
    pointer->setHeight(PointerSize);
    pointer->setBackgroundOpaque(true);
    pointer->setBackgroundColour(QColor(255, 0, 0));
    pointer->setFillStyle(toolkit::FillStyle::Transparent);
    pointer->setBorderWidth(1);
    pointer->setBorderStyle(toolkit::BorderStyle::Solid);
    pointer->setBorderColour(toolkit::windowText());
    pointer->setVisible(false);
    return pointer;
}

std::unique_ptr<ShapeElement> spaceTemplate()
{
    auto space = std::make_unique<ShapeElement>(ShapeElement::Kind::Rectangle);
    space->setWidth(SpaceWidth);
    space->setHeight(SpaceHeight);
    space->setBorderWidth(1);
    space->setBorderStyle(toolkit::BorderStyle::DashDotDot);
    space->setBorderColour(toolkit::windowText());
    space->setBackgroundOpaque(false);
    space->setFillColour(LightGrey);
    space->setFillStyle(toolkit::FillStyle::Transparent);
    space->setVisible(false);
    return space;
}

// The privacy level as the fill pattern of a viewport rectangle.
toolkit::FillStyle privacyFill(qint16 level)
{
    switch (level) {
    case 0:
        return toolkit::FillStyle::Transparent;
    case 1:
        return toolkit::FillStyle::DownwardDiagonal;
    case 2:
        return toolkit::FillStyle::DiagonalCross;
    default:
        return toolkit::FillStyle::Solid;
    }
}

// A position read from the service, shown at value / scale: divided in 64-bit
// floating point, then rounded to a 32-bit float. An empty value counts as 0.
float scaled(const vosk::Value &value, double scale)
{
    const double position = value.toDouble();
    if (scale == 0)
        throw vosk::Error(QStringLiteral("Division by zero"));
    return float(position / scale);
}

// What the update handlers need of a sender besides the values they read:
// its slot and stroke colour from the registry, and the keys of its values.
// A registered identity's registry entries never change, and its keys change
// only with BaseKey, so they are worked out once, not at every notification.
struct Sender
{
    Sender(const QString &who, const QString &base, qint16 slot, const QColor &colour)
        : slot(slot)
        , colour(colour)
        , privacy(workspace::key(workspace::PrivacyPrefix, who, workspace::ValueField, base))
        , x(workspace::key(workspace::LocationPrefix, who, workspace::XField, base))
        , y(workspace::key(workspace::LocationPrefix, who, workspace::YField, base))
        , mouseX(workspace::key(workspace::MousePrefix, who, workspace::XField, base))
        , mouseY(workspace::key(workspace::MousePrefix, who, workspace::YField, base))
        , oldX(workspace::key(workspace::CanvasPrefix, who, workspace::OldXField, base))
        , oldY(workspace::key(workspace::CanvasPrefix, who, workspace::OldYField, base))
        , newX(workspace::key(workspace::CanvasPrefix, who, workspace::NewXField, base))
        , newY(workspace::key(workspace::CanvasPrefix, who, workspace::NewYField, base))
    {
    }

    qint16 slot;
    QColor colour;
    QString privacy, x, y, mouseX, mouseY, oldX, oldY, newX, newY;
};

// What the stroke and pointer updates change on the surface, put off until
// the event loop's next pass begins, or sooner when the surface is about to
// paint or be looked at. An update arrives after the thread has waited for
// it, with little of the drawing's code and data still in the processor's
// caches: drawing the line, marking the repaint areas and recording the
// segment took most of an update's time there, and even a timer started or
// an event posted to draw later cost microseconds. The handlers now only
// note what to draw; the notes are replayed in order, with the same calls as
// before, in one go for every update that arrived together. The surface
// shows the same: it does not paint before the replay (see eventFilter), and
// nothing else reads it or the recorded strokes meanwhile except through the
// control's inspection, which replays first.
class PendingDrawing : public QObject
{
public:
    PendingDrawing(toolkit::DrawingSurface *surface, workspace::StrokeRecorder &strokes)
        : m_surface(surface)
        , m_strokes(strokes)
    {
        m_surface->installEventFilter(this);
        // Every pass of the event loop starts with one of these two signals,
        // whether it may wait (aboutToBlock) or not (awake), before it handles
        // anything else: the updates of the pass before are drawn then,
        // without anything to set up in the handlers.
        if (QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance(thread())) {
            connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, &PendingDrawing::flush);
            connect(loop, &QAbstractEventDispatcher::awake, this, &PendingDrawing::flush);
            m_loopFlushes = true;
        }
        // Room for the updates of a busy moment, so that the first of them
        // need not grow the storage.
        m_steps.reserve(128);
    }

    // A line at `from`-`to` on the surface, recorded for the picture at full
    // size as `fromTwips`-`toTwips` in workspace twips.
    void addLine(const QPointF &from, const QPointF &to, const QPointF &fromTwips,
        const QPointF &toTwips, const QColor &colour)
    {
        m_steps.push_back(Step { Step::Line, nullptr, 0, from, to, fromTwips, toTwips, colour });
        schedule();
    }

    // A new left or top edge of a telepointer.
    void addPointerLeft(ShapeElement *pointer, float left) { addEdge(Step::Left, pointer, left); }
    void addPointerTop(ShapeElement *pointer, float top) { addEdge(Step::Top, pointer, top); }

    // Draws and records what is noted, in the order noted.
    void flush()
    {
        if (m_steps.empty())
            return;
        m_timer.stop();
        // Taken out first: a step adds no steps, but the notes must not
        // change under the loop whatever a repaint request does.
        std::vector<Step> steps;
        steps.swap(m_steps);
        for (const Step &step : steps) {
            switch (step.kind) {
            case Step::Line:
                m_surface->drawLine(step.from, step.to, step.colour);
                // Recorded once drawn, so that the picture holds what the surface shows.
                m_strokes.record(step.fromTwips, step.toTwips, step.colour);
                break;
            case Step::Left:
                step.pointer->setLeft(step.edge);
                break;
            case Step::Top:
                step.pointer->setTop(step.edge);
                break;
            }
        }
        // The storage goes back for the next updates: no allocation in the handlers.
        steps.clear();
        if (m_steps.empty())
            m_steps.swap(steps);
    }

    // Forgets what is noted, for a control being destroyed.
    void discard()
    {
        m_timer.stop();
        m_steps.clear();
    }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        if (event->timerId() == m_timer.timerId())
            flush();
        else
            QObject::timerEvent(event);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Before the surface paints, takes a new size or goes to a new screen
        // (whose pixel ratio a line is drawn at), what is noted is drawn as it
        // would have been at once.
        if (watched == m_surface) {
            switch (event->type()) {
            case QEvent::Paint:
            case QEvent::Resize:
            case QEvent::ScreenChangeInternal:
                flush();
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    struct Step
    {
        enum Kind : quint8 { Line, Left, Top };
        Kind kind;
        ShapeElement *pointer; // Left, Top: the telepointer and its new edge
        float edge;
        QPointF from; // Line: its ends on the surface and in the workspace, its colour
        QPointF to;
        QPointF fromTwips;
        QPointF toTwips;
        QColor colour;
    };

    void addEdge(Step::Kind kind, ShapeElement *pointer, float edge)
    {
        m_steps.push_back(Step { kind, pointer, edge, {}, {}, {}, {}, {} });
        schedule();
    }

    // Without an event dispatcher to listen to, a timer of no delay for all
    // the updates that arrive before it fires.
    void schedule()
    {
        if (!m_loopFlushes && !m_timer.isActive())
            m_timer.start(0, Qt::PreciseTimer, this);
    }

    toolkit::DrawingSurface *m_surface;
    workspace::StrokeRecorder &m_strokes;
    std::vector<Step> m_steps;
    bool m_loopFlushes = false;
    QBasicTimer m_timer;
};

} // namespace

class VistrelPrivate
{
public:
    // The sender as the update handlers see it. An identity without a
    // registry entry reads as slot 0 and an empty colour (red), as the
    // registry answers; it is not kept, since it may register later.
    const Sender &sender(const QString &who)
    {
        if (const auto it = m_senders.constFind(who); it != m_senders.cend())
            return *it;
        const Sender found(who, m_BaseKey, m_PersonSlot.Item(who).toInt16(),
            workspace::participantColour(m_PersonColour.Item(who)));
        if (!m_PersonSlot.Exists(who)) {
            m_unregistered = found;
            return *m_unregistered;
        }
        return *m_senders.insert(who, found);
    }

    // The surface becomes a child of the control `q`, which exists already.
    explicit VistrelPrivate(QWidget *q)
        : m_Picture1(new toolkit::DrawingSurface(q))
        , m_colourLine(std::make_unique<ElementArray<ShapeElement>>(
              m_Picture1, QStringLiteral("colourLine"), frameTemplate()))
        , m_picPerson(std::make_unique<ElementArray<ImageElement>>(
              m_Picture1, QStringLiteral("picPerson"), pictureTemplate()))
        , m_pointer(std::make_unique<ElementArray<ShapeElement>>(
              m_Picture1, QStringLiteral("pointer"), pointerTemplate()))
        , m_space(std::make_unique<ElementArray<ShapeElement>>(
              m_Picture1, QStringLiteral("space"), spaceTemplate()))
    {
    }

    QString m_BaseKey;
    QString m_DictionaryName = DefaultDictionaryName;
    QString m_DictionaryLocation = vosk::localMachineName();
    double m_scaleX = 1.0;
    double m_scaleY = 1.0;
    QString m_ClientORServer;

    std::unique_ptr<vosk::SharedDictionary> m_ShDict = std::make_unique<vosk::SharedDictionary>();
    qint16 m_PersonCount = 0;
    vosk::LocalDictionary m_PersonSlot;
    vosk::LocalDictionary m_PersonColour;

    // The surface is a child widget; the arrays are released before it.
    toolkit::DrawingSurface *m_Picture1;
    std::unique_ptr<ElementArray<ShapeElement>> m_colourLine;
    std::unique_ptr<ElementArray<ImageElement>> m_picPerson;
    std::unique_ptr<ElementArray<ShapeElement>> m_pointer;
    std::unique_ptr<ElementArray<ShapeElement>> m_space;

    // Every segment drawn on the surface, at full size in workspace twips and
    // in the colour it was drawn in, for the picture at full size.
    workspace::StrokeRecorder m_strokes;
    // Lines and pointer moves not drawn yet; holds pointers to elements of m_pointer.
    std::unique_ptr<PendingDrawing> m_pending
        = std::make_unique<PendingDrawing>(m_Picture1, m_strokes);
    // Registered senders, built at their first update; emptied when BaseKey changes.
    QHash<QString, Sender> m_senders;
    std::optional<Sender> m_unregistered;
};

Vistrel::Vistrel(QWidget *parent)
    : toolkit::HostedControl(parent)
    , d(std::make_unique<VistrelPrivate>(this))
{
    setObjectName(QStringLiteral("Vistrel"));
    d->m_Picture1->setObjectName(QStringLiteral("Picture1"));

    // The control's own background shows only where the surface does not cover it.
    QPalette grey = palette();
    grey.setColor(QPalette::Window, LightGrey);
    setPalette(grey);
    setAutoFillBackground(true);

    d->m_Picture1->setBackgroundColour(QColor(255, 255, 255));
    d->m_Picture1->setGeometry(rect());

    connect(
        d->m_ShDict.get(), &vosk::SharedDictionary::OnUserLeave, this, &Vistrel::handleUserLeave);
    connect(d->m_ShDict.get(), &vosk::SharedDictionary::reconnecting, this, &Vistrel::reconnecting);
    connect(d->m_ShDict.get(), &vosk::SharedDictionary::connectionLost, this,
        &Vistrel::connectionLost);
    connect(d->m_ShDict.get(), &vosk::SharedDictionary::reconnected, this, [this] {
        // Those who left meanwhile are gone from the registry already; the
        // canvases that stayed, or came meanwhile, register again as at connect.
        d->m_ShDict->Notify(workspace::NewOverviewKey, qint16(workspace::OverviewRequest));
        Q_EMIT reconnected();
    });
}

Vistrel::~Vistrel()
{
    // A destructor must not throw; closing is harmless when not connected, and a
    // failure here only means the connection is already gone.
    try {
        CloseConnection();
    } catch (const std::exception &e) {
        qCWarning(lcOverview, "Vistrel: closing the connection failed: %s", e.what());
    }
    // Nobody sees what was not drawn yet, and the notes point at elements.
    d->m_pending->discard();
    // The element arrays hand their elements back to the surface before the
    // surface, a child widget, goes with the QWidget base.
    d->m_space.reset();
    d->m_pointer.reset();
    d->m_picPerson.reset();
    d->m_colourLine.reset();
    d->m_ShDict.reset();
}

// --- Read-only inspection -------------------------------------------------

toolkit::DrawingSurface *Vistrel::surface() const
{
    // Whoever looks at the surface sees every update handled so far.
    d->m_pending->flush();
    return d->m_Picture1;
}

const ElementArray<ShapeElement> &Vistrel::colourLine() const
{
    return *d->m_colourLine;
}

const ElementArray<ImageElement> &Vistrel::picPerson() const
{
    return *d->m_picPerson;
}

const ElementArray<ShapeElement> &Vistrel::pointer() const
{
    d->m_pending->flush();
    return *d->m_pointer;
}

const ElementArray<ShapeElement> &Vistrel::space() const
{
    return *d->m_space;
}

qint16 Vistrel::personCount() const
{
    return d->m_PersonCount;
}

// --- Properties -----------------------------------------------------------

QString Vistrel::BaseKey() const
{
    return d->m_BaseKey;
}

void Vistrel::setBaseKey(const QString &baseKey)
{
    // The subscriptions of an open connection carry the old prefix.
    if (d->m_ShDict->Connected())
        return;
    d->m_BaseKey = baseKey;
    d->m_senders.clear();
    PropertyChanged(StoredBaseKey);
}

QString Vistrel::DictionaryName() const
{
    return d->m_DictionaryName;
}

void Vistrel::setDictionaryName(const QString &name)
{
    d->m_DictionaryName = name;
    PropertyChanged(StoredDictionaryName);
}

QString Vistrel::DictionaryLocation() const
{
    return d->m_DictionaryLocation;
}

void Vistrel::setDictionaryLocation(const QString &location)
{
    d->m_DictionaryLocation = location;
    PropertyChanged(StoredDictionaryLocation);
}

double Vistrel::scaleX() const
{
    return d->m_scaleX;
}

void Vistrel::setScaleX(double scale)
{
    d->m_scaleX = scale;
    PropertyChanged(StoredScaleX);
}

double Vistrel::scaleY() const
{
    return d->m_scaleY;
}

void Vistrel::setScaleY(double scale)
{
    d->m_scaleY = scale;
    PropertyChanged(StoredScaleY);
}

QString Vistrel::ClientORServer() const
{
    return d->m_ClientORServer;
}

void Vistrel::setClientORServer(const QString &type)
{
    d->m_ClientORServer = type;
    PropertyChanged(StoredClientORServer);
}

// --- Persistence ----------------------------------------------------------

void Vistrel::InitProperties()
{
    d->m_DictionaryName = DefaultDictionaryName;
    d->m_DictionaryLocation = vosk::localMachineName();
    d->m_BaseKey.clear();
    d->m_scaleX = 1.0;
    d->m_scaleY = 1.0;
    d->m_ClientORServer.clear();
}

void Vistrel::ReadProperties(const toolkit::PropertyBag &bag)
{
    d->m_DictionaryName = bag.ReadProperty(StoredDictionaryName, DefaultDictionaryName).toString();
    d->m_DictionaryLocation
        = bag.ReadProperty(StoredDictionaryLocation, vosk::localMachineName()).toString();
    d->m_BaseKey = bag.ReadProperty(StoredBaseKey, QString()).toString();
    d->m_scaleX = bag.ReadProperty(StoredScaleX, 1.0).toDouble();
    d->m_scaleY = bag.ReadProperty(StoredScaleY, 1.0).toDouble();
    d->m_ClientORServer = bag.ReadProperty(StoredClientORServer, QString()).toString();
}

void Vistrel::WriteProperties(toolkit::PropertyBag &bag) const
{
    bag.WriteProperty(StoredDictionaryName, d->m_DictionaryName, DefaultDictionaryName);
    bag.WriteProperty(StoredDictionaryLocation, d->m_DictionaryLocation, vosk::localMachineName());
    bag.WriteProperty(StoredBaseKey, d->m_BaseKey, QString());
    bag.WriteProperty(StoredScaleX, d->m_scaleX, 1.0);
    bag.WriteProperty(StoredScaleY, d->m_scaleY, 1.0);
    bag.WriteProperty(StoredClientORServer, d->m_ClientORServer, QString());
}

// --- Connection -----------------------------------------------------------

void Vistrel::ConnectToDictionary()
{
    vosk::LocalDictionary &patterns = d->m_ShDict->Subscriptions(this);
    patterns.Add(d->m_BaseKey + workspace::CanvasChangeKey);
    patterns.Add(d->m_BaseKey + workspace::MouseChangeKey);
    patterns.Add(d->m_BaseKey + workspace::LocationChangeKey);
    patterns.Add(d->m_BaseKey + workspace::PrivacyChangeKey);

    // Only "Server", exactly, puts the instance on this machine.
    if (d->m_ClientORServer == ServerType)
        d->m_ShDict->Open(d->m_DictionaryName);
    else
        d->m_ShDict->Open(d->m_DictionaryName, vosk::Value(d->m_DictionaryLocation));
    d->m_ShDict->Activate();

    // Canvases listen on the plain key, whatever our own prefix.
    d->m_ShDict->Notify(workspace::NewOverviewKey, qint16(workspace::OverviewRequest));
}

void Vistrel::CloseConnection()
{
    // The registry and the display stay as they are: participants freeze on screen.
    d->m_ShDict->setSubscriptions(this, nullptr);
    d->m_ShDict->Close();
}

bool Vistrel::connected() const
{
    return d->m_ShDict->Connected();
}

// --- Calls from the service -----------------------------------------------

void Vistrel::OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) { }

void Vistrel::OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) { }

void Vistrel::OnRemove(vosk::SharedDictionary *, const QString &) { }

void Vistrel::OnNotify(
    vosk::SharedDictionary *, const QString &, const vosk::Value &Value, const QString &Who)
{
    // The code alone decides, compared as a number; the key it came on does not matter.
    const std::optional<double> code = workspace::codeOf(Value);
    const auto is = [code](workspace::Code c) { return code == double(c); };
    if (is(workspace::ParticipantState))
        registerParticipant(Who);
    else if (is(workspace::PrivacyChanged))
        changePrivacy(Who);
    else if (is(workspace::ViewportMoved))
        moveViewport(Who);
    else if (is(workspace::PointerMoved))
        movePointer(Who);
    else if (is(workspace::StrokeStart) || is(workspace::StrokeSegment))
        drawSegment(Who);
}

// --- Participants ---------------------------------------------------------

void Vistrel::registerParticipant(const QString &who)
{
    // An identity is registered once in the life of the control; a later code 6,
    // even with changed keys, changes nothing.
    if (d->m_PersonSlot.Exists(who))
        return;

    if (d->m_PersonCount == std::numeric_limits<qint16>::max())
        throw vosk::Error(QStringLiteral("Overflow: every participant slot has been handed out."));
    const qint16 n = ++d->m_PersonCount;
    d->m_PersonSlot.setItem(who, vosk::Value(n));

    d->m_PersonColour.setItem(
        who, item(keyOf(workspace::CanvasPrefix, who, workspace::ColourField)));
    const QColor colour = workspace::participantColour(d->m_PersonColour.Item(who));

    ImageElement &picture = d->m_picPerson->create(n);
    ShapeElement &frame = d->m_colourLine->create(n);

    // The file name is another participant's and names a file on our machine,
    // where it is often missing. The participant is shown all the same, with an
    // empty picture of the template's size. A relative name missing from the
    // current folder may still be a picture installed with the program.
    const QString fileName
        = item(keyOf(workspace::PicturePrefix, who, workspace::FilenameField)).toString();
    // A participant without a picture is common enough not to be worth a warning.
    if (!fileName.isEmpty()) {
        try {
            picture.load(workspace::findPictureFile(fileName));
        } catch (const toolkit::ToolkitError &e) {
            qCWarning(lcOverview,
                "Vistrel: the picture \"%s\" of participant %s cannot be shown: %s",
                qUtf8Printable(fileName), qUtf8Printable(who), e.what());
        }
    }

    picture.setTop(scaledY(item(keyOf(workspace::LocationPrefix, who, workspace::YField))));
    picture.setLeft(scaledX(item(keyOf(workspace::LocationPrefix, who, workspace::XField))));
    picture.setVisible(true);

    frame.setWidth(picture.width() + FrameMargin);
    frame.setHeight(picture.height() + FrameMargin);
    frame.setBorderColour(colour);
    frame.setTop((*d->m_picPerson)[slotOf(who)].top());
    frame.setLeft((*d->m_picPerson)[slotOf(who)].left());
    frame.setVisible(true);

    // The telepointer stays where its template is until the first pointer move.
    ShapeElement &pointer = d->m_pointer->create(n);
    pointer.setBackgroundColour(colour);
    pointer.setVisible(true);

    ShapeElement &space = d->m_space->create(n);
    space.setTop(scaledY(item(keyOf(workspace::LocationPrefix, who, workspace::YField))));
    space.setLeft(scaledX(item(keyOf(workspace::LocationPrefix, who, workspace::XField))));
    space.setVisible(true);

    const qint16 level
        = item(keyOf(workspace::PrivacyPrefix, who, workspace::ValueField)).toInt16();
    (*d->m_space)[slotOf(who)].setFillStyle(privacyFill(level));

    // Worked out now rather than at the participant's first update.
    d->sender(who);
}

void Vistrel::handleUserLeave(const QString &who)
{
    // Pointer moves still to draw may be of the elements that go.
    d->m_pending->flush();
    // Ends quietly at the first step that fails: an identity never registered
    // (slot 0, the templates), a second leave, or a registration cut short.
    try {
        d->m_picPerson->destroy(slotOf(who));
        d->m_pointer->destroy(slotOf(who));
        d->m_space->destroy(slotOf(who));
        d->m_colourLine->destroy(slotOf(who));
    } catch (...) {
    }
}

void Vistrel::changePrivacy(const QString &who)
{
    const Sender &s = d->sender(who);
    const qint16 level = item(s.privacy).toInt16();
    (*d->m_space)[s.slot].setFillStyle(privacyFill(level));
}

void Vistrel::moveViewport(const QString &who)
{
    // The slot is the same at every step: nothing here changes the registry.
    const Sender &s = d->sender(who);
    ShapeElement &space = (*d->m_space)[s.slot];
    space.setTop(scaledY(item(s.y)));
    space.setLeft(scaledX(item(s.x)));
    ImageElement &picture = (*d->m_picPerson)[s.slot];
    picture.setTop(scaledY(item(s.y)));
    picture.setLeft(scaledX(item(s.x)));
    ShapeElement &frame = (*d->m_colourLine)[s.slot];
    frame.setTop(picture.top());
    frame.setLeft(picture.left());
}

void Vistrel::movePointer(const QString &who)
{
    // What can fail is done here, in the same order as the moves, so that a
    // failure still comes from the notification and stops at the same step
    // (a top that cannot be worked out leaves the new left edge); only the
    // moves themselves are put off.
    const Sender &s = d->sender(who);
    ShapeElement &pointer = (*d->m_pointer)[s.slot];
    d->m_pending->addPointerLeft(&pointer, scaledX(item(s.mouseX)));
    d->m_pending->addPointerTop(&pointer, scaledY(item(s.mouseY)));
}

void Vistrel::drawSegment(const QString &who)
{
    // The colour recorded at registration, whatever the participant chose since.
    const Sender &s = d->sender(who);
    const QColor colour = s.colour;

    const vosk::Value oldX = item(s.oldX);
    const vosk::Value oldY = item(s.oldY);
    const vosk::Value newX = item(s.newX);
    const vosk::Value newY = item(s.newY);

    const QPointF from(scaledX(oldX), scaledY(oldY));
    const QPointF to(scaledX(newX), scaledY(newY));
    d->m_pending->addLine(from, to, QPointF(oldX.toDouble(), oldY.toDouble()),
        QPointF(newX.toDouble(), newY.toDouble()), colour);
}

QImage Vistrel::strokePicture() const
{
    d->m_pending->flush();
    return workspace::renderStrokes(d->m_strokes);
}

// --- Helpers --------------------------------------------------------------

qint16 Vistrel::personSlot(const QString &who) const
{
    return slotOf(who);
}

qint16 Vistrel::slotOf(const QString &who) const
{
    // An identity without an entry reads as an empty value, which is slot 0.
    return d->m_PersonSlot.Item(who).toInt16();
}

QString Vistrel::keyOf(const QString &prefix, const QString &who, const QString &field) const
{
    return workspace::key(prefix, who, field, d->m_BaseKey);
}

vosk::Value Vistrel::item(const QString &key) const
{
    return d->m_ShDict->Item(key);
}

float Vistrel::scaledX(const vosk::Value &value) const
{
    return scaled(value, d->m_scaleX);
}

float Vistrel::scaledY(const vosk::Value &value) const
{
    return scaled(value, d->m_scaleY);
}

void Vistrel::resizeEvent(QResizeEvent *event)
{
    toolkit::HostedControl::resizeEvent(event);
    d->m_pending->flush();
    d->m_Picture1->setGeometry(QRect(QPoint(0, 0), event->size()));
}
