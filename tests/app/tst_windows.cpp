// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The two windows without a service: their elements, start-up sequence and
// the handlers that only reach the controls' properties.

#include "AppFixture.h"

#include <toolkit/Placement.h>

#include <sketchwell/ShDictCanvas.h>
#include <vistrelkit/Vistrel.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

// Checks the main window and its overview without connecting to a server: first the layout, fonts,
// names and focus, then the start-up state, and last what the handlers do. Each test gets a
// freshly started main window, acts on its elements with simulated input or setters, and reads the
// result back from the properties of the canvas or of the Vistrel control in the overview.
// Positions are in twips, 15 to a pixel, and are rounded to whole pixels when placed, which is why
// many expected values go through snappedTwips.
class TestWindows : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function and each data row, so no slider position or selected option
    // carries over from one to the next.
    void init() { m_window = startMainWindow(); }
    void cleanup() { m_window.reset(); }

    void elements_data();
    void elements();
    void mainWindow();
    void captionFonts();
    void textBoxesAreNamedByTheirLabels();
    void labelsShowTheirWholeText_data();
    void labelsShowTheirWholeText();
    void canvasLiesBeneathEverything();
    void focusOrder();
    void optionGroupsTakeTheFocusOnTheirSelectedOption_data();
    void optionGroupsTakeTheFocusOnTheirSelectedOption();
    void controlsOfScrollbarsAndSlider();

    void startUp();
    void overviewWindow();

    void colourOptions_data();
    void colourOptions();
    void connectionType();
    void sliderPassesItsPositionOnlyOnClick();
    void sliderClickOnTheGroove();
    void scrolling_data();
    void scrolling();
    void scrollingWhileTheThumbIsDragged();
    void arrowKeysOnAFocusedScrollbar_data();
    void arrowKeysOnAFocusedScrollbar();
    void wheelOnTheHorizontalScrollbar();
    void failureIsShownInAWarningBox();

private:
    // Owned here and destroyed in cleanup, before the next window is started; pointers to its
    // elements must not be kept beyond one test.
    std::unique_ptr<frmMain> m_window;
};

// Lists the elements with their parent, their place within that parent and their text. The values
// are multiples of 15 twips, so they survive the rounding to pixels unchanged: Frame2 at 8520
// stands at pixel 568 and reads back as 8520. A new row that is no such multiple would fail the
// exact comparison.
void TestWindows::elements_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRectF>("twips");
    QTest::addColumn<QString>("text");

    struct Row
    {
        const char *name, *parent;
        double left, top, width, height;
        // Null for elements without a text of their own, such as the scrollbars and the slider; it
        // becomes an empty string in the row.
        const char *text;
    };
    const Row rows[] = {
        { "HScroll1", "frmMain", 0, 7920, 8535, 255, nullptr },
        { "VScroll1", "frmMain", 8280, 0, 255, 7935, nullptr },
        { "Frame2", "frmMain", 8520, 0, 3855, 8175, "Connection Settings" },
        { "Label1", "Frame2", 480, 480, 615, 255, "Name" },
        { "txtName", "Frame2", 1920, 480, 1575, 285, "Tobrin" },
        { "Label2", "Frame2", 480, 960, 615, 255, "Picture" },
        { "Text1", "Frame2", 1920, 960, 1575, 285, "tobrin.jpg" },
        { "Label3", "Frame2", 480, 1440, 1215, 255, "Dictionary Name" },
        { "txtDictName", "Frame2", 1920, 1440, 1575, 285, "ShDict" },
        { "Label4", "Frame2", 480, 1920, 1335, 255, "Server Location" },
        { "txtLocation", "Frame2", 1920, 1920, 1575, 285, "localhost" },
        { "Frame1", "Frame2", 480, 2400, 3135, 855, "Colour" },
        { "optColour(0)", "Frame1", 840, 240, 855, 255, "Red" },
        { "optColour(1)", "Frame1", 840, 480, 855, 255, "Blue" },
        { "optColour(2)", "Frame1", 1920, 240, 855, 255, "Green" },
        { "optColour(3)", "Frame1", 1920, 480, 855, 255, "Yellow" },
        { "Frame4", "Frame2", 480, 3360, 3135, 735, "Connection Type" },
        { "optClient", "Frame4", 840, 360, 735, 255, "Client" },
        { "optServer", "Frame4", 1920, 360, 975, 255, "Server" },
        { "cmdConnect", "Frame2", 480, 4200, 3135, 375, "Connect" },
        { "Frame3", "Frame2", 480, 4800, 3135, 1215, "Workspace Privacy" },
        { "privacySlider", "Frame3", 360, 360, 2415, 375, nullptr },
        { "Label6", "Frame3", 360, 840, 495, 255, "None" },
        { "Label7", "Frame3", 2400, 840, 375, 255, "Full" },
    };
    for (const Row &r : rows)
        QTest::newRow(r.name) << r.name << r.parent << QRectF(r.left, r.top, r.width, r.height)
                              << (r.text ? QString::fromUtf8(r.text) : QString());
}

