// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Hosting a control: placement in twips, stored properties, and properties
// and methods called by name.

#include <toolkit/Hosting.h>
#include <toolkit/ToolkitError.h>

#include <QSignalSpy>
#include <QTest>
#include <stdexcept>

using namespace toolkit;

namespace {

// A control made for these tests, with one member for each case: Count announces its changes,
// level is only 16 bits wide, Anything takes any type, Fragile throws on both read and write, and
// ReadOnly shares Count's getter but has no setter. The class info entries supply the texts that
// description returns.
class Gadget : public HostedControl
{
    Q_OBJECT
    Q_CLASSINFO("Description:Count", "How many there are.")
    Q_CLASSINFO("Description:Reset", "Starts counting again.")
    Q_PROPERTY(int Count READ Count WRITE setCount)
    Q_PROPERTY(qint16 level READ level WRITE setLevel)
    Q_PROPERTY(QString Name READ Name WRITE setName)
    Q_PROPERTY(QVariant Anything READ Anything WRITE setAnything)
    Q_PROPERTY(int Fragile READ Fragile WRITE setFragile)
    Q_PROPERTY(int ReadOnly READ Count)
public:
    int Count() const { return m_count; }
    void setCount(int count)
    {
        m_count = count;
        // Announced on every write, even when the value is the same. The tests count these
        // signals.
        PropertyChanged(QStringLiteral("Count"));
    }
    qint16 level() const { return m_level; }
    void setLevel(qint16 level) { m_level = level; }
    QString Name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QVariant Anything() const { return m_anything; }
    void setAnything(const QVariant &v) { m_anything = v; }
    // A standard exception and not a ToolkitError, to show that a control's own errors keep their
    // type.
    int Fragile() const { throw std::runtime_error("cannot read"); }
    void setFragile(int) { throw std::runtime_error("cannot write"); }

    // Goes through the setter and so announces the change, while Bump alters the field directly
    // and stays silent. The signal count in propertiesAndMethodsByName depends on this difference.
    Q_INVOKABLE void Reset() { setCount(0); }
    Q_INVOKABLE int Bump() { return ++m_count; }
    Q_INVOKABLE void Fail() { throw std::logic_error("the service failed"); }

    // This control stores nothing. PropertyBag is tested by itself in propertyBag.
    void InitProperties() override { }
    void ReadProperties(const PropertyBag &) override { }
    void WriteProperties(PropertyBag &) const override { }

private:
    // Tests rely on this start value: 5 is read first, still found after refused writes, and
    // becomes 6 after one Bump.
    int m_count = 5;
    qint16 m_level = 0;
    QString m_name;
    QVariant m_anything;
};

} // namespace

// Each test makes its own control, so changes and signals do not carry over from one test or row
// to the next.
class TestHosting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placementSnapsToPixels_data();
    void placementSnapsToPixels();
    void placementEdgesAreIndependent();
    void propertyBag();
    void propertiesAndMethodsByName();
    void numbersBecomeIntegersRounded_data();
    void numbersBecomeIntegersRounded();
    void unknownMembersFail();
    void controlExceptionsPassThrough();
    void descriptions();
};

void TestHosting::placementSnapsToPixels_data()
{
    QTest::addColumn<float>("twips");
    QTest::addColumn<float>("readBack");
    QTest::newRow("whole pixels") << 8295.0f << 8295.0f;
    // 20000 / 15 is 1333.33, which snaps to 1333 pixels and reads back as 1333 * 15 = 19995. The
    // negative row mirrors this.
    QTest::newRow("workspace") << 20000.0f << 19995.0f;
    QTest::newRow("scrolled off") << -20000.0f << -19995.0f;
    // 7 / 15 is 0.47 and goes to pixel 0, while 8 / 15 is 0.53 and goes to pixel 1, which reads
    // back as 15.
    QTest::newRow("just below half a pixel") << 7.0f << 0.0f;
    QTest::newRow("just above half a pixel") << 8.0f << 15.0f;
    QTest::newRow("negative") << -120.0f << -120.0f;
}

void TestHosting::placementSnapsToPixels()
{
    QFETCH(float, twips);
    QFETCH(float, readBack);
    QWidget window;
    auto *control = new Gadget;
    // The window is now the parent and deletes the control when the test ends.
    control->setParent(&window);

    control->setPlacement(twips, twips, 0, 0);
    QCOMPARE(control->placementLeft(), readBack);
    QCOMPARE(control->placementTop(), readBack);
    // readBack is a multiple of 15 in every row, so this division loses nothing.
    QCOMPARE(control->pos(), QPoint(int(readBack / 15), int(readBack / 15)));
    // Positions may be negative but sizes may not, so those rows skip the second half.
    if (twips >= 0) {
        control->setPlacement(0, 0, twips, twips);
        QCOMPARE(control->placementWidth(), readBack);
        QCOMPARE(control->placementHeight(), readBack);
        QCOMPARE(control->size(), QSize(int(readBack / 15), int(readBack / 15)));
    }
}

