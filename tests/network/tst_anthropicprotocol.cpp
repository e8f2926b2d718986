#include "network/AnthropicProtocol_p.h"

#include <QJsonDocument>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace HalvernQtLib::QtAgent::AnthropicProtocol;

namespace {

// Any JSON value written as text, objects compared whatever their key order.
QJsonValue parsed(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + json + "]", &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad JSON in a test: %s", json.constData());
    return document.array().at(0);
}

QByteArray compact(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray quoted(const QString& text)
{
    return compact(QJsonValue(text));
}

QByteArray sseEvent(const QByteArray& name, const QByteArray& data)
{
    return "event: " + name + "\ndata: " + data + "\n\n";
}

QByteArray messageStart(const QByteArray& usage = R"({"input_tokens":10,"output_tokens":1})")
{
    return sseEvent("message_start",
                    R"({"type":"message_start","message":{"id":"msg_1","type":"message",)"
                    R"("role":"assistant","model":"claude-test","content":[],"stop_reason":null,)"
                    R"("stop_sequence":null,"usage":)" +
                        usage + "}}");
}

QByteArray blockStart(int index, const QByteArray& block)
{
    return sseEvent("content_block_start", R"({"type":"content_block_start","index":)" +
                                               QByteArray::number(index) + R"(,"content_block":)" +
                                               block + "}");
}

QByteArray delta(int index, const QByteArray& delta)
{
    return sseEvent("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                               QByteArray::number(index) + R"(,"delta":)" + delta +
                                               "}");
}

QByteArray textDelta(int index, const QString& text)
{
    return delta(index, R"({"type":"text_delta","text":)" + quoted(text) + "}");
}

// One delta per character of the input, the way the service may cut it.
QByteArray inputDeltas(int index, const QString& input)
{
    QByteArray deltas;
    for (const QChar character : input)
        deltas += delta(index, R"({"type":"input_json_delta","partial_json":)" +
                                   quoted(QString(character)) + "}");
    return deltas;
}

QByteArray blockStop(int index)
{
    return sseEvent("content_block_stop",
                    R"({"type":"content_block_stop","index":)" + QByteArray::number(index) + "}");
}

QByteArray messageDelta(const QByteArray& stopReason,
                        const QByteArray& usage = R"({"output_tokens":20})")
{
    return sseEvent("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" +
                                         stopReason + R"(","stop_sequence":null},"usage":)" +
                                         usage + "}");
}

QByteArray messageStop()
{
    return sseEvent("message_stop", R"({"type":"message_stop"})");
}

QByteArray ping()
{
    return sseEvent("ping", R"({"type": "ping"})");
}

QByteArray textBlock(int index, const QStringList& pieces)
{
    QByteArray block = blockStart(index, R"({"type":"text","text":""})");
    for (const QString& piece : pieces)
        block += textDelta(index, piece);
    return block + blockStop(index);
}

// Text pieces as they are, reasoning pieces marked with a leading "~".
QStringList described(const QVector<StreamReader::Piece>& pieces)
{
    QStringList texts;
    for (const StreamReader::Piece& piece : pieces)
        texts.append(piece.kind == StreamReader::Piece::Kind::Reasoning
                         ? QStringLiteral("~") + piece.text
                         : piece.text);
    return texts;
}

QByteArray callsJson(const QVector<ToolCall>& calls)
{
    QJsonArray array;
    for (const ToolCall& call : calls)
        array.append(QJsonObject{{QLatin1String("id"), call.id},
                                 {QLatin1String("name"), call.name},
                                 {QLatin1String("argumentsText"), call.argumentsText},
                                 {QLatin1String("arguments"), call.arguments}});
    return compact(array);
}

// Everything a reader made of a stream, in one text, so two ways of feeding compare at once.
QString outcome(const StreamReader& reader, const QStringList& pieces)
{
    return QStringList{pieces.join(QLatin1Char('|')),
                       QString::number(int(reader.state())),
                       reader.stopReason(),
                       reader.finishReason(),
                       QString::fromUtf8(callsJson(reader.toolCalls())),
                       QString::fromUtf8(compact(reader.providerBlocks())),
                       reader.reasoning(),
                       QString::fromUtf8(compact(reader.usage())),
                       reader.error().type,
                       reader.error().message,
                       QString::number(reader.errorIsRetryable()),
                       QString::number(reader.sawDelta())}
        .join(QLatin1Char('\n'));
}

QString readInPieces(const QByteArray& stream, const QVector<int>& cuts)
{
    StreamReader reader;
    QStringList pieces;
    int from = 0;
    for (int cut : cuts) {
        pieces += described(reader.feed(stream.mid(from, cut - from)));
        from = cut;
    }
    pieces += described(reader.feed(stream.mid(from)));
    pieces += described(reader.finish());
    return outcome(reader, pieces);
}

ChatMessage chatMessage(const QString& role, const QString& content)
{
    ChatMessage message;
    message.role = role;
    message.content = content;
    return message;
}

ChatMessage toolResult(const QString& id, const QString& content, bool error = false)
{
    ChatMessage message = chatMessage(QStringLiteral("tool"), content);
    message.toolCallId = id;
    message.name = QStringLiteral("lookup");
    message.toolError = error;
    return message;
}

ChatMessage assistantCalling(const QString& content, const QJsonArray& calls,
                             const QByteArray& providerBlocks = "[]")
{
    ChatMessage message = chatMessage(QStringLiteral("assistant"), content);
    message.toolCalls = calls;
    message.providerBlocks = parsed(providerBlocks).toArray();
    return message;
}

QJsonObject chatCall(const QString& id, const QString& arguments)
{
    return QJsonObject{
        {QLatin1String("id"), id},
        {QLatin1String("type"), QStringLiteral("function")},
        {QLatin1String("function"), QJsonObject{{QLatin1String("name"), QStringLiteral("lookup")},
                                                {QLatin1String("arguments"), arguments}}}};
}

