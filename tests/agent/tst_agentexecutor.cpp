/*
 * Drives AgentExecutor through whole turns and checks what it sends to the model, what it signals
 * and which tools it runs. Tests built on Fixture queue scripted answers, call run(), wait for the
 * turn to end and then read the signal spies and the recorded model calls. Answers are used in the
 * order they were queued, so they are queued before the run that needs them. The special tools
 * hold, lose or change a call at a chosen point. The tests near the end replace the scripted model
 * with HTTP models against a loopback server, or with a recording mock.
 */
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/DeepSeekModel.h>
#include <QtAgent/MockChatModel.h>
#include <QtAgent/OpenAICompatibleModel.h>

#include "JobWatcher.h"
#include "LoopbackChatServer.h"
#include "ScriptedChatModel.h"
#include "ToolResults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QTimer>
#include <QUuid>
#include <QtTest>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// In milliseconds. The QTRY macros go on as soon as their condition holds, so a generous limit
// costs time only when a test fails.
constexpr int Timeout = 5000;

// Reduces a conversation to its roles, so that one comparison checks the number and the order of
// its messages.
QStringList rolesOf(const QVector<ChatMessage>& messages)
{
    QStringList roles;
    for (const ChatMessage& message : messages)
        roles.append(message.role);
    return roles;
}

// Builds the arguments of a call and the value the test expects back, so both sides of a
// comparison are made the same way.
QJsonObject argumentsOf(const QString& key, const QString& value)
{
    QJsonObject arguments;
    arguments.insert(key, value);
    return arguments;
}

// A raw tool-call object, for calls toolCallJson cannot express (no id, odd arguments text).
QJsonObject rawCall(const QJsonValue& id, const QJsonValue& name, const QJsonValue& arguments)
{
    QJsonObject function;
    // An undefined value leaves its key out altogether, while a blank string is written as it is;
    // the rows for bad calls need to tell the two apart.
    if (!name.isUndefined())
        function.insert(QLatin1String("name"), name);
    if (!arguments.isUndefined())
        function.insert(QLatin1String("arguments"), arguments);
    QJsonObject call;
    if (!id.isUndefined())
        call.insert(QLatin1String("id"), id);
    call.insert(QLatin1String("type"), QStringLiteral("function"));
    call.insert(QLatin1String("function"), function);
    return call;
}

// A spy keeps each emission as a list of variants, and the signal's first argument is the trace.
// The index must be below the spy's count, since at() does no recovery for one beyond it.
ToolCallTrace traceAt(const QSignalSpy& spy, int index)
{
    return qvariant_cast<ToolCallTrace>(spy.at(index).at(0));
}

ApprovalRequest approvalAt(const QSignalSpy& spy, int index)
{
    return qvariant_cast<ApprovalRequest>(spy.at(index).at(0));
}

// An executor wired to a scripted model and a registry, with spies on every signal and a
// log of tool invocations.
struct Fixture
{
    // The order of these members matters. The model and the registry are built before the executor
    // that gets their addresses and are destroyed after it, and the spies follow the executor
    // because they connect to it as they are built.
    ScriptedChatModel model;
    ToolRegistry registry;
    AgentExecutor executor;
    // Names of the tools made by addTool(), in the order they ran. Tools registered directly, such
    // as ManualTool, do not show up here.
    QStringList invoked;
    // The spies connect before a test can connect its own handlers. Qt calls direct receivers in
    // connection order, so an emission is already recorded when such a handler cancels or restarts
    // the turn.
    QSignalSpy deltas{&executor, &AgentExecutor::assistantDelta};
    QSignalSpy finished{&executor, &AgentExecutor::assistantFinished};
    QSignalSpy traces{&executor, &AgentExecutor::traceAdded};
    QSignalSpy approvals{&executor, &AgentExecutor::approvalRequired};
    QSignalSpy failures{&executor, &AgentExecutor::failed};

    Fixture()
    {
        // This is only the starting state: tests that need another model, or no registry, call the
        // setters again.
        executor.setModel(&model);
        executor.setToolRegistry(&registry);
    }

    FunctionTool* addTool(const QString& name, ToolPermission permission = ToolPermission::ReadOnly,
                          ToolHandler handler = ToolHandler())
    {
        // An empty std::function tests false, so a test that does not care what its tool does gets
        // a successful "<name> done", for example "export done".
        if (!handler) {
            handler = [name](const QJsonObject&) {
                ToolResult result;
                result.success = true;
                result.content = QStringLiteral("%1 done").arg(name);
                return result;
            };
        }
        // The wrapper around the handler is what fills the log. It captures this, so the Fixture
        // must stay where it is while its tools can run.
        auto* tool = new FunctionTool(
            name, QStringLiteral("test tool"), QJsonObject(), permission,
            [this, name, handler](const QJsonObject& arguments) {
                // Logged before the handler is called, so a tool that throws counts as invoked
                // too.
                invoked.append(name);
                return handler(arguments);
            },
            &registry);
        registry.registerTool(tool);
        return tool;
    }
};

// A tool that takes as long as the test wants: start() hands out an invocation the test
// finishes (or not) itself.
class ManualTool : public AgentTool
{
public:
    explicit ManualTool(ToolPermission permission = ToolPermission::ReadOnly)
        : m_permission(permission)
    {}
    QString name() const override { return QStringLiteral("manual"); }
    QString description() const override { return QStringLiteral("takes its time"); }
    QJsonObject parameters() const override { return QJsonObject(); }
    ToolPermission permission() const override { return m_permission; }
    // Gives back a default result; the work of this tool goes through start().
    ToolResult invoke(const QJsonObject&) override { return ToolResult(); }
    ToolInvocation* start(const QJsonObject&, QObject* parent) override
    {
        invocation = new ToolInvocation(parent);
        // The spy is attached before the executor gets the invocation, so no cancellation can slip
        // by uncounted.
        canceled = std::make_shared<QSignalSpy>(invocation.data(), &ToolInvocation::canceled);
        return invocation;
    }

    // Null until start() is called and null again once the invocation is deleted. Tests wait on it
    // for both: first to learn that the tool is running, later that its invocation is gone.
    QPointer<ToolInvocation> invocation;
    // Held apart from the invocation, so the number of cancellations can still be read after the
    // invocation was deleted. Another start() replaces both.
    std::shared_ptr<QSignalSpy> canceled;

private:
    ToolPermission m_permission;
};

// A tool that deletes its own invocation while it runs: on the next pass, or from a handler
// of its own progress report.
class SelfDeletingTool : public AgentTool
{
public:
    explicit SelfDeletingTool(bool inProgressHandler)
        : m_inProgressHandler(inProgressHandler)
    {}
    QString name() const override { return QStringLiteral("selfish"); }
    QString description() const override { return QStringLiteral("loses its invocation"); }
    QJsonObject parameters() const override { return QJsonObject(); }
    ToolResult invoke(const QJsonObject&) override { return ToolResult(); }
    ToolInvocation* start(const QJsonObject&, QObject* parent) override
    {
        auto* invocation = new ToolInvocation(parent);
        // Both ways wait for a zero timer, so start() can first return a live invocation. The
        // invocation is also the timers' context, which keeps them from firing once it is gone.
        if (m_inProgressHandler) {
            // Connected before start() returns, so ahead of whatever the caller connects to the
            // invocation afterwards. The deletion then happens in the middle of the progress
            // signal's own emission.
            QObject::connect(invocation, &ToolInvocation::progress, invocation,
                             [invocation] { delete invocation; });
            QTimer::singleShot(0, invocation, [invocation] {
                invocation->reportProgress(1, 2, QStringLiteral("half"));
            });
        } else {
            QTimer::singleShot(0, invocation, [invocation] { delete invocation; });
        }
        return invocation;
    }

private:
    bool m_inProgressHandler;
};

// A tool whose permission and trust the test may change between calls, as an MCP server's
// new annotations or configuration would.
class AdjustableTool : public AgentTool
{
public:
    // The permission and the trust are public and are read afresh on each query, so a test can
    // change them on a registered tool without registering it again.
    AdjustableTool(const QString& name, ToolPermission permission, bool trusted = true)
        : permission_(permission)
        , trusted_(trusted)
        , m_name(name)
    {}
    QString name() const override { return m_name; }
    QString description() const override { return QStringLiteral("adjustable"); }
    QJsonObject parameters() const override { return QJsonObject(); }
    ToolPermission permission() const override { return permission_; }
    bool isTrusted() const override { return trusted_; }
    ToolResult invoke(const QJsonObject&) override
    {
        // This tool is not made by Fixture::addTool(), so it counts its own runs.
        ++calls;
        ToolResult result;
        result.success = true;
        result.content = QStringLiteral("%1 done").arg(m_name);
        return result;
    }

    int calls = 0;
    ToolPermission permission_;
    bool trusted_;

private:
    QString m_name;
};

} // namespace