void TestHosting::placementEdgesAreIndependent()
{
    QWidget window;
    auto *control = new Gadget;
    control->setParent(&window);
    control->setPlacement(150, 300, 7095, 6615);
    // Each setter must change one edge value and keep the other three, whatever order they are
    // called in.
    control->setPlacementHeight(20000);
    control->setPlacementWidth(20000);
    control->setPlacementLeft(-4500);
    // 20000 twips give 1333 pixels and -4500 give -300. The top is still 300 / 15 = 20 from the
    // first placement.
    QCOMPARE(control->geometry(), QRect(-300, 20, 1333, 1333));
    control->setPlacementTop(-600);
    QCOMPARE(control->geometry(), QRect(-300, -40, 1333, 1333));
}

void TestHosting::propertyBag()
{
    PropertyBag bag;
    // A name that isn't stored reads as the default passed in, or as an invalid QVariant when none
    // is given.
    QCOMPARE(bag.ReadProperty(QStringLiteral("Colour"), 0), QVariant(0));
    QCOMPARE(bag.ReadProperty(QStringLiteral("Colour")), QVariant());

    // The third argument is the default. A value is only stored when it differs from that.
    bag.WriteProperty(QStringLiteral("Name"), QStringLiteral("Room"), QStringLiteral("ShDict"));
    bag.WriteProperty(QStringLiteral("Colour"), 2, 0);
    bag.WriteProperty(QStringLiteral("Privacy"), 0, 0); // at its default: not stored
    bag.WriteProperty(
        QStringLiteral("Level"), QVariant::fromValue(qint16(0)), 0); // same number, other type
    QVERIFY(!bag.contains(QStringLiteral("Privacy")));
    QVERIFY(!bag.contains(QStringLiteral("Level")));
    // The default used when writing is not remembered: the reader passes 3 and gets 3, not the 0
    // that was left out.
    QCOMPARE(bag.ReadProperty(QStringLiteral("Privacy"), 3), QVariant(3));
    QCOMPARE(bag.ReadProperty(QStringLiteral("Colour"), 0), QVariant(2));
    // Names come back in the order they were written.
    QCOMPARE(bag.names(), (QStringList { QStringLiteral("Name"), QStringLiteral("Colour") }));

    // Back to its default, a value is no longer stored and the default reads again.
    bag.WriteProperty(QStringLiteral("Name"), QStringLiteral("ShDict"), QStringLiteral("ShDict"));
    QVERIFY(!bag.contains(QStringLiteral("Name")));
    QCOMPARE(bag.ReadProperty(QStringLiteral("Name"), QStringLiteral("Other")),
        QVariant(QStringLiteral("Other")));
    QCOMPARE(bag.names(), QStringList { QStringLiteral("Colour") });
    // Writing a stored name again replaces its value and adds no second entry.
    bag.WriteProperty(QStringLiteral("Colour"), 7, 0);
    QCOMPARE(bag.ReadProperty(QStringLiteral("Colour"), 0), QVariant(7));
    QCOMPARE(bag.names(), QStringList { QStringLiteral("Colour") });
}

void TestHosting::propertiesAndMethodsByName()
{
    Gadget gadget;
    QSignalSpy changed(&gadget, &HostedControl::propertyChanged);

    QCOMPARE(toolkit::getProperty(&gadget, "Count"), QVariant(5));
    toolkit::setProperty(&gadget, "Count", 12);
    QCOMPARE(gadget.Count(), 12);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("Count"));

    // Values are converted to the property's type.
    toolkit::setProperty(&gadget, "level", 3);
    QCOMPARE(gadget.level(), qint16(3));
    // Reading gives the property's own type, not the int that was passed in.
    QCOMPARE(toolkit::getProperty(&gadget, "level").metaType(), QMetaType::fromType<qint16>());
    toolkit::setProperty(&gadget, "Count", QStringLiteral("40"));
    QCOMPARE(gadget.Count(), 40);
    toolkit::setProperty(&gadget, "Name", QStringLiteral("Easel"));
    QCOMPARE(toolkit::getProperty(&gadget, "Name"), QVariant(QStringLiteral("Easel")));
    // A QVariant property has no type to convert to, so 2.5 stays a fraction instead of being
    // rounded.
    toolkit::setProperty(&gadget, "Anything", 2.5);
    QCOMPARE(toolkit::getProperty(&gadget, "Anything"), QVariant(2.5));

    toolkit::invoke(&gadget, "Bump");
    QCOMPARE(gadget.Count(), 41);
    toolkit::invoke(&gadget, "Reset");
    QCOMPARE(gadget.Count(), 0);
    // The three signals come from setting 12, setting "40" and Reset. Bump and the other
    // properties add none.
    QCOMPARE(changed.count(), 3);
}

