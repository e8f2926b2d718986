/*
 * Checks how TextSplitter cuts a document into chunks of limited size. Within the size it cuts at
 * the last boundary of the strongest kind: blank line, line end, sentence end, comma or semicolon,
 * blank, and at last any character. Each chunk is trimmed and carries the document's metadata plus
 * its start offset and the heading it stands under, and it may repeat the tail of the chunk
 * before. Sizes and offsets count UTF-16 units, so the tests also guard characters that take two
 * units. Some tests spell out exact chunks, while others check general rules on generated text.
 */
#include <QtAgent/TextSplitter.h>

#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

// The source path differs from the id, so a test can tell copied metadata from a value made out of
// the id.
Document document(const QString& text, const QString& id = QStringLiteral("doc"))
{
    return {id, text, QJsonObject{{QLatin1String("source"), QStringLiteral("/notes/a.md")}}};
}

QStringList texts(const QVector<Document>& chunks)
{
    QStringList result;
    for (const Document& chunk : chunks)
        result.append(chunk.text);
    return result;
}

// Gives -1 when the entry is missing, which keeps that case apart from a chunk that starts at 0.
int startOf(const Document& chunk)
{
    return chunk.metadata.value(QLatin1String("start")).toInt(-1);
}

// Uses a new splitter for each call, so no setting carries over between tests.
QVector<Document> split(const QString& text, int size, int overlap)
{
    TextSplitter splitter;
    splitter.setChunkSize(size);
    splitter.setChunkOverlap(overlap);
    return splitter.split(document(text));
}

// Sentences in both scripts, paragraphs, lists, a heading now and then; the same every run.
QString mixedText(int paragraphs)
{
    // The samples include the awkward cases: a sentence without an end mark, commas between
    // digits, and semicolons.
    const QStringList english{QStringLiteral("The index keeps every chunk of a file together."),
                              QStringLiteral("Search reads vectors, then words"),
                              QStringLiteral("Version 3,000 was released in May!"),
                              QStringLiteral("Why does it matter?"),
                              QStringLiteral("Short; sharp; clear")};
    const QStringList chinese{QStringLiteral("本地文档问答需要先建立索引。"),
                              QStringLiteral("检索结果按照相关程度排序，最好的在前面"),
                              QStringLiteral("这个问题为什么重要？"),
                              QStringLiteral("表情符号😀也要完整保留！"),
                              QStringLiteral("第一；第二；第三")};
    QString text;
    for (int p = 0; p < paragraphs; ++p) {
        // Paragraphs 0, 7, 14 and so on get a heading.
        if (p % 7 == 0)
            text += QStringLiteral("## 第%1节 Section %1\n\n").arg(p);
        // Gives 1 to 9 sentences: 1 for paragraph 0, 6 for paragraph 1, 2 for paragraph 2. Short
        // and long paragraphs thus alternate irregularly.
        const int sentences = 1 + (p * 5) % 9;
        for (int s = 0; s < sentences; ++s) {
            // The script changes from one sentence to the next, so boundaries between Latin and
            // Chinese text occur often.
            text += ((p + s) % 2 ? english : chinese).at((p * 3 + s) % 5);
            // Every fourth sentence ends its line, which puts single line ends inside the longer
            // paragraphs.
            text += (s % 4 == 3) ? QStringLiteral("\n") : QStringLiteral(" ");
        }
        text += QStringLiteral("\n\n");
    }
    return text;
}

} // namespace

class TextSplitterTest : public QObject
{
    Q_OBJECT

private slots:
    void cutsAtTheLargestBoundaryThatFits_data();
    void cutsAtTheLargestBoundaryThatFits();
    void chunksStayWithinTheSizeAndCoverTheText_data();
    void chunksStayWithinTheSizeAndCoverTheText();
    void overlapRepeatsWholeSentencesOfThePreviousChunk();
    void overlapAfterAParagraphEndHoldsWholeParagraphsOrNothing();
    void noOverlapWhenSetToZero();
    void surrogatePairsAreNeverCut_data();
    void surrogatePairsAreNeverCut();
    void headingIsTheInnermostAboveOrTheOneTheChunkStartsWith();
    void headingsInsideFencedCodeAreNotHeadings();
    void documentHeadingStaysWithoutMarkdownHeading();
    void idsCountFromZeroAndMetadataIsCopied();
    void startIsTheUtf16OffsetOfTheTrimmedChunk();
    void blankTextGivesNoChunks();
    void sizeAndOverlapAreClampedWhateverTheOrder();
    void defaultsAreThousandAndHundredFifty();
};

