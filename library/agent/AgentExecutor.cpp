#include "AgentExecutor.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QPointer>
#include <QQueue>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace HalvernQtLib::QtAgent {

namespace {

QString deniedText()
{
    return QStringLiteral("用户拒绝了审批。");
}

// The id doubles as the approval id, so it must never be empty; the arguments must be a JSON
// object or nothing. The model has parsed them already, and arguments that hold anything came
// from a text that is an object; only an empty parse is read again, for its reason.
QString toolCallError(const ToolCall& call)
{
    if (call.name.trimmed().isEmpty())
        return QStringLiteral("Tool call is missing function name.");
    if (!call.arguments.isEmpty() || call.argumentsText.trimmed().isEmpty())
        return QString();
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(call.argumentsText.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("Invalid tool arguments for %1: %2")
            .arg(call.name, parseError.errorString());
    return QString();
}

// Numbers add up, nested objects (token details) are summed alike, anything else keeps the
// latest value.
QJsonObject summedUsage(QJsonObject sum, const QJsonObject& usage)
{
    for (auto it = usage.constBegin(); it != usage.constEnd(); ++it) {
        const QJsonValue before = sum.value(it.key());
        if (it.value().isDouble() && (before.isDouble() || before.isUndefined()))
            sum.insert(it.key(), before.toDouble() + it.value().toDouble());
        else if (it.value().isObject() && (before.isObject() || before.isUndefined()))
            sum.insert(it.key(), summedUsage(before.toObject(), it.value().toObject()));
        else
            sum.insert(it.key(), it.value());
    }
    return sum;
}

} // namespace

class AgentExecutor::Private
{
public:
    explicit Private(AgentExecutor* owner)
        : q(owner)
    {}

    void requestModel();
    void handleModelFinished(ChatReply* reply, const QString& text);
    void processNextToolCall();
    enum class Step
    {
        Done,          // nothing runs: go on with the next call
        AskedApproval, // resolveApproval() continues
        Running,       // the invocation's end continues
    };
    Step executeToolCall(const ToolCall& call, bool approved);
    void completeToolCall(const ToolCall& call, ToolPermission permission, const ToolResult& result,
                          qint64 durationMs, quint64 callTurn);
    void stopRunningTool();
    void scheduleStep(void (Private::*step)());
    bool isCurrentTurn(quint64 turn) const;
    // The conversation side of a turn: what run() sends before the user's text, what each
    // request carries under the context budget, and what a finished turn leaves behind.
    void beginTurn();
    QVector<ChatMessage> requestMessages(const QVector<ToolSpec>& tools);
    void calibrate(const ChatReply* reply);
    void finishTurn(ChatReply* reply, const QString& text);
    TokenEstimator* estimator();

    AgentExecutor* const q;
    QPointer<ChatModel> model;
    QPointer<ToolRegistry> registry;
    QPointer<ChatReply> currentReply;
    QVector<ChatMessage> messages;
    QString systemPrompt;
    int maxIterations = 6;
    int iteration = 0;
    bool canceled = false;
    QQueue<ToolCall> pendingToolCalls;
    ToolCall pendingCall;
    QString pendingApprovalId;
    // Tools allowed for the session, with the permission they were allowed at: a tool whose
    // permission changed since (an MCP server's new annotations, say) asks again.
    QHash<QString, ToolPermission> sessionApproved;
    // The permission the pending approval was asked for.
    ToolPermission pendingPermission = ToolPermission::ReadOnly;
    QPointer<ToolInvocation> running;
    int toolTimeoutMs = 0;
    QJsonObject turnUsage;
    // Bumped by every run(): deferred steps and handlers of an earlier turn compare against it
    // and drop out instead of acting on the new turn's conversation.
    quint64 turn = 0;

    QVector<ChatMessage> conversation;
    bool keepsConversation = false;
    // Where the turn's own messages, from its user message on, start in messages.
    int turnStart = 0;
    // Set while conversationChanged() is out, so that an owner replacing the conversation
    // from its handler does not cancel the turn that is just ending.
    bool committing = false;
    int contextBudget = 0;
    TokenEstimator ownEstimator;
    TokenEstimator* customEstimator = nullptr;
    // What the latest request carried as the estimator saw it (its tool definitions as one
    // message), for calibration; and how many messages it left out.
    QVector<ChatMessage> lastSent;
    int trimmed = 0;
    QString finishReason;
};

AgentExecutor::AgentExecutor(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this))
{}

