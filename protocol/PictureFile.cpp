// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "workspace/PictureFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifndef VISTREL_DATA_FROM_BIN
// Finds a picture file by name: one function lists the data folders in search order, the other
// tries the name in each folder it is given and takes the first match. This path is relative to
// the executable's folder, and a build may define its own.
#define VISTREL_DATA_FROM_BIN "../share/vistrel"
#endif

namespace workspace {

QStringList pictureDirectories()
{
    QStringList directories;
    // applicationDirPath() needs the application object; a library used
    // before it exists simply skips the installed folder.
    if (QCoreApplication::instance()) {
        directories << QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/')
            + QLatin1String(VISTREL_DATA_FROM_BIN));
    }
    directories += QStandardPaths::standardLocations(QStandardPaths::AppDataLocation);
    const QStringList generic
        = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    for (const QString &folder : generic)
        directories << QDir(folder).filePath(QStringLiteral("vistrel"));
    // Keeps the first of equal paths, so the search order stands.
    directories.removeDuplicates();
    return directories;
}

QString findPictureFile(const QString &fileName, const QStringList &directories)
{
    if (fileName.isEmpty() || QDir::isAbsolutePath(fileName) || QFileInfo::exists(fileName))
        return fileName;
    for (const QString &folder : directories) {
        const QString candidate = QDir(folder).filePath(fileName);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    // Without a match the name comes back unchanged, so a result does not prove that the file
    // exists.
    return fileName;
}

} // namespace workspace
