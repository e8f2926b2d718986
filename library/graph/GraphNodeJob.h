#pragma once

#include <QtAgent/AgentJob.h>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief The running work of one asynchronous graph node.
///
/// The node function (see StateGraph::addAsyncNode()) creates it and returns it at once; the
/// producer then streams text pieces with appendDelta() and ends it with finish(update) or
/// fail(error). The job emits exactly one of finished or failed, or after cancel() only
/// canceled, and then ended() exactly once. Producer calls after the end are ignored. A job
/// ended before the node function returned is still picked up by the run, which owns the job.
class QTAGENT_CORE_EXPORT GraphNodeJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(GraphNodeJob)

public:
    /// A running job; node functions create it and return it.
    explicit GraphNodeJob(QObject* parent = nullptr);
    /// Deleting a running job before it ended fails the node.
    ~GraphNodeJob() override;

    /// What finish() delivered: the node's update.
    QJsonObject update() const;
    /// What fail() delivered (a general text for an empty one); empty unless the job failed.
    /// The same as errorString().
    QString error() const;

    /// Producer side: emits deltaReceived(), which the run forwards as GraphRun::nodeDelta().
    void appendDelta(const QString& delta);
    /// Producer side: ends the job with the node's update; emits finished(), then ended().
    void finish(const QJsonObject& update);
    /// Producer side: ends the job as failed, which fails the run; emits failed(), then
    /// ended().
    void fail(const QString& error);
    /// Producer side: finish() on the next event-loop pass. Dropped when the job is deleted or
    /// has ended by then.
    void finishLater(const QJsonObject& update);
    /// Producer side: fail() on the next event-loop pass, dropped like finishLater().
    void failLater(const QString& error);

signals:
    /// A text piece of a streaming node.
    void deltaReceived(const QString& delta);
    /// The node's work is done; the run merges update into the state. ended() follows.
    void finished(const QJsonObject& update);
    /// The node's work failed with error (never empty); ended() follows.
    void failed(const QString& error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