AgentExecutor::~AgentExecutor() = default;

void AgentExecutor::setModel(ChatModel* model)
{
    d->model = model;
}

void AgentExecutor::setToolRegistry(ToolRegistry* registry)
{
    d->registry = registry;
}

void AgentExecutor::setSystemPrompt(const QString& systemPrompt)
{
    d->systemPrompt = systemPrompt;
}

void AgentExecutor::setMaxIterations(int maxIterations)
{
    d->maxIterations = qMax(1, maxIterations);
}

QJsonObject AgentExecutor::lastTurnUsage() const
{
    return d->turnUsage;
}

int AgentExecutor::maxIterations() const
{
    return d->maxIterations;
}

void AgentExecutor::setToolTimeoutMs(int timeoutMs)
{
    d->toolTimeoutMs = qMax(0, timeoutMs);
}

int AgentExecutor::toolTimeoutMs() const
{
    return d->toolTimeoutMs;
}

void AgentExecutor::setKeepsConversation(bool keeps)
{
    d->keepsConversation = keeps;
}

bool AgentExecutor::keepsConversation() const
{
    return d->keepsConversation;
}

void AgentExecutor::setConversation(const QVector<ChatMessage>& messages)
{
    // A running turn would add its answer to a conversation it never saw.
    if (!d->committing)
        cancel();
    d->conversation = messages;
}

QVector<ChatMessage> AgentExecutor::conversation() const
{
    return d->conversation;
}

void AgentExecutor::setContextBudget(int tokens)
{
    d->contextBudget = qMax(0, tokens);
}

int AgentExecutor::contextBudget() const
{
    return d->contextBudget;
}

void AgentExecutor::setTokenEstimator(TokenEstimator* estimator)
{
    d->customEstimator = estimator;
}

TokenEstimator* AgentExecutor::tokenEstimator() const
{
    return d->estimator();
}

QString AgentExecutor::lastFinishReason() const
{
    return d->finishReason;
}

void AgentExecutor::run(const QString& userText)
{
    // A turn still in flight would otherwise answer into this turn's conversation.
    ++d->turn;
    if (ChatReply* previous = d->currentReply.data()) {
        d->currentReply = nullptr;
        previous->cancel();
    }
    d->stopRunningTool();

    d->iteration = 0;
    d->canceled = false;
    d->pendingCall = ToolCall();
    d->pendingApprovalId.clear();
    d->pendingToolCalls.clear();
    d->messages.clear();
    d->turnUsage = QJsonObject();
    if (!d->systemPrompt.trimmed().isEmpty())
        addSystemMessage(d->messages, d->systemPrompt);
    d->beginTurn();
    addUserMessage(d->messages, userText);
    d->requestModel();
}

void AgentExecutor::cancel()
{
    d->canceled = true;
    d->pendingCall = ToolCall();
    d->pendingApprovalId.clear();
    d->pendingToolCalls.clear();
    if (d->currentReply)
        d->currentReply->cancel();
    d->stopRunningTool();
}

void AgentExecutor::resolveApproval(const QString& approvalId, bool allowed)
{
    if (d->pendingApprovalId.isEmpty() || approvalId != d->pendingApprovalId)
        return;
    const ToolCall call = d->pendingCall;
    d->pendingCall = ToolCall();
    d->pendingApprovalId.clear();
    const quint64 turn = d->turn;

    if (allowed) {
        if (d->executeToolCall(call, true) == Private::Step::Running)
            return;
    } else {
        AgentTool* tool = d->registry ? d->registry->tool(call.name) : nullptr;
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
        if (turn != d->turn)
            return;
        // The model must learn of the refusal, or it would simply ask again.
        addToolMessage(d->messages, call.id, call.name, deniedText());
        d->messages.last().toolError = true;
    }

    if (d->isCurrentTurn(turn) && d->pendingApprovalId.isEmpty())
        d->processNextToolCall();
}

void AgentExecutor::resolveApprovalForSession(const QString& approvalId)
{
    if (d->pendingApprovalId.isEmpty() || approvalId != d->pendingApprovalId)
        return;
    // What the user allowed is the permission the request named.
    d->sessionApproved.insert(d->pendingCall.name, d->pendingPermission);
    resolveApproval(approvalId, true);
}

void AgentExecutor::clearSessionApprovals()
{
    d->sessionApproved.clear();
}

QStringList AgentExecutor::sessionApprovedTools() const
{
    QStringList names = d->sessionApproved.keys();
    names.sort();
    return names;
}