// Waits until the turns run so far have each ended with assistantFinished or failed.
#define WAIT_FOR_END(fixture, turns)                                                               \
    QTRY_COMPARE_WITH_TIMEOUT((fixture).finished.count() + (fixture).failures.count(), turns,      \
                              Timeout)

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the one without the ending. The class has no members of its own; each test builds its
// fixture or server anew, so nothing carries over between tests or rows.
class TestAgentExecutor : public QObject
{
    Q_OBJECT

private slots:
    void answerWithoutToolsStreamsAndFinishes();
    void everyRunStartsFromSystemPromptAndUserText_data();
    void everyRunStartsFromSystemPromptAndUserText();
    void toolResultsGoBackToTheModel();
    void failedAndThrowingToolsAreTracedAndProcessingGoesOn();
    void iterationLimit_data();
    void iterationLimit();
    void missingModelFails();
    void modelFailureEndsTheTurn();
    void approvalInTheMiddleWaitsForResolution_data();
    void approvalInTheMiddleWaitsForResolution();
    void approvalResolvedInsideHandlerContinuesOnce_data();
    void approvalResolvedInsideHandlerContinuesOnce();
    void everyPermissionButReadOnlyAsksEachTime_data();
    void everyPermissionButReadOnlyAsksEachTime();
    void unknownToolOrMissingRegistryFailsAndGoesOn();
    void callWithoutIdGetsUuid();
    void badToolCallFailsTheWholeAnswer_data();
    void badToolCallFailsTheWholeAnswer();
    void cancelWhileStreamingStopsTheReply();
    void cancelWhileAwaitingApprovalIgnoresLaterResolution();
    void resolveApprovalWithOtherIdIsIgnored();
    void sessionApprovalRunsLaterCallsOfThatToolWithoutAsking();
    void sessionApprovalAsksAgainWhenThePermissionChanged_data();
    void sessionApprovalAsksAgainWhenThePermissionChanged();
    void sessionApprovalWithOtherIdIsIgnored();
    void requestSaysWhetherTheToolsSourceIsTrusted_data();
    void requestSaysWhetherTheToolsSourceIsTrusted();
    void runCancelsOverlappingTurnAndIgnoresItsLateSignals();
    void runInsideTraceHandlerDropsSupersededSteps();
    void repliesAreDeletedOnceDone();
    void signalsWorkQueued();
    void slowToolLeavesTheEventLoopRunning();
    void progressOfARunningToolIsForwarded();
    void cancelCancelsTheRunningInvocation();
    void toolTimeoutCancelsAndFailsTheCall();
    void invocationCanceledElsewhereFailsTheCall();
    void approvedAsyncToolContinuesWhenItFinishes();
    void invocationDeletedBeforeItEndedFailsTheCall_data();
    void invocationDeletedBeforeItEndedFailsTheCall();
    void replyEndedElsewhereFailsTheTurn_data();
    void replyEndedElsewhereFailsTheTurn();

    // Over the network: OpenAICompatibleModel against a loopback server.
    void destroyingModelEndsAnExecutorTurn();
    void unknownToolIsAnsweredBeforeTheNextRequest();
    void thinkingModelGetsItsReasoningBack();

    void echoedAssistantMessageSaysWhatTheAnswerSaid_data();
    void echoedAssistantMessageSaysWhatTheAnswerSaid();
    void mockModelsAnnouncementStaysInTheConversation();
};

// A streamed answer without tool calls takes a single request. Its three pieces arrive as separate
// deltas, and assistantFinished carries them joined.
void TestAgentExecutor::answerWithoutToolsStreamsAndFinishes()
{
    Fixture f;
    f.addTool(QStringLiteral("lookup"));
    f.model.enqueue(ScriptedChatModel::streamed(
        {QStringLiteral("你好"), QStringLiteral("，"), QStringLiteral("世界")}));
    f.executor.run(QStringLiteral("hi"));

    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.finished.count(), 1);
    QCOMPARE(f.finished.at(0).at(0).toString(), QStringLiteral("你好，世界"));
    QCOMPARE(f.deltas.count(), 3);
    QCOMPARE(f.deltas.at(1).at(0).toString(), QStringLiteral("，"));
    QCOMPARE(f.model.callCount(), 1);
    // The request offers the registered tool even though the answer does not use it. With no
    // system prompt set, the conversation is the user message alone.
    const ScriptedChatModel::Call& call = f.model.calls().at(0);
    QCOMPARE(call.tools.size(), 1);
    QCOMPARE(call.tools.at(0).name, QStringLiteral("lookup"));
    QCOMPARE(rolesOf(call.messages), QStringList{QStringLiteral("user")});
    QCOMPARE(call.messages.at(0).content, QStringLiteral("hi"));
}

void TestAgentExecutor::everyRunStartsFromSystemPromptAndUserText_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QStringList>("roles");
    // The spaces around this prompt must survive, as the test compares the sent content with the
    // prompt as given. A prompt of white space alone, as in the next row, must add no system
    // message.
    QTest::newRow("prompt") << QStringLiteral(" 你是助手 ")
                            << QStringList{QStringLiteral("system"), QStringLiteral("user")};
    QTest::newRow("blank prompt") << QStringLiteral("  \n ") << QStringList{QStringLiteral("user")};
}

// Runs two turns and looks at how the second one begins. The first turn includes a tool round, so
// there would be assistant and tool messages to find if a turn carried its history into the next.
void TestAgentExecutor::everyRunStartsFromSystemPromptAndUserText()
{
    QFETCH(QString, prompt);
    QFETCH(QStringList, roles);
    Fixture f;
    f.addTool(QStringLiteral("lookup"));
    f.executor.setSystemPrompt(prompt);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("first")));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("second")));

    f.executor.run(QStringLiteral("one"));
    WAIT_FOR_END(f, 1);
    f.executor.run(QStringLiteral("two"));
    WAIT_FOR_END(f, 2);

    QCOMPARE(f.model.callCount(), 3);
    // Calls 0 and 1 belong to the first turn (the tool round and "first"), so call 2 is the
    // opening request of the second.
    const QVector<ChatMessage> messages = f.model.calls().at(2).messages;
    QCOMPARE(rolesOf(messages), roles);
    QCOMPARE(messages.constLast().content, QStringLiteral("two"));
    // Two roles mean that the row expects a system message, which then comes first. The blank row
    // has none to compare.
    if (roles.size() == 2)
        QCOMPARE(messages.constFirst().content, prompt);
}

// Follows one tool round from end to end: the model's arguments reach the handler, the result is
// traced, and the second request carries the call and its result.
void TestAgentExecutor::toolResultsGoBackToTheModel()
{
    Fixture f;
    QJsonObject seen;
    f.addTool(QStringLiteral("count_devices"), ToolPermission::ReadOnly,
              [&seen](const QJsonObject& arguments) {
                  seen = arguments;
                  ToolResult result;
                  // Only data is filled in, not content, so the text for the model has to come
                  // from the data: {"count":5} in compact JSON, checked below in the trace and in
                  // the message.
                  result.success = true;
                  result.data.insert(QLatin1String("count"), 5);
                  return result;
              });
    const QJsonArray calls{
        toolCallJson(QStringLiteral("call_1"), QStringLiteral("count_devices"),
                     argumentsOf(QStringLiteral("area"), QStringLiteral("北区")))};
    f.model.enqueue(ScriptedChatModel::toolCalls(calls, QStringLiteral("让我查一下")));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("共 5 台")));

    // Taken before the run so that the trace's timestamp can be bounded from both sides.
    const QDateTime before = QDateTime::currentDateTime();
    f.executor.run(QStringLiteral("how many?"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.finished.count(), 1);
    QCOMPARE(f.finished.at(0).at(0).toString(), QStringLiteral("共 5 台"));
    QCOMPARE(seen, argumentsOf(QStringLiteral("area"), QStringLiteral("北区")));

    QCOMPARE(f.traces.count(), 1);
    const ToolCallTrace trace = traceAt(f.traces, 0);
    QCOMPARE(trace.callId, QStringLiteral("call_1"));
    QCOMPARE(trace.toolName, QStringLiteral("count_devices"));
    QCOMPARE(trace.status, QStringLiteral("success"));
    QCOMPARE(trace.permission, ToolPermission::ReadOnly);
    QCOMPARE(trace.input, seen);
    QCOMPARE(trace.output, QStringLiteral("{\"count\":5}"));
    QVERIFY(trace.error.isEmpty());
    QVERIFY(trace.durationMs >= 0);
    QVERIFY(trace.timestamp >= before && trace.timestamp <= QDateTime::currentDateTime());
    QCOMPARE(f.approvals.count(), 0);

    QCOMPARE(f.model.callCount(), 2);
    const QVector<ChatMessage> messages = f.model.calls().at(1).messages;
    QCOMPARE(rolesOf(messages), (QStringList{QStringLiteral("user"), QStringLiteral("assistant"),
                                             QStringLiteral("tool")}));
    // The text spoken along with the tool call stays in the assistant message, and its calls are
    // echoed unchanged. The tool message names the call it answers by id.
    QCOMPARE(messages.at(1).content, QStringLiteral("让我查一下"));
    QCOMPARE(messages.at(1).toolCalls, calls);
    QCOMPARE(messages.at(2).toolCallId, QStringLiteral("call_1"));
    QCOMPARE(messages.at(2).name, QStringLiteral("count_devices"));
    QCOMPARE(messages.at(2).content, QStringLiteral("{\"count\":5}"));
}

// One answer asks for three tools, of which one reports an error, one throws and one works.
// Neither failure ends the turn or keeps the later calls from running.
void TestAgentExecutor::failedAndThrowingToolsAreTracedAndProcessingGoesOn()
{
    Fixture f;
    // Leaves success at its default and sets only the error, which must be enough for the call to
    // count as failed.
    f.addTool(QStringLiteral("broken"), ToolPermission::ReadOnly, [](const QJsonObject&) {
        ToolResult result;
        result.error = QStringLiteral("sensor offline");
        return result;
    });
    // An exception has to be caught on the way out of the handler and turned into a failed result
    // that names the tool and quotes what().
    f.addTool(QStringLiteral("thrower"), ToolPermission::ReadOnly,
              [](const QJsonObject&) -> ToolResult { throw std::runtime_error("bad index"); });
    f.addTool(QStringLiteral("fine"));
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("broken"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("thrower"), QJsonObject()),
         toolCallJson(QStringLiteral("c3"), QStringLiteral("fine"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));

    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.traces.count(), 3);
    QCOMPARE(traceAt(f.traces, 0).status, QStringLiteral("failed"));
    QCOMPARE(traceAt(f.traces, 0).error, QStringLiteral("sensor offline"));
    // With no content of its own, the failed call shows its error text as output too.
    QCOMPARE(traceAt(f.traces, 0).output, QStringLiteral("sensor offline"));
    QCOMPARE(traceAt(f.traces, 1).status, QStringLiteral("failed"));
    QCOMPARE(traceAt(f.traces, 1).error,
             QStringLiteral("Tool thrower threw an exception: bad index"));
    QCOMPARE(traceAt(f.traces, 2).status, QStringLiteral("success"));

    const QVector<ChatMessage> messages = f.model.calls().at(1).messages;
    // User, assistant and three tool messages. The model gets a result for each call in the order
    // it made them, with the error text standing as the content of a failed one.
    QCOMPARE(messages.size(), 5);
    QCOMPARE(messages.at(2).content, QStringLiteral("sensor offline"));
    QCOMPARE(messages.at(3).content, QStringLiteral("Tool thrower threw an exception: bad index"));
    QCOMPARE(messages.at(4).content, QStringLiteral("fine done"));
}

