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

/// Runs one agent turn at a time: asks the model with the registry's tools, runs the tool calls
/// it answers with (one after the other through AgentTool::start(), so the event loop keeps
/// running while a tool works, asking for approval where the permission needs it), feeds the
/// results back, and repeats until the model answers without tools, something
/// fails, the owner cancels, or maxIterations requests have been made.
///
/// A turn ends with assistantFinished, with failed, or silently with cancel(). Two failures do
/// not end it: a missing registry and an unknown tool name are reported while the remaining
/// calls are still processed. Starting a new run() cancels a turn that is still going.
///
/// \code
/// auto* registry = new ToolRegistry(this);
/// registry->registerTool(new FunctionTool(
///     QStringLiteral("clock"), QStringLiteral("The current time."),
///     QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}, ToolPermission::ReadOnly,
///     [](const QJsonObject&) {
///         ToolResult result;
///         result.success = true;
///         result.content = QTime::currentTime().toString();
///         return result;
///     }));
///
/// auto* executor = new AgentExecutor(this);
/// executor->setModel(model);                 // any ChatModel, not owned
/// executor->setToolRegistry(registry);
/// executor->setSystemPrompt(QStringLiteral("You are a helpful assistant."));
/// connect(executor, &AgentExecutor::assistantDelta, this, &Window::showPiece);
/// connect(executor, &AgentExecutor::traceAdded, traceView, &ToolCallTraceView::addTrace);
/// // Window::askUser() ends with executor->resolveApproval(request.approvalId, allowed),
/// // at once or once the user has decided.
/// connect(executor, &AgentExecutor::approvalRequired, this, &Window::askUser);
/// connect(executor, &AgentExecutor::assistantFinished, this, &Window::showAnswer);
/// connect(executor, &AgentExecutor::failed, this, &Window::showError);
/// executor->run(QStringLiteral("What time is it?"));
/// \endcode
class QTAGENT_CORE_EXPORT AgentExecutor : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AgentExecutor)

public:
    /// An executor without model or tools, a child of parent.
    explicit AgentExecutor(QObject* parent = nullptr);
    ~AgentExecutor() override;

    /// The model every request goes to. Not owned; read at every request.
    void setModel(ChatModel* model);
    /// The tools offered to the model. Not owned; read at every request.
    void setToolRegistry(ToolRegistry* registry);
    /// The system message a conversation starts with; read at every run().
    void setSystemPrompt(const QString& systemPrompt);
    /// Most model requests in one turn; values below 1 are stored as 1. Default 6.
    void setMaxIterations(int maxIterations);
    /// Most model requests in one turn.
    int maxIterations() const;
    /// How long one tool call may run, in milliseconds; 0, the default, means no limit. Past it
    /// the call is canceled and fails with "Tool %1 timed out after %2 ms.".
    void setToolTimeoutMs(int timeoutMs);
    /// How long one tool call may run, in milliseconds; 0 means no limit.
    int toolTimeoutMs() const;

    /// Starts a fresh conversation (system prompt, userText), canceling any turn still running.
    void run(const QString& userText);

    /// The token usage of the last (or the running) turn: every numeric field of the answers'
    /// "usage" objects summed key by key, nested objects included. Empty when no answer had one.
    QJsonObject lastTurnUsage() const;

signals:
    /// A piece of the model's answer text, as it streams.
    void assistantDelta(const QString& delta);
    /// What a thinking model reasons before it answers or calls tools.
    void assistantReasoningDelta(const QString& delta);
    /// The turn ended with an answer without tool calls; text is that answer.
    void assistantFinished(const QString& text);
    /// A tool call finished, failed or was denied.
    void traceAdded(const HalvernQtLib::QtAgent::ToolCallTrace& trace);
    /// A tool call waits for the user's consent. May be answered with resolveApproval() from
    /// inside the handler or at any later time.
    void approvalRequired(const HalvernQtLib::QtAgent::ApprovalRequest& request);
    /// Something went wrong: no model, a failed model reply, a tool call the model sent
    /// malformed, or too many requests; the turn has ended. A missing registry and an unknown
    /// tool are reported here too, but the turn goes on.
    void failed(const QString& error);
    /// A running tool call reported progress (total 0 when unknown).
    void toolProgress(const QString& callId, double progress, double total, const QString& message);

public slots:
    /// Stops the turn without emitting anything, canceling a running tool call; a later
    /// resolveApproval() is ignored.
    void cancel();
    /// Answers the approvalRequired() whose approvalId this is. Allowed runs the tool; denied
    /// tells the model the user refused and goes on. Any other id is ignored.
    void resolveApproval(const QString& approvalId, bool allowed);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
