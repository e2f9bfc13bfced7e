// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Value conversions, locations, local dictionaries and key patterns.

#include "Pattern.h"
#include "vosk/Error.h"
#include "vosk/LocalDictionary.h"
#include "vosk/Location.h"
#include "vosk/Value.h"

#include <QHostInfo>
#include <QTest>
#include <functional>
#include <limits>

using vosk::Value;

// Checks run from tables: a slot ending in _data fills rows, and the slot of the same name runs
// once for each row. Registering the function type lets a row hold a conversion beside the value
// it is applied to; the alias Convert further down names the same type, so it is covered too.
Q_DECLARE_METATYPE(std::function<QString(const Value &)>)

class TestValue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds the table by name, so a slot and its _data partner must be renamed together. A
    // slot left without its table would run once and find no column to fetch.
    void conversions_data();
    void conversions();
    void describe_data();
    void describe();
    void roundHalfEven_data();
    void roundHalfEven();
    void location_data();
    void location();
    void badLocation_data();
    void badLocation();
    void tlsLocation_data();
    void tlsLocation();
    void thisMachine_data();
    void thisMachine();
    // Has no table: it runs once, as a sequence in which each step builds on the one before.
    void localDictionary();
    void patterns_data();
    void patterns();
};

using Convert = std::function<QString(const Value &)>;

// Each conversion is written down as text, or "error" when it must throw.
static QString attempt(const Convert &convert, const Value &v)
{
    // Only vosk::Error becomes text. An exception of another type leaves this function and fails
    // the test, which is wanted: a conversion may report a bad value in this one way.
    try {
        return convert(v);
    } catch (const vosk::Error &e) {
        // An error without a message gives a text that no row expects, so each "error" row also
        // checks that the exception says something.
        return e.message().isEmpty() ? QStringLiteral("error without message")
                                     : QStringLiteral("error");
    }
}

void TestValue::conversions_data()
{
    QTest::addColumn<Value>("value");
    QTest::addColumn<Convert>("convert");
    QTest::addColumn<QString>("expected");

    // Every conversion ends as a QString, so results of four different types, and failures, fit in
    // the one column "expected".
    const Convert toInt16 = [](const Value &v) { return QString::number(v.toInt16()); };
    const Convert toInt32 = [](const Value &v) { return QString::number(v.toInt32()); };
    // Nine significant digits are enough to tell any two floats apart, and widening to double
    // changes nothing, so a result that is off by the smallest step would show.
    const Convert toFloat
        = [](const Value &v) { return QString::number(double(v.toFloat()), 'g', 9); };
    const Convert toString = [](const Value &v) { return v.toString(); };

    // An empty value counts as zero or as no text and is not an error. That differs from a string
    // value of no characters, which fails as a number a few rows below.
    QTest::newRow("empty to int16") << Value() << toInt16 << "0";
    QTest::newRow("empty to int32") << Value() << toInt32 << "0";
    QTest::newRow("empty to float") << Value() << toFloat << "0";
    QTest::newRow("empty to string") << Value() << toString << "";
    QTest::newRow("padded integer string") << Value(" 12 ") << toInt32 << "12";
    QTest::newRow("decimal string to float") << Value("3.5") << toFloat << "3.5";
    // Text is rounded by the same rule as a float: 2.5 lies midway between 2 and 3 and goes to the
    // even one, 2.
    QTest::newRow("decimal string rounds half even") << Value("2.5") << toInt16 << "2";
    QTest::newRow("negative string") << Value("-7") << toInt16 << "-7";
    QTest::newRow("word is no number") << Value("abc") << toInt32 << "error";
    QTest::newRow("empty string is no number") << Value("") << toFloat << "error";
    // A comma must fail rather than be read as 3.5 or cut short to 3.
    QTest::newRow("comma is no decimal point") << Value("3,5") << toFloat << "error";
    // 40000 is a good number and would fit 32 bits; it fails because int16 ends at 32767, and must
    // not wrap round to a negative one.
    QTest::newRow("string beyond int16") << Value("40000") << toInt16 << "error";
    // The two sides of the int16 range: -32768 is the lowest value that fits, and 32768 in the
    // next row is the first above the highest.
    QTest::newRow("int32 in int16 range") << Value(qint32(-32768)) << toInt16 << "-32768";
    QTest::newRow("int32 beyond int16") << Value(qint32(32768)) << toInt16 << "error";
    QTest::newRow("int16 widens") << Value(qint16(-5)) << toInt32 << "-5";
    // Ties go to the even neighbour: 2.5 gives 2 where rounding half up would give 3, while 3.5
    // gives 4 under both rules. The pair tells the rules apart from plain truncation as well.
    QTest::newRow("float 2.5 to even") << Value(2.5f) << toInt32 << "2";
    QTest::newRow("float 3.5 to even") << Value(3.5f) << toInt32 << "4";
    QTest::newRow("float -2.5 to even") << Value(-2.5f) << toInt32 << "-2";
    QTest::newRow("float 2.6 to nearest") << Value(2.6f) << toInt32 << "3";
    // The range is checked after rounding: 32767.4 is above the int16 maximum but rounds to 32767
    // and passes. In the next row 32767.5 is a tie whose even neighbour is 32768, so it fails.
    QTest::newRow("float rounds then int16 range") << Value(32767.4f) << toInt16 << "32767";
    QTest::newRow("float beyond int16") << Value(32767.5f) << toInt16 << "error";
    QTest::newRow("float beyond int32") << Value(3e9f) << toInt32 << "error";
    // NaN compares false with any bound, so a range check that only asks "below the minimum or
    // above the maximum" would let it through.
    QTest::newRow("nan to int32") << Value(std::numeric_limits<float>::quiet_NaN()) << toInt32
                                  << "error";
    // 1e300 fits a double but not a float, whose largest value is about 3.4e38; it must be an
    // error, not infinity.
    QTest::newRow("string beyond float") << Value("1e300") << toFloat << "error";
    // Widened to double, 0.1f is 0.10000000149...; the text must be the shortest that still names
    // the same float.
    QTest::newRow("float shortest form") << Value(0.1f) << toString << "0.1";
    QTest::newRow("float whole") << Value(20000.0f) << toString << "20000";
    QTest::newRow("float fraction") << Value(-1.25f) << toString << "-1.25";
    QTest::newRow("int32 text") << Value(qint32(-5)) << toString << "-5";
}

