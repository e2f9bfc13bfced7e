// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The program against a workspace with a password: the dialog that asks for
// it, trying again, Cancel, the password kept for the session, and the
// --password-file option.

#include "AppFixture.h"
#include "CommandLine.h"
#include "Password.h"

#include <sketchwell/ShDictCanvas.h>
#include <vistrelkit/Vistrel.h>
#include <vosk/Credentials.h>
#include <vosk/DictionaryServer.h>

#include <QApplication>
#include <QFile>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

namespace {

const QString Password = QStringLiteral("Tobrin's ünguessable 7");

// Answers the password dialogs as they come, the way a person would: types
// the next answer and presses OK, or presses Cancel for a null answer.
class DialogAnswerer
{
public:
    explicit DialogAnswerer(QStringList answers)
        : m_answers(std::move(answers))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start(10);
    }

    QStringList labels; // what each dialog said
    QList<QLineEdit::EchoMode> echoModes;

private:
    void answer()
    {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        labels << dialog->labelText();
        echoModes << dialog->textEchoMode();
        const QString text = m_answers.isEmpty() ? QString() : m_answers.takeFirst();
        if (text.isNull()) {
            dialog->reject();
            return;
        }
        auto *edit = dialog->findChild<QLineEdit *>();
        for (const QChar c : text) {
            if (c.unicode() < 0x80) {
                QTest::keyClick(edit, c.toLatin1());
            } else { // typed with a compose key, say: the event carries the text
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
                QApplication::sendEvent(edit, &press);
            }
        }
        dialog->accept();
    }

    QStringList m_answers;
    QTimer m_timer;
};

} // namespace

class TestPassword : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void dialog_data();
    void dialog();
    void passwordFileOption_data();
    void passwordFileOption();

private:
    void clickConnect()
    {
        QTest::mouseClick(element(m_window.get(), "cmdConnect"), Qt::LeftButton);
    }
    int logCount(const QString &text)
    {
        QMutexLocker lock(&m_logMutex);
        return int(std::count_if(
            m_log.begin(), m_log.end(), [&](const QString &l) { return l.contains(text); }));
    }

    // Declared before the server, so that they outlive its last log line.
    QMutex m_logMutex;
    QStringList m_log;
    vosk::DictionaryServer m_server;
    QString m_location;
    std::unique_ptr<FailureRecorder> m_failures;
    std::unique_ptr<frmMain> m_window;
};

void TestPassword::initTestCase()
{
    m_server.setLogger([this](const QString &line) {
        QMutexLocker lock(&m_logMutex);
        m_log << line;
    });
    m_server.setPassword(Password);
    m_server.listen(QHostAddress::LocalHost, 0);
    m_location = QStringLiteral("127.0.0.1:%1").arg(m_server.port());
}

void TestPassword::init()
{
    m_failures = std::make_unique<FailureRecorder>();
    m_window = startMainWindow();
    element<QLineEdit>(m_window.get(), "txtLocation")->setText(m_location);
}

void TestPassword::cleanup()
{
    m_window.reset();
    m_failures.reset();
    vosk::Credentials::clear();
    // Every connection of the test has gone from the server.
    QTRY_COMPARE(logCount(QStringLiteral(" left ")), logCount(QStringLiteral(" joined ")));
}

void TestPassword::dialog_data()
{
    QTest::addColumn<QStringList>("answers"); // a null entry presses Cancel
    QTest::addColumn<bool>("connects");
    QTest::newRow("right password") << QStringList { Password } << true;
    QTest::newRow("wrong, then right") << QStringList { "tobrin", Password } << true;
    QTest::newRow("empty, then right") << QStringList { "", Password } << true;
    QTest::newRow("cancel") << QStringList { QString() } << false;
    QTest::newRow("wrong, then cancel") << QStringList { "tobrin", QString() } << false;
}

