// What a request carries, and what a whole (not streamed) answer gives the reply.

#include <QtAgent/AgentExecutor.h>
#include <QtAgent/OpenAICompatibleModel.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include "LoopbackModelTest.h"
#include "network/OpenAIProtocol_p.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;
using namespace LoopbackModelTest;

// These tests look at both ends of one exchange: the request as the loopback server recorded it,
// and the reply's signals and accessors after a scripted answer. Most go through the model alone,
// while answerShapes also runs an AgentExecutor turn to see what is sent back. An answer has to be
// queued before chat() is called, and the reply has ended only once waitForEnd() returns true.
class OpenAICompatibleModelRequestsTest : public QObject
{
    Q_OBJECT

private slots:
    void requestTargetNormalisesBaseUrl_data();
    void requestTargetNormalisesBaseUrl();
    void blankBaseUrlOrModelFailsWithoutRequest_data();
    void blankBaseUrlOrModelFailsWithoutRequest();
    void requestHeaders_data();
    void requestHeaders();
    void requestBody_data();
    void requestBody();
    void plainAnswer_data();
    void plainAnswer();
    void invalidPlainBody_data();
    void invalidPlainBody();
    void answerlessSuccessFails_data();
    void answerlessSuccessFails();
    void answerShapes_data();
    void answerShapes();
};

// The base URL is put together as prefix, server address with path, then suffix, because the
// server supplies its address only at run time. Blanks around it and any number of trailing
// slashes shown here must lead to the same request target.
void OpenAICompatibleModelRequestsTest::requestTargetNormalisesBaseUrl_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("bare") << QString() << QStringLiteral("/v1") << QString()
                          << QByteArray("/v1/chat/completions");
    QTest::newRow("trailing slash and spaces")
        << QStringLiteral("  ") << QStringLiteral("/v1/") << QStringLiteral(" \t")
        << QByteArray("/v1/chat/completions");
    QTest::newRow("double slash") << QString() << QStringLiteral("/v1//") << QString()
                                  << QByteArray("/v1/chat/completions");
    // An empty path and a lone slash have to give the same target, without a doubled slash at the
    // front.
    QTest::newRow("service root") << QString() << QString() << QString()
                                  << QByteArray("/chat/completions");
    QTest::newRow("root with slash")
        << QString() << QStringLiteral("/") << QString() << QByteArray("/chat/completions");
}

void OpenAICompatibleModelRequestsTest::requestTargetNormalisesBaseUrl()
{
    QFETCH(QString, prefix);
    QFETCH(QString, path);
    QFETCH(QString, suffix);
    QFETCH(QByteArray, target);

    LoopbackChatServer server;
    QVERIFY(server.isListening());
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(prefix + server.baseUrl(path) + suffix));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    // Compared before the request count so that a failure prints its own text, which says more
    // than a wrong number would.
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().at(0).method, QByteArray("POST"));
    QCOMPARE(server.requests().at(0).target, target);
}

// Each row leaves just one of the two settings blank, so neither check can hide behind the other.
void OpenAICompatibleModelRequestsTest::blankBaseUrlOrModelFailsWithoutRequest_data()
{
    QTest::addColumn<bool>("blankBaseUrl");
    QTest::addColumn<QString>("model");

    QTest::newRow("base URL of spaces") << true << QStringLiteral("loopback-model");
    QTest::newRow("model of spaces") << false << QStringLiteral("   ");
    QTest::newRow("empty model") << false << QString();
}

void OpenAICompatibleModelRequestsTest::blankBaseUrlOrModelFailsWithoutRequest()
{
    QFETCH(bool, blankBaseUrl);
    QFETCH(QString, model);

    LoopbackChatServer server;
    // The rows about the model name keep a working address, so a request sent by mistake would
    // reach the server and be counted.
    ModelConfig profile = profileFor(blankBaseUrl ? QStringLiteral("  \t ") : server.baseUrl());
    profile.model = model;
    OpenAICompatibleModel chatModel;
    chatModel.setConfig(profile);

    // Even a call that cannot be sent returns a reply, owned by the model through the QObject
    // parent. The watch is attached only after chat() has returned, so the failure has to be
    // signalled later from the event loop. Emitted inside chat(), it would go unnoticed by the
    // caller.
    ChatReply* reply = chatModel.chat(conversation(), {});
    QCOMPARE(reply->parent(), &chatModel);
    ReplyWatch watch(reply);
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.failure(), QStringLiteral("Missing baseUrl or model."));
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(server.requests().size(), 0);
}