ToolSpec tool(const QString& name, const QByteArray& parameters, const QString& description)
{
    ToolSpec offered;
    offered.name = name;
    offered.description = description;
    offered.parameters = parsed(parameters).toObject();
    return offered;
}

const QByteArray Thinking = R"({"type":"thinking","thinking":"先查设备","signature":"EqQBsig"})";
const QByteArray Redacted = R"({"type":"redacted_thinking","data":"EmwKAhgB"})";

} // namespace

class tst_AnthropicProtocol : public QObject
{
    Q_OBJECT

private slots:
    void requestUrlHasOneVersionSegment_data();
    void requestUrlHasOneVersionSegment();
    void headersCarryKeyVersionAndType();
    void messagesAlternateWithSystemOnTop_data();
    void messagesAlternateWithSystemOnTop();
    void bodyFollowsTheProfile_data();
    void bodyFollowsTheProfile();
    void streamReadsTheSameInEverySplit_data();
    void streamReadsTheSameInEverySplit();
    void deltaFormsReadAsTheParserReadsThem_data();
    void deltaFormsReadAsTheParserReadsThem();
    void streamStopsGrowingAtTheLimit_data();
    void streamStopsGrowingAtTheLimit();
    void streamedThinkingGoesBackAsReceived();
    void stopReasonsMap_data();
    void stopReasonsMap();
    void plainMessageReadsLikeAStream_data();
    void plainMessageReadsLikeAStream();
    void errorBodies_data();
    void errorBodies();
    void retryableStatuses_data();
    void retryableStatuses();
    void failureReportNamesTheServiceAndHidesTheKey();
};

void tst_AnthropicProtocol::requestUrlHasOneVersionSegment_data()
{
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("url");

    const QString messages = QStringLiteral("https://api.anthropic.com/v1/messages");
    QTest::newRow("service root") << QStringLiteral("https://api.anthropic.com") << messages;
    QTest::newRow("trailing slashes")
        << QStringLiteral(" https://api.anthropic.com// ") << messages;
    QTest::newRow("ends in v1") << QStringLiteral("https://api.anthropic.com/v1") << messages;
    QTest::newRow("ends in v1 and a slash")
        << QStringLiteral("https://api.anthropic.com/v1/") << messages;
    QTest::newRow("proxy path") << QStringLiteral("http://127.0.0.1:8080/anthropic")
                                << QStringLiteral("http://127.0.0.1:8080/anthropic/v1/messages");
    QTest::newRow("v1 only as a prefix") << QStringLiteral("http://127.0.0.1:8080/v10")
                                         << QStringLiteral("http://127.0.0.1:8080/v10/v1/messages");
}

void tst_AnthropicProtocol::requestUrlHasOneVersionSegment()
{
    QFETCH(QString, baseUrl);
    QFETCH(QString, url);

    QCOMPARE(requestUrl(baseUrl), QUrl(url));
}

void tst_AnthropicProtocol::headersCarryKeyVersionAndType()
{
    using Headers = QVector<QPair<QByteArray, QByteArray>>;
    const Headers common{qMakePair(QByteArray("anthropic-version"), QByteArray("2023-06-01")),
                         qMakePair(QByteArray("content-type"), QByteArray("application/json"))};
    const Headers keyed{qMakePair(QByteArray("x-api-key"), QByteArray("sk-ant-test"))};
    QVERIFY(requestHeaders(QStringLiteral("sk-ant-test")) == keyed + common);
    QVERIFY(requestHeaders(QString()) == common);
}

