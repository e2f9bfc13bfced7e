// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Shapes, images and element arrays on a drawing surface.

#include <toolkit/DrawingSurface.h>
#include <toolkit/Elements.h>
#include <toolkit/Twips.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace toolkit;

namespace {

// Pixels are compared for exact equality with these colours. White doubles as the sign that
// nothing was drawn, since a surface given no background colour renders white.
const QColor White(255, 255, 255);
const QColor Black(0, 0, 0);
const QColor Red(255, 0, 0);
const QColor Green(0, 255, 0);
const QColor Blue(0, 0, 255);

// A shape at whole pixels, with no border unless asked.
ShapeElement *addShape(DrawingSurface &surface, ShapeElement::Kind kind, QRect pixels)
{
    // No test deletes the shape it gets back. The pointer is only used while the surface lives.
    auto *shape = new ShapeElement(kind);
    // Geometry is held in twips, 15 to a pixel, so a left of 10 pixels is stored as 150.
    shape->setLeft(pixelsToTwips(pixels.left()));
    shape->setTop(pixelsToTwips(pixels.top()));
    shape->setWidth(pixelsToTwips(pixels.width()));
    shape->setHeight(pixelsToTwips(pixels.height()));
    // A border would take the outermost pixels and add straight lines of its own, which would
    // upset the checks on fills.
    shape->setBorderWidth(0);
    surface.addElement(shape);
    return shape;
}

// Which kinds of straight line a pattern holds within `area`.
struct Lines
{
    bool row = false, column = false, upward = false, downward = false;
    // Lets QCOMPARE check all four flags at once.
    bool operator==(const Lines &) const = default;
};

// Tries every start point in the inner part of the area and notes each direction in which an
// unbroken run of ink begins there. A solid fill therefore sets all four flags, and an empty one
// sets none.
Lines linesIn(const QImage &image, QRect area, const QColor &ink)
{
    const auto inked = [&](int x, int y) { return image.pixelColor(x, y) == ink; };
    const auto run = [&](int x, int y, int dx, int dy) {
        // Sixteen pixels in a row are required so that a line merely crossing the tested
        // direction, which inks only a pixel or so of it, does not count.
        for (int i = 0; i < 16; ++i)
            if (!inked(x + i * dx, y + i * dy))
                return false;
        return true;
    };
    Lines lines;
    // The margin keeps each run inside the area. For rows 10 to 69 the starts go from 26 to 53; an
    // upward run from 26 ends at row 11 and a downward run from 53 ends at row 68.
    for (int y = area.top() + 16; y <= area.bottom() - 16; ++y)
        for (int x = area.left() + 16; x <= area.right() - 16; ++x) {
            // Each flag stays set once a single run is found. Image rows count downwards, so a
            // line rising to the right has a y step of -1.
            lines.row |= run(x, y, 1, 0);
            lines.column |= run(x, y, 0, 1);
            lines.upward |= run(x, y, 1, -1);
            lines.downward |= run(x, y, 1, 1);
        }
    return lines;
}

// Returns the full path, or an empty string if saving failed. The file format follows from the
// suffix of the name.
QString writeImage(const QTemporaryDir &dir, const QString &name, QSize size, const QColor &colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    // A resolution of its own, which the element does not use.
    image.setDotsPerMeterX(11811);
    // 11811 dots per metre is about 300 per inch. If that were used, 80 pixels would come out as
    // 384 twips instead of the 1200 that imageNaturalSize expects.
    image.setDotsPerMeterY(11811);
    const QString path = dir.filePath(name);
    return image.save(path) ? path : QString();
}

// Returns the full path, or an empty string if the file can't be opened or not all bytes are
// accepted. The file is closed on return, so the caller can open it straight away.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return file.fileName();
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills a table, and
// the slot of the same name without that ending runs once for each row. Tests build their own
// surface, and share only the temporary directory.
class TestElements : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void fillStyles_data();
    void fillStyles();
    void fillLiesOverOpaqueBackground();
    void circleAndRectangle();
    void borders();

    void imageNaturalSize();
    void imageRefused_data();
    void imageRefused();

