// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "Translations.h"

#include "Logging.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace app {

namespace {

    bool install(const QLocale &locale, const QString &catalog, const QString &folder)
    {
        auto *translator = new QTranslator(QCoreApplication::instance());
        // The template (vistrel.ts, with no translations) loads for any
        // language as the fallback; it changes nothing, so it is left out.
        if (translator->load(locale, catalog, QStringLiteral("_"), folder) && !translator->isEmpty()
            && QCoreApplication::installTranslator(translator)) {
            qCDebug(lcApp) << "translation" << translator->filePath() << "installed";
            return true;
        }
        qCDebug(lcApp) << "no translation" << catalog << "for" << locale.uiLanguages();
        delete translator;
        return false;
    }

} // namespace

QStringList installTranslations(const QLocale &locale)
{
    QStringList installed;
    const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString &catalog : { QStringLiteral("qtbase") })
        if (install(locale, catalog, qtFolder))
            installed << catalog;
    // Built in by qt_add_translations under the resource prefix /i18n.
    if (install(locale, QStringLiteral("vistrel"), QStringLiteral(":/i18n")))
        installed << QStringLiteral("vistrel");
    return installed;
}

} // namespace app
