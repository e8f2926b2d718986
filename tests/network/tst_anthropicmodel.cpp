#include <QtAgent/AgentExecutor.h>
#include <QtAgent/AnthropicModel.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include "LoopbackChatServer.h"
#include "LoopbackModelTest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;
using LoopbackModelTest::ReplyWatch;

namespace {

const QString Key = QStringLiteral("sk-ant-loopback-secret-0123456789");

// Events as the Messages API streams them: a named event with one JSON data line.
QByteArray sse(const QByteArray& name, const QJsonObject& data)
{
    return "event: " + name + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) +
           "\n\n";
}

QByteArray messageStart(int inputTokens = 10)
{
    return sse("message_start",
               {{QLatin1String("type"), QStringLiteral("message_start")},
                {QLatin1String("message"),
                 QJsonObject{{QLatin1String("id"), QStringLiteral("msg_1")},
                             {QLatin1String("type"), QStringLiteral("message")},
                             {QLatin1String("role"), QStringLiteral("assistant")},
                             {QLatin1String("content"), QJsonArray()},
                             {QLatin1String("model"), QStringLiteral("claude-loopback")},
                             {QLatin1String("usage"),
                              QJsonObject{{QLatin1String("input_tokens"), inputTokens},
                                          {QLatin1String("output_tokens"), 1}}}}}});
}

QByteArray blockStart(int index, const QJsonObject& block)
{
    return sse("content_block_start",
               {{QLatin1String("type"), QStringLiteral("content_block_start")},
                {QLatin1String("index"), index},
                {QLatin1String("content_block"), block}});
}

QByteArray textStart(int index)
{
    return blockStart(index, {{QLatin1String("type"), QStringLiteral("text")},
                              {QLatin1String("text"), QString()}});
}

QByteArray delta(int index, const QString& type, const QString& field, const QString& value)
{
    return sse(
        "content_block_delta",
        {{QLatin1String("type"), QStringLiteral("content_block_delta")},
         {QLatin1String("index"), index},
         {QLatin1String("delta"), QJsonObject{{QLatin1String("type"), type}, {field, value}}}});
}

QByteArray textDelta(int index, const QString& text)
{
    return delta(index, QStringLiteral("text_delta"), QStringLiteral("text"), text);
}

QByteArray blockStop(int index)
{
    return sse("content_block_stop", {{QLatin1String("type"), QStringLiteral("content_block_stop")},
                                      {QLatin1String("index"), index}});
}

QByteArray messageDelta(const QString& stopReason, int outputTokens = 5)
{
    return sse(
        "message_delta",
        {{QLatin1String("type"), QStringLiteral("message_delta")},
         {QLatin1String("delta"), QJsonObject{{QLatin1String("stop_reason"), stopReason}}},
         {QLatin1String("usage"), QJsonObject{{QLatin1String("output_tokens"), outputTokens}}}});
}

QByteArray messageStop()
{
    return sse("message_stop", {{QLatin1String("type"), QStringLiteral("message_stop")}});
}

QByteArray ping()
{
    return sse("ping", {{QLatin1String("type"), QStringLiteral("ping")}});
}

QByteArray errorEvent(const QString& type, const QString& message)
{
    return sse("error",
               {{QLatin1String("type"), QStringLiteral("error")},
                {QLatin1String("error"),
                 QJsonObject{{QLatin1String("type"), type}, {QLatin1String("message"), message}}}});
}

QByteArray errorBody(const QString& type, const QString& message)
{
    return QJsonDocument(QJsonObject{{QLatin1String("type"), QStringLiteral("error")},
                                     {QLatin1String("error"),
                                      QJsonObject{{QLatin1String("type"), type},
                                                  {QLatin1String("message"), message}}}})
        .toJson(QJsonDocument::Compact);
}