void TextSplitterTest::cutsAtTheLargestBoundaryThatFits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("chunks");

    // The first 20 units also hold "Bbb." and a semicolon, but the blank line wins although it
    // comes first. The last chunk is exactly 20 units long, so the limit itself is allowed.
    QTest::newRow("blank line before later sentence ends")
        << QStringLiteral("Aaa.\n\nBbb. Ccc; ddd eee fff ggg") << 20
        << QStringList{QStringLiteral("Aaa."), QStringLiteral("Bbb."),
                       QStringLiteral("Ccc; ddd eee fff ggg")};
    // The blank line after "# Head" ends at unit 30 and would fit into 32, yet the cut goes before
    // the heading, so it stays with its text.
    QTest::newRow("a heading starts its chunk rather than ending one")
        << QStringLiteral("Text one.\n\nText two.\n\n# Head\n\nBody text") << 32
        << QStringList{QStringLiteral("Text one.\n\nText two."),
                       QStringLiteral("# Head\n\nBody text")};
    QTest::newRow("blank line with CRLF and blanks in it")
        << QStringLiteral("Aaa bbb\r\n  \r\nCcc ddd eee fff") << 20
        << QStringList{QStringLiteral("Aaa bbb"), QStringLiteral("Ccc ddd eee fff")};
    // "Bbb. Ccc, ddd eee fff" is 21 units, one too many, so it is cut again, this time at the
    // sentence end.
    QTest::newRow("line end before later sentence ends")
        << QStringLiteral("Aaa.\nBbb. Ccc, ddd eee fff") << 20
        << QStringList{QStringLiteral("Aaa."), QStringLiteral("Bbb."),
                       QStringLiteral("Ccc, ddd eee fff")};
    QTest::newRow("Latin sentence end before a blank")
        << QStringLiteral("One two. Three, four five six") << 20
        << QStringList{QStringLiteral("One two."), QStringLiteral("Three, four five six")};
    // The first chunk ends at the comma, exactly 16 units in. If the periods inside v1.2.3
    // counted, they would outrank that comma.
    QTest::newRow("a period inside a word is no sentence end")
        << QStringLiteral("See v1.2.3 here, then go") << 16
        << QStringList{QStringLiteral("See v1.2.3 here,"), QStringLiteral("then go")};
    // "Because!" would end at unit 13, one past the limit, so the first chunk is just "Why?".
    QTest::newRow("question and exclamation marks")
        << QStringLiteral("Why? Because! It works") << 12
        << QStringList{QStringLiteral("Why?"), QStringLiteral("Because!"),
                       QStringLiteral("It works")};
    QTest::newRow("Chinese full stop needs no blank")
        << QStringLiteral("第一句话。第二句话，还有更多内容") << 12
        << QStringList{QStringLiteral("第一句话。"), QStringLiteral("第二句话，还有更多内容")};
    // Both sentence ends, at units 4 and 7, fit into 9, and the later one is taken.
    QTest::newRow("Chinese question and exclamation marks")
        << QStringLiteral("真的吗？真的！后面还有很多文字") << 9
        << QStringList{QStringLiteral("真的吗？真的！"), QStringLiteral("后面还有很多文字")};
    // The full stop is unit 7 and the closing quote unit 8; the cut comes after the quote, so the
    // next chunk does not open with it.
    QTest::newRow("closing quote stays with its sentence")
        << QStringLiteral("他说：“好的。”然后走了很久很久") << 10
        << QStringList{QStringLiteral("他说：“好的。”"), QStringLiteral("然后走了很久很久")};
    QTest::newRow("Chinese comma")
        << QStringLiteral("前面的内容，后面的内容还有很多") << 10
        << QStringList{QStringLiteral("前面的内容，"), QStringLiteral("后面的内容还有很多")};
    // The semicolon at unit 3 and the comma at unit 6 both fit into 7. The later one is taken, so
    // the two marks count as the same kind of boundary.
    QTest::newRow("Chinese semicolon before a Latin comma")
        << QStringLiteral("甲乙；丙丁,戊己庚辛壬癸") << 7
        << QStringList{QStringLiteral("甲乙；丙丁,"), QStringLiteral("戊己庚辛壬癸")};
    // The blank after "beta" would fit as unit 11, but the semicolon is the stronger boundary and
    // needs no blank after it.
    QTest::newRow("Latin semicolon")
        << QStringLiteral("alpha;beta gamma") << 11
        << QStringList{QStringLiteral("alpha;"), QStringLiteral("beta gamma")};
    // The first 12 units hold both commas of the number; the cut falls back to the blank before
    // it, so the number stays whole.
    QTest::newRow("comma between digits is no boundary")
        << QStringLiteral("total 3,000,000 units") << 12
        << QStringList{QStringLiteral("total"), QStringLiteral("3,000,000"),
                       QStringLiteral("units")};
    QTest::newRow("blanks") << QStringLiteral("alpha beta gamma delta") << 12
                            << QStringList{QStringLiteral("alpha beta"),
                                           QStringLiteral("gamma delta")};
    QTest::newRow("ideographic space is a blank")
        << QStringLiteral("一二三\u3000四五六七八") << 6
        << QStringList{QStringLiteral("一二三"), QStringLiteral("四五六七八")};
    QTest::newRow("characters when nothing else fits")
        << QStringLiteral("abcdefghijklm") << 5
        << QStringList{QStringLiteral("abcde"), QStringLiteral("fghij"), QStringLiteral("klm")};
    QTest::newRow("Chinese without punctuation")
        << QStringLiteral("一二三四五六七八九十") << 4
        << QStringList{QStringLiteral("一二三四"), QStringLiteral("五六七八"),
                       QStringLiteral("九十")};
    // A third short paragraph would bring the first chunk to 13 units. Each chunk is settled in
    // turn, and the lone "dd" at the end is not joined to its neighbour.
    QTest::newRow("small paragraphs share a chunk")
        << QStringLiteral("Aa.\n\nBb.\n\nCc.\n\nDd dd dd dd dd") << 12
        << QStringList{QStringLiteral("Aa.\n\nBb."), QStringLiteral("Cc."),
                       QStringLiteral("Dd dd dd dd"), QStringLiteral("dd")};
}

