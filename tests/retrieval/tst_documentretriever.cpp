#include <QtAgent/Bm25Index.h>
#include <QtAgent/DocumentRetriever.h>
#include <QtAgent/EmbeddingJob.h>
#include <QtAgent/EmbeddingModel.h>
#include <QtAgent/HashingEmbeddings.h>
#include <QtAgent/InMemoryVectorStore.h>
#include <QtAgent/RetrievalJob.h>

#include "JobWatcher.h"

#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::JobWatcher;

namespace {

// Answers every text with the same vector, or fails, so a test sets the vector ranking.
class FixedEmbeddings : public EmbeddingModel
{
public:
    // Its length also sets the reported dimensions and the model name, so {1, 0} makes the model
    // call itself "fixed-2".
    QVector<float> vector;
    // A non-empty text turns every embed() into a failure carrying this text.
    QString failure;
    // Counts failing calls too, as embed() raises it before choosing the outcome.
    int calls = 0;

    EmbeddingJob* embed(const QStringList& texts, QObject* parent) override
    {
        ++calls;
        // The caller's parent comes first and the model itself is the fallback, so the job has an
        // owner either way. The cancel test depends on this, because it looks for the embedding
        // job beneath the retrieval job.
        auto* job = new EmbeddingJob(parent ? parent : this);
        if (!failure.isEmpty())
            job->failLater(failure);
        else
            job->finishLater(QVector<QVector<float>>(texts.size(), vector));
        return job;
    }
    QString modelName() const override { return QStringLiteral("fixed-%1").arg(vector.size()); }
    int dimensions() const override { return vector.size(); }
};

// The id doubles as the "source" metadata, so a chunk needs only a name and its words.
Document chunk(const QString& id, const QString& text)
{
    return Document{id, text, QJsonObject{{QLatin1String("source"), id}}};
}

// Drops the scores, so a ranking can be compared as a plain list of ids.
QStringList ids(const QVector<ScoredChunk>& results)
{
    QStringList list;
    for (const ScoredChunk& result : results)
        list.append(result.chunk.id);
    return list;
}

// Runs one retrieval to its end. A null result means that the job did not end in the time allowed;
// a failed job is still returned, so a caller that cares must ask hasFailed(). Callers read the
// job after the local watcher is gone.
RetrievalJob* finishedRetrieval(DocumentRetriever& retriever, const QString& question, int k,
                                QString* error = nullptr)
{
    RetrievalJob* job = retriever.retrieve(question, k);
    JobWatcher watcher(job);
    if (!watcher.waitForEnded())
        return nullptr;
    // Written only once the job has ended, so a timeout leaves the caller's string untouched.
    if (error)
        *error = watcher.errorString();
    return job;
}

} // namespace

class DocumentRetrieverTest : public QObject
{
    Q_OBJECT

private slots:
    void fusesBothRankingsByReciprocalRank();
    void fusionTakesTheTop50OfEachRanking();
    void eachRankingAloneKeepsItsOwnScores();
    void fails_data();
    void fails();
    void lexicalIndexIsRebuiltFromAStoreHoldingData();
    void cancelDuringEmbeddingEndsWithoutOutcome();
    void hashingEmbeddingsFindChineseAndEnglishText();
};

