// The README's C++ fragments are excerpts of the example programs, which CI builds and runs
// (tst_examples), so a fragment cannot describe an API that no longer compiles. An excerpt is a
// region of an example between "// [snippet:NAME]" and "// [/snippet]", without its indentation.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>

namespace {

// A file that cannot be opened reads as an empty string. Text mode turns CRLF into LF, so line
// comparisons and the "$" in the marker patterns do not depend on the line endings of the
// checkout.
QString readText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Every ```cpp block of the Markdown text, fences excluded, each line ending in "\n".
QStringList cppFragments(const QString& markdown)
{
    QStringList fragments;
    QString current;
    bool inside = false;
    const QStringList lines = markdown.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // Fences are compared after trimming, so an indented fence counts too. Its info string
        // must be exactly "cpp", and blocks in other languages are passed over.
        if (!inside && line.trimmed() == QLatin1String("```cpp")) {
            inside = true;
            current.clear();
        } else if (inside && line.trimmed() == QLatin1String("```")) {
            inside = false;
            fragments.append(current);
        } else if (inside) {
            current += line + QLatin1Char('\n');
        }
    }
    return fragments;
}

// Removes the indentation all non-blank lines share.
QString dedented(const QStringList& lines)
{
    // -1 means no non-blank line seen yet. Starting from 0 would win every qMin below and nothing
    // would be removed.
    int common = -1;
    for (const QString& line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        int indent = 0;
        while (indent < line.size() && line.at(indent) == QLatin1Char(' '))
            ++indent;
        // Indents of 4, 8 and 4 give a common indent of 4, so the middle line stays 4 deep. Blank
        // lines take no part and come out empty, whatever spaces they held.
        common = common < 0 ? indent : qMin(common, indent);
    }
    QString text;
    for (const QString& line : lines)
        text +=
            (line.trimmed().isEmpty() ? QString() : line.mid(qMax(common, 0))) + QLatin1Char('\n');
    return text;
}

struct Snippets
{
    QMap<QString, QString> byName; // "file.cpp:name" -> dedented text
    QStringList errors;            // markers that do not pair up
};

Snippets exampleSnippets(const QString& examplesDir)
{
    // A marker must fill its line apart from leading white space. A name with another character,
    // such as an underscore, matches neither pattern, so that line counts as ordinary text.
    static const QRegularExpression open(QStringLiteral("^\\s*// \\[snippet:([A-Za-z0-9-]+)\\]$"));
    static const QRegularExpression close(QStringLiteral("^\\s*// \\[/snippet\\]$"));
    Snippets snippets;
    QDirIterator files(examplesDir, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString file = QDir(examplesDir).relativeFilePath(path);
        // A non-empty name means a snippet is open. The pattern demands at least one character, so
        // the empty string is free to mean none.
        QString name;
        QStringList body;
        int lineNumber = 0;
        const QStringList lines = readText(path).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            ++lineNumber;
            const QRegularExpressionMatch opening = open.match(line);
            if (opening.hasMatch()) {
                if (!name.isEmpty())
                    snippets.errors
                        << QStringLiteral("%1:%2: snippet %3 opens inside %4")
                               .arg(file, QString::number(lineNumber), opening.captured(1), name);
                // After a nested opening is reported, the newer snippet takes over and the outer
                // body is dropped, so the scan can go on and collect further errors.
                name = opening.captured(1);
                body.clear();
            } else if (close.match(line).hasMatch()) {
                if (name.isEmpty())
                    snippets.errors << QStringLiteral("%1:%2: closes no snippet")
                                           .arg(file, QString::number(lineNumber));
                else
                    snippets.byName.insert(file + QLatin1Char(':') + name, dedented(body));
                name.clear();
            } else if (!name.isEmpty()) {
                body << line;
            }
        }
        if (!name.isEmpty())
            snippets.errors << QStringLiteral("%1: snippet %2 is never closed").arg(file, name);
    }
    return snippets;
}

} // namespace

class tst_ReadmeSnippets : public QObject
{
    Q_OBJECT

private slots:
    void snippetMarkersPairUp();
    void everyReadmeFragmentIsAnExampleSnippet_data();
    void everyReadmeFragmentIsAnExampleSnippet();
};

void tst_ReadmeSnippets::snippetMarkersPairUp()
{
    const Snippets snippets = exampleSnippets(QStringLiteral(QTAGENT_SOURCE_DIR "/examples"));
    QVERIFY2(snippets.errors.isEmpty(), qPrintable(snippets.errors.join(QLatin1Char('\n'))));
    // No errors and no snippets would mean that nothing was found to check, so this counts as a
    // failure too.
    QVERIFY(!snippets.byName.isEmpty());
}

void tst_ReadmeSnippets::everyReadmeFragmentIsAnExampleSnippet_data()
{
    QTest::addColumn<QString>("fragment");
    const QStringList fragments =
        cppFragments(readText(QStringLiteral(QTAGENT_SOURCE_DIR "/README.md")));
    // A README without C++ would pass the rows below vacuously.
    QVERIFY(!fragments.isEmpty());
    for (const QString& fragment : fragments)
        QTest::newRow(qPrintable(fragment.section(QLatin1Char('\n'), 0, 0))) << fragment;
}

void tst_ReadmeSnippets::everyReadmeFragmentIsAnExampleSnippet()
{
    QFETCH(QString, fragment);
    const Snippets snippets = exampleSnippets(QStringLiteral(QTAGENT_SOURCE_DIR "/examples"));
    // Looks up by value: key() gives the first key whose text equals the fragment, or an empty
    // string. Stored keys contain at least a colon, so an empty result can only mean no match.
    const QString found = snippets.byName.key(fragment);
    QVERIFY2(!found.isEmpty(),
             qPrintable(QStringLiteral("No snippet of examples/ reads exactly so; they are: %1")
                            .arg(snippets.byName.keys().join(QStringLiteral(", ")))));
}

QTEST_APPLESS_MAIN(tst_ReadmeSnippets)
#include "tst_readmesnippets.moc"
