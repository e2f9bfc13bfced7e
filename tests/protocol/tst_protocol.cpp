#include "workspace/Protocol.h"

#include <QTest>

using namespace workspace;

class TestProtocol : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void colours_data()
    {
        QTest::addColumn<qint16>("code");
        QTest::addColumn<quint32>("packed");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("0 red") << qint16(0) << 0x000000FFu << QColor(255, 0, 0);
        QTest::newRow("1 blue") << qint16(1) << 0x00FF0000u << QColor(0, 0, 255);
        QTest::newRow("2 green") << qint16(2) << 0x0000FF00u << QColor(0, 255, 0);
        QTest::newRow("3 yellow") << qint16(3) << 0x0000FFFFu << QColor(255, 255, 0);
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
        QTest::newRow("with base key") << key(PrivacyPrefix, "u3", ValueField, "Name") << "Name/privacy/u3/value";
        QTest::newRow("identity not escaped") << key(PicturePrefix, "a b%", FilenameField) << "/picture/a b%/filename";
    }
    void keys()
    {
        QFETCH(QString, built);
        QFETCH(QString, expected);
        QCOMPARE(built, expected);
    }

    void codes()
    {
        // The wire values of the codes are part of the contract between peers.
        const qint16 codes[] = {StrokeSegment, StrokeStart, PointerMoved, ViewportMoved,
                                PrivacyChanged, ParticipantState, OverviewRequest};
        for (int i = 0; i < 7; ++i)
            QCOMPARE(codes[i], qint16(i + 1));
    }
};

QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