void TestAgentExecutor::iterationLimit_data()
{
    QTest::addColumn<int>("limit"); // -1: leave the default
    QTest::addColumn<int>("stored");
    // The -1 makes the test skip the setter, which is why the negative row uses -4.
    QTest::newRow("default") << -1 << 6;
    QTest::newRow("zero stored as one") << 0 << 1;
    QTest::newRow("negative stored as one") << -4 << 1;
    QTest::newRow("three") << 3 << 3;
}

// The fallback answers each request with another tool call, so nothing but the limit can end the
// turn. With a limit of 3 there are three requests and three tool runs, then the failure in place
// of a fourth request.
void TestAgentExecutor::iterationLimit()
{
    QFETCH(int, limit);
    QFETCH(int, stored);
    Fixture f;
    f.addTool(QStringLiteral("lookup"));
    if (limit != -1)
        f.executor.setMaxIterations(limit);
    QCOMPARE(f.executor.maxIterations(), stored);
    f.model.setFallback(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c"), QStringLiteral("lookup"), QJsonObject())}));

    f.executor.run(QStringLiteral("loop"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.finished.count(), 0);
    QCOMPARE(f.failures.count(), 1);
    QCOMPARE(f.failures.at(0).at(0).toString(), QStringLiteral("Agent exceeded max iterations."));
    QCOMPARE(f.model.callCount(), stored);
    QCOMPARE(f.traces.count(), stored);
    // The counts are compared again after settle(), so that a request or a failure arriving late
    // would show.
    settle();
    QCOMPARE(f.model.callCount(), stored);
    QCOMPARE(f.failures.count(), 1);
}

// Covers both ways to have no model: one that was set and then deleted, and none set at all. Both
// must give the same message.
void TestAgentExecutor::missingModelFails()
{
    Fixture f;
    auto* doomed = new ScriptedChatModel;
    f.executor.setModel(doomed);
    // The executor is not told about this; it has to notice by itself that the model it was given
    // is gone.
    delete doomed;
    f.executor.run(QStringLiteral("hi"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 1);
    QCOMPARE(f.failures.at(0).at(0).toString(), QStringLiteral("智能体模型尚未配置。"));

    // No Fixture here, because its constructor sets a model.
    AgentExecutor fresh;
    QSignalSpy failures(&fresh, &AgentExecutor::failed);
    fresh.run(QStringLiteral("hi"));
    QTRY_COMPARE_WITH_TIMEOUT(failures.count(), 1, Timeout);
    QCOMPARE(failures.at(0).at(0).toString(), QStringLiteral("智能体模型尚未配置。"));
}

void TestAgentExecutor::modelFailureEndsTheTurn()
{
    Fixture f;
    // The %1 shows that the service's message is passed on as it is. Were it used as a pattern for
    // QString::arg(), the marker would be replaced or the text changed.
    f.model.enqueue(ScriptedChatModel::failure(QStringLiteral("HTTP 401: 密钥无效 %1")));
    f.executor.run(QStringLiteral("hi"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 1);
    QCOMPARE(f.failures.at(0).at(0).toString(), QStringLiteral("HTTP 401: 密钥无效 %1"));
    // A model failure is final for the turn: no retry, and no assistantFinished after it.
    settle();
    QCOMPARE(f.finished.count(), 0);
    QCOMPARE(f.model.callCount(), 1);
}

void TestAgentExecutor::approvalInTheMiddleWaitsForResolution_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::newRow("allowed") << true;
    QTest::newRow("denied") << false;
}

// Puts a call that needs approval between two that do not. The turn must stop at it with the first
// call done, and after either answer go on to the third call and the next request.
void TestAgentExecutor::approvalInTheMiddleWaitsForResolution()
{
    QFETCH(bool, allowed);
    Fixture f;
    f.addTool(QStringLiteral("first"));
    f.addTool(QStringLiteral("export"), ToolPermission::Write);
    f.addTool(QStringLiteral("third"));
    const QJsonObject exportArguments =
        argumentsOf(QStringLiteral("fileName"), QStringLiteral("r.txt"));
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("first"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("export"), exportArguments),
         toolCallJson(QStringLiteral("c3"), QStringLiteral("third"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));

    f.executor.run(QStringLiteral("go"));
    QTRY_COMPARE_WITH_TIMEOUT(f.approvals.count(), 1, Timeout);
    const ApprovalRequest request = approvalAt(f.approvals, 0);
    QCOMPARE(request.approvalId, QStringLiteral("c2"));
    QCOMPARE(request.toolName, QStringLiteral("export"));
    QCOMPARE(request.permission, ToolPermission::Write);
    QCOMPARE(request.arguments, exportArguments);
    QCOMPARE(request.message, QStringLiteral("该工具拥有 Write 权限，需要用户确认后才能执行。"));

    // While the question is open nothing may move on: the third tool is read-only and would need
    // no approval, yet it waits for its turn.
    settle();
    QCOMPARE(f.invoked, QStringList{QStringLiteral("first")});
    QCOMPARE(f.traces.count(), 1);
    QCOMPARE(f.model.callCount(), 1);

    // The approval's id is the id of the tool call it asks about.
    f.executor.resolveApproval(QStringLiteral("c2"), allowed);
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 0);
    settle();
    QCOMPARE(f.model.callCount(), 2);
    QCOMPARE(f.approvals.count(), 1);
    QCOMPARE(f.traces.count(), 3);
    QCOMPARE(traceAt(f.traces, 2).toolName, QStringLiteral("third"));

    // Traces keep the order of the calls, so the approved or denied call sits at index 1 either
    // way.
    const ToolCallTrace middle = traceAt(f.traces, 1);
    QCOMPARE(middle.callId, QStringLiteral("c2"));
    QCOMPARE(middle.permission, ToolPermission::Write);
    QCOMPARE(middle.input, exportArguments);
    const QVector<ChatMessage> messages = f.model.calls().at(1).messages;
    // User, assistant, then the results of c1, c2 and c3 at indexes 2, 3 and 4.
    QCOMPARE(messages.size(), 5);
    QCOMPARE(messages.at(3).toolCallId, QStringLiteral("c2"));
    // A refusal is a failed result for a service that marks them (Anthropic's is_error).
    QCOMPARE(messages.at(3).toolError, !allowed);
    if (allowed) {
        QCOMPARE(f.invoked, (QStringList{QStringLiteral("first"), QStringLiteral("export"),
                                         QStringLiteral("third")}));
        QCOMPARE(middle.status, QStringLiteral("success"));
        QCOMPARE(messages.at(3).content, QStringLiteral("export done"));
    } else {
        // A denied tool never ran, so its trace has no output and a duration of exactly 0, but it
        // is still traced and still answered, and the third call goes ahead.
        QCOMPARE(f.invoked, (QStringList{QStringLiteral("first"), QStringLiteral("third")}));
        QCOMPARE(middle.status, QStringLiteral("denied"));
        QVERIFY(middle.output.isEmpty());
        QCOMPARE(middle.error, QStringLiteral("用户拒绝了审批。"));
        QCOMPARE(middle.durationMs, qint64(0));
        QVERIFY(middle.timestamp.isValid());
        QCOMPARE(messages.at(3).name, QStringLiteral("export"));
        QCOMPARE(messages.at(3).content, QStringLiteral("用户拒绝了审批。"));
    }
}

void TestAgentExecutor::approvalResolvedInsideHandlerContinuesOnce_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::newRow("allowed") << true;
    QTest::newRow("denied") << false;
}

// Answers the approval while approvalRequired is still being emitted. The executor must already
// hold the pending call at that moment, and must not continue a second time when the emission
// returns.
void TestAgentExecutor::approvalResolvedInsideHandlerContinuesOnce()
{
    QFETCH(bool, allowed);
    Fixture f;
    f.addTool(QStringLiteral("first"));
    f.addTool(QStringLiteral("wipe"), ToolPermission::Destructive);
    f.addTool(QStringLiteral("third"));
    // A direct connection within one thread, so the lambda runs inside the emission.
    QObject::connect(&f.executor, &AgentExecutor::approvalRequired, &f.executor,
                     [&f, allowed](const ApprovalRequest& request) {
                         f.executor.resolveApproval(request.approvalId, allowed);
                     });
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("first"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("wipe"), QJsonObject()),
         toolCallJson(QStringLiteral("c3"), QStringLiteral("third"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));

    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    settle();
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.finished.count(), 1);
    // A turn continued twice would show up here as an additional request, or below as more than
    // three traces.
    QCOMPARE(f.model.callCount(), 2);
    QCOMPARE(f.traces.count(), 3);
    QCOMPARE(traceAt(f.traces, 1).status,
             allowed ? QStringLiteral("success") : QStringLiteral("denied"));
    QCOMPARE(rolesOf(f.model.calls().at(1).messages),
             (QStringList{QStringLiteral("user"), QStringLiteral("assistant"),
                          QStringLiteral("tool"), QStringLiteral("tool"), QStringLiteral("tool")}));
}

void TestAgentExecutor::everyPermissionButReadOnlyAsksEachTime_data()
{
    QTest::addColumn<int>("permission");
    QTest::addColumn<int>("approvals");
    // The permission is given as a number and cast in the test. The second column counts the
    // questions for two calls of the same tool.
    QTest::newRow("read-only") << 0 << 0;
    QTest::newRow("write") << 1 << 2;
    QTest::newRow("destructive") << 2 << 2;
    QTest::newRow("network") << 3 << 2;
    QTest::newRow("file system") << 4 << 2;
    QTest::newRow("command") << 5 << 2;
    // A level outside the known ones must not slip through as harmless; it asks like the rest.
    QTest::newRow("unknown level") << 9 << 2;
}

