// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "frmMain.h"

#include "Password.h"
#include "UserMessages.h"
#include "frmOverview.h"
#include <toolkit/Placement.h>

#include <sketchwell/ShDictCanvas.h>
#include <toolkit/Hosting.h>
#include <toolkit/Placement.h>
#include <toolkit/ScrollBar.h>
#include <toolkit/TabStops.h>
#include <toolkit/Twips.h>
#include <vistrelkit/Vistrel.h>
#include <vosk/Location.h>
#include <vosk/Value.h>
#include <workspace/Strokes.h>

#include <QButtonGroup>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The workspace (the size its picture is saved at too) and the part of it the
// window shows, in twips.
constexpr float WorkspaceSize = workspace::WorkspaceTwips;
constexpr qint32 ViewableWidth = 8295;
constexpr qint32 ViewableHeight = 7935;
constexpr int ScrollMaximum = 20000;

const QString OverviewTitleSuffix = QStringLiteral("'s Vistrel");
const QString WindowTitle = QStringLiteral("Easelwick");

template<typename Widget>
Widget *makeElement(QWidget *parent, const char *name, double left, double top, double width,
    double height, const QString &text)
{
    auto *widget = new Widget(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setText(text);
    toolkit::placeTwips(widget, left, top, width, height);
    return widget;
}

QGroupBox *makeFrame(QWidget *parent, const char *name, double left, double top, double width,
    double height, const QString &caption)
{
    auto *frame = new QGroupBox(caption, parent);
    frame->setObjectName(QLatin1String(name));
    toolkit::placeTwips(frame, left, top, width, height);
    return frame;
}

// A label keeps its designed place and height, but its box grows to the right
// until it holds its whole text in its font: the layout was drawn for a font
// narrower than the ones desktops have, and a cut-off caption helps no one.
// It never grows into `roomTwips`, where the element beside it begins.
void fitLabelToText(QLabel *label, double roomTwips)
{
    const int needed = label->sizeHint().width();
    const int room = toolkit::twipsToWholePixels(roomTwips) - 1;
    if (needed > label->width())
        label->resize(std::min(needed, room), label->height());
}

QScrollBar *makeScrollBar(QWidget *parent, const char *name, Qt::Orientation orientation,
    double left, double top, double width, double height)
{
    auto *bar = new toolkit::ScrollBar(orientation, parent);
    bar->setObjectName(QLatin1String(name));
    bar->setRange(0, ScrollMaximum);
    bar->setSingleStep(200);
    bar->setPageStep(500);
    bar->setValue(0);
    // valueChanged then comes once per change (the end of a drag included) and
    // sliderMoved while the thumb is dragged, so a drag step is handled once.
    bar->setTracking(false);
    bar->setFocusPolicy(Qt::StrongFocus);
    toolkit::placeTwips(bar, left, top, width, height);
    return bar;
}

} // namespace

namespace app {

void ClickableSlider::mouseReleaseEvent(QMouseEvent *event)
{
    QSlider::mouseReleaseEvent(event);
    // The slider grabs the mouse on a press, so a release it receives ends a
    // press made on it.
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked();
}

} // namespace app

frmMain::frmMain(QWidget *parent)
    : QWidget(parent, frmOverview::WindowFlags)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(WindowTitle);
    // Nothing follows the window's size, so the size is fixed.
    const QRect client = toolkit::twipsToPixelRect(60, 540, 12330, 8190);
    setGeometry(client);
    setFixedSize(client.size());
    // The elements are sized for a compact font; at the toolkit's usual size
    // their captions would be cut off.
    QFont windowFont = font();
    windowFont.setPointSizeF(7.5);
    setFont(windowFont);

    createElements();
    setFocusOrder();
}

frmMain::~frmMain() = default;

