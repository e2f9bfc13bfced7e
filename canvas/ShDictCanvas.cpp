// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "sketchwell/ShDictCanvas.h"

#include "toolkit/DrawingSurface.h"
#include "toolkit/SystemColours.h"
#include "vosk/Error.h"
#include "vosk/Location.h"
#include "vosk/SharedDictionary.h"
#include "workspace/Protocol.h"

#include <QHash>
#include <QLoggingCategory>
#include <QResizeEvent>
#include <exception>

using namespace workspace;

namespace {

// QT_LOGGING_RULES="vistrel.canvas.debug=true" and the like switch it.
Q_LOGGING_CATEGORY(lcCanvas, "vistrel.canvas", QtWarningMsg)

const QString DefaultDictionaryName = QStringLiteral("ShDict");

// The mouse handlers run inside Qt's event delivery, which an exception must
// not cross. The handler has stopped at the failing call; say so and move on.
template<typename Handler> void deliverMouse(const char *what, Handler &&handler)
{
    // Items written before the failing call stay written, because nothing is rolled back here.
    try {
        handler();
    } catch (const std::exception &e) {
        qCWarning(lcCanvas, "ShDictCanvas: %s stopped: %s", what, e.what());
    }
}

// Every key this participant writes, built once per identity: the identity is
// fixed for a connection's life, and the mouse-move handler should not build
// strings for each move.
struct OwnKeys
{
    // Each key is built from the `who` argument and not from the identity member, so the
    // initialisers do not depend on member order.
    explicit OwnKeys(const QString &who)
        : identity(who)
        , picture(key(PicturePrefix, who, FilenameField))
        , colour(key(CanvasPrefix, who, ColourField))
        , x(key(LocationPrefix, who, XField))
        , y(key(LocationPrefix, who, YField))
        , width(key(LocationPrefix, who, WidthField))
        , height(key(LocationPrefix, who, HeightField))
        , privacy(key(PrivacyPrefix, who, ValueField))
        , stroke(key(CanvasPrefix, who))
        , oldX(key(CanvasPrefix, who, OldXField))
        , oldY(key(CanvasPrefix, who, OldYField))
        , newX(key(CanvasPrefix, who, NewXField))
        , newY(key(CanvasPrefix, who, NewYField))
        , mouseX(key(MousePrefix, who, XField))
        , mouseY(key(MousePrefix, who, YField))
        , removals { key(CanvasPrefix, who, RemovalSuffix), key(MousePrefix, who, RemovalSuffix),
            key(LocationPrefix, who, RemovalSuffix), key(PrivacyPrefix, who, RemovalSuffix),
            key(PicturePrefix, who, RemovalSuffix) }
    {
    }

    QString identity;
    QString picture, colour, x, y, width, height, privacy;
    QString stroke, oldX, oldY, newX, newY;
    QString mouseX, mouseY;
    // One pattern for each of the five prefixes. CloseConnection removes everything they match, so
    // a key written under a new prefix needs its own pattern here.
    QString removals[5];
};

// The four stroke keys of a sender, read at every segment it announces.
struct StrokeKeys
{
    // Holds the same four names a sender has in its own OwnKeys; both must be composed alike, or
    // drawSegmentOf would read items nobody writes.
    explicit StrokeKeys(const QString &who)
        : oldX(key(CanvasPrefix, who, OldXField))
        , oldY(key(CanvasPrefix, who, OldYField))
        , newX(key(CanvasPrefix, who, NewXField))
        , newY(key(CanvasPrefix, who, NewYField))
    {
    }

    QString oldX, oldY, newX, newY;
};

// Senders whose stroke keys are kept; beyond it the keys are built afresh,
// so that identities come and gone over a long session cost no memory.
constexpr qsizetype MaxKeptSenders = 256;

} // namespace

// State behind the canvas: local copies of the published properties, the connection, and the key
// caches. The copies are valid without a connection, and publishFullState writes them out once
// there is one.
class ShDictCanvasPrivate
{
public:
    // Built after each Open; this only guards against use before any.
    const OwnKeys &ownKeys()
    {
        // The reference returned points into m_keys. It stays good until ConnectToDictionary or
        // the reconnected handler replaces that object, so fetch it afresh in each method and do
        // not store it.
        if (!m_keys)
            m_keys = std::make_unique<OwnKeys>(m_ShDict->Identity());
        return *m_keys;
    }