void AgentExecutor::Private::requestModel()
{
    if (canceled)
        return;
    if (!model) {
        emit q->failed(QStringLiteral("智能体模型尚未配置。"));
        return;
    }
    if (iteration >= maxIterations) {
        emit q->failed(QStringLiteral("Agent exceeded max iterations."));
        return;
    }
    ++iteration;

    const QVector<ToolSpec> tools = registry ? registry->toolSpecs() : QVector<ToolSpec>();
    ChatReply* reply = model->chat(requestMessages(tools), tools, q);
    if (!reply) {
        emit q->failed(QStringLiteral("Chat model returned no reply."));
        return;
    }
    currentReply = reply;
    const quint64 current = turn;
    // Set once the reply's end has reached the executor; its destruction is news only before.
    const auto heard = std::make_shared<bool>(false);

    // Every reply is deleted once it has ended, so long-lived executors hold no dead replies.
    // Signals of a reply that is no longer the current one (a superseded turn) are dropped.
    connect(reply, &ChatReply::deltaReceived, q, [this, reply](const QString& delta) {
        if (!canceled && reply == currentReply)
            emit q->assistantDelta(delta);
    });
    connect(reply, &ChatReply::reasoningDelta, q, [this, reply](const QString& delta) {
        if (!canceled && reply == currentReply)
            emit q->assistantReasoningDelta(delta);
    });
    connect(reply, &ChatReply::finished, q, [this, reply, heard](const QString& text) {
        *heard = true;
        handleModelFinished(reply, text);
    });
    connect(reply, &ChatReply::failed, q, [this, reply, heard](const QString& error) {
        *heard = true;
        if (canceled || reply != currentReply)
            return;
        currentReply = nullptr;
        emit q->failed(error);
    });
    // The executor lets go of a reply before it cancels it, so this is someone else's cancel;
    // without an outcome the turn would wait for ever.
    connect(reply, &ChatReply::canceled, q, [this, reply, heard] {
        *heard = true;
        if (canceled || reply != currentReply)
            return;
        currentReply = nullptr;
        emit q->failed(QStringLiteral("The chat reply was canceled."));
    });
    // So would a reply deleted before it ended, by its model or by one of its handlers.
    connect(reply, &QObject::destroyed, q, [this, current, heard] {
        if (*heard || !isCurrentTurn(current))
            return;
        currentReply = nullptr;
        emit q->failed(QStringLiteral("The chat reply was destroyed before it ended."));
    });
    connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
    // Told once the request is out, so a handler that cancels or runs again finds a reply
    // to cancel.
    if (trimmed > 0)
        emit q->contextTrimmed(trimmed);
}

void AgentExecutor::Private::handleModelFinished(ChatReply* reply, const QString& text)
{
    if (canceled || reply != currentReply)
        return;
    currentReply = nullptr;
    turnUsage = summedUsage(turnUsage, reply->usage());
    calibrate(reply);

    QVector<ToolCall> toolCalls = reply->toolCalls();
    if (toolCalls.isEmpty()) {
        finishTurn(reply, text);
        return;
    }

    // All calls of an answer are checked before any runs: one bad call fails the whole answer.
    for (ToolCall& call : toolCalls) {
        const QString error = toolCallError(call);
        if (!error.isEmpty()) {
            pendingToolCalls.clear();
            emit q->failed(error);
            return;
        }
        if (call.id.isEmpty())
            call.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }

    // The echoed message says what the answer said next to its calls: the response's content
    // when it carries one (a producer may finish with another or no text), else the finished
    // text. An empty content goes back as null, so the message carries only its tool calls,
    // as services send it.
    const QString said = reply->responseContent().isEmpty() ? text : reply->responseContent();
    addAssistantMessage(messages, said.isEmpty() ? QString() : said, toolCallsToJson(toolCalls));
    // Thinking services want the reasoning back next to the tool calls it led to.
    messages.last().reasoningContent = reply->reasoning();
    // Signed thinking blocks go back unchanged, or the service refuses the next request.
    messages.last().providerBlocks = reply->providerBlocks();
    pendingToolCalls.clear();
    for (const ToolCall& call : toolCalls)
        pendingToolCalls.enqueue(call);
    processNextToolCall();
}