void TestValue::conversions()
{
    QFETCH(Value, value);
    QFETCH(Convert, convert);
    QFETCH(QString, expected);
    QCOMPARE(attempt(convert, value), expected);
}

// The quotes in the string row keep a text such as 3 from looking like a number in a description,
// and the type name in front separates int16 from int32.
void TestValue::describe_data()
{
    QTest::addColumn<Value>("value");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("type");
    QTest::newRow("empty") << Value() << "empty" << int(Value::Type::Empty);
    QTest::newRow("string") << Value("a b") << "string:\"a b\"" << int(Value::Type::String);
    QTest::newRow("int16") << Value(qint16(3)) << "int16:3" << int(Value::Type::Int16);
    QTest::newRow("int32") << Value(qint32(-5)) << "int32:-5" << int(Value::Type::Int32);
    QTest::newRow("float") << Value(1.5f) << "float:1.5" << int(Value::Type::Float32);
}

void TestValue::describe()
{
    QFETCH(Value, value);
    QFETCH(QString, expected);
    QFETCH(int, type);
    QCOMPARE(value.describe(), expected);
    QCOMPARE(int(value.type()), type);
}

// Halves are exact in binary, so these rows are true ties. 1.4999 is just below one and must go
// down to 1.
void TestValue::roundHalfEven_data()
{
    QTest::addColumn<double>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0.5") << 0.5 << "0";
    QTest::newRow("1.5") << 1.5 << "2";
    QTest::newRow("-1.5") << -1.5 << "-2";
    // The result is an integer, so a negative input that rounds to zero comes out as "0" without a
    // minus sign.
    QTest::newRow("-0.5") << -0.5 << "0";
    QTest::newRow("1.4999") << 1.4999 << "1";
    QTest::newRow("max") << 2147483647.0 << "2147483647";
    // Doubles hold this value exactly. It is a tie between 2147483647 and 2147483648; the even one
    // is the second, which int32 cannot hold, so rounding has to fail here.
    QTest::newRow("past max") << 2147483647.5 << "error";
    QTest::newRow("min") << -2147483648.0 << "-2147483648";
}

