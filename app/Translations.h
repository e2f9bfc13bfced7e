// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QLocale>
#include <QStringList>

namespace app {

// Installs the translations for `locale` into the running application: Qt's
// own (its dialogs and standard texts, from Qt's translations folder) and the
// program's, built into it. A catalog that is missing for the locale is
// skipped; the texts then stay in English. Returns the names of the catalogs
// installed ("qtbase", "vistrel").
QStringList installTranslations(const QLocale &locale = QLocale());

} // namespace app
