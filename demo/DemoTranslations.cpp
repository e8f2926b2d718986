/*
 * Chooses the display language from the command line or the locale, then loads the translation
 * files that go with it. The source texts are Chinese, so "zh" needs only Qt's own texts, while
 * "en" needs files for both the widgets and the demo. tr() looks a text up at the moment it is
 * called, so installDemoTranslations() has to run before the windows build their labels.
 */
#include "DemoTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

// Q_INIT_RESOURCE names a global function, so it is called outside any namespace. The demo's
// library is static and its resource would otherwise be left out of the program.
static void initTranslationResources()
{
#ifdef CORVANE_DEMO_HAS_TRANSLATIONS
    Q_INIT_RESOURCE(corvane_demo_translations);
#if defined(QTAGENT_STATIC)
    Q_INIT_RESOURCE(qtagent_widgets_translations);
#endif
#endif
}

namespace {

// The separator is part of the match, so "en-US" and "en_GB" give "en" but "eng" gives an empty
// string, as does every other language.
QString languageOf(const QString& uiLanguage)
{
    const QString name = uiLanguage.toLower();
    if (name == QLatin1String("en") || name.startsWith(QLatin1String("en-")) ||
        name.startsWith(QLatin1String("en_")))
        return QStringLiteral("en");
    if (name == QLatin1String("zh") || name.startsWith(QLatin1String("zh-")) ||
        name.startsWith(QLatin1String("zh_")))
        return QStringLiteral("zh");
    return QString();
}

QString qtTranslationsPath()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#else
    return QLibraryInfo::location(QLibraryInfo::TranslationsPath);
#endif
}

// Installed translators live as long as the application.
bool install(QCoreApplication& application, const QString& file, const QString& folder)
{
    auto* translator = new QTranslator(&application);
    // A translator that fails to load or install is deleted at once instead of staying with the
    // application as an idle child.
    if (!translator->load(file, folder) || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

} // namespace

QString demoLanguage(const QStringList& arguments, const QLocale& locale)
{
    // Starts at 1 because argument 0 is the program. The first option that has a value decides; a
    // bare "--lang" at the very end is passed over and the locale decides.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        QString value;
        if (argument == QLatin1String("--lang") && i + 1 < arguments.size())
            value = arguments.at(i + 1);
        else if (argument.startsWith(QLatin1String("--lang=")))
            value = argument.mid(7);
        else
            continue;
        const QString language = languageOf(value);
        // An unsupported value still overrides the locale: "--lang fr" gives "zh" even on an
        // English system.
        return language.isEmpty() ? QStringLiteral("zh") : language;
    }
    // Decided before the UI languages are read, so the result does not depend on what Qt lists for
    // the "C" locale.
    if (locale.language() == QLocale::C)
        return QStringLiteral("zh");
    const QStringList uiLanguages = locale.uiLanguages();
    for (const QString& uiLanguage : uiLanguages) {
        const QString language = languageOf(uiLanguage);
        if (!language.isEmpty())
            return language;
    }
    return QStringLiteral("zh");
}

bool installDemoTranslations(QCoreApplication& application, const QString& language)
{
    initTranslationResources();
    // Every language but "en" ends here. The result of the install is ignored, since a missing Qt
    // file only leaves Qt's own buttons untranslated.
    if (language != QLatin1String("en")) {
        // Qt's own buttons ("OK", "Cancel") in Chinese too, where Qt's translations are found.
        install(application, QStringLiteral("qtbase_zh_CN"), qtTranslationsPath());
        return true;
    }
    // Both files are tried before the results are combined, so a missing widgets file does not
    // keep the demo's own from loading.
    const bool widgets = install(application, QStringLiteral("qtagent_widgets_en"),
                                 QStringLiteral(":/qtagent/translations"));
    const bool demo = install(application, QStringLiteral("corvane-demo_en"),
                              QStringLiteral(":/corvane-demo/translations"));
    return widgets && demo;
}