void TestWindows::elements()
{
    QFETCH(QString, name);
    QFETCH(QString, parentName);
    QFETCH(QRectF, twips);
    QFETCH(QString, text);

    // The temporary byte array lives until the end of this statement, long enough for the lookup
    // by name.
    auto *widget = element(m_window.get(), name.toLatin1().constData());
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    const QRectF placed = toolkit::placementTwips(widget);
    // The table's width is put into the compared rectangle, so this checks left, top and height
    // exactly and leaves the width to the lower bound below.
    if (qobject_cast<QLabel *>(widget)) {
        // A label may grow to the right to hold its text (labelsShowTheirWholeText).
        QCOMPARE(QRectF(placed.topLeft(), QSizeF(twips.width(), placed.height())), twips);
        QVERIFY(placed.width() >= twips.width());
    } else {
        QCOMPARE(placed, twips);
    }
    QVERIFY(widget->isVisible());

    // Stays empty for a scrollbar or slider, which matches none of the casts, and so equals the
    // empty text of its row. The cast to QAbstractButton covers both option buttons and the push
    // button.
    QString shown;
    if (auto *frame = qobject_cast<QGroupBox *>(widget))
        shown = frame->title();
    else if (auto *label = qobject_cast<QLabel *>(widget))
        shown = label->text();
    else if (auto *edit = qobject_cast<QLineEdit *>(widget))
        shown = edit->text();
    else if (auto *button = qobject_cast<QAbstractButton *>(widget))
        shown = button->text();
    QCOMPARE(shown, text);
}

