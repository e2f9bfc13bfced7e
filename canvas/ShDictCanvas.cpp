#include "sketchwell/ShDictCanvas.h"

#include "toolkit/DrawingSurface.h"
#include "toolkit/SystemColours.h"
#include "vosk/Error.h"
#include "vosk/Location.h"
#include "vosk/SharedDictionary.h"
#include "workspace/Protocol.h"

#include <QResizeEvent>
#include <exception>

using namespace workspace;

namespace {

const QString DefaultDictionaryName = QStringLiteral("ShDict");

// The mouse handlers run inside Qt's event delivery, which an exception must
// not cross. The handler has stopped at the failing call; say so and move on.
template<typename Handler> void deliverMouse(const char *what, Handler &&handler)
{
    try {
        handler();
    } catch (const std::exception &e) {
        qWarning("ShDictCanvas: %s stopped: %s", what, e.what());
    }
}

} // namespace

// Every key this participant writes, built once per identity: the identity is
// fixed for a connection's life, and the mouse-move handler should not build
// strings for each move.
struct ShDictCanvas::OwnKeys
{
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
    QString removals[5];
};

ShDictCanvas::ShDictCanvas(QWidget *parent)
    : toolkit::HostedControl(parent)
    , m_DictionaryName(DefaultDictionaryName)
    , m_DictionaryLocation(vosk::localMachineName())
    , m_LineColour(colourOf(0))
    , m_ShDict(std::make_unique<vosk::SharedDictionary>())
{
    Picture1 = new toolkit::DrawingSurface(this);
    Picture1->setObjectName(QStringLiteral("Picture1"));
    Picture1->setBackgroundColour(toolkit::titleBarText());
    Picture1->setGeometry(0, 0, width(), height());

    connect(m_ShDict.get(), &vosk::SharedDictionary::connectionLost, this,
        &ShDictCanvas::connectionLost);

    connect(Picture1, &toolkit::DrawingSurface::mouseDown, this,
        [this](qint16 button, qint16, float x, float y) {
            deliverMouse("mouse down", [&] { mouseDown(button, x, y); });
        });
    connect(Picture1, &toolkit::DrawingSurface::mouseMove, this,
        [this](qint16 buttons, qint16, float x, float y) {
            deliverMouse("mouse move", [&] { mouseMove(buttons, x, y); });
        });
    connect(Picture1, &toolkit::DrawingSurface::mouseUp, this,
        [this](qint16 button, qint16, float, float) {
            deliverMouse("mouse up", [&] { mouseUp(button); });
        });
}

ShDictCanvas::~ShDictCanvas()
{
    // A destructor must not throw: a failing close is reported and the
    // connection object released all the same.
    try {
        CloseConnection();
    } catch (const std::exception &e) {
        qWarning("ShDictCanvas: closing on destruction failed: %s", e.what());
    }
    m_ShDict.reset();
}

bool ShDictCanvas::connected() const
{
    return m_ShDict->Connected();
}

QString ShDictCanvas::identity() const
{
    return m_ShDict->Identity();
}

const ShDictCanvas::OwnKeys &ShDictCanvas::ownKeys()
{
    // Built after each Open; this only guards against use before any.
    if (!m_keys)
        m_keys = std::make_unique<OwnKeys>(m_ShDict->Identity());
    return *m_keys;
}

// ---- Connection properties: frozen while connected ----

void ShDictCanvas::setBaseKey(const QString &value)
{
    if (connected())
        return;
    m_BaseKey = value;
    PropertyChanged(QStringLiteral("BaseKey"));
}

void ShDictCanvas::setDictionaryName(const QString &value)
{
    if (connected())
        return;
    m_DictionaryName = value;
    PropertyChanged(QStringLiteral("DictionaryName"));
}

void ShDictCanvas::setDictionaryLocation(const QString &value)
{
    if (connected())
        return;
    m_DictionaryLocation = value;
    PropertyChanged(QStringLiteral("DictionaryLocation"));
}

// ---- Published properties: stored, then written (and announced) while connected ----

void ShDictCanvas::setXLocation(qint32 value)
{
    m_XLocation = value;
    if (connected()) {
        m_ShDict->setItem(ownKeys().x, value);
        m_ShDict->Notify(LocationChangeKey, qint16(ViewportMoved));
    }
    PropertyChanged(QStringLiteral("XLocation"));
}

void ShDictCanvas::setYLocation(qint32 value)
{
    m_YLocation = value;
    if (connected()) {
        m_ShDict->setItem(ownKeys().y, value);
        m_ShDict->Notify(LocationChangeKey, qint16(ViewportMoved));
    }
    PropertyChanged(QStringLiteral("YLocation"));
}