void TestValue::roundHalfEven()
{
    QFETCH(double, input);
    QFETCH(QString, expected);
    // Takes the shape of a conversion so that attempt() can turn a thrown error into text; the
    // number comes in by capture and the Value argument is ignored.
    const Convert round
        = [input](const Value &) { return QString::number(vosk::roundHalfEvenToInt32(input)); };
    QCOMPARE(attempt(round, Value()), expected);
}

// The canonical form has the port written out even when the text left it to the default, and an
// IPv6 host in brackets.
void TestValue::location_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("host") << "tobrin-pc"
                          << "tobrin-pc" << int(vosk::DefaultPort) << "tobrin-pc:47613";
    // Blanks around the text are dropped before the host and port are split.
    QTest::newRow("host and port") << " 10.0.0.2:5000 "
                                   << "10.0.0.2" << 5000 << "10.0.0.2:5000";
    QTest::newRow("v6 in brackets") << "[::1]:7"
                                    << "::1" << 7 << "[::1]:7";
    QTest::newRow("v6 without port") << "[fe80::1]"
                                     << "fe80::1" << int(vosk::DefaultPort) << "[fe80::1]:47613";
    // With several colons and no brackets the whole text is the address: the last colon does not
    // begin a port. The canonical form adds the brackets, so that the port can follow.
    QTest::newRow("bare v6") << "::1"
                             << "::1" << int(vosk::DefaultPort) << "[::1]:47613";
}

void TestValue::location()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, canonical);
    const vosk::Location loc = vosk::Location::parse(text);
    QCOMPARE(loc.host, host);
    QCOMPARE(int(loc.port), port);
    QCOMPARE(loc.toString(), canonical);
    // The canonical text must parse back to itself, or a location that is written out and read
    // again would drift.
    QCOMPARE(vosk::Location::parse(loc.toString()).toString(), canonical);
}

// Each row has one fault, next to a form that location() or tlsLocation() accepts. Ports run from
// 1 to 65535, so 0 and 65536 are the nearest values outside.
void TestValue::badLocation_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("port only") << ":47613";
    QTest::newRow("port zero") << "host:0";
    QTest::newRow("port too big") << "host:65536";
    QTest::newRow("port not a number") << "host:http";
    QTest::newRow("unclosed bracket") << "[::1:5";
    QTest::newRow("junk after bracket") << "[::1]x";
    QTest::newRow("unknown scheme") << "http://host:80";
    QTest::newRow("pin without tls") << "host:5#sha256=" + QString(64, QLatin1Char('a'));
    QTest::newRow("pin too short") << "tls://host:5#sha256=" + QString(63, QLatin1Char('a'));
    QTest::newRow("pin not hex") << "tls://host:5#sha256=" + QString(64, QLatin1Char('g'));
    QTest::newRow("tls without host") << "tls://:5";
}

void TestValue::badLocation()
{
    QFETCH(QString, text);
    QVERIFY_THROWS_EXCEPTION(vosk::Error, vosk::Location::parse(text));
}

void TestValue::tlsLocation_data()
{
    // 4 + 56 + 4 digits make the 64 of a pin. It begins with a zero byte, which must not be
    // dropped, and a byte with its high bit set.
    const QString hex = QStringLiteral("00ff") + QString(56, QLatin1Char('1')) + "abcd";
    // The same 32 bytes written as 00:FF:11: and so on, so that two spellings of one pin can be
    // compared.
    QByteArray pairs = QByteArray::fromHex(hex.toLatin1()).toHex(':').toUpper();
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("pin"); // hex, or empty
    QTest::addColumn<QString>("canonical");
    QTest::newRow("plain") << "host:5" << false << ""
                           << "host:5";
    QTest::newRow("tls, default port") << "tls://host" << true << ""
                                       << "host:47613";
    QTest::newRow("tls, scheme in capitals") << "TLS://host:5" << true << ""
                                             << "host:5";
    QTest::newRow("tls v6") << "tls://[::1]:5" << true << ""
                            << "[::1]:5";
    QTest::newRow("pinned") << "tls://host:5#sha256=" + hex << true << hex << "host:5";
    QTest::newRow("pinned, pairs in capitals")
        << "tls://10.0.0.2:5#SHA256=" + QString::fromLatin1(pairs) << true << hex << "10.0.0.2:5";
}

