// The contract every VectorStore keeps, run against each store of the library.
#include <QtAgent/InMemoryVectorStore.h>
#include <QtAgent/SqliteVectorStore.h>

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// The source is whatever stands before the first '#', so "a#1" belongs to source "a" and
// "/notes/x.md#0" to "/notes/x.md". Everything derives from the arguments, so two calls with the
// same arguments give equal documents, and tests can compare a stored chunk with a freshly built
// one.
Document chunk(const QString& id, const QString& hash = QString())
{
    Document result;
    result.id = id;
    result.text = QStringLiteral("text of ") + id;
    result.metadata.insert(QLatin1String("source"), id.section(QLatin1Char('#'), 0, 0));
    // Without a hash the key is left out altogether rather than stored as an empty string; the
    // sourceHash tests use this for a source that has no hash.
    if (!hash.isEmpty())
        result.metadata.insert(QLatin1String("hash"), hash);
    return result;
}

// Reduces a result to its ids in order, so that a single QCOMPARE checks membership, count and
// ranking together.
QStringList ids(const QVector<ScoredChunk>& results)
{
    QStringList list;
    for (const ScoredChunk& result : results)
        list.append(result.chunk.id);
    return list;
}

QStringList ids(const QVector<Document>& chunks)
{
    QStringList list;
    for (const Document& chunk : chunks)
        list.append(chunk.id);
    return list;
}

// Deterministic vectors that spread over all directions.
QVector<float> vectorFor(int seed, int dimensions)
{
    QVector<float> vector(dimensions);
    // Unsigned arithmetic wraps modulo 2^32, which makes the sequence the same on every platform
    // and run. The state depends on the seed alone, so a later call with the same seed rebuilds
    // the same vector.
    quint32 state = quint32(seed) * 2654435761u + 12345u;
    for (float& value : vector) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, so the cast to int cannot turn negative and the remainder lies
        // in 0..2000. A remainder of 0 gives -1.0, 1000 gives 0.0 and 2000 gives 1.0, in steps of
        // 0.001.
        value = float(int(state >> 8) % 2001 - 1000) / 1000.0f;
    }
    return vector;
}

// Plain reference formula that the stores' scores are measured against, summed in double to keep
// rounding small. Both vectors must have the same size, and neither may be all zeros, since that
// would divide zero by zero.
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

// Each test slot runs once per global data row, that is once per kind of store, and gets its store
// from init(). Tests therefore share no chunks and may run in any order. They talk to the store
// through the VectorStore interface only, so an expectation written here binds both
// implementations.
class VectorStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void init();
    void cleanup();

    void searchRanksByCosineBestFirst();
    void equalScoresKeepTheOrderAdded();
    void searchIsEmptyForQueriesThatCannotMatch();
    void addIsAllOrNothing_data();
    void addIsAllOrNothing();
    void firstAddFixesAnUnknownSize();
    void embeddingModelCannotChangeWhileTheStoreHoldsChunks();
    void removeSourceRemovesAllItsChunksAndOnlyThem();
    void replaceSourceSwapsTheChunksOfOneSource();
    void replaceSourceRefusesChunksOfAnotherSourceAndKeepsTheOld();
    void sourceHashIsTheHashAllChunksShare();
    void clearEmptiesTheStoreAndForgetsTheModel();
    void chunksReturnsEverythingInTheOrderAdded();
    void searchStaysExactAcrossRemovalsAndAdds();

private:
    std::unique_ptr<VectorStore> makeStore();

    // Declared before m_store, so that even without cleanup() the store would be destroyed first
    // and the folder with its database file last.
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<VectorStore> m_store;
};

// Global data: Qt Test repeats all test slots for each row and combines it with a slot's own rows.
// addIsAllOrNothing, with its six rows, thus runs twelve times.
void VectorStoreTest::initTestCase_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("memory") << QStringLiteral("memory");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
}