void TextSplitterTest::cutsAtTheLargestBoundaryThatFits()
{
    QFETCH(QString, text);
    QFETCH(int, size);
    QFETCH(QStringList, chunks);

    // With an overlap of 0 the chunks show the cuts alone.
    QCOMPARE(texts(split(text, size, 0)), chunks);
}

void TextSplitterTest::chunksStayWithinTheSizeAndCoverTheText_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("overlap");

    QTest::newRow("defaults") << 1000 << 150;
    QTest::newRow("small, no overlap") << 40 << 0;
    QTest::newRow("small with overlap") << 40 << 15;
    // The hardest case for moving forward: almost the whole chunk may be repeated, yet each one
    // must still bring something new.
    QTest::newRow("overlap just below size") << 30 << 29;
    // With 3 units, one emoji and a single other character fill a chunk.
    QTest::newRow("tiny") << 3 << 1;
}

void TextSplitterTest::chunksStayWithinTheSizeAndCoverTheText()
{
    QFETCH(int, size);
    QFETCH(int, overlap);

    const QString text = mixedText(60);
    const QVector<Document> chunks = split(text, size, overlap);
    QVERIFY(chunks.size() > 1);
    // Marks the units that belong to some chunk, so that lost text can be found at the end.
    QVector<bool> covered(text.size(), false);
    int previousStart = -1;
    int previousEnd = -1;
    for (const Document& chunk : chunks) {
        QVERIFY2(chunk.text.size() <= size, qPrintable(chunk.text));
        QVERIFY(!chunk.text.isEmpty());
        QVERIFY(!chunk.text.front().isSpace() && !chunk.text.back().isSpace());
        const int start = startOf(chunk);
        // The start must point at the trimmed text in the source, not at the blanks that were cut
        // off before it.
        QCOMPARE(text.mid(start, chunk.text.size()), chunk.text);
        QVERIFY(start > previousStart);
        // Every chunk brings text the one before did not have.
        QVERIFY(start + chunk.text.size() > previousEnd);
        // The overlap is an upper limit. A chunk may repeat less, or start after the previous end
        // where blanks were dropped.
        QVERIFY(start >= previousEnd - overlap);
        previousStart = start;
        previousEnd = start + chunk.text.size();
        for (int i = start; i < previousEnd; ++i)
            covered[i] = true;
    }
    // Only blanks between chunks may be left out.
    for (int i = 0; i < text.size(); ++i)
        QVERIFY2(covered.at(i) || text.at(i).isSpace(), qPrintable(QString::number(i)));
}

