#include "widgets/MarkdownStream_p.h"
#include "widgets/TranscriptDocument_p.h"

#include <QGuiApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTextTable>
#include <QVector>

using namespace HalvernQtLib::QtAgent;

namespace {

const QTextDocument::MarkdownFeatures panelDialect = QTextDocument::MarkdownFeatures(
    QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML);

// A transcript as the chat panel holds it while an answer streams: a header block, then the
// answer, whose raw deltas are appended as plain text until a rendering replaces them.
class Transcript
{
public:
    Transcript()
    {
        QTextCursor cursor(&document);
        cursor.insertText(QStringLiteral("智能体"));
        cursor.insertBlock();
        stream.begin();
    }

    void feed(const QString& delta, bool render = true)
    {
        source += delta;
        QTextCursor cursor(&document);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(delta, QTextCharFormat());
        if (render)
            stream.render(source);
    }

    void finish() { stream.finish(source); }

    TranscriptDocument document;
    MarkdownStream stream{&document};
    QString source;
};

// The whole answer handed over at once and finished.
QString renderedWhole(const QString& markdown)
{
    Transcript whole;
    whole.feed(markdown, false);
    whole.finish();
    return whole.document.toHtml();
}

// The structure of a document block by block, for comparing it with Qt's own rendering.
QStringList blockShapes(const QTextDocument& document)
{
    QStringList shapes;
    // Lists by their order in the document, so that a list cut in two shows.
    QVector<QTextList*> lists;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QString shape = block.text();
        if (QTextList* list = block.textList()) {
            if (!lists.contains(list))
                lists << list;
            shape.prepend(QStringLiteral("list%1.%2 %3:")
                              .arg(lists.indexOf(list))
                              .arg(list->format().indent())
                              .arg(list->itemText(block)));
        }
        if (QTextCursor(block).currentTable())
            shape.prepend(QStringLiteral("table:"));
        if (block.blockFormat().headingLevel() > 0)
            shape.prepend(QStringLiteral("h%1:").arg(block.blockFormat().headingLevel()));
        if (block.blockFormat().hasProperty(QTextFormat::BlockCodeFence))
            shape.prepend(QStringLiteral("code:"));
        // Qt puts an empty paragraph before a table; pieces rendered apart may not.
        if (!shape.isEmpty() && shape != QLatin1String("table:"))
            shapes << shape;
    }
    return shapes;
}

QStringList anchors(const QTextDocument& document)
{
    QStringList found;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isAnchor())
                found << it.fragment().text() + QLatin1Char('>') +
                             it.fragment().charFormat().anchorHref();
        }
    }
    return found;
}

// Words with spaces, Chinese without: a long paragraph as a model writes one.
QString longParagraph(int size)
{
    QString text;
    for (int i = 0; text.size() < size; ++i)
        text += i % 3 ? QStringLiteral("word%1 ").arg(i) : QStringLiteral("设备运行稳定，");
    return text.left(size);
}

} // namespace

class tst_MarkdownStream : public QObject
{
    Q_OBJECT

private slots:
    void everySplitEndsAsTheWholeText_data();
    void everySplitEndsAsTheWholeText();
    void oneCodeUnitADeltaEndsAsTheWholeText_data();
    void oneCodeUnitADeltaEndsAsTheWholeText();
    void wholeTextRendersAsQtRendersIt_data();
    void wholeTextRendersAsQtRendersIt();
    void longPieceCutWhileStreamingEndsAsOneParagraph_data();
    void longPieceCutWhileStreamingEndsAsOneParagraph();
    void noRenderingLaysOutMoreThanTheLimit_data();
    void noRenderingLaysOutMoreThanTheLimit();
    void openFenceStaysCodeWhileItStreams_data();
    void openFenceStaysCodeWhileItStreams();
    void interruptedAnswerKeepsWhatCameBetween();
    void imagesBecomeTheirDescription_data();
    void imagesBecomeTheirDescription();
    void renderReportsWhetherAnythingCame();
    void lineCutNeverSplitsASurrogatePair_data();
    void lineCutNeverSplitsASurrogatePair();
};