void tst_AnthropicProtocol::messagesAlternateWithSystemOnTop_data()
{
    QTest::addColumn<QVector<ChatMessage>>("messages");
    QTest::addColumn<QByteArray>("system"); // JSON; null when there is none
    QTest::addColumn<QByteArray>("turns");

    const QString system = QStringLiteral("system");
    const QString user = QStringLiteral("user");
    const QString assistant = QStringLiteral("assistant");

    QTest::newRow("system messages joined wherever they stand")
        << QVector<ChatMessage>{chatMessage(system, QStringLiteral("Be brief.")),
                                chatMessage(user, QStringLiteral("hi")),
                                chatMessage(system, QString()),
                                chatMessage(system, QStringLiteral("Use tools."))}
        << QByteArray(R"("Be brief.\n\nUse tools.")")
        << QByteArray(R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
    QTest::newRow("no system")
        << QVector<ChatMessage>{chatMessage(user, QStringLiteral("hi"))} << QByteArray("null")
        << QByteArray(R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
    QTest::newRow("one role in a row is one message, empty texts dropped")
        << QVector<ChatMessage>{chatMessage(user, QStringLiteral("a")),
                                chatMessage(user, QString()),
                                chatMessage(system, QStringLiteral("s")),
                                chatMessage(user, QStringLiteral("b")),
                                chatMessage(assistant, QStringLiteral("c")),
                                chatMessage(assistant, QStringLiteral("d")),
                                chatMessage(assistant, QString()),
                                chatMessage(user, QStringLiteral("e"))}
        << QByteArray(R"("s")")
        << QByteArray(R"([{"role":"user","content":[{"type":"text","text":"a"},)"
                      R"({"type":"text","text":"b"}]},)"
                      R"({"role":"assistant","content":[{"type":"text","text":"c"},)"
                      R"({"type":"text","text":"d"}]},)"
                      R"({"role":"user","content":[{"type":"text","text":"e"}]}])");
    QTest::newRow("other roles are the user's")
        << QVector<ChatMessage>{chatMessage(QStringLiteral("developer"), QStringLiteral("a")),
                                chatMessage(user, QStringLiteral("b"))}
        << QByteArray("null")
        << QByteArray(R"([{"role":"user","content":[{"type":"text","text":"a"},)"
                      R"({"type":"text","text":"b"}]}])");
    QTest::newRow("tool calls, arguments that are no object sent as {}")
        << QVector<ChatMessage>{chatMessage(user, QStringLiteral("go")),
                                assistantCalling(
                                    QString(),
                                    {chatCall(QStringLiteral("toolu_1"),
                                              QStringLiteral(R"({"device":"灯"})")),
                                     chatCall(QStringLiteral("toolu_2"),
                                              QStringLiteral("not json")),
                                     chatCall(QStringLiteral("toolu_3"), QString()),
                                     chatCall(QStringLiteral("toolu_4"), QStringLiteral("[1]"))})}
        << QByteArray("null")
        << QByteArray(
               R"([{"role":"user","content":[{"type":"text","text":"go"}]},)"
               R"({"role":"assistant","content":[)"
               R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{"device":"灯"}},)"
               R"({"type":"tool_use","id":"toolu_2","name":"lookup","input":{}},)"
               R"({"type":"tool_use","id":"toolu_3","name":"lookup","input":{}},)"
               R"({"type":"tool_use","id":"toolu_4","name":"lookup","input":{}}]}])");
    QTest::newRow("a run of results is one user message, a failed one marked")
        << QVector<ChatMessage>{assistantCalling(
                                    QStringLiteral("Checking."),
                                    {chatCall(QStringLiteral("toolu_1"), QStringLiteral("{}")),
                                     chatCall(QStringLiteral("toolu_2"), QStringLiteral("{}"))}),
                                toolResult(QStringLiteral("toolu_1"), QStringLiteral("on")),
                                toolResult(QStringLiteral("toolu_2"),
                                           QStringLiteral("device offline"), true),
                                chatMessage(user, QStringLiteral("and now?"))}
        << QByteArray("null")
        << QByteArray(R"([{"role":"assistant","content":[{"type":"text","text":"Checking."},)"
                      R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{}},)"
                      R"({"type":"tool_use","id":"toolu_2","name":"lookup","input":{}}]},)"
                      R"({"role":"user","content":[)"
                      R"({"type":"tool_result","tool_use_id":"toolu_1","content":"on"},)"
                      R"({"type":"tool_result","tool_use_id":"toolu_2",)"
                      R"("content":"device offline","is_error":true},)"
                      R"({"type":"text","text":"and now?"}]}])");
    QTest::newRow("two runs of results, two user messages, an empty result without content")
        << QVector<ChatMessage>{assistantCalling(QString(), {chatCall(QStringLiteral("a"),
                                                                      QStringLiteral("{}"))}),
                                toolResult(QStringLiteral("a"), QString()),
                                assistantCalling(QString(), {chatCall(QStringLiteral("b"),
                                                                      QStringLiteral("{}"))}),
                                toolResult(QStringLiteral("b"), QStringLiteral("ok"))}
        << QByteArray("null")
        << QByteArray(R"([{"role":"assistant","content":[)"
                      R"({"type":"tool_use","id":"a","name":"lookup","input":{}}]},)"
                      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]},)"
                      R"({"role":"assistant","content":[)"
                      R"({"type":"tool_use","id":"b","name":"lookup","input":{}}]},)"
                      R"({"role":"user","content":[)"
                      R"({"type":"tool_result","tool_use_id":"b","content":"ok"}]}])");
    QTest::newRow("provider blocks first, unchanged, then text and tool calls")
        << QVector<ChatMessage>{assistantCalling(
               QStringLiteral("Checking."),
               {chatCall(QStringLiteral("toolu_1"), QStringLiteral("{}"))},
               "[" + Thinking + "," + Redacted + "]")}
        << QByteArray("null")
        << QByteArray(R"([{"role":"assistant","content":[)" + Thinking + "," + Redacted +
                      R"(,{"type":"text","text":"Checking."},)"
                      R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}]}])");
}

void tst_AnthropicProtocol::messagesAlternateWithSystemOnTop()
{
    QFETCH(QVector<ChatMessage>, messages);
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, turns);

    ModelConfig profile;
    profile.model = QStringLiteral("claude-test");
    const QJsonObject body = requestBody(profile, messages, {}, true);
    const QJsonValue expectedSystem = parsed(system);
    if (expectedSystem.isNull())
        QVERIFY(!body.contains(QLatin1String("system")));
    else
        QCOMPARE(compact(body.value(QLatin1String("system"))), compact(expectedSystem));
    QCOMPARE(compact(body.value(QLatin1String("messages"))), compact(parsed(turns)));
}

