#pragma once

#include <QtAgent/AgentJob.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief One running completion/complete: the values an MCP server suggests for an argument
/// the user is typing.
///
/// McpClient::completeArgument() hands it out. It emits exactly one of finished or failed, or
/// after cancel() only canceled, and then ended() exactly once. A form that completes as the
/// user types cancels the job of the last keystroke when the next one comes. The consumer owns
/// it.
class QTAGENT_CORE_EXPORT McpCompletionJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(McpCompletionJob)

public:
    /// At most this many values are kept, as the protocol allows no more.
    static constexpr int MaxValues = 100;

    /// A running job; McpClient creates it.
    explicit McpCompletionJob(QObject* parent = nullptr);
    /// Deleting a running job gives the request up.
    ~McpCompletionJob() override;

    /// The suggested values, best first; empty until the finish.
    QStringList values() const;
    /// How many values there are in all, as the server says; -1 when it does not.
    int total() const;
    /// Whether there are more values than values() holds.
    bool hasMore() const;

    /// Producer side: ends the job with the values (the first MaxValues of them); emits
    /// finished(), then ended(). Ignored once the job has ended.
    void finish(const QStringList& values, int total, bool hasMore);
    /// Producer side: ends the job as failed; emits failed(), then ended().
    void fail(const QString& error);
    /// Producer side: fail() on the next event-loop pass. Dropped when the job is deleted or
    /// has ended by then.
    void failLater(const QString& error);

signals:
    /// The values are in; ended() follows.
    void finished();
    /// The request failed with error; ended() follows.
    void failed(const QString& error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