// Reads the current global row, so it works only while Qt Test is running a slot or its init(). A
// kind other than "memory" yields the SQLite store, which needs m_folder to exist already. A third
// implementation needs a row in initTestCase_data() and a branch here.
std::unique_ptr<VectorStore> VectorStoreTest::makeStore()
{
    QFETCH_GLOBAL(QString, kind);
    if (kind == QLatin1String("memory"))
        return std::make_unique<InMemoryVectorStore>();
    auto store = std::make_unique<SqliteVectorStore>(m_folder->filePath(QStringLiteral("v.db")));
    return store;
}

void VectorStoreTest::init()
{
    // The folder must come before makeStore(), which asks it for the database path. A new folder
    // per test means the SQLite store finds no file left by an earlier test.
    m_folder = std::make_unique<QTemporaryDir>();
    // QVERIFY returns from init() on failure, so no store is built on a folder that could not be
    // created.
    QVERIFY(m_folder->isValid());
    m_store = makeStore();
    QCOMPARE(m_store->size(), 0);
}

void VectorStoreTest::cleanup()
{
    // The store goes before its folder: removing a directory can fail while a database file in it
    // is still open, notably on Windows.
    m_store.reset();
    m_folder.reset();
}

// The vectors differ in length as well as direction, so the expected scores hold only if length is
// divided out. The chunks are added in an order that is neither the ranking nor alphabetical.
void VectorStoreTest::searchRanksByCosineBestFirst()
{
    VectorStore& store = *m_store;
    QString error;
    QVERIFY2(store.setEmbeddingModel(QStringLiteral("m"), 3, &error), qPrintable(error));
    QVERIFY2(store.add({chunk(QStringLiteral("c#0")), chunk(QStringLiteral("a#0")),
                        chunk(QStringLiteral("d#0")), chunk(QStringLiteral("b#0"))},
                       {{0, 5, 0}, {3, 0, 0}, {-1, 0, 0}, {1, 1, 0}}, &error),
             qPrintable(error));
    QVERIFY(error.isEmpty());
    QCOMPARE(store.size(), 4);

    // A limit above the number of chunks returns all four, including the ones with zero and
    // negative scores: there is no score threshold.
    const QVector<ScoredChunk> results = store.search({2, 0, 0}, 10);
    QCOMPARE(ids(results), QStringList({QStringLiteral("a#0"), QStringLiteral("b#0"),
                                        QStringLiteral("c#0"), QStringLiteral("d#0")}));
    // For the query {2,0,0}: a is 6/(2*3) = 1, b is 2/(2*sqrt(2)) = sqrt(0.5), c is 0 and d is
    // -2/(2*1) = -1. The tolerance leaves room for float rounding.
    QVERIFY(std::abs(results.at(0).score - 1.0) < 1e-6);
    QVERIFY(std::abs(results.at(1).score - std::sqrt(0.5)) < 1e-6);
    QVERIFY(std::abs(results.at(2).score) < 1e-6);
    QVERIFY(std::abs(results.at(3).score + 1.0) < 1e-6);
    // Compares the whole document, so text and metadata have to come back with the hit, not just
    // the id.
    QCOMPARE(results.at(0).chunk, chunk(QStringLiteral("a#0")));

    // Here c scores 1 and b about 0.707, while a and d score 0 and fall outside the limit of 2.
    QCOMPARE(ids(store.search({0, 1, 0}, 2)),
             QStringList({QStringLiteral("c#0"), QStringLiteral("b#0")}));
}