// A whole answer saying text, as the service ends one.
QVector<QByteArray> textAnswer(const QString& text,
                               const QString& stopReason = QStringLiteral("end_turn"))
{
    return {messageStart(),           textStart(0), textDelta(0, text), blockStop(0),
            messageDelta(stopReason), messageStop()};
}

ModelConfig profileFor(const QString& baseUrl, bool stream = true)
{
    ModelConfig profile;
    profile.provider = anthropicProviderId();
    profile.baseUrl = baseUrl;
    profile.model = QStringLiteral("claude-loopback");
    profile.apiKey = Key;
    profile.stream = stream;
    return profile;
}

QVector<ChatMessage> question(const QString& text = QStringLiteral("你好"))
{
    QVector<ChatMessage> messages;
    addUserMessage(messages, text);
    return messages;
}

ToolSpec lookupSpec()
{
    ToolSpec offered;
    offered.name = QStringLiteral("lookup");
    offered.description = QStringLiteral("Looks a device up.");
    offered.parameters = QJsonObject{{QLatin1String("type"), QStringLiteral("object")}};
    return offered;
}

} // namespace

class TestAnthropicModel : public QObject
{
    Q_OBJECT

private slots:
    void requestGoesToMessagesWithItsHeaders();
    void pingAndUnknownEventsMidStreamAreIgnored();
    void errorEventAfterTextFailsKeepingTheText();
    void thinkingWithSignatureDeltasIsKeptAsProviderBlocks();
    void twoToolUseBlocksWithInputSplitAtEveryByte();
    void toolUseWithoutInputDeltaHasEmptyArguments();
    void retryableStatusesAreRetried_data();
    void retryableStatusesAreRetried();
    void overloadedEventBeforeAnyDeltaIsRetried();
    void streamWithoutMessageStopFails();
    void refusalEndsAsContentFilter();
    void plainAnswerGivesTheSameResult();
    void errorBodyIsReportedWithoutTheKey();
    void redirectToTheSameHostIsFollowed();
    void destroyingTheModelFailsRunningReplies();
    void missingThinkingBlockIsRefused();
    void thinkingRoundTripThroughAnExecutorTurnWithTools();
};

void TestAnthropicModel::requestGoesToMessagesWithItsHeaders()
{
    LoopbackChatServer server;
    QVERIFY(server.isListening());
    server.enqueue(ScriptedAnswer::events(textAnswer(QStringLiteral("好"))));
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl()));
    QVector<ChatMessage> messages;
    addSystemMessage(messages, QStringLiteral("Be brief."));
    addUserMessage(messages, QStringLiteral("你好"));
    ReplyWatch watch(model.chat(messages, {lookupSpec()}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finishedText(), QStringLiteral("好"));
    const RecordedRequest request = server.requests().value(0);
    QCOMPARE(request.target, QByteArray("/v1/messages"));
    QCOMPARE(request.header("x-api-key"), Key.toUtf8());
    QCOMPARE(request.header("anthropic-version"), QByteArray("2023-06-01"));
    QVERIFY(!request.hasHeader("authorization"));
    const QJsonObject body = request.json();
    QCOMPARE(body.value(QLatin1String("system")).toString(), QStringLiteral("Be brief."));
    QVERIFY(body.value(QLatin1String("max_tokens")).toInt() > 0);
    // Tools do not turn the stream off: the Messages stream carries tool calls.
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), true);
    QCOMPARE(body.value(QLatin1String("tools")).toArray().size(), 1);
    QCOMPARE(watch.reply->finishReason(), QStringLiteral("stop"));
    QCOMPARE(watch.reply->usage().value(QLatin1String("input_tokens")).toInt(), 10);
    QCOMPARE(watch.reply->usage().value(QLatin1String("completion_tokens")).toInt(), 5);
}