void TextSplitterTest::overlapRepeatsWholeSentencesOfThePreviousChunk()
{
    QString text;
    // The number is padded to two digits, so every sentence has the same length and the overlap
    // can be worked out exactly.
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral("Sentence number %1 is here. ").arg(i, 2, 10, QLatin1Char('0'));
    const QVector<Document> chunks = split(text, 200, 60);
    QVERIFY(chunks.size() > 3);
    for (int i = 1; i < chunks.size(); ++i) {
        const Document& before = chunks.at(i - 1);
        const Document& chunk = chunks.at(i);
        // The end of the previous chunk less the start of this one. Two sentences make 56 units,
        // less the blank trimmed from the end, so 55; a third would go over 60.
        const int overlap = startOf(before) + before.text.size() - startOf(chunk);
        // Two sentences of 28 units fit into 60; they begin at a sentence start.
        QCOMPARE(overlap, 55);
        QVERIFY(before.text.endsWith(chunk.text.left(overlap)));
        QVERIFY(chunk.text.startsWith(QLatin1String("Sentence number")));
        QVERIFY(before.text.endsWith(QLatin1Char('.')));
    }
}

void TextSplitterTest::overlapAfterAParagraphEndHoldsWholeParagraphsOrNothing()
{
    // The first two paragraphs need 12 + 81 = 93 units, over the limit of 90, so "Short one."
    // stands alone. Repeating it would start the second chunk at 0 again, so nothing is repeated.
    // "Tiny." is a whole paragraph within the 30 units and opens the third chunk.
    const QString text =
        QStringLiteral("Short one.\n\nA second paragraph that is long enough to fill the chunk. "
                       "More words follow here.\n\nTiny.\n\nAnother long paragraph goes on and on "
                       "for a while longer.");
    const QVector<Document> chunks = split(text, 90, 30);
    QCOMPARE(texts(chunks),
             QStringList({QStringLiteral("Short one."),
                          QStringLiteral("A second paragraph that is long enough to fill the "
                                         "chunk. More words follow here.\n\nTiny."),
                          QStringLiteral("Tiny.\n\nAnother long paragraph goes on and on for a "
                                         "while longer.")}));
}

void TextSplitterTest::noOverlapWhenSetToZero()
{
    const QString text = mixedText(20);
    const QVector<Document> chunks = split(text, 50, 0);
    // A gap is allowed, as the blanks at a cut belong to neither chunk.
    for (int i = 1; i < chunks.size(); ++i)
        QVERIFY(startOf(chunks.at(i)) >= startOf(chunks.at(i - 1)) + chunks.at(i - 1).text.size());
}

void TextSplitterTest::surrogatePairsAreNeverCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("overlap");

    // Four code points of two units each. The last is a skin tone that modifies the one before;
    // the test guards the pairs, not such sequences.
    const QString emoji = QStringLiteral("😀🎉👍🏽");
    // Five units hold two whole pairs, and the fifth unit would be half of a third.
    QTest::newRow("emoji, odd size") << emoji.repeated(20) << 5 << 0;
    QTest::newRow("emoji, odd size, overlap") << emoji.repeated(20) << 7 << 3;
    // An overlap of 1 cannot hold a pair, so there is nothing it could repeat.
    QTest::newRow("emoji, size 2, overlap 1") << emoji.repeated(5) << 2 << 1;
    // A pair needs two units, so a limit of 1 could not be kept without cutting one.
    QTest::newRow("size 1 counts as 2") << emoji.repeated(5) << 1 << 0;
    // The single-unit letter makes the repeated piece 11 units long, so pairs fall on odd as well
    // as even offsets.
    QTest::newRow("extension B ideographs") << QStringLiteral("𠀀𠀁a𠀂𠀃𠀄").repeated(10) << 3 << 1;
    QTest::newRow("mixed with text") << QStringLiteral("a😀b c😀😀. 中😀，").repeated(30) << 9 << 4;
}

