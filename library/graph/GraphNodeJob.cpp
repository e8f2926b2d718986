/*
 * Ends an asynchronous node's job with either an update or an error text, using the ending calls
 * of AgentJob. The update is stored before finished() is emitted, so a run that receives an
 * already ended job can still read it.
 */
#include "GraphNodeJob.h"

namespace HalvernQtLib::QtAgent {

namespace {

// Never empty, so error() alone tells a failed job from a finished one.
QString failureText(const QString& error)
{
    return error.isEmpty() ? QStringLiteral("The node's job failed.") : error;
}

} // namespace

class GraphNodeJob::Private
{
public:
    QJsonObject update;
};

GraphNodeJob::GraphNodeJob(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

GraphNodeJob::~GraphNodeJob() = default;

QJsonObject GraphNodeJob::update() const
{
    return d->update;
}

QString GraphNodeJob::error() const
{
    return errorString();
}

void GraphNodeJob::appendDelta(const QString& delta)
{
    if (!isFinished())
        emit deltaReceived(delta);
}

void GraphNodeJob::finish(const QJsonObject& update)
{
    // Checked here because the update is stored before finishJob() is called; a second finish()
    // would otherwise overwrite the delivered one.
    if (isFinished())
        return;
    d->update = update;
    finishJob([this, update] { emit finished(update); });
}

void GraphNodeJob::fail(const QString& error)
{
    const QString text = failureText(error);
    failJob(text, [this, text] { emit failed(text); });
}

void GraphNodeJob::finishLater(const QJsonObject& update)
{
    // The update is stored inside the deferred call, so update() stays empty until the job really
    // ends.
    finishJobLater([this, update] {
        d->update = update;
        emit finished(update);
    });
}

void GraphNodeJob::failLater(const QString& error)
{
    const QString text = failureText(error);
    failJobLater(text, [this, text] { emit failed(text); });
}

} // namespace HalvernQtLib::QtAgent
