#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/ChatTypes.h>

#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief One running prompts/get: a prompt of an MCP server filled in with arguments.
///
/// McpClient::getPrompt() hands it out. It emits exactly one of finished or failed, or after
/// cancel() only canceled, and then ended() exactly once. The consumer owns it; cancel() or
/// deleting it gives the request up.
class QTAGENT_CORE_EXPORT McpPromptJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(McpPromptJob)

public:
    /// A running job; McpClient creates it.
    explicit McpPromptJob(QObject* parent = nullptr);
    /// Deleting a running job gives the request up.
    ~McpPromptJob() override;

    /// The prompt's messages, ready to be sent to a model: roles "user" and "assistant" only
    /// (a server cannot make a system message), text content as it is and other content as
    /// "[image/png]", "[resource file:///...]" and the like. Empty until the finish.
    QVector<ChatMessage> messages() const;
    /// The server's description of the filled-in prompt; may be empty.
    QString description() const;

    /// Producer side: ends the job with the prompt; emits finished(), then ended(). Ignored
    /// once the job has ended.
    void finish(const QString& description, const QVector<ChatMessage>& messages);
    /// Producer side: ends the job as failed; emits failed(), then ended().
    void fail(const QString& error);
    /// Producer side: fail() on the next event-loop pass. Dropped when the job is deleted or
    /// has ended by then.
    void failLater(const QString& error);

signals:
    /// The prompt is filled in; messages() holds it. ended() follows.
    void finished();
    /// The request failed with error (an unknown prompt, a missing argument, a timeout...);
    /// ended() follows.
    void failed(const QString& error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
