#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

class QCoreApplication;

// The language the demo shows: "en" or "zh". "--lang en|zh" (or "--lang=…") in arguments wins;
// otherwise the first of the locale's UI languages that is English or Chinese. "C" and every
// locale with neither get "zh", the source texts.
QString demoLanguage(const QStringList& arguments, const QLocale& locale = QLocale::system());

// Installs the translations of the widgets, the demo and Qt itself for language on application
// (nothing for "zh" but Qt's own Chinese texts, when found). Returns false when language is
// "en" and a translation of the widgets or the demo could not be loaded.
bool installDemoTranslations(QCoreApplication& application, const QString& language);
