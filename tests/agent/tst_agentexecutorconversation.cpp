/*
 * Runs an AgentExecutor against canned answers and checks two things apart from each other: the
 * conversation it keeps and the messages it sends. A typical test sets up a Fixture, queues
 * answers on the scripted model, starts a turn with runToEnd() and then reads the recorded
 * requests, the kept conversation and the signal counts. Answers have to be queued before the turn
 * that uses them, because a turn with tool calls takes more than one. The helpers build histories
 * of known size, so that the budget tests can work out which messages should remain. The last test
 * does the same over HTTP against a loopback server.
 */
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/OpenAICompatibleModel.h>

#include "LoopbackChatServer.h"
#include "ScriptedChatModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// Milliseconds. This is an upper bound for waits that normally end much sooner, so only a failing
// test takes this long.
constexpr int Timeout = 5000;

// Reduces messages to their roles, so that one comparison covers the order and the number of
// messages in a request.
QStringList rolesOf(const QVector<ChatMessage>& messages)
{
    QStringList roles;
    for (const ChatMessage& message : messages)
        roles.append(message.role);
    return roles;
}

// Every field of every message, for comparing messages whole.
QJsonArray jsonOf(const QVector<ChatMessage>& messages)
{
    QJsonArray array;
    for (const ChatMessage& message : messages)
        array.append(messageToJson(message));
    return array;
}

// Looks at the texts alone: differences in roles, tool calls or reasoning go unnoticed here. Tests
// that care about those use rolesOf(), jsonOf() or the fields themselves.
QStringList contentsOf(const QVector<ChatMessage>& messages)
{
    QStringList contents;
    for (const ChatMessage& message : messages)
        contents.append(message.content);
    return contents;
}

// Leaves all other fields at their defaults. The content is taken as given, so a null string stays
// null, which toolExchange() uses for the message that carries the call.
ChatMessage message(const QString& role, const QString& content)
{
    ChatMessage result;
    result.role = role;
    result.content = content;
    return result;
}

// count exchanges of a question and a plain answer, each text about size characters long.
QVector<ChatMessage> exchanges(int count, int size = 200)
{
    QVector<ChatMessage> messages;
    for (int i = 0; i < count; ++i) {
        // The number makes each text unique, so a comparison of contents also shows which
        // exchanges were sent. Exchange i sits at positions 2i and 2i + 1: exchanges(20) gives 40
        // messages, and the question of exchange 16 is at 32.
        const QString tag = QString::number(i);
        messages
            << message(
                   QStringLiteral("user"),
                   QStringLiteral("question %1 ").arg(tag).leftJustified(size, QLatin1Char('q')))
            << message(QStringLiteral("assistant"),
                       QStringLiteral("answer %1 ").arg(tag).leftJustified(size, QLatin1Char('a')));
    }
    return messages;
}

// An exchange whose answer needed a tool: user, assistant with the call, tool, assistant.
QVector<ChatMessage> toolExchange(const QString& callId, int size = 200)
{
    QVector<ChatMessage> messages;
    messages << message(
        QStringLiteral("user"),
        QStringLiteral("look up %1 ").arg(callId).leftJustified(size, QLatin1Char('u')));
    // A message that only calls a tool has no text, so its content is a null string.
    ChatMessage call = message(QStringLiteral("assistant"), QString());
    call.toolCalls.append(toolCallJson(callId, QStringLiteral("lookup"), QJsonObject()));
    messages << call;
    ChatMessage result =
        message(QStringLiteral("tool"),
                QStringLiteral("result %1 ").arg(callId).leftJustified(size, QLatin1Char('r')));
    // The same id as in the call above; toolCallsPaired() matches the two by it.
    result.toolCallId = callId;
    result.name = QStringLiteral("lookup");
    messages << result
             << message(
                    QStringLiteral("assistant"),
                    QStringLiteral("found %1 ").arg(callId).leftJustified(size, QLatin1Char('f')));
    return messages;
}

// Every tool message answers a call of an assistant message before it in messages, and every
// call is answered: what a service insists on.
bool toolCallsPaired(const QVector<ChatMessage>& messages)
{
    // Ids of calls that still wait for their result. The set is filled by a message with calls and
    // has to be empty again before the next message that is not a tool result.
    QSet<QString> open;
    for (const ChatMessage& m : messages) {
        if (m.role == QLatin1String("tool")) {
            // remove() returns false for an id that is not in the set, so this rejects a result
            // without a call before it as well as a second result for the same call.
            if (!open.remove(m.toolCallId))
                return false;
            continue;
        }
        // Any other message ends the run of results. With two calls and one result, one id is
        // still open here and the history is rejected.
        if (!open.isEmpty())
            return false;
        for (const QJsonValue& call : m.toolCalls)
            open.insert(call.toObject().value(QLatin1String("id")).toString());
    }
    // A history that ends with unanswered calls is not paired either, although no later message
    // exposed it in the loop.
    return open.isEmpty();
}