// z, x and w all point along the query and score 1, whatever their length; y scores 0. The ids run
// backwards through the alphabet, so breaking ties by id would fail, and the two add() calls show
// that the order carries across calls. No model is set first: add() does not require one.
void VectorStoreTest::equalScoresKeepTheOrderAdded()
{
    VectorStore& store = *m_store;
    QVERIFY(
        store.add({chunk(QStringLiteral("z#0")), chunk(QStringLiteral("y#0"))}, {{1, 0}, {0, 1}}));
    QVERIFY(
        store.add({chunk(QStringLiteral("x#0")), chunk(QStringLiteral("w#0"))}, {{2, 0}, {1, 0}}));
    QCOMPARE(ids(store.search({1, 0}, 3)),
             QStringList({QStringLiteral("z#0"), QStringLiteral("x#0"), QStringLiteral("w#0")}));
    // The limit must cut after ties are settled, so the earliest of the three equal chunks is the
    // one kept.
    QCOMPARE(ids(store.search({1, 0}, 1)), QStringList{QStringLiteral("z#0")});
}

void VectorStoreTest::searchIsEmptyForQueriesThatCannotMatch()
{
    VectorStore& store = *m_store;
    // Asked before anything is added, when the store has no vector size yet either.
    QVERIFY(store.search({1, 0}, 3).isEmpty());
    QVERIFY(store.add({chunk(QStringLiteral("a#0"))}, {{1, 0}}));
    QVERIFY(store.search({1, 0}, 0).isEmpty());
    QVERIFY(store.search({1, 0}, -2).isEmpty());
    // Three numbers against stored vectors of two: a size mismatch yields no hits, as search() has
    // no error argument here to report it.
    QVERIFY(store.search({1, 0, 0}, 3).isEmpty());
    // A zero vector has no direction, so its cosine is undefined.
    QVERIFY(store.search({0, 0}, 3).isEmpty());
    QVERIFY(store.search({std::numeric_limits<float>::quiet_NaN(), 1}, 3).isEmpty());
    // The counterpart to the refusals above: the chunk is there and can be found, so the empty
    // results came from the queries and limits.
    QCOMPARE(store.search({1, 0}, 3).size(), 1);
}

// Each row is one bad call against a store that already holds 'a#0' under model 'm' with 3
// dimensions. Where a row has two chunks, the first would fit on its own and the fault shows up at
// the second, so a store that wrote chunk by chunk would leave 'n#0' behind.
void VectorStoreTest::addIsAllOrNothing_data()
{
    QTest::addColumn<QVector<Document>>("chunks");
    QTest::addColumn<QVector<QVector<float>>>("vectors");
    // Matched as a part of the error message, so a row may give only the telling words, as "not
    // finite" does.
    QTest::addColumn<QString>("problem");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    QTest::newRow("fewer vectors than chunks")
        << QVector<Document>{chunk(QStringLiteral("n#0")), chunk(QStringLiteral("n#1"))}
        << QVector<QVector<float>>{{1, 2, 3}} << QStringLiteral("2 chunks came with 1 vectors");
    QTest::newRow("another size than stored")
        << QVector<Document>{chunk(QStringLiteral("n#0")), chunk(QStringLiteral("n#1"))}
        << QVector<QVector<float>>{{1, 2, 3}, {1, 2, 3, 4}}
        << QStringLiteral("The vector of chunk 'n#1' has 4 dimensions, but the store holds "
                          "vectors of embedding model 'm' (3 dimensions); vectors of another "
                          "size need a re-index");
    QTest::newRow("not a number")
        << QVector<Document>{chunk(QStringLiteral("n#0")), chunk(QStringLiteral("n#1"))}
        << QVector<QVector<float>>{{1, 2, 3}, {1, nan, 3}}
        << QStringLiteral("The vector of chunk 'n#1' holds a number that is not finite");
    QTest::newRow("infinite") << QVector<Document>{chunk(QStringLiteral("n#0"))}
                              << QVector<QVector<float>>{{infinity, 0, 0}}
                              << QStringLiteral("not finite");
    // Clashes with the chunk that the test stores beforehand.
    QTest::newRow("id already stored")
        << QVector<Document>{chunk(QStringLiteral("n#0")), chunk(QStringLiteral("a#0"))}
        << QVector<QVector<float>>{{1, 2, 3}, {1, 2, 3}}
        << QStringLiteral("A chunk with id 'a#0' is already stored.");
    // Neither chunk is in the store yet, so the ids have to be checked against each other as well
    // as against what is stored.
    QTest::newRow("id twice in one call")
        << QVector<Document>{chunk(QStringLiteral("n#0")), chunk(QStringLiteral("n#0"))}
        << QVector<QVector<float>>{{1, 2, 3}, {1, 2, 3}}
        << QStringLiteral("A chunk with id 'n#0' is already stored.");
}

