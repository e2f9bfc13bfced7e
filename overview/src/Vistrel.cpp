#include "vistrelkit/Vistrel.h"

#include "toolkit/DrawingSurface.h"
#include "toolkit/SystemColours.h"
#include "vosk/Error.h"
#include "vosk/Location.h"
#include "vosk/SharedDictionary.h"
#include "workspace/PictureFile.h"
#include "workspace/Protocol.h"

#include <QColor>
#include <QPalette>
#include <QResizeEvent>
#include <limits>

using toolkit::ElementArray;
using toolkit::ImageElement;
using toolkit::ShapeElement;

namespace {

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

// A participant's colour code, as the value the service returned, compared as
// a number with 0, 1 and 2; an empty value compares as 0.
QColor participantColour(const vosk::Value &code)
{
    const double number = code.toDouble();
    if (number == 0)
        return QColor(255, 0, 0);
    if (number == 1)
        return QColor(0, 0, 255);
    if (number == 2)
        return QColor(0, 255, 0);
    return QColor(255, 255, 0);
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

} // namespace

Vistrel::Vistrel(QWidget *parent)
    : toolkit::HostedControl(parent)
    , m_DictionaryName(DefaultDictionaryName)
    , m_DictionaryLocation(vosk::localMachineName())
    , m_ShDict(std::make_unique<vosk::SharedDictionary>())
    , m_Picture1(new toolkit::DrawingSurface(this))
    , m_colourLine(std::make_unique<ElementArray<ShapeElement>>(
          m_Picture1, QStringLiteral("colourLine"), frameTemplate()))
    , m_picPerson(std::make_unique<ElementArray<ImageElement>>(
          m_Picture1, QStringLiteral("picPerson"), pictureTemplate()))
    , m_pointer(std::make_unique<ElementArray<ShapeElement>>(
          m_Picture1, QStringLiteral("pointer"), pointerTemplate()))
    , m_space(std::make_unique<ElementArray<ShapeElement>>(
          m_Picture1, QStringLiteral("space"), spaceTemplate()))
{
    setObjectName(QStringLiteral("Vistrel"));
    m_Picture1->setObjectName(QStringLiteral("Picture1"));

    // The control's own background shows only where the surface does not cover it.
    QPalette grey = palette();
    grey.setColor(QPalette::Window, LightGrey);
    setPalette(grey);
    setAutoFillBackground(true);

    m_Picture1->setBackgroundColour(QColor(255, 255, 255));
    m_Picture1->setGeometry(rect());

    connect(m_ShDict.get(), &vosk::SharedDictionary::OnUserLeave, this, &Vistrel::handleUserLeave);
}

Vistrel::~Vistrel()
{
    // A destructor must not throw; closing is harmless when not connected, and a
    // failure here only means the connection is already gone.
    try {
        CloseConnection();
    } catch (const std::exception &e) {
        qWarning("Vistrel: closing the connection failed: %s", e.what());
    }
    // The element arrays hand their elements back to the surface before the
    // surface, a child widget, goes with the QWidget base.
    m_space.reset();
    m_pointer.reset();
    m_picPerson.reset();
    m_colourLine.reset();
    m_ShDict.reset();
}

// --- Properties -----------------------------------------------------------

QString Vistrel::BaseKey() const
{
    return m_BaseKey;
}

void Vistrel::setBaseKey(const QString &baseKey)
{
    // The subscriptions of an open connection carry the old prefix.
    if (m_ShDict->Connected())
        return;
    m_BaseKey = baseKey;
    PropertyChanged(StoredBaseKey);
}

QString Vistrel::DictionaryName() const
{
    return m_DictionaryName;
}

void Vistrel::setDictionaryName(const QString &name)
{
    m_DictionaryName = name;
    PropertyChanged(StoredDictionaryName);
}

QString Vistrel::DictionaryLocation() const
{
    return m_DictionaryLocation;
}

void Vistrel::setDictionaryLocation(const QString &location)
{
    m_DictionaryLocation = location;
    PropertyChanged(StoredDictionaryLocation);
}

double Vistrel::scaleX() const
{
    return m_scaleX;
}

void Vistrel::setScaleX(double scale)
{
    m_scaleX = scale;
    PropertyChanged(StoredScaleX);
}

double Vistrel::scaleY() const
{
    return m_scaleY;
}

void Vistrel::setScaleY(double scale)
{
    m_scaleY = scale;
    PropertyChanged(StoredScaleY);
}

QString Vistrel::ClientORServer() const
{
    return m_ClientORServer;
}

void Vistrel::setClientORServer(const QString &type)
{
    m_ClientORServer = type;
    PropertyChanged(StoredClientORServer);
}

// --- Persistence ----------------------------------------------------------

void Vistrel::InitProperties()
{
    m_DictionaryName = DefaultDictionaryName;
    m_DictionaryLocation = vosk::localMachineName();
    m_BaseKey.clear();
    m_scaleX = 1.0;
    m_scaleY = 1.0;
    m_ClientORServer.clear();
}

void Vistrel::ReadProperties(const toolkit::PropertyBag &bag)
{
    m_DictionaryName = bag.ReadProperty(StoredDictionaryName, DefaultDictionaryName).toString();
    m_DictionaryLocation
        = bag.ReadProperty(StoredDictionaryLocation, vosk::localMachineName()).toString();
    m_BaseKey = bag.ReadProperty(StoredBaseKey, QString()).toString();
    m_scaleX = bag.ReadProperty(StoredScaleX, 1.0).toDouble();
    m_scaleY = bag.ReadProperty(StoredScaleY, 1.0).toDouble();
    m_ClientORServer = bag.ReadProperty(StoredClientORServer, QString()).toString();
}

void Vistrel::WriteProperties(toolkit::PropertyBag &bag) const
{
    bag.WriteProperty(StoredDictionaryName, m_DictionaryName, DefaultDictionaryName);
    bag.WriteProperty(StoredDictionaryLocation, m_DictionaryLocation, vosk::localMachineName());
    bag.WriteProperty(StoredBaseKey, m_BaseKey, QString());
    bag.WriteProperty(StoredScaleX, m_scaleX, 1.0);
    bag.WriteProperty(StoredScaleY, m_scaleY, 1.0);
    bag.WriteProperty(StoredClientORServer, m_ClientORServer, QString());
}

// --- Connection -----------------------------------------------------------

void Vistrel::ConnectToDictionary()
{
    vosk::LocalDictionary &patterns = m_ShDict->Subscriptions(this);
    patterns.Add(m_BaseKey + workspace::CanvasChangeKey);
    patterns.Add(m_BaseKey + workspace::MouseChangeKey);
    patterns.Add(m_BaseKey + workspace::LocationChangeKey);
    patterns.Add(m_BaseKey + workspace::PrivacyChangeKey);

    // Only "Server", exactly, puts the instance on this machine.
    if (m_ClientORServer == ServerType)
        m_ShDict->Open(m_DictionaryName);
    else
        m_ShDict->Open(m_DictionaryName, vosk::Value(m_DictionaryLocation));
    m_ShDict->Activate();

    // Canvases listen on the plain key, whatever our own prefix.
    m_ShDict->Notify(workspace::NewOverviewKey, qint16(workspace::OverviewRequest));
}

void Vistrel::CloseConnection()
{
    // The registry and the display stay as they are: participants freeze on screen.
    m_ShDict->setSubscriptions(this, nullptr);
    m_ShDict->Close();
}

bool Vistrel::connected() const
{
    return m_ShDict->Connected();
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
    if (m_PersonSlot.Exists(who))
        return;

    if (m_PersonCount == std::numeric_limits<qint16>::max())
        throw vosk::Error(QStringLiteral("Overflow: every participant slot has been handed out."));
    const qint16 n = ++m_PersonCount;
    m_PersonSlot.setItem(who, vosk::Value(n));

    m_PersonColour.setItem(who, item(keyOf(workspace::CanvasPrefix, who, workspace::ColourField)));
    const QColor colour = participantColour(m_PersonColour.Item(who));

    ImageElement &picture = m_picPerson->create(n);
    ShapeElement &frame = m_colourLine->create(n);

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
            qWarning("Vistrel: the picture \"%s\" of participant %s cannot be shown: %s",
                qUtf8Printable(fileName), qUtf8Printable(who), e.what());
        }
    }

    picture.setTop(scaledY(item(keyOf(workspace::LocationPrefix, who, workspace::YField))));
    picture.setLeft(scaledX(item(keyOf(workspace::LocationPrefix, who, workspace::XField))));
    picture.setVisible(true);

    frame.setWidth(picture.width() + FrameMargin);
    frame.setHeight(picture.height() + FrameMargin);
    frame.setBorderColour(colour);
    frame.setTop((*m_picPerson)[slotOf(who)].top());
    frame.setLeft((*m_picPerson)[slotOf(who)].left());
    frame.setVisible(true);

    // The telepointer stays where its template is until the first pointer move.
    ShapeElement &pointer = m_pointer->create(n);
    pointer.setBackgroundColour(colour);
    pointer.setVisible(true);

    ShapeElement &space = m_space->create(n);
    space.setTop(scaledY(item(keyOf(workspace::LocationPrefix, who, workspace::YField))));
    space.setLeft(scaledX(item(keyOf(workspace::LocationPrefix, who, workspace::XField))));
    space.setVisible(true);

    const qint16 level
        = item(keyOf(workspace::PrivacyPrefix, who, workspace::ValueField)).toInt16();
    (*m_space)[slotOf(who)].setFillStyle(privacyFill(level));
}