void TestAnthropicModel::pingAndUnknownEventsMidStreamAreIgnored()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::events(
        {messageStart(), ping(), textStart(0), textDelta(0, QStringLiteral("你")), ping(),
         sse("future_event", {{QLatin1String("type"), QStringLiteral("future_event")}}),
         blockStart(1, {{QLatin1String("type"), QStringLiteral("future_block")}}),
         delta(1, QStringLiteral("future_delta"), QStringLiteral("x"), QStringLiteral("y")),
         blockStop(1), textDelta(0, QStringLiteral("好")), blockStop(0),
         messageDelta(QStringLiteral("end_turn")), ping(), messageStop()}));
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl()));
    ReplyWatch watch(model.chat(question(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.deltas(), (QStringList{QStringLiteral("你"), QStringLiteral("好")}));
    QCOMPARE(watch.finishedText(), QStringLiteral("你好"));
}

void TestAnthropicModel::errorEventAfterTextFailsKeepingTheText()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::events(
        {messageStart(), textStart(0), textDelta(0, QStringLiteral("半句")),
         errorEvent(QStringLiteral("overloaded_error"), QStringLiteral("Overloaded"))}));
    AnthropicModel model;
    ModelConfig profile = profileFor(server.baseUrl());
    profile.maxRetries = 3;
    model.setConfig(profile);
    ReplyWatch watch(model.chat(question(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QVERIFY2(watch.failure().contains(QStringLiteral("Overloaded")), qPrintable(watch.failure()));
    QCOMPARE(watch.reply->text(), QStringLiteral("半句"));
    // Part of the answer was out: another attempt would repeat it.
    QCOMPARE(server.requests().size(), 1);
}

void TestAnthropicModel::thinkingWithSignatureDeltasIsKeptAsProviderBlocks()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::events(
        {messageStart(),
         blockStart(0, {{QLatin1String("type"), QStringLiteral("thinking")},
                        {QLatin1String("thinking"), QString()}}),
         delta(0, QStringLiteral("thinking_delta"), QStringLiteral("thinking"),
               QStringLiteral("先想")),
         delta(0, QStringLiteral("thinking_delta"), QStringLiteral("thinking"),
               QStringLiteral("一下")),
         delta(0, QStringLiteral("signature_delta"), QStringLiteral("signature"),
               QStringLiteral("EqQB")),
         delta(0, QStringLiteral("signature_delta"), QStringLiteral("signature"),
               QStringLiteral("kw==")),
         blockStop(0),
         blockStart(1, {{QLatin1String("type"), QStringLiteral("redacted_thinking")},
                        {QLatin1String("data"), QStringLiteral("opaque")}}),
         blockStop(1), textStart(2), textDelta(2, QStringLiteral("答")), blockStop(2),
         messageDelta(QStringLiteral("end_turn")), messageStop()}));
    AnthropicModel model;
    ModelConfig profile = profileFor(server.baseUrl());
    profile.thinkingBudget = 500;
    model.setConfig(profile);
    auto* reply = model.chat(question(), {});
    QSignalSpy reasoning(reply, &ChatReply::reasoningDelta);
    ReplyWatch watch(reply);
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finishedText(), QStringLiteral("答"));
    QCOMPARE(reasoning.count(), 2);
    QCOMPARE(reply->reasoning(), QStringLiteral("先想一下"));
    const QJsonArray blocks = reply->providerBlocks();
    QCOMPARE(blocks.size(), 2);
    QCOMPARE(blocks.at(0).toObject().value(QLatin1String("signature")).toString(),
             QStringLiteral("EqQBkw=="));
    QCOMPARE(blocks.at(0).toObject().value(QLatin1String("thinking")).toString(),
             QStringLiteral("先想一下"));
    QCOMPARE(blocks.at(1).toObject().value(QLatin1String("data")).toString(),
             QStringLiteral("opaque"));
    const QJsonObject body = server.requests().value(0).json();
    // Below the service's minimum the budget is raised, and max_tokens keeps room beside it.
    QCOMPARE(body.value(QLatin1String("thinking"))
                 .toObject()
                 .value(QLatin1String("budget_tokens"))
                 .toInt(),
             1024);
    QVERIFY(!body.contains(QLatin1String("temperature")));
}

