#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief The asynchronous answer of one EmbeddingModel::embed() call: one vector per text.
///
/// It follows the contract of every AgentJob: handed out before anything happens, then exactly
/// one of finished() or failed() (none after cancel()), then ended(). The consumer owns it:
/// \code
/// EmbeddingJob* job = model->embed({question}, this);
/// connect(job, &EmbeddingJob::finished, this, [this, job] { search(job->vectors().first()); });
/// connect(job, &EmbeddingJob::failed, this, [this](const QString& error) { show(error); });
/// connect(job, &EmbeddingJob::ended, job, &QObject::deleteLater);
/// \endcode
///
/// The producer side (finish(), fail(), ...) is for embedding models. Once the job has ended,
/// further outcomes are ignored.
class QTAGENT_CORE_EXPORT EmbeddingJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(EmbeddingJob)

public:
    /// A running job; embedding models create it and hand it out from embed().
    explicit EmbeddingJob(QObject* parent = nullptr);
    /// Deleting a running job drops it; the model stops the work behind it.
    ~EmbeddingJob() override;

    /// The vectors, vectors()[i] for the i-th text given to embed(); empty until finished().
    QVector<QVector<float>> vectors() const;
    /// The service's "usage" object (prompt_tokens, total_tokens, ...), summed over the requests
    /// of a job that took several; empty when the model reports none.
    QJsonObject usage() const;

    /// Producer side: replaces the usage object.
    void setUsage(const QJsonObject& usage);
    /// Producer side: ends the job with its vectors; emits finished(), then ended().
    void finish(const QVector<QVector<float>>& vectors);
    /// Producer side: ends the job as failed; emits failed(), then ended().
    void fail(const QString& error);
    /// Producer side: finish() on the next event-loop pass, for a job done before its factory
    /// returns. Dropped when the job is deleted or has ended by then.
    void finishLater(const QVector<QVector<float>>& vectors);
    /// Producer side: fail() on the next event-loop pass, dropped like finishLater().
    void failLater(const QString& error);

signals:
    /// Every vector is there; vectors() returns them. ended() follows.
    void finished();
    /// The texts could not be embedded, for the reason given; ended() follows.
    void failed(const QString& error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