void VectorStoreTest::addIsAllOrNothing()
{
    QFETCH(QVector<Document>, chunks);
    QFETCH(QVector<QVector<float>>, vectors);
    QFETCH(QString, problem);

    VectorStore& store = *m_store;
    QVERIFY(store.setEmbeddingModel(QStringLiteral("m"), 3));
    QVERIFY(store.add({chunk(QStringLiteral("a#0"))}, {{1, 0, 0}}));
    QString error;
    // The error is compared before anything else uses the variable, since the successful add() at
    // the end empties it.
    QVERIFY(!store.add(chunks, vectors, &error));
    QVERIFY2(error.contains(problem), qPrintable(error));
    QCOMPARE(ids(store.chunks()), QStringList{QStringLiteral("a#0")});
    // The query equals the vector of 'n#0' in most rows. Had that chunk slipped into the index it
    // would score 1 and come first, ahead of 'a#0' with 1/sqrt(14), about 0.27.
    QCOMPARE(ids(store.search({1, 2, 3}, 5)), QStringList{QStringLiteral("a#0")});
    QCOMPARE(store.sourceHash(QStringLiteral("n")), QString());
    // The same store still takes what fits.
    QVERIFY(store.add({chunk(QStringLiteral("n#0"))}, {{0, 1, 0}}, &error));
    // The variable still held the refusal's message, so this shows that a successful call clears
    // it.
    QVERIFY(error.isEmpty());
}

void VectorStoreTest::firstAddFixesAnUnknownSize()
{
    VectorStore& store = *m_store;
    // Zero means that the size is not known yet; the name alone is recorded.
    QVERIFY(store.setEmbeddingModel(QStringLiteral("later"), 0));
    QCOMPARE(store.dimensions(), 0);
    QString error;
    // With no stored size to check against, the vectors of one call must agree among themselves: 4
    // and 2 do not.
    QVERIFY(!store.add({chunk(QStringLiteral("a#0")), chunk(QStringLiteral("a#1"))},
                       {{1, 0, 0, 0}, {1, 0}}, &error));
    QVERIFY2(error.contains(QLatin1String("one store holds vectors of one size")),
             qPrintable(error));
    // A refused add() must not fix the size either, or the first vector's 4 would already stand
    // here.
    QCOMPARE(store.dimensions(), 0);
    // One chunk with one vector of no numbers: the counts match, yet accepting it would fix the
    // size at 0, which stands for unknown.
    QVERIFY(!store.add({chunk(QStringLiteral("a#0"))}, {{}}, &error));
    QVERIFY2(error.contains(QLatin1String("is empty")), qPrintable(error));
    QVERIFY(store.add({chunk(QStringLiteral("a#0"))}, {{1, 0, 0, 0}}));
    QCOMPARE(store.dimensions(), 4);
    QCOMPARE(store.embeddingModel(), QStringLiteral("later"));
    QVERIFY(!store.add({chunk(QStringLiteral("b#0"))}, {{1, 0, 0}}, &error));
    // Passing 0 again for the same model keeps the size learned from the first add() instead of
    // resetting it to unknown.
    QVERIFY(store.setEmbeddingModel(QStringLiteral("later"), 0));
    QCOMPARE(store.dimensions(), 4);
}