void TestWindows::mainWindow()
{
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Easelwick"));
    QCOMPARE(toolkit::placementTwips(m_window.get()), QRectF(60, 540, 12330, 8190));
    QVERIFY(!(m_window->windowFlags() & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes keep the user from resizing the window, which matters
    // because the elements have fixed places.
    QCOMPARE(m_window->minimumSize(), m_window->maximumSize());

    // The start-up selections and enabled states.
    QVERIFY(element<QRadioButton>(m_window.get(), "optColour(0)")->isChecked());
    QVERIFY(element<QRadioButton>(m_window.get(), "optClient")->isChecked());
    for (const char *name : { "Text1", "txtName", "txtLocation", "txtDictName", "optColour(0)",
             "optColour(3)", "cmdConnect", "optServer", "privacySlider", "HScroll1", "VScroll1" })
        QVERIFY2(element(m_window.get(), name)->isEnabled(), name);
    // Starting the window must not connect by itself; that waits for cmdConnect.
    QVERIFY(!m_window->isConnected());
}

// Qt hands a widget's font down to its children, so the bold caption of Frame2 would spread to the
// elements in it unless they are given the window's font. The names in the loop are taken from
// several levels inside Frame2 to catch that.
void TestWindows::captionFonts()
{
    const QFont caption = element(m_window.get(), "Frame2")->font();
    QVERIFY(caption.bold());
    QCOMPARE(caption.pointSizeF(), 9.75);
    // Every other element keeps the window's font.
    for (const char *name : { "Label1", "txtName", "Frame1", "optColour(2)", "cmdConnect", "Frame3",
             "Label7", "optServer" }) {
        QVERIFY2(!element(m_window.get(), name)->font().bold(), name);
        QCOMPARE(element(m_window.get(), name)->font(), m_window->font());
    }
}

void TestWindows::textBoxesAreNamedByTheirLabels()
{
    // Only the first entry spells out std::tuple; it fixes the element type for the bare braces
    // after it.
    for (const auto &[labelName, textName, name] : { std::tuple { "Label1", "txtName", "Name" },
             { "Label2", "Text1", "Picture" }, { "Label3", "txtDictName", "Dictionary Name" },
             { "Label4", "txtLocation", "Server Location" } }) {
        auto *label = element<QLabel>(m_window.get(), labelName);
        auto *text = element<QLineEdit>(m_window.get(), textName);
        // The buddy is the widget a label's shortcut key leads to, while the accessible name is
        // what a screen reader reads out. The two are set independently, so both are checked.
        QCOMPARE(label->buddy(), text);
        QCOMPARE(text->accessibleName(), QString::fromLatin1(name));
    }
    // The slider has no label of its own; its name is the title of Frame3, the frame around it.
    QCOMPARE(element(m_window.get(), "privacySlider")->accessibleName(),
        QStringLiteral("Workspace Privacy"));
}

void TestWindows::labelsShowTheirWholeText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("neighbour"); // the element right of it on the same line
    // Label6 and Label7 share one line inside Frame3, so Label6 may grow only as far as Label7.
    // Label7 has nothing to its right and passes an empty name, which leaves the frame as its only
    // limit.
    for (const auto &[name, neighbour] :
        { std::pair { "Label1", "txtName" }, { "Label2", "Text1" }, { "Label3", "txtDictName" },
            { "Label4", "txtLocation" }, { "Label6", "Label7" }, { "Label7", "" } })
        QTest::newRow(name) << name << neighbour;
}

// Guards against clipped captions when the font is wider than the design allowed for. The needed
// width is measured from the font in use rather than fixed, so the result follows the fonts of the
// machine.
void TestWindows::labelsShowTheirWholeText()
{
    QFETCH(QString, name);
    QFETCH(QString, neighbour);
    auto *label = element<QLabel>(m_window.get(), name.toLatin1().constData());
    // Measured with the window's font, which the labels use.
    QCOMPARE(label->font(), m_window->font());
    const QFontMetrics metrics(m_window->font());
    QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->contentsRect().width(),
        qPrintable(QStringLiteral("%1 needs %2 pixels, has %3")
                       .arg(label->text())
                       .arg(metrics.horizontalAdvance(label->text()))
                       .arg(label->contentsRect().width())));
    QVERIFY(metrics.height() <= label->contentsRect().height());
    // The label grows to the right only, clear of what stands beside it and inside its frame.
    const QWidget *frame = label->parentWidget();
    // Both rectangles are in the frame's coordinates. QRect::right() is the last column inside,
    // left plus width minus one: Label1 at its design size starts at pixel 32, is 41 wide and ends
    // at 72, while txtName starts at 128.
    QVERIFY(label->geometry().right() < frame->contentsRect().right());
    if (!neighbour.isEmpty())
        QVERIFY(label->geometry().right()
            < element(m_window.get(), neighbour.toLatin1().constData())->geometry().left());
}

// Asks the window which child is on top at the centre of an element. If the canvas were raised
// above the others, it would be found there instead and would also take their mouse clicks.
void TestWindows::canvasLiesBeneathEverything()
{
    auto *canvas = m_window->Canvas1();
    QCOMPARE(canvas->objectName(), QStringLiteral("Canvas1"));
    // The canvas covers the whole window; whatever else is there is above it.
    for (const char *name : { "HScroll1", "VScroll1", "Frame2", "cmdConnect" }) {
        QWidget *widget = element(m_window.get(), name);
        const QPoint centre = widget->mapTo(m_window.get(), widget->rect().center());
        QWidget *top = m_window->childAt(centre);
        // childAt returns the innermost child, so at the centre of a frame it may find something
        // inside that frame, which counts as well.
        QVERIFY2(top == widget || widget->isAncestorOf(top), name);
    }
    // 4000 twips is about pixel 267, left of VScroll1 and above HScroll1, so nothing but the
    // canvas should be there. The drawing surface inside the canvas may be what is found.
    const QPoint inViewport = toolkit::twipsToPixelRect(4000, 4000, 0, 0).topLeft();
    QWidget *atViewport = m_window->childAt(inViewport);
    QVERIFY(atViewport == canvas || canvas->isAncestorOf(atViewport));
}

