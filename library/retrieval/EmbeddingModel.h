#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QObject>
#include <QString>
#include <QStringList>

namespace HalvernQtLib::QtAgent {

class EmbeddingJob;

/// \brief Turns texts into vectors whose cosine tells how close their meanings are.
///
/// embed() returns at once; the vectors arrive through the job, never before the caller got
/// it back. A VectorStore records modelName() and dimensions() and refuses vectors of another
/// model, since vectors of two models do not compare. Subclasses: HashingEmbeddings (offline)
/// and OpenAICompatibleEmbeddings (an /embeddings service).
class QTAGENT_CORE_EXPORT EmbeddingModel : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(EmbeddingModel)

public:
    /// Jobs the model owns (those made without a parent) go with it.
    ~EmbeddingModel() override;

    /// Embeds the texts, one vector per text in their order. Returns a running job at once;
    /// a call that cannot be made fails the job on the next event-loop pass. The job is a child
    /// of parent, or of the model when parent is null. No texts finish with no vectors.
    virtual EmbeddingJob* embed(const QStringList& texts, QObject* parent = nullptr) = 0;
    /// The name a store records, such as "hashing-v1-384" or the service's model name; two
    /// models with the same name must give the same vectors.
    virtual QString modelName() const = 0;
    /// The size of the vectors; 0 when known only after the first answer.
    virtual int dimensions() const = 0;

protected:
    /// Only subclasses make a model.
    explicit EmbeddingModel(QObject* parent = nullptr);
};

} // namespace HalvernQtLib::QtAgent
