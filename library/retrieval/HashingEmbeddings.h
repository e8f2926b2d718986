#pragma once

#include <QtAgent/EmbeddingModel.h>
#include <QtAgent/QtAgentGlobal.h>

namespace HalvernQtLib::QtAgent {

/// \brief Offline embeddings by the hashing trick: no network, no model file, the same vectors
/// on every machine and run.
///
/// Each lower-cased word, and each pair of neighbouring Chinese, Japanese or Korean characters,
/// adds +1 or -1 to one of dimensions() buckets, both chosen by a hash of the token; the sum is
/// scaled to unit length. Texts sharing words therefore come out close, so it finds documents
/// by the words they share, like Bm25Index, though not by meaning. It is the default of the
/// offline mock mode and of tests.
///
/// modelName() is "hashing-v1-<dimensions>": the scheme and the size, so a store built with one
/// refuses the vectors of another.
///
/// The vectors are computed in the thread of the model, in slices of a few milliseconds per
/// event-loop pass, so embedding a large batch never blocks the event loop for long; the job
/// finishes on a later pass, never before embed() has returned.
///
/// \code
/// HashingEmbeddings embeddings;
/// EmbeddingJob* job = embeddings.embed({QStringLiteral("重置密码"), QStringLiteral("reset")});
/// connect(job, &EmbeddingJob::finished, this, [job] { use(job->vectors()); });
/// connect(job, &EmbeddingJob::ended, job, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT HashingEmbeddings : public EmbeddingModel
{
    Q_OBJECT
    Q_DISABLE_COPY(HashingEmbeddings)

public:
    /// The size of the vectors unless given.
    static constexpr int DefaultDimensions = 384;

    /// Vectors of DefaultDimensions.
    explicit HashingEmbeddings(QObject* parent = nullptr);
    /// Vectors of the given size; sizes below 1 count as 1.
    explicit HashingEmbeddings(int dimensions, QObject* parent = nullptr);
    /// Running jobs the model owns go with it; others finish as if it were there.
    ~HashingEmbeddings() override;

    /// See EmbeddingModel::embed(); never fails.
    EmbeddingJob* embed(const QStringList& texts, QObject* parent = nullptr) override;
    /// "hashing-v1-<dimensions>".
    QString modelName() const override;
    /// The size given to the constructor.
    int dimensions() const override;

private:
    int m_dimensions = DefaultDimensions;
};

} // namespace HalvernQtLib::QtAgent
