// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Where an overview reads a participant's picture from. The published name
// is used on the overview's own machine: an absolute name as it is, a
// relative one in the current folder first and then in the program's data
// folders, so that the default picture installed with the program is found
// whatever folder the program was started in.

#include <QString>
#include <QStringList>

namespace workspace {

// The folders a relative picture name is looked up in after the current one,
// in this order: the data folder installed beside the program (found from
// the executable's folder, so a relocated installation still finds its own),
// the application's data folders, and "vistrel" in each generic data folder
// (the user's first, then the system's).
QStringList pictureDirectories();

// The file to load for the picture name `fileName`: the name itself when it
// is empty or absolute or names a file relative to the current folder,
// otherwise the first of `directories` that holds it. A name found nowhere is
// returned unchanged, so that the error in loading it names what was published.
QString findPictureFile(const QString &fileName, const QStringList &directories);
inline QString findPictureFile(const QString &fileName)
{
    return findPictureFile(fileName, pictureDirectories());
}

} // namespace workspace
