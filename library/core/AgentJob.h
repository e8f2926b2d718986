#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief The one base of every asynchronous result of the library.
///
/// A job is handed out by a factory call (ChatModel::chat(), AgentTool::start(),
/// StateGraph::start(), ...) that returns at once, so the caller can always connect before
/// anything is emitted. The job then emits what its subclass reports along the way (text
/// pieces, progress), exactly one outcome signal of its subclass (such as `finished` or
/// `failed`), or none when cancel() came first, and then ended() exactly once, whatever
/// happened. An owner therefore needs only
/// \code
/// connect(job, &AgentJob::ended, job, &QObject::deleteLater);
/// \endcode
///
/// The consumer owns the job. A handler may delete the job inside any of its signals: the job
/// then emits nothing more, ended() included. An owner that sees a job destroyed before it
/// ended treats that as a failure.
///
/// Subclasses add only their typed outcome: they end the job with finishJob() or failJob()
/// (or their deferred forms), which emit the subclass's outcome signal through the given
/// emission and then ended(), and override doCancel() to stop their work.
class QTAGENT_CORE_EXPORT AgentJob : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AgentJob)

public:
    /// Deleting a running job drops it without ended(); its owner treats that as a failure.
    ~AgentJob() override;

    /// True once the job has ended: finished, failed or canceled.
    bool isFinished() const;
    /// True once cancel() has ended the job. A canceled job has not failed.
    bool isCanceled() const;
    /// True when the job ended with a failure; errorString() says why.
    bool hasFailed() const;
    /// The failure text of a failed job; empty while it runs and after a finish or a cancel.
    QString errorString() const;

signals:
    /// cancel() ended the job; only ended() follows.
    void canceled();
    /// The last signal of every job, emitted exactly once after its outcome or canceled(),
    /// unless a handler deleted the job before.
    void ended();

public slots:
    /// Stops the job: doCancel() lets the producer stop its work, then canceled() and ended()
    /// are emitted and later producer calls are ignored. After the end it does nothing, as
    /// QNetworkReply::abort() does.
    void cancel();

protected:
    /// Emits the subclass's outcome signal; handed to the helpers below.
    using Emission = std::function<void()>;

    /// A running job; only subclasses make one.
    explicit AgentJob(QObject* parent = nullptr);

    /// Called by cancel() once the job is marked canceled, before canceled() is emitted: the
    /// producer stops its work here. The default does nothing.
    virtual void doCancel();

    /// Ends a running job as finished: marks it, runs emitOutcome, then emits ended() unless a
    /// handler deleted the job. Does nothing once the job has ended; true when it ended it.
    bool finishJob(const Emission& emitOutcome);
    /// finishJob(), but the job ends as failed, with error as errorString().
    bool failJob(const QString& error, const Emission& emitOutcome);
    /// finishJob() on the next event-loop pass, so a job ended by its factory still lets the
    /// caller connect first. Dropped when the job is deleted or has ended by then.
    void finishJobLater(Emission emitOutcome);
    /// failJob() on the next event-loop pass, dropped like finishJobLater().
    void failJobLater(const QString& error, Emission emitOutcome);

private:
    // The one way a job ends with an outcome.
    bool end(bool failed, const QString& error, const Emission& emitOutcome);

    class State;
    std::unique_ptr<State> m_state;
};

} // namespace HalvernQtLib::QtAgent