void ShDictCanvas::setViewableWidth(qint32 value)
{
    m_ViewableWidth = value;
    if (connected())
        m_ShDict->setItem(ownKeys().width, value);
    PropertyChanged(QStringLiteral("ViewableWidth"));
}

void ShDictCanvas::setViewableHeight(qint32 value)
{
    m_ViewableHeight = value;
    if (connected())
        m_ShDict->setItem(ownKeys().height, value);
    PropertyChanged(QStringLiteral("ViewableHeight"));
}

void ShDictCanvas::setPrivacy(qint16 value)
{
    m_privacy = value;
    if (connected()) {
        m_ShDict->setItem(ownKeys().privacy, value);
        m_ShDict->Notify(PrivacyChangeKey, qint16(PrivacyChanged));
    }
    PropertyChanged(QStringLiteral("Privacy"));
}

void ShDictCanvas::setColour(qint16 value)
{
    m_Colour = value;
    m_LineColour = colourOf(value);
    if (connected())
        m_ShDict->setItem(ownKeys().colour, value);
    PropertyChanged(QStringLiteral("Colour"));
}

void ShDictCanvas::setPicture(const QString &value)
{
    // Reaches the dictionary with the next full-state publication.
    m_Picture = value;
    PropertyChanged(QStringLiteral("Picture"));
}

// ---- Connection ----

void ShDictCanvas::ConnectToDictionary()
{
    vosk::LocalDictionary &patterns = m_ShDict->Subscriptions(this);
    patterns.Add(CanvasChangeKey);
    patterns.Add(NewOverviewKey);
    m_ShDict->Open(m_DictionaryName, vosk::Value(m_DictionaryLocation));
    m_keys = std::make_unique<OwnKeys>(m_ShDict->Identity());
    m_ShDict->Activate();
    m_StrokeActive = false;
    if (connected())
        publishFullState();
}

void ShDictCanvas::CloseConnection()
{
    if (!connected())
        return;
    for (const QString &pattern : ownKeys().removals)
        m_ShDict->RemoveMatching(pattern);
    m_ShDict->setSubscriptions(this, nullptr);
    m_ShDict->Close();
}

void ShDictCanvas::publishFullState()
{
    const OwnKeys &k = ownKeys();
    m_ShDict->setItem(k.picture, m_Picture);
    m_ShDict->setItem(k.colour, m_Colour);
    m_ShDict->setItem(k.x, m_XLocation);
    m_ShDict->setItem(k.y, m_YLocation);
    m_ShDict->setItem(k.width, m_ViewableWidth);
    m_ShDict->setItem(k.height, m_ViewableHeight);
    m_ShDict->setItem(k.privacy, m_privacy);
    m_ShDict->Notify(CanvasChangeKey, qint16(ParticipantState));
}

// ---- Persistence ----

void ShDictCanvas::InitProperties()
{
    m_DictionaryName = DefaultDictionaryName;
    m_DictionaryLocation = vosk::localMachineName();
    m_BaseKey.clear();
    m_XLocation = 0;
    m_YLocation = 0;
    m_ViewableWidth = 0;
    m_ViewableHeight = 0;
    m_privacy = 0;
    m_Colour = 0;
    m_Picture.clear();
    m_LineColour = colourOf(m_Colour);
}

void ShDictCanvas::ReadProperties(const toolkit::PropertyBag &bag)
{
    m_DictionaryName
        = bag.ReadProperty(QStringLiteral("DictionaryName"), DefaultDictionaryName).toString();
    m_DictionaryLocation
        = bag.ReadProperty(QStringLiteral("DictionaryLocation"), vosk::localMachineName())
              .toString();
    m_BaseKey = bag.ReadProperty(QStringLiteral("BaseKey"), QString()).toString();
    m_XLocation = bag.ReadProperty(QStringLiteral("XLocation"), qint32(0)).value<qint32>();
    m_YLocation = bag.ReadProperty(QStringLiteral("YLocation"), qint32(0)).value<qint32>();
    m_ViewableWidth = bag.ReadProperty(QStringLiteral("ViewableWidth"), qint32(0)).value<qint32>();
    m_ViewableHeight
        = bag.ReadProperty(QStringLiteral("ViewableHeight"), qint32(0)).value<qint32>();
    m_privacy = bag.ReadProperty(QStringLiteral("Privacy"), QVariant::fromValue(qint16(0)))
                    .value<qint16>();
    m_Colour = bag.ReadProperty(QStringLiteral("Colour"), QVariant::fromValue(qint16(0)))
                   .value<qint16>();
    m_Picture = bag.ReadProperty(QStringLiteral("Picture"), QString()).toString();
    m_LineColour = colourOf(m_Colour);
}

