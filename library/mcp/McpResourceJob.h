#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/McpResource.h>

#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief One running request about a resource of an MCP server.
///
/// McpClient::readResource() hands it out, and McpClient::subscribeResource() and
/// unsubscribeResource() as well (they end with no contents). It emits exactly one of finished
/// or failed, or after cancel() only canceled, and then ended() exactly once. The consumer
/// owns it; cancel() or deleting it gives the request up (the server is told so).
class QTAGENT_CORE_EXPORT McpResourceJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(McpResourceJob)

public:
    /// A running job; McpClient creates it.
    explicit McpResourceJob(QObject* parent = nullptr);
    /// Deleting a running job gives the request up.
    ~McpResourceJob() override;

    /// What was read, in the server's order: one part for a plain resource, several for one
    /// that holds others. Empty before the finish, after a failure and for a subscription.
    QVector<McpResourceContent> contents() const;

    /// Producer side: ends the job with contents; emits finished(), then ended(). Ignored once
    /// the job has ended.
    void finish(const QVector<McpResourceContent>& contents);
    /// Producer side: ends the job as failed; emits failed(), then ended().
    void fail(const QString& error);
    /// Producer side: fail() on the next event-loop pass, for a request refused before its
    /// factory returns. Dropped when the job is deleted or has ended by then.
    void failLater(const QString& error);

signals:
    /// The request is done; contents() holds what was read. ended() follows.
    void finished();
    /// The request failed with error (the server's refusal, a timeout, a lost connection);
    /// ended() follows.
    void failed(const QString& error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