void DocumentRetrieverTest::fusesBothRankingsByReciprocalRank()
{
    // The vector ranking is A, B, C, D; only C and D hold the question's words, D more often.
    InMemoryVectorStore store;
    // Only the chunks' words matter to the index and only the vectors below to the store, so the
    // two rankings can be set against each other.
    const QVector<Document> chunks{
        chunk(QStringLiteral("A"), QStringLiteral("apples")),
        chunk(QStringLiteral("B"), QStringLiteral("pears")),
        chunk(QStringLiteral("C"), QStringLiteral("qt signals")),
        chunk(QStringLiteral("D"), QStringLiteral("qt signals signals"))};
    // The recorded name has to equal the model's own, here "fixed-2" for two dimensions, or the
    // retrieval fails as in the "other model" row below.
    QVERIFY(store.setEmbeddingModel(QStringLiteral("fixed-2"), 2));
    // Against the query {1, 0} the cosines are about 1.0, 0.95, 0.64 and 0.11, which gives the
    // order A, B, C, D.
    QVERIFY(store.add(chunks, {{1.0f, 0.0f}, {0.9f, 0.3f}, {0.5f, 0.6f}, {0.1f, 0.9f}}));
    Bm25Index lexical;
    FixedEmbeddings embeddings;
    embeddings.vector = {1.0f, 0.0f};
    DocumentRetriever retriever;
    retriever.setEmbeddings(&embeddings);
    retriever.setVectorStore(&store);
    // The index is still empty here and the store already holds data, so attaching it makes the
    // retriever fill it. The search below proves this before any retrieval has run.
    retriever.setLexicalIndex(&lexical);
    QCOMPARE(ids(lexical.search(QStringLiteral("signals"), 10)),
             (QStringList{QStringLiteral("D"), QStringLiteral("C")}));

    RetrievalJob* job = finishedRetrieval(retriever, QStringLiteral("signals"), 10);
    QVERIFY(job);
    QVERIFY(!job->hasFailed());
    const QVector<ScoredChunk> results = job->results();
    // D: 1/(60+4) + 1/(60+1); C: 1/(60+3) + 1/(60+2); A: 1/61; B: 1/62.
    QCOMPARE(ids(results), (QStringList{QStringLiteral("D"), QStringLiteral("C"),
                                        QStringLiteral("A"), QStringLiteral("B")}));
    // D and C are close, about 0.03202 against 0.03200, so even a small change to the constant 60
    // or to the rank counting shows up. QCOMPARE compares doubles with a relative tolerance, so
    // the order of the additions does not matter.
    QCOMPARE(results.at(0).score, 1.0 / 64 + 1.0 / 61);
    QCOMPARE(results.at(1).score, 1.0 / 63 + 1.0 / 62);
    QCOMPARE(results.at(2).score, 1.0 / 61);
    QCOMPARE(results.at(3).score, 1.0 / 62);
    QCOMPARE(job->question(), QStringLiteral("signals"));

    // The limit applies after the fusion. If each ranking were cut to 2 first, A and B would meet
    // D and C with one term each, and A would lead with 1/61 instead of D.
    RetrievalJob* two = finishedRetrieval(retriever, QStringLiteral("signals"), 2);
    QCOMPARE(ids(two->results()), (QStringList{QStringLiteral("D"), QStringLiteral("C")}));
}

// Pins how deep each ranking is read. The limit of 50 holds even though the caller asks for 100.
void DocumentRetrieverTest::fusionTakesTheTop50OfEachRanking()
{
    // 60 chunks with falling cosines; only the 55th by vector holds the question's word.
    InMemoryVectorStore store;
    QVector<Document> chunks;
    QVector<QVector<float>> vectors;
    for (int i = 0; i < 60; ++i) {
        // Index 54 is rank 55, just past the part of the vector ranking that counts.
        chunks.append(chunk(QStringLiteral("c%1").arg(i),
                            i == 54 ? QStringLiteral("needle") : QStringLiteral("hay")));
        // The cosine with {1, 0} is 1/sqrt(1 + (i/10)^2), which falls strictly: 1.0 for c0, about
        // 0.71 for c10. Rank and index therefore go together without ties.
        vectors.append({1.0f, float(i) / 10});
    }
    // No model name is recorded in this store, and the retrieval still goes through; only a
    // recorded name that differs makes it fail.
    QVERIFY(store.add(chunks, vectors));
    Bm25Index lexical;
    FixedEmbeddings embeddings;
    embeddings.vector = {1.0f, 0.0f};
    DocumentRetriever retriever;
    retriever.setEmbeddings(&embeddings);
    retriever.setVectorStore(&store);
    retriever.setLexicalIndex(&lexical);

    RetrievalJob* job = finishedRetrieval(retriever, QStringLiteral("needle"), 100);
    const QVector<ScoredChunk> results = job->results();
    // 50 from the vectors and the needle from the words, which gets nothing for its rank 55.
    QCOMPARE(results.size(), 51);
    // Equal sums: the vector ranking's first comes before the lexical ranking's first.
    QCOMPARE(ids(results.mid(0, 2)), (QStringList{QStringLiteral("c0"), QStringLiteral("c54")}));
    // Had rank 55 counted, the needle would score 1/61 + 1/115 and come before c0.
    QCOMPARE(results.at(1).score, 1.0 / 61);
    // c49 has vector rank 50 and the smallest sum, 1/110, so it closes the list.
    QCOMPARE(results.last().chunk.id, QStringLiteral("c49"));
}