// Walks the focus chain, which is a ring, once round from Canvas1. The expected order differs from
// the layout: optColour(2) and optColour(3) come before optColour(0), and Text1 before txtName.
// Reordering the creation of elements or the tab order shows up here.
void TestWindows::focusOrder()
{
    const QStringList expected = {
        "Canvas1",
        "HScroll1",
        "VScroll1",
        "optColour(2)",
        "optColour(3)",
        "optColour(0)",
        "optColour(1)",
        "Text1",
        "txtName",
        "txtDictName",
        "txtLocation",
        "cmdConnect",
        "privacySlider",
        "optClient",
        "optServer",
    };
    QStringList chain;
    QWidget *widget = m_window->Canvas1();
    do {
        // Leaves out widgets that Tab does not stop at and unnamed helpers that compound widgets
        // put into the chain.
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->window() == m_window.get()
            && !widget->objectName().isEmpty())
            chain.append(widget->objectName());
        widget = widget->nextInFocusChain();
    } while (widget != m_window->Canvas1());
    QCOMPARE(chain, expected);

    for (const char *name : { "Frame1", "Frame2", "Frame3", "Frame4", "Label1", "Label6" })
        QVERIFY2(!(element(m_window.get(), name)->focusPolicy() & Qt::TabFocus), name);
}

// Each row starts on one element, presses Tab or Shift+Tab once and names the element that must
// then have the focus. The chain alone would lead from VScroll1 to optColour(2), but the group is
// a single stop at its selected option, so with red selected the focus goes to optColour(0).
void TestWindows::optionGroupsTakeTheFocusOnTheirSelectedOption_data()
{
    QTest::addColumn<QString>("select"); // an option clicked first, if any
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<QString>("to");

    QTest::newRow("Tab into the colours") << ""
                                          << "VScroll1" << true << "optColour(0)";
    QTest::newRow("Tab out of the colours") << ""
                                            << "optColour(0)" << true << "Text1";
    QTest::newRow("Shift+Tab into the colours") << ""
                                                << "Text1" << false << "optColour(0)";
    QTest::newRow("Shift+Tab out of the colours") << ""
                                                  << "optColour(0)" << false << "VScroll1";
    QTest::newRow("Tab into the colours, yellow chosen") << "optColour(3)"
                                                         << "VScroll1" << true << "optColour(3)";
    QTest::newRow("Tab out of the colours, yellow chosen") << "optColour(3)"
                                                           << "optColour(3)" << true << "Text1";
    QTest::newRow("Tab into the connection type") << ""
                                                  << "privacySlider" << true << "optClient";
    QTest::newRow("Tab into the connection type, server chosen")
        << "optServer"
        << "privacySlider" << true << "optServer";
    // The connection type is the last stop, so Tab wraps round to the canvas, and Shift+Tab on the
    // canvas comes back to it.
    QTest::newRow("Tab out of the connection type") << ""
                                                    << "optClient" << true << "Canvas1";
    QTest::newRow("Shift+Tab into the connection type") << ""
                                                        << "Canvas1" << false << "optClient";
}

void TestWindows::optionGroupsTakeTheFocusOnTheirSelectedOption()
{
    QFETCH(QString, select);
    QFETCH(QString, from);
    QFETCH(bool, forward);
    QFETCH(QString, to);
    m_window->activateWindow();
    // QApplication::focusWidget() reports a widget only while one of the program's windows is
    // active.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    if (!select.isEmpty())
        QTest::mouseClick(element(m_window.get(), select.toLatin1().constData()), Qt::LeftButton);

    QWidget *start = element(m_window.get(), from.toLatin1().constData());
    // Set after the click on an option, since that click can move the focus itself.
    start->setFocus(Qt::OtherFocusReason);
    QCOMPARE(QApplication::focusWidget(), start);
    // Qt treats Tab with Shift held as a step backwards, like the separate Backtab key.
    QTest::keyClick(start, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
    QVERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget()->objectName(), to);
}