void ShDictCanvas::WriteProperties(toolkit::PropertyBag &bag) const
{
    bag.WriteProperty(QStringLiteral("DictionaryName"), m_DictionaryName, DefaultDictionaryName);
    bag.WriteProperty(
        QStringLiteral("DictionaryLocation"), m_DictionaryLocation, vosk::localMachineName());
    bag.WriteProperty(QStringLiteral("BaseKey"), m_BaseKey, QString());
    bag.WriteProperty(QStringLiteral("XLocation"), m_XLocation, qint32(0));
    bag.WriteProperty(QStringLiteral("YLocation"), m_YLocation, qint32(0));
    bag.WriteProperty(QStringLiteral("ViewableWidth"), m_ViewableWidth, qint32(0));
    bag.WriteProperty(QStringLiteral("ViewableHeight"), m_ViewableHeight, qint32(0));
    bag.WriteProperty(
        QStringLiteral("Privacy"), QVariant::fromValue(m_privacy), QVariant::fromValue(qint16(0)));
    bag.WriteProperty(
        QStringLiteral("Colour"), QVariant::fromValue(m_Colour), QVariant::fromValue(qint16(0)));
    bag.WriteProperty(QStringLiteral("Picture"), m_Picture, QString());
}

void ShDictCanvas::resizeEvent(QResizeEvent *event)
{
    toolkit::HostedControl::resizeEvent(event);
    Picture1->setGeometry(0, 0, event->size().width(), event->size().height());
}

// ---- Strokes and the telepointer ----

void ShDictCanvas::mouseDown(qint16 button, float x, float y)
{
    if (button != 1 || !connected() || m_StrokeActive)
        return;
    m_StrokeActive = true;
    const OwnKeys &k = ownKeys();
    m_ShDict->setItem(k.oldX, x);
    m_ShDict->setItem(k.newX, x);
    m_ShDict->setItem(k.oldY, y);
    m_ShDict->setItem(k.newY, y);
    m_ShDict->Notify(CanvasChangeKey, qint16(StrokeStart));
}

void ShDictCanvas::mouseMove(qint16 buttons, float x, float y)
{
    if (buttons == 1 && m_StrokeActive && connected()) {
        const OwnKeys &k = ownKeys();
        // The previous end point moves to the start, in the type it was stored in.
        m_ShDict->setItem(k.oldX, m_ShDict->Item(k.newX));
        m_ShDict->setItem(k.oldY, m_ShDict->Item(k.newY));
        m_ShDict->setItem(k.newX, x);
        m_ShDict->setItem(k.newY, y);
        m_ShDict->Notify(CanvasChangeKey, qint16(StrokeSegment));
    }
    if (connected()) {
        const OwnKeys &k = ownKeys();
        m_ShDict->setItem(k.mouseX, x);
        m_ShDict->setItem(k.mouseY, y);
        m_ShDict->Notify(MouseChangeKey, qint16(PointerMoved));
    }
}

void ShDictCanvas::mouseUp(qint16 button)
{
    if (button != 1 || !m_StrokeActive || !connected())
        return;
    m_StrokeActive = false;
    m_ShDict->Remove(ownKeys().stroke);
}

// ---- Subscriber callbacks ----

void ShDictCanvas::OnAdd(vosk::SharedDictionary *, const QString &, const vosk::Value &) { }

void ShDictCanvas::OnChange(vosk::SharedDictionary *, const QString &, const vosk::Value &) { }

void ShDictCanvas::OnRemove(vosk::SharedDictionary *, const QString &) { }

void ShDictCanvas::OnNotify(
    vosk::SharedDictionary *, const QString &, const vosk::Value &Value, const QString &Who)
{
    // Receivers act on the code alone, whatever key it came on.
    const std::optional<double> code = codeOf(Value);
    if (code == double(OverviewRequest))
        publishFullState();
    else if (code == double(StrokeSegment) || code == double(StrokeStart))
        drawSegmentOf(Who);
}

void ShDictCanvas::drawSegmentOf(const QString &who)
{
    const vosk::Value oldX = m_ShDict->Item(key(CanvasPrefix, who, OldXField));
    const vosk::Value oldY = m_ShDict->Item(key(CanvasPrefix, who, OldYField));
    const vosk::Value newX = m_ShDict->Item(key(CanvasPrefix, who, NewXField));
    const vosk::Value newY = m_ShDict->Item(key(CanvasPrefix, who, NewYField));
    // An unconvertible value throws and goes back to the service, which logs it.
    const QPointF from(oldX.toFloat(), oldY.toFloat());
    const QPointF to(newX.toFloat(), newY.toFloat());
    Picture1->drawLine(from, to, m_LineColour);
}