void TestPassword::dialog()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, connects);
    const int joinsBefore = logCount(QStringLiteral(" joined "));
    DialogAnswerer answerer(answers);
    clickConnect();

    // One dialog per answer, each naming the server, the input masked; the
    // overview and the canvas share the one password.
    QCOMPARE(answerer.labels.size(), answers.size());
    for (int i = 0; i < answerer.labels.size(); ++i) {
        QVERIFY2(answerer.labels[i].contains(m_location), qPrintable(answerer.labels[i]));
        QCOMPARE(answerer.echoModes[i], QLineEdit::Password);
    }
    QVERIFY(answerer.labels.first().contains(QStringLiteral("asks for a password")));
    if (answers.first() == QLatin1String("tobrin"))
        QVERIFY2(answerer.labels[1].contains(QStringLiteral("did not accept")),
            qPrintable(answerer.labels[1]));

    auto *canvas = m_window->Canvas1();
    auto *overview = m_window->overviewWindow()->Vistrel1();
    if (!connects) {
        QCOMPARE(m_failures->texts.size(), 1);
        const QString told = m_failures->texts.first();
        QVERIFY2(told.startsWith(QStringLiteral("Could not connect.\n\n")), qPrintable(told));
        QVERIFY2(told.contains(m_location) && told.contains(QStringLiteral("none was given")),
            qPrintable(told));
        QVERIFY(!m_window->isConnected());
        QCOMPARE(
            element<QPushButton>(m_window.get(), "cmdConnect")->text(), QStringLiteral("Connect"));
        QVERIFY(element(m_window.get(), "txtLocation")->isEnabled());
        QVERIFY(!overview->connected());
        QVERIFY(canvas->identity().isEmpty());
        QCOMPARE(logCount(QStringLiteral(" joined ")), joinsBefore);
        return;
    }
    QVERIFY2(m_failures->texts.isEmpty(), qPrintable(m_failures->texts.join('\n')));
    QVERIFY(m_window->isConnected());
    QVERIFY(overview->connected());
    QVERIFY(!canvas->identity().isEmpty());
    // The server logs a join right after it has sent the welcome, so the line
    // may come a moment after Connect has returned.
    QTRY_COMPARE(logCount(QStringLiteral(" joined ")), joinsBefore + 2);

    // Kept for the session: disconnecting and connecting again asks nothing.
    clickConnect();
    QVERIFY(!m_window->isConnected());
    DialogAnswerer unexpected({ QString() });
    clickConnect();
    QCOMPARE(unexpected.labels.size(), 0);
    QVERIFY(m_window->isConnected());
    QVERIFY(m_failures->texts.isEmpty());
    // Both joins of the reconnection logged, so that the next row counts from here.
    QTRY_COMPARE(logCount(QStringLiteral(" joined ")), joinsBefore + 4);
}

void TestPassword::passwordFileOption_data()
{
    QTest::addColumn<QStringList>("arguments"); // %f the password file, %x no such file
    QTest::addColumn<QString>("error"); // part of the error, or empty
    QTest::newRow("no option") << QStringList { "vistrel" } << "";
    QTest::newRow("option and file") << QStringList { "vistrel", "--password-file", "%f" } << "";
    QTest::newRow("option=file") << QStringList { "vistrel", "--password-file=%f" } << "";
    QTest::newRow("no such file") << QStringList { "vistrel", "--password-file", "%x" }
                                  << "Cannot read the password file";
    QTest::newRow("no file name") << QStringList { "vistrel", "--password-file" }
                                  << "Missing value after '--password-file'";
}

void TestPassword::passwordFileOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("password"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(Password.toUtf8() + "\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (QString &a : arguments) {
        a.replace(QLatin1String("%f"), path);
        a.replace(QLatin1String("%x"), dir.filePath(QStringLiteral("absent")));
    }

    const app::CommandLine commandLine = app::parseCommandLine(arguments);
    QString warning;
    const QString told = commandLine.action == app::CommandLine::Action::Fail
        ? commandLine.text
        : app::applyPasswordFile(commandLine.options.passwordFile, &warning);
    QVERIFY(warning.isEmpty());
    if (!error.isEmpty()) {
        QVERIFY2(told.contains(error), qPrintable(told));
        QVERIFY(vosk::Credentials::serverPassword().isEmpty());
        return;
    }
    QVERIFY2(told.isEmpty(), qPrintable(told));
    const bool given = arguments.size() > 1;
    QCOMPARE(vosk::Credentials::serverPassword(), given ? Password : QString());
    QCOMPARE(vosk::Credentials::password(m_location), given ? Password : QString());
    if (!given)
        return;
    // The program's connections then get in without a dialog.
    DialogAnswerer unexpected({ QString() });
    clickConnect();
    QCOMPARE(unexpected.labels.size(), 0);
    QVERIFY2(m_failures->texts.isEmpty(), qPrintable(m_failures->texts.join('\n')));
    QVERIFY(m_window->overviewWindow()->Vistrel1()->connected());
}

QTEST_MAIN(TestPassword)
#include "tst_password.moc"