void TestWindows::controlsOfScrollbarsAndSlider()
{
    for (const char *name : { "HScroll1", "VScroll1" }) {
        auto *bar = element<QScrollBar>(m_window.get(), name);
        QCOMPARE(bar->minimum(), 0);
        // The range equals the 20000 twips asked for as the canvas's size, so a bar's value can
        // serve directly as the canvas's offset in twips.
        QCOMPARE(bar->maximum(), 20000);
        QCOMPARE(bar->singleStep(), 200);
        QCOMPARE(bar->pageStep(), 500);
        QCOMPARE(bar->value(), 0);
    }
    QCOMPARE(element<QScrollBar>(m_window.get(), "HScroll1")->orientation(), Qt::Horizontal);
    QCOMPARE(element<QScrollBar>(m_window.get(), "VScroll1")->orientation(), Qt::Vertical);

    auto *slider = element<QSlider>(m_window.get(), "privacySlider");
    QCOMPARE(slider->orientation(), Qt::Horizontal);
    QCOMPARE(slider->minimum(), 0);
    // Four positions, 0 to 3; with steps of 1 each key press or page step moves to the next one.
    QCOMPARE(slider->maximum(), 3);
    QCOMPARE(slider->value(), 0);
    QCOMPARE(slider->singleStep(), 1);
    QCOMPARE(slider->pageStep(), 1);
    QCOMPARE(slider->tickInterval(), 1);
    QVERIFY(slider->tickPosition() != QSlider::NoTicks);
}

void TestWindows::startUp()
{
    auto *canvas = m_window->Canvas1();
    QCOMPARE(canvas->placementLeft(), 0.0f);
    QCOMPARE(canvas->placementTop(), 0.0f);
    // 20000 twips are 1333.3 pixels, placed as 1333, which read back as 19995.
    QCOMPARE(canvas->placementWidth(), float(snappedTwips(20000)));
    QCOMPARE(canvas->placementHeight(), float(snappedTwips(20000)));
    QCOMPARE(prop(canvas, "BaseKey").toString(), QStringLiteral("Name"));
    QCOMPARE(prop(canvas, "DictionaryName").toString(), QStringLiteral("ShDict"));
    QCOMPARE(prop(canvas, "DictionaryLocation").toString(), QStringLiteral("localhost"));
    QCOMPARE(prop(canvas, "ViewableWidth").toInt(), 8295);
    QCOMPARE(prop(canvas, "ViewableHeight").toInt(), 7935);
    QCOMPARE(prop(canvas, "privacy").toInt(), 0);
    QCOMPARE(prop(canvas, "Colour").toInt(), 0);
    QCOMPARE(prop(canvas, "XLocation").toInt(), 0);
    QCOMPARE(prop(canvas, "YLocation").toInt(), 0);
    // Text1 already shows a file name, but the canvas has no picture yet, and without a connection
    // it has no identity either.
    QCOMPARE(prop(canvas, "Picture").toString(), QString());
    QCOMPARE(canvas->identity(), QString());

    // Before the load the canvas has its design size.
    frmMain made;
    // A window that is only constructed, not started, keeps the smaller canvas; start-up is what
    // enlarges it to the workspace.
    QCOMPARE(toolkit::placementTwips(made.Canvas1()), QRectF(0, 0, 7095, 6615));
}