void VectorStoreTest::embeddingModelCannotChangeWhileTheStoreHoldsChunks()
{
    VectorStore& store = *m_store;
    QString error;
    // Empty: anything goes.
    QVERIFY(store.setEmbeddingModel(QStringLiteral("first"), 8));
    QVERIFY(store.setEmbeddingModel(QStringLiteral("hashing"), 4, &error));
    // A negative size is refused even while the store is empty, and the setting made before it
    // stays in force.
    QVERIFY(!store.setEmbeddingModel(QStringLiteral("hashing"), -1, &error));
    QCOMPARE(store.dimensions(), 4);
    QVERIFY(store.add({chunk(QStringLiteral("a#0"))}, {{1, 0, 0, 0}}));

    // The size matches, so the vectors would fit, but numbers from two models are not comparable;
    // the name alone is reason enough to refuse.
    QVERIFY(!store.setEmbeddingModel(QStringLiteral("text-embedding-3-small"), 4, &error));
    QCOMPARE(error, QStringLiteral("The store holds 1 chunks embedded with embedding model "
                                   "'hashing' (4 dimensions); vectors of embedding model "
                                   "'text-embedding-3-small' (4 dimensions) do not compare with "
                                   "them, so the sources need a re-index (clear the store "
                                   "first)."));
    // The same name with another size is refused too, and after both refusals the model and size
    // are unchanged.
    QVERIFY(!store.setEmbeddingModel(QStringLiteral("hashing"), 5, &error));
    QVERIFY(error.contains(QLatin1String("re-index")));
    QCOMPARE(store.embeddingModel(), QStringLiteral("hashing"));
    QCOMPARE(store.dimensions(), 4);
    // Repeating the current setting succeeds with chunks present, so a program can declare its
    // model at each start.
    QVERIFY(store.setEmbeddingModel(QStringLiteral("hashing"), 4, &error));
    QVERIFY(error.isEmpty());
    QVERIFY(store.setEmbeddingModel(QStringLiteral("hashing"), 0, &error));
    QCOMPARE(store.dimensions(), 4);

    // clear() lifts the restriction: with no chunks left, both name and size may change.
    QVERIFY(store.clear());
    QVERIFY(store.setEmbeddingModel(QStringLiteral("text-embedding-3-small"), 1536, &error));
    QCOMPARE(store.embeddingModel(), QStringLiteral("text-embedding-3-small"));
    QCOMPARE(store.dimensions(), 1536);
}

// The chunks of source a are not neighbours in the store, so removal has to go by source and not
// by a contiguous range. Search, chunk list and hash are each checked, since they must agree after
// the removal.
void VectorStoreTest::removeSourceRemovesAllItsChunksAndOnlyThem()
{
    VectorStore& store = *m_store;
    QVERIFY(store.add({chunk(QStringLiteral("a#0"), QStringLiteral("ha")),
                       chunk(QStringLiteral("b#0"), QStringLiteral("hb")),
                       chunk(QStringLiteral("a#1"), QStringLiteral("ha")),
                       chunk(QStringLiteral("c#0"))},
                      {{1, 0}, {0.9f, 0.1f}, {0.8f, 0.2f}, {0, 1}}));
    QString error;
    QVERIFY(store.removeSource(QStringLiteral("a"), &error));
    QVERIFY(error.isEmpty());
    QCOMPARE(store.size(), 2);
    QCOMPARE(ids(store.chunks()), QStringList({QStringLiteral("b#0"), QStringLiteral("c#0")}));
    QCOMPARE(ids(store.search({1, 0}, 5)),
             QStringList({QStringLiteral("b#0"), QStringLiteral("c#0")}));
    QCOMPARE(store.sourceHash(QStringLiteral("a")), QString());
    QCOMPARE(store.sourceHash(QStringLiteral("b")), QStringLiteral("hb"));
    // Removing a source that is not there counts as success and changes nothing.
    QVERIFY(store.removeSource(QStringLiteral("unknown")));
    QCOMPARE(store.size(), 2);
    // The removed ids are free again.
    QVERIFY(store.add({chunk(QStringLiteral("a#0"))}, {{1, 0}}));
}

