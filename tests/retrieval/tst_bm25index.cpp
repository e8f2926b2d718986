/*
 * Exercises Bm25Index: its scores, the order of its results, and what removing, replacing,
 * clearing and copying leave behind. Each test fills its own index with small documents from
 * chunk() or corpus() and searches it, so no state passes between tests. Exact scores are checked
 * once against the written-out formula. The two removal tests use a second index, built only from
 * the surviving chunks, as the expected answer, and compare ids and scores through ranking().
 */
#include <QtAgent/Bm25Index.h>

#include <QtTest>

#include <cmath>

using namespace HalvernQtLib::QtAgent;

namespace {

// When no source is given, it is the part of the id before '#': "f2#3" gets source "f2". The
// removal tests depend on this, because removeSource() is called with that prefix.
Document chunk(const QString& id, const QString& text, const QString& source = QString())
{
    Document result{id, text, {}};
    result.metadata.insert(QLatin1String("source"),
                           source.isEmpty() ? id.section(QLatin1Char('#'), 0, 0) : source);
    return result;
}

QStringList ids(const QVector<ScoredChunk>& results)
{
    QStringList list;
    for (const ScoredChunk& result : results)
        list.append(result.chunk.id);
    return list;
}

// Ids and scores, so two rankings compare whole.
QStringList ranking(const QVector<ScoredChunk>& results)
{
    // Twelve significant digits are enough to expose a wrong term count or average length, yet
    // ignore rounding noise from adding the same terms in another order.
    QStringList list;
    for (const ScoredChunk& result : results)
        list.append(result.chunk.id + QLatin1Char('=') + QString::number(result.score, 'g', 12));
    return list;
}

// Builds the same chunks on each call, with one to six words each. For f=2, c=1 the word count is
// (2+1)%6+1 = 4 and the indexes are 17, 22, 27, 32 modulo 8, so 1, 6, 3, 0: "vector 问答 文档 index".
// The step of 5 shares no factor with the 8 words, so no word repeats within a chunk.
QVector<Document> corpus(int files, int chunksPerFile)
{
    const QStringList words{QStringLiteral("index"),  QStringLiteral("vector"),
                            QStringLiteral("检索"),   QStringLiteral("文档"),
                            QStringLiteral("sqlite"), QStringLiteral("chunk"),
                            QStringLiteral("问答"),   QStringLiteral("heading")};
    QVector<Document> chunks;
    for (int f = 0; f < files; ++f) {
        for (int c = 0; c < chunksPerFile; ++c) {
            QString text;
            for (int w = 0; w <= (f + c) % 6; ++w)
                text += words.at((f * 7 + c * 3 + w * 5) % words.size()) + QLatin1Char(' ');
            chunks.append(chunk(QStringLiteral("f%1#%2").arg(f).arg(c), text));
        }
    }
    return chunks;
}

} // namespace

// Qt Test finds the tests through the meta-object and runs the private slots in the order
// declared, so a new test has to be declared here to run.
class Bm25IndexTest : public QObject
{
    Q_OBJECT

private slots:
    void scoresFollowOkapiBm25();
    void rareTermsOutweighCommonOnes();
    void findsChineseTextByBigrams();
    void onlyMatchingChunksUpToK();
    void equalScoresKeepTheOrderAdded();
    void nothingForNoTokensOrNoK();
    void removeSourceLeavesWhatAFreshIndexWouldHold();
    void manyRemovalsLeaveWhatAFreshIndexWouldHold();
    void addingAnIdAgainReplacesTheChunk();
    void clearEmptiesTheIndex();
    void copiesAreIndependent();
};

void Bm25IndexTest::scoresFollowOkapiBm25()
{
    Bm25Index index;
    index.add({chunk(QStringLiteral("a#0"), QStringLiteral("apple banana")),
               chunk(QStringLiteral("b#0"), QStringLiteral("Apple apple cherry")),
               chunk(QStringLiteral("c#0"), QStringLiteral("durian"))});
    QCOMPARE(index.size(), 3);
    const QVector<ScoredChunk> results = index.search(QStringLiteral("APPLE"), 10);
    QCOMPARE(ids(results), QStringList({QStringLiteral("b#0"), QStringLiteral("a#0")}));

    // N = 3, n = 2, lengths 2, 3, 1 (average 2).
    const double idf = std::log(1.0 + (3 - 2 + 0.5) / (2 + 0.5));
    // Term count 2, k1 = 1.2, b = 0.75, length 3 against an average of 2: 4.4 / 3.65, about 1.205.
    // For a#0 the length equals the average, so its factor is exactly 1. With idf = ln 1.6, about
    // 0.470, the scores are about 0.567 and 0.470. The count of 2 for b#0 also needs "Apple" and
    // "apple" to be one term.
    const double b = 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / 2.0));
    const double a = 1 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / 2.0));
    QVERIFY(std::abs(results.at(0).score - idf * b) < 1e-12);
    QVERIFY(std::abs(results.at(1).score - idf * a) < 1e-12);
}