    void arrayCreateCopiesTemplateHidden();
    void arrayZOrderIsCreationOrder();
    void arrayErrors();
    void arrayOutlivedBySurfaceOrNot();

private:
    // Files stay here until the test object is destroyed, so a name used by one test is still
    // taken when a later one runs.
    QTemporaryDir m_dir;
};

void TestElements::initTestCase()
{
    // If this fails, Qt Test skips the remaining tests, which would otherwise have nowhere to put
    // their files.
    QVERIFY(m_dir.isValid());
}

void TestElements::fillStyles_data()
{
    // The number is cast straight to FillStyle, so the table also pins the numeric value of each
    // style.
    QTest::addColumn<int>("style");
    QTest::addColumn<bool>("row");
    QTest::addColumn<bool>("column");
    QTest::addColumn<bool>("upward");
    QTest::addColumn<bool>("downward");
    // With every pixel inked, a run is found in every direction, so solid expects all four flags.
    QTest::newRow("0 solid") << 0 << true << true << true << true;
    QTest::newRow("1 transparent") << 1 << false << false << false << false;
    QTest::newRow("2 horizontal") << 2 << true << false << false << false;
    QTest::newRow("3 vertical") << 3 << false << true << false << false;
    QTest::newRow("4 upward diagonal") << 4 << false << false << true << false;
    QTest::newRow("5 downward diagonal") << 5 << false << false << false << true;
    QTest::newRow("6 cross") << 6 << true << true << false << false;
    QTest::newRow("7 diagonal cross") << 7 << false << false << true << true;
}

void TestElements::fillStyles()
{
    QFETCH(int, style);
    QFETCH(bool, row);
    QFETCH(bool, column);
    QFETCH(bool, upward);
    QFETCH(bool, downward);

    DrawingSurface surface;
    surface.resize(80, 80);
    const QRect area(10, 10, 60, 60);
    // Sixty pixels a side leaves 28 start positions on each axis once linesIn has taken off its
    // margins.
    ShapeElement *shape = addShape(surface, ShapeElement::Kind::Rectangle, area);
    shape->setFillColour(Red);
    shape->setFillStyle(FillStyle(style));

    const QImage image = surface.rendered();
    const Lines expected { row, column, upward, downward };
    QCOMPARE(linesIn(image, area, Red), expected);
    // Between the lines of a pattern the surface shows; the solid fill covers it.
    bool anyWhite = false;
    // linesIn only proves that long runs exist. These two flags look at every pixel of the area,
    // to tell a pattern with gaps from a solid fill and from no fill at all.
    bool anyRed = false;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            anyWhite |= image.pixelColor(x, y) == White;
            anyRed |= image.pixelColor(x, y) == Red;
        }
    // Solid leaves no white and transparent leaves no red. The six pattern styles must show both.
    QCOMPARE(anyWhite, style != 0);
    QCOMPARE(anyRed, style != 1);
    // Nothing leaks outside the shape.
    QCOMPARE(image.pixelColor(9, 40), White);
    // The shape covers columns 10 to 69, so columns 9 and 70 are the first ones outside it.
    QCOMPARE(image.pixelColor(70, 40), White);
}

void TestElements::fillLiesOverOpaqueBackground()
{
    DrawingSurface surface;
    surface.resize(40, 40);
    ShapeElement *shape = addShape(surface, ShapeElement::Kind::Rectangle, QRect(0, 0, 40, 40));
    // With an opaque background the gaps between the fill lines show green instead of the
    // surface's white.
    shape->setBackgroundOpaque(true);
    shape->setBackgroundColour(Green);
    shape->setFillColour(Red);
    shape->setFillStyle(FillStyle::Horizontal);

    const QImage image = surface.rendered();
    QSet<QRgb> colours;
    // One column is enough, because it crosses every horizontal line. The set drops repeats, so
    // the comparison demands exactly these two colours: white showing through or a blended shade
    // would add a third.
    for (int y = 0; y < 40; ++y)
        colours.insert(image.pixel(20, y));
    QCOMPARE(colours, (QSet<QRgb> { Green.rgb(), Red.rgb() }));
}