void tst_AnthropicProtocol::bodyFollowsTheProfile_data()
{
    QTest::addColumn<int>("maxTokens");
    QTest::addColumn<int>("thinkingBudget");
    QTest::addColumn<bool>("promptCaching");
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<bool>("withSystem");
    QTest::addColumn<bool>("withTools");
    QTest::addColumn<QByteArray>("body"); // without model and messages

    const QByteArray tools =
        R"([{"name":"lookup","description":"Finds a device.",)"
        R"("input_schema":{"type":"object","properties":{"id":{"type":"string"}}}},)"
        R"({"name":"ping","input_schema":{"type":"object","properties":{}}}])";
    const QByteArray cachedTools =
        R"([{"name":"lookup","description":"Finds a device.",)"
        R"("input_schema":{"type":"object","properties":{"id":{"type":"string"}}}},)"
        R"({"name":"ping","input_schema":{"type":"object","properties":{}},)"
        R"("cache_control":{"type":"ephemeral"}}])";

    QTest::newRow("plain") << 1000 << 0 << false << true << false << false
                           << QByteArray(R"({"max_tokens":1000,"temperature":0.5,"stream":true})");
    QTest::newRow("not streamed") << 1000 << 0 << false << false << false << false
                                  << QByteArray(
                                         R"({"max_tokens":1000,"temperature":0.5,"stream":false})");
    QTest::newRow("max_tokens is required, so never below one")
        << 0 << 0 << false << true << false << false
        << QByteArray(R"({"max_tokens":1024,"temperature":0.5,"stream":true})");
    QTest::newRow("thinking: budget beside the answer, no temperature")
        << 1000 << 2000 << false << true << false << false
        << QByteArray(R"({"max_tokens":3000,"stream":true,)"
                      R"("thinking":{"type":"enabled","budget_tokens":2000}})");
    QTest::newRow("thinking: a small budget raised to 1024")
        << 500 << 1 << false << true << false << false
        << QByteArray(R"({"max_tokens":1524,"stream":true,)"
                      R"("thinking":{"type":"enabled","budget_tokens":1024}})");
    QTest::newRow("thinking off below zero")
        << 1000 << -5 << false << true << false << false
        << QByteArray(R"({"max_tokens":1000,"temperature":0.5,"stream":true})");
    QTest::newRow("system and tools")
        << 1000 << 0 << false << true << true << true
        << QByteArray(R"({"max_tokens":1000,"temperature":0.5,"stream":true,)"
                      R"("system":"Be brief.","tools":)" +
                      tools + "}");
    QTest::newRow("caching marks the system prompt and the last tool")
        << 1000 << 0 << true << true << true << true
        << QByteArray(R"({"max_tokens":1000,"temperature":0.5,"stream":true,)"
                      R"("system":[{"type":"text","text":"Be brief.",)"
                      R"("cache_control":{"type":"ephemeral"}}],"tools":)" +
                      cachedTools + "}");
    QTest::newRow("caching with nothing to cache")
        << 1000 << 0 << true << true << false << false
        << QByteArray(R"({"max_tokens":1000,"temperature":0.5,"stream":true})");
}

void tst_AnthropicProtocol::bodyFollowsTheProfile()
{
    QFETCH(int, maxTokens);
    QFETCH(int, thinkingBudget);
    QFETCH(bool, promptCaching);
    QFETCH(bool, streamed);
    QFETCH(bool, withSystem);
    QFETCH(bool, withTools);
    QFETCH(QByteArray, body);

    ModelConfig profile;
    profile.model = QStringLiteral("claude-test");
    profile.temperature = 0.5;
    profile.maxTokens = maxTokens;
    profile.thinkingBudget = thinkingBudget;
    profile.promptCaching = promptCaching;
    QVector<ChatMessage> messages;
    if (withSystem)
        messages.append(chatMessage(QStringLiteral("system"), QStringLiteral("Be brief.")));
    messages.append(chatMessage(QStringLiteral("user"), QStringLiteral("hi")));
    QVector<ToolSpec> tools;
    if (withTools)
        tools = {tool(QStringLiteral("lookup"),
                      R"({"type":"object","properties":{"id":{"type":"string"}}})",
                      QStringLiteral("Finds a device.")),
                 tool(QStringLiteral("ping"), "{}", QString())};

    QJsonObject sent = requestBody(profile, messages, tools, streamed);
    QCOMPARE(sent.take(QLatin1String("model")).toString(), QStringLiteral("claude-test"));
    QCOMPARE(compact(sent.take(QLatin1String("messages"))),
             QByteArray(R"([{"content":[{"text":"hi","type":"text"}],"role":"user"}])"));
    QCOMPARE(compact(sent), compact(parsed(body)));
}