// Both calls are in one answer and each is allowed with resolveApproval(). That covers a single
// call, so the second must ask again: 2 questions for 2 calls, and 0 for a read-only tool.
void TestAgentExecutor::everyPermissionButReadOnlyAsksEachTime()
{
    QFETCH(int, permission);
    QFETCH(int, approvals);
    Fixture f;
    f.addTool(QStringLiteral("tool"), static_cast<ToolPermission>(permission));
    QObject::connect(&f.executor, &AgentExecutor::approvalRequired, &f.executor,
                     [&f](const ApprovalRequest& request) {
                         f.executor.resolveApproval(request.approvalId, true);
                     });
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("tool"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("tool"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));

    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.approvals.count(), approvals);
    // Both calls run in each row, whether or not they had to ask.
    QCOMPARE(f.invoked.size(), 2);
    if (approvals)
        QCOMPARE(approvalAt(f.approvals, 0).message,
                 QStringLiteral("该工具拥有 %1 权限，需要用户确认后才能执行。")
                     .arg(permissionName(static_cast<ToolPermission>(permission))));
}

// A tool that cannot be found is reported through failed, but the turn goes on. Tool names are
// matched by case, so "Known" does not find "known".
void TestAgentExecutor::unknownToolOrMissingRegistryFailsAndGoesOn()
{
    Fixture f;
    f.addTool(QStringLiteral("known"));
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("Known"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("known"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    // WAIT_FOR_END does not fit here. It adds failures to finished turns, and this failure is
    // emitted while the turn is still running, so the wait could end before the second request.
    QTRY_COMPARE_WITH_TIMEOUT(f.finished.count(), 1, Timeout);
    QCOMPARE(f.failures.count(), 1);
    QCOMPARE(f.failures.at(0).at(0).toString(), QStringLiteral("未找到工具：Known"));
    QCOMPARE(f.traces.count(), 1);
    QCOMPARE(f.model.callCount(), 2);
    // Every echoed call gets its answer, the unknown one the failure text, or the service
    // would reject the next request.
    const QVector<ChatMessage> second = f.model.calls().at(1).messages;
    QCOMPARE(rolesOf(second), (QStringList{QStringLiteral("user"), QStringLiteral("assistant"),
                                           QStringLiteral("tool"), QStringLiteral("tool")}));
    QCOMPARE(second.at(2).toolCallId, QStringLiteral("c1"));
    QCOMPARE(second.at(2).content, QStringLiteral("未找到工具：Known"));
    QCOMPARE(second.at(3).toolCallId, QStringLiteral("c2"));

    Fixture bare;
    // Replaces the registry set by the Fixture's constructor. The model can still ask for a tool,
    // although none is offered to it.
    bare.executor.setToolRegistry(nullptr);
    bare.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("known"), QJsonObject())}));
    bare.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    bare.executor.run(QStringLiteral("go"));
    QTRY_COMPARE_WITH_TIMEOUT(bare.finished.count(), 1, Timeout);
    QCOMPARE(bare.failures.count(), 1);
    QCOMPARE(bare.failures.at(0).at(0).toString(), QStringLiteral("工具注册表尚未配置。"));
    QCOMPARE(bare.model.callCount(), 2);
    QVERIFY(bare.model.calls().at(0).tools.isEmpty());
    QCOMPARE(bare.model.calls().at(1).messages.constLast().content,
             QStringLiteral("工具注册表尚未配置。"));
}

// The call comes without an id, so the executor has to make one up and use the same one
// everywhere: in the approval, the trace, the tool message and the echoed call.
void TestAgentExecutor::callWithoutIdGetsUuid()
{
    Fixture f;
    f.addTool(QStringLiteral("export"), ToolPermission::FileSystem);
    QObject::connect(&f.executor, &AgentExecutor::approvalRequired, &f.executor,
                     [&f](const ApprovalRequest& request) {
                         f.executor.resolveApproval(request.approvalId, true);
                     });
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {rawCall(QJsonValue::Undefined, QStringLiteral("export"), QStringLiteral("{}"))}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 0);

    // The id is random, so it is taken from the approval and the other places are compared with
    // it.
    const QString id = approvalAt(f.approvals, 0).approvalId;
    // A UUID written without braces has 32 hex digits and 4 hyphens, 36 characters in all.
    QCOMPARE(id.size(), 36);
    QVERIFY(!QUuid(id).isNull());
    QCOMPARE(traceAt(f.traces, 0).callId, id);
    QCOMPARE(f.model.calls().at(1).messages.constLast().toolCallId, id);
    // The echoed call carries the same id, so the service can pair call and result.
    const ChatMessage echoed = f.model.calls().at(1).messages.at(1);
    QCOMPARE(echoed.toolCalls.at(0).toObject().value(QLatin1String("id")).toString(), id);
}

void TestAgentExecutor::badToolCallFailsTheWholeAnswer_data()
{
    QTest::addColumn<QJsonObject>("call");
    QTest::addColumn<QString>("error"); // empty: the call is fine

    // The expected texts come from parsing the same input here, so they follow the wording of the
    // Qt in use. As [1,2] is valid JSON, the first error holds Qt's text for no error.
    QJsonParseError arrayError;
    QJsonDocument::fromJson("[1,2]", &arrayError);
    QJsonParseError syntaxError;
    QJsonDocument::fromJson("{\"a\":", &syntaxError);

    // Arguments that are absent or blank count as an empty object and are no error.
    QTest::newRow("no arguments key")
        << rawCall(QStringLiteral("b"), QStringLiteral("lookup"), QJsonValue::Undefined)
        << QString();
    QTest::newRow("blank arguments")
        << rawCall(QStringLiteral("b"), QStringLiteral("lookup"), QStringLiteral(" \n "))
        << QString();
    QTest::newRow("arguments are an array")
        << rawCall(QStringLiteral("b"), QStringLiteral("lookup"), QStringLiteral("[1,2]"))
        << QStringLiteral("Invalid tool arguments for lookup: %1").arg(arrayError.errorString());
    QTest::newRow("arguments are broken json")
        << rawCall(QStringLiteral("b"), QStringLiteral("lookup"), QStringLiteral("{\"a\":"))
        << QStringLiteral("Invalid tool arguments for lookup: %1").arg(syntaxError.errorString());
    QTest::newRow("no function name")
        << rawCall(QStringLiteral("b"), QJsonValue::Undefined, QStringLiteral("{}"))
        << QStringLiteral("Tool call is missing function name.");
    QTest::newRow("blank function name")
        << rawCall(QStringLiteral("b"), QStringLiteral("  "), QStringLiteral("{}"))
        << QStringLiteral("Tool call is missing function name.");
}

// The row's call comes second, behind a good one. If it is bad, the good one must not run either,
// which means that the calls of an answer are all checked before the first is started.
void TestAgentExecutor::badToolCallFailsTheWholeAnswer()
{
    QFETCH(QJsonObject, call);
    QFETCH(QString, error);
    Fixture f;
    f.addTool(QStringLiteral("lookup"));
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("a"), QStringLiteral("lookup"), QJsonObject()), call}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    settle();

    if (error.isEmpty()) {
        QCOMPARE(f.failures.count(), 0);
        QCOMPARE(f.invoked.size(), 2);
        // The second trace belongs to the row's call, whose arguments must have been read as an
        // empty object.
        QCOMPARE(traceAt(f.traces, 1).input, QJsonObject());
        return;
    }
    QCOMPARE(f.failures.count(), 1);
    QCOMPARE(f.failures.at(0).at(0).toString(), error);
    // No tool ran, nothing was traced, and the model was not asked again: the bad answer ends the
    // turn with its one failure.
    QVERIFY(f.invoked.isEmpty());
    QCOMPARE(f.traces.count(), 0);
    QCOMPARE(f.finished.count(), 0);
    QCOMPARE(f.model.callCount(), 1);
}

// Cancels from inside the first delta. The remaining three pieces must not come through, and a
// canceled turn signals neither an end nor a failure.
void TestAgentExecutor::cancelWhileStreamingStopsTheReply()
{
    Fixture f;
    f.model.enqueue(ScriptedChatModel::streamed(
        {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}));
    // The spy was connected earlier, in the Fixture, so the delta that triggers the cancellation
    // is counted.
    QObject::connect(&f.executor, &AgentExecutor::assistantDelta, &f.executor,
                     &AgentExecutor::cancel);
    f.executor.run(QStringLiteral("go"));
    // The model is asked within run() itself, so the reply can be picked up right after it. The
    // guarded pointer turns null when the reply is deleted, which is what the wait is for.
    QPointer<ChatReply> reply = f.model.lastReply();
    QTRY_VERIFY_WITH_TIMEOUT(reply.isNull(), Timeout);
    settle();
    QCOMPARE(f.deltas.count(), 1);
    QCOMPARE(f.finished.count(), 0);
    QCOMPARE(f.failures.count(), 0);
}

// Once the turn is canceled, its open question is void: allowing it runs neither the tool it was
// about nor the call behind it.
void TestAgentExecutor::cancelWhileAwaitingApprovalIgnoresLaterResolution()
{
    Fixture f;
    f.addTool(QStringLiteral("export"), ToolPermission::Write);
    f.addTool(QStringLiteral("after"));
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("export"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("after"), QJsonObject())}));
    f.executor.run(QStringLiteral("go"));
    QTRY_COMPARE_WITH_TIMEOUT(f.approvals.count(), 1, Timeout);

    f.executor.cancel();
    f.executor.resolveApproval(QStringLiteral("c1"), true);
    // A canceled turn emits no end signal that could be waited for, so the test lets things settle
    // and then checks that nothing happened.
    settle();
    QVERIFY(f.invoked.isEmpty());
    QCOMPARE(f.traces.count(), 0);
    QCOMPARE(f.model.callCount(), 1);
    QCOMPARE(f.finished.count() + f.failures.count(), 0);
}

// An answer counts only if its id is that of the pending call. Wrong ones are dropped without
// using up the question, so the right one still works afterwards.
void TestAgentExecutor::resolveApprovalWithOtherIdIsIgnored()
{
    Fixture f;
    f.addTool(QStringLiteral("export"), ToolPermission::Write);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("call_A"), QStringLiteral("export"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    QTRY_COMPARE_WITH_TIMEOUT(f.approvals.count(), 1, Timeout);

    // Differs from the pending id in case alone, so the comparison must be exact. The empty id
    // next to it carries a refusal, which must be ignored just like a consent.
    f.executor.resolveApproval(QStringLiteral("call_a"), true);
    f.executor.resolveApproval(QString(), false);
    settle();
    QCOMPARE(f.traces.count(), 0);
    QCOMPARE(f.model.callCount(), 1);

    f.executor.resolveApproval(QStringLiteral("call_A"), true);
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.invoked, QStringList{QStringLiteral("export")});
    // The approval is used up: answering it again changes nothing.
    f.executor.resolveApproval(QStringLiteral("call_A"), true);
    settle();
    QCOMPARE(f.invoked.size(), 1);
    QCOMPARE(f.model.callCount(), 2);
}

