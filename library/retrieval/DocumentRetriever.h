#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QObject>
#include <QPointer>
#include <QString>

namespace HalvernQtLib::QtAgent {

class Bm25Index;
class EmbeddingModel;
class RetrievalJob;
class VectorStore;

/// \brief Finds the chunks that answer a question, by meaning (a VectorStore searched with
/// the question's embedding) and by words (a Bm25Index), fused into one ranking.
///
/// With both a vector store (and the embedding model it was built with) and a lexical index,
/// the two rankings are fused by reciprocal rank fusion: each contributes its best
/// FusionDepth chunks, a chunk at rank r (from 1) of a ranking adds 1 / (FusionK + r), and the
/// sum is the chunk's score. Chunks are the same when their ids are. Equal sums keep the order
/// in which the chunks first appear when the two rankings are read in turn (vector 1st,
/// lexical 1st, vector 2nd, ...). Vectors find paraphrases, words find names, numbers and rare
/// terms; fused, each covers the other's blind spot, and no score scale has to be matched.
///
/// With only one of the two, its own ranking is the answer, with its own scores (a cosine from
/// the store, a BM25 score from the index), up to k chunks. With neither, the job fails.
///
/// Ownership: the embedding model is a QObject and is watched (a destroyed one reads as none).
/// The store and the index are not owned and not QObjects: they must outlive the retriever and
/// every job it started, or be replaced (or set to null) before they go. A lexical index is
/// rebuilt from the store's chunks() when the retriever is given both and the store holds
/// chunks, so an index kept only in memory matches a store read from disk; several retrievers
/// and a DocumentIndexer may share one store and one index.
///
/// \code
/// auto* retriever = new DocumentRetriever(this);
/// retriever->setEmbeddings(embeddings);
/// retriever->setVectorStore(&store);   // outlives the retriever
/// retriever->setLexicalIndex(&lexical);
/// RetrievalJob* job = retriever->retrieve(QStringLiteral("如何重置密码？"), 5);
/// connect(job, &RetrievalJob::finished, this, [this, job] { show(job->results()); });
/// connect(job, &RetrievalJob::ended, job, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT DocumentRetriever : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(DocumentRetriever)

public:
    /// The k of reciprocal rank fusion: large enough that the first ranks do not crowd out
    /// agreement further down.
    static constexpr int FusionK = 60;
    /// How many chunks of each ranking take part in the fusion.
    static constexpr int FusionDepth = 50;

    /// A retriever with nothing to search yet.
    explicit DocumentRetriever(QObject* parent = nullptr);
    /// Jobs it owns (made without a parent) go with it.
    ~DocumentRetriever() override;

    /// The model questions are embedded with; it must be the one the store was built with.
    /// Not owned.
    void setEmbeddings(EmbeddingModel* embeddings);
    /// The embedding model; null when none is set or it was destroyed.
    EmbeddingModel* embeddings() const;

    /// The store searched by the question's vector. Not owned; see the class for its lifetime.
    /// Rebuilds the lexical index from it when both are set and it holds chunks.
    void setVectorStore(VectorStore* store);
    /// The vector store; null when none is set.
    VectorStore* vectorStore() const;

    /// The index searched by the question's words. Not owned; see the class for its lifetime.
    /// Rebuilt from the store's chunks when both are set and the store holds chunks.
    void setLexicalIndex(Bm25Index* index);
    /// The lexical index; null when none is set.
    Bm25Index* lexicalIndex() const;

    /// Starts a search for up to k chunks answering question and returns its job at once; the
    /// job is a child of parent, or of the retriever when parent is null. The vector ranking
    /// needs both a store and an embedding model. The job fails, on a later pass, when neither
    /// ranking can be made, when the model is not the one the store records, or when embedding
    /// the question fails. k < 1 finishes with no chunks.
    RetrievalJob* retrieve(const QString& question, int k, QObject* parent = nullptr);

private:
    void rebuildLexicalIndex();

    QPointer<EmbeddingModel> m_embeddings;
    VectorStore* m_store = nullptr;
    Bm25Index* m_lexical = nullptr;
};

} // namespace HalvernQtLib::QtAgent