namespace {

// Answers short enough to be split at every position. Each exercises what a piece boundary
// has to respect.
void addAnswers()
{
    QTest::addColumn<QString>("markdown");
    QTest::newRow("headings, emphasis, links")
        << QStringLiteral("# 巡检结果\n\nThe pump is **fine**, the valve *needs* a look; see "
                          "[the manual](https://example.com/m).\n\n## 结论\n\nDone `now`.\n");
    QTest::newRow("loose, nested, numbered and continued lists")
        << QStringLiteral("* loose\n\n* items\n\n1. one\n2. two\n\n3. three\n\n"
                          "- a\n  - nested\n\n  continued\n\n- b\nText then\n- list\n");
    QTest::newRow("table after a paragraph")
        << QStringLiteral("状态如下：\n\n| device | state |\n|---|---|\n| pump-3 | ok |\n"
                          "| valve-1 | check |\n\nAfter the table.\n");
    QTest::newRow("backtick fence with blank lines and markup inside")
        << QStringLiteral("Before.\n\n```cpp\nint main()\n{\n\n# not a heading\n\n"
                          "- not a list\n\n    return 0;\n}\n```\n\nAfter.\n");
    QTest::newRow("fences closed only by their own marker and length")
        << QStringLiteral("~~~~\n```\nstill code\n~~~\n\nstill code\n~~~~\n\n"
                          "```\ncode\n``` not a close\n\nstill code\n````\n\nText.\n");
    QTest::newRow("fence never closed")
        << QStringLiteral("Para.\n\n```\nnever closed\n\n# not a heading\n\n- nor a list\n");
    QTest::newRow("setext headings, indented code, quotes, soft breaks")
        << QStringLiteral("Title\n=====\n\n    indented\n\n    code\n\nsoft\nbreak\n\n"
                          "> quote\n> more\n\n> again\n\nSub\n---\n\n2024 was a year.\n");
    QTest::newRow("Chinese throughout")
        << QStringLiteral("# 设备巡检报告\n\n泵站三号运行**正常**，阀门一号需要*复查*。\n\n"
                          "- 压力：4.2 兆帕\n- 温度：61 摄氏度\n\n1. 停泵\n2. 开阀\n\n"
                          "> 注意：检修前断电。\n\n结论：整体稳定。\n");
    QTest::newRow("surrogate pairs everywhere") << QStringLiteral(
        "# 🚀 Launch 😀\n\n😀😀😀 **🎉** `🔧`\n\n- 🟢 ok\n- 🔴 down\n\n"
        "```\n🐍 = 1\n```\n\n| 📟 | 🔋 |\n|---|---|\n| 🅰 | 𝒜 |\n\n𠀀𠀁𠀂 done.\n");
    QTest::newRow("reference links defined at the end") << QStringLiteral(
        "See [the manual][m] and [docs][], not [not].\n\nMore text.\n\n- item with [docs]\n\n"
        "```\n\n[not]: a definition\n```\n\n"
        "[m]: https://example.com/m\n[docs]: https://example.com/d \"Docs\"\n"
        "[M]: https://example.com/second\n");
}

} // namespace

void tst_MarkdownStream::everySplitEndsAsTheWholeText_data()
{
    addAnswers();
}

void tst_MarkdownStream::everySplitEndsAsTheWholeText()
{
    QFETCH(QString, markdown);
    const QString expected = renderedWhole(markdown);
    for (int split = 1; split < markdown.size(); ++split) {
        Transcript streamed;
        streamed.feed(markdown.left(split));
        streamed.feed(markdown.mid(split));
        streamed.finish();
        if (streamed.document.toHtml() != expected) {
            QFAIL(qPrintable(QStringLiteral("split at %1: %2")
                                 .arg(split)
                                 .arg(blockShapes(streamed.document).join(QLatin1Char('|')))));
        }
    }
}

void tst_MarkdownStream::oneCodeUnitADeltaEndsAsTheWholeText_data()
{
    addAnswers();
}

void tst_MarkdownStream::oneCodeUnitADeltaEndsAsTheWholeText()
{
    // One code unit a delta, rendered after each: every intermediate state is seen once,
    // surrogate pairs arrive in halves.
    QFETCH(QString, markdown);
    Transcript streamed;
    for (const QChar c : markdown)
        streamed.feed(QString(c));
    streamed.finish();
    QCOMPARE(streamed.document.toHtml(), renderedWhole(markdown));
    QCOMPARE(streamed.source, markdown);
}

