// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "workspace/PictureFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace workspace;

// Real folders on disk: the current folder, and two data folders standing in
// for the installed one and the user's.
class TestPictureFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void lookup_data();
    void lookup();
    void defaultFoldersHoldInstalledAndGenericData();
    void defaultFoldersFindAPictureInTheSystemDataFolder();

private:
    QString path(const QString &where) const;
    void touch(const QString &file);

    QTemporaryDir m_root;
    QString m_oldCurrent;
};

QString TestPictureFile::path(const QString &where) const
{
    return where.isEmpty() ? QString() : m_root.filePath(where);
}

void TestPictureFile::touch(const QString &file)
{
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QFile f(file);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(file));
    f.write("picture");
}

void TestPictureFile::initTestCase()
{
    QVERIFY(m_root.isValid());
    touch(m_root.filePath("cwd/here.png"));
    touch(m_root.filePath("cwd/both.png"));
    touch(m_root.filePath("cwd/faces/sub.png"));
    touch(m_root.filePath("installed/both.png"));
    touch(m_root.filePath("installed/tobrin.jpg"));
    touch(m_root.filePath("user/tobrin.jpg"));
    touch(m_root.filePath("user/only-user.png"));
    touch(m_root.filePath("user/faces/anna.png"));
    // A folder of the picture's name in an earlier data folder is no picture.
    QVERIFY(QDir().mkpath(m_root.filePath("installed/folder.png")));
    touch(m_root.filePath("user/folder.png"));
    m_oldCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root.filePath("cwd")));
}

void TestPictureFile::cleanupTestCase()
{
    QDir::setCurrent(m_oldCurrent);
}

void TestPictureFile::lookup_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // relative to the test's root; "=" for unchanged

    // Absolute names are never looked up elsewhere, found or not.
    QTest::newRow("absolute, exists") << m_root.filePath("user/only-user.png") << "=";
    QTest::newRow("absolute, missing, same name in a data folder")
        << m_root.filePath("elsewhere/tobrin.jpg") << "=";
    // The current folder comes first, as it always did.
    QTest::newRow("relative, in the current folder") << "here.png" << "=";
    QTest::newRow("relative, in the current folder and a data folder") << "both.png" << "=";
    QTest::newRow("relative with a folder, in the current folder") << "faces/sub.png" << "=";
    // Then the data folders, in their order.
    QTest::newRow("relative, only in the data folders: the first wins")
        << "tobrin.jpg" << "installed/tobrin.jpg";
    QTest::newRow("relative, only in the second data folder")
        << "only-user.png" << "user/only-user.png";
    QTest::newRow("relative with a folder, in a data folder")
        << "faces/anna.png" << "user/faces/anna.png";
    QTest::newRow("a folder of that name is skipped") << "folder.png" << "user/folder.png";
    // Found nowhere: unchanged, so that the error names the published name.
    QTest::newRow("relative, nowhere") << "nobody.png" << "=";
    QTest::newRow("relative with a folder, nowhere") << "faces/nobody.png" << "=";
    QTest::newRow("empty") << "" << "=";
}

void TestPictureFile::lookup()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    const QStringList folders { m_root.filePath("installed"), m_root.filePath("user"),
        m_root.filePath("not-there") };
    const QString found = findPictureFile(name, folders);
    QCOMPARE(found, expected == QLatin1String("=") ? name : path(expected));
}

void TestPictureFile::defaultFoldersHoldInstalledAndGenericData()
{
    const QStringList folders = pictureDirectories();
    QVERIFY(!folders.isEmpty());
    // Beside the program first: <prefix>/bin/../share/vistrel by default.
    QCOMPARE(folders.first(),
        QDir::cleanPath(QCoreApplication::applicationDirPath() + "/" VISTREL_DATA_FROM_BIN));
    for (const QString &generic :
        QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        QVERIFY2(folders.contains(QDir(generic).filePath("vistrel")), qPrintable(generic));
    QCOMPARE(folders.count(), QSet<QString>(folders.begin(), folders.end()).count());
}

// The way an installed program finds its picture when installed under
// a prefix other than the one it was built for: through the system's data folders.
void TestPictureFile::defaultFoldersFindAPictureInTheSystemDataFolder()
{
    touch(m_root.filePath("system/vistrel/system-only.jpg"));
    const bool wasSet = qEnvironmentVariableIsSet("XDG_DATA_DIRS");
    const QByteArray old = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_DIRS", QFile::encodeName(m_root.filePath("system")));
    const QString found = findPictureFile(QStringLiteral("system-only.jpg"));
    if (wasSet)
        qputenv("XDG_DATA_DIRS", old);
    else
        qunsetenv("XDG_DATA_DIRS");
    QCOMPARE(found, m_root.filePath("system/vistrel/system-only.jpg"));
}

QTEST_GUILESS_MAIN(TestPictureFile)
#include "tst_picturefile.moc"
