// The English translations are complete, keep every placeholder of their source, and list every
// translatable text of the sources, as lupdate finds them.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// One message element of a .ts file. The element does not carry its context itself, so readTs
// copies in the name last read from the enclosing context.
struct Message
{
    QString context;
    QString source;
    QString comment;
    QString type;             // "unfinished", "obsolete", "vanished" or empty when finished
    QStringList translations; // one, or one per plural form
};

// Identity of a message for the set comparisons and for failure output. The context is part of it,
// so the same source text in two contexts stays two entries; type and translations are left out,
// so a changed translation does not change the key.
QString keyOf(const Message& message)
{
    return message.context + QLatin1String(" | ") + message.source +
           (message.comment.isEmpty() ? QString() : QLatin1String(" | ") + message.comment);
}

// The messages of a .ts file; an empty list and a reason in error when it does not parse.
QVector<Message> readTs(const QString& path, QString* error)
{
    QFile file(path);
    // The empty list alone does not tell an unreadable file from one without messages, so callers
    // test error first.
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return {};
    }
    QVector<Message> messages;
    QXmlStreamReader xml(&file);
    QString context;
    Message message;
    // A message is stored when its translation element ends, so source and comment have to come
    // before translation, as they do in .ts files. A parse error also makes atEnd() true, which
    // ends this loop and the inner one.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            // Starting from a fresh Message keeps the comment or plural forms of the previous one
            // from leaking into this one.
            message = Message();
            message.context = context;
        } else if (name == QLatin1String("source")) {
            message.source = xml.readElementText();
        } else if (name == QLatin1String("comment")) {
            message.comment = xml.readElementText();
        } else if (name == QLatin1String("translation")) {
            message.type = xml.attributes().value(QLatin1String("type")).toString();
            // Either plain text or one <numerusform> per plural form.
            QString text;
            // Walked by hand because readElementText() with its default behaviour raises an error
            // on child elements such as numerusform. White space between plural forms gathers in
            // text, which is then ignored because translations is not empty.
            while (!xml.atEnd()) {
                xml.readNext();
                if (xml.isCharacters()) {
                    text += xml.text();
                } else if (xml.isStartElement() && xml.name() == QLatin1String("numerusform")) {
                    message.translations.append(xml.readElementText());
                } else if (xml.isEndElement() && xml.name() == QLatin1String("translation")) {
                    break;
                }
            }
            // An empty translation element still yields one empty entry, which the finished check
            // then reports.
            if (message.translations.isEmpty())
                message.translations.append(text);
            messages.append(message);
        }
    }
    // Messages read before the error are still returned, so a list with content does not prove
    // that the file parsed.
    if (xml.hasError())
        *error = QStringLiteral("%1:%2: %3").arg(path).arg(xml.lineNumber()).arg(xml.errorString());
    return messages;
}

// Returns the markers without percent sign and L, as a set: "%1 of %L2, %1" gives {1, 2}, and "%n"
// gives {n}. Order and repetition may therefore differ between source and translation.
QSet<QString> placeholdersOf(const QString& text)
{
    static const QRegularExpression placeholder(QStringLiteral("%L?(\\d{1,2}|n)"));
    QSet<QString> found;
    QRegularExpressionMatchIterator it = placeholder.globalMatch(text);
    while (it.hasNext())
        found.insert(it.next().captured(1));
    return found;
}

QString sourceDir()
{
    return QStringLiteral(QTAGENT_SOURCE_DIR);
}

// Shared by the three data functions. Paths are relative to sourceDir(); the sources column is
// fetched only by the lupdate comparison.
void addTranslationFiles()
{
    QTest::addColumn<QString>("tsFile");
    QTest::addColumn<QString>("sources");
    QTest::newRow("widgets") << QStringLiteral("translations/qtagent_widgets_en.ts")
                             << QStringLiteral("library/widgets");
    QTest::newRow("demo") << QStringLiteral("translations/corvane-demo_en.ts")
                          << QStringLiteral("demo");
}

} // namespace

