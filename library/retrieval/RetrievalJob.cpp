/*
 * Keeps the question and the scored chunks, and turns the producer's calls into the job's end:
 * they hand the base class a callback that emits finished() or failed(), at once or later.
 */
#include "RetrievalJob.h"

namespace HalvernQtLib::QtAgent {

class RetrievalJob::Private
{
public:
    QString question;
    QVector<ScoredChunk> results;
};

RetrievalJob::RetrievalJob(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

RetrievalJob::~RetrievalJob() = default;

QString RetrievalJob::question() const
{
    return d->question;
}

void RetrievalJob::setQuestion(const QString& question)
{
    d->question = question;
}

QVector<ScoredChunk> RetrievalJob::results() const
{
    return d->results;
}

void RetrievalJob::finish(const QVector<ScoredChunk>& results)
{
    // The results are stored before finishJob() runs, so without this check a late call would
    // overwrite those of an ended job.
    if (isFinished())
        return;
    d->results = results;
    finishJob([this] { emit finished(); });
}

void RetrievalJob::fail(const QString& error)
{
    failJob(error, [this, error] { emit failed(error); });
}

void RetrievalJob::finishLater(const QVector<ScoredChunk>& results)
{
    finishJobLater([this, results] {
        // Stored when the callback runs, so results() stays empty until then.
        d->results = results;
        emit finished();
    });
}

void RetrievalJob::failLater(const QString& error)
{
    failJobLater(error, [this, error] { emit failed(error); });
}

} // namespace HalvernQtLib::QtAgent