void OpenAICompatibleModelRequestsTest::requestHeaders_data()
{
    QTest::addColumn<QString>("apiKey");

    QTest::newRow("with key") << QStringLiteral("sk-loopback-0123");
    QTest::newRow("without key") << QString();
}

void OpenAICompatibleModelRequestsTest::requestHeaders()
{
    QFETCH(QString, apiKey);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile = profileFor(server.baseUrl());
    profile.apiKey = apiKey;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    const RecordedRequest request = server.requests().value(0);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // An empty key must leave the header out altogether, not send "Bearer" with nothing behind it.
    QCOMPARE(request.hasHeader("Authorization"), !apiKey.isEmpty());
    if (!apiKey.isEmpty())
        QCOMPARE(request.header("Authorization"), "Bearer " + apiKey.toUtf8());
}

// Offering tools turns streaming off even when the profile asks for it. answerShapes covers the
// setting streamToolCalls, which turns it back on.
void OpenAICompatibleModelRequestsTest::requestBody_data()
{
    QTest::addColumn<bool>("streamFlag");
    QTest::addColumn<bool>("withTools");
    QTest::addColumn<bool>("expectedStream");

    QTest::newRow("stream flag, no tools") << true << false << true;
    QTest::newRow("stream flag, tools offered") << true << true << false;
    QTest::newRow("no stream flag, no tools") << false << false << false;
}

void OpenAICompatibleModelRequestsTest::requestBody()
{
    QFETCH(bool, streamFlag);
    QFETCH(bool, withTools);
    QFETCH(bool, expectedStream);

    LoopbackChatServer server;
    // The answer's format follows the expected mode. Only the request is examined afterwards, not
    // how the reply ended, so a stream holding just the done event will do.
    server.enqueue(expectedStream ? ScriptedAnswer::events({doneEvent()})
                                  : ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile = profileFor(server.baseUrl(), streamFlag);
    // The blanks are expected to arrive unchanged. A name made only of blanks is refused, as
    // blankBaseUrlOrModelFailsWithoutRequest shows, but any other name is sent as configured.
    profile.model = QStringLiteral(" spaced-model ");
    profile.temperature = 0.7;
    profile.maxTokens = 77;
    OpenAICompatibleModel model;
    model.setConfig(profile);
    const QVector<ChatMessage> messages = conversation();
    const QVector<ToolSpec> tools = withTools ? oneTool() : QVector<ToolSpec>();

    ReplyWatch watch(model.chat(messages, tools));
    QVERIFY(watch.waitForEnd());
    const RecordedRequest request = server.requests().value(0);
    const QJsonObject body = request.json();
    // Parsing the body and writing it again in compact form must give the same bytes, which shows
    // that it was sent without extra white space.
    QCOMPARE(request.body, QJsonDocument(body).toJson(QJsonDocument::Compact));

    // The whole set of keys is compared, so a field that should not be there, such as
    // stream_options, fails the test just as a missing one does.
    QStringList expectedKeys{QStringLiteral("max_tokens"), QStringLiteral("messages"),
                             QStringLiteral("model"), QStringLiteral("stream"),
                             QStringLiteral("temperature")};
    if (withTools)
        expectedKeys << QStringLiteral("tool_choice") << QStringLiteral("tools");
    // QJsonObject::keys() returns its keys sorted, so the expected list needs the same order.
    expectedKeys.sort();
    QCOMPARE(body.keys(), expectedKeys);
    QCOMPARE(body.value(QLatin1String("model")).toString(), QStringLiteral(" spaced-model "));
    QCOMPARE(body.value(QLatin1String("temperature")).toDouble(), 0.7);
    QCOMPARE(body.value(QLatin1String("max_tokens")).toInt(), 77);
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), expectedStream);
    QJsonArray expectedMessages;
    for (const ChatMessage& message : messages)
        expectedMessages.append(message.toJson());
    QCOMPARE(body.value(QLatin1String("messages")).toArray(), expectedMessages);
    // tool_choice goes together with tools. The key list above makes sure that neither is sent
    // when no tools are offered.
    if (withTools) {
        QCOMPARE(body.value(QLatin1String("tools")).toArray(),
                 QJsonArray{toolSpecToJson(tools.at(0))});
        QCOMPARE(body.value(QLatin1String("tool_choice")).toString(), QStringLiteral("auto"));
    }
}

