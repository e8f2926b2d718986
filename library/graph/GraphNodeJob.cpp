#include "GraphNodeJob.h"

#include <QPointer>

namespace HalvernQtLib::QtAgent {

class GraphNodeJob::Private
{
public:
    QJsonObject update;
    QString error;
    bool finished = false;
    bool canceled = false;
};

GraphNodeJob::GraphNodeJob(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{}

GraphNodeJob::~GraphNodeJob() = default;

QJsonObject GraphNodeJob::update() const
{
    return d->update;
}

QString GraphNodeJob::error() const
{
    return d->error;
}

bool GraphNodeJob::isFinished() const
{
    return d->finished;
}

bool GraphNodeJob::isCanceled() const
{
    return d->canceled;
}

void GraphNodeJob::appendDelta(const QString& delta)
{
    if (!d->finished)
        emit deltaReceived(delta);
}

void GraphNodeJob::finish(const QJsonObject& update)
{
    if (d->finished)
        return;
    d->finished = true;
    d->update = update;
    QPointer<GraphNodeJob> alive(this);
    emit finished(update);
    if (alive)
        emit ended();
}

void GraphNodeJob::fail(const QString& error)
{
    if (d->finished)
        return;
    d->finished = true;
    // Never empty, so error() alone tells a failed job from a finished one.
    d->error = error.isEmpty() ? QStringLiteral("The node's job failed.") : error;
    QPointer<GraphNodeJob> alive(this);
    emit failed(d->error);
    if (alive)
        emit ended();
}

void GraphNodeJob::cancel()
{
    if (d->finished)
        return;
    d->finished = true;
    d->canceled = true;
    QPointer<GraphNodeJob> alive(this);
    emit canceled();
    if (alive)
        emit ended();
}

} // namespace HalvernQtLib::QtAgent