void TestAnthropicModel::twoToolUseBlocksWithInputSplitAtEveryByte()
{
    const QByteArray first = R"({"device":"泵-1","limit":3})";
    const QByteArray second = R"({"q":"a\"b"})";
    QVector<QByteArray> events{messageStart(), textStart(0), textDelta(0, QStringLiteral("查一下")),
                               blockStop(0)};
    const auto addCall = [&events](int index, const QString& id, const QByteArray& input) {
        events.append(blockStart(index, {{QLatin1String("type"), QStringLiteral("tool_use")},
                                         {QLatin1String("id"), id},
                                         {QLatin1String("name"), QStringLiteral("lookup")},
                                         {QLatin1String("input"), QJsonObject()}}));
        // Every byte its own delta; a multibyte character is cut as well, so the pieces go
        // as Latin-1 escapes of the UTF-8 bytes only where they are whole characters.
        const QString text = QString::fromUtf8(input);
        for (const QChar c : text)
            events.append(delta(index, QStringLiteral("input_json_delta"),
                                QStringLiteral("partial_json"), QString(c)));
        events.append(blockStop(index));
    };
    addCall(1, QStringLiteral("toolu_1"), first);
    addCall(2, QStringLiteral("toolu_2"), second);
    events.append(messageDelta(QStringLiteral("tool_use")));
    events.append(messageStop());
    // The stream itself is also cut at every byte.
    const QByteArray whole = [&events] {
        QByteArray all;
        for (const QByteArray& e : events)
            all += e;
        return all;
    }();
    ScriptedAnswer answer = ScriptedAnswer::events({});
    answer.pieces.clear();
    for (int i = 0; i < whole.size(); ++i)
        answer.withPiece(whole.mid(i, 1));

    LoopbackChatServer server;
    server.enqueue(answer);
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl()));
    ReplyWatch watch(model.chat(question(), {lookupSpec()}));
    QVERIFY(watch.waitForEnd(20000));
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), QStringLiteral("查一下"));
    QCOMPARE(watch.reply->finishReason(), QStringLiteral("tool_calls"));
    const QVector<ToolCall> calls = watch.reply->toolCalls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0).id, QStringLiteral("toolu_1"));
    QCOMPARE(calls.at(0).arguments.value(QLatin1String("device")).toString(),
             QStringLiteral("泵-1"));
    QCOMPARE(calls.at(0).arguments.value(QLatin1String("limit")).toInt(), 3);
    QCOMPARE(calls.at(1).id, QStringLiteral("toolu_2"));
    QCOMPARE(calls.at(1).arguments.value(QLatin1String("q")).toString(), QStringLiteral("a\"b"));
    QCOMPARE(watch.reply->responseContent(), QStringLiteral("查一下"));
}

void TestAnthropicModel::toolUseWithoutInputDeltaHasEmptyArguments()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::events(
        {messageStart(),
         blockStart(0, {{QLatin1String("type"), QStringLiteral("tool_use")},
                        {QLatin1String("id"), QStringLiteral("toolu_9")},
                        {QLatin1String("name"), QStringLiteral("lookup")},
                        {QLatin1String("input"), QJsonObject()}}),
         blockStop(0), messageDelta(QStringLiteral("tool_use")), messageStop()}));
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl()));
    ReplyWatch watch(model.chat(question(), {lookupSpec()}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.reply->toolCalls().size(), 1);
    QCOMPARE(watch.reply->toolCalls().at(0).name, QStringLiteral("lookup"));
    QCOMPARE(watch.reply->toolCalls().at(0).arguments, QJsonObject());
    QCOMPARE(watch.reply->toolCalls().at(0).argumentsText, QStringLiteral("{}"));
}

