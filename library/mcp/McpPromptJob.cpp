/*
 * Holds the description and messages a prompt request brings and ends the job through its base
 * class, with finished() for a result or failed() for an error.
 */
#include "McpPromptJob.h"

namespace HalvernQtLib::QtAgent {

class McpPromptJob::Private
{
public:
    QString description;
    QVector<ChatMessage> messages;
};

McpPromptJob::McpPromptJob(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

McpPromptJob::~McpPromptJob() = default;

QVector<ChatMessage> McpPromptJob::messages() const
{
    return d->messages;
}

QString McpPromptJob::description() const
{
    return d->description;
}

void McpPromptJob::finish(const QString& description, const QVector<ChatMessage>& messages)
{
    // A job that has ended keeps its first result.
    if (isFinished())
        return;
    // Stored before finishJob(), so slots of finished() can read both.
    d->description = description;
    d->messages = messages;
    finishJob([this] { emit finished(); });
}

void McpPromptJob::fail(const QString& error)
{
    failJob(error, [this, error] { emit failed(error); });
}

void McpPromptJob::failLater(const QString& error)
{
    failJobLater(error, [this, error] { emit failed(error); });
}

} // namespace HalvernQtLib::QtAgent
