#pragma once

#include <QtAgent/ChatModel.h>
#include <QtAgent/ContextWindow.h>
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
/// By default every run() starts a fresh conversation. With setKeepsConversation() the
/// executor continues one instead, so that a follow-up question is understood; with
/// setContextBudget() it fits what it sends to the model's context window:
/// \code
/// executor->setKeepsConversation(true);
/// executor->setConversation(store->messages(id)); // what an earlier session said, if any
/// executor->setContextBudget(16000);              // the model's context window, in tokens
/// connect(executor, &AgentExecutor::conversationChanged, this, [=] {
///     const QVector<ChatMessage> messages = executor->conversation();
///     store->append(id, messages.mid(m_stored));  // only what this turn added
///     m_stored = messages.size();
/// });
/// executor->run(QStringLiteral("And in Python?"));
/// \endcode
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

    /// Starts a turn with userText, canceling any turn still running. The request holds the
    /// system prompt, then, with keepsConversation(), the conversation so far, then userText;
    /// without it, a fresh conversation of the system prompt and userText.
    void run(const QString& userText);

    /// Whether run() continues conversation() instead of starting afresh; off by default.
    /// While on, a turn that ends with an answer appends its messages to conversation() and
    /// emits conversationChanged(); a turn that fails or is canceled leaves it as it was, so
    /// running the same text again is the retry.
    void setKeepsConversation(bool keeps);
    /// Whether run() continues conversation().
    bool keepsConversation() const;
    /// Replaces the conversation run() continues while keepsConversation() is on: the messages
    /// of earlier turns, oldest first, without the system prompt (which stays this executor's
    /// setting and goes first in every request). A turn still running is canceled, as by
    /// cancel(), since its answer would belong to the conversation replaced. Emits nothing.
    void setConversation(const QVector<ChatMessage>& messages);
    /// The conversation so far, without the system prompt. Each turn that ended with an
    /// answer has added what a follow-up needs, in order: the user's message, each assistant
    /// message with tool calls followed by the tool messages answering it, and the final
    /// assistant message (with the reasoning it came with, if any). Only the turn under way
    /// sends its reasoning back: earlier turns' reasoning stays here but is left out of
    /// requests, as thinking services expect.
    QVector<ChatMessage> conversation() const;

    /// Fits every request of a turn into tokens tokens as tokenEstimator() counts them, tool
    /// loop included, with fitToBudget(): the leading system prompt and the turn under way are
    /// always sent, and the oldest whole exchanges are left out until the rest fits. Room is
    /// kept for the answer (the model's ModelConfig::maxTokens) and for the tool definitions.
    /// Only what is sent is trimmed, never conversation(). 0, the default, or less sends
    /// everything.
    void setContextBudget(int tokens);
    /// The context budget in tokens; 0 when off.
    int contextBudget() const;
    /// Counts the tokens for the context budget instead of the executor's own estimator. Not
    /// owned, and it must outlive its use here; null goes back to the own one. Either is calibrated
    /// with the prompt token count each answer's usage reports (see TokenEstimator::calibrate()).
    void setTokenEstimator(TokenEstimator* estimator);
    /// The estimator the context budget counts with.
    TokenEstimator* tokenEstimator() const;

    /// The finish reason of the last turn's last answer ("stop", "length", ...; see
    /// ChatReply::finishReason()), empty while a turn runs or when the answer named none.
    QString lastFinishReason() const;

    /// The token usage of the last (or the running) turn: every numeric field of the answers'
    /// "usage" objects summed key by key, nested objects included. Empty when no answer had one.
    QJsonObject lastTurnUsage() const;

    /// The tools resolveApprovalForSession() allowed, by name, sorted; they run without asking
    /// while their permission stays the one allowed.
    QStringList sessionApprovedTools() const;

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
    /// With keepsConversation(), a turn added its messages to conversation(): the owner may
    /// store them now. Comes just before that turn's assistantFinished().
    void conversationChanged();
    /// A request of the turn left out the dropped oldest messages of the conversation to fit
    /// the context budget; emitted once the request has gone out, for each request that had
    /// to leave messages out.
    void contextTrimmed(int dropped);

public slots:
    /// Stops the turn without emitting anything, canceling a running tool call; a later
    /// resolveApproval() is ignored.
    void cancel();
    /// Answers the approvalRequired() whose approvalId this is. Allowed runs the tool; denied
    /// tells the model the user refused and goes on. Any other id is ignored.
    void resolveApproval(const QString& approvalId, bool allowed);
    /// Allows the approvalRequired() whose approvalId this is, as resolveApproval() does, and
    /// runs later calls of the same tool without asking while its permission stays the one
    /// allowed, until clearSessionApprovals() or the executor's end. Any other id is ignored.
    void resolveApprovalForSession(const QString& approvalId);
    /// Asks again before every call that needs approval, also of the tools allowed with
    /// resolveApprovalForSession(). A call waiting for its answer still waits.
    void clearSessionApprovals();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