// With a single ranking there is nothing to fuse, so the cosine or the word score is passed
// through instead of a reciprocal rank.
void DocumentRetrieverTest::eachRankingAloneKeepsItsOwnScores()
{
    InMemoryVectorStore store;
    const QVector<Document> chunks{chunk(QStringLiteral("A"), QStringLiteral("alpha beta")),
                                   chunk(QStringLiteral("B"), QStringLiteral("beta gamma")),
                                   chunk(QStringLiteral("C"), QStringLiteral("gamma delta"))};
    // The cosines with {1, 0} are 0 for A, about 0.71 for B and 1 for C, so the best two are C and
    // B.
    QVERIFY(store.add(chunks, {{0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}}));
    FixedEmbeddings embeddings;
    embeddings.vector = {1.0f, 0.0f};

    DocumentRetriever vectorOnly;
    vectorOnly.setEmbeddings(&embeddings);
    vectorOnly.setVectorStore(&store);
    // The question's words play no part here, since the fixed model gives the same vector for any
    // text.
    RetrievalJob* byVector = finishedRetrieval(vectorOnly, QStringLiteral("gamma"), 2);
    const QVector<ScoredChunk> expectedVector = store.search({1.0f, 0.0f}, 2);
    QCOMPARE(ids(byVector->results()), ids(expectedVector));
    QCOMPARE(byVector->results().at(0).score, expectedVector.at(0).score);

    Bm25Index lexical;
    // Filled by hand, because this retriever has no store from which to fill it.
    lexical.add(chunks);
    DocumentRetriever lexicalOnly;
    lexicalOnly.setLexicalIndex(&lexical);
    RetrievalJob* byWords = finishedRetrieval(lexicalOnly, QStringLiteral("alpha beta"), 5);
    const QVector<ScoredChunk> expectedWords = lexical.search(QStringLiteral("alpha beta"), 5);
    QCOMPARE(ids(byWords->results()), ids(expectedWords));
    QCOMPARE(byWords->results().at(0).score, expectedWords.at(0).score);
    // Still the one call made by the vector retrieval: searching by words alone asks for no
    // embedding.
    QCOMPARE(embeddings.calls, 1);

    // A store whose model is missing leaves the words alone.
    lexicalOnly.setVectorStore(&store);
    // Attaching a store that holds data rebuilds the index from it. The store has the same three
    // chunks, so the expected ids from before still apply.
    RetrievalJob* stillWords = finishedRetrieval(lexicalOnly, QStringLiteral("alpha beta"), 5);
    QCOMPARE(ids(stillWords->results()), ids(expectedWords));
}

// The first two columns choose what is attached to the retriever. An empty recordedModel leaves
// the store without a model name, an empty embeddingFailure lets the embedding succeed, and error
// is a part of the message, not the whole of it.
void DocumentRetrieverTest::fails_data()
{
    QTest::addColumn<bool>("withStore");
    QTest::addColumn<bool>("withModel");
    QTest::addColumn<QString>("recordedModel");
    QTest::addColumn<QString>("embeddingFailure");
    QTest::addColumn<QString>("error");
    QTest::newRow("neither") << false << true << QString() << QString()
                             << QStringLiteral("neither a vector store nor a lexical index");
    QTest::newRow("store without model")
        << true << false << QString() << QString() << QStringLiteral("no embedding model");
    // The attached model calls itself "fixed-2", so only the names clash; the recorded dimensions
    // below agree with it.
    QTest::newRow("other model") << true << true << QStringLiteral("hashing-v1-384") << QString()
                                 << QStringLiteral(
                                        "built with the embedding model \"hashing-v1-384\"");
    QTest::newRow("embedding fails") << true << true << QString() << QStringLiteral("HTTP 503")
                                     << QStringLiteral("could not be embedded: HTTP 503");
}

// No lexical index is attached in any row, so there is no word ranking to fall back on. The store
// stays empty, which shows that the errors do not depend on its holding chunks.
void DocumentRetrieverTest::fails()
{
    QFETCH(bool, withStore);
    QFETCH(bool, withModel);
    QFETCH(QString, recordedModel);
    QFETCH(QString, embeddingFailure);
    QFETCH(QString, error);

    InMemoryVectorStore store;
    if (!recordedModel.isEmpty())
        QVERIFY(store.setEmbeddingModel(recordedModel, 2));
    FixedEmbeddings embeddings;
    embeddings.vector = {1.0f, 0.0f};
    embeddings.failure = embeddingFailure;
    DocumentRetriever retriever;
    if (withModel)
        retriever.setEmbeddings(&embeddings);
    if (withStore)
        retriever.setVectorStore(&store);

    JobWatcher watcher(retriever.retrieve(QStringLiteral("question"), 3));
    // Even a missing store or model, which could be known at once, is reported later, so a caller
    // has time to connect to the job's signals.
    QVERIFY(!watcher.job()->isFinished());
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
    QVERIFY2(watcher.errorString().contains(error), qPrintable(watcher.errorString()));
    // The order is part of the contract: the outcome first, then "ended" as the last signal.
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("failed"), QStringLiteral("ended")}));
}