void TestWindows::overviewWindow()
{
    frmOverview *overview = m_window->overviewWindow();
    QVERIFY(overview);
    // Asking again must give the same window, not a second one.
    QCOMPARE(overview, m_window->overviewWindow());
    QVERIFY(overview->isVisible());
    QVERIFY(overview->isWindow());
    // Without a parent the overview is a window in its own right, so Qt neither deletes it with
    // the main window nor keeps it in front of it.
    QVERIFY(!overview->parentWidget());
    QVERIFY(!(overview->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(overview->windowTitle(), QStringLiteral("Vistrel"));

    // The client area stays where the window was made; the size follows the
    // canvas at scale 4, as the toolkit places it on whole pixels.
    const QRectF client = toolkit::placementTwips(overview);
    QCOMPARE(client.topLeft(), QPointF(10125, 1875));
    // Worked through: the canvas is 19995 twips wide, a quarter of that is 4998.75, or 333.25
    // pixels, which is placed as 333 pixels and reads back as 4995.
    const float outer = float(snappedTwips(snappedTwips(20000) / 4));
    // The frame is known only once the window is shown; the client area then
    // shrinks so that the outer size stays.
    QTRY_COMPARE(overview->outerWidthTwips(), outer);
    QTRY_COMPARE(overview->outerHeightTwips(), outer);
    // Measured on the real window frame as well, so that the window's own figure is not only
    // compared with itself.
    QCOMPARE(float(toolkit::pixelsToTwips(overview->frameGeometry().height())), outer);
    QCOMPARE(toolkit::placementTwips(overview).topLeft(), client.topLeft());

    Vistrel *vistrel = overview->Vistrel1();
    QCOMPARE(vistrel->objectName(), QStringLiteral("Vistrel1"));
    QCOMPARE(vistrel->placementLeft(), -120.0f);
    QCOMPARE(vistrel->placementTop(), -120.0f);
    // The control has the window's outer size although the client area is smaller by the frame,
    // and it starts 120 twips, or 8 pixels, left of and above that area.
    QCOMPARE(vistrel->placementWidth(), outer);
    QCOMPARE(vistrel->placementHeight(), outer);
    QCOMPARE(prop(vistrel, "scaleX").toDouble(), 4.0);
    QCOMPARE(prop(vistrel, "scaleY").toDouble(), 4.0);
    QCOMPARE(prop(vistrel, "ClientORServer").toString(), QStringLiteral("Client"));
    QCOMPARE(prop(vistrel, "BaseKey").toString(), QString());
    QCOMPARE(prop(vistrel, "DictionaryName").toString(), QStringLiteral("ShDict"));
    QCOMPARE(prop(vistrel, "DictionaryLocation").toString(), QStringLiteral("localhost"));

    // Made but not loaded, the window has its design geometry.
    frmOverview made;
    // Constructing the window gives it the design geometry and scale 1; the scale of 4 and the
    // size derived from it come only with loading.
    QCOMPARE(toolkit::placementTwips(&made), QRectF(10125, 1875, 6240, 3765));
    QCOMPARE(toolkit::placementTwips(made.Vistrel1()), QRectF(-120, -120, 2775, 2175));
    QCOMPARE(prop(made.Vistrel1(), "scaleX").toDouble(), 1.0);
}

// Red has no row because it is selected from the start, so clicking it first would prove nothing;
// the test returns to it at the end instead.
void TestWindows::colourOptions_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("colour");
    QTest::newRow("blue") << "optColour(1)" << 1;
    QTest::newRow("green") << "optColour(2)" << 2;
    QTest::newRow("yellow") << "optColour(3)" << 3;
}

void TestWindows::colourOptions()
{
    QFETCH(QString, option);
    QFETCH(int, colour);
    auto *button = element<QRadioButton>(m_window.get(), option.toLatin1().constData());
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(button->isChecked());
    QCOMPARE(prop(m_window->Canvas1(), "Colour").toInt(), colour);
    // For the rows given, colour is never 0, so this requires the line colour to have moved away
    // from red along with the property.
    QCOMPARE(m_window->Canvas1()->lineColour() == QColor(Qt::red), colour == 0);

    // Back to red through its own option.
    QTest::mouseClick(element<QRadioButton>(m_window.get(), "optColour(0)"), Qt::LeftButton);
    QCOMPARE(prop(m_window->Canvas1(), "Colour").toInt(), 0);
}

// Starts with Server because Client is already selected, then goes back. The options are on the
// main window, but the property belongs to the control in the overview.
void TestWindows::connectionType()
{
    Vistrel *vistrel = m_window->overviewWindow()->Vistrel1();
    QTest::mouseClick(element(m_window.get(), "optServer"), Qt::LeftButton);
    QCOMPARE(prop(vistrel, "ClientORServer").toString(), QStringLiteral("Server"));
    QTest::mouseClick(element(m_window.get(), "optClient"), Qt::LeftButton);
    QCOMPARE(prop(vistrel, "ClientORServer").toString(), QStringLiteral("Client"));
}

// Keys move the slider without telling the canvas; only a click passes the position on. Two
// presses of Right take the slider from 0 to 2 while privacy stays 0, the click makes it 2, and
// End moves the slider to 3 with privacy still 2.
void TestWindows::sliderPassesItsPositionOnlyOnClick()
{
    auto *slider = element<QSlider>(m_window.get(), "privacySlider");
    auto *canvas = m_window->Canvas1();
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    QTest::keyClick(slider, Qt::Key_Right);
    QCOMPARE(slider->value(), 2);
    QCOMPARE(prop(canvas, "privacy").toInt(), 0);

    // A click on the handle leaves the position and passes it on.
    QTest::mouseClick(slider, Qt::LeftButton, {}, sliderHandleCentre(slider));
    QCOMPARE(slider->value(), 2);
    QCOMPARE(prop(canvas, "privacy").toInt(), 2);

    QTest::keyClick(slider, Qt::Key_End);
    QCOMPARE(slider->value(), 3);
    QCOMPARE(prop(canvas, "privacy").toInt(), 2);
}

void TestWindows::sliderClickOnTheGroove()
{
    auto *slider = element<QSlider>(m_window.get(), "privacySlider");
    // A click near the right end moves the slider and that position is passed on.
    const QPoint nearRightEnd(slider->width() * 3 / 4, sliderHandleCentre(slider).y());
    QTest::mouseClick(slider, Qt::LeftButton, {}, nearRightEnd);
    // How far a click on the groove moves the handle depends on the widget style, so no fixed
    // value is expected, only that it moved and that the canvas received the new position.
    QVERIFY(slider->value() > 0);
    QCOMPARE(prop(m_window->Canvas1(), "privacy").toInt(), slider->value());
}

// The canvas is placed on whole pixels, so a position is rounded to the nearest multiple of 15.
// 200 is 13.3 pixels and becomes 195; 7 is just under half a pixel and becomes 0; 8 is just over
// and becomes 15; 20000 becomes 19995.
void TestWindows::scrolling_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("location"); // the canvas's edge as placed, negated

    QTest::newRow("start") << 0 << 0;
    QTest::newRow("one step") << 200 << int(snappedTwips(200));
    QTest::newRow("a whole pixel") << 15 << 15;
    QTest::newRow("just under half a pixel") << 7 << 0;
    QTest::newRow("just over half a pixel") << 8 << 15;
    QTest::newRow("maximum") << 20000 << int(snappedTwips(20000));
}

