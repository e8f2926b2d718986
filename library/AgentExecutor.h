#pragma once

#include <QtAgent/ChatModel.h>
#include <QtAgent/ToolCallTrace.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include <QObject>
#include <QString>

#include <memory>

namespace HalvernQtLib::QtAgent {

// Runs one agent turn at a time: asks the model with the registry's tools, runs the tool calls
// it answers with (one per event-loop pass, asking for approval where the permission needs
// it), feeds the results back, and repeats until the model answers without tools, something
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

    // Starts a fresh conversation (system prompt, userText), canceling any turn still running.
    void run(const QString& userText);

signals:
    void assistantDelta(const QString& delta);
    void assistantFinished(const QString& text);
    void traceAdded(const HalvernQtLib::QtAgent::ToolCallTrace& trace);
    // May be answered with resolveApproval() from inside the handler or at any later time.
    void approvalRequired(const HalvernQtLib::QtAgent::ApprovalRequest& request);
    void failed(const QString& error);

public slots:
    // Stops the turn without emitting anything; a later resolveApproval() is ignored.
    void cancel();
    void resolveApproval(const QString& approvalId, bool allowed);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