void Bm25IndexTest::rareTermsOutweighCommonOnes()
{
    Bm25Index index;
    QVector<Document> chunks;
    for (int i = 0; i < 10; ++i)
        chunks.append(chunk(QStringLiteral("common#%1").arg(i), QStringLiteral("the config file")));
    chunks.append(chunk(QStringLiteral("rare#0"), QStringLiteral("the quantization setting")));
    index.add(chunks);
    // All chunks have three words and contain "the" once, so the repeated "the" adds the same to
    // each and cannot decide the order. "quantization" is in 1 of 11 chunks (idf ln 8, about
    // 2.08), "config" in 10 of 11 (about 0.13).
    const QVector<ScoredChunk> results =
        index.search(QStringLiteral("config quantization the the"), 3);
    QCOMPARE(results.size(), 3);
    QCOMPARE(results.at(0).chunk.id, QStringLiteral("rare#0"));
    QVERIFY(results.at(0).score > results.at(1).score);
}

void Bm25IndexTest::findsChineseTextByBigrams()
{
    Bm25Index index;
    index.add({chunk(QStringLiteral("a#0"),
                     QStringLiteral("打开设置页面，点击重置密码，然后输入新密码。")),
               chunk(QStringLiteral("b#0"), QStringLiteral("数据库备份需要定期进行。")),
               chunk(QStringLiteral("c#0"), QStringLiteral("密钥保存在配置文件里。"))});
    // The question is not a substring of any chunk, but shares the pairs 重置, 置密 and 密码 with a#0.
    // It has no character in common with b#0, which therefore must not appear at all.
    const QVector<ScoredChunk> results = index.search(QStringLiteral("怎么重置密码？"), 3);
    QVERIFY(!results.isEmpty());
    QCOMPARE(results.at(0).chunk.id, QStringLiteral("a#0"));
    QVERIFY(!ids(results).contains(QStringLiteral("b#0")));
}

void Bm25IndexTest::onlyMatchingChunksUpToK()
{
    Bm25Index index;
    index.add(corpus(5, 4));
    // The limit of 100 exceeds the 20 chunks in the index, so this is the full list of matches.
    // The search limited to 2 must then equal its first two entries.
    const QVector<ScoredChunk> all = index.search(QStringLiteral("sqlite"), 100);
    QVERIFY(!all.isEmpty());
    for (const ScoredChunk& result : all)
        QVERIFY(result.chunk.text.contains(QLatin1String("sqlite")));
    for (int i = 1; i < all.size(); ++i)
        QVERIFY(all.at(i - 1).score >= all.at(i).score);
    const QVector<ScoredChunk> two = index.search(QStringLiteral("sqlite"), 2);
    QCOMPARE(ranking(two), ranking(all.mid(0, 2)));
    QVERIFY(index.search(QStringLiteral("absent"), 5).isEmpty());
}

void Bm25IndexTest::equalScoresKeepTheOrderAdded()
{
    Bm25Index index;
    // The ids are deliberately not in alphabetical order, so sorting ties by id would fail. The
    // fourth chunk comes from a separate add() and has to rank after the earlier ones.
    index.add({chunk(QStringLiteral("z#0"), QStringLiteral("same words")),
               chunk(QStringLiteral("a#0"), QStringLiteral("other text")),
               chunk(QStringLiteral("m#0"), QStringLiteral("same words"))});
    index.add({chunk(QStringLiteral("b#0"), QStringLiteral("same words"))});
    QCOMPARE(ids(index.search(QStringLiteral("same"), 10)),
             QStringList({QStringLiteral("z#0"), QStringLiteral("m#0"), QStringLiteral("b#0")}));
}

void Bm25IndexTest::nothingForNoTokensOrNoK()
{
    Bm25Index index;
    QVERIFY(index.search(QStringLiteral("anything"), 5).isEmpty());
    index.add(corpus(2, 2));
    // Only punctuation, ASCII and full-width, so no search term remains. The two searches after it
    // use a word the corpus does contain, so there the limit alone must empty the result.
    QVERIFY(index.search(QStringLiteral("?!，。"), 5).isEmpty());
    QVERIFY(index.search(QStringLiteral("index"), 0).isEmpty());
    QVERIFY(index.search(QStringLiteral("index"), -1).isEmpty());
}