void VectorStoreTest::replaceSourceSwapsTheChunksOfOneSource()
{
    VectorStore& store = *m_store;
    QVERIFY(store.add({chunk(QStringLiteral("a#0"), QStringLiteral("v1")),
                       chunk(QStringLiteral("a#1"), QStringLiteral("v1")),
                       chunk(QStringLiteral("a#2"), QStringLiteral("v1")),
                       chunk(QStringLiteral("b#0"), QStringLiteral("hb"))},
                      {{1, 0}, {1, 0.1f}, {1, 0.2f}, {0, 1}}));
    // Keeps the id of an old chunk but changes text, hash and vector. The old chunks must be out
    // of the way before the duplicate check on ids, or this call would be refused.
    Document changed = chunk(QStringLiteral("a#0"), QStringLiteral("v2"));
    changed.text = QStringLiteral("new text");
    QString error;
    QVERIFY2(store.replaceSource(QStringLiteral("a"),
                                 {changed, chunk(QStringLiteral("a#1"), QStringLiteral("v2"))},
                                 {{0, 1}, {0.1f, 1}}, &error),
             qPrintable(error));
    // The replacements go to the end, as newly added chunks do, so b now comes first; a#2 is gone
    // because the new set lacks it.
    QCOMPARE(ids(store.chunks()),
             QStringList({QStringLiteral("b#0"), QStringLiteral("a#0"), QStringLiteral("a#1")}));
    QCOMPARE(store.chunks().at(1).text, QStringLiteral("new text"));
    // Also shows that no chunk with "v1" remains: mixed hashes would give an empty result.
    QCOMPARE(store.sourceHash(QStringLiteral("a")), QStringLiteral("v2"));
    QCOMPARE(store.sourceHash(QStringLiteral("b")), QStringLiteral("hb"));
    // The new a#1 scores 0.1/sqrt(1.01), about 0.1, and the others 0. The old vector of a#0 would
    // have scored 1 and won.
    QCOMPARE(ids(store.search({1, 0}, 1)), QStringList{QStringLiteral("a#1")});

    // Nothing new: the same as removing; an unknown source: the same as adding.
    QVERIFY(store.replaceSource(QStringLiteral("a"), {}, {}));
    QCOMPARE(ids(store.chunks()), QStringList{QStringLiteral("b#0")});
    QVERIFY(store.replaceSource(QStringLiteral("c"), {chunk(QStringLiteral("c#0"))}, {{1, 1}}));
    QCOMPARE(ids(store.chunks()), QStringList({QStringLiteral("b#0"), QStringLiteral("c#0")}));
}

void VectorStoreTest::replaceSourceRefusesChunksOfAnotherSourceAndKeepsTheOld()
{
    VectorStore& store = *m_store;
    QVERIFY(
        store.add({chunk(QStringLiteral("a#0")), chunk(QStringLiteral("b#0"))}, {{1, 0}, {0, 1}}));
    // Snapshot taken before three refused calls; comparing it at the end covers text, metadata and
    // order as well as ids.
    const QVector<Document> before = store.chunks();
    QString error;
    QVERIFY(!store.replaceSource(QStringLiteral("a"),
                                 {chunk(QStringLiteral("a#0")), chunk(QStringLiteral("x#0"))},
                                 {{1, 1}, {1, 1}}, &error));
    QCOMPARE(error, QStringLiteral("Chunk 'x#0' belongs to source 'x', not to 'a' that it should "
                                   "replace."));
    // The id exists in the store, but under source b, so replacing a may not touch it.
    QVERIFY(!store.replaceSource(QStringLiteral("a"), {chunk(QStringLiteral("b#0"))}, {{1, 1}},
                                 &error));
    // The source is right and only the vector size is wrong, 3 against 2. This failure must not
    // cost the old chunks of a either.
    QVERIFY(!store.replaceSource(QStringLiteral("a"), {chunk(QStringLiteral("a#5"))}, {{1, 1, 1}},
                                 &error));
    QVERIFY(error.contains(QLatin1String("re-index")));
    QCOMPARE(store.chunks(), before);
    QCOMPARE(ids(store.search({1, 0}, 5)),
             QStringList({QStringLiteral("a#0"), QStringLiteral("b#0")}));
}