void Vistrel::handleUserLeave(const QString &who)
{
    // Ends quietly at the first step that fails: an identity never registered
    // (slot 0, the templates), a second leave, or a registration cut short.
    try {
        m_picPerson->destroy(slotOf(who));
        m_pointer->destroy(slotOf(who));
        m_space->destroy(slotOf(who));
        m_colourLine->destroy(slotOf(who));
    } catch (...) {
    }
}

void Vistrel::changePrivacy(const QString &who)
{
    const qint16 level
        = item(keyOf(workspace::PrivacyPrefix, who, workspace::ValueField)).toInt16();
    (*m_space)[slotOf(who)].setFillStyle(privacyFill(level));
}

void Vistrel::moveViewport(const QString &who)
{
    const QString yKey = keyOf(workspace::LocationPrefix, who, workspace::YField);
    const QString xKey = keyOf(workspace::LocationPrefix, who, workspace::XField);

    (*m_space)[slotOf(who)].setTop(scaledY(item(yKey)));
    (*m_space)[slotOf(who)].setLeft(scaledX(item(xKey)));
    (*m_picPerson)[slotOf(who)].setTop(scaledY(item(yKey)));
    (*m_picPerson)[slotOf(who)].setLeft(scaledX(item(xKey)));
    (*m_colourLine)[slotOf(who)].setTop((*m_picPerson)[slotOf(who)].top());
    (*m_colourLine)[slotOf(who)].setLeft((*m_picPerson)[slotOf(who)].left());
}