void TestElements::circleAndRectangle()
{
    DrawingSurface surface;
    surface.resize(100, 50);
    for (auto kind : { ShapeElement::Kind::Rectangle, ShapeElement::Kind::Circle }) {
        // The rectangle takes columns 0 to 39 and the circle 50 to 89, which leaves a white gap to
        // test between them.
        const int left = kind == ShapeElement::Kind::Rectangle ? 0 : 50;
        ShapeElement *shape = addShape(surface, kind, QRect(left, 0, 40, 40));
        shape->setBackgroundOpaque(true);
        shape->setBackgroundColour(Blue);
        // addShape turned the border off, so it is set again here.
        shape->setBorderWidth(1);
        shape->setBorderColour(Black);
    }
    const QImage image = surface.rendered();
    // Rectangle: the border runs along the very edge, corner included.
    QCOMPARE(image.pixelColor(0, 0), Black);
    QCOMPARE(image.pixelColor(39, 39), Black);
    // The border is one pixel wide, so the background already starts at (1, 1).
    QCOMPARE(image.pixelColor(1, 1), Blue);
    QCOMPARE(image.pixelColor(40, 20), White);
    // Circle: the corners stay clear, the edge midpoints are on the border.
    QCOMPARE(image.pixelColor(50, 0), White);
    // Measured from the centre near (70, 20), this pixel is about 25 away, well beyond the radius
    // of 20. The opaque background must be cut to the circle and not fill its bounding square.
    QCOMPARE(image.pixelColor(52, 2), White);
    QCOMPARE(image.pixelColor(89, 39), White);
    QCOMPARE(image.pixelColor(70, 20), Blue);
    QCOMPARE(image.pixelColor(50, 20), Black);
    QCOMPARE(image.pixelColor(70, 0), Black);
}

void TestElements::borders()
{
    DrawingSurface surface;
    surface.resize(100, 100);
    ShapeElement *solid = addShape(surface, ShapeElement::Kind::Rectangle, QRect(0, 0, 60, 20));
    solid->setBorderWidth(5);
    solid->setBorderColour(Red);
    ShapeElement *dashed = addShape(surface, ShapeElement::Kind::Rectangle, QRect(0, 50, 90, 20));
    dashed->setBorderWidth(1);
    dashed->setBorderColour(Blue);
    // The border is one pixel wide, so the whole top edge lies in row 50, which is the row scanned
    // below.
    dashed->setBorderStyle(BorderStyle::DashDotDot);

    const QImage image = surface.rendered();
    // Five pixels wide, inside the shape's area, interior not filled.
    for (int y = 0; y < 5; ++y)
        QCOMPARE(image.pixelColor(30, y), Red);
    QCOMPARE(image.pixelColor(30, 5), White);
    // The shape ends at column 59, so a border of five takes columns 55 to 59. Column 54 is
    // interior and column 60 is outside.
    QCOMPARE(image.pixelColor(55, 10), Red);
    QCOMPARE(image.pixelColor(54, 10), White);
    QCOMPARE(image.pixelColor(60, 10), White);

    // Dash-dot-dot: runs of one long dash, then two single dots, repeating.
    QList<int> runs;
    int length = 0;
    // A run is stored when the first pixel after it is reached. One that touches column 89 is
    // therefore left out, which keeps a piece cut short by the edge from being judged.
    for (int x = 0; x < 90; ++x) {
        if (image.pixelColor(x, 50) == Blue) {
            ++length;
        } else if (length > 0) {
            runs.append(length);
            length = 0;
        }
    }
    // Six runs are two full repeats of the pattern. This check also guards the next step, which
    // must not dereference the maximum of an empty list.
    QVERIFY2(runs.size() >= 6, qPrintable(QStringLiteral("%1 runs").arg(runs.size())));
    // The longest run is taken to be the dash, so the test does not depend on an exact length in
    // pixels.
    const int dash = *std::max_element(runs.begin(), runs.end());
    QVERIFY(dash >= 3);
    // Stops two short of the end because both followers are needed. With runs of 9, 3, 3, 9, 3, 3,
    // say, the dashes at 0 and 3 are each checked against the two after them.
    for (int i = 0; i + 2 < runs.size(); ++i)
        if (runs[i] == dash) {
            QVERIFY(runs[i + 1] < dash);
            QVERIFY(runs[i + 2] < dash);
        }
}