// An answer that carries a usage object and a finish reason, as a service sends them.
ScriptedChatModel::Answer answerWithUsage(const QString& text, int promptTokens,
                                          const QString& finishReason = QStringLiteral("stop"))
{
    QJsonObject assistant{{QStringLiteral("role"), QStringLiteral("assistant")},
                          {QStringLiteral("content"), text}};
    QJsonObject choice{{QStringLiteral("index"), 0},
                       {QStringLiteral("message"), assistant},
                       {QStringLiteral("finish_reason"), finishReason}};
    QJsonObject response{{QStringLiteral("choices"), QJsonArray{choice}}};
    // Zero or less leaves the usage object out altogether, for tests that need only the finish
    // reason.
    if (promptTokens > 0)
        response.insert(QStringLiteral("usage"),
                        QJsonObject{{QStringLiteral("prompt_tokens"), promptTokens}});
    return ScriptedChatModel::response(response, text);
}

// The objects of one test, wired together. The order of the members matters: the spies need a
// constructed executor, and since members are destroyed in reverse, the executor goes before the
// registry and the model it was given pointers to. Keeping the conversation and the context budget
// are left at the executor's defaults, so a test has to switch on what it needs.
struct Fixture
{
    ScriptedChatModel model;
    ToolRegistry registry;
    AgentExecutor executor;
    QSignalSpy finished{&executor, &AgentExecutor::assistantFinished};
    QSignalSpy failures{&executor, &AgentExecutor::failed};
    QSignalSpy changed{&executor, &AgentExecutor::conversationChanged};
    QSignalSpy trimmed{&executor, &AgentExecutor::contextTrimmed};

    Fixture()
    {
        executor.setModel(&model);
        executor.setToolRegistry(&registry);
        executor.setSystemPrompt(QStringLiteral("You are terse."));
        ModelConfig config;
        // No maximum for the answer, so no room is set aside for it and the budgets in the tests
        // have to cover just messages and tools. budgetKeepsRoomForTheAnswerAndTheTools() sets a
        // maximum to see the difference.
        config.maxTokens = 0;
        model.setConfig(config);
    }

    void addLookup()
    {
        // The tool ignores its arguments and succeeds with the same text each time, so a test
        // knows the result message in advance.
        registry.registerTool(new FunctionTool(
            QStringLiteral("lookup"), QStringLiteral("Looks a thing up."), QJsonObject(),
            ToolPermission::ReadOnly,
            [](const QJsonObject&) {
                ToolResult result;
                result.success = true;
                result.content = QStringLiteral("found it");
                return result;
            },
            &registry));
    }

    // Starts a turn and runs the event loop until it has finished or failed. True means only that
    // the turn ended, so a test that expects an answer also has to check the finished or failures
    // count. False means that neither signal came within the timeout.
    bool runToEnd(const QString& text)
    {
        // Taken before run(), so that a signal emitted while run() is still executing counts too.
        // Comparing with the earlier total also lets a test run several turns on one fixture.
        const int before = int(finished.count() + failures.count());
        executor.run(text);
        return QTest::qWaitFor([&] { return finished.count() + failures.count() > before; },
                               Timeout);
    }
};

} // namespace

// Qt Test calls each private slot as a test of its own; a slot ending in _data fills the table of
// rows for the test it is named after. The class has no members, and each test builds its own
// objects, so the tests do not depend on their order.
class TestAgentExecutorConversation : public QObject
{
    Q_OBJECT

private slots:
    void freshTurnByDefaultLeavesTheConversationAlone();
    void keptConversationContinuesTurnByTurn();
    void conversationChangedComesBeforeTheAnswer();
    void toolTurnIsKeptWithItsCallsAndResults();
    void turnWithoutAnAnswerLeavesTheConversation_data();
    void turnWithoutAnAnswerLeavesTheConversation();
    void earlierReasoningIsKeptButNotSentBack();
    void setConversationCancelsTheRunningTurn();
    void setConversationFromTheChangedHandlerKeepsTheAnswer();
    void budgetTrimsWhatIsSentNeverTheConversation();
    void budgetOffOrLargeEnoughSendsEverything_data();
    void budgetOffOrLargeEnoughSendsEverything();
    void budgetNeverSeparatesToolCallsFromTheirResults_data();
    void budgetNeverSeparatesToolCallsFromTheirResults();
    void budgetAppliesToEveryRequestOfTheToolLoop();
    void budgetKeepsRoomForTheAnswerAndTheTools();
    void budgetKeepsSystemPromptAndQuestionWhenTheyAloneExceedIt();
    void reportedPromptTokensCalibrateTheEstimator();
    void customEstimatorIsUsedAndCalibrated();
    void finishReasonOfTheLastAnswerIsKept();
    void serviceRefusingALongPromptIsAnsweredWithinTheBudget();
};

// Without setKeepsConversation() a run starts from nothing: the conversation is neither sent along
// nor extended, even when one has been set.
void TestAgentExecutorConversation::freshTurnByDefaultLeavesTheConversationAlone()
{
    Fixture f;
    const QVector<ChatMessage> earlier = exchanges(2);
    f.executor.setConversation(earlier);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("fresh")));
    QVERIFY(!f.executor.keepsConversation());

    QVERIFY(f.runToEnd(QStringLiteral("hello")));
    QCOMPARE(f.finished.count(), 1);
    QCOMPARE(rolesOf(f.model.calls().at(0).messages),
             (QStringList{QStringLiteral("system"), QStringLiteral("user")}));
    // The spy has been listening since the fixture was built, so this also shows that
    // setConversation() itself does not emit the signal.
    QCOMPARE(f.changed.count(), 0);
    QCOMPARE(contentsOf(f.executor.conversation()), contentsOf(earlier));
}

