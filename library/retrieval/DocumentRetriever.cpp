/*
 * Answers a question with a ranked list of chunks, taken from a vector store, a lexical index, or
 * both merged by rank. retrieve() first settles the outcomes that need no embedding, handing them
 * to the job for a later event-loop pass. Otherwise it starts an embedding job, and the search
 * runs in that job's finished() handler. The setters store plain pointers to the store and the
 * index, and refill the index from the store.
 */
#include "DocumentRetriever.h"

#include "Bm25Index.h"
#include "EmbeddingJob.h"
#include "EmbeddingModel.h"
#include "RetrievalJob.h"
#include "VectorStore.h"

#include <QHash>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// Adds up reciprocal ranks and ignores the scores passed in, whose scales differ. A chunk first in
// both lists gets 1/61 + 1/61, about 0.033, while one that is first in a single list gets about
// 0.016.
QVector<ScoredChunk> fused(const QVector<ScoredChunk>& vector, const QVector<ScoredChunk>& lexical,
                           int k)
{
    QVector<ScoredChunk> ranking;
    QHash<QString, int> positions;
    const auto take = [&](const ScoredChunk& hit, int rank) {
        // rank counts from 0 here, so the extra 1 makes the first hit 1/61.
        const double share = 1.0 / (DocumentRetriever::FusionK + rank + 1);
        const auto known = positions.constFind(hit.chunk.id);
        if (known != positions.constEnd()) {
            ranking[*known].score += share;
            return;
        }
        positions.insert(hit.chunk.id, ranking.size());
        ranking.append(ScoredChunk{hit.chunk, share});
    };
    // Read in turn, so that equal sums keep the order in which chunks first came up.
    for (int rank = 0; rank < qMax(vector.size(), lexical.size()); ++rank) {
        if (rank < vector.size())
            take(vector.at(rank), rank);
        if (rank < lexical.size())
            take(lexical.at(rank), rank);
    }
    // The sort has to be stable: an unstable one could reorder chunks with equal sums from run to
    // run of the library's implementation.
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const ScoredChunk& a, const ScoredChunk& b) { return a.score > b.score; });
    if (ranking.size() > k)
        ranking.resize(k);
    return ranking;
}

} // namespace

DocumentRetriever::DocumentRetriever(QObject* parent)
    : QObject(parent)
{}

DocumentRetriever::~DocumentRetriever() = default;

void DocumentRetriever::setEmbeddings(EmbeddingModel* embeddings)
{
    m_embeddings = embeddings;
}

EmbeddingModel* DocumentRetriever::embeddings() const
{
    return m_embeddings;
}

void DocumentRetriever::setVectorStore(VectorStore* store)
{
    m_store = store;
    rebuildLexicalIndex();
}

VectorStore* DocumentRetriever::vectorStore() const
{
    return m_store;
}

void DocumentRetriever::setLexicalIndex(Bm25Index* index)
{
    m_lexical = index;
    rebuildLexicalIndex();
}

Bm25Index* DocumentRetriever::lexicalIndex() const
{
    return m_lexical;
}

void DocumentRetriever::rebuildLexicalIndex()
{
    // An empty store leaves the index as it is, so words indexed without a store are not lost.
    if (!m_store || !m_lexical || m_store->size() == 0)
        return;
    // Cleared first, so that chunks already indexed are not added a second time.
    m_lexical->clear();
    m_lexical->add(m_store->chunks());
}

RetrievalJob* DocumentRetriever::retrieve(const QString& question, int k, QObject* parent)
{
    auto* job = new RetrievalJob(parent ? parent : this);
    job->setQuestion(question);
    EmbeddingModel* model = m_embeddings;
    // Without a model the store cannot be searched, so it counts as absent and a lexical index
    // alone still answers.
    VectorStore* store = model ? m_store : nullptr;
    Bm25Index* lexical = m_lexical;

    if (!store && !lexical) {
        job->failLater(m_store ? QStringLiteral("The retriever has a vector store but no "
                                                "embedding model to embed the question with.")
                               : QStringLiteral("The retriever has neither a vector store nor "
                                                "a lexical index to search."));
        return job;
    }
    if (k < 1) {
        job->finishLater({});
        return job;
    }
    // Checked before any embedding work is spent. A store that records no model name passes,
    // leaving only the size check below.
    if (store && !store->embeddingModel().isEmpty() &&
        store->embeddingModel() != model->modelName()) {
        job->failLater(QStringLiteral("The index was built with the embedding model \"%1\", but "
                                      "questions are embedded with \"%2\"; index the documents "
                                      "again with one model.")
                           .arg(store->embeddingModel(), model->modelName()));
        return job;
    }
    if (!store) {
        job->finishLater(lexical->search(question, k));
        return job;
    }

    // The embedding job is a child of the retrieval job, so deleting the latter also drops the
    // embedding.
    EmbeddingJob* embedding = model->embed({question}, job);
    connect(job, &AgentJob::canceled, embedding, &AgentJob::cancel);
    connect(embedding, &EmbeddingJob::failed, job, [job](const QString& error) {
        job->fail(QStringLiteral("The question could not be embedded: %1").arg(error));
    });
    // The handler captures the store and index as they were at the call: later setter calls do not
    // affect a running job, and both objects must still exist when it fires.
    connect(embedding, &EmbeddingJob::finished, job, [job, embedding, store, lexical, question, k] {
        const QVector<QVector<float>> vectors = embedding->vectors();
        if (vectors.size() != 1) {
            job->fail(QStringLiteral("The embedding model answered %1 vectors for one question.")
                          .arg(vectors.size()));
            return;
        }
        const QVector<float>& query = vectors.first();
        // A store reporting 0 dimensions has no known size yet, so there is nothing to compare.
        if (store->dimensions() > 0 && query.size() != store->dimensions()) {
            job->fail(QStringLiteral("The question's vector has %1 dimensions, the index's "
                                     "vectors %2; index the documents again with one model.")
                          .arg(query.size())
                          .arg(store->dimensions()));
            return;
        }
        if (!lexical) {
            job->finish(store->search(query, k));
            return;
        }
        job->finish(
            fused(store->search(query, FusionDepth), lexical->search(question, FusionDepth), k));
    });
    // ended() follows finished(), so the handler above has read the vectors by the time the job is
    // deleted.
    connect(embedding, &AgentJob::ended, embedding, &QObject::deleteLater);
    return job;
}

} // namespace HalvernQtLib::QtAgent