// The index lives in memory while a store may arrive already filled, so the retriever brings the
// index in line as soon as it has both.
void DocumentRetrieverTest::lexicalIndexIsRebuiltFromAStoreHoldingData()
{
    InMemoryVectorStore store;
    QVERIFY(store.add({chunk(QStringLiteral("A"), QStringLiteral("kept on disk")),
                       chunk(QStringLiteral("B"), QStringLiteral("read back on start"))},
                      {{1.0f, 0.0f}, {0.0f, 1.0f}}));
    Bm25Index lexical;
    // Must vanish in the rebuild. Its word "before" is in the question asked below, so a chunk
    // left behind would turn up in the results.
    lexical.add({chunk(QStringLiteral("stale"), QStringLiteral("left from before"))});

    DocumentRetriever retriever;
    retriever.setLexicalIndex(&lexical);
    // Without a store the index is left as it was.
    QCOMPARE(lexical.size(), 1);
    retriever.setVectorStore(&store);
    QCOMPARE(lexical.size(), 2);
    // No embedding model is set, so the words alone decide: "start" is in B, and "before" is in
    // neither stored chunk.
    RetrievalJob* job = finishedRetrieval(retriever, QStringLiteral("start before"), 5);
    QCOMPARE(ids(job->results()), QStringList{QStringLiteral("B")});

    // The other order of setting rebuilds too; an empty store leaves the index alone.
    Bm25Index second;
    DocumentRetriever other;
    other.setVectorStore(&store);
    other.setLexicalIndex(&second);
    QCOMPARE(second.size(), 2);
    InMemoryVectorStore empty;
    other.setVectorStore(&empty);
    QCOMPARE(second.size(), 2);
}

// Canceling must reach the embedding in progress and must not be followed by a result or an error.
void DocumentRetrieverTest::cancelDuringEmbeddingEndsWithoutOutcome()
{
    InMemoryVectorStore store;
    QVERIFY(store.add({chunk(QStringLiteral("A"), QStringLiteral("a"))}, {{1.0f}}));
    FixedEmbeddings embeddings;
    embeddings.vector = {1.0f};
    DocumentRetriever retriever;
    retriever.setEmbeddings(&embeddings);
    retriever.setVectorStore(&store);
    JobWatcher watcher(retriever.retrieve(QStringLiteral("a"), 1));
    // Looked up before the event loop runs again, while the embedding is still pending.
    auto* embedding = watcher.job()->findChild<EmbeddingJob*>();
    QVERIFY(embedding);
    watcher.job()->cancel();
    QVERIFY(embedding->isCanceled());
    QtAgentTestSupport::settle();
    // Compared only after settling, so a late outcome of the embedding would show as an extra
    // signal.
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
}

// Runs the whole path with vectors computed from the text itself, in two scripts.
void DocumentRetrieverTest::hashingEmbeddingsFindChineseAndEnglishText()
{
    HashingEmbeddings embeddings;
    InMemoryVectorStore store;
    const QVector<Document> chunks{
        chunk(QStringLiteral("zh"), QStringLiteral("忘记密码时，在登录页点击重置密码。")),
        chunk(QStringLiteral("en"), QStringLiteral("The device exports its report as CSV.")),
        chunk(QStringLiteral("other"), QStringLiteral("状态流程可以中断并恢复。"))};
    QStringList texts;
    for (const Document& document : chunks)
        texts.append(document.text);
    // The vectors come back in the order of the texts, and the store pairs them with the chunks by
    // position.
    JobWatcher embedded(embeddings.embed(texts));
    QVERIFY(embedded.waitForEnded());
    QVERIFY(store.setEmbeddingModel(embeddings.modelName(), embeddings.dimensions()));
    QVERIFY(store.add(chunks, qobject_cast<EmbeddingJob*>(embedded.job())->vectors()));
    Bm25Index lexical;

    DocumentRetriever retriever;
    retriever.setEmbeddings(&embeddings);
    retriever.setVectorStore(&store);
    retriever.setLexicalIndex(&lexical);
    // The question shares the run 重置密码 with "zh" and no character with "other".
    RetrievalJob* chinese = finishedRetrieval(retriever, QStringLiteral("怎样重置密码？"), 1);
    QCOMPARE(ids(chinese->results()), QStringList{QStringLiteral("zh")});
    // "the" and "report" are also words of "en", while "export" differs from its "exports". The
    // other two chunks have no Latin words.
    RetrievalJob* english = finishedRetrieval(retriever, QStringLiteral("export the report"), 1);
    QCOMPARE(ids(english->results()), QStringList{QStringLiteral("en")});
}

// The jobs need an event loop but no windows, so a core application is enough.
QTEST_GUILESS_MAIN(DocumentRetrieverTest)
#include "tst_documentretriever.moc"