void TestAgentExecutorConversation::keptConversationContinuesTurnByTurn()
{
    Fixture f;
    f.executor.setKeepsConversation(true);
    // The answer comes in two pieces but has to be kept as the single message "C++ way", which the
    // second request then repeats.
    f.model.enqueue(ScriptedChatModel::streamed({QStringLiteral("C++ "), QStringLiteral("way")}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("Python way")));

    QVERIFY(f.runToEnd(QStringLiteral("How in C++?")));
    QVERIFY(f.runToEnd(QStringLiteral("And in Python?")));
    QCOMPARE(f.failures.count(), 0);

    // Calls are recorded from 0, so this is the request of the second turn.
    const QVector<ChatMessage> second = f.model.calls().at(1).messages;
    QCOMPARE(rolesOf(second), (QStringList{QStringLiteral("system"), QStringLiteral("user"),
                                           QStringLiteral("assistant"), QStringLiteral("user")}));
    QCOMPARE(contentsOf(second),
             (QStringList{QStringLiteral("You are terse."), QStringLiteral("How in C++?"),
                          QStringLiteral("C++ way"), QStringLiteral("And in Python?")}));

    // The kept conversation starts with the first question: the system prompt is put in front of
    // each request but is not stored.
    const QVector<ChatMessage> kept = f.executor.conversation();
    QCOMPARE(contentsOf(kept),
             (QStringList{QStringLiteral("How in C++?"), QStringLiteral("C++ way"),
                          QStringLiteral("And in Python?"), QStringLiteral("Python way")}));
    // One signal for each completed turn, not one for each message added.
    QCOMPARE(f.changed.count(), 2);

    // A conversation given from outside is continued the same way, the system prompt first.
    f.executor.setConversation(kept.mid(0, 2));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("Rust way")));
    QVERIFY(f.runToEnd(QStringLiteral("And in Rust?")));
    QCOMPARE(contentsOf(f.model.calls().at(2).messages),
             (QStringList{QStringLiteral("You are terse."), QStringLiteral("How in C++?"),
                          QStringLiteral("C++ way"), QStringLiteral("And in Rust?")}));
    // The two messages set above plus the new question and answer; the Python exchange was
    // replaced, not merged.
    QCOMPARE(f.executor.conversation().size(), 4);
    QCOMPARE(f.executor.conversation().constLast().content, QStringLiteral("Rust way"));
}

void TestAgentExecutorConversation::conversationChangedComesBeforeTheAnswer()
{
    Fixture f;
    f.executor.setKeepsConversation(true);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("answer")));
    QStringList order;
    // Stays at -1 if the handler is not called, which no real size can be mistaken for.
    int keptWhenChanged = -1;
    // Reads the conversation from inside the signal: question and answer must both be there
    // already, so a listener can store the conversation without waiting for the answer signal.
    connect(&f.executor, &AgentExecutor::conversationChanged, this, [&] {
        order << QStringLiteral("changed");
        keptWhenChanged = int(f.executor.conversation().size());
    });
    connect(&f.executor, &AgentExecutor::assistantFinished, this,
            [&] { order << QStringLiteral("finished"); });

    QVERIFY(f.runToEnd(QStringLiteral("question")));
    QCOMPARE(order, (QStringList{QStringLiteral("changed"), QStringLiteral("finished")}));
    QCOMPARE(keptWhenChanged, 2);
}

void TestAgentExecutorConversation::toolTurnIsKeptWithItsCallsAndResults()
{
    Fixture f;
    f.addLookup();
    f.executor.setKeepsConversation(true);
    const QJsonArray calls{
        toolCallJson(QStringLiteral("call_1"), QStringLiteral("lookup"),
                     QJsonObject{{QStringLiteral("what"), QStringLiteral("x")}}),
        toolCallJson(QStringLiteral("call_2"), QStringLiteral("lookup"), QJsonObject())};
    // The first turn uses two of the queued answers, the calls and then the text after the
    // results. The third one belongs to the follow-up.
    f.model.enqueue(ScriptedChatModel::toolCalls(calls));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("both found")));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("yes")));

    QVERIFY(f.runToEnd(QStringLiteral("find x and y")));
    QVERIFY(f.runToEnd(QStringLiteral("sure?")));
    QCOMPARE(f.failures.count(), 0);

    const QVector<ChatMessage> kept = f.executor.conversation();
    QCOMPARE(rolesOf(kept), (QStringList{QStringLiteral("user"), QStringLiteral("assistant"),
                                         QStringLiteral("tool"), QStringLiteral("tool"),
                                         QStringLiteral("assistant"), QStringLiteral("user"),
                                         QStringLiteral("assistant")}));
    QCOMPARE(kept.at(1).toolCalls, calls);
    // Null rather than merely empty: the message that only made calls must be kept without any
    // text of its own.
    QVERIFY(kept.at(1).content.isNull());
    QCOMPARE(kept.at(2).toolCallId, QStringLiteral("call_1"));
    QCOMPARE(kept.at(3).toolCallId, QStringLiteral("call_2"));
    QCOMPARE(kept.at(3).content, QStringLiteral("found it"));
    QCOMPARE(kept.at(4).content, QStringLiteral("both found"));
    QVERIFY(toolCallsPaired(kept));

    // The follow-up sends the whole first turn, in order.
    const QVector<ChatMessage> followUp = f.model.calls().at(2).messages;
    // Position 0 of the request is the system prompt, so it is skipped. The first six kept
    // messages are the five of the first turn and the new question; the seventh is the answer to
    // this very request. Comparing as JSON covers calls and ids, not just texts.
    QCOMPARE(jsonOf(followUp.mid(1)), jsonOf(kept.mid(0, 6)));
}