    QString m_Picture;
    qint16 m_privacy = 0;
    qint16 m_Colour = 0;
    qint32 m_ViewableHeight = 0;
    qint32 m_ViewableWidth = 0;
    qint32 m_XLocation = 0;
    qint32 m_YLocation = 0;
    QString m_BaseKey;
    QString m_DictionaryName = DefaultDictionaryName;
    QString m_DictionaryLocation = vosk::localMachineName();

    // Derived from m_Colour through colourOf. Whatever assigns m_Colour must refresh this too, as
    // setColour, InitProperties and ReadProperties do.
    QColor m_LineColour = colourOf(0);
    // True between an accepted mouseDown and its mouseUp. Starting a new session also clears it,
    // so a stroke cannot continue across two identities.
    bool m_StrokeActive = false;
    std::unique_ptr<vosk::SharedDictionary> m_ShDict = std::make_unique<vosk::SharedDictionary>();
    // Keys of this participant, built once per identity rather than per mouse move.
    std::unique_ptr<OwnKeys> m_keys;
    // Stroke keys of the senders heard from, built at their first segment.
    QHash<QString, StrokeKeys> m_strokeKeys;

    // Not owned through this pointer: the surface is a child widget of the canvas, and Qt deletes
    // it with its parent.
    toolkit::DrawingSurface *Picture1 = nullptr;
};

// Creates the drawing surface, relays the connection's signals and routes mouse events through
// deliverMouse. It opens no connection; that waits for ConnectToDictionary.
ShDictCanvas::ShDictCanvas(QWidget *parent)
    : toolkit::HostedControl(parent)
    , d(std::make_unique<ShDictCanvasPrivate>())
{
    d->Picture1 = new toolkit::DrawingSurface(this);
    d->Picture1->setObjectName(QStringLiteral("Picture1"));
    d->Picture1->setBackgroundColour(toolkit::titleBarText());
    d->Picture1->setGeometry(0, 0, width(), height());

    connect(d->m_ShDict.get(), &vosk::SharedDictionary::connectionLost, this,
        &ShDictCanvas::connectionLost);
    connect(d->m_ShDict.get(), &vosk::SharedDictionary::reconnecting, this,
        &ShDictCanvas::reconnecting);
    connect(d->m_ShDict.get(), &vosk::SharedDictionary::reconnected, this, [this] {
        // A new identity: the participant joins again under it, as at a connect.
        d->m_keys = std::make_unique<OwnKeys>(d->m_ShDict->Identity());
        // A stroke begun under the old identity ends here, since its end point was stored under
        // the old keys and mouseMove would look for it under the new ones. The user has to press
        // again to go on drawing.
        d->m_StrokeActive = false;
        publishFullState();
        Q_EMIT reconnected();
    });

    connect(d->Picture1, &toolkit::DrawingSurface::mouseDown, this,
        [this](qint16 button, qint16, float x, float y) {
            deliverMouse("mouse down", [&] { mouseDown(button, x, y); });
        });
    connect(d->Picture1, &toolkit::DrawingSurface::mouseMove, this,
        [this](qint16 buttons, qint16, float x, float y) {
            deliverMouse("mouse move", [&] { mouseMove(buttons, x, y); });
        });
    connect(d->Picture1, &toolkit::DrawingSurface::mouseUp, this,
        [this](qint16 button, qint16, float, float) {
            deliverMouse("mouse up", [&] { mouseUp(button); });
        });
}

ShDictCanvas::~ShDictCanvas()
{
    // A destructor must not throw: a failing close is reported and the
    // connection object released all the same.
    try {
        // Does nothing if the connection was already closed. Otherwise it withdraws this
        // participant's items while the connection object still exists.
        CloseConnection();
    } catch (const std::exception &e) {
        qCWarning(lcCanvas, "ShDictCanvas: closing on destruction failed: %s", e.what());
    }
    d->m_ShDict.reset();
}

bool ShDictCanvas::connected() const
{
    return d->m_ShDict->Connected();
}

QString ShDictCanvas::identity() const
{
    return d->m_ShDict->Identity();
}

