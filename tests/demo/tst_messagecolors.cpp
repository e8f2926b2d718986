/*
 * Holds the demo's message colours to a minimum contrast on the dark style. Each test reads
 * styles/dark.qss from beside the executable, pulls the background it needs out of the text with
 * regular expressions, and measures the colours of demoMessageColors() against it. No widget is
 * created, so cascading and inheritance play no part. A colour that is not found becomes an
 * invalid QColor, which is why validity is checked before any ratio.
 */
#include "MessageColors.h"

#include "ContrastRatio.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>

namespace {

// The background-color of the first rule whose selector list names selector exactly.
QColor backgroundOf(const QString& styleSheet, const QString& selector)
{
    static const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^}]*)\\}"));
    static const QRegularExpression background(
        QStringLiteral("(?:^|;|\\s)background-color:\\s*(#[0-9a-fA-F]{6})"));
    QString sheet = styleSheet;
    // Comments go first, since braces or commas inside one would split a rule or a selector list
    // in the wrong place. The dot must match newlines for comments that span lines.
    sheet.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"),
                                    QRegularExpression::DotMatchesEverythingOption));
    auto rules = rule.globalMatch(sheet);
    while (rules.hasNext()) {
        const QRegularExpressionMatch match = rules.next();
        const QStringList selectors = match.captured(1).split(QLatin1Char(','));
        bool named = false;
        for (const QString& one : selectors)
            named = named || one.trimmed() == selector;
        const QRegularExpressionMatch colour = background.match(match.captured(2));
        // A rule that names the selector but sets no six-digit hex background is passed over, and
        // the search goes on to later rules.
        if (named && colour.hasMatch())
            return QColor(colour.captured(1));
    }
    return QColor();
}

} // namespace

class tst_MessageColors : public QObject
{
    Q_OBJECT

private slots:
    void readableOnTheDarkStyle_data();
    void readableOnTheDarkStyle();
    void codeBlocksStandOutAndStayReadable();
};

void tst_MessageColors::readableOnTheDarkStyle_data()
{
    QTest::addColumn<QString>("background");
    // The transcript is a QTextBrowser; the window around it is the plain QWidget colour.
    QTest::newRow("transcript") << QStringLiteral("QTextBrowser");
    QTest::newRow("window") << QStringLiteral("QWidget");
}

void tst_MessageColors::readableOnTheDarkStyle()
{
    QFETCH(QString, background);

    // The build copies the style sheet beside the executables, where the demo reads it.
    QFile file(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("styles/dark.qss")));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QColor base = backgroundOf(QString::fromUtf8(file.readAll()), background);
    QVERIFY(base.isValid());

    const MessageColors colors = demoMessageColors();
    for (const QColor& label : {colors.user, colors.assistant, colors.system, colors.link}) {
        QVERIFY(label.isValid());
        QVERIFY2(QtAgentTestSupport::contrastRatio(label, base) >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(label.name(), base.name())
                                .arg(QtAgentTestSupport::contrastRatio(label, base), 0, 'f', 2)));
    }
    // The library's user colour is what made this necessary.
    QVERIFY(QtAgentTestSupport::contrastRatio(QColor(QStringLiteral("#1d4ed8")), base) < 4.5);
}

void tst_MessageColors::codeBlocksStandOutAndStayReadable()
{
    QFile file(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("styles/dark.qss")));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString sheet = QString::fromUtf8(file.readAll());
    const QColor transcript = backgroundOf(sheet, QStringLiteral("QTextBrowser"));
    QVERIFY(transcript.isValid());
    // The text colour of every widget, the transcript's included.
    static const QRegularExpression text(
        QStringLiteral("(?:^|[\\s;{])color:\\s*(#[0-9a-fA-F]{6})"));
    // “background-color:” is not taken, because a hyphen may not stand before “color:”. The first
    // match in the whole sheet counts, whichever rule holds it, so the general text colour has to
    // come before special ones. No match leaves an empty capture and an invalid colour.
    const QColor foreground(text.match(sheet).captured(1));
    QVERIFY(foreground.isValid());

    const QColor code = demoMessageColors().codeBackground;
    QVERIFY(code.isValid());
    // Equal colours would make the block vanish into the transcript, which the contrast checks
    // below would not notice.
    QVERIFY(code != transcript);
    for (const QColor& onCode : {foreground, demoMessageColors().link}) {
        QVERIFY2(QtAgentTestSupport::contrastRatio(onCode, code) >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(onCode.name(), code.name())
                                .arg(QtAgentTestSupport::contrastRatio(onCode, code), 0, 'f', 2)));
    }
}

// Creates the application object that applicationDirPath() needs.
QTEST_MAIN(tst_MessageColors)
#include "tst_messagecolors.moc"
