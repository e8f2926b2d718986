/*
 * Holds the result of one embedding call and turns the producer's calls into signals. The base
 * class decides whether and when an outcome takes effect; each method passes it a callback that
 * emits the matching signal.
 */
#include "EmbeddingJob.h"

namespace HalvernQtLib::QtAgent {

class EmbeddingJob::Private
{
public:
    QVector<QVector<float>> vectors;
    QJsonObject usage;
};

EmbeddingJob::EmbeddingJob(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

EmbeddingJob::~EmbeddingJob() = default;

QVector<QVector<float>> EmbeddingJob::vectors() const
{
    return d->vectors;
}

QJsonObject EmbeddingJob::usage() const
{
    return d->usage;
}

void EmbeddingJob::setUsage(const QJsonObject& usage)
{
    d->usage = usage;
}

void EmbeddingJob::finish(const QVector<QVector<float>>& vectors)
{
    // Checked before storing, so a late call cannot overwrite an ended job's vectors.
    if (isFinished())
        return;
    d->vectors = vectors;
    finishJob([this] { emit finished(); });
}

void EmbeddingJob::fail(const QString& error)
{
    failJob(error, [this, error] { emit failed(error); });
}

void EmbeddingJob::finishLater(const QVector<QVector<float>>& vectors)
{
    finishJobLater([this, vectors] {
        // Stored only here, so vectors() stays empty until the outcome is delivered.
        d->vectors = vectors;
        emit finished();
    });
}

void EmbeddingJob::failLater(const QString& error)
{
    failJobLater(error, [this, error] { emit failed(error); });
}

} // namespace HalvernQtLib::QtAgent