// ---- Read-only views ----

QString ShDictCanvas::BaseKey() const
{
    return d->m_BaseKey;
}

QString ShDictCanvas::DictionaryName() const
{
    return d->m_DictionaryName;
}

QString ShDictCanvas::DictionaryLocation() const
{
    return d->m_DictionaryLocation;
}

qint32 ShDictCanvas::XLocation() const
{
    return d->m_XLocation;
}

qint32 ShDictCanvas::YLocation() const
{
    return d->m_YLocation;
}

qint32 ShDictCanvas::ViewableWidth() const
{
    return d->m_ViewableWidth;
}

qint32 ShDictCanvas::ViewableHeight() const
{
    return d->m_ViewableHeight;
}

qint16 ShDictCanvas::privacy() const
{
    return d->m_privacy;
}

qint16 ShDictCanvas::Colour() const
{
    return d->m_Colour;
}

QString ShDictCanvas::Picture() const
{
    return d->m_Picture;
}

toolkit::DrawingSurface *ShDictCanvas::surface() const
{
    return d->Picture1;
}

QColor ShDictCanvas::lineColour() const
{
    return d->m_LineColour;
}

bool ShDictCanvas::strokeActive() const
{
    return d->m_StrokeActive;
}

// ---- Connection properties: frozen while connected ----

void ShDictCanvas::setBaseKey(const QString &value)
{
    // The value is ignored while connected, and PropertyChanged is not raised either, so a caller
    // that needs to know must compare the property afterwards.
    if (connected())
        return;
    d->m_BaseKey = value;
    PropertyChanged(QStringLiteral("BaseKey"));
}

void ShDictCanvas::setDictionaryName(const QString &value)
{
    if (connected())
        return;
    d->m_DictionaryName = value;
    PropertyChanged(QStringLiteral("DictionaryName"));
}

void ShDictCanvas::setDictionaryLocation(const QString &value)
{
    if (connected())
        return;
    d->m_DictionaryLocation = value;
    PropertyChanged(QStringLiteral("DictionaryLocation"));
}

// ---- Published properties: stored, then written (and announced) while connected ----

void ShDictCanvas::setXLocation(qint32 value)
{
    // Stored before the connection check, so a value set while offline goes out with the next
    // publishFullState. When connected, the item is written before the notification, so that
    // whoever is told of the move can already read the new position. The other published setters
    // follow the same pattern.
    d->m_XLocation = value;
    if (connected()) {
        d->m_ShDict->setItem(d->ownKeys().x, value);
        // Latest rather than History: only the current position matters, unlike strokes, where
        // each step counts.
        d->m_ShDict->Notify(LocationChangeKey, qint16(ViewportMoved), vosk::Retention::Latest);
    }
    PropertyChanged(QStringLiteral("XLocation"));
}

void ShDictCanvas::setYLocation(qint32 value)
{
    d->m_YLocation = value;
    if (connected()) {
        d->m_ShDict->setItem(d->ownKeys().y, value);
        // The same key and code as for the X position. Moving both coordinates through the two
        // setters therefore sends two notifications, and the first goes out while Y still has its
        // old value.
        d->m_ShDict->Notify(LocationChangeKey, qint16(ViewportMoved), vosk::Retention::Latest);
    }
    PropertyChanged(QStringLiteral("YLocation"));
}

void ShDictCanvas::setViewableWidth(qint32 value)
{
    // Unlike the location, a size change is written without a notification of its own; the same
    // holds for the height and the colour.
    d->m_ViewableWidth = value;
    if (connected())
        d->m_ShDict->setItem(d->ownKeys().width, value);
    PropertyChanged(QStringLiteral("ViewableWidth"));
}

void ShDictCanvas::setViewableHeight(qint32 value)
{
    d->m_ViewableHeight = value;
    if (connected())
        d->m_ShDict->setItem(d->ownKeys().height, value);
    PropertyChanged(QStringLiteral("ViewableHeight"));
}

void ShDictCanvas::setPrivacy(qint16 value)
{
    d->m_privacy = value;
    if (connected()) {
        d->m_ShDict->setItem(d->ownKeys().privacy, value);
        d->m_ShDict->Notify(PrivacyChangeKey, qint16(PrivacyChanged), vosk::Retention::Latest);
    }
    PropertyChanged(QStringLiteral("Privacy"));
}

