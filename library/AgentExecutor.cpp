/*
 * Drives a conversation as a loop: run() resets the state, requestModel() sends m_messages,
 * handleModelFinished() queues the tool calls of the answer, and processNextToolCall() works
 * through them until the empty queue leads back to requestModel(). m_messages is the shared record
 * that grows with assistant messages and tool results. A call that needs consent waits in
 * m_pendingCall until resolveApproval() picks the loop up again. Signal handlers may call back
 * into the executor, so code that continues after an emit first compares its saved turn number
 * with m_turn.
 */
#include "AgentExecutor.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QTimer>
#include <QUuid>

namespace HalvernQtLib::QtAgent {

namespace {

QString deniedText()
{
    return QStringLiteral("用户拒绝了审批。");
}

} // namespace

AgentExecutor::AgentExecutor(QObject* parent)
    : QObject(parent)
{}

AgentExecutor::~AgentExecutor() = default;

void AgentExecutor::setModel(ChatModel* model)
{
    m_model = model;
}

void AgentExecutor::setToolRegistry(ToolRegistry* registry)
{
    m_registry = registry;
}

void AgentExecutor::setSystemPrompt(const QString& systemPrompt)
{
    m_systemPrompt = systemPrompt;
}

void AgentExecutor::setMaxIterations(int maxIterations)
{
    m_maxIterations = qMax(1, maxIterations);
}

int AgentExecutor::maxIterations() const
{
    return m_maxIterations;
}

void AgentExecutor::run(const QString& userText)
{
    // A turn still in flight would otherwise answer into this turn's conversation.
    ++m_turn;
    if (ChatReply* previous = m_currentReply.data()) {
        m_currentReply = nullptr;
        previous->cancel();
    }

    m_iteration = 0;
    m_canceled = false;
    m_pendingCall = ToolCall();
    m_pendingApprovalId.clear();
    m_pendingToolCalls.clear();
    m_messages.clear();
    if (!m_systemPrompt.trimmed().isEmpty())
        addSystemMessage(m_messages, m_systemPrompt);
    addUserMessage(m_messages, userText);
    requestModel();
}

void AgentExecutor::cancel()
{
    // Set first, because canceling the reply below emits a signal at once.
    m_canceled = true;
    m_pendingCall = ToolCall();
    m_pendingApprovalId.clear();
    m_pendingToolCalls.clear();
    if (m_currentReply)
        m_currentReply->cancel();
}

void AgentExecutor::resolveApproval(const QString& approvalId, bool allowed)
{
    // The empty check matters: an empty id from the caller would otherwise equal the cleared state
    // and act on a blank call.
    if (m_pendingApprovalId.isEmpty() || approvalId != m_pendingApprovalId)
        return;
    // Copied and cleared before anything runs, so a second answer to the same request, even from a
    // handler called below, finds nothing pending.
    const ToolCall call = m_pendingCall;
    m_pendingCall = ToolCall();
    m_pendingApprovalId.clear();
    const quint64 turn = m_turn;

    if (allowed) {
        executeToolCall(call, true);
    } else {
        AgentTool* tool = m_registry ? m_registry->tool(call.name) : nullptr;
        ToolCallTrace trace;
        trace.callId = call.id;
        trace.toolName = call.name;
        trace.status = QStringLiteral("denied");
        trace.permission = tool ? tool->permission() : ToolPermission::ReadOnly;
        trace.input = call.arguments;
        trace.error = deniedText();
        trace.durationMs = 0;
        trace.timestamp = QDateTime::currentDateTime();
        emit traceAdded(trace);
        if (turn != m_turn)
            return;
        // The model must learn of the refusal, or it would simply ask again.
        addToolMessage(m_messages, call.id, call.name, deniedText());
    }

    if (isCurrentTurn(turn) && m_pendingApprovalId.isEmpty())
        processNextToolCall();
}

void AgentExecutor::requestModel()
{
    if (m_canceled)
        return;
    if (!m_model) {
        emit failed(QStringLiteral("智能体模型尚未配置。"));
        return;
    }
    // The count covers requests, not tool calls. With a limit of 2, requests go out at m_iteration
    // 0 and 1; the third attempt sees 2 and fails, after the tools of the second answer have
    // already run.
    if (m_iteration >= m_maxIterations) {
        emit failed(QStringLiteral("Agent exceeded max iterations."));
        return;
    }
    ++m_iteration;

    const QVector<ToolSpec> tools = m_registry ? m_registry->toolSpecs() : QVector<ToolSpec>();
    // The signals are connected only after this returns, so a model has to report later even when
    // it fails at once, as OpenAICompatibleModel does by posting its missing-setting error through
    // a zero timer.
    ChatReply* reply = m_model->chat(m_messages, tools, this);
    if (!reply) {
        emit failed(QStringLiteral("Chat model returned no reply."));
        return;
    }
    m_currentReply = reply;

    // Every reply is deleted once it is done, so long-lived executors hold no dead replies.
    // Signals of a reply that is no longer the current one (a superseded turn) are dropped.
    connect(reply, &ChatReply::deltaReceived, this, [this, reply](const QString& delta) {
        if (!m_canceled && reply == m_currentReply)
            emit assistantDelta(delta);
    });
    connect(reply, &ChatReply::finished, this, [this, reply](const QString& text) {
        // Deletion waits for the event loop, so handleModelFinished() can still read the response
        // from the reply.
        reply->deleteLater();
        handleModelFinished(reply, text);
    });
    connect(reply, &ChatReply::failed, this, [this, reply](const QString& error) {
        reply->deleteLater();
        if (m_canceled || reply != m_currentReply)
            return;
        m_currentReply = nullptr;
        emit failed(error);
    });
    connect(reply, &ChatReply::canceled, reply, &QObject::deleteLater);
}

void AgentExecutor::handleModelFinished(ChatReply* reply, const QString& text)
{
    if (m_canceled || reply != m_currentReply)
        return;
    m_currentReply = nullptr;

    // Tool calls are read from the full response, not from the text. A streamed answer made of
    // deltas has no response set, so the lookups below give empty values and the answer counts as
    // final.
    const QJsonObject response = reply->response();
    const QJsonArray choices = response.value(QLatin1String("choices")).toArray();
    const QJsonObject message =
        choices.isEmpty() ? QJsonObject()
                          : choices.first().toObject().value(QLatin1String("message")).toObject();
    const QJsonArray toolCalls = message.value(QLatin1String("tool_calls")).toArray();
    if (toolCalls.isEmpty()) {
        emit assistantFinished(text);
        return;
    }

    // A missing or null content stays null, so the echoed assistant message carries only its
    // tool calls, as the service sent it.
    addAssistantMessage(m_messages, message.value(QLatin1String("content")).toString(), toolCalls);

    // All calls of an answer are checked before any runs: one bad call fails the whole answer.
    QQueue<ToolCall> calls;
    for (const QJsonValue& value : toolCalls) {
        QString error;
        const ToolCall call = parseToolCall(value.toObject(), &error);
        if (!error.isEmpty()) {
            m_pendingToolCalls.clear();
            emit failed(error);
            return;
        }
        calls.enqueue(call);
    }
    m_pendingToolCalls = calls;
    processNextToolCall();
}

// errorText must not be null. It alone tells failure: the ToolCall returned along with an error is
// blank.
ToolCall AgentExecutor::parseToolCall(const QJsonObject& call, QString* errorText) const
{
    errorText->clear();
    QString id = call.value(QLatin1String("id")).toString();
    // The id doubles as the approval id, which must never be empty.
    if (id.isEmpty())
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject function = call.value(QLatin1String("function")).toObject();
    const QString name = function.value(QLatin1String("name")).toString();
    const QString argumentsText = function.value(QLatin1String("arguments")).toString();

    if (name.trimmed().isEmpty()) {
        *errorText = QStringLiteral("Tool call is missing function name.");
        return ToolCall();
    }

    QJsonObject arguments;
    // The arguments arrive as a string that itself holds JSON. Blank text means a call without
    // arguments and gives an empty object; "[1]" parses but is refused because it is not an
    // object.
    if (!argumentsText.trimmed().isEmpty()) {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(argumentsText.toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            *errorText = QStringLiteral("Invalid tool arguments for %1: %2")
                             .arg(name, parseError.errorString());
            return ToolCall();
        }
        arguments = document.object();
    }

    ToolCall parsed;
    parsed.id = id;
    parsed.name = name;
    parsed.arguments = arguments;
    parsed.argumentsText = argumentsText;
    return parsed;
}

// Handles at most one call per pass. For calls A and B that need no approval, A runs at once, B in
// the next pass, and a third pass finds the queue empty and schedules the model request.
void AgentExecutor::processNextToolCall()
{
    if (m_canceled || !m_pendingApprovalId.isEmpty())
        return;
    if (m_pendingToolCalls.isEmpty()) {
        scheduleStep(&AgentExecutor::requestModel);
        return;
    }
    const quint64 turn = m_turn;
    const ToolCall call = m_pendingToolCalls.dequeue();
    // An approval, even one resolved inside the signal handler, continues from
    // resolveApproval(); continuing here too would ask the model twice.
    if (executeToolCall(call, false))
        return;
    if (isCurrentTurn(turn) && m_pendingApprovalId.isEmpty())
        scheduleStep(&AgentExecutor::processNextToolCall);
}

// False means that no approval was requested, whether the tool ran or was not found, so the queue
// moves on in both cases. approved is true only when resolveApproval() passes on a call the user
// allowed, which skips the permission check.
bool AgentExecutor::executeToolCall(const ToolCall& call, bool approved)
{
    if (m_canceled)
        return false;
    if (!m_registry) {
        emit failed(QStringLiteral("工具注册表尚未配置。"));
        return false;
    }
    AgentTool* tool = m_registry->tool(call.name);
    if (!tool) {
        emit failed(QStringLiteral("未找到工具：%1").arg(call.name));
        return false;
    }
    const ToolPermission permission = tool->permission();

    if (!approved && requiresApproval(permission)) {
        // Stored before the signal goes out, because a handler may call resolveApproval() at once
        // and needs the call and its id in place.
        m_pendingCall = call;
        m_pendingApprovalId = call.id;
        ApprovalRequest request;
        request.approvalId = call.id;
        request.toolName = call.name;
        request.permission = permission;
        request.arguments = call.arguments;
        request.message = QStringLiteral("该工具拥有 %1 权限，需要用户确认后才能执行。")
                              .arg(permissionName(permission));
        emit approvalRequired(request);
        return true;
    }

    const quint64 turn = m_turn;
    QElapsedTimer elapsed;
    elapsed.start();
    const ToolResult result = tool->invoke(call.arguments);

    const QString output = toolResultText(result);
    ToolCallTrace trace;
    trace.callId = call.id;
    trace.toolName = call.name;
    trace.status = result.success ? QStringLiteral("success") : QStringLiteral("failed");
    trace.permission = permission;
    trace.input = call.arguments;
    trace.output = output;
    trace.error = result.error;
    trace.timestamp = QDateTime::currentDateTime();
    trace.durationMs = elapsed.elapsed();
    emit traceAdded(trace);
    // The tool or a trace handler may have started a new run(), whose conversation must not
    // receive this result. After a mere cancel() the message is still added, without effect,
    // because run() clears m_messages before the next request.
    if (turn != m_turn)
        return false;
    addToolMessage(m_messages, call.id, call.name, output);
    return false;
}

void AgentExecutor::scheduleStep(void (AgentExecutor::*step)())
{
    // Each step starts in a fresh event-loop pass; the executor as context drops the step
    // when it is destroyed, the turn check when a newer run() or a cancel() came in between.
    const quint64 turn = m_turn;
    QTimer::singleShot(0, this, [this, turn, step] {
        if (isCurrentTurn(turn))
            (this->*step)();
    });
}

// Both tests are needed. cancel() sets the flag but keeps the number; run() clears the flag but
// raises the number. Once turn 3 is canceled and turn 4 started, only the number still stops a
// step left from turn 3.
bool AgentExecutor::isCurrentTurn(quint64 turn) const
{
    return !m_canceled && turn == m_turn;
}

} // namespace HalvernQtLib::QtAgent