void TestAgentExecutorConversation::turnWithoutAnAnswerLeavesTheConversation_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("model fails") << "fail";
    QTest::newRow("canceled while streaming") << "cancel";
    QTest::newRow("fails after a tool call") << "failAfterTool";
    QTest::newRow("superseded by another run") << "supersede";
}

// A turn enters the conversation as a whole once it has its answer, or not at all. Otherwise a
// question without an answer, or a call without its result, would be sent along with the next
// turn.
void TestAgentExecutorConversation::turnWithoutAnAnswerLeavesTheConversation()
{
    QFETCH(QString, how);
    Fixture f;
    f.addLookup();
    f.executor.setKeepsConversation(true);
    const QVector<ChatMessage> earlier = exchanges(1);
    f.executor.setConversation(earlier);

    if (how == QLatin1String("fail")) {
        f.model.enqueue(ScriptedChatModel::failure(QStringLiteral("boom")));
        QVERIFY(f.runToEnd(QStringLiteral("lost")));
    } else if (how == QLatin1String("cancel")) {
        // This answer does not arrive by itself, so the turn is certainly still running when
        // cancel() is called.
        f.model.enqueue(ScriptedChatModel::never());
        f.executor.run(QStringLiteral("lost"));
        f.executor.cancel();
    } else if (how == QLatin1String("failAfterTool")) {
        f.model.enqueue(ScriptedChatModel::toolCalls(
            {toolCallJson(QStringLiteral("call_1"), QStringLiteral("lookup"), QJsonObject())}));
        f.model.enqueue(ScriptedChatModel::failure(QStringLiteral("boom")));
        QVERIFY(f.runToEnd(QStringLiteral("lost")));
        // Two requests show that the tool had run before the failure, so there really were a call
        // and a result to throw away.
        QCOMPARE(f.model.callCount(), 2);
    } else {
        f.model.enqueue(ScriptedChatModel::never());
        f.model.enqueue(ScriptedChatModel::text(QStringLiteral("kept answer")));
        // Left unanswered on purpose. The run started next takes its place, and only that one may
        // leave messages behind.
        f.executor.run(QStringLiteral("lost"));
        QVERIFY(f.runToEnd(QStringLiteral("kept question")));
    }
    // Gives signals that are still under way the time to arrive; without it a late change could
    // slip past the counts below.
    QTest::qWait(20);

    QVector<ChatMessage> expected = earlier;
    if (how == QLatin1String("supersede")) {
        expected << message(QStringLiteral("user"), QStringLiteral("kept question"))
                 << message(QStringLiteral("assistant"), QStringLiteral("kept answer"));
        QCOMPARE(f.changed.count(), 1);
    } else {
        QCOMPARE(f.changed.count(), 0);
    }
    QCOMPARE(contentsOf(f.executor.conversation()), contentsOf(expected));
    QVERIFY(toolCallsPaired(f.executor.conversation()));
}

// Reasoning is stored with the conversation, but a request carries only the reasoning of the turn
// in progress.
void TestAgentExecutorConversation::earlierReasoningIsKeptButNotSentBack()
{
    Fixture f;
    f.addLookup();
    f.executor.setKeepsConversation(true);
    ScriptedChatModel::Answer first = ScriptedChatModel::text(QStringLiteral("first answer"));
    first.reasoning = QStringLiteral("thinking about one");
    f.model.enqueue(first);
    ScriptedChatModel::Answer call = ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("call_1"), QStringLiteral("lookup"), QJsonObject())});
    call.reasoning = QStringLiteral("I need the tool");
    f.model.enqueue(call);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("second answer")));

    QVERIFY(f.runToEnd(QStringLiteral("one")));
    QVERIFY(f.runToEnd(QStringLiteral("two")));
    QCOMPARE(f.failures.count(), 0);

    const QVector<ChatMessage> kept = f.executor.conversation();
    // The kept messages are: question, answer, question, tool call, result, answer. The two with
    // reasoning are therefore at 1 and 3.
    QCOMPARE(kept.at(1).reasoningContent, QStringLiteral("thinking about one"));
    QCOMPARE(kept.at(3).reasoningContent, QStringLiteral("I need the tool"));

    // The second turn's first request: the first turn's reasoning stays home.
    const QVector<ChatMessage> request = f.model.calls().at(1).messages;
    // In a request the system prompt moves everything up by one, so the first answer, at 1 in the
    // conversation, is at 2 here. The tool call moves from 3 to 4 in the same way further down.
    QCOMPARE(request.at(2).content, QStringLiteral("first answer"));
    QVERIFY(request.at(2).reasoningContent.isEmpty());
    // Within the turn, the reasoning goes back next to the tool call it led to.
    const QVector<ChatMessage> inTurn = f.model.calls().at(2).messages;
    QCOMPARE(inTurn.at(4).reasoningContent, QStringLiteral("I need the tool"));
}

