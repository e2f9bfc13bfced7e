// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The program's translations: the catalog for the system's language is built
// in and installed at start; English needs none.

#include "AppFixture.h"
#include "CommandLine.h"
#include "Translations.h"

#include <QLabel>
#include <QPushButton>

class TestTranslations : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void englishNeedsNoCatalog();
    void germanWindowsAndMessages();
};

void TestTranslations::englishNeedsNoCatalog()
{
    QVERIFY(!app::installTranslations(QLocale(QLocale::English, QLocale::UnitedKingdom))
                 .contains(QStringLiteral("vistrel")));
    frmMain window;
    QCOMPARE(element<QPushButton>(&window, "cmdConnect")->text(), QStringLiteral("Connect"));
}

void TestTranslations::germanWindowsAndMessages()
{
    QVERIFY(app::installTranslations(QLocale(QLocale::German, QLocale::Germany))
                .contains(QStringLiteral("vistrel")));
    frmMain window;
    QCOMPARE(element<QPushButton>(&window, "cmdConnect")->text(), QStringLiteral("Verbinden"));
    QCOMPARE(element<QLabel>(&window, "Label3")->text(), QStringLiteral("Wörterbuchname"));
    // Names of elements and the values the controls receive stay as they are.
    QCOMPARE(element<QAbstractButton>(&window, "optServer")->text(), QStringLiteral("Server"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Easelwick"));

    const app::CommandLine mistake
        = app::parseCommandLine({ QStringLiteral("vistrel"), QStringLiteral("extra") });
    QVERIFY2(
        mistake.text.contains(QStringLiteral("Unerwartetes Argument")), qPrintable(mistake.text));
}

QTEST_MAIN(TestTranslations)
#include "tst_translations.moc"