void OpenAICompatibleModelRequestsTest::plainAnswer_data()
{
    QTest::addColumn<QJsonObject>("completion");
    QTest::addColumn<QString>("content");

    QTest::newRow("text") << completionJson(QStringLiteral("设备运行正常。"))
                          << QStringLiteral("设备运行正常。");
    QTest::newRow("tool calls") << completionJson(QString(),
                                                  QJsonArray{toolCallJson(QStringLiteral("call_1"),
                                                                          QStringLiteral("lookup"),
                                                                          QJsonObject())})
                                << QString();
    // QJson containers hand out copies, so a change deep inside has to be written back level by
    // level: finish_reason into the choice, the choice into the array, the array into the
    // completion. Without the last two steps the row would still carry the original finish reason.
    QJsonObject cut = completionJson(QStringLiteral("截断的"));
    QJsonArray choices = cut.value(QLatin1String("choices")).toArray();
    QJsonObject choice = choices.at(0).toObject();
    choice.insert(QLatin1String("finish_reason"), QStringLiteral("length"));
    choices.replace(0, choice);
    cut.insert(QLatin1String("choices"), choices);
    // Text cut off by the token limit is still a finished answer, not a failure.
    QTest::newRow("cut by the token limit") << cut << QStringLiteral("截断的");
}

void OpenAICompatibleModelRequestsTest::plainAnswer()
{
    QFETCH(QJsonObject, completion);
    QFETCH(QString, content);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completion));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    // Offering a tool makes this a plain request, as the requestBody rows show, so the whole
    // completion arrives as one JSON document.
    ReplyWatch watch(model.chat(conversation(), oneTool()));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.responses.count(), 1);
    // The completion has to reach the caller unchanged both through the signal and through
    // response().
    QCOMPARE(watch.responses.first().value(0).toJsonObject(), completion);
    QCOMPARE(watch.reply->response(), completion);
    // A plain answer is passed on as a single delta with the entire content, so callers that only
    // listen to deltas work in both modes. For the row with tool calls that one delta is empty.
    QCOMPARE(watch.deltas(), QStringList{content});
    QCOMPARE(watch.finished.count(), 1);
    QCOMPARE(watch.finishedText(), content);
    // The protocol decoder serves as the reference: finish reason and number of calls must be what
    // it reads from the same completion.
    const OpenAIProtocol::Answer answer = OpenAIProtocol::decodeCompletion(completion);
    QCOMPARE(watch.reply->finishReason(), answer.finishReason);
    QCOMPARE(watch.reply->toolCalls().size(), answer.toolCalls.size());
    QVERIFY(watch.reply->isFinished());
}

void OpenAICompatibleModelRequestsTest::invalidPlainBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("extract");

    QTest::newRow("not JSON") << QByteArray("upstream said no")
                              << QStringLiteral("upstream said no");
    // This is valid JSON but not an object, and it is refused all the same. The extract shows it
    // in compact form, so " [ 1 ] " becomes "[1]".
    QTest::newRow("array of one number") << QByteArray(" [ 1 ] ") << QStringLiteral("[1]");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("(empty response body)");
}

void OpenAICompatibleModelRequestsTest::invalidPlainBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, extract);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(200, "OK", body));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), false));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QJsonParseError parseError;
    // Runs Qt's parser on the same bytes to get the expected error text, which avoids fixing Qt's
    // wording in the test. For the array row the parser finds no error, and the report is expected
    // to carry its text for that case.
    QJsonDocument::fromJson(body, &parseError);
    QCOMPARE(watch.failed.count(), 1);
    // This failure has just two lines, without the URL and status that the other reports give.
    QCOMPARE(watch.failure(), QStringLiteral("Invalid JSON response: %1\nResponse: %2")
                                  .arg(parseError.errorString(), extract));
    QCOMPARE(watch.responses.count(), 0);
    QCOMPARE(watch.finished.count(), 0);
}