void TestAgentExecutorConversation::setConversationCancelsTheRunningTurn()
{
    Fixture f;
    f.executor.setKeepsConversation(true);
    f.model.enqueue(ScriptedChatModel::streamed({QStringLiteral("late"), QStringLiteral("r")}));
    f.executor.run(QStringLiteral("old conversation"));
    // A guarded pointer, because the reply belongs to the model and may be deleted once it is
    // canceled.
    QPointer<ChatReply> reply = f.model.lastReply();
    QVERIFY(reply);
    QSignalSpy canceled(reply.data(), &ChatReply::canceled);

    const QVector<ChatMessage> other = exchanges(1);
    f.executor.setConversation(other);
    // Checked before the event loop runs again: the cancellation has to happen within
    // setConversation(), not some time later.
    QCOMPARE(canceled.count(), 1);
    // Long enough for the streamed pieces to show up if the old turn were still alive. They must
    // not be added to the conversation that replaced theirs.
    QTest::qWait(50);
    QCOMPARE(f.finished.count(), 0);
    QCOMPARE(f.changed.count(), 0);
    QCOMPARE(contentsOf(f.executor.conversation()), contentsOf(other));
}

// Replacing the conversation normally cancels the running turn. Here it happens in the handler of
// conversationChanged, which comes before assistantFinished, so the turn already has its answer
// and must still report it.
void TestAgentExecutorConversation::setConversationFromTheChangedHandlerKeepsTheAnswer()
{
    Fixture f;
    f.executor.setKeepsConversation(true);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("answer")));
    // An owner that keeps only the latest exchange, say.
    connect(&f.executor, &AgentExecutor::conversationChanged, this,
            [&f] { f.executor.setConversation(f.executor.conversation().mid(0, 1)); });
    QVERIFY(f.runToEnd(QStringLiteral("question")));
    QCOMPARE(f.finished.count(), 1);
    // The handler cut the question and the answer down to one message, and the executor must not
    // put the rest back afterwards.
    QCOMPARE(f.executor.conversation().size(), 1);
}

void TestAgentExecutorConversation::budgetTrimsWhatIsSentNeverTheConversation()
{
    Fixture f;
    f.executor.setKeepsConversation(true);
    const QVector<ChatMessage> earlier = exchanges(20);
    f.executor.setConversation(earlier);
    // A separate estimator with default settings, which counts as the executor's own does as long
    // as that one has not been calibrated.
    TokenEstimator estimator;
    // Room for the system prompt, the question and about four exchanges.
    const int budget =
        estimator.count(message(QStringLiteral("system"), QStringLiteral("You are terse."))) +
        estimator.count(message(QStringLiteral("user"), QStringLiteral("newest"))) +
        estimator.total(earlier.mid(0, 8)) + 5;
    // The first eight messages can stand in for the last eight in this sum because the padding
    // makes all texts equally long. The 5 on top is far less than another exchange needs.
    f.executor.setContextBudget(budget);
    QCOMPARE(f.executor.contextBudget(), budget);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("fits")));

    QVERIFY(f.runToEnd(QStringLiteral("newest")));
    QCOMPARE(f.failures.count(), 0);
    const QVector<ChatMessage> sent = f.model.calls().at(0).messages;
    QCOMPARE(sent.constFirst().content, QStringLiteral("You are terse."));
    QCOMPARE(sent.constLast().content, QStringLiteral("newest"));
    QVERIFY(estimator.total(sent) <= budget);
    // The newest exchanges are the ones sent, whole.
    QCOMPARE(sent.size(), 1 + 8 + 1);
    // 40 messages less the 8 that fit leaves 32 to drop, so the part that is sent begins at
    // position 32.
    QCOMPARE(contentsOf(sent.mid(1, 8)), contentsOf(earlier.mid(32)));
    QCOMPARE(f.trimmed.count(), 1);
    // The signal's first argument is the number of messages left out of the request.
    QCOMPARE(f.trimmed.at(0).at(0).toInt(), 32);

    // The conversation keeps every message, the new turn included.
    const QVector<ChatMessage> kept = f.executor.conversation();
    // The 40 earlier messages plus the new question and answer. The 32 dropped ones were missing
    // from the request only.
    QCOMPARE(kept.size(), 42);
    QCOMPARE(contentsOf(kept.mid(0, 40)), contentsOf(earlier));
    QCOMPARE(kept.constLast().content, QStringLiteral("fits"));
}

