/*
 * Holds the suggestions of one completion request and ends the job through its AgentJob base. The
 * result is stored first; the base then gets a lambda that emits the matching signal.
 */
#include "McpCompletionJob.h"

namespace HalvernQtLib::QtAgent {

class McpCompletionJob::Private
{
public:
    QStringList values;
    int total = -1;
    bool hasMore = false;
};

McpCompletionJob::McpCompletionJob(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

McpCompletionJob::~McpCompletionJob() = default;

QStringList McpCompletionJob::values() const
{
    return d->values;
}

int McpCompletionJob::total() const
{
    return d->total;
}

bool McpCompletionJob::hasMore() const
{
    return d->hasMore;
}

void McpCompletionJob::finish(const QStringList& values, int total, bool hasMore)
{
    // Keeps a late second finish from overwriting the values already stored.
    if (isFinished())
        return;
    // Of 130 values the first 100 are kept, and hasMore() turns true even if the caller passed
    // false; total stays as given.
    d->values = values.mid(0, MaxValues);
    d->total = total;
    d->hasMore = hasMore || values.size() > MaxValues;
    finishJob([this] { emit finished(); });
}

void McpCompletionJob::fail(const QString& error)
{
    failJob(error, [this, error] { emit failed(error); });
}

void McpCompletionJob::failLater(const QString& error)
{
    failJobLater(error, [this, error] { emit failed(error); });
}

} // namespace HalvernQtLib::QtAgent