void TestValue::tlsLocation()
{
    QFETCH(QString, text);
    QFETCH(bool, tls);
    QFETCH(QString, pin);
    QFETCH(QString, canonical);
    const vosk::Location loc = vosk::Location::parse(text);
    QCOMPARE(loc.tls, tls);
    // toHex() writes lower case without separators, so both spellings must come out as the same
    // text, and a location without a pin as an empty one.
    QCOMPARE(QString::fromLatin1(loc.pinnedSha256.toHex()), pin);
    // Messages and stored passwords name the server by host and port alone.
    QCOMPARE(loc.toString(), canonical);
}

void TestValue::thisMachine_data()
{
    // Where Open hosts the instance itself when nothing listens there.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("local");
    QTest::newRow("localhost") << "LocalHost:5000" << true;
    QTest::newRow("loopback v4") << "127.0.0.1" << true;
    QTest::newRow("other loopback v4") << "127.8.9.10" << true;
    QTest::newRow("loopback v6") << "[::1]" << true;
    // Asked for when the test runs, so the row follows the machine it runs on.
    QTest::newRow("host name") << QHostInfo::localHostName() << true;
    QTest::newRow("documentation address") << "192.0.2.7" << false;
    QTest::newRow("another name") << "no-such-host.invalid" << false;
}

void TestValue::thisMachine()
{
    QFETCH(QString, text);
    QFETCH(bool, local);
    QCOMPARE(vosk::Location::parse(text).namesThisMachine(), local);
}

void TestValue::localDictionary()
{
    vosk::LocalDictionary d;
    QVERIFY(!d.Exists("a"));
    // A missing key reads as an empty value rather than as an error.
    QVERIFY(d.Item("a").isEmpty());
    QVERIFY(!d.Exists("a")); // reading does not store
    d.Add("a");
    QVERIFY(d.Exists("a"));
    d.setItem("b", qint16(2));
    d.Add("b", qint16(9)); // adding a stored key keeps its item
    QCOMPARE(d.Item("b"), Value(qint16(2)));
    // Two keys, not three: the second Add of "b" made no new entry.
    QCOMPARE(d.Count(), 2);
    d.Remove("a");
    QVERIFY(!d.Exists("a"));
}

// A star is a wildcard only as the last character; the text before it must begin the key, compared
// with its case.
void TestValue::patterns_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("matches");
    QTest::newRow("exact") << "/mouse/change"
                           << "/mouse/change" << true;
    QTest::newRow("exact is not prefix") << "/mouse/change"
                                         << "/mouse/change/x" << false;
    QTest::newRow("exact is case sensitive") << "/Mouse/change"
                                             << "/mouse/change" << false;
    QTest::newRow("prefix") << "/mouse/u3-ab/*"
                            << "/mouse/u3-ab/x" << true;
    // The prefix is "/mouse/u3-ab/" with its slash. The key has a c in that place, so a name that
    // merely begins alike is not caught.
    QTest::newRow("prefix needs its slash") << "/mouse/u3-ab/*"
                                            << "/mouse/u3-abc/x" << false;
    // The star may stand for nothing at all.
    QTest::newRow("prefix matches itself") << "/a*"
                                           << "/a" << true;
    QTest::newRow("star alone matches all") << "*"
                                            << "/anything" << true;
    QTest::newRow("star inside is literal") << "/a*/b"
                                            << "/ax/b" << false;
}

void TestValue::patterns()
{
    QFETCH(QString, pattern);
    QFETCH(QString, key);
    QFETCH(bool, matches);
    QCOMPARE(vosk::patternMatches(pattern, key), matches);
}

// Makes a QCoreApplication without a GUI, so the tests need no display. The moc file is included
// after it because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestValue)
#include "tst_value.moc"