void AgentExecutor::Private::processNextToolCall()
{
    if (canceled || !pendingApprovalId.isEmpty())
        return;
    if (pendingToolCalls.isEmpty()) {
        scheduleStep(&Private::requestModel);
        return;
    }
    const quint64 current = turn;
    const ToolCall call = pendingToolCalls.dequeue();
    // An approval, even one resolved inside the signal handler, continues from
    // resolveApproval(), a running call from its end; continuing here too would ask the model
    // twice.
    if (executeToolCall(call, false) != Step::Done)
        return;
    if (isCurrentTurn(current) && pendingApprovalId.isEmpty())
        scheduleStep(&Private::processNextToolCall);
}

AgentExecutor::Private::Step AgentExecutor::Private::executeToolCall(const ToolCall& call,
                                                                     bool approved)
{
    if (canceled)
        return Step::Done;
    AgentTool* tool = registry ? registry->tool(call.name) : nullptr;
    if (!tool) {
        const QString error = registry ? QStringLiteral("未找到工具：%1").arg(call.name)
                                       : QStringLiteral("工具注册表尚未配置。");
        const quint64 current = turn;
        emit q->failed(error);
        // Every call of the echoed assistant message needs its answer, or the service rejects
        // the next request.
        if (current == turn) {
            addToolMessage(messages, call.id, call.name, error);
            messages.last().toolError = true;
        }
        return Step::Done;
    }
    const ToolPermission permission = tool->permission();

    const auto session = sessionApproved.constFind(call.name);
    const bool sessionAllowed = session != sessionApproved.constEnd() && *session == permission;

    if (!approved && !sessionAllowed && requiresApproval(permission)) {
        pendingCall = call;
        pendingApprovalId = call.id;
        pendingPermission = permission;
        ApprovalRequest request;
        request.approvalId = call.id;
        request.toolName = call.name;
        request.permission = permission;
        request.arguments = call.arguments;
        request.trustedSource = tool->isTrusted();
        request.message = QStringLiteral("该工具拥有 %1 权限，需要用户确认后才能执行。")
                              .arg(permissionName(permission));
        emit q->approvalRequired(request);
        return Step::AskedApproval;
    }

    const quint64 current = turn;
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    ToolInvocation* invocation = tool->start(call.arguments, q);
    if (!invocation || invocation->isFinished()) {
        // A tool that broke the contract by answering inside start() still gets its answer in.
        ToolResult result;
        if (invocation && !invocation->isCanceled())
            result = invocation->result();
        else
            result.error = QStringLiteral("Tool %1 did not start.").arg(call.name);
        if (invocation)
            invocation->deleteLater();
        completeToolCall(call, permission, result, elapsed->elapsed(), current);
        return Step::Running;
    }
    running = invocation;
    // Set once the invocation's end has reached the executor; its destruction is news only
    // before.
    const auto heard = std::make_shared<bool>(false);
    connect(invocation, &ToolInvocation::progress, q,
            [this, current, id = call.id](double progress, double total, const QString& message) {
                if (isCurrentTurn(current))
                    emit q->toolProgress(id, progress, total, message);
            });
    connect(
        invocation, &ToolInvocation::finished, q,
        [this, invocation, current, call, permission, elapsed, heard](const ToolResult& result) {
            *heard = true;
            if (running == invocation)
                running = nullptr;
            completeToolCall(call, permission, result, elapsed->elapsed(), current);
        });
    // The executor lets go before it cancels, so this is someone else's cancel; without an
    // outcome the turn would wait for ever.
    connect(invocation, &ToolInvocation::canceled, q,
            [this, invocation, current, call, permission, elapsed, heard] {
                *heard = true;
                if (running == invocation)
                    running = nullptr;
                ToolResult canceled;
                canceled.error = QStringLiteral("Tool %1 was canceled.").arg(call.name);
                completeToolCall(call, permission, canceled, elapsed->elapsed(), current);
            });
    // So would an invocation deleted before it ended, by its tool or by one of its handlers;
    // the timeout below dies with it.
    connect(invocation, &QObject::destroyed, q, [this, current, call, permission, elapsed, heard] {
        if (*heard)
            return;
        *heard = true;
        ToolResult lost;
        lost.error = QStringLiteral("Tool %1 was destroyed before it ended.").arg(call.name);
        completeToolCall(call, permission, lost, elapsed->elapsed(), current);
    });
    connect(invocation, &ToolInvocation::ended, invocation, &QObject::deleteLater);
    if (toolTimeoutMs > 0) {
        const int limit = toolTimeoutMs;
        QTimer::singleShot(limit, invocation, [=] {
            if (invocation->isFinished())
                return;
            // Cut loose first: what the canceled tool still emits no longer reaches the turn.
            invocation->disconnect(q);
            if (running == invocation)
                running = nullptr;
            invocation->cancel();
            ToolResult timedOut;
            timedOut.error = QStringLiteral("Tool %1 timed out after %2 ms.")
                                 .arg(call.name, QString::number(limit));
            completeToolCall(call, permission, timedOut, elapsed->elapsed(), current);
        });
    }
    return Step::Running;
}