void Vistrel::movePointer(const QString &who)
{
    (*m_pointer)[slotOf(who)].setLeft(
        scaledX(item(keyOf(workspace::MousePrefix, who, workspace::XField))));
    (*m_pointer)[slotOf(who)].setTop(
        scaledY(item(keyOf(workspace::MousePrefix, who, workspace::YField))));
}

void Vistrel::drawSegment(const QString &who)
{
    // The colour recorded at registration, whatever the participant chose since.
    const QColor colour = participantColour(m_PersonColour.Item(who));

    const QString prefix = m_BaseKey + workspace::CanvasPrefix + who;
    const vosk::Value oldX = item(prefix + workspace::OldXField);
    const vosk::Value oldY = item(prefix + workspace::OldYField);
    const vosk::Value newX = item(prefix + workspace::NewXField);
    const vosk::Value newY = item(prefix + workspace::NewYField);

    const QPointF from(scaledX(oldX), scaledY(oldY));
    const QPointF to(scaledX(newX), scaledY(newY));
    m_Picture1->drawLine(from, to, colour);
}

// --- Helpers --------------------------------------------------------------

qint16 Vistrel::personSlot(const QString &who) const
{
    return slotOf(who);
}

qint16 Vistrel::slotOf(const QString &who) const
{
    // An identity without an entry reads as an empty value, which is slot 0.
    return m_PersonSlot.Item(who).toInt16();
}

QString Vistrel::keyOf(const QString &prefix, const QString &who, const QString &field) const
{
    return workspace::key(prefix, who, field, m_BaseKey);
}

vosk::Value Vistrel::item(const QString &key) const
{
    return m_ShDict->Item(key);
}

float Vistrel::scaledX(const vosk::Value &value) const
{
    return scaled(value, m_scaleX);
}

float Vistrel::scaledY(const vosk::Value &value) const
{
    return scaled(value, m_scaleY);
}

void Vistrel::resizeEvent(QResizeEvent *event)
{
    toolkit::HostedControl::resizeEvent(event);
    m_Picture1->setGeometry(QRect(QPoint(0, 0), event->size()));
}