// All rows answer with status 200 but bring nothing usable. Four bodies run in both modes, and the
// last row adds a stream that is well formed and ends properly, yet never delivers content or a
// call.
void OpenAICompatibleModelRequestsTest::answerlessSuccessFails_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("responseLine");

    const QByteArray page = "<html><body>Please sign in to the proxy.</body></html>";
    for (const bool streamed : {false, true}) {
        const char* mode = streamed ? "streamed" : "plain";
        QTest::addRow("%s login page", mode)
            << streamed << page << QByteArray("text/html")
            << QStringLiteral("Response: %1").arg(QString::fromLatin1(page));
        QTest::addRow("%s empty body", mode) << streamed << QByteArray() << QByteArray("text/plain")
                                             << QStringLiteral("Response: (empty response body)");
        // An error object is reported by its message and code even though the status claims
        // success.
        QTest::addRow("%s error object", mode)
            << streamed << QByteArray(R"({"error":{"message":"Quota exceeded","code":"quota"}})")
            << QByteArray("application/json")
            << QStringLiteral("Response: Quota exceeded; code=quota");
        QTest::addRow("%s object without choices", mode)
            << streamed << QByteArray(R"({"id":"x","object":"chat.completion"})")
            << QByteArray("application/json")
            << QStringLiteral("Response: {\"id\":\"x\",\"object\":\"chat.completion\"}");
    }
    // The report is expected to quote the raw event text. It is trimmed because the blank space
    // that closes the last event is not part of the extract.
    QTest::newRow("streamed role event only")
        << true << roleEvent() + doneEvent() << QByteArray("text/event-stream")
        << QStringLiteral("Response: %1")
               .arg(QString::fromUtf8(QByteArray(roleEvent() + doneEvent()).trimmed()));
}

void OpenAICompatibleModelRequestsTest::answerlessSuccessFails()
{
    QFETCH(bool, streamed);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, responseLine);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(200, "OK", body, contentType));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), streamed));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    // Two kinds of report are possible here, with different opening lines but the same last line,
    // so the common end is checked before the two are told apart.
    QVERIFY2(watch.failure().endsWith(responseLine), qPrintable(watch.failure()));
    // A body that is no JSON at all keeps the plain mode's own first line.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QStringList lines = reportLines(watch.failure());
    // Among the plain rows, the login page and the empty body end here. The error object and the
    // object without choices parse as objects and go on to the check below, as do all streamed
    // rows.
    if (!streamed && (parseError.error != QJsonParseError::NoError || !document.isObject())) {
        QVERIFY(lines.first().startsWith(QStringLiteral("Invalid JSON response: ")));
        return;
    }
    QCOMPARE(lines.mid(0, 3), (QStringList{QStringLiteral("OpenAI-compatible request failed."),
                                           QStringLiteral("URL: %1").arg(
                                               server.baseUrl(QStringLiteral("/chat/completions"))),
                                           QStringLiteral("HTTP status: 200 OK")}));
}