void TestAgentExecutorConversation::budgetOffOrLargeEnoughSendsEverything_data()
{
    QTest::addColumn<int>("budget");
    QTest::newRow("off") << 0;
    QTest::newRow("negative is off") << -5;
    QTest::newRow("large enough") << 100000;
}

void TestAgentExecutorConversation::budgetOffOrLargeEnoughSendsEverything()
{
    QFETCH(int, budget);
    Fixture f;
    f.executor.setKeepsConversation(true);
    f.executor.setConversation(exchanges(20));
    f.executor.setContextBudget(budget);
    // A negative budget is stored as 0, so -5 reads back as 0, which means no limit.
    QCOMPARE(f.executor.contextBudget(), qMax(0, budget));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("all")));

    QVERIFY(f.runToEnd(QStringLiteral("newest")));
    // System prompt, 40 earlier messages and the question. The answer is not part of its own
    // request.
    QCOMPARE(f.model.calls().at(0).messages.size(), 42);
    QCOMPARE(f.trimmed.count(), 0);
}

void TestAgentExecutorConversation::budgetNeverSeparatesToolCallsFromTheirResults_data()
{
    QTest::addColumn<int>("keptExchanges");
    // Seven rows, from no room for earlier messages at all up to room for all six exchanges.
    for (int kept = 0; kept <= 6; ++kept)
        QTest::addRow("room for about %d exchanges", kept) << kept;
}

void TestAgentExecutorConversation::budgetNeverSeparatesToolCallsFromTheirResults()
{
    QFETCH(int, keptExchanges);
    Fixture f;
    f.executor.setKeepsConversation(true);
    QVector<ChatMessage> earlier;
    // Tool exchanges and plain ones in turn, starting with a tool exchange: 3 times 4 and 3 times
    // 2 messages, 18 in all, or 3 per exchange on average.
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0)
            earlier += toolExchange(QStringLiteral("call_%1").arg(i));
        else
            earlier += exchanges(1);
    }
    f.executor.setConversation(earlier);
    TokenEstimator estimator;
    // Budgets that end inside exchanges: a tool exchange is four messages, a plain one two.
    const int budget = estimator.total(earlier.mid(earlier.size() - keptExchanges * 3)) + 40;
    // For one exchange the budget is measured on the last three messages: the plain pair at the
    // end and the final answer of the tool exchange before it. Cutting by messages alone would
    // leave that answer without its question and call. The extra 40 leaves some room for the
    // system prompt and the question.
    f.executor.setContextBudget(budget);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("ok")));

    QVERIFY(f.runToEnd(QStringLiteral("newest")));
    const QVector<ChatMessage> sent = f.model.calls().at(0).messages;
    // The strictest check here: a result whose call was cut away, or a call whose result was,
    // makes it fail.
    QVERIFY(toolCallsPaired(sent));
    QCOMPARE(sent.constFirst().role, QStringLiteral("system"));
    QCOMPARE(sent.constLast().content, QStringLiteral("newest"));
    // What is sent of the conversation starts at a user message: whole exchanges only.
    if (sent.size() > 2)
        QCOMPARE(sent.at(1).role, QStringLiteral("user"));
    QCOMPARE(f.executor.conversation().size(), earlier.size() + 2);
}

void TestAgentExecutorConversation::budgetAppliesToEveryRequestOfTheToolLoop()
{
    Fixture f;
    f.addLookup();
    f.executor.setKeepsConversation(true);
    const QVector<ChatMessage> earlier = exchanges(10);
    f.executor.setConversation(earlier);
    TokenEstimator estimator;
    const QVector<ToolSpec> tools = f.registry.toolSpecs();
    // Tool definitions are sent with each request and use up budget as well. Their cost is
    // estimated here by counting their compact JSON as if it were the text of a message.
    QJsonArray definitions;
    for (const ToolSpec& tool : tools)
        definitions.append(toolSpecToJson(tool));
    const int toolRoom = estimator.count(
        message(QStringLiteral("system"),
                QString::fromUtf8(QJsonDocument(definitions).toJson(QJsonDocument::Compact))));
    // Room for the tools, two of the ten exchanges and a little more for the system prompt and the
    // turn itself, so both requests have to be trimmed.
    f.executor.setContextBudget(toolRoom + estimator.total(earlier.mid(0, 4)) + 60);
    f.model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("call_1"), QStringLiteral("lookup"), QJsonObject())}));
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));

    QVERIFY(f.runToEnd(QStringLiteral("look it up")));
    QCOMPARE(f.failures.count(), 0);
    QCOMPARE(f.model.callCount(), 2);
    for (const ScriptedChatModel::Call& call : f.model.calls()) {
        QVERIFY(call.messages.size() < earlier.size());
        QVERIFY(toolCallsPaired(call.messages));
        QCOMPARE(call.messages.constFirst().role, QStringLiteral("system"));
    }
    // The loop's second request still carries the turn: question, call and result.
    const QVector<ChatMessage> second = f.model.calls().at(1).messages;
    QCOMPARE(
        rolesOf(second).mid(second.size() - 3),
        (QStringList{QStringLiteral("user"), QStringLiteral("assistant"), QStringLiteral("tool")}));
    // One signal for each trimmed request. The second request also carries the call and its
    // result, which leaves no more room for earlier messages than before, so it drops at least as
    // many.
    QCOMPARE(f.trimmed.count(), 2);
    QVERIFY(f.trimmed.at(1).at(0).toInt() >= f.trimmed.at(0).at(0).toInt());
}