class TranslationsTest : public QObject
{
    Q_OBJECT

private slots:
    void everyTextHasAFinishedEnglishTranslation_data() { addTranslationFiles(); }
    void everyTextHasAFinishedEnglishTranslation()
    {
        QFETCH(QString, tsFile);
        QString error;
        const QVector<Message> messages = readTs(QDir(sourceDir()).filePath(tsFile), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Without a minimum, a file that lost its messages would pass, since the loop would find
        // nothing untranslated.
        QVERIFY(messages.size() > 10);
        QStringList untranslated;
        for (const Message& message : messages) {
            bool empty = false;
            for (const QString& translation : message.translations)
                empty = empty || translation.trimmed().isEmpty();
            // Any type counts as a failure, so "obsolete" and "vanished" entries are listed along
            // with "unfinished" ones. One blank plural form is enough to report the message.
            if (!message.type.isEmpty() || empty)
                untranslated.append(keyOf(message));
        }
        QVERIFY2(untranslated.isEmpty(),
                 qPrintable(QStringLiteral("Not translated (finished) in %1:\n%2")
                                .arg(tsFile, untranslated.join(QLatin1Char('\n')))));
    }

    void translationsKeepThePlaceholdersOfTheirSource_data() { addTranslationFiles(); }
    void translationsKeepThePlaceholdersOfTheirSource()
    {
        QFETCH(QString, tsFile);
        QString error;
        const QVector<Message> messages = readTs(QDir(sourceDir()).filePath(tsFile), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList wrong;
        for (const Message& message : messages) {
            const QSet<QString> expected = placeholdersOf(message.source);
            for (const QString& translation : message.translations) {
                // Empty translations are left to the finished check. Each plural form is compared
                // by itself, so for the source "%n file(s)" a singular form "one file" fails: {}
                // is not {n}.
                if (!translation.isEmpty() && placeholdersOf(translation) != expected)
                    wrong.append(keyOf(message) + QLatin1String(" -> ") + translation);
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("Placeholders differ in %1:\n%2")
                                                 .arg(tsFile, wrong.join(QLatin1Char('\n')))));
    }

    // A text wrapped in tr() but not in the .ts would show in Chinese in the English UI; one in
    // the .ts but gone from the sources is dead weight. "update-translations" fixes both.
    void translationFileListsExactlyTheTextsOfTheSources_data() { addTranslationFiles(); }
    void translationFileListsExactlyTheTextsOfTheSources()
    {
        QFETCH(QString, tsFile);
        QFETCH(QString, sources);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString fresh = folder.filePath(QStringLiteral("fresh_en.ts"));
        QProcess lupdate;
        lupdate.setWorkingDirectory(sourceDir());
        lupdate.setProcessChannelMode(QProcess::MergedChannels);
        // lupdate writes to a path that does not exist yet, so the result holds just what it finds
        // now and nothing merged from older entries.
        lupdate.start(QStringLiteral(QTAGENT_LUPDATE),
                      {QStringLiteral("-silent"), QStringLiteral("-no-obsolete"),
                       QStringLiteral("-locations"), QStringLiteral("none"),
                       QDir(sourceDir()).filePath(sources), QStringLiteral("-ts"), fresh});
        // waitForFinished() also returns false when the program could not be started, so a wrong
        // lupdate path ends here too.
        QVERIFY2(lupdate.waitForFinished(120000), "lupdate did not finish");
        QCOMPARE(lupdate.exitCode(), 0);

        QString error;
        const QVector<Message> found = readTs(fresh, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QVector<Message> committed = readTs(QDir(sourceDir()).filePath(tsFile), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QSet<QString> inSources;
        for (const Message& message : found)
            inSources.insert(keyOf(message));
        QSet<QString> inFile;
        for (const Message& message : committed)
            inFile.insert(keyOf(message));

        // subtract() changes inSources in place. With sources {A, B} and file {B, C} it leaves
        // {A}, the missing text, so the set has to be filled again before the opposite comparison,
        // which then leaves {C} as stale. Sorting gives the unordered values a stable order in the
        // message.
        QStringList missing = QStringList(inSources.subtract(inFile).values());
        missing.sort();
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QStringLiteral("Texts of %1 missing from %2 (run the "
                                           "update-translations target):\n%3")
                                .arg(sources, tsFile, missing.join(QLatin1Char('\n')))));
        inSources.clear();
        for (const Message& message : found)
            inSources.insert(keyOf(message));
        QStringList stale = QStringList(inFile.subtract(inSources).values());
        stale.sort();
        QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("Texts in %1 no source has:\n%2")
                                                 .arg(tsFile, stale.join(QLatin1Char('\n')))));
    }
};

// No widgets are used, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TranslationsTest)
#include "tst_translations.moc"
