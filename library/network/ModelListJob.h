#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QStringList>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief The asynchronous answer of a listModels() call: the model names a service offers.
///
/// It follows the contract of every AgentJob: handed out before anything happens, then exactly
/// one of finished() or failed() (none after cancel()), then ended(). The consumer owns it:
/// \code
/// ModelListJob* job = model->listModels(this);
/// connect(job, &ModelListJob::finished, this, [this, job] { combo->addItems(job->models()); });
/// connect(job, &ModelListJob::failed, this, [this](const QString& error) { show(error); });
/// connect(job, &ModelListJob::ended, job, &QObject::deleteLater);
/// \endcode
///
/// A failure's text is the same multi-line report as a chat call's, with the API key
/// redacted. The producer side (finish(), fail(), ...) is for models.
class QTAGENT_CORE_EXPORT ModelListJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(ModelListJob)

public:
    /// A running job; models create it and hand it out from listModels().
    explicit ModelListJob(QObject* parent = nullptr);
    /// Deleting a running job drops it; the model stops the requests behind it.
    ~ModelListJob() override;

    /// The model ids in the order the service listed them, over all its pages; empty until
    /// finished().
    QStringList models() const;

    /// Producer side: ends the job with its models; emits finished(), then ended().
    void finish(const QStringList& models);
    /// Producer side: ends the job as failed; emits failed(), then ended().
    void fail(const QString& error);
    /// Producer side: fail() on the next event-loop pass, for a job that fails before its
    /// factory returns. Dropped when the job is deleted or has ended by then.
    void failLater(const QString& error);

signals:
    /// The list is complete; models() returns it. ended() follows.
    void finished();
    /// The list could not be fetched, for the reason given; ended() follows.
    void failed(const QString& error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