void frmMain::createElements()
{
    // The canvas is made first and kept lowest, so that every other element
    // stays visible above it however far it extends.
    m_canvas = new ShDictCanvas(this);
    m_canvas->setObjectName(QStringLiteral("Canvas1"));
    // A server that goes away mid-session must not leave the user drawing into nothing.
    connect(m_canvas, &ShDictCanvas::connectionLost, this, [this](const QString &reason) {
        app::reportFailure(this,
            frmMain::tr(
                "The connection to the shared dictionary was lost: %1.\n\nPress Disconnect, "
                "then Connect to join again.")
                .arg(reason));
    });
    connect(m_canvas, &ShDictCanvas::reconnecting, this,
        [this] { showReconnecting(m_canvas, true); });
    connect(m_canvas, &ShDictCanvas::reconnected, this,
        [this] { showReconnecting(m_canvas, false); });
    connect(m_canvas, &ShDictCanvas::connectionLost, this,
        [this] { showReconnecting(m_canvas, false); });
    toolkit::PropertyBag stored;
    stored.WriteProperty(QStringLiteral("BaseKey"), QStringLiteral("Name"), QString());
    m_canvas->ReadProperties(stored);
    m_canvas->setPlacement(0, 0, 7095, 6615);
    m_canvas->setFocusPolicy(Qt::StrongFocus);
    m_canvas->lower();

    m_hScroll = makeScrollBar(this, "HScroll1", Qt::Horizontal, 0, 7920, 8535, 255);
    m_vScroll = makeScrollBar(this, "VScroll1", Qt::Vertical, 8280, 0, 255, 7935);
    connect(m_hScroll, &QScrollBar::valueChanged, this, &frmMain::scrollHorizontally);
    connect(m_hScroll, &QScrollBar::sliderMoved, this, &frmMain::scrollHorizontally);
    connect(m_vScroll, &QScrollBar::valueChanged, this, &frmMain::scrollVertically);
    connect(m_vScroll, &QScrollBar::sliderMoved, this, &frmMain::scrollVertically);

    m_settingsFrame = makeFrame(this, "Frame2", 8520, 0, 3855, 8175, tr("Connection Settings"));
    QFont captionFont = font();
    captionFont.setPointSizeF(9.75);
    captionFont.setBold(true);
    m_settingsFrame->setFont(captionFont);
    QWidget *frame2 = m_settingsFrame;

    // Each label with the room it has: up to the text box or label beside it.
    std::vector<std::pair<QLabel *, double>> labels;
    labels.emplace_back(
        makeElement<QLabel>(frame2, "Label1", 480, 480, 615, 255, tr("Name")), 1440);
    m_txtName
        = makeElement<QLineEdit>(frame2, "txtName", 1920, 480, 1575, 285, QStringLiteral("Tobrin"));
    labels.emplace_back(
        makeElement<QLabel>(frame2, "Label2", 480, 960, 615, 255, tr("Picture")), 1440);
    m_txtPicture = makeElement<QLineEdit>(
        frame2, "Text1", 1920, 960, 1575, 285, QStringLiteral("tobrin.jpg"));
    labels.emplace_back(
        makeElement<QLabel>(frame2, "Label3", 480, 1440, 1215, 255, tr("Dictionary Name")), 1440);
    m_txtDictName = makeElement<QLineEdit>(
        frame2, "txtDictName", 1920, 1440, 1575, 285, QStringLiteral("ShDict"));
    labels.emplace_back(
        makeElement<QLabel>(frame2, "Label4", 480, 1920, 1335, 255, tr("Server Location")), 1440);
    m_txtLocation = makeElement<QLineEdit>(
        frame2, "txtLocation", 1920, 1920, 1575, 285, vosk::localMachineName());

    QGroupBox *colourFrame = makeFrame(frame2, "Frame1", 480, 2400, 3135, 855, tr("Colour"));
    m_colourGroup = new QButtonGroup(this);
    struct ColourOption
    {
        const char *name;
        double left, top;
        const char *caption;
    };
    const ColourOption colours[4] = {
        { "optColour(0)", 840, 240, QT_TR_NOOP("Red") },
        { "optColour(1)", 840, 480, QT_TR_NOOP("Blue") },
        { "optColour(2)", 1920, 240, QT_TR_NOOP("Green") },
        { "optColour(3)", 1920, 480, QT_TR_NOOP("Yellow") },
    };
    for (int index = 0; index < 4; ++index) {
        const ColourOption &c = colours[index];
        m_optColour[index] = makeElement<QRadioButton>(
            colourFrame, c.name, c.left, c.top, 855, 255, tr(c.caption));
        m_colourGroup->addButton(m_optColour[index], index);
    }
    m_optColour[0]->setChecked(true);
    connect(m_colourGroup, &QButtonGroup::idClicked, this, &frmMain::colourClicked);

    QGroupBox *typeFrame = makeFrame(frame2, "Frame4", 480, 3360, 3135, 735, tr("Connection Type"));
    m_optClient = makeElement<QRadioButton>(
        typeFrame, "optClient", 840, 360, 735, 255, QStringLiteral("Client"));
    m_optServer = makeElement<QRadioButton>(
        typeFrame, "optServer", 1920, 360, 975, 255, QStringLiteral("Server"));
    m_optClient->setChecked(true);
    connect(m_optClient, &QRadioButton::clicked, this, &frmMain::connectionTypeClicked);
    connect(m_optServer, &QRadioButton::clicked, this, &frmMain::connectionTypeClicked);

    m_cmdConnect
        = makeElement<QPushButton>(frame2, "cmdConnect", 480, 4200, 3135, 375, tr("Connect"));
    connect(m_cmdConnect, &QPushButton::clicked, this, &frmMain::connectClicked);

    QGroupBox *privacyFrame
        = makeFrame(frame2, "Frame3", 480, 4800, 3135, 1215, tr("Workspace Privacy"));
    m_privacySlider = new app::ClickableSlider(Qt::Horizontal, privacyFrame);
    m_privacySlider->setObjectName(QStringLiteral("privacySlider"));
    m_privacySlider->setRange(0, 3);
    m_privacySlider->setValue(0);
    m_privacySlider->setSingleStep(1);
    m_privacySlider->setPageStep(1);
    m_privacySlider->setTickPosition(QSlider::TicksBelow);
    m_privacySlider->setTickInterval(1);
    toolkit::placeTwips(m_privacySlider, 360, 360, 2415, 375);
    // Only a click passes the level on; keyboard changes wait for the next click.
    connect(m_privacySlider, &app::ClickableSlider::clicked, this, &frmMain::privacyClicked);
    labels.emplace_back(
        makeElement<QLabel>(privacyFrame, "Label6", 360, 840, 495, 255, tr("None")), 2040);
    // Up to the frame's border.
    labels.emplace_back(
        makeElement<QLabel>(privacyFrame, "Label7", 2400, 840, 375, 255, tr("Full")), 615);

    // Only the settings frame's caption is bold: its children keep the window's
    // font, set in full so that nothing of the caption's font is inherited.
    QFont windowFont = font();
    windowFont.setResolveMask(QFont::AllPropertiesResolved);
    for (QWidget *child : m_settingsFrame->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        child->setFont(windowFont);
    // Each text box is named by its label, for screen readers and for the
    // label's buddy relation; the slider by its frame.
    const std::pair<QLabel *, QLineEdit *> named[] = {
        { labels[0].first, m_txtName },
        { labels[1].first, m_txtPicture },
        { labels[2].first, m_txtDictName },
        { labels[3].first, m_txtLocation },
    };
    for (const auto &[label, text] : named) {
        label->setBuddy(text);
        text->setAccessibleName(label->text());
    }
    m_privacySlider->setAccessibleName(privacyFrame->title());

    // Measured in the font they are shown in, so only now.
    for (const auto &[label, room] : labels)
        fitLabelToText(label, room);
}

void frmMain::setFocusOrder()
{
    // The keyboard focus order of the window's design; frames and labels take no focus.
    QWidget *const order[] = {
        m_canvas,
        m_hScroll,
        m_vScroll,
        m_optColour[2],
        m_optColour[3],
        m_optColour[0],
        m_optColour[1],
        m_txtPicture,
        m_txtName,
        m_txtDictName,
        m_txtLocation,
        m_cmdConnect,
        m_privacySlider,
        m_optClient,
        m_optServer,
    };
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

bool frmMain::focusNextPrevChild(bool next)
{
    return toolkit::focusNextTabStop(this, next) || QWidget::focusNextPrevChild(next);
}

void frmMain::load()
{
    app::runHandler(this, tr("Could not set up the windows."), [this] {
        // The overview window sizes itself from the canvas, so the canvas
        // spans the workspace before that window is loaded.
        m_canvas->setPlacementHeight(WorkspaceSize);
        m_canvas->setPlacementWidth(WorkspaceSize);
        m_connected = false;
        frmOverview *overview = overviewWindow();
        overview->show();
        toolkit::setProperty(overview->Vistrel1(), "ClientORServer", connectionType());
        toolkit::setProperty(m_canvas, "ViewableWidth", QVariant::fromValue(ViewableWidth));
        toolkit::setProperty(m_canvas, "ViewableHeight", QVariant::fromValue(ViewableHeight));
        toolkit::setProperty(m_canvas, "privacy", QVariant::fromValue(qint16(0)));
        toolkit::setProperty(m_canvas, "Colour", QVariant::fromValue(qint16(0)));
        m_hScroll->setMaximum(ScrollMaximum);
        m_vScroll->setMaximum(ScrollMaximum);
    });
}

frmOverview *frmMain::overviewWindow()
{
    if (m_overviewUnloaded) {
        // Its control goes with it, and whatever it was trying.
        showReconnecting(m_overview->Vistrel1(), false);
        m_overview.reset();
        m_overviewUnloaded = false;
    }
    if (!m_overview) {
        m_overview = std::make_unique<frmOverview>();
        connect(
            m_overview.get(), &frmOverview::unloaded, this, [this] { m_overviewUnloaded = true; });
        m_overview->load(*m_canvas);
        Vistrel *overview = m_overview->Vistrel1();
        connect(overview, &Vistrel::reconnecting, this,
            [this, overview] { showReconnecting(overview, true); });
        connect(overview, &Vistrel::reconnected, this,
            [this, overview] { showReconnecting(overview, false); });
        connect(overview, &Vistrel::connectionLost, this,
            [this, overview] { showReconnecting(overview, false); });

    }
    return m_overview.get();
}

void frmMain::showReconnecting(const QObject *control, bool reconnecting)
{
    if (reconnecting)
        m_reconnecting.insert(control);
    else
        m_reconnecting.remove(control);
    setWindowTitle(m_reconnecting.isEmpty() ? WindowTitle
                                            : tr("%1 (reconnecting...)").arg(WindowTitle));
}

QString frmMain::connectionType() const
{
    return m_optClient->isChecked() ? m_optClient->text() : m_optServer->text();
}

void frmMain::connectClicked()
{
    const QString failure = m_connected ? tr("Could not disconnect.") : tr("Could not connect.");
    app::runHandler(this, failure, [this] {
        overviewWindow()->setWindowTitle(m_txtName->text() + OverviewTitleSuffix);
        if (m_connected)
            disconnectControls();
        else
            app::connectAskingForPassword(
                this, [this] { connectControls(); }, [this] { closeControlsQuietly(); });
    });
}

void frmMain::connectControls()
{
    Vistrel *vistrel = overviewWindow()->Vistrel1();
    toolkit::setProperty(m_canvas, "Picture", m_txtPicture->text());
    toolkit::setProperty(vistrel, "DictionaryLocation", m_txtLocation->text());
    toolkit::setProperty(vistrel, "DictionaryName", m_txtDictName->text());
    toolkit::invoke(vistrel, "ConnectToDictionary");
    toolkit::setProperty(m_canvas, "DictionaryLocation", m_txtLocation->text());
    toolkit::setProperty(m_canvas, "DictionaryName", m_txtDictName->text());
    toolkit::invoke(m_canvas, "ConnectToDictionary");
    m_connected = true;
    setSettingsEnabled(false);
    m_cmdConnect->setText(tr("Disconnect"));
}

void frmMain::closeControlsQuietly()
{
    // Closing is harmless on a control that is not connected; a failure of
    // one close must not keep the other open.
    for (QObject *control : { static_cast<QObject *>(m_canvas),
             static_cast<QObject *>(overviewWindow()->Vistrel1()) }) {
        try {
            toolkit::invoke(control, "CloseConnection");
        } catch (const std::exception &e) {
            qWarning("Closing a half-made connection failed: %s", e.what());
        }
    }
}

void frmMain::disconnectControls()
{
    toolkit::invoke(m_canvas, "CloseConnection");
    toolkit::invoke(overviewWindow()->Vistrel1(), "CloseConnection");
    m_cmdConnect->setText(tr("Connect"));
    m_connected = false;
    setSettingsEnabled(true);
}

void frmMain::setSettingsEnabled(bool enabled)
{
    for (QLineEdit *text : { m_txtPicture, m_txtName, m_txtLocation, m_txtDictName })
        text->setEnabled(enabled);
    for (QRadioButton *option : m_optColour)
        option->setEnabled(enabled);
}

void frmMain::colourClicked(int index)
{
    app::runHandler(this, tr("Could not change the colour."), [this, index] {
        toolkit::setProperty(m_canvas, "Colour", QVariant::fromValue(qint16(index)));
    });
}

void frmMain::connectionTypeClicked()
{
    app::runHandler(this, tr("Could not change the connection type."), [this] {
        toolkit::setProperty(overviewWindow()->Vistrel1(), "ClientORServer", connectionType());
    });
}

void frmMain::privacyClicked()
{
    app::runHandler(this, tr("Could not change the privacy level."), [this] {
        const qint16 level = qint16(m_privacySlider->value());
        toolkit::setProperty(m_canvas, "privacy", QVariant::fromValue(level));
    });
}

void frmMain::scrollHorizontally(int position)
{
    app::runHandler(this, tr("Could not move the view."), [this, position] {
        const qint16 v = qint16(position);
        m_canvas->setPlacementLeft(-float(v));
        // The location is where the window put the canvas, which may be snapped to a pixel.
        const qint32 x = vosk::roundHalfEvenToInt32(-double(m_canvas->placementLeft()));
        toolkit::setProperty(m_canvas, "XLocation", QVariant::fromValue(x));
    });
}

void frmMain::scrollVertically(int position)
{
    app::runHandler(this, tr("Could not move the view."), [this, position] {
        const qint16 v = qint16(position);
        m_canvas->setPlacementTop(-float(v));
        const qint32 y = vosk::roundHalfEvenToInt32(-double(m_canvas->placementTop()));
        toolkit::setProperty(m_canvas, "YLocation", QVariant::fromValue(y));
    });
}

void frmMain::closeEvent(QCloseEvent *event)
{
    // Closing is never refused. Each step is tried even when an earlier one
    // failed, so that both windows always go and the program ends.
    app::runHandler(this, tr("Could not close the canvas's connection."),
        [this] { toolkit::invoke(m_canvas, "CloseConnection"); });
    app::runHandler(this, tr("Could not close the overview's connection."),
        [this] { toolkit::invoke(overviewWindow()->Vistrel1(), "CloseConnection"); });
    app::runHandler(
        this, tr("Could not close the overview window."), [this] { overviewWindow()->close(); });
    event->accept();
}