void ShDictCanvas::setColour(qint16 value)
{
    d->m_Colour = value;
    // Refreshed whether connected or not, because drawSegmentOf paints with this colour and not
    // with the published number.
    d->m_LineColour = colourOf(value);
    if (connected())
        d->m_ShDict->setItem(d->ownKeys().colour, value);
    PropertyChanged(QStringLiteral("Colour"));
}

void ShDictCanvas::setPicture(const QString &value)
{
    // Reaches the dictionary with the next full-state publication.
    d->m_Picture = value;
    PropertyChanged(QStringLiteral("Picture"));
}

// ---- Connection ----

void ShDictCanvas::ConnectToDictionary()
{
    // The patterns are registered before Open and Activate, so they are in place when
    // notifications begin to arrive. CloseConnection drops them, which is why each connect adds
    // them again.
    vosk::LocalDictionary &patterns = d->m_ShDict->Subscriptions(this);
    patterns.Add(CanvasChangeKey);
    patterns.Add(NewOverviewKey);
    d->m_ShDict->Open(d->m_DictionaryName, vosk::Value(d->m_DictionaryLocation));
    // The order matters: the identity belongs to the connection just opened, so the keys are
    // rebuilt after Open. Keys left from an earlier session would publish under the old identity.
    // They are also ready before Activate, after which callbacks may need them.
    d->m_keys = std::make_unique<OwnKeys>(d->m_ShDict->Identity());
    d->m_ShDict->Activate();
    d->m_StrokeActive = false;
    if (connected())
        publishFullState();
}

void ShDictCanvas::CloseConnection()
{
    // Makes a second call harmless, including the destructor's call after an explicit close.
    if (!connected())
        return;
    // Must precede Close, because the removals travel over the connection. Only this participant's
    // own items match, since each pattern contains its identity.
    for (const QString &pattern : d->ownKeys().removals)
        d->m_ShDict->RemoveMatching(pattern);
    d->m_ShDict->setSubscriptions(this, nullptr);
    d->m_ShDict->Close();
}

void ShDictCanvas::publishFullState()
{
    // Runs on connecting, after a reconnect and in answer to an overview request. It writes all
    // seven items even if unchanged, because a new identity starts with none of them.
    const OwnKeys &k = d->ownKeys();
    d->m_ShDict->setItem(k.picture, d->m_Picture);
    d->m_ShDict->setItem(k.colour, d->m_Colour);
    d->m_ShDict->setItem(k.x, d->m_XLocation);
    d->m_ShDict->setItem(k.y, d->m_YLocation);
    d->m_ShDict->setItem(k.width, d->m_ViewableWidth);
    d->m_ShDict->setItem(k.height, d->m_ViewableHeight);
    d->m_ShDict->setItem(k.privacy, d->m_privacy);
    // One notification after the last item, not one for each, so a receiver reacting to it can
    // read the complete state. History retention keeps it for participants who join later.
    d->m_ShDict->Notify(CanvasChangeKey, qint16(ParticipantState), vosk::Retention::History);
}

// ---- Persistence ----

void ShDictCanvas::InitProperties()
{
    // Assigns the fields directly, so nothing is published and no PropertyChanged is raised. The
    // defaults must agree with those in ReadProperties and WriteProperties.
    d->m_DictionaryName = DefaultDictionaryName;
    d->m_DictionaryLocation = vosk::localMachineName();
    d->m_BaseKey.clear();
    d->m_XLocation = 0;
    d->m_YLocation = 0;
    d->m_ViewableWidth = 0;
    d->m_ViewableHeight = 0;
    d->m_privacy = 0;
    d->m_Colour = 0;
    d->m_Picture.clear();
    d->m_LineColour = colourOf(d->m_Colour);
}