void TestElements::imageNaturalSize()
{
    const QString path = writeImage(m_dir, QStringLiteral("person.png"), QSize(80, 60), Blue);
    QVERIFY(!path.isEmpty());

    DrawingSurface surface;
    surface.resize(200, 200);
    auto *picture = new ImageElement;
    picture->setLeft(150);
    picture->setTop(300);
    // This size is there to be replaced: loading must set the size from the picture and leave left
    // and top alone.
    picture->setWidth(735);
    picture->setHeight(735);
    surface.addElement(picture);
    QVERIFY(!picture->hasPicture());

    picture->load(path);
    QVERIFY(picture->hasPicture());
    // 80 by 60 pixels at 15 twips each gives 1200 by 900.
    QCOMPARE(picture->rect(), QRectF(150, 300, 1200, 900));

    const QImage image = surface.rendered();
    QCOMPARE(image.pixelColor(10, 20), Blue);
    // From left 10 and top 20, the picture covers columns 10 to 89 and rows 20 to 79, so this is
    // its last pixel and the next two checks are just outside.
    QCOMPARE(image.pixelColor(89, 79), Blue);
    QCOMPARE(image.pixelColor(90, 79), White);
    QCOMPARE(image.pixelColor(89, 80), White);

    // A copy carries the picture along.
    std::unique_ptr<Element> copy = picture->clone();
    QVERIFY(static_cast<ImageElement &>(*copy).hasPicture());
    // The original was visible a moment ago, yet its clone starts hidden, as do the copies made by
    // an ElementArray.
    QVERIFY(!copy->visible());
}

void TestElements::imageRefused_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("reason");

    // Nothing creates this file.
    const QString missing = m_dir.filePath(QStringLiteral("absent.jpg"));
    QTest::newRow("missing") << missing << "no such file.";
    QTest::newRow("empty name") << QString() << "no such file.";
    QTest::newRow("directory") << m_dir.path() << "not a regular file.";

    const QString fifo = m_dir.filePath(QStringLiteral("pipe"));
    // mkfifo fails on a name that is taken, so the check lets this table be built again in the
    // same directory.
    if (!QFileInfo::exists(fifo))
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QTest::newRow("fifo") << fifo << "not a regular file.";

    const QString device = m_dir.filePath(QStringLiteral("zero.png"));
    // isSymLink asks about the link itself, while exists would follow it to the device. Reading
    // /dev/zero has no end, so the element has to look at what the link leads to and not at its
    // .png name.
    if (!QFileInfo(device).isSymLink())
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), device));
    QTest::newRow("link to a device") << device << "not a regular file.";

    QTest::newRow("not a picture")
        << writeFile(m_dir, QStringLiteral("notes.png"), "just some words, no picture")
        << "not a picture in a known format.";
    // A header that claims far more pixels than we accept.
    QTest::newRow("huge header") << writeFile(
        m_dir, QStringLiteral("huge.ppm"), "P6\n8000 8000\n255\n\x01\x02\x03")
                                 << "too large.";

    QFile big(m_dir.filePath(QStringLiteral("big.png")));
    // The file holds no picture at all, so the reason "too large." shows that its size is judged
    // before its content.
    QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(ImageElement::MaxFileBytes + 1)); // sparse
    QTest::newRow("huge file") << big.fileName() << "too large.";
}