// An empty result stands for three cases alike: differing hashes, no hash and an unknown source. A
// caller cannot tell them apart. The vectors play no part here, hence one dimension.
void VectorStoreTest::sourceHashIsTheHashAllChunksShare()
{
    VectorStore& store = *m_store;
    QVERIFY(store.add({chunk(QStringLiteral("same#0"), QStringLiteral("h1")),
                       chunk(QStringLiteral("same#1"), QStringLiteral("h1")),
                       chunk(QStringLiteral("mixed#0"), QStringLiteral("h1")),
                       chunk(QStringLiteral("mixed#1"), QStringLiteral("h2")),
                       chunk(QStringLiteral("none#0"))},
                      {{1}, {1}, {1}, {1}, {1}}));
    QCOMPARE(store.sourceHash(QStringLiteral("same")), QStringLiteral("h1"));
    QCOMPARE(store.sourceHash(QStringLiteral("mixed")), QString());
    QCOMPARE(store.sourceHash(QStringLiteral("none")), QString());
    QCOMPARE(store.sourceHash(QStringLiteral("unknown")), QString());
    // Replaces both mixed chunks by a single one, which leaves one hash and so a definite answer
    // again.
    QVERIFY(store.replaceSource(QStringLiteral("mixed"),
                                {chunk(QStringLiteral("mixed#0"), QStringLiteral("h3"))}, {{1}}));
    QCOMPARE(store.sourceHash(QStringLiteral("mixed")), QStringLiteral("h3"));
}

void VectorStoreTest::clearEmptiesTheStoreAndForgetsTheModel()
{
    VectorStore& store = *m_store;
    QVERIFY(store.setEmbeddingModel(QStringLiteral("m"), 2));
    QVERIFY(store.add({chunk(QStringLiteral("a#0"), QStringLiteral("h"))}, {{1, 0}}));
    // Filled beforehand so that the check after clear() proves the message was emptied, not merely
    // left alone.
    QString error = QStringLiteral("stale");
    QVERIFY(store.clear(&error));
    QVERIFY(error.isEmpty());
    QCOMPARE(store.size(), 0);
    QVERIFY(store.chunks().isEmpty());
    QVERIFY(store.search({1, 0}, 3).isEmpty());
    QCOMPARE(store.embeddingModel(), QString());
    QCOMPARE(store.dimensions(), 0);
    QCOMPARE(store.sourceHash(QStringLiteral("a")), QString());
    // The same id and a different vector size are both accepted, so neither the ids nor the old
    // size of 2 outlive clear().
    QVERIFY(store.add({chunk(QStringLiteral("a#0"))}, {{1, 0, 0}}));
    QCOMPARE(store.dimensions(), 3);
}