void TestAnthropicModel::retryableStatusesAreRetried_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("retried");
    QTest::newRow("429 rate limited") << 429 << true;
    QTest::newRow("500 api error") << 500 << true;
    QTest::newRow("529 overloaded") << 529 << true;
    // Not in this service's set, unlike the chat-completions one.
    QTest::newRow("409 conflict") << 409 << false;
    QTest::newRow("400 invalid request") << 400 << false;
}

void TestAnthropicModel::retryableStatusesAreRetried()
{
    QFETCH(int, status);
    QFETCH(bool, retried);
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(
                       status, "Refused",
                       errorBody(QStringLiteral("overloaded_error"), QStringLiteral("Overloaded")))
                       .withHeader("retry-after", "0"));
    server.enqueue(ScriptedAnswer::events(textAnswer(QStringLiteral("好了"))));
    AnthropicModel model;
    ModelConfig profile = profileFor(server.baseUrl());
    profile.maxRetries = 2;
    model.setConfig(profile);
    ReplyWatch watch(model.chat(question(), {}));
    QVERIFY(watch.waitForEnd());
    if (retried) {
        QCOMPARE(watch.failure(), QString());
        QCOMPARE(watch.finishedText(), QStringLiteral("好了"));
        QCOMPARE(server.requests().size(), 2);
    } else {
        QVERIFY(watch.failure().contains(QString::number(status)));
        QVERIFY2(watch.failure().contains(QStringLiteral("Overloaded")),
                 qPrintable(watch.failure()));
        QCOMPARE(server.requests().size(), 1);
    }
}

void TestAnthropicModel::overloadedEventBeforeAnyDeltaIsRetried()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::events(
        {messageStart(), ping(),
         errorEvent(QStringLiteral("overloaded_error"), QStringLiteral("Overloaded"))}));
    server.enqueue(ScriptedAnswer::events(textAnswer(QStringLiteral("第二次"))));
    AnthropicModel model;
    ModelConfig profile = profileFor(server.baseUrl());
    profile.maxRetries = 1;
    model.setConfig(profile);
    ReplyWatch watch(model.chat(question(), {}));
    QVERIFY(watch.waitForEnd(10000));
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), QStringLiteral("第二次"));
    QCOMPARE(server.requests().size(), 2);

    // Without retries left the event is the failure, under this service's heading.
    server.enqueue(
        ScriptedAnswer::events({messageStart(), errorEvent(QStringLiteral("overloaded_error"),
                                                           QStringLiteral("Overloaded"))}));
    profile.maxRetries = 0;
    model.setConfig(profile);
    ReplyWatch second(model.chat(question(), {}));
    QVERIFY(second.waitForEnd());
    QVERIFY2(second.failure().contains(QStringLiteral("Overloaded")), qPrintable(second.failure()));
}

void TestAnthropicModel::streamWithoutMessageStopFails()
{
    LoopbackChatServer server;
    // Chunked framing ends the body cleanly, yet the message never said it was done.
    server.enqueue(ScriptedAnswer::events(
        {messageStart(), textStart(0), textDelta(0, QStringLiteral("一半")), blockStop(0)}));
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl()));
    ReplyWatch watch(model.chat(question(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QVERIFY(!watch.failure().isEmpty());
    QCOMPARE(watch.reply->text(), QStringLiteral("一半"));
}

void TestAnthropicModel::refusalEndsAsContentFilter()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::events(
        {messageStart(), messageDelta(QStringLiteral("refusal"), 0), messageStop()}));
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl()));
    ReplyWatch watch(model.chat(question(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), QString());
    QCOMPARE(watch.reply->finishReason(), QStringLiteral("content_filter"));
}