// Checks how far an approval for the session reaches: over later calls of the same tool in this
// turn and the following ones, not over another tool, and no longer once it is cleared.
void TestAgentExecutor::sessionApprovalRunsLaterCallsOfThatToolWithoutAsking()
{
    Fixture f;
    f.addTool(QStringLiteral("export"), ToolPermission::Write);
    f.addTool(QStringLiteral("delete"), ToolPermission::Write);
    // "export" is allowed for the session, "delete" once each time.
    QObject::connect(&f.executor, &AgentExecutor::approvalRequired, &f.executor,
                     [&f](const ApprovalRequest& request) {
                         if (request.toolName == QLatin1String("export"))
                             f.executor.resolveApprovalForSession(request.approvalId);
                         else
                             f.executor.resolveApproval(request.approvalId, true);
                     });
    // c1 asks and settles the matter for "export", so c2 runs at once. c3 and c4 both ask, because
    // "delete" is allowed one call at a time: 3 questions for 4 calls.
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("export"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("export"), QJsonObject()),
         toolCallJson(QStringLiteral("c3"), QStringLiteral("delete"), QJsonObject()),
         toolCallJson(QStringLiteral("c4"), QStringLiteral("delete"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.invoked, QStringList({QStringLiteral("export"), QStringLiteral("export"),
                                     QStringLiteral("delete"), QStringLiteral("delete")}));
    // Collects which calls asked, as the count alone would not show that c2 was the one let
    // through.
    QStringList asked;
    for (int i = 0; i < f.approvals.count(); ++i)
        asked << approvalAt(f.approvals, i).approvalId;
    QCOMPARE(asked,
             QStringList({QStringLiteral("c1"), QStringLiteral("c3"), QStringLiteral("c4")}));
    QCOMPARE(f.executor.sessionApprovedTools(), QStringList{QStringLiteral("export")});
    // The call run without asking is traced as any allowed one.
    QCOMPARE(traceAt(f.traces, 1).callId, QStringLiteral("c2"));
    QCOMPARE(traceAt(f.traces, 1).status, QStringLiteral("success"));

    // The next turn is the same session.
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c5"), QStringLiteral("export"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("again"));
    WAIT_FOR_END(f, 2);
    // Still the three questions of the first turn, while the fifth run shows that c5 went ahead
    // without one.
    QCOMPARE(f.approvals.count(), 3);
    QCOMPARE(f.invoked.size(), 5);

    // Cleared, it asks again.
    f.executor.clearSessionApprovals();
    QVERIFY(f.executor.sessionApprovedTools().isEmpty());
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c6"), QStringLiteral("export"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("once more"));
    WAIT_FOR_END(f, 3);
    // One more question than before, raised by c6.
    QCOMPARE(f.approvals.count(), 4);
    QCOMPARE(approvalAt(f.approvals, 3).approvalId, QStringLiteral("c6"));
    QCOMPARE(f.invoked.size(), 6);
}

void TestAgentExecutor::sessionApprovalAsksAgainWhenThePermissionChanged_data()
{
    // laterApprovals is the number of questions in the second turn alone. Lowered to read-only,
    // the tool needs no approval at all, so that row expects 0 for a different reason than the
    // unchanged one.
    QTest::addColumn<int>("laterPermission");
    QTest::addColumn<int>("laterApprovals");
    QTest::newRow("same permission") << int(ToolPermission::Write) << 0;
    QTest::newRow("raised to destructive") << int(ToolPermission::Destructive) << 1;
    QTest::newRow("now a command") << int(ToolPermission::SystemCommand) << 1;
    QTest::newRow("lowered to read-only") << int(ToolPermission::ReadOnly) << 0;
}

// An approval for the session holds for the permission the tool had when it was given. The first
// turn approves it as Write; if the tool has another permission that needs approval by the second
// turn, the user must be asked anew.
void TestAgentExecutor::sessionApprovalAsksAgainWhenThePermissionChanged()
{
    QFETCH(int, laterPermission);
    QFETCH(int, laterApprovals);
    Fixture f;
    auto* tool = new AdjustableTool(QStringLiteral("sync"), ToolPermission::Write);
    f.registry.registerTool(tool);
    QObject::connect(&f.executor, &AgentExecutor::approvalRequired, &f.executor,
                     [&f](const ApprovalRequest& request) {
                         f.executor.resolveApprovalForSession(request.approvalId);
                     });
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("sync"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.approvals.count(), 1);

    // Changed in place on the registered tool, so the executor has to read the permission at the
    // time of the call.
    tool->permission_ = static_cast<ToolPermission>(laterPermission);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c2"), QStringLiteral("sync"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("again"));
    WAIT_FOR_END(f, 2);
    QCOMPARE(f.approvals.count(), 1 + laterApprovals);
    // The new question must state the permission as it is now, not the one approved before.
    if (laterApprovals)
        QCOMPARE(int(approvalAt(f.approvals, 1).permission), laterPermission);
    // One run in each turn, in each row, since the handler allows whatever is asked.
    QCOMPARE(tool->calls, 2);
}

// The session variant is as strict about ids as resolveApproval(). A wrong id must neither run the
// call nor leave the tool on the approved list, where it would let later calls through.
void TestAgentExecutor::sessionApprovalWithOtherIdIsIgnored()
{
    Fixture f;
    f.addTool(QStringLiteral("export"), ToolPermission::Write);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("call_A"), QStringLiteral("export"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    QTRY_COMPARE_WITH_TIMEOUT(f.approvals.count(), 1, Timeout);

    f.executor.resolveApprovalForSession(QStringLiteral("call_a"));
    f.executor.resolveApprovalForSession(QString());
    // The list is checked as well as the runs, because an entry left there would take effect only
    // at a later call.
    settle();
    QVERIFY(f.invoked.isEmpty());
    QVERIFY(f.executor.sessionApprovedTools().isEmpty());

    // Canceled, the pending call can no longer be allowed for the session.
    f.executor.cancel();
    f.executor.resolveApprovalForSession(QStringLiteral("call_A"));
    settle();
    QVERIFY(f.invoked.isEmpty());
    QVERIFY(f.executor.sessionApprovedTools().isEmpty());
}

void TestAgentExecutor::requestSaysWhetherTheToolsSourceIsTrusted_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("trusted") << true;
    QTest::newRow("untrusted") << false;
}

// The request passes on the tool's isTrusted(), so whoever shows the question can tell. No second
// answer is queued, as the turn is left waiting for the approval when the test ends.
void TestAgentExecutor::requestSaysWhetherTheToolsSourceIsTrusted()
{
    QFETCH(bool, trusted);
    Fixture f;
    f.registry.registerTool(
        new AdjustableTool(QStringLiteral("remote"), ToolPermission::Write, trusted));
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("remote"), QJsonObject())}));
    f.executor.run(QStringLiteral("go"));
    QTRY_COMPARE_WITH_TIMEOUT(f.approvals.count(), 1, Timeout);
    QCOMPARE(approvalAt(f.approvals, 0).trustedSource, trusted);
    QCOMPARE(approvalAt(f.approvals, 0).toolName, QStringLiteral("remote"));
}

// Starts three turns, each but the last replaced while it is still open: the first while its reply
// is pending, the second while it waits for approval. Only the third may end, and nothing of the
// earlier ones may reach it.
void TestAgentExecutor::runCancelsOverlappingTurnAndIgnoresItsLateSignals()
{
    Fixture f;
    f.addTool(QStringLiteral("export"), ToolPermission::Write);
    // This reply stays open, so the first turn is certain to be running when the second begins.
    f.model.enqueue(ScriptedChatModel::never());
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("export"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("third")));

    f.executor.run(QStringLiteral("first"));
    QPointer<ChatReply> first = f.model.lastReply();
    QVERIFY(first);

    f.executor.run(QStringLiteral("second"));
    // Checked straight after run(), before events are processed: the old reply is canceled at once
    // and its object still exists. Both matter for the signals emitted on it next.
    QVERIFY(first && first->isCanceled());
    // A reply that ignores the cancellation must not reach into the new turn.
    emit first->deltaReceived(QStringLiteral("stale"));
    emit first->finished(QStringLiteral("stale"));
    emit first->failed(QStringLiteral("stale"));
    // The emissions above are direct, so a handler still connected to the old reply would have
    // reacted by now.
    QCOMPARE(f.deltas.count(), 0);
    QCOMPARE(f.finished.count() + f.failures.count(), 0);

    // An approval of a superseded turn cannot be answered any more.
    QTRY_COMPARE_WITH_TIMEOUT(f.approvals.count(), 1, Timeout);
    // The second turn is waiting for c1 at this point, and starting the third drops that question.
    // Allowing c1 afterwards must not run "export".
    f.executor.run(QStringLiteral("third"));
    f.executor.resolveApproval(QStringLiteral("c1"), true);
    WAIT_FOR_END(f, 1);
    settle();
    QCOMPARE(f.finished.count(), 1);
    QCOMPARE(f.finished.at(0).at(0).toString(), QStringLiteral("third"));
    QCOMPARE(f.failures.count(), 0);
    QVERIFY(f.invoked.isEmpty());
    QCOMPARE(f.model.callCount(), 3);
    QCOMPARE(rolesOf(f.model.calls().at(2).messages), QStringList{QStringLiteral("user")});
    // A superseded reply is not kept around until the executor goes.
    QVERIFY(first.isNull());
}