void TestAgentExecutorConversation::budgetKeepsRoomForTheAnswerAndTheTools()
{
    Fixture f;
    f.executor.setKeepsConversation(true);
    const QVector<ChatMessage> earlier = exchanges(10);
    TokenEstimator estimator;
    // The 100 on top of the ten exchanges is for the system prompt and the question.
    const int budget = estimator.total(earlier) + 100;

    // Without room for an answer everything fits.
    f.executor.setConversation(earlier);
    f.executor.setContextBudget(budget);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("a")));
    QVERIFY(f.runToEnd(QStringLiteral("q")));
    QCOMPARE(f.model.calls().at(0).messages.size(), 22);

    // The answer's maximum takes half the window: half the conversation goes.
    ModelConfig config;
    // The other half of the budget is left for messages: half of the exchanges plus 50 for the
    // system prompt and the question.
    config.maxTokens = budget / 2;
    f.model.setConfig(config);
    // The turn before has added its question and answer. Starting again from the same 20 messages
    // makes the three requests comparable.
    f.executor.setConversation(earlier);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("a")));
    QVERIFY(f.runToEnd(QStringLiteral("q")));
    // Five exchanges with system prompt and question would make 12 messages, and 8 would mean
    // three exchanges. A range is accepted because the exact number depends on how the estimator
    // rounds.
    const int withAnswerRoom = int(f.model.calls().at(1).messages.size());
    QVERIFY2(withAnswerRoom <= 12 && withAnswerRoom >= 8,
             qPrintable(QString::number(withAnswerRoom)));

    // Offered tools take their room too.
    f.addLookup();
    f.executor.setConversation(earlier);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("a")));
    QVERIFY(f.runToEnd(QStringLiteral("q")));
    // Not strictly smaller: the definition of one small tool may fit into the space left over from
    // whole exchanges.
    QVERIFY(f.model.calls().at(2).messages.size() <= withAnswerRoom);
    QVERIFY(!f.model.calls().at(2).tools.isEmpty());
}

// The system prompt and the question are sent whatever the budget says. With a budget of 1 all six
// earlier messages go, and the turn still runs instead of failing.
void TestAgentExecutorConversation::budgetKeepsSystemPromptAndQuestionWhenTheyAloneExceedIt()
{
    Fixture f;
    f.executor.setKeepsConversation(true);
    f.executor.setConversation(exchanges(3));
    f.executor.setContextBudget(1);
    f.model.enqueue(ScriptedChatModel::text(QStringLiteral("still asked")));

    QVERIFY(f.runToEnd(QStringLiteral("a question longer than the budget")));
    QCOMPARE(f.finished.count(), 1);
    QCOMPARE(contentsOf(f.model.calls().at(0).messages),
             (QStringList{QStringLiteral("You are terse."),
                          QStringLiteral("a question longer than the budget")}));
    QCOMPARE(f.trimmed.at(0).at(0).toInt(), 6);
}

void TestAgentExecutorConversation::reportedPromptTokensCalibrateTheEstimator()
{
    Fixture f;
    f.executor.setKeepsConversation(true);
    f.executor.setConversation(exchanges(4));
    // Large enough that nothing is trimmed, but not 0, because the executor learns from reported
    // tokens only while a budget is set.
    f.executor.setContextBudget(100000);
    QCOMPARE(f.executor.tokenEstimator()->calibration(), 1.0);

    // Rebuilds the request the executor is about to send, in the same order, so that its total is
    // the estimate the reported number will be compared with.
    TokenEstimator reference;
    QVector<ChatMessage> request;
    addSystemMessage(request, QStringLiteral("You are terse."));
    request += exchanges(4);
    addUserMessage(request, QStringLiteral("q"));
    // The service counts half again as many tokens as estimated: calibration moves half-way.
    f.model.enqueue(answerWithUsage(QStringLiteral("a"), reference.total(request) * 3 / 2));
    QVERIFY(f.runToEnd(QStringLiteral("q")));
    // Reported against estimated is 1.5, and half-way there from 1.0 is 1.25. The tolerance takes
    // up the rounding of whole token counts.
    QVERIFY2(qAbs(f.executor.tokenEstimator()->calibration() - 1.25) < 0.02,
             qPrintable(QString::number(f.executor.tokenEstimator()->calibration())));

    // With the budget off nothing is counted, so nothing is learnt.
    Fixture off;
    off.model.enqueue(answerWithUsage(QStringLiteral("a"), 5000));
    QVERIFY(off.runToEnd(QStringLiteral("q")));
    QCOMPARE(off.executor.tokenEstimator()->calibration(), 1.0);
}

