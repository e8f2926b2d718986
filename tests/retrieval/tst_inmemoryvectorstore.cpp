/*
 * Checks the store's search for the best k chunks against a plain full sort, and checks that
 * reserving room has no effect on results. The vectors come from a small repeatable generator that
 * yields few distinct scores, so ties are frequent and the rule for them, first added comes first,
 * is really put to the test.
 */
#include <QtAgent/InMemoryVectorStore.h>

#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace HalvernQtLib::QtAgent;

namespace {

// Sixteen directions whose every score is exact in floats (entries +-1, so unit vectors of
// +-0.5), so many chunks score the same.
QVector<float> coarseVector(int seed)
{
    // Unsigned arithmetic wraps around by definition, so a seed gives the same vector on every run
    // and platform.
    quint32 state = quint32(seed) * 2654435761u + 99u;
    QVector<float> vector(4);
    for (float& value : vector) {
        state = state * 1664525u + 1013904223u;
        // Takes a higher bit because the lowest one merely alternates in a generator with an odd
        // factor and an odd increment.
        value = (state >> 20) & 1 ? 1.0f : -1.0f;
    }
    return vector;
}

// Expects vectors of equal size, neither of them zero. For the vectors above the divisor is sqrt(4
// * 4) = 4 and the dot product is even, so only -1, -0.5, 0, 0.5 and 1 can come out.
double cosine(const QVector<float>& a, const QVector<float>& b)
{
    double dot = 0, aa = 0, bb = 0;
    for (int i = 0; i < a.size(); ++i) {
        dot += double(a.at(i)) * b.at(i);
        aa += double(a.at(i)) * a.at(i);
        bb += double(b.at(i)) * b.at(i);
    }
    return dot / std::sqrt(aa * bb);
}

} // namespace

class InMemoryVectorStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void bestKMatchAFullSortWithTiesInTheOrderAdded_data();
    void bestKMatchAFullSortWithTiesInTheOrderAdded();
    void reserveChangesNothingButRoom();
};

void InMemoryVectorStoreTest::bestKMatchAFullSortWithTiesInTheOrderAdded_data()
{
    QTest::addColumn<int>("k");
    // The sizes run from a single result to more than the 400 chunks held, since a search for the
    // best few may work differently from a full sort.
    QTest::newRow("one") << 1;
    QTest::newRow("a few") << 7;
    QTest::newRow("many") << 150;
    QTest::newRow("all") << 400;
    QTest::newRow("more than all") << 1000;
}

void InMemoryVectorStoreTest::bestKMatchAFullSortWithTiesInTheOrderAdded()
{
    QFETCH(int, k);

    InMemoryVectorStore store;
    QVector<Document> chunks;
    QVector<QVector<float>> vectors;
    for (int i = 0; i < 400; ++i) {
        chunks.append({QStringLiteral("c%1").arg(i), QString(), {}});
        vectors.append(coarseVector(i));
    }
    // Added in two calls, so the order of ties must also hold across calls.
    QVERIFY(store.add(chunks.mid(0, 150), vectors.mid(0, 150)));
    QVERIFY(store.add(chunks.mid(150), vectors.mid(150)));

    for (int q = 0; q < 10; ++q) {
        // These seeds lie outside the 0 to 399 used for the chunks.
        const QVector<float> query = coarseVector(1000 + q);
        QVector<QPair<double, int>> expected;
        for (int i = 0; i < vectors.size(); ++i)
            expected.append({cosine(query, vectors.at(i)), i});
        // Scores within float rounding are the same score.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first + 1e-6; });
        const QVector<ScoredChunk> results = store.search(query, k);
        // Asking for 1000 gives the 400 there are, without padding or an error.
        QCOMPARE(results.size(), std::min(k, 400));
        for (int i = 0; i < results.size(); ++i) {
            // With at most five distinct scores among 400 chunks, the cut at k usually falls
            // inside a group of ties, and the ids show whether the earliest added were kept.
            QCOMPARE(results.at(i).chunk.id, QStringLiteral("c%1").arg(expected.at(i).second));
            QCOMPARE(results.at(i).score, expected.at(i).first);
        }
    }
}

void InMemoryVectorStoreTest::reserveChangesNothingButRoom()
{
    InMemoryVectorStore reserved;
    // Called before the store knows its dimensions, and again below once they are set.
    reserved.reserve(100);
    QVERIFY(reserved.setEmbeddingModel(QStringLiteral("m"), 4));
    reserved.reserve(1000);
    InMemoryVectorStore plain;
    for (int i = 0; i < 300; ++i) {
        const Document chunk{QStringLiteral("c%1").arg(i), QString(), {}};
        // Chunks go in one at a time, so the store grows past the 100 first reserved.
        QVERIFY(reserved.add({chunk}, {coarseVector(i)}));
        QVERIFY(plain.add({chunk}, {coarseVector(i)}));
    }
    // Asking for less room than is in use must not drop chunks.
    reserved.reserve(10);
    QCOMPARE(reserved.size(), 300);
    const QVector<ScoredChunk> a = reserved.search(coarseVector(7), 20);
    const QVector<ScoredChunk> b = plain.search(coarseVector(7), 20);
    QCOMPARE(a.size(), 20);
    // Ids are compared along with scores, because ties could hide a changed order.
    for (int i = 0; i < a.size(); ++i) {
        QCOMPARE(a.at(i).chunk.id, b.at(i).chunk.id);
        QCOMPARE(a.at(i).score, b.at(i).score);
    }
}

QTEST_GUILESS_MAIN(InMemoryVectorStoreTest)
#include "tst_inmemoryvectorstore.moc"