void VectorStoreTest::chunksReturnsEverythingInTheOrderAdded()
{
    VectorStore& store = *m_store;
    Document rich = chunk(QStringLiteral("/notes/笔记.md#0"), QStringLiteral("abc"));
    // Quotes, a semicolon and a comment mark would break an SQL statement pieced together from
    // strings, and the emoji lies outside the 16-bit range, so it takes two QChar units.
    rich.text = QStringLiteral("第一段 😀 with 'quotes'; DROP TABLE x; --");
    rich.metadata.insert(QLatin1String("heading"), QStringLiteral("标题"));
    // Metadata holds more than strings: numbers and a nested object must keep their JSON types to
    // pass the comparison with rich below.
    rich.metadata.insert(QLatin1String("start"), 42);
    rich.metadata.insert(QLatin1String("page"), 3);
    rich.metadata.insert(QLatin1String("nested"), QJsonObject{{QLatin1String("k"), true}});
    QVERIFY(store.add({chunk(QStringLiteral("b#0")), rich}, {{1, 0}, {0, 1}}));
    QVERIFY(store.add({chunk(QStringLiteral("a#0"))}, {{1, 1}}));
    const QVector<Document> chunks = store.chunks();
    // The ids are not in alphabetical order, so sorted output would fail, and the last one comes
    // from a second add() call.
    QCOMPARE(ids(chunks), QStringList({QStringLiteral("b#0"), QStringLiteral("/notes/笔记.md#0"),
                                       QStringLiteral("a#0")}));
    QCOMPARE(chunks.at(1), rich);
    QCOMPARE(store.sourceHash(QStringLiteral("/notes/笔记.md")), QStringLiteral("abc"));
}

// Applies the same changes to the store and to a plain hash of id to vector, then checks the
// store's top ten against a brute-force ranking of that hash. An index left out of step by a
// removal would show up as a wrong or missing hit.
void VectorStoreTest::searchStaysExactAcrossRemovalsAndAdds()
{
    VectorStore& store = *m_store;
    const int dimensions = 24;
    QHash<QString, QVector<float>> expected;
    for (int source = 0; source < 12; ++source) {
        QVector<Document> chunks;
        QVector<QVector<float>> vectors;
        for (int i = 0; i < 15; ++i) {
            chunks.append(chunk(QStringLiteral("s%1#%2").arg(source).arg(i)));
            // With i below 15, source * 100 + i is unique for each chunk and stays at or below
            // 1114, clear of the seeds 5000 to 5004 and 9999 used further down.
            vectors.append(vectorFor(source * 100 + i, dimensions));
            expected.insert(chunks.last().id, vectors.last());
        }
        QVERIFY(store.add(chunks, vectors));
    }
    // Removes sources 0, 3, 6 and 9, at the front and in the middle of the insertion order. Source
    // 4 is not among them, so replaceSource() below has old chunks to replace.
    for (int source = 0; source < 12; source += 3) {
        QVERIFY(store.removeSource(QStringLiteral("s%1").arg(source)));
        for (int i = 0; i < 15; ++i)
            expected.remove(QStringLiteral("s%1#%2").arg(source).arg(i));
    }
    QVERIFY(store.replaceSource(QStringLiteral("s4"), {chunk(QStringLiteral("s4#0"))},
                                {vectorFor(9999, dimensions)}));
    // The old s4#0 goes as well; its new vector is inserted only after this loop, which would
    // otherwise delete it.
    for (int i = 0; i < 15; ++i)
        expected.remove(QStringLiteral("s4#%1").arg(i));
    expected.insert(QStringLiteral("s4#0"), vectorFor(9999, dimensions));
    // 180 chunks were added, 60 removed, and the 15 of s4 became 1, which leaves 106.
    QCOMPARE(store.size(), expected.size());

    for (int q = 0; q < 5; ++q) {
        const QVector<float> query = vectorFor(5000 + q, dimensions);
        QVector<QPair<double, QString>> brute;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            brute.append({cosine(query, it.value()), it.key()});
        // Orders by score alone over a hash with no defined order, so the comparison by id relies
        // on the leading scores being distinct, which the spread-out vectors provide.
        std::sort(brute.begin(), brute.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        const QVector<ScoredChunk> results = store.search(query, 10);
        QCOMPARE(results.size(), 10);
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(results.at(i).chunk.id, brute.at(i).second);
            // The ranking must match exactly; the score may differ slightly, as a store may
            // calculate in float where the reference uses double.
            QVERIFY(std::abs(results.at(i).score - brute.at(i).first) < 1e-5);
        }
    }
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(VectorStoreTest)
#include "tst_vectorstore.moc"