void tst_MarkdownStream::wholeTextRendersAsQtRendersIt_data()
{
    addAnswers();
    // Longer than a live piece, so cut provisionally while they stream, and joined again.
    QString table = QStringLiteral("| device | reading | state |\n|---|---|---|\n");
    for (int i = 0; table.size() < 3000; ++i)
        table += QStringLiteral("| pump-%1 | %2 bar | 运行正常 |\n").arg(i).arg(i % 7);
    QTest::newRow("table of 3,000") << table + QStringLiteral("\nAfter.\n");
    QString list;
    for (int i = 1; list.size() < 3000; ++i)
        list += QStringLiteral("%1. step %1: 检查阀门 and read the gauge\n").arg(i);
    QTest::newRow("numbered list of 3,000") << list + QStringLiteral("\nAfter.\n");
    QTest::newRow("paragraph of 2,500 between lists") << QStringLiteral("- one\n- two\n\n") +
                                                             longParagraph(2500) +
                                                             QStringLiteral("\n\n- three\n");
}

void tst_MarkdownStream::wholeTextRendersAsQtRendersIt()
{
    // Rendering in pieces must not change what the text means: block by block it is what
    // Qt makes of the whole text in one go, and its links point where Qt's do.
    QFETCH(QString, markdown);
    QTextDocument qt;
    qt.setMarkdown(markdown, panelDialect);
    Transcript streamed;
    for (int i = 0; i < markdown.size(); i += 5)
        streamed.feed(markdown.mid(i, 5));
    streamed.finish();

    QStringList shown = blockShapes(streamed.document);
    QCOMPARE(shown.takeFirst(), QStringLiteral("智能体"));
    QCOMPARE(shown.join(QLatin1Char('|')), blockShapes(qt).join(QLatin1Char('|')));
    QCOMPARE(anchors(streamed.document), anchors(qt));
}

void tst_MarkdownStream::longPieceCutWhileStreamingEndsAsOneParagraph_data()
{
    QTest::addColumn<QString>("paragraph");
    QTest::newRow("words and Chinese, 2,500") << longParagraph(2500);
    QTest::newRow("no space at all, 3,000")
        << QString(1500, QChar(0x8bbe)) + QString(1500, QLatin1Char('x'));
    // One code unit ahead, so that a cut 1,000 code units on falls inside a pair.
    QString emoji = QStringLiteral("设");
    while (emoji.size() < 3000)
        emoji += QStringLiteral("😀🚀");
    QTest::newRow("surrogate pairs, 3,000") << emoji;
}

void tst_MarkdownStream::longPieceCutWhileStreamingEndsAsOneParagraph()
{
    // Past 1,000 characters a live piece is cut provisionally; once complete, the cut pieces
    // are one paragraph again. The cuts never split a character.
    QFETCH(QString, paragraph);
    const QString markdown =
        QStringLiteral("Intro.\n\n") + paragraph + QStringLiteral("\n\nEnd.\n");
    Transcript streamed;
    int mostBlocks = 0;
    for (int i = 0; i < markdown.size(); i += 7) {
        streamed.feed(markdown.mid(i, 7));
        mostBlocks = std::max(mostBlocks, streamed.document.blockCount());
        // A piece cut inside a pair would show a replacement character; only the live end
        // shows one while a delta has left half a pair there.
        if (streamed.source.at(streamed.source.size() - 1).isHighSurrogate())
            continue;
        for (QTextBlock block = streamed.document.begin().next(); block.isValid();
             block = block.next()) {
            QVERIFY2(markdown.contains(block.text()),
                     qPrintable(QStringLiteral("after %1: %2").arg(i).arg(block.text().right(8))));
        }
    }
    QVERIFY2(mostBlocks > 4, "the live piece was never cut");
    streamed.finish();
    QCOMPARE(blockShapes(streamed.document),
             (QStringList{QStringLiteral("智能体"), QStringLiteral("Intro."), paragraph.trimmed(),
                          QStringLiteral("End.")}));
    QCOMPARE(streamed.document.toHtml(), renderedWhole(markdown));
}

