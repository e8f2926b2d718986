#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/VectorStore.h>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// A VectorStore in memory, gone with the object; SqliteVectorStore keeps one on disk.
///
/// The vectors live in one contiguous float buffer, a row of dimensions() floats per chunk,
/// scaled to unit length when added, so that a search costs one dot product per chunk and a
/// small heap of the best k. Memory is the floats themselves plus the chunks; reserve() avoids
/// the slack of growing when the final size is known. removeSource() closes the gap at once.
///
/// \code
/// InMemoryVectorStore store;
/// QString error;
/// if (!store.setEmbeddingModel(QStringLiteral("hashing-384"), 384, &error)
///     || !store.add(chunks, vectors, &error))
///     return error;
/// const QVector<ScoredChunk> best = store.search(queryVector, 5);
/// \endcode
class QTAGENT_CORE_EXPORT InMemoryVectorStore : public VectorStore
{
public:
    /// An empty store with no embedding model recorded.
    InMemoryVectorStore();
    /// Frees the chunks and vectors.
    ~InMemoryVectorStore() override;

    /// Makes room for this many chunks in all, so adding up to them allocates no more.
    void reserve(int chunks);

    /// Adds the chunks with their vectors scaled to unit length; see VectorStore::add().
    bool add(const QVector<Document>& chunks, const QVector<QVector<float>>& vectors,
             QString* error = nullptr) override;
    /// Removes the source's chunks and closes the gap in the buffer; never fails.
    bool removeSource(const QString& source, QString* error = nullptr) override;
    /// Checks everything first, then removes and adds; see VectorStore::replaceSource().
    bool replaceSource(const QString& source, const QVector<Document>& chunks,
                       const QVector<QVector<float>>& vectors, QString* error = nullptr) override;
    /// One dot product per chunk against the query at unit length; see VectorStore::search().
    QVector<ScoredChunk> search(const QVector<float>& query, int k) const override;
    /// The number of chunks stored.
    int size() const override;
    /// All chunks in the order added; shares their data, so it copies nothing.
    QVector<Document> chunks() const override;
    /// See VectorStore::setEmbeddingModel().
    bool setEmbeddingModel(const QString& name, int dimensions, QString* error = nullptr) override;
    /// See VectorStore::embeddingModel().
    QString embeddingModel() const override;
    /// See VectorStore::dimensions().
    int dimensions() const override;
    /// See VectorStore::sourceHash().
    QString sourceHash(const QString& source) const override;
    /// Frees all chunks and vectors and forgets the model; never fails.
    bool clear(QString* error = nullptr) override;

private:
    Q_DISABLE_COPY(InMemoryVectorStore)

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