// Every row describes one answer and what the reply must make of it. The calls column also steers
// the test: an empty value means that no tools are offered and the executor stage is skipped.
void OpenAICompatibleModelRequestsTest::answerShapes_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<bool>("streamToolCalls");
    QTest::addColumn<QString>("calls"); // id|name|arguments;... with "*" for a generated id
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reasoning");
    QTest::addColumn<QString>("finishReason");
    QTest::addColumn<QJsonObject>("usage");

    const QJsonObject arguments{{QLatin1String("id"), QStringLiteral("P-101")}};
    // The call is built with empty arguments first and then given a JSON object in their place,
    // where a call normally carries JSON as a string. The reply has to turn the object into the
    // same compact text a string would have held.
    QJsonObject objectCall = toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), {});
    QJsonObject function = objectCall.value(QLatin1String("function")).toObject();
    function.insert(QLatin1String("arguments"), arguments);
    objectCall.insert(QLatin1String("function"), function);
    QTest::newRow("object arguments")
        << ScriptedAnswer::json(completionJson(QString(), QJsonArray{objectCall})) << false
        << QStringLiteral("c1|lookup|{\"id\":\"P-101\"}") << QString() << QString()
        << QStringLiteral("tool_calls") << QJsonObject();

    // A server may leave the id out or send it empty. Both rows expect the same result, so the two
    // cases must not be told apart.
    QJsonObject noId = toolCallJson(QString(), QStringLiteral("lookup"), arguments);
    noId.remove(QLatin1String("id"));
    QTest::newRow("missing id") << ScriptedAnswer::json(completionJson(QString(), QJsonArray{noId}))
                                << false << QStringLiteral("*|lookup|{\"id\":\"P-101\"}")
                                << QString() << QString() << QStringLiteral("tool_calls")
                                << QJsonObject();
    QTest::newRow("empty id")
        << ScriptedAnswer::json(completionJson(
               QString(), QJsonArray{toolCallJson(QString(), QStringLiteral("lookup"), arguments)}))
        << false << QStringLiteral("*|lookup|{\"id\":\"P-101\"}") << QString() << QString()
        << QStringLiteral("tool_calls") << QJsonObject();

    // The finish reason says stop although a call is present. The calls must be taken from the
    // message itself, while finishReason() still gives the value the server sent.
    QJsonObject stopWithCalls = completionJson(
        QStringLiteral("查一下"),
        QJsonArray{toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), arguments)});
    QJsonArray choices = stopWithCalls.value(QLatin1String("choices")).toArray();
    QJsonObject choice = choices.at(0).toObject();
    choice.insert(QLatin1String("finish_reason"), QStringLiteral("stop"));
    choices.replace(0, choice);
    stopWithCalls.insert(QLatin1String("choices"), choices);
    stopWithCalls.insert(QLatin1String("usage"), usageOf(10, 5));
    QTest::newRow("stop next to tool calls, with usage")
        << ScriptedAnswer::json(stopWithCalls) << false
        << QStringLiteral("c1|lookup|{\"id\":\"P-101\"}") << QStringLiteral("查一下") << QString()
        << QStringLiteral("stop") << usageOf(10, 5);

    // The pieces carry -1 as their index, and the second has neither id nor name, so it can only
    // belong to the call begun before it. The arguments join up as {"id": followed by "P-101"},
    // which gives {"id":"P-101"}.
    QTest::newRow("streamed call without index")
        << ScriptedAnswer::events(
               {callsEvent({callPiece(-1, QStringLiteral("c1"), QStringLiteral("lookup"),
                                      QStringLiteral("{\"id\":"))}),
                callsEvent({callPiece(-1, QString(), QString(), QStringLiteral("\"P-101\"}"))}),
                chunkEvent({}, QStringLiteral("tool_calls")), doneEvent()})
        << true << QStringLiteral("c1|lookup|{\"id\":\"P-101\"}") << QString() << QString()
        << QStringLiteral("tool_calls") << QJsonObject();

    // Pieces of two calls alternate, so they have to be collected by index and not by arrival.
    // Call 0 gets {"id" and then :"P-1"}, call 1 gets { and then }, and the last two pieces share
    // one event. Appending to the latest call would mix up both arguments.
    QTest::newRow("two streamed calls interleaved")
        << ScriptedAnswer::events(
               {chunkEvent({{QLatin1String("content"), QStringLiteral("先查")}}),
                callsEvent({callPiece(0, QStringLiteral("a"), QStringLiteral("lookup"),
                                      QStringLiteral("{\"id\""))}),
                callsEvent({callPiece(1, QStringLiteral("b"), QStringLiteral("summary"),
                                      QStringLiteral("{"))}),
                callsEvent({callPiece(0, QString(), QString(), QStringLiteral(":\"P-1\"}")),
                            callPiece(1, QString(), QString(), QStringLiteral("}"))}),
                chunkEvent({}, QStringLiteral("tool_calls")), doneEvent()})
        << true << QStringLiteral("a|lookup|{\"id\":\"P-1\"};b|summary|{}")
        << QStringLiteral("先查") << QString() << QStringLiteral("tool_calls") << QJsonObject();

    // The request asks for a whole answer but the server streams anyway, so decoding has to go by
    // what arrives and not by what was asked.
    QTest::newRow("streamed answer to a plain request")
        << ScriptedAnswer::events(
               {callsEvent({callPiece(0, QStringLiteral("c1"), QStringLiteral("lookup"),
                                      QStringLiteral("{}"))}),
                chunkEvent({}, QStringLiteral("tool_calls")), doneEvent()})
        << false << QStringLiteral("c1|lookup|{}") << QString() << QString()
        << QStringLiteral("tool_calls") << QJsonObject();

    // The two reasoning pieces are joined in order and kept apart from the content. The finish
    // reason comes in the same chunk as the last text, so both must be read from it.
    QTest::newRow("reasoning then content")
        << ScriptedAnswer::events({reasoningEvent(QStringLiteral("先想")),
                                   reasoningEvent(QStringLiteral("一想")),
                                   chunkEvent({{QLatin1String("content"), QStringLiteral("好")}},
                                              QStringLiteral("stop")),
                                   doneEvent()})
        << false << QString() << QStringLiteral("好") << QStringLiteral("先想一想")
        << QStringLiteral("stop") << QJsonObject();

    // The text is sent under the key reasoning. An answer with reasoning but no content or calls
    // counts as a success, unlike the stream with only a role event in answerlessSuccessFails.
    QTest::newRow("reasoning only, cut by the token limit")
        << ScriptedAnswer::events(
               {chunkEvent({{QLatin1String("reasoning"), QStringLiteral("还在想")}}),
                chunkEvent({}, QStringLiteral("length")), doneEvent()})
        << false << QString() << QString() << QStringLiteral("还在想") << QStringLiteral("length")
        << QJsonObject();

    // The usage comes in a chunk of its own after the one with the finish reason, so reading has
    // to go on until the done event, and the later chunk must not wipe the finish reason.
    QTest::newRow("usage chunk")
        << ScriptedAnswer::events({chunkEvent({{QLatin1String("content"), QStringLiteral("好")}},
                                              QStringLiteral("stop")),
                                   chunkEvent({}, QString(), usageOf(7, 1), true), doneEvent()})
        << false << QString() << QStringLiteral("好") << QString() << QStringLiteral("stop")
        << usageOf(7, 1);
}