void TestElements::imageRefused()
{
    QFETCH(QString, fileName);
    QFETCH(QString, reason);
    // Gives the element a picture to lose, so that a failed load which cleared or half replaced it
    // would be noticed.
    const QString good = writeImage(m_dir, QStringLiteral("good.png"), QSize(4, 2), Red);

    ImageElement picture;
    picture.load(good);
    const QRectF before = picture.rect();

    // A pipe or a device must be refused at once, never opened for a blocking read.
    try {
        picture.load(fileName);
        QFAIL("the picture loaded");
    } catch (const ToolkitError &e) {
        // Passing both strings to one arg call fills them in together, so a percent sign in the
        // path can't be taken for a placeholder.
        QCOMPARE(QString::fromUtf8(e.what()),
            QStringLiteral("Cannot load the picture \"%1\": %2").arg(fileName, reason));
    }
    // The element keeps what it had.
    QCOMPARE(picture.rect(), before);
    // The rectangle could be unchanged while the picture was gone, so the picture is checked as
    // well.
    QCOMPARE(picture.image().size(), QSize(4, 2));
}

void TestElements::arrayCreateCopiesTemplateHidden()
{
    DrawingSurface surface;
    surface.resize(100, 100);
    // The values set here are all read back from the copy further down, so a property missed in
    // copying makes the test fail.
    auto templ = std::make_unique<ShapeElement>(ShapeElement::Kind::Circle);
    templ->setLeft(150);
    templ->setTop(300);
    templ->setWidth(135);
    templ->setHeight(135);
    templ->setBackgroundOpaque(true);
    templ->setBackgroundColour(Red);
    templ->setBorderColour(Blue);
    templ->setBorderWidth(2);
    templ->setBorderStyle(BorderStyle::DashDotDot);
    templ->setFillColour(Green);
    templ->setFillStyle(FillStyle::Cross);
    // The array takes over the template, which from here on can only be reached as index 0.
    ElementArray<ShapeElement> pointer(&surface, QStringLiteral("pointer"), std::move(templ));

    // The template exists from the start, hidden.
    QCOMPARE(pointer.count(), 1);
    QVERIFY(!pointer[0].visible());
    QCOMPARE(pointer[0].surface(), &surface);
    // The shape covers columns 10 to 18 and rows 20 to 28. This pixel is near its middle and would
    // be red or green if the template were shown.
    QCOMPARE(surface.rendered().pixelColor(15, 24), White);

    // create returns a reference to the very element that the index then finds.
    ShapeElement &copy = pointer.create(1);
    QCOMPARE(pointer.count(), 2);
    QVERIFY(pointer.exists(1));
    QCOMPARE(&pointer[1], &copy);
    QVERIFY(!copy.visible());
    QCOMPARE(copy.surface(), &surface);
    QCOMPARE(copy.kind(), ShapeElement::Kind::Circle);
    QCOMPARE(copy.rect(), QRectF(150, 300, 135, 135));
    QVERIFY(copy.backgroundOpaque());
    QCOMPARE(copy.backgroundColour(), Red);
    QCOMPARE(copy.borderColour(), Blue);
    QCOMPARE(copy.borderWidth(), 2);
    QCOMPARE(copy.borderStyle(), BorderStyle::DashDotDot);
    QCOMPARE(copy.fillColour(), Green);
    QCOMPARE(copy.fillStyle(), FillStyle::Cross);

    // Changing the copy leaves the template alone.
    copy.setLeft(0);
    copy.setVisible(true);
    QCOMPARE(pointer[0].left(), 150.0f);
    // Moved to left 0, the copy covers columns 0 to 8, with its middle at (4, 24). The fill is a
    // cross pattern, so either colour may fall there.
    const QColor shown = surface.rendered().pixelColor(4, 24);
    QVERIFY2(shown == Red || shown == Green, qPrintable(shown.name())); // background or cross fill
}

