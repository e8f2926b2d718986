#pragma once

#include <QtAgent/Document.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// Finds chunks by the words they share with a question, ranked with Okapi BM25 (k1 = 1.2,
/// b = 0.75, idf = ln(1 + (N - n + 0.5) / (n + 0.5)), which never goes negative).
///
/// Texts are read as hashing embeddings read them: lower-cased words, and two-character pieces
/// of Chinese, Japanese and Korean runs, so a Chinese question finds Chinese text without a
/// dictionary. A question's repeated words count once.
///
/// Beside a VectorStore, it finds the exact names, numbers and rare terms that vectors blur;
/// it keeps no vectors, and is rebuilt from a store's chunks() on start.
///
/// \code
/// Bm25Index index;
/// index.add(store.chunks());
/// const QVector<ScoredChunk> hits = index.search(QStringLiteral("重置 password"), 10);
/// \endcode
class QTAGENT_CORE_EXPORT Bm25Index
{
public:
    /// The term-frequency saturation.
    static constexpr double K1 = 1.2;
    /// How much a chunk's length discounts its matches.
    static constexpr double B = 0.75;

    /// An empty index.
    Bm25Index();
    /// A copy holding the same chunks.
    Bm25Index(const Bm25Index& other);
    /// Takes the other's chunks, leaving it empty.
    Bm25Index(Bm25Index&& other);
    /// Frees the index.
    ~Bm25Index();
    /// Holds the same chunks as the other.
    Bm25Index& operator=(const Bm25Index& other);
    /// Takes the other's chunks, leaving it empty.
    Bm25Index& operator=(Bm25Index&& other);

    /// Indexes the chunks; a chunk whose id is already indexed replaces the one indexed.
    void add(const QVector<Document>& chunks);
    /// Removes every chunk whose "source" metadata is the source; returns how many.
    int removeSource(const QString& source);
    /// Removes everything.
    void clear();
    /// The number of chunks indexed.
    int size() const;

    /// Up to k chunks sharing at least one token with the question, best first, equal scores
    /// in the order added. Empty for k < 1 or a question without tokens.
    QVector<ScoredChunk> search(const QString& question, int k) const;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
