#pragma once

#include <QtAgent/ChatModel.h>
#include <QtAgent/ToolCallTrace.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

namespace HalvernQtLib::QtAgent {

// Runs one agent turn at a time: asks the model with the registry's tools, runs the tool calls
// it answers with (one after the other through AgentTool::start(), so the event loop keeps
// running while a tool works, asking for approval where the permission needs it), feeds the
// results back, and repeats until the model answers without tools, something
// fails, the owner cancels, or maxIterations requests have been made.
//
// A turn ends with assistantFinished, with failed, or silently with cancel(). Two failures do
// not end it: a missing registry and an unknown tool name are reported while the remaining
// calls are still processed. Starting a new run() cancels a turn that is still going.
class QTAGENT_CORE_EXPORT AgentExecutor : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AgentExecutor)

public:
    explicit AgentExecutor(QObject* parent = nullptr);
    ~AgentExecutor() override;

    // Not owned. Model and registry are read at every request, the prompt at every run().
    void setModel(ChatModel* model);
    void setToolRegistry(ToolRegistry* registry);
    void setSystemPrompt(const QString& systemPrompt);
    // Most model requests in one turn; values below 1 are stored as 1. Default 6.
    void setMaxIterations(int maxIterations);
    int maxIterations() const;
    // How long one tool call may run; past it the call is canceled and fails with "Tool %1
    // timed out after %2 ms.". 0, the default, means no limit.
    void setToolTimeoutMs(int timeoutMs);
    int toolTimeoutMs() const;

    // Starts a fresh conversation (system prompt, userText), canceling any turn still running.
    void run(const QString& userText);

    // The token usage of the last (or the running) turn: every numeric field of the answers'
    // "usage" objects summed key by key, nested objects included. Empty when no answer had one.
    QJsonObject lastTurnUsage() const;

signals:
    void assistantDelta(const QString& delta);
    // What a thinking model reasons before it answers or calls tools.
    void assistantReasoningDelta(const QString& delta);
    void assistantFinished(const QString& text);
    void traceAdded(const HalvernQtLib::QtAgent::ToolCallTrace& trace);
    // May be answered with resolveApproval() from inside the handler or at any later time.
    void approvalRequired(const HalvernQtLib::QtAgent::ApprovalRequest& request);
    void failed(const QString& error);
    // A running tool call reported progress (total 0 when unknown).
    void toolProgress(const QString& callId, double progress, double total, const QString& message);

public slots:
    // Stops the turn without emitting anything, canceling a running tool call; a later
    // resolveApproval() is ignored.
    void cancel();
    void resolveApproval(const QString& approvalId, bool allowed);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
