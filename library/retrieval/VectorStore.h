#pragma once

#include <QtAgent/Document.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// Where chunks are kept with their embedding vectors, to be found again by cosine similarity.
///
/// The contract every store keeps:
/// - A store holds vectors of one embedding model and one size. setEmbeddingModel() records
///   them and refuses a change while the store holds chunks, since vectors of different models
///   do not compare; clear() starts over. Until a size is known (0), the first add() fixes it.
/// - add() and replaceSource() take all their chunks or none: a wrong count, a vector of
///   another size, a non-finite number, or a chunk id already stored (or twice in the call)
///   refuses the whole call with a readable error, and the store stays as it was.
/// - A chunk's source is its "source" metadata (empty when missing); removeSource() and
///   replaceSource() act on all chunks of one source.
/// - Failures are values: false and a text in the error out-parameter.
///
/// A store is used from one thread at a time.
class QTAGENT_CORE_EXPORT VectorStore
{
public:
    /// Destroys the store; what a store keeps on disk stays there.
    virtual ~VectorStore();

    /// Adds the chunks, vectors[i] belonging to chunks[i]. All or nothing, see the class.
    virtual bool add(const QVector<Document>& chunks, const QVector<QVector<float>>& vectors,
                     QString* error = nullptr) = 0;
    /// Removes every chunk of the source; true also when it had none.
    virtual bool removeSource(const QString& source, QString* error = nullptr) = 0;
    /// Removes every chunk of the source and adds these in one step: afterwards the store holds
    /// either the new chunks or, on failure, still the old ones, never a mix or neither, even
    /// across a crash for a store on disk. Chunks whose "source" is not this source are refused.
    virtual bool replaceSource(const QString& source, const QVector<Document>& chunks,
                               const QVector<QVector<float>>& vectors,
                               QString* error = nullptr) = 0;
    /// The k chunks most similar to the query by cosine, best first, equal scores in the order
    /// added. Empty for k < 1, an empty store, a zero query or a query of another size.
    virtual QVector<ScoredChunk> search(const QVector<float>& query, int k) const = 0;
    /// The number of chunks stored.
    virtual int size() const = 0;
    /// All stored chunks in the order added, so a lexical index can be rebuilt on start.
    virtual QVector<Document> chunks() const = 0;
    /// Records the embedding model and the size of its vectors (0: known after the first add).
    /// While the store holds chunks, only the recorded name with the recorded size (or 0) is
    /// accepted; anything else fails, saying that a re-index is needed.
    virtual bool setEmbeddingModel(const QString& name, int dimensions,
                                   QString* error = nullptr) = 0;
    /// The recorded embedding model's name; empty when none was set.
    virtual QString embeddingModel() const = 0;
    /// The size of the stored vectors; 0 while not known yet.
    virtual int dimensions() const = 0;
    /// The "hash" metadata the source's chunks share; empty when the source has no chunks, its
    /// chunks carry no hash, or they disagree (the source should then be indexed again).
    virtual QString sourceHash(const QString& source) const = 0;
    /// Removes every chunk and forgets the embedding model and size: the store is as new.
    virtual bool clear(QString* error = nullptr) = 0;
};

} // namespace HalvernQtLib::QtAgent