// Runs each answer in up to two stages against one server: first through the model, to check what
// the reply exposes, then, if there are calls, through an executor, to check the follow-up
// request.
void OpenAICompatibleModelRequestsTest::answerShapes()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(bool, streamToolCalls);
    QFETCH(QString, calls);
    QFETCH(QString, text);
    QFETCH(QString, reasoning);
    QFETCH(QString, finishReason);
    QFETCH(QJsonObject, usage);

    // A star in the expected text stands for an id the server did not supply. It is matched only
    // if the reply's id is empty, so the model must pass the gap on as it is; the executor stage
    // then requires an id to be there. Only the first call is looked at, which is enough as the
    // rows with a star have a single call.
    const auto matchesCalls = [&calls](const QVector<ToolCall>& got) {
        QString described = describeCalls(got);
        if (calls.startsWith(QLatin1Char('*')) && !got.isEmpty() && got.first().id.isEmpty())
            described.prepend(QLatin1Char('*'));
        return described == calls;
    };
    ModelConfig profile;
    LoopbackChatServer server;
    // Streaming and usage are switched on for all rows, so whether a request is streamed depends
    // only on the tools offered and on streamToolCalls.
    profile = profileFor(server.baseUrl(), true);
    profile.streamToolCalls = streamToolCalls;
    profile.includeUsage = true;
    const QVector<ToolSpec> tools = calls.isEmpty() ? QVector<ToolSpec>() : oneTool();

    // The model alone.
    {
        server.enqueue(answer);
        OpenAICompatibleModel model;
        model.setConfig(profile);
        ReplyWatch watch(model.chat(conversation(), tools));
        // Connected after chat() has returned, yet no signal is lost, because the answer can
        // arrive only once waitForEnd() runs the event loop.
        QSignalSpy reasoningSpy(watch.reply, &ChatReply::reasoningDelta);
        QVERIFY(watch.waitForEnd());
        QCOMPARE(watch.failure(), QString());
        QVERIFY2(matchesCalls(watch.reply->toolCalls()),
                 qPrintable(describeCalls(watch.reply->toolCalls())));
        QCOMPARE(watch.finishedText(), text);
        QCOMPARE(watch.reply->reasoning(), reasoning);
        // The signal has to be emitted when there is reasoning and must stay silent when there is
        // none.
        QCOMPARE(reasoningSpy.isEmpty(), reasoning.isEmpty());
        QCOMPARE(watch.reply->finishReason(), finishReason);
        QCOMPARE(watch.reply->usage(), usage);
        if (!calls.isEmpty()) {
            // Tool calls always end in a whole response, streamed or not.
            QCOMPARE(watch.responses.count(), 1);
            QCOMPARE(watch.responses.first().value(0).toJsonObject(), watch.reply->response());
        }
        const QJsonObject body = server.requests().constLast().json();
        // A request is plain only if tools are offered and streamToolCalls is off.
        QCOMPARE(body.value(QLatin1String("stream")).toBool(), tools.isEmpty() || streamToolCalls);
        // includeUsage is set in every row, but stream_options may be sent only with a streamed
        // request.
        QCOMPARE(body.contains(QLatin1String("stream_options")),
                 body.value(QLatin1String("stream")).toBool());
    }
    if (calls.isEmpty())
        return;

    // One executor turn: what goes back to the server pairs every call with its result.
    server.enqueue(answer);
    // The executor needs a second answer without calls, otherwise the turn would not end after the
    // tool results are sent.
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("完成"))));
    OpenAICompatibleModel model;
    model.setConfig(profile);
    ToolRegistry registry;
    // Both names are registered because the interleaved row calls summary as well as lookup.
    for (const QString& name : {QStringLiteral("lookup"), QStringLiteral("summary")}) {
        auto* tool = new FunctionTool(
            name, QStringLiteral("test tool"), QJsonObject(), ToolPermission::ReadOnly,
            [name](const QJsonObject& input) {
                ToolResult result;
                result.success = true;
                result.content =
                    name + QLatin1Char(':') +
                    QString::fromUtf8(QJsonDocument(input).toJson(QJsonDocument::Compact));
                return result;
            });
        QString error;
        QVERIFY(registry.registerTool(tool, &error));
    }
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setToolRegistry(&registry);
    // Both spies are connected before run(), so no signal of the turn can be missed.
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);
    // The server has already recorded the request of the first stage, so only the difference
    // counts: one request that brings the calls and one that returns their results.
    const int before = server.requests().size();
    executor.run(QStringLiteral("查 P-101"));
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(server.requests().size(), before + 2);
    // Read from the last request, which holds the conversation so far. One message comes first,
    // the assistant's message with the calls is at index 1, and the results follow from index 2 in
    // the order of the calls.
    const QJsonArray sent =
        server.requests().constLast().json().value(QLatin1String("messages")).toArray();
    const QJsonObject assistant = sent.at(1).toObject();
    QCOMPARE(assistant.value(QLatin1String("role")).toString(), QStringLiteral("assistant"));
    const QJsonArray echoed = assistant.value(QLatin1String("tool_calls")).toArray();
    // The expected text separates calls with semicolons, so their number is the semicolons plus
    // one: "a|...;b|..." has one and stands for two calls.
    QCOMPARE(echoed.size(), calls.count(QLatin1Char(';')) + 1);
    for (int i = 0; i < echoed.size(); ++i) {
        const QString id = echoed.at(i).toObject().value(QLatin1String("id")).toString();
        // Must hold for the rows where the server sent no id too. By this point one has to be
        // filled in, since the result below can refer to its call only through it.
        QVERIFY(!id.isEmpty());
        const QJsonObject result = sent.at(2 + i).toObject();
        QCOMPARE(result.value(QLatin1String("role")).toString(), QStringLiteral("tool"));
        QCOMPARE(result.value(QLatin1String("tool_call_id")).toString(), id);
    }
    QCOMPARE(assistant.value(QLatin1String("reasoning_content")).toString(), reasoning);
    // A missing key reads as 0, so rows without usage expect 0 here. The row with usage shows that
    // the count of the first answer is still there once the second has ended the turn.
    QCOMPARE(executor.lastTurnUsage().value(QLatin1String("total_tokens")).toInt(),
             usage.value(QLatin1String("total_tokens")).toInt());
}

// A core application is enough because the model, the executor and the loopback server need an
// event loop but no GUI.
QTEST_GUILESS_MAIN(OpenAICompatibleModelRequestsTest)
#include "tst_openaicompatiblemodel_requests.moc"