void tst_AnthropicProtocol::streamReadsTheSameInEverySplit_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("finishReason");
    QTest::addColumn<QByteArray>("toolCalls"); // id, name, argumentsText, arguments
    QTest::addColumn<QByteArray>("providerBlocks");
    QTest::addColumn<QByteArray>("usage");
    QTest::addColumn<QString>("errorType");
    QTest::addColumn<bool>("retryable");

    const int done = int(StreamReader::State::Done);
    const int serviceError = int(StreamReader::State::ServiceError);
    const QByteArray overloaded = sseEvent(
        "error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");

    QTest::newRow("ping and unknown events mid-stream, nothing after message_stop")
        << messageStart(R"({"input_tokens":10,"cache_creation_input_tokens":3,)"
                        R"("cache_read_input_tokens":4,"output_tokens":1})") +
               ping() + blockStart(0, R"({"type":"text","text":""})") +
               textDelta(0, QStringLiteral("Hel")) + ping() +
               sseEvent("content_block_flicker", R"({"type":"content_block_flicker"})") +
               textDelta(0, QStringLiteral("lo, 世界")) +
               delta(0, R"({"type":"citations_delta","citation":{}})") + blockStop(0) +
               blockStart(
                   1,
                   R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}})") +
               delta(1, R"({"type":"input_json_delta","partial_json":"{\"q\":1}"})") +
               blockStop(1) + messageDelta("end_turn") + messageStop() +
               textDelta(0, QStringLiteral("late"))
        << QStringList{QStringLiteral("Hel"), QStringLiteral("lo, 世界")} << done
        << QStringLiteral("stop") << QByteArray("[]") << QByteArray("[]")
        << QByteArray(R"({"input_tokens":10,"cache_creation_input_tokens":3,)"
                      R"("cache_read_input_tokens":4,"output_tokens":20,)"
                      R"("prompt_tokens":17,"completion_tokens":20,"total_tokens":37})")
        << QString() << false;
    QTest::newRow("events named only in their data")
        << QByteArray(R"(data: {"type":"message_start","message":{"content":[],"usage":{}}})"
                      "\n\n"
                      R"(data: {"type":"content_block_start","index":0,)"
                      R"("content_block":{"type":"text","text":"Hi"}})"
                      "\n\n"
                      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})"
                      "\n\n"
                      R"(data: {"type":"message_stop"})"
                      "\n\n")
        << QStringList{QStringLiteral("Hi")} << done << QStringLiteral("stop") << QByteArray("[]")
        << QByteArray("[]") << QByteArray("{}") << QString() << false;
    QTest::newRow("an error event after text ends the stream, too late to retry")
        << messageStart() + textBlock(0, {QStringLiteral("Partial")}) + overloaded +
               textDelta(0, QStringLiteral("ignored")) + messageStop()
        << QStringList{QStringLiteral("Partial")} << serviceError << QString() << QByteArray("[]")
        << QByteArray("[]")
        << QByteArray(R"({"input_tokens":10,"output_tokens":1,)"
                      R"("prompt_tokens":10,"completion_tokens":1,"total_tokens":11})")
        << QStringLiteral("overloaded_error") << false;
    QTest::newRow("overloaded before any delta may be retried")
        << messageStart() + ping() + blockStart(0, R"({"type":"text","text":""})") + overloaded
        << QStringList() << serviceError << QString() << QByteArray("[]") << QByteArray("[]")
        << QByteArray(R"({"input_tokens":10,"output_tokens":1,)"
                      R"("prompt_tokens":10,"completion_tokens":1,"total_tokens":11})")
        << QStringLiteral("overloaded_error") << true;
    QTest::newRow("an invalid request is never retried")
        << sseEvent("error", R"({"type":"error","error":{"type":"invalid_request_error",)"
                             R"("message":"thinking block missing"}})")
        << QStringList() << serviceError << QString() << QByteArray("[]") << QByteArray("[]")
        << QByteArray("{}") << QStringLiteral("invalid_request_error") << false;
    QTest::newRow("thinking with signature deltas, a redacted block, then the answer")
        << messageStart() + blockStart(0, R"({"type":"thinking","thinking":"","signature":""})") +
               delta(0, R"({"type":"thinking_delta","thinking":"先查"})") +
               delta(0, R"({"type":"thinking_delta","thinking":"设备"})") +
               delta(0, R"({"type":"signature_delta","signature":"EqQB"})") +
               delta(0, R"({"type":"signature_delta","signature":"sig"})") + blockStop(0) +
               blockStart(1, Redacted) + blockStop(1) +
               textBlock(2, {QStringLiteral("灯已"), QStringLiteral("打开。")}) +
               messageDelta("end_turn") + messageStop()
        << QStringList{QStringLiteral("~先查"), QStringLiteral("~设备"), QStringLiteral("灯已"),
                       QStringLiteral("打开。")}
        << done << QStringLiteral("stop") << QByteArray("[]")
        << QByteArray("[" + Thinking + "," + Redacted + "]")
        << QByteArray(R"({"input_tokens":10,"output_tokens":20,)"
                      R"("prompt_tokens":10,"completion_tokens":20,"total_tokens":30})")
        << QString() << false;
    QTest::newRow("two tool_use blocks, input split at every character")
        << messageStart() + textBlock(0, {QStringLiteral("Checking.")}) +
               blockStart(1, R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{}})") +
               inputDeltas(1, QStringLiteral(R"({"device": "灯", "room": "厨房"})")) +
               blockStop(1) +
               blockStart(2,
                          R"({"type":"tool_use","id":"toolu_2","name":"set_power","input":{}})") +
               delta(2, R"({"type":"input_json_delta","partial_json":""})") +
               inputDeltas(2, QStringLiteral(R"({"on":true})")) + blockStop(2) +
               messageDelta("tool_use") + messageStop()
        << QStringList{QStringLiteral("Checking.")} << done << QStringLiteral("tool_calls")
        << QByteArray(R"([{"id":"toolu_1","name":"lookup",)"
                      R"("argumentsText":"{\"device\": \"灯\", \"room\": \"厨房\"}",)"
                      R"("arguments":{"device":"灯","room":"厨房"}},)"
                      R"({"id":"toolu_2","name":"set_power","argumentsText":"{\"on\":true}",)"
                      R"("arguments":{"on":true}}])")
        << QByteArray("[]")
        << QByteArray(R"({"input_tokens":10,"output_tokens":20,)"
                      R"("prompt_tokens":10,"completion_tokens":20,"total_tokens":30})")
        << QString() << false;
    QTest::newRow("tool_use with empty input comes without any delta")
        << messageStart() +
               blockStart(0, R"({"type":"tool_use","id":"toolu_9","name":"status","input":{}})") +
               blockStop(0) + messageDelta("tool_use") + messageStop()
        << QStringList() << done << QStringLiteral("tool_calls")
        << QByteArray(R"([{"id":"toolu_9","name":"status","argumentsText":"{}","arguments":{}}])")
        << QByteArray("[]")
        << QByteArray(R"({"input_tokens":10,"output_tokens":20,)"
                      R"("prompt_tokens":10,"completion_tokens":20,"total_tokens":30})")
        << QString() << false;
    QTest::newRow("a refusal")
        << messageStart() + textBlock(0, {QStringLiteral("I can't")}) + messageDelta("refusal") +
               messageStop()
        << QStringList{QStringLiteral("I can't")} << done << QStringLiteral("content_filter")
        << QByteArray("[]") << QByteArray("[]")
        << QByteArray(R"({"input_tokens":10,"output_tokens":20,)"
                      R"("prompt_tokens":10,"completion_tokens":20,"total_tokens":30})")
        << QString() << false;
    QTest::newRow("cut off at max_tokens, without message_stop")
        << messageStart() + textBlock(0, {QStringLiteral("Long")}) +
               messageDelta("max_tokens", R"({"output_tokens":1024,"input_tokens":null})")
        << QStringList{QStringLiteral("Long")} << int(StreamReader::State::Reading)
        << QStringLiteral("length") << QByteArray("[]") << QByteArray("[]")
        << QByteArray(R"({"input_tokens":10,"output_tokens":1024,)"
                      R"("prompt_tokens":10,"completion_tokens":1024,"total_tokens":1034})")
        << QString() << false;
}