// Starts a new turn from within the trace of the old one, so the executor is in the middle of the
// first answer's calls when it returns from the emission. It has to see that the turn has changed
// and drop what was left.
void TestAgentExecutor::runInsideTraceHandlerDropsSupersededSteps()
{
    Fixture f;
    f.addTool(QStringLiteral("lookup"));
    f.addTool(QStringLiteral("second_tool"));
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("second_tool"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c9"), QStringLiteral("lookup"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::streamed({QStringLiteral("new "), QStringLiteral("turn")}));
    // Restart only once; the new turn calls a tool as well, and its trace would otherwise start
    // yet another turn.
    bool restarted = false;
    QObject::connect(&f.executor, &AgentExecutor::traceAdded, &f.executor,
                     [&f, &restarted](const ToolCallTrace&) {
                         if (!restarted) {
                             restarted = true;
                             f.executor.run(QStringLiteral("again"));
                         }
                     });

    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    settle();
    QCOMPARE(f.finished.count(), 1);
    // Comes from the streamed answer, the third in the queue, so the new turn went through both of
    // its requests.
    QCOMPARE(f.finished.at(0).at(0).toString(), QStringLiteral("new turn"));
    QCOMPARE(f.failures.count(), 0);
    // The first turn's second call never runs and its first result stays out of the new turn.
    QCOMPARE(f.invoked, (QStringList{QStringLiteral("lookup"), QStringLiteral("lookup")}));
    // One request of the abandoned turn and two of the new one.
    QCOMPARE(f.model.callCount(), 3);
    QCOMPARE(rolesOf(f.model.calls().at(1).messages), QStringList{QStringLiteral("user")});
    // Holds the result of c9 alone. A result of c1 here would answer a call that this conversation
    // does not contain.
    const QVector<ChatMessage> messages = f.model.calls().at(2).messages;
    QCOMPARE(rolesOf(messages), (QStringList{QStringLiteral("user"), QStringLiteral("assistant"),
                                             QStringLiteral("tool")}));
    QCOMPARE(messages.at(0).content, QStringLiteral("again"));
    QCOMPARE(messages.at(2).toolCallId, QStringLiteral("c9"));
}

// Goes through each way a reply can end (a tool round, a final answer, a failure, a cancellation)
// and checks that its object is deleted, so a long session does not pile up replies.
void TestAgentExecutor::repliesAreDeletedOnceDone()
{
    Fixture f;
    f.addTool(QStringLiteral("lookup"));
    // Replies are looked for among the executor's children. The count is read with a waiting macro
    // where it should drop to 0, as a deletion may be put off until the event loop runs.
    const auto liveReplies = [&f] {
        return f.executor.findChildren<ChatReply*>().size();
    };

    // Tool round, then the final answer: both replies go, and the tool calls were still read.
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("one"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.invoked.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(liveReplies(), 0, Timeout);

    f.model.enqueue(ScriptedChatModel::failure(QStringLiteral("boom")));
    f.executor.run(QStringLiteral("two"));
    WAIT_FOR_END(f, 2);
    QTRY_COMPARE_WITH_TIMEOUT(liveReplies(), 0, Timeout);

    f.model.enqueue(ScriptedChatModel::never());
    f.executor.run(QStringLiteral("three"));
    // Shows that the count does see a live reply; otherwise the zeros around it would prove
    // nothing.
    QCOMPARE(liveReplies(), 1);
    f.executor.cancel();
    QTRY_COMPARE_WITH_TIMEOUT(liveReplies(), 0, Timeout);

    f.model.setFallback(ScriptedChatModel::text(QStringLiteral("ok")));
    for (int turn = 0; turn < 200; ++turn) {
        f.executor.run(QStringLiteral("again"));
        // One finished turn came before the loop, as the failed and the canceled one do not count,
        // so turn 0 brings the count to 2.
        QTRY_COMPARE_WITH_TIMEOUT(f.finished.count(), 2 + turn, Timeout);
    }
    QTRY_COMPARE_WITH_TIMEOUT(liveReplies(), 0, Timeout);
    // Looks at each reply the model ever handed out, which also covers any that is no longer a
    // child of the executor.
    for (const ScriptedChatModel::Call& call : f.model.calls())
        QVERIFY(call.reply.isNull());
}

// Receives the signals through queued connections, the way another thread would. Their argument
// types then have to be copied through Qt's meta-type system, and the approval is answered after
// its emission has long returned.
void TestAgentExecutor::signalsWorkQueued()
{
    Fixture f;
    f.addTool(QStringLiteral("export"), ToolPermission::Write);
    QVector<ToolCallTrace> traces;
    QVector<ApprovalRequest> requests;
    // The context of the queued calls. Declared after the two lists, it is destroyed before them,
    // and calls still in the queue are dropped with it.
    QObject receiver;
    QObject::connect(
        &f.executor, &AgentExecutor::traceAdded, &receiver,
        [&traces](const ToolCallTrace& trace) { traces.append(trace); }, Qt::QueuedConnection);
    // The refusal comes from the event loop, so the pending call must outlast the emission that
    // announced it.
    QObject::connect(
        &f.executor, &AgentExecutor::approvalRequired, &receiver,
        [&f, &requests](const ApprovalRequest& request) {
            requests.append(request);
            f.executor.resolveApproval(request.approvalId, false);
        },
        Qt::QueuedConnection);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("export"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));

    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);
    // The turn can end before the queued trace is delivered, hence a wait of its own. The
    // Fixture's direct spies do not tell when this list is filled.
    QTRY_COMPARE_WITH_TIMEOUT(traces.size(), 1, Timeout);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).approvalId, QStringLiteral("c1"));
    QCOMPARE(requests.at(0).permission, ToolPermission::Write);
    QCOMPARE(traces.at(0).status, QStringLiteral("denied"));
    QCOMPARE(traces.at(0).permission, ToolPermission::Write);
    QCOMPARE(f.model.callCount(), 2);
}

// A tool that takes its time must not block the thread. The turn stands still while the invocation
// is open and goes on when finish() is called from outside.
void TestAgentExecutor::slowToolLeavesTheEventLoopRunning()
{
    Fixture f;
    auto* tool = new ManualTool;
    f.registry.registerTool(tool);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("manual"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));

    f.executor.run(QStringLiteral("go"));
    // The tool starts only after the model's answer has been handled, so the test waits for the
    // invocation before using it.
    QTRY_VERIFY_WITH_TIMEOUT(tool->invocation, Timeout);
    // Other work gets its turn while the tool runs.
    int ticks = 0;
    // Counts event loop passes. If the executor waited for the tool by blocking, the timer could
    // not fire and the wait for three ticks would fail.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(1);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, Timeout);
    // Sets the lower bound for the duration checked at the end: the tool has been running for at
    // least these 30 ms when it finishes.
    QTest::qWait(30);
    // An open invocation leaves no trace yet, and the model is not asked again before the result
    // is there.
    QCOMPARE(f.traces.count(), 0);
    QCOMPARE(f.model.callCount(), 1);

    tool->invocation->finish(okResult(QStringLiteral("slow result")));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.traces.count(), 1);
    const ToolCallTrace trace = traceAt(f.traces, 0);
    QCOMPARE(trace.status, QStringLiteral("success"));
    QCOMPARE(trace.output, QStringLiteral("slow result"));
    // The real time from start to finish, at least the wait above.
    QVERIFY2(trace.durationMs >= 30, qPrintable(QString::number(trace.durationMs)));
    QCOMPARE(f.model.callCount(), 2);
    QCOMPARE(f.model.calls().at(1).messages.last().content, QStringLiteral("slow result"));
    QTRY_VERIFY_WITH_TIMEOUT(!tool->invocation, Timeout); // deleted once it ended
}

// Progress reports pass through the executor with the id of the call put in front, so a receiver
// can tell which call they belong to. The spy is made here because the Fixture has none for this
// signal.
void TestAgentExecutor::progressOfARunningToolIsForwarded()
{
    Fixture f;
    auto* tool = new ManualTool;
    f.registry.registerTool(tool);
    QSignalSpy progress(&f.executor, &AgentExecutor::toolProgress);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c7"), QStringLiteral("manual"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(tool->invocation, Timeout);
    tool->invocation->reportProgress(1, 4, QStringLiteral("a quarter"));
    // A total of 0 and an empty text must go through as they are, without being dropped or
    // replaced.
    tool->invocation->reportProgress(2, 0, QString());
    // Finished directly after the reports, with no event loop in between, so both must have been
    // forwarded already or still be delivered.
    tool->invocation->finish(okResult(QString()));
    WAIT_FOR_END(f, 1);
    QCOMPARE(progress.count(), 2);
    QCOMPARE(progress.at(0).at(0).toString(), QStringLiteral("c7"));
    QCOMPARE(progress.at(0).at(1).toDouble(), 1.0);
    QCOMPARE(progress.at(0).at(2).toDouble(), 4.0);
    QCOMPARE(progress.at(0).at(3).toString(), QStringLiteral("a quarter"));
    QCOMPARE(progress.at(1).at(2).toDouble(), 0.0);
}

// Canceling the turn reaches down to the tool it is running. The call then ends without a trace, a
// failure or another request.
void TestAgentExecutor::cancelCancelsTheRunningInvocation()
{
    Fixture f;
    auto* tool = new ManualTool;
    f.registry.registerTool(tool);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("manual"), QJsonObject())}));
    f.executor.run(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(tool->invocation, Timeout);
    f.executor.cancel();
    // Compared without waiting: the invocation is canceled within cancel() itself, and exactly
    // once.
    QCOMPARE(tool->canceled->count(), 1);
    settle();
    QCOMPARE(f.traces.count(), 0);
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.finished.count(), 0);
    QCOMPARE(f.model.callCount(), 1);
}

// A tool that overruns its time fails its own call, not the turn. The invocation is canceled, the
// model is told of the timeout, and the turn finishes with the next answer.
void TestAgentExecutor::toolTimeoutCancelsAndFailsTheCall()
{
    Fixture f;
    auto* tool = new ManualTool;
    f.registry.registerTool(tool);
    // The default of 0 sets no limit, which is what lets the slow tool in the tests above take as
    // long as it likes.
    QCOMPARE(f.executor.toolTimeoutMs(), 0);
    f.executor.setToolTimeoutMs(50);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("manual"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    // Nothing finishes the manual tool here, so reaching the end at all depends on the timeout.
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.traces.count(), 1);
    const ToolCallTrace trace = traceAt(f.traces, 0);
    QCOMPARE(trace.status, QStringLiteral("failed"));
    QCOMPARE(trace.error, QStringLiteral("Tool manual timed out after 50 ms."));
    QCOMPARE(tool->canceled->count(), 1);
    QCOMPARE(f.model.calls().at(1).messages.last().content,
             QStringLiteral("Tool manual timed out after 50 ms."));
}