void TestAnthropicModel::plainAnswerGivesTheSameResult()
{
    const QJsonObject message{
        {QLatin1String("id"), QStringLiteral("msg_2")},
        {QLatin1String("type"), QStringLiteral("message")},
        {QLatin1String("role"), QStringLiteral("assistant")},
        {QLatin1String("content"),
         QJsonArray{QJsonObject{{QLatin1String("type"), QStringLiteral("thinking")},
                                {QLatin1String("thinking"), QStringLiteral("想")},
                                {QLatin1String("signature"), QStringLiteral("sig")}},
                    QJsonObject{{QLatin1String("type"), QStringLiteral("text")},
                                {QLatin1String("text"), QStringLiteral("查")}},
                    QJsonObject{{QLatin1String("type"), QStringLiteral("tool_use")},
                                {QLatin1String("id"), QStringLiteral("toolu_3")},
                                {QLatin1String("name"), QStringLiteral("lookup")},
                                {QLatin1String("input"),
                                 QJsonObject{{QLatin1String("device"), QStringLiteral("p1")}}}}}},
        {QLatin1String("stop_reason"), QStringLiteral("tool_use")},
        {QLatin1String("usage"), QJsonObject{{QLatin1String("input_tokens"), 7},
                                             {QLatin1String("cache_read_input_tokens"), 3},
                                             {QLatin1String("output_tokens"), 2}}}};
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(message));
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl(), false));
    auto* reply = model.chat(question(), {lookupSpec()});
    QSignalSpy reasoning(reply, &ChatReply::reasoningDelta);
    ReplyWatch watch(reply);
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(server.requests().value(0).json().value(QLatin1String("stream")).toBool(true), false);
    QCOMPARE(watch.finishedText(), QStringLiteral("查"));
    QCOMPARE(reply->reasoning(), QStringLiteral("想"));
    QCOMPARE(reply->finishReason(), QStringLiteral("tool_calls"));
    QCOMPARE(reply->toolCalls().size(), 1);
    QCOMPARE(reply->toolCalls().at(0).arguments.value(QLatin1String("device")).toString(),
             QStringLiteral("p1"));
    QCOMPARE(reply->providerBlocks().size(), 1);
    QCOMPARE(reply->usage().value(QLatin1String("prompt_tokens")).toInt(), 10);
    QCOMPARE(reply->usage().value(QLatin1String("cache_read_input_tokens")).toInt(), 3);
    QCOMPARE(reply->usage().value(QLatin1String("total_tokens")).toInt(), 12);
    // The reply's response stays a chat-completion object, as for every other model.
    QCOMPARE(reply->responseContent(), QStringLiteral("查"));
}

void TestAnthropicModel::errorBodyIsReportedWithoutTheKey()
{
    LoopbackChatServer server;
    server.enqueue(
        ScriptedAnswer::text(401, "Unauthorized",
                             errorBody(QStringLiteral("authentication_error"),
                                       QStringLiteral("invalid x-api-key: %1").arg(Key))));
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl()));
    ReplyWatch watch(model.chat(question(), {}));
    QVERIFY(watch.waitForEnd());
    QVERIFY(watch.failure().contains(QStringLiteral("401")));
    QVERIFY2(watch.failure().contains(QStringLiteral("invalid x-api-key")),
             qPrintable(watch.failure()));
    QVERIFY(!watch.failure().contains(Key));
    QVERIFY(!watch.failure().contains(Key.left(12)));
}

void TestAnthropicModel::redirectToTheSameHostIsFollowed()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::redirect(
        307, "Temporary Redirect", server.baseUrl(QStringLiteral("/moved/v1/messages")).toUtf8()));
    server.enqueue(ScriptedAnswer::events(textAnswer(QStringLiteral("到了"))));
    AnthropicModel model;
    model.setConfig(profileFor(server.baseUrl()));
    ReplyWatch watch(model.chat(question(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finishedText(), QStringLiteral("到了"));
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().at(1).target, QByteArray("/moved/v1/messages"));
    QCOMPARE(server.requests().at(1).header("x-api-key"), Key.toUtf8());

    // Another host never gets the key.
    server.enqueue(ScriptedAnswer::redirect(307, "Temporary Redirect",
                                            "http://localhost.invalid/v1/messages"));
    ReplyWatch elsewhere(model.chat(question(), {}));
    QVERIFY(elsewhere.waitForEnd());
    QVERIFY2(elsewhere.failure().contains(QStringLiteral("Redirect not followed")),
             qPrintable(elsewhere.failure()));
    QCOMPARE(server.requests().size(), 3);
}