void tst_MarkdownStream::noRenderingLaysOutMoreThanTheLimit_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::newRow("one line of words, 12,000") << longParagraph(12000);
    QTest::newRow("one line without spaces, 9,000") << QString(9000, QChar(0x6e29));
    QString lines;
    while (lines.size() < 9000)
        lines += longParagraph(70) + QLatin1Char('\n');
    QTest::newRow("soft-broken lines, 9,000") << lines;
}

void tst_MarkdownStream::noRenderingLaysOutMoreThanTheLimit()
{
    // Qt lays a paragraph out whole on every change, so no paragraph may outgrow the limit,
    // neither while the answer streams nor once it is complete.
    QFETCH(QString, markdown);
    const auto longestBlock = [](const QTextDocument& document) {
        int longest = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
            longest = std::max(longest, block.length() - 1);
        return longest;
    };
    Transcript streamed;
    int longest = 0;
    for (int i = 0; i < markdown.size(); i += 50) {
        streamed.feed(markdown.mid(i, 50));
        longest = std::max(longest, longestBlock(streamed.document));
    }
    QVERIFY2(longest <= MarkdownStream::JoinedBlockLimit, qPrintable(QString::number(longest)));
    streamed.finish();
    QVERIFY2(longestBlock(streamed.document) <= MarkdownStream::JoinedBlockLimit,
             qPrintable(QString::number(longestBlock(streamed.document))));
    QString shown;
    for (QTextBlock block = streamed.document.begin().next(); block.isValid(); block = block.next())
        shown += block.text();
    // Only the cuts (and soft breaks) may have cost spaces and line feeds.
    const auto bare = [](QString text) {
        return text.remove(QLatin1Char(' ')).remove(QLatin1Char('\n'));
    };
    QCOMPARE(bare(shown), bare(markdown));
}

void tst_MarkdownStream::openFenceStaysCodeWhileItStreams_data()
{
    QTest::addColumn<QString>("fence");
    QTest::newRow("backticks") << QStringLiteral("```");
    QTest::newRow("tildes") << QStringLiteral("~~~");
    QTest::newRow("long backtick fence") << QStringLiteral("`````");
}

void tst_MarkdownStream::openFenceStaysCodeWhileItStreams()
{
    // A code block longer than a live piece: its lines look like Markdown, blank lines and
    // shorter fences included, and none of it may leave the code block on a rendering.
    QFETCH(QString, fence);
    QString code;
    for (int i = 0; code.size() < 2500; ++i) {
        code += QStringLiteral("    reading[%1] = sample(%1); // 读数\n").arg(i);
        if (i % 10 == 3)
            code += QStringLiteral("\n# heading %1\n\n- item\n\n```` not a close\n\n").arg(i);
    }
    const QString opening = fence + QStringLiteral("python\n");
    Transcript streamed;
    streamed.feed(QStringLiteral("Code:\n\n"));
    streamed.feed(opening);
    for (int i = 0; i < code.size(); i += 11) {
        streamed.feed(code.mid(i, 11));
        QTextBlock block = streamed.document.begin().next().next();
        for (; block.isValid(); block = block.next()) {
            if (!block.text().isEmpty()) {
                QVERIFY2(block.blockFormat().hasProperty(QTextFormat::BlockCodeFence),
                         qPrintable(QStringLiteral("after %1: %2").arg(i).arg(block.text())));
            }
        }
    }
    streamed.feed(fence + QStringLiteral("\n\nAfter.\n"));
    streamed.finish();
    const QString markdown =
        QStringLiteral("Code:\n\n") + opening + code + fence + QStringLiteral("\n\nAfter.\n");
    QCOMPARE(streamed.document.toHtml(), renderedWhole(markdown));
    QCOMPARE(streamed.document.lastBlock().text(), QStringLiteral("After."));
    QVERIFY(!streamed.document.lastBlock().blockFormat().hasProperty(QTextFormat::BlockCodeFence));
}