void TestElements::arrayZOrderIsCreationOrder()
{
    DrawingSurface surface;
    surface.resize(50, 50);
    auto templ = std::make_unique<ShapeElement>();
    templ->setWidth(pixelsToTwips(20));
    templ->setHeight(pixelsToTwips(20));
    templ->setBorderWidth(0);
    templ->setBackgroundOpaque(true);
    ElementArray<ShapeElement> space(&surface, QStringLiteral("space"), std::move(templ));
    // Something placed on the surface after the array, but before its copies.
    ShapeElement *other = addShape(surface, ShapeElement::Kind::Rectangle, QRect(0, 0, 20, 20));
    other->setBackgroundOpaque(true);
    other->setBackgroundColour(Green);

    // Index 2 is made before index 1, so stacking by index and stacking by creation would give
    // different results.
    space.create(2).setBackgroundColour(Red);
    space.create(1).setBackgroundColour(Blue);
    space[2].setVisible(true);
    QCOMPARE(surface.rendered().pixelColor(10, 10), Red);
    // Both copies cover (10, 10). Index 1 was created last, so it lies on top although its number
    // is lower.
    space[1].setVisible(true);
    QCOMPARE(surface.rendered().pixelColor(10, 10), Blue);
    space.destroy(1);
    QCOMPARE(surface.rendered().pixelColor(10, 10), Red);
    space.destroy(2);
    // With both copies gone the green shape shows again. The template is still in the array, but
    // hidden.
    QCOMPARE(surface.rendered().pixelColor(10, 10), Green);
}

void TestElements::arrayErrors()
{
    DrawingSurface surface;
    ElementArray<ImageElement> picPerson(
        &surface, QStringLiteral("picPerson"), std::make_unique<ImageElement>());
    picPerson.create(1);

    // Runs the call and returns the text of the ToolkitError it throws. An empty string means that
    // nothing was thrown.
    const auto message = [](auto &&call) {
        try {
            call();
        } catch (const ToolkitError &e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };
    QCOMPARE(
        message([&] { picPerson[3]; }), QStringLiteral("Element 3 of picPerson does not exist."));
    QCOMPARE(message([&] { picPerson.destroy(3); }),
        QStringLiteral("Element 3 of picPerson does not exist."));
    // Index 0 is the template and can't be destroyed. An index in use and a negative one can't be
    // created either.
    QVERIFY(!message([&] { picPerson.destroy(0); }).isEmpty());
    QVERIFY(!message([&] { picPerson.create(1); }).isEmpty());
    QVERIFY(!message([&] { picPerson.create(-1); }).isEmpty());
    // The refused calls changed nothing: the template and element 1 are still there.
    QCOMPARE(picPerson.count(), 2);

    picPerson.destroy(1);
    QVERIFY(!picPerson.exists(1));
    QCOMPARE(
        message([&] { picPerson[1]; }), QStringLiteral("Element 1 of picPerson does not exist."));
    QVERIFY(!message([&] { picPerson.destroy(1); }).isEmpty());
    // The template survives it all, and a destroyed index can be made again.
    QVERIFY(picPerson.exists(0));
    picPerson.create(1);
    QCOMPARE(picPerson.count(), 2);
}

void TestElements::arrayOutlivedBySurfaceOrNot()
{
    // The array goes first: it takes its elements off the surface.
    DrawingSurface surface;
    surface.resize(20, 20);
    {
        auto templ = std::make_unique<ShapeElement>();
        templ->setWidth(300);
        templ->setHeight(300);
        templ->setBackgroundOpaque(true);
        templ->setBackgroundColour(Red);
        // Declared inside the inner block, so the array is destroyed at the closing brace while
        // the surface lives on.
        ElementArray<ShapeElement> frames(&surface, QStringLiteral("colourLine"), std::move(templ));
        frames.create(1).setVisible(true);
        QCOMPARE(surface.rendered().pixelColor(5, 5), Red);
    }
    QCOMPARE(surface.rendered().pixelColor(5, 5), White);

    // The surface goes first: the array is left with nothing to address.
    auto gone = std::make_unique<DrawingSurface>();
    // The array gets a plain pointer and does not keep the surface alive, so it has to notice when
    // the surface is destroyed.
    ElementArray<ShapeElement> frames(
        gone.get(), QStringLiteral("colourLine"), std::make_unique<ShapeElement>());
    frames.create(1);
    gone.reset();
    // Both looking up an old element and creating a new one must throw here, instead of reaching
    // for a surface that is gone.
    QVERIFY_THROWS_EXCEPTION(ToolkitError, frames[1]);
    QVERIFY_THROWS_EXCEPTION(ToolkitError, frames.create(2));
}

// Supplies main for this test program. The moc include after it is needed because a Q_OBJECT class
// is defined in a source file and not in a header.
QTEST_MAIN(TestElements)
#include "tst_elements.moc"