void tst_AnthropicProtocol::streamReadsTheSameInEverySplit()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, pieces);
    QFETCH(int, state);
    QFETCH(QString, finishReason);
    QFETCH(QByteArray, toolCalls);
    QFETCH(QByteArray, providerBlocks);
    QFETCH(QByteArray, usage);
    QFETCH(QString, errorType);
    QFETCH(bool, retryable);

    StreamReader reader;
    QStringList read = described(reader.feed(stream));
    read += described(reader.finish());
    QCOMPARE(read, pieces);
    QCOMPARE(int(reader.state()), state);
    QCOMPARE(reader.finishReason(), finishReason);
    QCOMPARE(callsJson(reader.toolCalls()), compact(parsed(toolCalls)));
    QCOMPARE(compact(reader.providerBlocks()), compact(parsed(providerBlocks)));
    QCOMPARE(compact(reader.usage()), compact(parsed(usage)));
    QCOMPARE(reader.error().type, errorType);
    QCOMPARE(reader.errorIsRetryable(), retryable);
    QVERIFY(reader.sawEvent());

    // The bytes may arrive cut anywhere: inside a field name, a CRLF, a UTF-8 sequence.
    const QString whole = outcome(reader, read);
    for (int cut = 1; cut < stream.size(); ++cut)
        QCOMPARE(readInPieces(stream, {cut}), whole);
    QVector<int> everyByte;
    for (int cut = 1; cut < stream.size(); ++cut)
        everyByte.append(cut);
    QCOMPARE(readInPieces(stream, everyByte), whole);
}

// The common deltas take a cheap path past the JSON parser; every other form of the same event
// must read the same.
void tst_AnthropicProtocol::deltaFormsReadAsTheParserReadsThem_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("pieces");

    QTest::newRow("common")
        << QByteArray(
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"好"}})")
        << QStringList{QStringLiteral("好")};
    QTest::newRow("blanks and another order")
        << QByteArray(R"( { "delta" : { "text" : "a" , "type" : "text_delta" } , "index" : 0 ,)"
                      R"( "type" : "content_block_delta" } )")
        << QStringList{QStringLiteral("a")};
    QTest::newRow("escapes and a surrogate pair")
        << QByteArray(R"({"type":"content_block_delta","index":0,)"
                      R"("delta":{"type":"text_delta","text":"\u00e9\n\"\ud83d\ude00\\"}})")
        << QStringList{QStringLiteral("é\n\"😀\\")};
    QTest::newRow("a field of a later version")
        << QByteArray(R"({"type":"content_block_delta","index":0,"future":{"x":[1,2]},)"
                      R"("delta":{"type":"text_delta","text":"b","cached":true}})")
        << QStringList{QStringLiteral("b")};
    QTest::newRow("another block's index")
        << QByteArray(
               R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"c"}})")
        << QStringList();
    QTest::newRow("a thinking delta on a text block")
        << QByteArray(R"({"type":"content_block_delta","index":0,)"
                      R"("delta":{"type":"thinking_delta","thinking":"d"}})")
        << QStringList();
    QTest::newRow("the piece under another delta's key")
        << QByteArray(R"({"type":"content_block_delta","index":0,)"
                      R"("delta":{"type":"text_delta","thinking":"e"}})")
        << QStringList();
    QTest::newRow("a fraction for the index")
        << QByteArray(
               R"({"type":"content_block_delta","index":0.0,"delta":{"type":"text_delta","text":"f"}})")
        << QStringList{QStringLiteral("f")};
}

void tst_AnthropicProtocol::deltaFormsReadAsTheParserReadsThem()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, pieces);

    const QByteArray stream = messageStart() + blockStart(0, R"({"type":"text","text":""})") +
                              sseEvent("content_block_delta", data) + blockStop(0) +
                              messageDelta("end_turn") + messageStop();
    StreamReader reader;
    QStringList read = described(reader.feed(stream));
    read += described(reader.finish());
    QCOMPARE(read, pieces);
    QCOMPARE(reader.state(), StreamReader::State::Done);
}

void tst_AnthropicProtocol::streamStopsGrowingAtTheLimit_data()
{
    QTest::addColumn<QByteArray>("stream");

    QTest::newRow("one long line") << messageStart() + textDelta(0, QString(300, QLatin1Char('a')));
    QTest::newRow("tool input beyond the limit in small pieces")
        << blockStart(0, R"({"type":"tool_use","id":"t","name":"n","input":{}})") +
               inputDeltas(0, QString(300, QLatin1Char('1')));
    QTest::newRow("thinking beyond the limit in small pieces")
        << blockStart(0, R"({"type":"thinking","thinking":""})") +
               QByteArray(delta(0, R"({"type":"thinking_delta","thinking":"0123456789"})"))
                   .repeated(30);
    QTest::newRow("a signature beyond the limit in small pieces")
        << blockStart(0, R"({"type":"thinking","thinking":""})") +
               QByteArray(delta(0, R"({"type":"signature_delta","signature":"0123456789"})"))
                   .repeated(30);
}

void tst_AnthropicProtocol::streamStopsGrowingAtTheLimit()
{
    QFETCH(QByteArray, stream);

    StreamReader reader(256);
    reader.feed(stream);
    QCOMPARE(reader.state(), StreamReader::State::LineTooLong);
    QVERIFY(reader.feed(textDelta(0, QStringLiteral("more"))).isEmpty());
    QCOMPARE(reader.state(), StreamReader::State::LineTooLong);
}