void TestWindows::scrolling()
{
    QFETCH(int, position);
    QFETCH(int, location);
    auto *canvas = m_window->Canvas1();

    element<QScrollBar>(m_window.get(), "HScroll1")->setValue(position);
    // Scrolling moves the canvas the opposite way, so its edge is the negated location, while
    // XLocation itself is positive.
    QCOMPARE(canvas->placementLeft(), float(-location));
    QCOMPARE(prop(canvas, "XLocation").toInt(), location);
    // The two directions are independent: the horizontal bar leaves YLocation alone here, and the
    // vertical one must keep XLocation below.
    QCOMPARE(prop(canvas, "YLocation").toInt(), 0);

    element<QScrollBar>(m_window.get(), "VScroll1")->setValue(position);
    QCOMPARE(canvas->placementTop(), float(-location));
    QCOMPARE(prop(canvas, "YLocation").toInt(), location);
    QCOMPARE(prop(canvas, "XLocation").toInt(), location);
}

void TestWindows::scrollingWhileTheThumbIsDragged()
{
    auto *bar = element<QScrollBar>(m_window.get(), "HScroll1");
    auto *canvas = m_window->Canvas1();
    bar->setSliderDown(true);
    // With the thumb held down this acts like a drag. The canvas has to follow before the release,
    // not only after it. 3000 and 4500 are exactly 200 and 300 pixels, so no rounding gets in the
    // way.
    bar->setSliderPosition(3000);
    QCOMPARE(prop(canvas, "XLocation").toInt(), 3000);
    bar->setSliderPosition(4500);
    QCOMPARE(prop(canvas, "XLocation").toInt(), 4500);
    bar->setSliderDown(false);
    QCOMPARE(bar->value(), 4500);
    QCOMPARE(prop(canvas, "XLocation").toInt(), 4500);

    // The keyboard moves it as well.
    bar->setFocus();
    QTest::keyClick(bar, Qt::Key_End);
    // End goes to the maximum of 20000, which the canvas reports as 19995 after rounding.
    QCOMPARE(prop(canvas, "XLocation").toInt(), 19995);
}