void tst_MarkdownStream::interruptedAnswerKeepsWhatCameBetween()
{
    // A message appended while the answer is open stays where it is, also through the last
    // rendering, and the answer goes on after it.
    Transcript transcript;
    transcript.feed(QStringLiteral("See [the manual][m].\n\nMore "));
    transcript.stream.interrupt(transcript.source);
    QTextCursor cursor(&transcript.document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    cursor.insertText(QStringLiteral("用户：继续"));
    cursor.insertBlock();
    transcript.stream.resume(cursor.position());
    transcript.feed(QStringLiteral("text.\n\n# 结论\n\n[m]: https://example.com/m\n"));
    transcript.finish();

    QCOMPARE(blockShapes(transcript.document),
             (QStringList{QStringLiteral("智能体"), QStringLiteral("See [the manual][m]."),
                          QStringLiteral("More"), QStringLiteral("用户：继续"),
                          QStringLiteral("text."), QStringLiteral("h1:结论")}));
}

void tst_MarkdownStream::imagesBecomeTheirDescription_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("shown");
    QTest::newRow("described") << QStringLiteral("![pump](pump.png)")
                               << QStringLiteral("[图片：pump]");
    // Qt drops an image whose description is empty; a blank one is kept.
    QTest::newRow("undescribed") << QStringLiteral("![ ](https://example.com/p.png)")
                                 << QStringLiteral("[图片]");
    QTest::newRow("description trimmed, in text")
        << QStringLiteral("前 ![ 阀门 ](data:image/png;base64,AAAA) 后")
        << QStringLiteral("前 [图片：阀门] 后");
}

void tst_MarkdownStream::imagesBecomeTheirDescription()
{
    // Nothing an answer names is loaded, so an image never reaches the document.
    QFETCH(QString, markdown);
    QFETCH(QString, shown);
    Transcript streamed;
    streamed.feed(markdown.left(4));
    streamed.feed(markdown.mid(4));
    QCOMPARE(streamed.document.lastBlock().text(), shown);
    streamed.finish();
    QCOMPARE(streamed.document.lastBlock().text(), shown);
    for (QTextBlock block = streamed.document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            QVERIFY(!it.fragment().charFormat().isImageFormat());
    }
}

void tst_MarkdownStream::renderReportsWhetherAnythingCame()
{
    // The panel renders again when enough has come since the last rendering.
    Transcript transcript;
    QVERIFY(!transcript.stream.render(transcript.source));
    transcript.feed(QStringLiteral("**one**"), false);
    QCOMPARE(transcript.stream.renderedSize(), 0);
    QVERIFY(transcript.stream.render(transcript.source));
    QCOMPARE(transcript.stream.renderedSize(), 7);
    QCOMPARE(transcript.document.lastBlock().text(), QStringLiteral("one"));
    transcript.stream.interrupt(transcript.source);
    QVERIFY(!transcript.stream.render(transcript.source));
}

void tst_MarkdownStream::lineCutNeverSplitsASurrogatePair_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("cut");
    QTest::newRow("after the last space") << QStringLiteral("aaaa bbbb cccc") << 0 << 12 << 10;
    QTest::newRow("a space in the first half does not count")
        << QStringLiteral("ab cdefghijk") << 0 << 10 << 10;
    QTest::newRow("no space: at the limit") << QStringLiteral("温度正常温度正常") << 0 << 5 << 5;
    QTest::newRow("from an offset") << QStringLiteral("xx aaaa bb cc") << 3 << 12 << 11;
    QTest::newRow("limit inside a pair: before it") << QStringLiteral("abcd😀efgh") << 0 << 5 << 4;
    QTest::newRow("limit after a pair: after it") << QStringLiteral("abcd😀efgh") << 0 << 6 << 6;
    QTest::newRow("pairs only") << QStringLiteral("😀😀😀😀") << 0 << 5 << 4;
}

void tst_MarkdownStream::lineCutNeverSplitsASurrogatePair()
{
    QFETCH(QString, text);
    QFETCH(int, from);
    QFETCH(int, limit);
    QFETCH(int, cut);
    QCOMPARE(MarkdownStream::lineCut(text, from, limit), cut);
}

// Rendering asks for fonts, so this needs a QGuiApplication; it creates no widget.
int main(int argc, char* argv[])
{
    QGuiApplication application(argc, argv);
    tst_MarkdownStream test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_markdownstream.moc"