// What a streamed turn with thinking and a tool call is sent back as, through the message the
// executor echoes: the service refuses a turn whose signed thinking changed by one byte.
void tst_AnthropicProtocol::streamedThinkingGoesBackAsReceived()
{
    const QByteArray stream =
        messageStart() + blockStart(0, R"({"type":"thinking","thinking":""})") +
        delta(0, R"({"type":"thinking_delta","thinking":"先查设备"})") +
        delta(0, R"({"type":"signature_delta","signature":"EqQBsig"})") + blockStop(0) +
        textBlock(1, {QStringLiteral("Checking.")}) +
        blockStart(2, R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{}})") +
        inputDeltas(2, QStringLiteral(R"({"device":"灯"})")) + blockStop(2) +
        messageDelta("tool_use") + messageStop();
    StreamReader reader;
    QString text;
    for (const StreamReader::Piece& piece : reader.feed(stream)) {
        if (piece.kind == StreamReader::Piece::Kind::Text)
            text += piece.text;
    }
    const Answer answer = reader.answer(text);
    QCOMPARE(answer.reasoning, QStringLiteral("先查设备"));
    QCOMPARE(answer.finishReason, QStringLiteral("tool_calls"));

    const QJsonObject response = messageJson(answer);
    QCOMPARE(response.value(QLatin1String("id")).toString(), QStringLiteral("msg_1"));
    QCOMPARE(response.value(QLatin1String("model")).toString(), QStringLiteral("claude-test"));
    QCOMPARE(response.value(QLatin1String("stop_reason")).toString(), QStringLiteral("tool_use"));
    QCOMPARE(response.value(QLatin1String("usage")).toObject().value(QLatin1String("total_tokens")),
             QJsonValue(30));
    const QByteArray content =
        "[" + Thinking +
        R"(,{"type":"text","text":"Checking."},)"
        R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{"device":"灯"}}])";
    QCOMPARE(compact(response.value(QLatin1String("content"))), compact(parsed(content)));

    // The executor keeps the calls in the chat-completions form.
    ChatMessage echoed = assistantCalling(answer.text, toolCallsToJson(answer.toolCalls));
    echoed.providerBlocks = answer.providerBlocks;
    const QJsonObject body = requestBody(ModelConfig(), {echoed}, {}, true);
    QCOMPARE(compact(body.value(QLatin1String("messages")).toArray().at(0)),
             compact(QJsonObject{{QLatin1String("role"), QStringLiteral("assistant")},
                                 {QLatin1String("content"), parsed(content)}}));
}

void tst_AnthropicProtocol::stopReasonsMap_data()
{
    QTest::addColumn<QString>("stopReason");
    QTest::addColumn<QString>("finishReason");

    QTest::newRow("end_turn") << QStringLiteral("end_turn") << QStringLiteral("stop");
    QTest::newRow("stop_sequence") << QStringLiteral("stop_sequence") << QStringLiteral("stop");
    QTest::newRow("max_tokens") << QStringLiteral("max_tokens") << QStringLiteral("length");
    QTest::newRow("context window")
        << QStringLiteral("model_context_window_exceeded") << QStringLiteral("length");
    QTest::newRow("tool_use") << QStringLiteral("tool_use") << QStringLiteral("tool_calls");
    QTest::newRow("refusal") << QStringLiteral("refusal") << QStringLiteral("content_filter");
    QTest::newRow("unknown goes through")
        << QStringLiteral("pause_turn") << QStringLiteral("pause_turn");
    QTest::newRow("none") << QString() << QString();
}

void tst_AnthropicProtocol::stopReasonsMap()
{
    QFETCH(QString, stopReason);
    QFETCH(QString, finishReason);

    QCOMPARE(mappedFinishReason(stopReason), finishReason);
}

void tst_AnthropicProtocol::plainMessageReadsLikeAStream_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reasoning");
    QTest::addColumn<QByteArray>("toolCalls");
    QTest::addColumn<QByteArray>("providerBlocks");
    QTest::addColumn<QString>("finishReason");
    QTest::addColumn<QByteArray>("usage");

    QTest::newRow("text blocks joined, cached input counted")
        << QByteArray(
               R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
               R"("content":[{"type":"text","text":"Hello, "},{"type":"text","text":"世界"}],)"
               R"("stop_reason":"end_turn","stop_sequence":null,)"
               R"("usage":{"input_tokens":5,"cache_read_input_tokens":100,"output_tokens":7}})")
        << QStringLiteral("Hello, 世界") << QString() << QByteArray("[]") << QByteArray("[]")
        << QStringLiteral("stop")
        << QByteArray(R"({"input_tokens":5,"cache_read_input_tokens":100,"output_tokens":7,)"
                      R"("prompt_tokens":105,"completion_tokens":7,"total_tokens":112})");
    QTest::newRow("thinking, redacted thinking, text and tool calls, unknown blocks skipped")
        << QByteArray(
               R"({"type":"message","role":"assistant","content":[)" + Thinking + "," + Redacted +
               R"(,{"type":"text","text":"Checking."},)"
               R"({"type":"server_tool_use","id":"s","name":"web_search","input":{}},)"
               R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{"device":"灯"}},)"
               R"({"type":"tool_use","id":"toolu_2","name":"status","input":{}}],)"
               R"("stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":2}})")
        << QStringLiteral("Checking.") << QStringLiteral("先查设备")
        << QByteArray(R"([{"id":"toolu_1","name":"lookup","argumentsText":"{\"device\":\"灯\"}",)"
                      R"("arguments":{"device":"灯"}},)"
                      R"({"id":"toolu_2","name":"status","argumentsText":"{}","arguments":{}}])")
        << QByteArray("[" + Thinking + "," + Redacted + "]") << QStringLiteral("tool_calls")
        << QByteArray(R"({"input_tokens":1,"output_tokens":2,)"
                      R"("prompt_tokens":1,"completion_tokens":2,"total_tokens":3})");
    QTest::newRow("usage beyond any integer")
        << QByteArray(
               R"({"type":"message","role":"assistant","content":[{"type":"text","text":"x"}],)"
               R"("usage":{"input_tokens":1e300,"output_tokens":2.5}})")
        << QStringLiteral("x") << QString() << QByteArray("[]") << QByteArray("[]") << QString()
        << QByteArray(R"({"input_tokens":1e300,"output_tokens":2.5,)"
                      R"("prompt_tokens":1e300,"completion_tokens":2.5,"total_tokens":1e300})");
    QTest::newRow("a refusal without content")
        << QByteArray(R"({"type":"message","role":"assistant","content":[],)"
                      R"("stop_reason":"refusal"})")
        << QString() << QString() << QByteArray("[]") << QByteArray("[]")
        << QStringLiteral("content_filter") << QByteArray("{}");
}