void ShDictCanvas::ReadProperties(const toolkit::PropertyBag &bag)
{
    // A name missing from the bag yields the default given here. Like InitProperties this bypasses
    // the setters, so the freeze on connection properties is not applied and nothing reaches the
    // dictionary.
    d->m_DictionaryName
        = bag.ReadProperty(QStringLiteral("DictionaryName"), DefaultDictionaryName).toString();
    d->m_DictionaryLocation
        = bag.ReadProperty(QStringLiteral("DictionaryLocation"), vosk::localMachineName())
              .toString();
    d->m_BaseKey = bag.ReadProperty(QStringLiteral("BaseKey"), QString()).toString();
    d->m_XLocation = bag.ReadProperty(QStringLiteral("XLocation"), qint32(0)).value<qint32>();
    d->m_YLocation = bag.ReadProperty(QStringLiteral("YLocation"), qint32(0)).value<qint32>();
    d->m_ViewableWidth
        = bag.ReadProperty(QStringLiteral("ViewableWidth"), qint32(0)).value<qint32>();
    d->m_ViewableHeight
        = bag.ReadProperty(QStringLiteral("ViewableHeight"), qint32(0)).value<qint32>();
    // fromValue keeps the type qint16. Passed directly, the zero would be promoted and stored in
    // the QVariant as an int.
    d->m_privacy = bag.ReadProperty(QStringLiteral("Privacy"), QVariant::fromValue(qint16(0)))
                       .value<qint16>();
    d->m_Colour = bag.ReadProperty(QStringLiteral("Colour"), QVariant::fromValue(qint16(0)))
                      .value<qint16>();
    d->m_Picture = bag.ReadProperty(QStringLiteral("Picture"), QString()).toString();
    // The line colour is not saved in the bag; it is derived again from the number just read.
    d->m_LineColour = colourOf(d->m_Colour);
}

void ShDictCanvas::WriteProperties(toolkit::PropertyBag &bag) const
{
    // Each call passes the default along with the value. Names and defaults have to match
    // ReadProperties, or a saved canvas would load with different values.
    bag.WriteProperty(QStringLiteral("DictionaryName"), d->m_DictionaryName, DefaultDictionaryName);
    bag.WriteProperty(
        QStringLiteral("DictionaryLocation"), d->m_DictionaryLocation, vosk::localMachineName());
    bag.WriteProperty(QStringLiteral("BaseKey"), d->m_BaseKey, QString());
    bag.WriteProperty(QStringLiteral("XLocation"), d->m_XLocation, qint32(0));
    bag.WriteProperty(QStringLiteral("YLocation"), d->m_YLocation, qint32(0));
    bag.WriteProperty(QStringLiteral("ViewableWidth"), d->m_ViewableWidth, qint32(0));
    bag.WriteProperty(QStringLiteral("ViewableHeight"), d->m_ViewableHeight, qint32(0));
    bag.WriteProperty(QStringLiteral("Privacy"), QVariant::fromValue(d->m_privacy),
        QVariant::fromValue(qint16(0)));
    bag.WriteProperty(
        QStringLiteral("Colour"), QVariant::fromValue(d->m_Colour), QVariant::fromValue(qint16(0)));
    bag.WriteProperty(QStringLiteral("Picture"), d->m_Picture, QString());
}

void ShDictCanvas::resizeEvent(QResizeEvent *event)
{
    toolkit::HostedControl::resizeEvent(event);
    // The surface is placed by hand and not by a layout, so it must follow every resize to keep
    // covering the whole control.
    d->Picture1->setGeometry(0, 0, event->size().width(), event->size().height());
}

// ---- Strokes and the telepointer ----

void ShDictCanvas::mouseDown(qint16 button, float x, float y)
{
    // A second press during a stroke is ignored, so it cannot reset the end point that the next
    // segment continues from.
    if (button != 1 || !connected() || d->m_StrokeActive)
        return;
    d->m_StrokeActive = true;
    const OwnKeys &k = d->ownKeys();
    // Start and end are set to the same point, which gives the first mouseMove an end point to
    // continue from. Receivers handle StrokeStart like a segment and draw a line of zero length
    // there.
    d->m_ShDict->setItem(k.oldX, x);
    d->m_ShDict->setItem(k.newX, x);
    d->m_ShDict->setItem(k.oldY, y);
    d->m_ShDict->setItem(k.newY, y);
    d->m_ShDict->Notify(CanvasChangeKey, qint16(StrokeStart), vosk::Retention::History);
}