void TestHosting::numbersBecomeIntegersRounded_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("value");
    // An invalid variant in this column marks a row whose value must be refused.
    QTest::addColumn<QVariant>("stored"); // invalid: refused
    // Halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. Rounding halves away from
    // zero would turn 2.5 into 3.
    QTest::newRow("half to even, down") << QByteArray("Count") << QVariant(2.5) << QVariant(2);
    QTest::newRow("half to even, up") << QByteArray("Count") << QVariant(3.5) << QVariant(4);
    QTest::newRow("negative half") << QByteArray("Count") << QVariant(-2.5) << QVariant(-2);
    QTest::newRow("float") << QByteArray("Count") << QVariant(-19995.4f) << QVariant(-19995);
    QTest::newRow("int to 16 bits")
        << QByteArray("level") << QVariant(-32768) << QVariant::fromValue(qint16(-32768));
    // The largest 16-bit value is 32767, so this is one too many. It must be refused and not wrap
    // round to -32768.
    QTest::newRow("16-bit overflow") << QByteArray("level") << QVariant(32768) << QVariant();
    QTest::newRow("32-bit overflow") << QByteArray("Count") << QVariant(1e10) << QVariant();
    QTest::newRow("not a number") << QByteArray("Count") << QVariant(qQNaN()) << QVariant();
    QTest::newRow("not numeric text")
        << QByteArray("Count") << QVariant(QStringLiteral("many")) << QVariant();
}

void TestHosting::numbersBecomeIntegersRounded()
{
    QFETCH(QByteArray, property);
    QFETCH(QVariant, value);
    QFETCH(QVariant, stored);
    Gadget gadget;
    // Read first, so that a refused write can be shown to leave the old value in place.
    const QVariant before = toolkit::getProperty(&gadget, property.constData());
    if (stored.isValid()) {
        toolkit::setProperty(&gadget, property.constData(), value);
        QCOMPARE(toolkit::getProperty(&gadget, property.constData()), stored);
    } else {
        QVERIFY_THROWS_EXCEPTION(
            ToolkitError, toolkit::setProperty(&gadget, property.constData(), value));
        QCOMPARE(toolkit::getProperty(&gadget, property.constData()), before);
    }
}

void TestHosting::unknownMembersFail()
{
    Gadget gadget;
    // Names are case-sensitive: the property is Count and the method is Reset.
    QVERIFY_THROWS_EXCEPTION(ToolkitError, toolkit::getProperty(&gadget, "count"));
    QVERIFY_THROWS_EXCEPTION(ToolkitError, toolkit::setProperty(&gadget, "Missing", 1));
    QVERIFY_THROWS_EXCEPTION(ToolkitError, toolkit::invoke(&gadget, "reset"));
    // Count is a plain getter without Q_INVOKABLE, so it can be read as a property but not called
    // by name.
    QVERIFY_THROWS_EXCEPTION(ToolkitError, toolkit::invoke(&gadget, "Count"));
    QVERIFY_THROWS_EXCEPTION(ToolkitError, toolkit::setProperty(&gadget, "ReadOnly", 1));
    QVERIFY_THROWS_EXCEPTION(
        ToolkitError, toolkit::setProperty(&gadget, "Count", QStringLiteral("many")));
    // Still the start value, so none of the refused calls had a side effect.
    QCOMPARE(gadget.Count(), 5);
}

void TestHosting::controlExceptionsPassThrough()
{
    Gadget gadget;
    try {
        toolkit::invoke(&gadget, "Fail");
        QFAIL("no exception");
    } catch (const std::logic_error &e) {
        // Both the type and the text must arrive unchanged, not wrapped in an error of the
        // toolkit. QCOMPARE compares the characters here, not the pointers.
        QCOMPARE(e.what(), "the service failed");
    }
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, toolkit::getProperty(&gadget, "Fragile"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, toolkit::setProperty(&gadget, "Fragile", 1));
    // The control is still fine afterwards.
    toolkit::invoke(&gadget, "Bump");
    QCOMPARE(gadget.Count(), 6);
}

void TestHosting::descriptions()
{
    Gadget gadget;
    // The text comes from the class info entry named "Description:" plus the member's name, for
    // properties and methods alike. A member without an entry gives an empty string.
    QCOMPARE(gadget.description("Count"), QStringLiteral("How many there are."));
    QCOMPARE(gadget.description("Reset"), QStringLiteral("Starts counting again."));
    QCOMPARE(gadget.description("Name"), QString());
}

// Supplies main, so this test is a program of its own.
QTEST_MAIN(TestHosting)
#include "tst_hosting.moc"