// The invocation is canceled directly and not through the executor. That fails the one call and
// the turn goes on, whereas the executor's own cancel() ends the turn without a word.
void TestAgentExecutor::invocationCanceledElsewhereFailsTheCall()
{
    Fixture f;
    auto* tool = new ManualTool;
    f.registry.registerTool(tool);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("manual"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(tool->invocation, Timeout);
    // The executor has not asked for this, so it must hear of it from the invocation.
    tool->invocation->cancel();
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.finished.count(), 1);
    QCOMPARE(traceAt(f.traces, 0).error, QStringLiteral("Tool manual was canceled."));
    QCOMPARE(f.model.calls().at(1).messages.last().content,
             QStringLiteral("Tool manual was canceled."));
}

// Combines an approval with a tool that finishes later. Calls run strictly one after another, so
// being allowed to start is not enough for the next one to follow.
void TestAgentExecutor::approvedAsyncToolContinuesWhenItFinishes()
{
    Fixture f;
    auto* tool = new ManualTool(ToolPermission::Write);
    f.registry.registerTool(tool);
    f.addTool(QStringLiteral("after"));
    QObject::connect(&f.executor, &AgentExecutor::approvalRequired, &f.executor,
                     [&f](const ApprovalRequest& request) {
                         f.executor.resolveApproval(request.approvalId, true);
                     });
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("manual"), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), QStringLiteral("after"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(tool->invocation, Timeout);
    settle();
    // The next call waits for the running one.
    QVERIFY(f.invoked.isEmpty());
    tool->invocation->finish(okResult(QStringLiteral("written")));
    WAIT_FOR_END(f, 1);
    // The second tool ran once, after the first one's finish(), and both results went into one
    // further request.
    QCOMPARE(f.invoked, QStringList{QStringLiteral("after")});
    QCOMPARE(f.traces.count(), 2);
    QCOMPARE(f.model.callCount(), 2);
}

void TestAgentExecutor::invocationDeletedBeforeItEndedFailsTheCall_data()
{
    QTest::addColumn<bool>("inProgressHandler");
    QTest::addColumn<int>("timeoutMs");

    QTest::newRow("deleted by its tool") << false << 0;
    QTest::newRow("deleted in its progress handler") << true << 0;
    // The timeout timer dies with the invocation, so it cannot end the turn either.
    QTest::newRow("deleted with a tool timeout set") << false << 60000;
}

// An invocation can vanish without having finished or been canceled. The executor must treat that
// as a failed call and go on, as it would otherwise wait for an end that never comes.
void TestAgentExecutor::invocationDeletedBeforeItEndedFailsTheCall()
{
    QFETCH(bool, inProgressHandler);
    QFETCH(int, timeoutMs);

    Fixture f;
    f.registry.registerTool(new SelfDeletingTool(inProgressHandler));
    // The 60000 ms of the last row lie far beyond the 5000 ms the test waits, so it passes only if
    // the deletion itself ends the call.
    f.executor.setToolTimeoutMs(timeoutMs);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("selfish"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    f.executor.run(QStringLiteral("go"));
    WAIT_FOR_END(f, 1);

    const QString error = QStringLiteral("Tool selfish was destroyed before it ended.");
    QCOMPARE(f.finished.count(), 1);
    QCOMPARE(f.finished.at(0).at(0).toString(), QStringLiteral("done"));
    QCOMPARE(f.traces.count(), 1);
    QCOMPARE(traceAt(f.traces, 0).status, QStringLiteral("failed"));
    QCOMPARE(traceAt(f.traces, 0).error, error);
    QCOMPARE(f.model.callCount(), 2);
    QCOMPARE(f.model.calls().at(1).messages.last().role, QStringLiteral("tool"));
    QCOMPARE(f.model.calls().at(1).messages.last().content, error);
    // Looks for a late second ending of the same call, which would add a trace or a failure.
    settle();
    QCOMPARE(f.traces.count(), 1);
    QCOMPARE(f.failures.count(), 0);
}

void TestAgentExecutor::replyEndedElsewhereFailsTheTurn_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("error");

    // Plain C strings are stored as QString in a QString column, so the test can fetch this one
    // like the other.
    QTest::newRow("canceled") << "cancel" << QStringLiteral("The chat reply was canceled.");
    QTest::newRow("deleted") << "delete"
                             << QStringLiteral("The chat reply was destroyed before it ended.");
    QTest::newRow("deleted by its delta handler")
        << "deleteInDelta" << QStringLiteral("The chat reply was destroyed before it ended.");
}

// A reply that someone else cancels or deletes fails the turn once, with a text that tells the two
// apart. Without it the turn would hang, since the reply sends no result any more.
void TestAgentExecutor::replyEndedElsewhereFailsTheTurn()
{
    QFETCH(QString, how);
    QFETCH(QString, error);

    Fixture f;
    if (how == QLatin1String("deleteInDelta")) {
        f.model.enqueue(ScriptedChatModel::streamed({QStringLiteral("a"), QStringLiteral("b")}));
        // The reply does not exist before the executor asks the model, and it must be hooked
        // before its first delta. The model's chatCalled signal lies between the two.
        QObject::connect(&f.model, &ScriptedChatModel::chatCalled, &f.model, [&f] {
            ChatReply* reply = f.model.lastReply();
            // Deletes the reply during its own emission, so the second piece is never delivered
            // and the code that emitted the first returns to a reply that is gone.
            QObject::connect(reply, &ChatReply::deltaReceived, reply, [reply] { delete reply; });
        });
    } else {
        f.model.enqueue(ScriptedChatModel::never());
    }
    f.executor.run(QStringLiteral("hi"));
    // The model has been asked by the time run() returns, so lastReply() below is the reply of
    // this turn.
    QCOMPARE(f.model.callCount(), 1);
    if (how == QLatin1String("cancel"))
        f.model.lastReply()->cancel();
    else if (how == QLatin1String("delete"))
        delete f.model.lastReply();
    WAIT_FOR_END(f, 1);

    QCOMPARE(f.failures.count(), 1);
    QCOMPARE(f.failures.at(0).at(0).toString(), error);
    // A deletion may follow a cancellation, and the two together must still give one failure.
    settle();
    QCOMPARE(f.failures.count(), 1);
    QCOMPARE(f.finished.count(), 0);
    QCOMPARE(f.model.callCount(), 1);
}

using namespace QtAgentTestSupport;

namespace {

// A profile without an API key, pointed at the loopback server, so the HTTP model can be tested
// without an outside service.
ModelConfig loopbackProfile(const QString& baseUrl)
{
    ModelConfig profile;
    profile.provider = openAiProviderId();
    profile.baseUrl = baseUrl;
    profile.model = QStringLiteral("loopback-model");
    return profile;
}

} // namespace

// Deletes the model while its request is on the way. The executor outlives it and has to end the
// turn with a failure of its own, as no reply will come.
void TestAgentExecutor::destroyingModelEndsAnExecutorTurn()
{
    LoopbackChatServer server;
    // The server takes the request and does not answer, so the turn is certain to be open when the
    // model goes.
    server.enqueue(ScriptedAnswer::silent());
    auto* model = new OpenAICompatibleModel;
    model->setConfig(loopbackProfile(server.baseUrl()));
    AgentExecutor executor;
    executor.setModel(model);
    QSignalSpy failed(&executor, &AgentExecutor::failed);

    executor.run(QStringLiteral("hi"));
    // Waits until the request has reached the server; deleting the model earlier would not test a
    // running request.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    delete model;
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
    QCOMPARE(failed.first().value(0).toString(), QStringLiteral("Chat model was destroyed."));
}

// The same situation as the unknown tool above, but over HTTP, with a server that turns down a
// conversation in which a tool call is left unanswered.
void TestAgentExecutor::unknownToolIsAnsweredBeforeTheNextRequest()
{
    LoopbackChatServer server;
    // Like OpenAI: a request with a call that has no answer is refused.
    server.setResponder([](const RecordedRequest& request, ScriptedAnswer& answer) {
        const QJsonArray messages = request.json().value(QLatin1String("messages")).toArray();
        // Gathers the ids of the calls that were made and of those that got a tool message. Sets
        // are enough, as the order of the answers does not matter for the check.
        QSet<QString> called;
        QSet<QString> answered;
        for (const QJsonValue& value : messages) {
            const QJsonObject message = value.toObject();
            for (const QJsonValue& call : message.value(QLatin1String("tool_calls")).toArray())
                called.insert(call.toObject().value(QLatin1String("id")).toString());
            if (message.value(QLatin1String("role")).toString() == QLatin1String("tool"))
                answered.insert(message.value(QLatin1String("tool_call_id")).toString());
        }
        // With equal sets the queued answer is used. The first request passes as well, since it
        // has neither calls nor answers.
        if (called == answered)
            return false;
        answer = ScriptedAnswer::text(
            400, "Bad Request",
            R"({"error":{"message":"An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'."}})");
        return true;
    });
    // The unknown tool comes first, so the known one shows that the remaining calls are still run
    // after a failure.
    server.enqueue(ScriptedAnswer::json(completionJson(
        QString(), QJsonArray{toolCallJson(QStringLiteral("c1"), QStringLiteral("nope"), {}),
                              toolCallJson(QStringLiteral("c2"), QStringLiteral("lookup"), {})})));
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("完成"))));
    OpenAICompatibleModel model;
    model.setConfig(loopbackProfile(server.baseUrl()));
    ToolRegistry registry;
    QString error;
    QVERIFY(registry.registerTool(new FunctionTool(QStringLiteral("lookup"), QStringLiteral("t"),
                                                   QJsonObject(), ToolPermission::ReadOnly,
                                                   [](const QJsonObject&) {
                                                       ToolResult result;
                                                       result.success = true;
                                                       result.content = QStringLiteral("ok");
                                                       return result;
                                                   }),
                                  &error));
    // Declared after the model and the registry, so it is destroyed before the objects it points
    // to.
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setToolRegistry(&registry);
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);
    executor.run(QStringLiteral("go"));
    // wait() reports a signal that arrives while it waits. Network answers need the event loop, so
    // the turn cannot have finished earlier. It waits for the end of the turn because the failure
    // comes in the middle of it.
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().value(0).toString(), QStringLiteral("未找到工具：nope"));
    QCOMPARE(finished.first().value(0).toString(), QStringLiteral("完成"));
    const QJsonArray sent =
        server.requests().constLast().json().value(QLatin1String("messages")).toArray();
    // Index 2 follows the user and the assistant message and holds the answer to the unknown call:
    // the same text that went out with the failed signal.
    QCOMPARE(sent.at(2).toObject().value(QLatin1String("content")).toString(),
             QStringLiteral("未找到工具：nope"));
}