void TestAnthropicModel::destroyingTheModelFailsRunningReplies()
{
    LoopbackChatServer server;
    ScriptedAnswer hanging = ScriptedAnswer::events({messageStart()});
    hanging.holdOpen = true;
    server.enqueue(hanging);
    auto* model = new AnthropicModel;
    model->setConfig(profileFor(server.baseUrl()));
    QObject owner;
    ReplyWatch watch(model->chat(question(), {}, &owner));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    delete model;
    QCOMPARE(watch.failure(), QStringLiteral("Chat model was destroyed."));
}

// The service refuses a turn whose tool calls come back without the thinking that led to
// them; the report says why.
void TestAnthropicModel::missingThinkingBlockIsRefused()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(
        400, "Bad Request",
        errorBody(QStringLiteral("invalid_request_error"),
                  QStringLiteral("messages.1.content.0.type: Expected `thinking` or "
                                 "`redacted_thinking`, but found `tool_use`."))));
    AnthropicModel model;
    ModelConfig profile = profileFor(server.baseUrl());
    profile.thinkingBudget = 2048;
    profile.maxRetries = 2;
    model.setConfig(profile);
    QVector<ChatMessage> messages = question();
    addAssistantMessage(
        messages, QString(),
        toolCallsToJson({ToolCall{QStringLiteral("toolu_1"), QStringLiteral("lookup"),
                                  QJsonObject(), QStringLiteral("{}")}}));
    addToolMessage(messages, QStringLiteral("toolu_1"), QStringLiteral("lookup"),
                   QStringLiteral("ok"));
    ReplyWatch watch(model.chat(messages, {lookupSpec()}));
    QVERIFY(watch.waitForEnd());
    QVERIFY2(watch.failure().contains(QStringLiteral("Expected `thinking`")),
             qPrintable(watch.failure()));
    QCOMPARE(server.requests().size(), 1);
}

