// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The program's life as its event loop sees it: closing the main window ends
// the program, whether or not the overview window was closed before.

#include "AppFixture.h"

#include <QApplication>
#include <QTimer>

class TestLifetime : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void closingMainWindowEndsTheProgram_data()
    {
        QTest::addColumn<bool>("overviewClosedFirst");
        QTest::newRow("both windows open") << false;
        QTest::newRow("overview window closed before") << true;
    }

    void closingMainWindowEndsTheProgram()
    {
        QFETCH(bool, overviewClosedFirst);
        FailureRecorder failures;
        auto window = startMainWindow();
        frmMain *main = window.get();

        if (overviewClosedFirst) {
            QTimer::singleShot(0, main, [main] { main->overviewWindow()->close(); });
            // The main window is still there after the overview went.
            QTimer::singleShot(20, main, [main] {
                if (!main->isVisible())
                    QApplication::exit(2);
            });
        }
        QTimer::singleShot(50, main, [main] { main->close(); });
        // A program that does not end is a failure, not a hang.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, qApp, [] { QApplication::exit(1); });
        guard.start(30000);

        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!main->isVisible());
        QVERIFY(!main->overviewWindow()->isVisible());
        QVERIFY(failures.texts.isEmpty());
    }
};

QTEST_MAIN(TestLifetime)
#include "tst_lifetime.moc"