void tst_AnthropicProtocol::plainMessageReadsLikeAStream()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, text);
    QFETCH(QString, reasoning);
    QFETCH(QByteArray, toolCalls);
    QFETCH(QByteArray, providerBlocks);
    QFETCH(QString, finishReason);
    QFETCH(QByteArray, usage);

    const QJsonObject received = parsed(message).toObject();
    const Answer answer = decodeMessage(received);
    QCOMPARE(answer.text, text);
    QCOMPARE(answer.reasoning, reasoning);
    QCOMPARE(callsJson(answer.toolCalls), compact(parsed(toolCalls)));
    QCOMPARE(compact(answer.providerBlocks), compact(parsed(providerBlocks)));
    QCOMPARE(answer.finishReason, finishReason);
    QCOMPARE(compact(answer.usage), compact(parsed(usage)));
    QVERIFY(!answer.isEmpty());
    QVERIFY(!carriesServiceError(received));

    // The response is the message as received, with the usage the reply reports.
    QJsonObject response = received;
    if (!answer.usage.isEmpty())
        response.insert(QLatin1String("usage"), answer.usage);
    QCOMPARE(compact(messageJson(answer)), compact(response));
}

void tst_AnthropicProtocol::errorBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("error");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("retryable");

    const auto error = [](const char* type) -> QByteArray {
        return QByteArray(R"({"type":"error","error":{"type":")") + type +
               R"(","message":"why"},"request_id":"req_1"})";
    };
    QTest::newRow("overloaded") << error("overloaded_error") << true
                                << QStringLiteral("overloaded_error") << QStringLiteral("why")
                                << true;
    QTest::newRow("rate limit") << error("rate_limit_error") << true
                                << QStringLiteral("rate_limit_error") << QStringLiteral("why")
                                << true;
    QTest::newRow("api error") << error("api_error") << true << QStringLiteral("api_error")
                               << QStringLiteral("why") << true;
    QTest::newRow("invalid request")
        << error("invalid_request_error") << true << QStringLiteral("invalid_request_error")
        << QStringLiteral("why") << false;
    QTest::newRow("authentication")
        << error("authentication_error") << true << QStringLiteral("authentication_error")
        << QStringLiteral("why") << false;
    QTest::newRow("error type without details")
        << QByteArray(R"({"type":"error"})") << true << QString() << QString() << false;
    QTest::newRow("error as a string from a proxy")
        << QByteArray(R"({"error":"bad gateway"})") << true << QString()
        << QStringLiteral("bad gateway") << false;
    QTest::newRow("a message") << QByteArray(R"({"type":"message","content":[]})") << false
                               << QString() << QString() << false;
    QTest::newRow("empty error object") << QByteArray(R"({"type":"message","error":{}})") << false
                                        << QString() << QString() << false;
}

void tst_AnthropicProtocol::errorBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, error);
    QFETCH(QString, type);
    QFETCH(QString, message);
    QFETCH(bool, retryable);

    const QJsonObject object = parsed(body).toObject();
    QCOMPARE(carriesServiceError(object), error);
    const ServiceError read = serviceError(object);
    QCOMPARE(read.type, type);
    QCOMPARE(read.message, message);
    QCOMPARE(isRetryable(read), retryable);
}

void tst_AnthropicProtocol::retryableStatuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("retryable");

    for (int status : {408, 429, 500, 502, 503, 504, 529})
        QTest::addRow("%d", status) << status << true;
    for (int status : {-1, 200, 301, 400, 401, 403, 404, 409, 413, 501})
        QTest::addRow("%d", status) << status << false;
}

void tst_AnthropicProtocol::retryableStatuses()
{
    QFETCH(int, status);
    QFETCH(bool, retryable);

    QCOMPARE(isRetryableStatus(status), retryable);
}

void tst_AnthropicProtocol::failureReportNamesTheServiceAndHidesTheKey()
{
    const QString key = QStringLiteral("sk-ant-api03-secret");
    OpenAIProtocol::Failure failure;
    failure.url = requestUrl(QStringLiteral("http://127.0.0.1:1"));
    failure.status = 529;
    failure.attempts = 3;
    failure.body = R"({"type":"error","error":{"type":"overloaded_error",)"
                   R"("message":"Overloaded for sk-ant-api03-secret"}})";
    QCOMPARE(AnthropicProtocol::failureReport(failure, key).split(QLatin1Char('\n')),
             (QStringList{QStringLiteral("Anthropic request failed."),
                          QStringLiteral("URL: http://127.0.0.1:1/v1/messages"),
                          QStringLiteral("HTTP status: 529"), QStringLiteral("Attempts: 3"),
                          QStringLiteral("Response: Overloaded for ***; type=overloaded_error")}));

    // An error event inside a 200 stream reports its data the same way.
    StreamReader reader;
    reader.feed(messageStart() + sseEvent("error", R"({"type":"error","error":{"type":"api_error",)"
                                                   R"("message":"Internal error"}})"));
    OpenAIProtocol::Failure inStream;
    inStream.url = failure.url;
    inStream.status = 200;
    inStream.body = reader.errorData();
    QVERIFY(AnthropicProtocol::failureReport(inStream, key)
                .endsWith(QStringLiteral("Response: Internal error; type=api_error")));
}

QTEST_APPLESS_MAIN(tst_AnthropicProtocol)
#include "tst_anthropicprotocol.moc"
