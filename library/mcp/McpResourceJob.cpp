/*
 * Holds the contents of a resource request and leaves the ending of the job to AgentJob, passing
 * it the signal to emit.
 */
#include "McpResourceJob.h"

namespace HalvernQtLib::QtAgent {

class McpResourceJob::Private
{
public:
    QVector<McpResourceContent> contents;
};

McpResourceJob::McpResourceJob(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

McpResourceJob::~McpResourceJob() = default;

QVector<McpResourceContent> McpResourceJob::contents() const
{
    return d->contents;
}

void McpResourceJob::finish(const QVector<McpResourceContent>& contents)
{
    // A late second finish must not replace contents the consumer may already have read.
    if (isFinished())
        return;
    // Stored before the signal, because slots of finished() read contents().
    d->contents = contents;
    finishJob([this] { emit finished(); });
}

void McpResourceJob::fail(const QString& error)
{
    failJob(error, [this, error] { emit failed(error); });
}

void McpResourceJob::failLater(const QString& error)
{
    failJobLater(error, [this, error] { emit failed(error); });
}

} // namespace HalvernQtLib::QtAgent