void TextSplitterTest::surrogatePairsAreNeverCut()
{
    QFETCH(QString, text);
    QFETCH(int, size);
    QFETCH(int, overlap);

    const QVector<Document> chunks = split(text, size, overlap);
    QVERIFY(!chunks.isEmpty());
    int previousEnd = 0;
    for (const Document& chunk : chunks) {
        // Starting with a low surrogate or ending with a high one means that a pair was torn
        // apart.
        QVERIFY2(!chunk.text.front().isLowSurrogate(), qPrintable(chunk.id));
        QVERIFY2(!chunk.text.back().isHighSurrogate(), qPrintable(chunk.id));
        QVERIFY(chunk.text.size() <= std::max(2, size));
        previousEnd = std::max(previousEnd, startOf(chunk) + int(chunk.text.size()));
    }
    // The last chunk must reach the end of the trimmed text; indexOf() adds the blanks in front of
    // it. The casts keep both sides int, as size() returns a wider type in Qt 6.
    QCOMPARE(previousEnd, int(text.trimmed().size() + text.indexOf(text.trimmed())));
}

void TextSplitterTest::headingIsTheInnermostAboveOrTheOneTheChunkStartsWith()
{
    const QString text = QStringLiteral("# 手册\n\nIntro text here.\n\n## Install ##\n\n"
                                        "Step one. Step two.\n\n### 细节\n\nMore detail text.\n\n"
                                        "# Second\n\nLast words.");
    // "## Install ##" and its blank line take 15 units and the next paragraph 19, which is over
    // 30, so that heading becomes a chunk of its own. The text after it still carries its name.
    const QVector<Document> chunks = split(text, 30, 0);
    QStringList pairs;
    for (const Document& chunk : chunks)
        pairs.append(chunk.metadata.value(QLatin1String("heading")).toString() +
                     QLatin1String(" | ") + chunk.text);
    // The closing marks of "## Install ##" are not part of the name, and "# Second" replaces the
    // deeper heading above it.
    QCOMPARE(pairs, QStringList({QStringLiteral("手册 | # 手册\n\nIntro text here."),
                                 QStringLiteral("Install | ## Install ##"),
                                 QStringLiteral("Install | Step one. Step two."),
                                 QStringLiteral("细节 | ### 细节\n\nMore detail text."),
                                 QStringLiteral("Second | # Second\n\nLast words.")}));
}

void TextSplitterTest::headingsInsideFencedCodeAreNotHeadings()
{
    // Each line that looks like a heading breaks one rule: it is inside a fence, indented by four
    // blanks, lacks the blank after the mark, or has seven marks where six are the most. The three
    // tildes do not close a fence opened with four.
    const QString text =
        QStringLiteral("## Shell\n\n```bash\n# not a heading\nls -la\n```\n\nAfter the code.\n\n"
                       "~~~~\n# also not\n~~~\nstill code\n~~~~\n\nEnd.\n\n    # indented code\n\n"
                       "#nospace is text\n\n#######seven");
    const QVector<Document> chunks = split(text, 20, 0);
    for (const Document& chunk : chunks)
        QCOMPARE(chunk.metadata.value(QLatin1String("heading")).toString(),
                 QStringLiteral("Shell"));
    // Makes sure the loop really looked at chunks from along the text and not at one or two large
    // ones.
    QVERIFY(chunks.size() > 4);
}

void TextSplitterTest::documentHeadingStaysWithoutMarkdownHeading()
{
    Document page = document(QStringLiteral("Before any heading.\n\n# Later\n\nText."));
    // Stands for a title the document brings along. It holds until the first Markdown heading and
    // is then replaced for the chunks below.
    page.metadata.insert(QLatin1String("heading"), QStringLiteral("Page title"));
    TextSplitter splitter;
    splitter.setChunkSize(20);
    splitter.setChunkOverlap(0);
    const QVector<Document> chunks = splitter.split(page);
    QCOMPARE(chunks.size(), 2);
    QCOMPARE(chunks.at(0).metadata.value(QLatin1String("heading")).toString(),
             QStringLiteral("Page title"));
    QCOMPARE(chunks.at(1).metadata.value(QLatin1String("heading")).toString(),
             QStringLiteral("Later"));
}