void Bm25IndexTest::removeSourceLeavesWhatAFreshIndexWouldHold()
{
    const QVector<Document> chunks = corpus(6, 5);
    Bm25Index index;
    index.add(chunks);
    // The return value is the number of chunks removed: five for the file, then 0 once the source
    // is no longer known.
    QCOMPARE(index.removeSource(QStringLiteral("f2")), 5);
    QCOMPARE(index.removeSource(QStringLiteral("f2")), 0);
    QCOMPARE(index.size(), 25);

    Bm25Index fresh;
    for (const Document& chunk : chunks) {
        if (!chunk.id.startsWith(QLatin1String("f2#")))
            fresh.add({chunk});
    }
    for (const QString& question : {QStringLiteral("index vector"), QStringLiteral("检索文档"),
                                    QStringLiteral("heading chunk 问答")}) {
        const QVector<ScoredChunk> results = index.search(question, 30);
        QVERIFY(!results.isEmpty());
        QVERIFY(!ids(results).join(QLatin1Char(' ')).contains(QLatin1String("f2#")));
        // BM25 scores depend on the chunk count, the average length and how many chunks hold each
        // term. Equal scores therefore show that the removed chunks no longer count in any of
        // these, not merely that they are hidden from results.
        QCOMPARE(ranking(results), ranking(fresh.search(question, 30)));
    }
}

void Bm25IndexTest::manyRemovalsLeaveWhatAFreshIndexWouldHold()
{
    // Enough removed chunks that the index rebuilds itself without them.
    const QVector<Document> chunks = corpus(40, 10);
    Bm25Index index;
    index.add(chunks);
    for (int f = 0; f < 40; f += 4) {
        // Removes three files in each group of four (0, 1, 2, then 4, 5, 6 and so on), leaving
        // files 3, 7, ... 39: ten files of ten chunks.
        for (int g = f; g < f + 3; ++g)
            QCOMPARE(index.removeSource(QStringLiteral("f%1").arg(g)), 10);
    }
    QCOMPARE(index.size(), 100);
    Bm25Index fresh;
    for (const Document& chunk : chunks) {
        // For "f23#4" the '#' is at index 3, so mid(1, 2) gives "23"; 23 % 4 is 3 and the chunk is
        // kept.
        const int file = chunk.id.mid(1, chunk.id.indexOf(QLatin1Char('#')) - 1).toInt();
        if (file % 4 == 3)
            fresh.add({chunk});
    }
    // Adding after the removals checks that the index still takes new chunks and orders them as a
    // fresh one does.
    index.add({chunk(QStringLiteral("new#0"), QStringLiteral("vector sqlite"))});
    fresh.add({chunk(QStringLiteral("new#0"), QStringLiteral("vector sqlite"))});
    for (const QString& question : {QStringLiteral("vector sqlite"), QStringLiteral("文档问答")})
        QCOMPARE(ranking(index.search(question, 200)), ranking(fresh.search(question, 200)));
}

void Bm25IndexTest::addingAnIdAgainReplacesTheChunk()
{
    Bm25Index index;
    index.add({chunk(QStringLiteral("a#0"), QStringLiteral("old words")),
               chunk(QStringLiteral("b#0"), QStringLiteral("other words"))});
    // The same id arrives with a different source, so the chunk must also change owner: removing
    // "a" then finds nothing, and removing "moved" finds it.
    index.add({chunk(QStringLiteral("a#0"), QStringLiteral("new text"), QStringLiteral("moved"))});
    QCOMPARE(index.size(), 2);
    QVERIFY(index.search(QStringLiteral("old"), 5).isEmpty());
    const QVector<ScoredChunk> results = index.search(QStringLiteral("new"), 5);
    QCOMPARE(ids(results), QStringList{QStringLiteral("a#0")});
    QCOMPARE(index.removeSource(QStringLiteral("a")), 0);
    QCOMPARE(index.removeSource(QStringLiteral("moved")), 1);
    QCOMPARE(ids(index.search(QStringLiteral("words"), 5)), QStringList{QStringLiteral("b#0")});
}

void Bm25IndexTest::clearEmptiesTheIndex()
{
    Bm25Index index;
    index.add(corpus(3, 3));
    index.clear();
    QCOMPARE(index.size(), 0);
    QVERIFY(index.search(QStringLiteral("index"), 5).isEmpty());
    index.add({chunk(QStringLiteral("a#0"), QStringLiteral("index"))});
    QCOMPARE(ids(index.search(QStringLiteral("index"), 5)), QStringList{QStringLiteral("a#0")});
}

void Bm25IndexTest::copiesAreIndependent()
{
    Bm25Index index;
    index.add(corpus(3, 3));
    Bm25Index copy = index;
    copy.removeSource(QStringLiteral("f1"));
    QCOMPARE(index.size(), 9);
    QCOMPARE(copy.size(), 6);
    // C++ by itself promises only a valid but unspecified state after a move. This test demands
    // more: the moved-from index is empty and can be filled again.
    Bm25Index moved = std::move(copy);
    QCOMPARE(moved.size(), 6);
    QCOMPARE(copy.size(), 0);
    copy.add({chunk(QStringLiteral("x#0"), QStringLiteral("again"))});
    QCOMPARE(copy.size(), 1);
}

// The guiless main creates a QCoreApplication, so no display is needed. The .moc include is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(Bm25IndexTest)
#include "tst_bm25index.moc"