void TestAgentExecutorConversation::customEstimatorIsUsedAndCalibrated()
{
    // Every message counts 100 tokens, whatever it says.
    class FlatEstimator : public TokenEstimator
    {
    public:
        int count(const ChatMessage&) const override { return 100; }
        // Records what it is told instead of adjusting anything: the tokens reported and the
        // number of messages they were reported for.
        void calibrate(int reported, const QVector<ChatMessage>& sent) override
        {
            reports << qMakePair(reported, int(sent.size()));
        }
        QVector<QPair<int, int>> reports;
    };
    // Declared before the fixture so that it outlives the executor, which goes on using the
    // pointer it is given.
    FlatEstimator flat;
    Fixture f;
    f.executor.setTokenEstimator(&flat);
    QCOMPARE(f.executor.tokenEstimator(), &flat);
    f.executor.setKeepsConversation(true);
    f.executor.setConversation(exchanges(10));
    // Two exchanges come to 600 with system prompt and question; a third would make 800. A single
    // further message would already be 700, so the limit is clear of rounding.
    f.executor.setContextBudget(650);
    f.model.enqueue(answerWithUsage(QStringLiteral("a"), 640));

    QVERIFY(f.runToEnd(QStringLiteral("q")));
    // System, question and two exchanges make 600.
    QCOMPARE(f.model.calls().at(0).messages.size(), 6);
    // Calibrated once, with the request as it was sent after trimming: 6 messages, not the 22 it
    // would have had without a budget.
    QCOMPARE(flat.reports, (QVector<QPair<int, int>>{{640, 6}}));

    // Null makes the executor let go of the custom estimator and use another one.
    f.executor.setTokenEstimator(nullptr);
    QVERIFY(f.executor.tokenEstimator() != &flat);
}

void TestAgentExecutorConversation::finishReasonOfTheLastAnswerIsKept()
{
    Fixture f;
    f.model.enqueue(answerWithUsage(QStringLiteral("cut off"), 0, QStringLiteral("length")));
    f.model.enqueue(ScriptedChatModel::never());
    QVERIFY(f.runToEnd(QStringLiteral("q")));
    QCOMPARE(f.executor.lastFinishReason(), QStringLiteral("length"));
    // The second turn gets no answer, so nothing can set a new reason. The old one has to be gone
    // as soon as run() returns, or it could be taken for that of the new turn.
    f.executor.run(QStringLiteral("again"));
    QVERIFY(f.executor.lastFinishReason().isEmpty());
}

void TestAgentExecutorConversation::serviceRefusingALongPromptIsAnsweredWithinTheBudget()
{
    LoopbackChatServer server;
    QVERIFY(server.isListening());
    // The service takes at most nine messages: the system prompt, the question and three
    // exchanges, say.
    server.setContextLimit(9);
    // The responder accepts whatever reaches it, so the refusal expected below has to come from
    // the context limit.
    server.setResponder([](const RecordedRequest&, ScriptedAnswer& answer) {
        answer = ScriptedAnswer::json(completionJson(QStringLiteral("within the window")));
        return true;
    });
    OpenAICompatibleModel model;
    ModelConfig config;
    config.provider = openAiProviderId();
    config.baseUrl = server.baseUrl(QStringLiteral("/v1"));
    config.model = QStringLiteral("loopback");
    config.stream = false;
    config.maxTokens = 0;
    model.setConfig(config);

    // Comes after the server and the model, so it is destroyed before the model it points to.
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setSystemPrompt(QStringLiteral("You are terse."));
    executor.setKeepsConversation(true);
    const QVector<ChatMessage> earlier = exchanges(12);
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);

    // Everything sent: the service refuses.
    executor.setConversation(earlier);
    // No budget is set yet, so all 24 earlier messages go out with the system prompt and the
    // question: 26, well over the nine allowed.
    executor.run(QStringLiteral("newest"));
    QVERIFY(failed.wait(Timeout));
    QVERIFY2(failed.at(0).at(0).toString().contains(QStringLiteral("maximum context length")),
             qPrintable(failed.at(0).at(0).toString()));
    // The refused question was not kept, so the second run can ask it again without it appearing
    // twice.
    QCOMPARE(executor.conversation().size(), earlier.size());

    // Fitted to a budget of about three exchanges: the same question is answered.
    TokenEstimator estimator;
    // Six earlier messages with system prompt and question make eight, within the limit of nine.
    // The 30 on top is for those two.
    executor.setContextBudget(estimator.total(earlier.mid(0, 6)) + 30);
    executor.run(QStringLiteral("newest"));
    QVERIFY(finished.wait(Timeout));
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("within the window"));
    // Read from the body the server received last, so this checks what really went over the
    // connection rather than what the executor meant to send.
    const QJsonArray sent =
        server.requests().constLast().json().value(QLatin1String("messages")).toArray();
    QVERIFY(sent.size() <= 9);
    QCOMPARE(sent.first().toObject().value(QLatin1String("role")).toString(),
             QStringLiteral("system"));
    QCOMPARE(sent.last().toObject().value(QLatin1String("content")).toString(),
             QStringLiteral("newest"));
    QCOMPARE(executor.conversation().size(), earlier.size() + 2);
}

// Provides a main() with an event loop but without a GUI, which the waits and the network need.
// The include after it brings in the generated meta-object code, needed because the test class is
// declared in a source file rather than in a header.
QTEST_GUILESS_MAIN(TestAgentExecutorConversation)
#include "tst_agentexecutorconversation.moc"
