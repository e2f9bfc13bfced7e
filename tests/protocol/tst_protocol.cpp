// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "workspace/Protocol.h"

#include <QTest>

using namespace workspace;

// Checks the workspace's wire vocabulary through pure functions: colours from codes, key strings,
// and codes read back from dictionary values. Each table slot fills the rows for the slot of the
// same name, which Qt Test runs once per row. The slots share no state, so they can run alone or
// in any order.
class TestProtocol : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void colours_data()
    {
        QTest::addColumn<qint16>("code");
        QTest::addColumn<quint32>("packed");
        QTest::addColumn<QColor>("colour");
        // The packed form keeps red in the lowest byte and blue in the third, the reverse of QRgb:
        // code 1 is blue, so 0x00FF0000.
        QTest::newRow("0 red") << qint16(0) << 0x000000FFu << QColor(255, 0, 0);
        QTest::newRow("1 blue") << qint16(1) << 0x00FF0000u << QColor(0, 0, 255);
        QTest::newRow("2 green") << qint16(2) << 0x0000FF00u << QColor(0, 255, 0);
        QTest::newRow("3 yellow") << qint16(3) << 0x0000FFFFu << QColor(255, 255, 0);
        // Codes outside 0 to 2 give yellow, negative ones and the largest qint16 included.
        QTest::newRow("7 yellow") << qint16(7) << 0x0000FFFFu << QColor(255, 255, 0);
        QTest::newRow("-1 yellow") << qint16(-1) << 0x0000FFFFu << QColor(255, 255, 0);
        QTest::newRow("max yellow") << qint16(32767) << 0x0000FFFFu << QColor(255, 255, 0);
    }
    void colours()
    {
        QFETCH(qint16, code);
        QFETCH(quint32, packed);
        QFETCH(QColor, colour);
        QCOMPARE(packedColour(code), packed);
        QCOMPARE(colourOf(code), colour);
    }

    void keys_data()
    {
        QTest::addColumn<QString>("built");
        QTest::addColumn<QString>("expected");
        QTest::newRow("location x") << key(LocationPrefix, "u1-ab", XField) << "/location/u1-ab/x";
        QTest::newRow("stroke prefix, no suffix") << key(CanvasPrefix, "u1-ab") << "/shdictcanvas/u1-ab";
        QTest::newRow("removal pattern") << key(MousePrefix, "u2", RemovalSuffix) << "/mouse/u2/*";
        // The base key goes in front of the prefix with no separator of its own; the slash comes
        // from the prefix.
        QTest::newRow("with base key") << key(PrivacyPrefix, "u3", ValueField, "Name") << "Name/privacy/u3/value";
        QTest::newRow("identity not escaped") << key(PicturePrefix, "a b%", FilenameField) << "/picture/a b%/filename";
    }
    void keys()
    {
        QFETCH(QString, built);
        QFETCH(QString, expected);
        QCOMPARE(built, expected);
    }

    void codeValues_data()
    {
        QTest::addColumn<vosk::Value>("value");
        QTest::addColumn<bool>("isCode");
        QTest::addColumn<double>("code");
        QTest::newRow("16-bit integer") << vosk::Value(qint16(6)) << true << 6.0;
        QTest::newRow("32-bit integer") << vosk::Value(qint32(7)) << true << 7.0;
        QTest::newRow("float") << vosk::Value(1.0f) << true << 1.0;
        // A fraction comes back as it is, neither rounded nor refused, so a caller has to handle
        // values between two codes.
        QTest::newRow("float between codes") << vosk::Value(1.5f) << true << 1.5;
        QTest::newRow("numeric string") << vosk::Value("2") << true << 2.0;
        QTest::newRow("empty reads as 0") << vosk::Value() << true << 0.0;
        QTest::newRow("text is no code") << vosk::Value("stroke") << false << 0.0;
    }
    void codeValues()
    {
        QFETCH(vosk::Value, value);
        QFETCH(bool, isCode);
        QFETCH(double, code);
        const std::optional<double> read = codeOf(value);
        QCOMPARE(read.has_value(), isCode);
        // An empty optional must not be dereferenced, so the code column is ignored in rows that
        // expect none.
        if (isCode)
            QCOMPARE(*read, code);
    }

    void codes()
    {
        // The wire values of the codes are part of the contract between peers.
        const qint16 codes[] = {StrokeSegment, StrokeStart, PointerMoved, ViewportMoved,
                                PrivacyChanged, ParticipantState, OverviewRequest};
        // The array follows the numbering, so entry i must be i + 1, from StrokeSegment at 1 to
        // OverviewRequest at 7.
        for (int i = 0; i < 7; ++i)
            QCOMPARE(codes[i], qint16(i + 1));
    }
};

// No application object is created; a test that needs qApp or an event loop needs another main
// macro.
QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