void AgentExecutor::Private::completeToolCall(const ToolCall& call, ToolPermission permission,
                                              const ToolResult& result, qint64 durationMs,
                                              quint64 callTurn)
{
    if (!isCurrentTurn(callTurn))
        return;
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
    trace.durationMs = durationMs;
    emit q->traceAdded(trace);
    if (callTurn != turn)
        return;
    addToolMessage(messages, call.id, call.name, output);
    messages.last().toolError = !result.success;
    if (isCurrentTurn(callTurn) && pendingApprovalId.isEmpty())
        scheduleStep(&Private::processNextToolCall);
}

void AgentExecutor::Private::stopRunningTool()
{
    if (ToolInvocation* invocation = running.data()) {
        running = nullptr;
        invocation->disconnect(q);
        invocation->cancel();
    }
}

void AgentExecutor::Private::scheduleStep(void (Private::*step)())
{
    // Each step starts in a fresh event-loop pass; the executor as context drops the step
    // when it is destroyed, the turn check when a newer run() or a cancel() came in between.
    const quint64 current = turn;
    QTimer::singleShot(0, q, [this, current, step] {
        if (isCurrentTurn(current))
            (this->*step)();
    });
}

bool AgentExecutor::Private::isCurrentTurn(quint64 current) const
{
    return !canceled && current == turn;
}

void AgentExecutor::Private::beginTurn()
{
    finishReason.clear();
    if (keepsConversation) {
        // Thinking services want the reasoning back within its own turn only; earlier turns'
        // reasoning would be refused by some and take room everywhere.
        for (ChatMessage message : qAsConst(conversation)) {
            message.reasoningContent.clear();
            messages.append(message);
        }
    }
    turnStart = int(messages.size());
}

QVector<ChatMessage> AgentExecutor::Private::requestMessages(const QVector<ToolSpec>& tools)
{
    trimmed = 0;
    lastSent.clear();
    if (contextBudget <= 0)
        return messages;
    TokenEstimator* counter = estimator();
    // The tool definitions take room in the prompt without being messages; as one message of
    // their JSON they count into the room kept, and calibration does not mistake them for
    // the estimator's error.
    ChatMessage definitions;
    int reserved = qMax(0, model->config().maxTokens);
    if (!tools.isEmpty()) {
        QJsonArray array;
        for (const ToolSpec& tool : tools)
            array.append(toolSpecToJson(tool));
        definitions.role = QStringLiteral("system");
        definitions.content =
            QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
        reserved += counter->count(definitions);
    }
    // fitToBudget() reads 0 as no limit; what has to go is sent whatever the budget.
    const QVector<ChatMessage> fitted =
        fitToBudget(messages, qMax(1, contextBudget - reserved), *counter, &trimmed);
    lastSent = fitted;
    if (!tools.isEmpty())
        lastSent.append(definitions);
    return fitted;
}

void AgentExecutor::Private::calibrate(const ChatReply* reply)
{
    if (contextBudget <= 0 || lastSent.isEmpty())
        return;
    const int reported = reply->usage().value(QLatin1String("prompt_tokens")).toInt();
    if (reported > 0)
        estimator()->calibrate(reported, lastSent);
}

void AgentExecutor::Private::finishTurn(ChatReply* reply, const QString& text)
{
    finishReason = reply->finishReason();
    if (keepsConversation) {
        addAssistantMessage(messages, text);
        messages.last().reasoningContent = reply->reasoning();
        conversation += messages.mid(turnStart);
        const QPointer<AgentExecutor> alive(q);
        const quint64 current = turn;
        committing = true;
        emit q->conversationChanged();
        if (!alive)
            return;
        committing = false;
        // A handler that canceled or ran again has moved on from this turn.
        if (!isCurrentTurn(current))
            return;
    }
    emit q->assistantFinished(text);
}

TokenEstimator* AgentExecutor::Private::estimator()
{
    return customEstimator ? customEstimator : &ownEstimator;
}

} // namespace HalvernQtLib::QtAgent