void TestAnthropicModel::thinkingRoundTripThroughAnExecutorTurnWithTools()
{
    const QString signature = QStringLiteral("c2lnbmVkLXRoaW5raW5n");
    LoopbackChatServer server;
    // As the service does: the assistant turn with tool_use must start with the thinking
    // block exactly as it was sent.
    server.setResponder([signature](const RecordedRequest& request, ScriptedAnswer& answer) {
        const QJsonArray messages = request.json().value(QLatin1String("messages")).toArray();
        for (const QJsonValue& value : messages) {
            const QJsonObject message = value.toObject();
            if (message.value(QLatin1String("role")).toString() != QLatin1String("assistant"))
                continue;
            const QJsonArray content = message.value(QLatin1String("content")).toArray();
            const QJsonObject first = content.first().toObject();
            if (first.value(QLatin1String("type")).toString() != QLatin1String("thinking") ||
                first.value(QLatin1String("signature")).toString() != signature ||
                first.value(QLatin1String("thinking")).toString() != QStringLiteral("要查两台泵")) {
                answer = ScriptedAnswer::text(
                    400, "Bad Request",
                    errorBody(QStringLiteral("invalid_request_error"),
                              QStringLiteral("Expected `thinking` or `redacted_thinking`.")));
                return true;
            }
        }
        return false;
    });
    const auto toolUse = [](int index, const QString& id, const QString& name) {
        return blockStart(index, {{QLatin1String("type"), QStringLiteral("tool_use")},
                                  {QLatin1String("id"), id},
                                  {QLatin1String("name"), name},
                                  {QLatin1String("input"), QJsonObject()}});
    };
    server.enqueue(ScriptedAnswer::events(
        {messageStart(),
         blockStart(0, {{QLatin1String("type"), QStringLiteral("thinking")},
                        {QLatin1String("thinking"), QString()}}),
         delta(0, QStringLiteral("thinking_delta"), QStringLiteral("thinking"),
               QStringLiteral("要查")),
         delta(0, QStringLiteral("thinking_delta"), QStringLiteral("thinking"),
               QStringLiteral("两台泵")),
         delta(0, QStringLiteral("signature_delta"), QStringLiteral("signature"), signature),
         blockStop(0), toolUse(1, QStringLiteral("toolu_a"), QStringLiteral("lookup")),
         delta(1, QStringLiteral("input_json_delta"), QStringLiteral("partial_json"),
               QStringLiteral(R"({"device":"p1"})")),
         blockStop(1), toolUse(2, QStringLiteral("toolu_b"), QStringLiteral("broken")),
         blockStop(2), messageDelta(QStringLiteral("tool_use")), messageStop()}));
    server.enqueue(ScriptedAnswer::events(textAnswer(QStringLiteral("p1 正常"))));

    AnthropicModel model;
    ModelConfig profile = profileFor(server.baseUrl());
    profile.thinkingBudget = 2048;
    model.setConfig(profile);
    ToolRegistry registry;
    QVERIFY(registry.registerTool(
        new FunctionTool(QStringLiteral("lookup"), QStringLiteral("t"), QJsonObject(),
                         ToolPermission::ReadOnly, [](const QJsonObject& arguments) {
                             ToolResult result;
                             result.success = true;
                             result.content = arguments.value(QLatin1String("device")).toString() +
                                              QStringLiteral(" ok");
                             return result;
                         })));
    QVERIFY(registry.registerTool(
        new FunctionTool(QStringLiteral("broken"), QStringLiteral("t"), QJsonObject(),
                         ToolPermission::ReadOnly, [](const QJsonObject&) {
                             ToolResult result;
                             result.error = QStringLiteral("sensor offline");
                             return result;
                         })));
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setToolRegistry(&registry);
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);
    executor.run(QStringLiteral("泵怎么样？"));
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(finished.first().value(0).toString(), QStringLiteral("p1 正常"));
    QCOMPARE(server.requests().size(), 2);

    const QJsonArray sent =
        server.requests().at(1).json().value(QLatin1String("messages")).toArray();
    QCOMPARE(sent.size(), 3);
    const QJsonArray assistant = sent.at(1).toObject().value(QLatin1String("content")).toArray();
    QCOMPARE(assistant.size(), 3);
    QCOMPARE(assistant.at(1).toObject().value(QLatin1String("type")).toString(),
             QStringLiteral("tool_use"));
    QCOMPARE(assistant.at(1)
                 .toObject()
                 .value(QLatin1String("input"))
                 .toObject()
                 .value(QLatin1String("device"))
                 .toString(),
             QStringLiteral("p1"));
    // Both results go back in one user message; the failed one says so.
    const QJsonObject results = sent.at(2).toObject();
    QCOMPARE(results.value(QLatin1String("role")).toString(), QStringLiteral("user"));
    const QJsonArray blocks = results.value(QLatin1String("content")).toArray();
    QCOMPARE(blocks.size(), 2);
    QCOMPARE(blocks.at(0).toObject().value(QLatin1String("tool_use_id")).toString(),
             QStringLiteral("toolu_a"));
    QVERIFY(!blocks.at(0).toObject().contains(QLatin1String("is_error")));
    QCOMPARE(blocks.at(1).toObject().value(QLatin1String("tool_use_id")).toString(),
             QStringLiteral("toolu_b"));
    QCOMPARE(blocks.at(1).toObject().value(QLatin1String("is_error")).toBool(), true);
}

QTEST_GUILESS_MAIN(TestAnthropicModel)
#include "tst_anthropicmodel.moc"