void TestWindows::arrowKeysOnAFocusedScrollbar_data()
{
    QTest::addColumn<QString>("bar");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("position");

    // From position 1000, one small change of 200 the way the key points.
    QTest::newRow("horizontal, right") << "HScroll1" << int(Qt::Key_Right) << 1200;
    QTest::newRow("horizontal, left") << "HScroll1" << int(Qt::Key_Left) << 800;
    QTest::newRow("vertical, down") << "VScroll1" << int(Qt::Key_Down) << 1200;
    QTest::newRow("vertical, up") << "VScroll1" << int(Qt::Key_Up) << 800;
}

void TestWindows::arrowKeysOnAFocusedScrollbar()
{
    QFETCH(QString, bar);
    QFETCH(int, key);
    QFETCH(int, position);
    auto *scrollBar = element<QScrollBar>(m_window.get(), bar.toLatin1().constData());
    auto *canvas = m_window->Canvas1();
    const bool horizontal = scrollBar->orientation() == Qt::Horizontal;
    const char *location = horizontal ? "XLocation" : "YLocation";
    // A start away from both ends leaves room for a step in either direction.
    scrollBar->setValue(1000);

    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    scrollBar->setFocus();
    QCOMPARE(QApplication::focusWidget(), scrollBar);
    QTest::keyClick(scrollBar, Qt::Key(key));

    QCOMPARE(scrollBar->value(), position);
    // Moving the thumb right shows the workspace further right: the canvas goes left.
    QCOMPARE(prop(canvas, location).toInt(), int(snappedTwips(position)));
    QCOMPARE(horizontal ? canvas->placementLeft() : canvas->placementTop(),
        -float(snappedTwips(position)));
}

void TestWindows::wheelOnTheHorizontalScrollbar()
{
    // The wheel turned towards the user scrolls on, as in any view.
    auto *bar = element<QScrollBar>(m_window.get(), "HScroll1");
    bar->setValue(1000);
    const QPointF centre = QRectF(bar->rect()).center();
    // One notch of an ordinary wheel is 120, negative when turned towards the user. It is a
    // vertical turn, which the horizontal bar must accept too.
    QWheelEvent towardsUser(centre, bar->mapToGlobal(centre), QPoint(), QPoint(0, -120),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar, &towardsUser);
    // The distance per notch follows the system's setting for scrolled lines, so only the
    // direction is checked.
    QVERIFY2(bar->value() > 1000, qPrintable(QString::number(bar->value())));
    QCOMPARE(prop(m_window->Canvas1(), "XLocation").toInt(), int(snappedTwips(bar->value())));
}

void TestWindows::failureIsShownInAWarningBox()
{
    // A location the service refuses outright, so no network is involved.
    element<QLineEdit>(m_window.get(), "txtLocation")->setText(QStringLiteral("localhost:0"));
    QString title;
    QString text;
    QWidget *parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Has to be set up before the click: the box runs its own event loop, and the click does not
    // return until the box is closed. The timer fires inside that loop, and the contents are
    // copied there because the box may be gone afterwards.
    QTimer::singleShot(0, this, [&] {
        // Records what the box shows and closes it, whatever it is.
        (void)QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            title = box->windowTitle();
            text = box->text();
            parent = box->parentWidget();
            icon = box->icon();
        }
        // Any other modal window is closed too, or the click would wait for ever; the empty title
        // then makes the checks fail.
        if (modal)
            modal->close();
    });
    QTest::mouseClick(element(m_window.get(), "cmdConnect"), Qt::LeftButton);

    QCOMPARE(title, QStringLiteral("Vistrel"));
    QCOMPARE(icon, QMessageBox::Warning);
    // The message must name the location that was tried, so that the user can see which entry to
    // correct.
    QVERIFY2(text.startsWith("Could not connect.\n\n") && text.contains("localhost:0"),
        qPrintable(text));
    QCOMPARE(parent, m_window.get());
    // The program goes on, still disconnected.
    QVERIFY(!m_window->isConnected());
    // The button still offers to connect, so the user can try again.
    QCOMPARE(element<QPushButton>(m_window.get(), "cmdConnect")->text(), QStringLiteral("Connect"));
}

QTEST_MAIN(TestWindows)
#include "tst_windows.moc"