// DeepSeek's thinking mode streams its reasoning and answers 400 when the assistant message
// with the tool calls comes back without it.
void TestAgentExecutor::thinkingModelGetsItsReasoningBack()
{
    LoopbackChatServer server;
    const QString thought = QStringLiteral("用户想知道异常设备，先调用工具。");
    server.setResponder([&thought](const RecordedRequest& request, ScriptedAnswer& answer) {
        const QJsonArray messages = request.json().value(QLatin1String("messages")).toArray();
        // Checks each message that carries tool calls. Its reasoning must equal the whole thought,
        // so sending back a single streamed piece is refused too.
        for (const QJsonValue& value : messages) {
            const QJsonObject message = value.toObject();
            if (message.contains(QLatin1String("tool_calls")) &&
                message.value(QLatin1String("reasoning_content")).toString() != thought) {
                answer = ScriptedAnswer::text(
                    400, "Bad Request",
                    R"({"error":{"message":"The reasoning_content in the thinking mode must be passed back to the API.","type":"invalid_request_error"}})");
                return true;
            }
        }
        return false;
    });
    // The thought is cut after five characters and sent in two events, so the pieces have to be
    // joined again before they go back to the service.
    server.enqueue(ScriptedAnswer::events(
        {reasoningEvent(thought.left(5)), reasoningEvent(thought.mid(5)),
         callsEvent({callPiece(0, QStringLiteral("call_0"), QStringLiteral("lookup"),
                               QStringLiteral("{}"))}),
         chunkEvent({}, QStringLiteral("tool_calls"), usageOf(20, 10)), doneEvent()}));
    // The final answer has reasoning of its own. It asks for no tool, so it starts no further
    // request.
    server.enqueue(ScriptedAnswer::events(
        {reasoningEvent(QStringLiteral("工具说正常。")),
         chunkEvent({{QLatin1String("content"), QStringLiteral("设备都正常。")}},
                    QStringLiteral("stop"), usageOf(40, 5)),
         doneEvent()}));

    DeepSeekModel model;
    ModelConfig profile;
    profile.provider = deepSeekProviderId();
    profile.apiKey = QStringLiteral("sk-deepseek-loopback");
    profile.baseUrl = server.baseUrl();
    profile.streamToolCalls = true;
    model.setConfig(profile);
    ToolRegistry registry;
    QString error;
    QVERIFY(registry.registerTool(new FunctionTool(QStringLiteral("lookup"), QStringLiteral("t"),
                                                   QJsonObject(), ToolPermission::ReadOnly,
                                                   [](const QJsonObject&) {
                                                       ToolResult result;
                                                       result.success = true;
                                                       result.content = QStringLiteral("全部正常");
                                                       return result;
                                                   }),
                                  &error));
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setToolRegistry(&registry);
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);
    QSignalSpy reasoning(&executor, &AgentExecutor::assistantReasoningDelta);
    QSignalSpy deltas(&executor, &AgentExecutor::assistantDelta);
    executor.run(QStringLiteral("哪些设备异常？"));
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(finished.first().value(0).toString(), QStringLiteral("设备都正常。"));
    QCOMPARE(server.requests().size(), 2);
    // The profile names no model, so the provider's default must be the one sent.
    QCOMPARE(server.requests().at(0).json().value(QLatin1String("model")).toString(),
             defaultDeepSeekModel());
    // Two pieces of the first answer and one of the second. Reasoning has its own signal and must
    // not be mixed into the deltas, of which there is one.
    QCOMPARE(reasoning.count(), 3);
    QCOMPARE(deltas.count(), 1);
    // The usage of a turn is the sum over its requests: 20 + 40 = 60 and 10 + 5 = 15.
    QCOMPARE(executor.lastTurnUsage(), usageOf(60, 15));
}

namespace {

// A completion asking for one lookup whose message content is as given (undefined: no
// content at all).
QJsonObject lookupCompletion(const QJsonValue& content)
{
    // Starts from a complete response and replaces one field deep inside it.
    QJsonObject completion = chatCompletionJson(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), QJsonObject())}, QString());
    QJsonArray choices = completion.value(QLatin1String("choices")).toArray();
    QJsonObject choice = choices.at(0).toObject();
    QJsonObject message = choice.value(QLatin1String("message")).toObject();
    // An undefined value takes the key away, while null stays in the message as null. The rows
    // below test the two separately.
    if (content.isUndefined())
        message.remove(QLatin1String("content"));
    else
        message.insert(QLatin1String("content"), content);
    // Qt's JSON types are values, so the objects taken out are copies. Each has to be put back
    // into its container, from the inside out, or the change would be lost.
    choice.insert(QLatin1String("message"), message);
    choices.replace(0, choice);
    completion.insert(QLatin1String("choices"), choices);
    return completion;
}

// The mock model, with the conversation of every call kept.
class RecordingMockModel : public ChatModel
{
public:
    ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                    QObject* parent = nullptr) override
    {
        // Noted before the call is passed on, so each request is kept whatever the mock makes of
        // it.
        conversations.append(messages);
        // Without a parent from the caller the reply belongs to this model, so it does not outlive
        // it.
        return mock.chat(messages, tools, parent ? parent : this);
    }

    MockChatModel mock;
    QVector<QVector<ChatMessage>> conversations;
};

} // namespace

// The rows cross the content in the response with the text of the finished signal. Content from
// the response wins if it has any text; if it is null, absent or empty, the finished text takes
// its place.
void TestAgentExecutor::echoedAssistantMessageSaysWhatTheAnswerSaid_data()
{
    QTest::addColumn<QJsonObject>("response");
    QTest::addColumn<QString>("finishedText");
    QTest::addColumn<QString>("echoed"); // null: no content in the echoed message

    QTest::newRow("response content, finished without text")
        << lookupCompletion(QStringLiteral("让我查一下")) << QString()
        << QStringLiteral("让我查一下");
    QTest::newRow("response content and another finished text")
        << lookupCompletion(QStringLiteral("让我查一下")) << QStringLiteral("查询中")
        << QStringLiteral("让我查一下");
    QTest::newRow("null content, finished text")
        << lookupCompletion(QJsonValue(QJsonValue::Null)) << QStringLiteral("查询中")
        << QStringLiteral("查询中");
    QTest::newRow("no content, finished text")
        << lookupCompletion(QJsonValue(QJsonValue::Undefined)) << QStringLiteral("查询中")
        << QStringLiteral("查询中");
    QTest::newRow("empty content, finished text")
        << lookupCompletion(QString()) << QStringLiteral("查询中") << QStringLiteral("查询中");
    // With no text from either side the echoed message has a null content, which leaves the key
    // out of its JSON.
    QTest::newRow("neither") << lookupCompletion(QString()) << QString() << QString();
}

// The assistant message that goes back with the tool calls must say what the model said, whichever
// of the two places the text came in. Index 1 of the second request is that message.
void TestAgentExecutor::echoedAssistantMessageSaysWhatTheAnswerSaid()
{
    QFETCH(QJsonObject, response);
    QFETCH(QString, finishedText);
    QFETCH(QString, echoed);

    Fixture f;
    f.addTool(QStringLiteral("lookup"));
    f.model.enqueue(ScriptedChatModel::response(response, finishedText));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("完成")));
    f.executor.run(QStringLiteral("查 P-101"));
    WAIT_FOR_END(f, 1);
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.model.callCount(), 2);
    const ChatMessage assistant = f.model.calls().at(1).messages.at(1);
    QCOMPARE(assistant.role, QStringLiteral("assistant"));
    QCOMPARE(assistant.content, echoed);
    // QString treats a null and an empty string as equal, so the comparison above cannot tell them
    // apart and needs this one beside it.
    QCOMPARE(assistant.content.isNull(), echoed.isNull());
    QCOMPARE(assistant.toJson().contains(QLatin1String("content")), !echoed.isNull());
}

// The mock announces its tool calls in the response and finishes with no text; the
// announcement belongs to the conversation the model sees next.
void TestAgentExecutor::mockModelsAnnouncementStaysInTheConversation()
{
    RecordingMockModel model;
    ToolRegistry registry;
    // The mock's two calls must find their tools by these names, or the turn would report failures
    // and the check below would not hold.
    for (const QString& name :
         {QStringLiteral("find_abnormal_devices"), QStringLiteral("generate_alarm_summary")}) {
        registry.registerTool(new FunctionTool(
            name, QStringLiteral("test tool"), QJsonObject(), ToolPermission::ReadOnly,
            [](const QJsonObject&) { return okResult(QStringLiteral("ok")); }, &registry));
    }
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setToolRegistry(&registry);
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);
    executor.run(QStringLiteral("哪些设备异常？"));
    QVERIFY(finished.wait(Timeout));
    QCOMPARE(failed.count(), 0);
    // One conversation for each request: the question alone, then the question with the assistant
    // message and the tool results.
    QCOMPARE(model.conversations.size(), 2);
    const ChatMessage assistant = model.conversations.at(1).at(1);
    QCOMPARE(assistant.role, QStringLiteral("assistant"));
    QCOMPARE(assistant.content, QStringLiteral("我将调用工具完成设备分析。"));
    QCOMPARE(assistant.toolCalls.size(), 2);
}

// Creates a QCoreApplication without a GUI, which is all that the timers, queued signals and
// sockets need. The moc output has to be included below, because the Q_OBJECT class is defined in
// a source file and not in a header.
QTEST_GUILESS_MAIN(TestAgentExecutor)
#include "tst_agentexecutor.moc"