void ShDictCanvas::mouseMove(qint16 buttons, float x, float y)
{
    // `buttons` must equal 1 exactly, so holding a further button suspends the segments. After a
    // press at (10, 10), a move to (15, 12) publishes (10, 10) to (15, 12), and a move to (20, 12)
    // publishes (15, 12) to (20, 12). The old end must be copied before the new one overwrites it.
    if (buttons == 1 && d->m_StrokeActive && connected()) {
        const OwnKeys &k = d->ownKeys();
        // The previous end point moves to the start, in the type it was stored in.
        d->m_ShDict->setItem(k.oldX, d->m_ShDict->Item(k.newX));
        d->m_ShDict->setItem(k.oldY, d->m_ShDict->Item(k.newY));
        d->m_ShDict->setItem(k.newX, x);
        d->m_ShDict->setItem(k.newY, y);
        d->m_ShDict->Notify(CanvasChangeKey, qint16(StrokeSegment), vosk::Retention::History);
    }
    // The pointer is published for every move while connected, whether a stroke is active or not.
    // Latest suffices, as a past pointer position is of no use to a later joiner.
    if (connected()) {
        const OwnKeys &k = d->ownKeys();
        d->m_ShDict->setItem(k.mouseX, x);
        d->m_ShDict->setItem(k.mouseY, y);
        d->m_ShDict->Notify(MouseChangeKey, qint16(PointerMoved), vosk::Retention::Latest);
    }
}

void ShDictCanvas::mouseUp(qint16 button)
{
    if (button != 1 || !d->m_StrokeActive || !connected())
        return;
    // Cleared before the removal, so the stroke has ended locally even if Remove throws into
    // deliverMouse.
    d->m_StrokeActive = false;
    d->m_ShDict->Remove(d->ownKeys().stroke);
}

// ---- Subscriber callbacks ----

void ShDictCanvas::OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) { }

// Item events are deliberately without effect: the canvas acts on notifications and reads the
// items it needs when one arrives.
void ShDictCanvas::OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) { }

void ShDictCanvas::OnRemove(vosk::SharedDictionary *, const QString &) { }

// The only path to the drawing surface's lines: the mouse handlers publish and announce but draw
// nothing themselves. A value without a code gives an empty optional, which equals none of the
// codes, so it is ignored.
void ShDictCanvas::OnNotify(
    vosk::SharedDictionary *, const QString &, const vosk::Value &Value, const QString &Who)
{
    // Receivers act on the code alone, whatever key it came on.
    const std::optional<double> code = codeOf(Value);
    // A request is answered when it is made: one a peer asked to be kept
    // must not make every later joiner publish again while it catches up.
    if (code == double(OverviewRequest) && !d->m_ShDict->isReplayingHistory())
        publishFullState();
    else if (code == double(StrokeSegment) || code == double(StrokeStart))
        drawSegmentOf(Who);
}

// Draws the segment the sender's four items describe at this moment; the notification carries only
// a code, and `who` selects the items.
void ShDictCanvas::drawSegmentOf(const QString &who)
{
    auto keys = d->m_strokeKeys.constFind(who);
    if (keys == d->m_strokeKeys.cend()) {
        // The whole cache is emptied rather than one entry evicted. With 256 senders kept, the
        // next new one clears them and is stored alone; the others are rebuilt when next heard
        // from. Clearing costs only time, as the keys follow from the name.
        if (d->m_strokeKeys.size() >= MaxKeptSenders)
            d->m_strokeKeys.clear();
        // Takes the iterator from insert, because the one from constFind marks the end and does
        // not survive the change to the hash.
        keys = d->m_strokeKeys.insert(who, StrokeKeys(who));
    }
    const vosk::Value oldX = d->m_ShDict->Item(keys->oldX);
    const vosk::Value oldY = d->m_ShDict->Item(keys->oldY);
    const vosk::Value newX = d->m_ShDict->Item(keys->newX);
    const vosk::Value newY = d->m_ShDict->Item(keys->newY);
    // An unconvertible value throws and goes back to the service, which logs it.
    const QPointF from(oldX.toFloat(), oldY.toFloat());
    const QPointF to(newX.toFloat(), newY.toFloat());
    d->Picture1->drawLine(from, to, d->m_LineColour);
}