void TextSplitterTest::idsCountFromZeroAndMetadataIsCopied()
{
    Document source =
        document(QStringLiteral("one two three four five six"), QStringLiteral("/n/x.md"));
    source.metadata.insert(QLatin1String("hash"), QStringLiteral("abc"));
    source.metadata.insert(QLatin1String("page"), 3);
    TextSplitter splitter;
    splitter.setChunkSize(10);
    splitter.setChunkOverlap(0);
    // Ten units give "one two", "three four", which fits exactly, and "five six".
    const QVector<Document> chunks = splitter.split(source);
    QCOMPARE(chunks.size(), 3);
    for (int i = 0; i < chunks.size(); ++i) {
        const Document& chunk = chunks.at(i);
        // The number is joined to the document's id, not to its "source", which is a different
        // path here.
        QCOMPARE(chunk.id, QStringLiteral("/n/x.md#%1").arg(i));
        QCOMPARE(chunk.metadata.value(QLatin1String("source")).toString(),
                 QStringLiteral("/notes/a.md"));
        QCOMPARE(chunk.metadata.value(QLatin1String("hash")).toString(), QStringLiteral("abc"));
        QCOMPARE(chunk.metadata.value(QLatin1String("page")).toInt(), 3);
        // Source, hash, page and start. The text has no heading, so no empty "heading" entry is
        // added.
        QCOMPARE(chunk.metadata.size(), 4);
    }
}

void TextSplitterTest::startIsTheUtf16OffsetOfTheTrimmedChunk()
{
    const QString text = QStringLiteral("  \n😀 第一段。\n\n   English part here.");
    const QVector<Document> chunks = split(text, 12, 0);
    QCOMPARE(texts(chunks), QStringList({QStringLiteral("😀 第一段。"),
                                         QStringLiteral("English part"), QStringLiteral("here.")}));
    // Two blanks and a line end come first. The emoji then takes units 3 and 4, which puts
    // "English" at 15; counting characters instead of units would give 14.
    QCOMPARE(startOf(chunks.at(0)), 3);
    QCOMPARE(startOf(chunks.at(1)), 15);
    QCOMPARE(startOf(chunks.at(2)), 28);
}

void TextSplitterTest::blankTextGivesNoChunks()
{
    QVERIFY(split(QString(), 10, 2).isEmpty());
    // The ideographic space counts as blank too, so a text of nothing but blanks gives an empty
    // list and not one empty chunk.
    QVERIFY(split(QStringLiteral(" \n\t\u3000\r\n "), 10, 2).isEmpty());
    QCOMPARE(texts(split(QStringLiteral("  short  "), 100, 10)),
             QStringList{QStringLiteral("short")});
}

// The overlap must stay below the size, or splitting could not move forward. Either setter may be
// called first, so the size setter has to bring the overlap back into range as well.
void TextSplitterTest::sizeAndOverlapAreClampedWhateverTheOrder()
{
    TextSplitter splitter;
    splitter.setChunkOverlap(300);
    splitter.setChunkSize(500);
    QCOMPARE(splitter.chunkSize(), 500);
    QCOMPARE(splitter.chunkOverlap(), 300);
    splitter.setChunkSize(200);
    // One less than the new size, the largest overlap allowed.
    QCOMPARE(splitter.chunkOverlap(), 199);
    splitter.setChunkSize(0);
    // The smallest size is 2, room for one surrogate pair, which leaves an overlap of 1.
    QCOMPARE(splitter.chunkSize(), 2);
    QCOMPARE(splitter.chunkOverlap(), 1);
    splitter.setChunkSize(1000);
    splitter.setChunkOverlap(-5);
    // A negative overlap counts as none.
    QCOMPARE(splitter.chunkOverlap(), 0);
}

// Callers that set nothing depend on these values, so a change to them changes how their documents
// are cut.
void TextSplitterTest::defaultsAreThousandAndHundredFifty()
{
    const TextSplitter splitter;
    QCOMPARE(splitter.chunkSize(), 1000);
    QCOMPARE(splitter.chunkOverlap(), 150);
}

// Splitting uses no windows, so the tests run without a display.
QTEST_GUILESS_MAIN(TextSplitterTest)
#include "tst_textsplitter.moc"
