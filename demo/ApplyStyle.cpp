/*
 * Sets the Fusion style, then lays an optional style sheet over it; the short overload only
 * supplies the executable's directory. A missing, unreadable or empty file leaves the sheet
 * already set untouched.
 */
#include "ApplyStyle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStyleFactory>

void applyStyle(QApplication& application)
{
    applyStyle(application, QCoreApplication::applicationDirPath());
}

void applyStyle(QApplication& application, const QString& directory)
{
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    QFile file(QDir(directory).filePath(QStringLiteral("styles/dark.qss")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    const QString sheet = QString::fromUtf8(file.readAll());
    if (!sheet.isEmpty())
        application.setStyleSheet(sheet);
}
