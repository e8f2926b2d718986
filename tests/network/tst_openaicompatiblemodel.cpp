/*
 * Exercises the chat client end to end over loopback HTTP: how requests are built, how plain and
 * streamed answers are decoded, and how errors, retries, redirects, time limits and cancelling
 * behave. A test queues scripted answers, sets a profile on the model, wraps the reply of chat()
 * in a ReplyWatch before the event loop runs, and then checks the emitted signals together with
 * the requests the server recorded. Helpers write single stream events, so that a test can place
 * errors, cuts and pauses at exact points. The last tests add an AgentExecutor with tools, to
 * check what is sent back to the server after a tool call.
 */
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/DeepSeekModel.h>
#include <QtAgent/OpenAICompatibleModel.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include "LoopbackChatServer.h"
#include "network/OpenAIProtocol_p.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

// QTest::addColumn and QFETCH carry these types in a QVariant, which needs the declarations. They
// have to stand at global scope and before the first use as a column.
Q_DECLARE_METATYPE(ScriptedAnswer::Framing)
Q_DECLARE_METATYPE(ScriptedAnswer)

namespace {

// Everything one reply emits.
class ReplyWatch
{
public:
    // The spies connect here, so a watch must be made right after chat() returns and before the
    // event loop runs; signals emitted earlier would be lost.
    explicit ReplyWatch(ChatReply* watched)
        : reply(watched)
        , deltaSpy(watched, &ChatReply::deltaReceived)
        , responses(watched, &ChatReply::responseReceived)
        , finished(watched, &ChatReply::finished)
        , failed(watched, &ChatReply::failed)
        , canceled(watched, &ChatReply::canceled)
    {}

    // Returns whether the reply finished or failed within the time. Cancelling does not end this
    // wait, so tests that cancel look at the canceled spy instead.
    bool waitForEnd(int timeoutMs = 5000)
    {
        // If the reply has already ended, its signals will not come again and the loop below would
        // run until the timeout.
        if (terminalCount() > 0)
            return true;
        QEventLoop loop;
        // The local loop is the target of the connections, so they disappear with it when this
        // method returns.
        QObject::connect(reply, &ChatReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(reply, &ChatReply::failed, &loop, &QEventLoop::quit);
        // Quits the loop as well, so a hanging reply turns into a false result and not into a test
        // that never returns.
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        return terminalCount() > 0;
    }

    // The text pieces in the order they were emitted, which lets tests compare how a stream was
    // cut up and not just its sum.
    QStringList deltas() const
    {
        QStringList texts;
        for (const QList<QVariant>& arguments : deltaSpy)
            texts.append(arguments.value(0).toString());
        return texts;
    }
    // Counts both kinds of end, so 1 proves that exactly one was reported and 0 that a canceled
    // reply reported neither.
    int terminalCount() const { return finished.count() + failed.count(); }
    // Empty when the reply did not finish, so comparing with an expected text also catches a
    // failure.
    QString finishedText() const
    {
        return finished.isEmpty() ? QString() : finished.first().value(0).toString();
    }
    // Empty when nothing failed. Tests compare it with an empty string first, because a mismatch
    // then prints the whole report.
    QString failure() const
    {
        return failed.isEmpty() ? QString() : failed.first().value(0).toString();
    }

    // Not owned. The reply belongs to its parent, which is the model unless chat() was given
    // another one, so loops delete it themselves.
    ChatReply* reply;
    QSignalSpy deltaSpy;
    QSignalSpy responses;
    QSignalSpy finished;
    QSignalSpy failed;
    QSignalSpy canceled;
};

// Leaves the key, the time limit and the number of retries at their defaults; tests that need
// other values set them on the returned copy. Streaming is on unless the caller turns it off.
ModelConfig profileFor(const QString& baseUrl, bool stream = true)
{
    ModelConfig profile;
    profile.provider = openAiProviderId();
    profile.baseUrl = baseUrl;
    profile.model = QStringLiteral("loopback-model");
    profile.stream = stream;
    return profile;
}

// A system and a user message, the latter in Chinese, so that request bodies contain text outside
// ASCII.
QVector<ChatMessage> conversation()
{
    QVector<ChatMessage> messages;
    addSystemMessage(messages, QStringLiteral("You are terse."));
    addUserMessage(messages, QStringLiteral("你好"));
    return messages;
}

// Offering a tool also changes the mode of the request: without streamToolCalls the model asks for
// a plain answer even if the profile wants a stream.
QVector<ToolSpec> oneTool()
{
    ToolSpec tool;
    tool.name = QStringLiteral("find_abnormal_devices");
    tool.description = QStringLiteral("Lists devices out of range.");
    return {tool};
}

// A short event, so that feeding a stream at every boundary stays quick.
QByteArray tinyEvent(const QString& content, const QByteArray& lineEnd = "\n")
{
    // The line end is written twice, once to close the data line and once as the blank line that
    // completes the event. With "\r" the event ends in two lone carriage returns.
    QJsonObject delta;
    delta.insert(QLatin1String("content"), content);
    QJsonObject choice;
    choice.insert(QLatin1String("delta"), delta);
    QJsonObject chunk;
    chunk.insert(QLatin1String("choices"), QJsonArray{choice});
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + lineEnd + lineEnd;
}

// The argument is pasted in as it is, so it must be valid JSON by itself: an object, or a string
// with its quotes.
QByteArray errorEvent(const QByteArray& errorJson)
{
    return "data: {\"error\":" + errorJson + "}\n\n";
}

// Reports have a fixed order of lines: heading, URL, HTTP status if there was one, the cause, and
// the response last. Tests pick lines by position, counted from the front or from the end.
QStringList reportLines(const QString& report)
{
    return report.split(QLatin1Char('\n'));
}

// One chat.completion.chunk with the given delta, finish reason and usage.
QByteArray chunkEvent(const QJsonObject& delta, const QString& finishReason = QString(),
                      const QJsonObject& usage = QJsonObject(), bool noChoices = false)
{
    QJsonObject choice;
    choice.insert(QLatin1String("index"), 0);
    choice.insert(QLatin1String("delta"), delta);
    // A chunk in the middle of a stream carries an explicit null here and not an empty string, as
    // a service would send it.
    choice.insert(QLatin1String("finish_reason"),
                  finishReason.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(finishReason));
    QJsonObject chunk;
    chunk.insert(QLatin1String("object"), QStringLiteral("chat.completion.chunk"));
    // With noChoices the array is empty and the delta is dropped. That is the shape of the last
    // chunk, which brings only the usage.
    chunk.insert(QLatin1String("choices"), noChoices ? QJsonArray() : QJsonArray{choice});
    if (!usage.isEmpty())
        chunk.insert(QLatin1String("usage"), usage);
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

// One streamed piece of a tool call; an index below 0 is left out, as some servers do.
QJsonObject callPiece(int index, const QString& id, const QString& name, const QString& arguments)
{
    // The first piece of a call brings id and name, later ones just more argument text. Passing
    // empty strings for id and name gives such a later piece.
    QJsonObject function;
    if (!name.isEmpty())
        function.insert(QLatin1String("name"), name);
    function.insert(QLatin1String("arguments"), arguments);
    QJsonObject piece;
    if (index >= 0)
        piece.insert(QLatin1String("index"), index);
    if (!id.isEmpty()) {
        piece.insert(QLatin1String("id"), id);
        piece.insert(QLatin1String("type"), QStringLiteral("function"));
    }
    piece.insert(QLatin1String("function"), function);
    return piece;
}

// One event may hold pieces of several calls; the interleaved row below relies on that.
QByteArray callsEvent(const QJsonArray& pieces)
{
    return chunkEvent(QJsonObject{{QLatin1String("tool_calls"), pieces}});
}

// Writes the field "reasoning_content". The answer shapes also include a stream that uses
// "reasoning" for the same purpose.
QByteArray reasoningEvent(const QString& reasoning)
{
    return chunkEvent(QJsonObject{{QLatin1String("reasoning_content"), reasoning}});
}

// The total is computed, so usageOf(10, 5) reports 15 and sums over several answers stay
// consistent.
QJsonObject usageOf(int prompt, int completion)
{
    return QJsonObject{{QLatin1String("prompt_tokens"), prompt},
                       {QLatin1String("completion_tokens"), completion},
                       {QLatin1String("total_tokens"), prompt + completion}};
}

// Turns calls into one comparable line, such as "a|lookup|{};b|summary|{}". It uses the raw
// argument text, so differences in spacing show up as well.
QString describeCalls(const QVector<ToolCall>& calls)
{
    QStringList described;
    for (const ToolCall& call : calls)
        described.append(
            QStringList{call.id, call.name, call.argumentsText}.join(QLatin1Char('|')));
    return described.join(QLatin1Char(';'));
}

} // namespace

// A slot ending in _data only fills the table for the slot it is named after; Qt Test calls that
// one once per row.
class OpenAICompatibleModelTest : public QObject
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
    void failureReport_data();
    void failureReport();
    void refusedConnectionHasNoStatusLine();

    void streamDeltas_data();
    void streamDeltas();
    void streamFramings_data();
    void streamFramings();
    void streamSplitAtEveryByteBoundary();
    void streamResetMidwayFailsAndKeepsText();
    void errorEventInsideStreamFails();
    void serverIgnoringStreamFlagGivesPlainAnswer_data();
    void serverIgnoringStreamFlagGivesPlainAnswer();
    void answersLargerThanReadBufferArriveWhole_data();
    void answersLargerThanReadBufferArriveWhole();

    void cancelAbortsTransfer_data();
    void cancelAbortsTransfer();
    void destroyingReplyAbortsTransfer();
    void destroyingModelMidStreamIsSafe();
    void inactivityTimeoutFails_data();
    void inactivityTimeoutFails();
    void timeoutCountsInactivityNotTotalTime();
    void zeroTimeoutMeansNoLimit();

    void apiKeyNeverInFailureText_data();
    void apiKeyNeverInFailureText();

    void streamEnds_data();
    void streamEnds();
    void answerlessSuccessFails_data();
    void answerlessSuccessFails();
    void errorInsideStreamFails_data();
    void errorInsideStreamFails();

    void retriedStatuses_data();
    void retriedStatuses();
    void retryAfterIsHonoured_data();
    void retryAfterIsHonoured();
    void refusedConnectionIsRetriedWithBackoff();
    void lastAttemptIsReported();
    void noRetryOnceADeltaWasPassedOn();
    void cancelDuringBackoffEndsAtOnce();

    void queuedCallsDoNotTimeOutWhileWaiting();
    void keptAliveConnectionIsReused();
    void sharedNetworkAccessManagerIsUsed();
    void destroyingTheSharedManagerEndsTheReply();

    void sameHostRedirectIsFollowedOnce_data();
    void sameHostRedirectIsFollowedOnce();
    void otherHostRedirectFailsWithoutTheKey_data();
    void otherHostRedirectFailsWithoutTheKey();

    void keyRedaction_data();
    void keyRedaction();
    void overlongStreamLineFails_data();
    void overlongStreamLineFails();
    void destroyingModelFailsForeignParentedReplies();
    void destroyingModelEndsAnExecutorTurn();

    void answerShapes_data();
    void answerShapes();
    void streamedToolCallSplitAtEveryByte();
    void unknownToolIsAnsweredBeforeTheNextRequest();
    void thinkingModelGetsItsReasoningBack();
};

// The port is known only when the server is up, so a row gives the path and the blanks around the
// address, and the test puts the address together.
void OpenAICompatibleModelTest::requestTargetNormalisesBaseUrl_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("bare") << QString() << QStringLiteral("/v1") << QString()
                          << QByteArray("/v1/chat/completions");
    // Blanks and a tab around the address are ignored, and the trailing slash must not double in
    // the target.
    QTest::newRow("trailing slash and spaces")
        << QStringLiteral("  ") << QStringLiteral("/v1/") << QStringLiteral(" \t")
        << QByteArray("/v1/chat/completions");
    QTest::newRow("double slash") << QString() << QStringLiteral("/v1//") << QString()
                                  << QByteArray("/v1/chat/completions");
    // No version segment is added for an address without a path; the target is just
    // "/chat/completions".
    QTest::newRow("service root") << QString() << QString() << QString()
                                  << QByteArray("/chat/completions");
    QTest::newRow("root with slash")
        << QString() << QStringLiteral("/") << QString() << QByteArray("/chat/completions");
}

void OpenAICompatibleModelTest::requestTargetNormalisesBaseUrl()
{
    QFETCH(QString, prefix);
    QFETCH(QString, path);
    QFETCH(QString, suffix);
    QFETCH(QByteArray, target);

    LoopbackChatServer server;
    QVERIFY(server.isListening());
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    OpenAICompatibleModel model;
    // Prefix and suffix surround the whole address, so they test trimming and not the joining of
    // paths.
    model.setConfig(profileFor(prefix + server.baseUrl(path) + suffix));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(server.requests().size(), 1);
    // Checks the method beside the target, because a request to the right path with another method
    // would be useless to the service.
    QCOMPARE(server.requests().at(0).method, QByteArray("POST"));
    QCOMPARE(server.requests().at(0).target, target);
}

// Blank means empty after trimming: spaces and tabs count as missing just like an empty string.
void OpenAICompatibleModelTest::blankBaseUrlOrModelFailsWithoutRequest_data()
{
    QTest::addColumn<bool>("blankBaseUrl");
    QTest::addColumn<QString>("model");

    QTest::newRow("base URL of spaces") << true << QStringLiteral("loopback-model");
    QTest::newRow("model of spaces") << false << QStringLiteral("   ");
    QTest::newRow("empty model") << false << QString();
}

void OpenAICompatibleModelTest::blankBaseUrlOrModelFailsWithoutRequest()
{
    QFETCH(bool, blankBaseUrl);
    QFETCH(QString, model);

    LoopbackChatServer server;
    // In the rows about the model name the address is valid, so the failure can only come from the
    // name.
    ModelConfig profile = profileFor(blankBaseUrl ? QStringLiteral("  \t ") : server.baseUrl());
    profile.model = model;
    OpenAICompatibleModel chatModel;
    chatModel.setConfig(profile);

    // A reply is returned even for an unusable profile, so callers need no separate path for
    // configuration errors.
    ChatReply* reply = chatModel.chat(conversation(), {});
    // With no parent passed, the model becomes the parent and the reply is deleted along with it.
    QCOMPARE(reply->parent(), &chatModel);
    ReplyWatch watch(reply);
    QVERIFY(watch.waitForEnd());
    // The spy was connected after chat() had returned and still counts one failure, so the failure
    // is emitted later and not inside the call.
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.failure(), QStringLiteral("Missing baseUrl or model."));
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(server.requests().size(), 0);
}

void OpenAICompatibleModelTest::requestHeaders_data()
{
    QTest::addColumn<QString>("apiKey");

    QTest::newRow("with key") << QStringLiteral("sk-loopback-0123");
    QTest::newRow("without key") << QString();
}

void OpenAICompatibleModelTest::requestHeaders()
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
    // value(0) gives an empty request if none arrived, so the checks below fail normally instead
    // of reading past the end.
    const RecordedRequest request = server.requests().value(0);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // Without a key the header is absent altogether; sending "Bearer " with nothing after it would
    // be a different request.
    QCOMPARE(request.hasHeader("Authorization"), !apiKey.isEmpty());
    if (!apiKey.isEmpty())
        QCOMPARE(request.header("Authorization"), "Bearer " + apiKey.toUtf8());
}

// The expected flag is the profile's flag, except that offered tools turn it off while
// streamToolCalls is not set.
void OpenAICompatibleModelTest::requestBody_data()
{
    QTest::addColumn<bool>("streamFlag");
    QTest::addColumn<bool>("withTools");
    QTest::addColumn<bool>("expectedStream");

    QTest::newRow("stream flag, no tools") << true << false << true;
    QTest::newRow("stream flag, tools offered") << true << true << false;
    QTest::newRow("no stream flag, no tools") << false << false << false;
}

void OpenAICompatibleModelTest::requestBody()
{
    QFETCH(bool, streamFlag);
    QFETCH(bool, withTools);
    QFETCH(bool, expectedStream);

    LoopbackChatServer server;
    // The streamed answer is only the end marker and holds no text. The outcome of the reply is
    // not compared here, as the test is about the recorded request.
    server.enqueue(expectedStream ? ScriptedAnswer::events({doneEvent()})
                                  : ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile = profileFor(server.baseUrl(), streamFlag);
    // The blanks must arrive unchanged. A name made only of blanks is refused elsewhere, but a
    // name with blanks around it is not trimmed.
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
    // Parsing and printing the body again must give the same bytes, which shows that it was sent
    // in compact form without additional blanks.
    QCOMPARE(request.body, QJsonDocument(body).toJson(QJsonDocument::Compact));

    QStringList expectedKeys{QStringLiteral("max_tokens"), QStringLiteral("messages"),
                             QStringLiteral("model"), QStringLiteral("stream"),
                             QStringLiteral("temperature")};
    // The two tool fields appear together or not at all.
    if (withTools)
        expectedKeys << QStringLiteral("tool_choice") << QStringLiteral("tools");
    // QJsonObject::keys() is sorted, so the list it is compared with has to be sorted too.
    expectedKeys.sort();
    QCOMPARE(body.keys(), expectedKeys);
    QCOMPARE(body.value(QLatin1String("model")).toString(), QStringLiteral(" spaced-model "));
    QCOMPARE(body.value(QLatin1String("temperature")).toDouble(), 0.7);
    QCOMPARE(body.value(QLatin1String("max_tokens")).toInt(), 77);
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), expectedStream);
    // The messages must be exactly what toJson() gives, in the order of the conversation.
    QJsonArray expectedMessages;
    for (const ChatMessage& message : messages)
        expectedMessages.append(message.toJson());
    QCOMPARE(body.value(QLatin1String("messages")).toArray(), expectedMessages);
    if (withTools) {
        QCOMPARE(body.value(QLatin1String("tools")).toArray(),
                 QJsonArray{toolSpecToJson(tools.at(0))});
        QCOMPARE(body.value(QLatin1String("tool_choice")).toString(), QStringLiteral("auto"));
    }
}

void OpenAICompatibleModelTest::plainAnswer_data()
{
    QTest::addColumn<QJsonObject>("completion");
    QTest::addColumn<QString>("content");

    QTest::newRow("text") << completionJson(QStringLiteral("设备运行正常。"))
                          << QStringLiteral("设备运行正常。");
    // An answer that consists only of tool calls has empty content, and the test expects that
    // empty text as its one delta.
    QTest::newRow("tool calls") << completionJson(QString(),
                                                  QJsonArray{toolCallJson(QStringLiteral("call_1"),
                                                                          QStringLiteral("lookup"),
                                                                          QJsonObject())})
                                << QString();
    QJsonObject cut = completionJson(QStringLiteral("截断的"));
    // QJsonArray and QJsonObject are values, so the changed choice is written back into the array
    // and the array into the object. Without the two steps the finish reason would not change.
    QJsonArray choices = cut.value(QLatin1String("choices")).toArray();
    QJsonObject choice = choices.at(0).toObject();
    choice.insert(QLatin1String("finish_reason"), QStringLiteral("length"));
    choices.replace(0, choice);
    cut.insert(QLatin1String("choices"), choices);
    // The finish reason "length" marks a shortened answer, which is still a success with its text.
    QTest::newRow("cut by the token limit") << cut << QStringLiteral("截断的");
}

void OpenAICompatibleModelTest::plainAnswer()
{
    QFETCH(QJsonObject, completion);
    QFETCH(QString, content);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completion));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    // A tool is offered, so the request is a plain one although the profile has streaming switched
    // on.
    ReplyWatch watch(model.chat(conversation(), oneTool()));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.responses.count(), 1);
    // The signal passes on the whole completion object unchanged, and response() keeps the same
    // object.
    QCOMPARE(watch.responses.first().value(0).toJsonObject(), completion);
    QCOMPARE(watch.reply->response(), completion);
    // A plain answer is delivered as one delta with the full content, so a listener that only
    // shows deltas works in both modes.
    QCOMPARE(watch.deltas(), QStringList{content});
    QCOMPARE(watch.finished.count(), 1);
    QCOMPARE(watch.finishedText(), content);
    // Decodes the same object directly, so finish reason and number of calls are compared with the
    // protocol code and not with copies in the table.
    const OpenAIProtocol::Answer answer = OpenAIProtocol::decodeCompletion(completion);
    QCOMPARE(watch.reply->finishReason(), answer.finishReason);
    QCOMPARE(watch.reply->toolCalls().size(), answer.toolCalls.size());
    QVERIFY(watch.reply->isFinished());
}

// The column "extract" is what the report quotes from the body: plain text as it came, JSON in
// compact form, or a fixed note for an empty body.
void OpenAICompatibleModelTest::invalidPlainBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("extract");

    QTest::newRow("not JSON") << QByteArray("upstream said no")
                              << QStringLiteral("upstream said no");
    // This body is valid JSON, but not an object. It fails in the same way, and " [ 1 ] " is
    // quoted as "[1]".
    QTest::newRow("array of one number") << QByteArray(" [ 1 ] ") << QStringLiteral("[1]");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("(empty response body)");
}

void OpenAICompatibleModelTest::invalidPlainBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, extract);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(200, "OK", body));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), false));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    // Takes the reason from Qt's own parser, since the wording is Qt's and the report is expected
    // to repeat it.
    QJsonParseError parseError;
    QJsonDocument::fromJson(body, &parseError);
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.failure(), QStringLiteral("Invalid JSON response: %1\nResponse: %2")
                                  .arg(parseError.errorString(), extract));
    // Neither the response signal nor finished may come before or beside the failure.
    QCOMPARE(watch.responses.count(), 0);
    QCOMPARE(watch.finished.count(), 0);
}

void OpenAICompatibleModelTest::failureReport_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("statusLine");
    QTest::addColumn<QString>("responseLine");

    // 12 characters, 3000 times x and 14 characters make 3026, well over the 2000 characters that
    // the report quotes.
    const QByteArray page = "<html><body>" + QByteArray(3000, 'x') + "</body></html>";
    // The error object exists but says nothing, so the report falls back to the whole body in
    // compact form.
    const QByteArray emptyError = R"({"error":{"message":""},"id":7})";
    // Each case runs in both modes, because an error status must be reported the same way whether
    // or not a stream was asked for.
    for (const bool streamed : {false, true}) {
        const char* mode = streamed ? "streamed" : "plain";
        QTest::addRow("%s 401 error object", mode)
            << streamed << 401 << QByteArray("Unauthorized")
            << QByteArray(
                   R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})")
            << QStringLiteral("HTTP status: 401 Unauthorized")
            << QStringLiteral("Response: Incorrect API key; type=invalid_request_error");
        // A body of blanks and a line end counts as empty.
        QTest::addRow("%s 500 empty body", mode)
            << streamed << 500 << QByteArray("Internal Server Error") << QByteArray("  \r\n")
            << QStringLiteral("HTTP status: 500 Internal Server Error")
            << QStringLiteral("Response: (empty response body)");
        QTest::addRow("%s 502 proxy page", mode)
            << streamed << 502 << QByteArray("Bad Gateway") << page
            << QStringLiteral("HTTP status: 502 Bad Gateway")
            << QStringLiteral("Response: %1").arg(QString::fromLatin1(page.left(2000)));
        // A code that is a number is left out of the response line; a code that is a string is
        // shown, as in the next case.
        QTest::addRow("%s 429 numeric code", mode)
            << streamed << 429 << QByteArray("Too Many Requests")
            << QByteArray(R"({"error":{"message":"Slow down","type":"requests","code":429}})")
            << QStringLiteral("HTTP status: 429 Too Many Requests")
            << QStringLiteral("Response: Slow down; type=requests");
        // Parts that are missing leave no trace: with neither message nor type, the line begins
        // with the code.
        QTest::addRow("%s 403 code only", mode)
            << streamed << 403 << QByteArray("Forbidden")
            << QByteArray(R"({"error":{"code":"unsupported_country"}})")
            << QStringLiteral("HTTP status: 403 Forbidden")
            << QStringLiteral("Response: code=unsupported_country");
        // Some services put a bare string under "error" instead of an object; the string is then
        // the message.
        QTest::addRow("%s 400 error string", mode) << streamed << 400 << QByteArray("Bad Request")
                                                   << QByteArray(R"({"error":"Model 不存在"})")
                                                   << QStringLiteral("HTTP status: 400 Bad Request")
                                                   << QStringLiteral("Response: Model 不存在");
        QTest::addRow("%s 404 top-level message", mode)
            << streamed << 404 << QByteArray("Not Found")
            << QByteArray(R"({"message":"No such route"})")
            << QStringLiteral("HTTP status: 404 Not Found")
            << QStringLiteral("Response: No such route");
        // Without a reason phrase the status line ends after the number, with no blank behind it.
        QTest::addRow("%s 503 nothing usable", mode)
            << streamed << 503 << QByteArray() << emptyError << QStringLiteral("HTTP status: 503")
            << QStringLiteral("Response: %1")
                   .arg(QString::fromUtf8(
                       QJsonDocument::fromJson(emptyError).toJson(QJsonDocument::Compact)));
    }
}

void OpenAICompatibleModelTest::failureReport()
{
    QFETCH(bool, streamed);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, body);
    QFETCH(QString, statusLine);
    QFETCH(QString, responseLine);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(status, reason, body));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(QStringLiteral("/v1/")), streamed));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    // All five lines are present for an HTTP error, so the fixed positions below hold in each row.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0), QStringLiteral("OpenAI-compatible request failed."));
    QCOMPARE(lines.at(1),
             QStringLiteral("URL: %1").arg(server.baseUrl(QStringLiteral("/v1/chat/completions"))));
    QCOMPARE(lines.at(2), statusLine);
    // The rest of this line is Qt's wording, so only its beginning is compared.
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("Network error: ")), qPrintable(lines.at(3)));
    QCOMPARE(lines.at(4), responseLine);
}

// Without an HTTP answer there is no status to show. The line is left out instead of showing 0,
// and the network error moves up from index 3 to index 2.
void OpenAICompatibleModelTest::refusedConnectionHasNoStatusLine()
{
    OpenAICompatibleModel model;
    const QString base = LoopbackChatServer::refusingBaseUrl();
    model.setConfig(profileFor(base));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    const QStringList lines = reportLines(watch.failure());
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), QStringLiteral("OpenAI-compatible request failed."));
    QCOMPARE(lines.at(1), QStringLiteral("URL: %1/chat/completions").arg(base));
    QVERIFY2(
        lines.at(2).startsWith(
            QStringLiteral("Network error: %1 (").arg(int(QNetworkReply::ConnectionRefusedError))),
        qPrintable(lines.at(2)));
    QCOMPARE(lines.at(3), QStringLiteral("Response: (empty response body)"));
}

// Each row gives the bytes of a whole stream and the deltas that must come out of it; joined, the
// deltas are also the final text.
void OpenAICompatibleModelTest::streamDeltas_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("deltas");

    const QStringList hello{QStringLiteral("Hel"), QStringLiteral("lo, "), QStringLiteral("世界")};
    // The role event comes first and has no text, so it produces no delta.
    QTest::newRow("line feeds") << roleEvent() + contentEvent(hello.at(0)) +
                                       contentEvent(hello.at(1)) + contentEvent(hello.at(2)) +
                                       doneEvent()
                                << hello;
    // The same events with "\r\n" at each line end must read exactly like the ones with "\n".
    QTest::newRow("carriage returns")
        << QByteArray(roleEvent() + contentEvent(hello.at(0)) + contentEvent(hello.at(1)) +
                      contentEvent(hello.at(2)) + doneEvent())
               .replace("\n", "\r\n")
        << hello;
    // Lines that begin with a colon are comments, and the fields event, id and retry do not
    // disturb the data. An event with empty content gives no delta either.
    QTest::newRow("comments, fields and role-only events")
        << ": keep-alive\n\nevent: message\nid: 1\nretry: 10\n" + roleEvent() + "event: message\n" +
               contentEvent(hello.at(0)) + ": ping\n\n" + tinyEvent(QString()) +
               contentEvent(hello.at(1)) + contentEvent(hello.at(2)) + doneEvent()
        << hello;
    // A stream may simply end without the marker; complete events are enough for a finished
    // answer.
    QTest::newRow("no done marker")
        << contentEvent(hello.at(0)) + contentEvent(hello.at(1)) + contentEvent(hello.at(2))
        << hello;
    // Reading stops at the end marker, so neither the valid event after it nor the loose text has
    // an effect.
    QTest::newRow("events after done are ignored")
        << contentEvent(hello.at(0)) + doneEvent() + contentEvent(hello.at(1)) + "garbage"
        << QStringList{hello.at(0)};
    // The event stream format also allows a single carriage return as a line end, so two of them
    // in a row complete an event.
    QTest::newRow("lone carriage returns")
        << QByteArray(contentEvent(hello.at(0)) + contentEvent(hello.at(1)) + doneEvent())
               .replace("\n", "\r")
        << QStringList(hello.mid(0, 2));
    // The mark is three bytes in front of the first field name. If it were kept, that line would
    // not be recognised as data.
    QTest::newRow("byte order mark before the first event")
        << "\xEF\xBB\xBF" + contentEvent(hello.at(0)) + doneEvent() << QStringList(hello.mid(0, 1));
    // Several data lines of one event are joined with a line feed. Here the break falls between
    // two JSON tokens, so the joined text is still valid.
    QTest::newRow("one event over two data lines")
        << QByteArray("data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"a\"}}]}\n\n") +
               doneEvent()
        << QStringList{QStringLiteral("a")};
    // The mere presence of "error" is not a failure: null, an empty object, false and an empty
    // string all mean that there is none.
    QTest::newRow("empty error members in ordinary chunks")
        << "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
           "data: {\"error\":{},\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
           "data: {\"error\":false,\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\n"
           "data: {\"error\":\"\",\"choices\":[{\"delta\":{\"content\":\"d\"}}]}\n\n" +
               doneEvent()
        << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                       QStringLiteral("d")};
    // trimmed() removes the blank line, and the single "\n" only closes the data line. The event
    // is therefore still waiting when the stream ends and must be delivered then.
    QTest::newRow("pending event dispatched at the end")
        << contentEvent(hello.at(0)) + contentEvent(hello.at(1)).trimmed() + "\n"
        << QStringList(hello.mid(0, 2));
    // Broken JSON, a value that is no object, an object without usable choices and content that is
    // a number are passed over, and the next good event is still read.
    QTest::newRow("unreadable payloads are skipped")
        << "data: {not json\n\ndata: [1]\n\ndata: {\"choices\":[]}\n\ndata: {}\n\n"
           "data:{\"choices\":[{\"delta\":{\"content\":7}}]}\n\n" +
               contentEvent(hello.at(0))
        << QStringList{hello.at(0)};
    // The blank after "data:" is optional in the format.
    QTest::newRow("data without space") << QByteArray("data:{\"choices\":[{\"delta\":{\"content\":"
                                                      "\"a\"}}]}\n\n")
                                        << QStringList{QStringLiteral("a")};
}

void OpenAICompatibleModelTest::streamDeltas()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, deltas);

    LoopbackChatServer server;
    // The whole stream is one piece, so many events reach the parser at once. Splits between
    // pieces are covered by the test of each byte boundary.
    server.enqueue(ScriptedAnswer::events({body}));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.deltas(), deltas);
    QCOMPARE(watch.finishedText(), deltas.join(QString()));
    // A streamed text answer has no single completion object, so the signal stays silent and
    // response() stays empty.
    QCOMPARE(watch.responses.count(), 0);
    QCOMPARE(watch.reply->response(), QJsonObject());
}

// The three ways in which HTTP/1.1 marks the end of a body. The client must not depend on one of
// them.
void OpenAICompatibleModelTest::streamFramings_data()
{
    QTest::addColumn<ScriptedAnswer::Framing>("framing");

    QTest::newRow("chunked") << ScriptedAnswer::Framing::Chunked;
    QTest::newRow("content length") << ScriptedAnswer::Framing::ContentLength;
    QTest::newRow("close delimited") << ScriptedAnswer::Framing::CloseDelimited;
}

void OpenAICompatibleModelTest::streamFramings()
{
    QFETCH(ScriptedAnswer::Framing, framing);

    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("one ")), contentEvent(QStringLiteral("two")), doneEvent()},
        5);
    // Set after events() has built the answer, so the three rows differ in nothing but the
    // framing.
    answer.framing = framing;
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.deltas(), (QStringList{QStringLiteral("one "), QStringLiteral("two")}));
    QCOMPARE(watch.finishedText(), QStringLiteral("one two"));
}

// Every split point, including those inside the UTF-8 bytes of the Chinese text and between
// the carriage return and line feed, must give the same deltas as the whole stream.
void OpenAICompatibleModelTest::streamSplitAtEveryByteBoundary()
{
    const QStringList expected{QStringLiteral("温度"), QStringLiteral(" ok"),
                               QStringLiteral("报警")};
    // Mixes "\r\n" and "\r" within one stream, so a split can fall between the two characters of
    // one line end and also between two separate line ends.
    const QByteArray body = tinyEvent(expected.at(0), "\r\n") + tinyEvent(expected.at(1), "\r") +
                            tinyEvent(expected.at(2), "\r\n") + doneEvent();

    LoopbackChatServer server;
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));
    // Starts at 1 and stops before the full size, so both pieces always hold at least one byte.
    for (int split = 1; split < body.size(); ++split) {
        ScriptedAnswer answer = ScriptedAnswer::events({body.left(split)});
        // The short pause makes the second piece leave the server on its own and not together with
        // the first.
        answer.withPiece(body.mid(split), 2);
        server.enqueue(answer);

        ReplyWatch watch(model.chat(conversation(), {}));
        QVERIFY(watch.waitForEnd());
        QCOMPARE(watch.failure(), QString());
        // Prints the split position, as the deltas alone would not show which of the many rounds
        // went wrong.
        QVERIFY2(watch.deltas() == expected, qPrintable(QString::number(split)));
        QCOMPARE(watch.finishedText(), expected.join(QString()));
        // The replies are children of the model, which lives through the whole loop, so without
        // this they would pile up until the end.
        watch.reply->deleteLater();
    }

    // And one byte at a time.
    ScriptedAnswer answer = ScriptedAnswer::events({});
    // Each byte is now a piece of its own, so the parser has to carry its state across many reads
    // within a single line.
    for (int i = 0; i < body.size(); ++i)
        answer.withPiece(body.mid(i, 1), 1);
    server.enqueue(answer);
    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.deltas(), expected);
}

void OpenAICompatibleModelTest::streamResetMidwayFailsAndKeepsText()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(QStringLiteral("部分")),
                                                    contentEvent(QStringLiteral("答案")),
                                                    contentEvent(QStringLiteral("never"))},
                                                   5);
    // The server drops the connection after the second of three pieces, so "never" is not sent.
    answer.cutAfterPieces = 2;
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    // The status had already arrived as 200, so the report shows a successful status next to a
    // network error.
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: 200 OK"));
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("Network error: ")), qPrintable(lines.at(3)));
    // Text that was received before the break stays readable in the failed reply: the two pieces,
    // joined.
    QCOMPARE(watch.reply->text(), QStringLiteral("部分答案"));
}

void OpenAICompatibleModelTest::errorEventInsideStreamFails()
{
    LoopbackChatServer server;
    // The error and the text "after" are in the same piece. The text is therefore already in hand
    // when the error is found, and must still not be passed on.
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("Hel")),
         errorEvent(R"({"message":"Rate limit reached","type":"rate_limit"})") +
             contentEvent(QStringLiteral("after"))});
    // The next piece is due 20 seconds later, so the connection can only close in time if the
    // client gives it up.
    answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    // There is no network error line here, as the transport worked; the report goes from the
    // status directly to the service's message.
    QCOMPARE(lines, (QStringList{QStringLiteral("OpenAI-compatible request failed."),
                                 QStringLiteral("URL: %1").arg(
                                     server.baseUrl(QStringLiteral("/chat/completions"))),
                                 QStringLiteral("HTTP status: 200 OK"),
                                 QStringLiteral("Response: Rate limit reached; type=rate_limit")}));
    QCOMPARE(watch.deltas(), QStringList{QStringLiteral("Hel")});
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    // Closing the connection may cause further network signals, which must not be reported as a
    // second end.
    QCOMPARE(watch.terminalCount(), 1);
}

void OpenAICompatibleModelTest::serverIgnoringStreamFlagGivesPlainAnswer_data()
{
    QTest::addColumn<QJsonObject>("completion");
    QTest::addColumn<QString>("content");

    // The answer is an ordinary completion object, not a stream of events.
    QTest::newRow("text") << completionJson(QStringLiteral("整段回答"))
                          << QStringLiteral("整段回答");
}

void OpenAICompatibleModelTest::serverIgnoringStreamFlagGivesPlainAnswer()
{
    QFETCH(QJsonObject, completion);
    QFETCH(QString, content);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completion));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    // Makes sure that a stream was requested; otherwise the rest would only repeat the plain test.
    QCOMPARE(server.requests().value(0).json().value(QLatin1String("stream")).toBool(), true);
    QCOMPARE(watch.failure(), QString());
    // The client goes by what arrived: for a whole object it emits the response signal and one
    // delta, just as after a plain request.
    QCOMPARE(watch.responses.count(), 1);
    QCOMPARE(watch.reply->response(), completion);
    QCOMPARE(watch.deltas(), QStringList{content});
    QCOMPARE(watch.finishedText(), content);
}

// A stream is read through a bounded buffer, so the transfer waits for the parser; an answer
// many times that buffer, in one piece or whole-object, must still arrive complete.
void OpenAICompatibleModelTest::answersLargerThanReadBufferArriveWhole_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<QString>("text");

    QString text;
    QByteArray events;
    // Builds 20000 events of one piece each, with the Chinese piece at each index divisible by 3,
    // so characters of several bytes occur throughout the data.
    for (int i = 0; i < 20000; ++i) {
        const QString piece = i % 3 ? QStringLiteral(" valve") : QStringLiteral("温度");
        text += piece;
        events += contentEvent(piece);
    }
    events += doneEvent();
    // How the end of the body is found matters when reading pauses, so the same bytes are sent
    // with each framing.
    const QVector<QPair<const char*, ScriptedAnswer::Framing>> framings{
        {"events, Content-Length", ScriptedAnswer::Framing::ContentLength},
        {"events, chunked", ScriptedAnswer::Framing::Chunked},
        {"events, close-delimited", ScriptedAnswer::Framing::CloseDelimited},
    };
    for (const auto& framing : framings) {
        ScriptedAnswer answer = ScriptedAnswer::text(200, "OK", events, "text/event-stream");
        answer.framing = framing.second;
        QTest::newRow(framing.first) << answer << text;
    }
    // The same text as one JSON object, which can be parsed only when all of it has arrived.
    QTest::newRow("whole object") << ScriptedAnswer::json(completionJson(text)) << text;
}

void OpenAICompatibleModelTest::answersLargerThanReadBufferArriveWhole()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(QString, text);

    LoopbackChatServer server;
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    // Allows more time than the usual five seconds because of the amount of data.
    QVERIFY(watch.waitForEnd(20000));
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), text);
}

void OpenAICompatibleModelTest::cancelAbortsTransfer_data()
{
    QTest::addColumn<bool>("streamed");

    QTest::newRow("plain") << false;
    QTest::newRow("streamed") << true;
}

void OpenAICompatibleModelTest::cancelAbortsTransfer()
{
    QFETCH(bool, streamed);

    LoopbackChatServer server;
    if (streamed) {
        // One piece arrives at once and the next is due after 20 seconds, so the cancel falls in
        // the middle of a stream.
        ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(QStringLiteral("first"))});
        answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
        server.enqueue(answer);
    } else {
        server.enqueue(ScriptedAnswer::silent());
    }
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), streamed));

    ReplyWatch watch(model.chat(conversation(), {}));
    // Waits until there is something to cancel: the first delta of a stream, or the arrival of the
    // request when no answer will come.
    if (streamed)
        QVERIFY(watch.deltaSpy.wait(5000));
    else
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    watch.reply->cancel();
    // Checked without returning to the event loop, so the signal must be emitted inside cancel().
    QCOMPARE(watch.canceled.count(), 1);
    // The server sees the connection close, which shows that the transfer itself was stopped and
    // not just its signals.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    QCOMPARE(watch.terminalCount(), 0);
    // Cancelling does not throw away the text that had arrived before.
    QCOMPARE(watch.reply->text(), streamed ? QStringLiteral("first") : QString());
}

void OpenAICompatibleModelTest::destroyingReplyAbortsTransfer()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    // Deletes the reply without cancelling it first, which must give up the request too. No watch
    // is used, as there is no reply left to ask afterwards.
    ChatReply* reply = model.chat(conversation(), {});
    // The request has to be at the server before the delete; otherwise there would be no transfer
    // to stop.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    delete reply;
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
}

void OpenAICompatibleModelTest::destroyingModelMidStreamIsSafe()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(QStringLiteral("first"))});
    answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
    server.enqueue(answer);
    auto* model = new OpenAICompatibleModel;
    model->setConfig(profileFor(server.baseUrl()));
    // Owns the reply in place of the model, so the reply is still there to be examined after the
    // model is gone.
    QObject owner;

    ReplyWatch watch(model->chat(conversation(), {}, &owner));
    QVERIFY(watch.deltaSpy.wait(5000));
    // Deleted while the server still holds back a piece, so the reply loses its model in the
    // middle of the stream.
    delete model;
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    QCOMPARE(watch.reply->text(), QStringLiteral("first"));
    // The reply must report its end exactly once instead of staying open for ever, and it keeps
    // the text received so far.
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.failure(), QStringLiteral("Chat model was destroyed."));
    QVERIFY(watch.reply->isFinished());
    // Cancelling a reply that has already ended does nothing and emits no second end.
    watch.reply->cancel();
    QCOMPARE(watch.canceled.count(), 0);
}

// The limit is tested before the first byte of an answer and also between two pieces of a stream.
void OpenAICompatibleModelTest::inactivityTimeoutFails_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<QString>("keptText");

    QTest::newRow("plain, no answer") << false << QString();
    QTest::newRow("stream stalls") << true << QStringLiteral("partial");
}

void OpenAICompatibleModelTest::inactivityTimeoutFails()
{
    QFETCH(bool, streamed);
    QFETCH(QString, keptText);

    LoopbackChatServer server;
    if (streamed) {
        ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(keptText)});
        answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
        server.enqueue(answer);
    } else {
        server.enqueue(ScriptedAnswer::silent());
    }
    ModelConfig profile = profileFor(server.baseUrl(), streamed);
    // Short against the 20 seconds to the next piece, so the limit is certain to be reached first.
    profile.timeoutMs = 200;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    const QStringList lines = reportLines(watch.failure());
    // The number of lines depends on whether a status had arrived, so the last two are found by
    // counting from the end.
    QVERIFY2(lines.size() >= 4, qPrintable(watch.failure()));
    QCOMPARE(lines.at(0), QStringLiteral("OpenAI-compatible request failed."));
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("Timeout: no data for 200 ms."));
    QVERIFY(lines.last().startsWith(QStringLiteral("Response: ")));
    QCOMPARE(watch.reply->text(), keptText);
    // Running into the limit also closes the connection instead of leaving it open behind a reply
    // that has ended.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
}

// Eight pieces 100 ms apart take about 800 ms, more than the limit of 450 ms, while each single
// pause stays well below it. A limit on the total time would fail here.
void OpenAICompatibleModelTest::timeoutCountsInactivityNotTotalTime()
{
    LoopbackChatServer server;
    QVector<QByteArray> pieces;
    QStringList expected;
    for (int i = 0; i < 8; ++i) {
        expected.append(QString::number(i));
        pieces.append(contentEvent(expected.last()));
    }
    server.enqueue(ScriptedAnswer::events(pieces, 100));
    ModelConfig profile = profileFor(server.baseUrl());
    profile.timeoutMs = 450;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.deltas(), expected);
}

// A zero taken literally would fail at once; here the answer comes after 100 ms and must still be
// accepted.
void OpenAICompatibleModelTest::zeroTimeoutMeansNoLimit()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::json(completionJson(QStringLiteral("late")));
    // The delay is put on the first piece, so the client waits without having seen any of the
    // answer.
    answer.pieces.first().delayMs = 100;
    server.enqueue(answer);
    ModelConfig profile = profileFor(server.baseUrl(), false);
    profile.timeoutMs = 0;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), QStringLiteral("late"));
}

// The key can come back through different texts: an error page, an error object, a body that is no
// JSON, and an error event inside a stream. Each goes through its own code before it lands in the
// report.
void OpenAICompatibleModelTest::apiKeyNeverInFailureText_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<ScriptedAnswer>("answer");

    // Must be the same text as the key set in the test, or the rows would prove nothing.
    const QByteArray key = "sk-loopback-secret-4711";
    QTest::newRow("proxy page echoing headers")
        << false
        << ScriptedAnswer::text(407, "Proxy Authentication Required",
                                "<pre>Authorization: Bearer " + key + "</pre>", "text/html");
    // The raw string is closed in front of the key and opened again behind it, so the key lands
    // inside the JSON string.
    QTest::newRow("error message quoting the key")
        << true
        << ScriptedAnswer::text(401, "Unauthorized",
                                R"({"error":{"message":"Incorrect API key provided: )" + key +
                                    R"(","type":"invalid_request_error"}})");
    QTest::newRow("invalid JSON quoting the key")
        << false << ScriptedAnswer::text(200, "OK", "key=" + key, "text/plain");
    QTest::newRow("error event quoting the key")
        << true << ScriptedAnswer::events({errorEvent(R"({"message":"bad key )" + key + "\"}")});
}

void OpenAICompatibleModelTest::apiKeyNeverInFailureText()
{
    QFETCH(bool, streamed);
    QFETCH(ScriptedAnswer, answer);

    LoopbackChatServer server;
    server.enqueue(answer);
    ModelConfig profile = profileFor(server.baseUrl(), streamed);
    profile.apiKey = QStringLiteral("sk-loopback-secret-4711");
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    // Prints the report if the key is found in it, which is harmless because the key exists only
    // in this test.
    QVERIFY2(!watch.failure().contains(profile.apiKey), qPrintable(watch.failure()));
    // The mask must be there as well. An empty or shortened report without the key would otherwise
    // pass.
    QVERIFY2(watch.failure().contains(QStringLiteral("***")), qPrintable(watch.failure()));
}

// The table covers both good ends and cuts; the last column decides which of the two the test
// expects.
void OpenAICompatibleModelTest::streamEnds_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<QStringList>("deltas");
    QTest::addColumn<QString>("finishReason");
    QTest::addColumn<QString>("failureLine"); // empty: the answer finishes

    const QByteArray a = contentEvent(QStringLiteral("a"));
    const QByteArray lengthEvent =
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n";
    // The server leaves the connection open after the end marker, so the reply must finish on the
    // marker and not on the close.
    ScriptedAnswer heldOpen = ScriptedAnswer::events({a, doneEvent()});
    heldOpen.holdOpen = true;
    QTest::newRow("done while the connection stays open")
        << heldOpen << QStringList{QStringLiteral("a")} << QString() << QString();
    ScriptedAnswer keptAlive = ScriptedAnswer::events({a, doneEvent()});
    keptAlive.keepAlive = true;
    QTest::newRow("done on a kept-alive connection")
        << keptAlive << QStringList{QStringLiteral("a")} << QString() << QString();
    // The finish reason comes in an event with an empty delta, which must be remembered although
    // it adds no text.
    QTest::newRow("cut by the token limit")
        << ScriptedAnswer::events({a, lengthEvent, doneEvent()}) << QStringList{QStringLiteral("a")}
        << QStringLiteral("length") << QString();
    ScriptedAnswer cut =
        ScriptedAnswer::text(200, "OK", a + "data: {\"choices\":[{\"del", "text/event-stream");
    // With this framing a close is the normal end of the body, so the transport reports no error.
    // The half event is the only sign that something is missing.
    cut.framing = ScriptedAnswer::Framing::CloseDelimited;
    QTest::newRow("close-delimited stream cut inside an event")
        << cut << QStringList{QStringLiteral("a")} << QString()
        << QStringLiteral("The stream ended inside an event.");
    // Here the cut hits the end marker, but the finish reason had arrived before it, so the answer
    // is complete and the broken rest is ignored.
    ScriptedAnswer cutAfterFinish =
        ScriptedAnswer::text(200, "OK", a + lengthEvent + "data: [DO", "text/event-stream");
    cutAfterFinish.framing = ScriptedAnswer::Framing::CloseDelimited;
    QTest::newRow("cut after the finish reason")
        << cutAfterFinish << QStringList{QStringLiteral("a")} << QStringLiteral("length")
        << QString();
}

void OpenAICompatibleModelTest::streamEnds()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(QStringList, deltas);
    QFETCH(QString, finishReason);
    QFETCH(QString, failureLine);

    LoopbackChatServer server;
    server.enqueue(answer);
    ModelConfig profile = profileFor(server.baseUrl());
    // Longer than the wait of 10 seconds below, so a reply that hangs on the open connection
    // cannot be ended by its own limit in time to hide the problem.
    profile.timeoutMs = 20000;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd(10000));
    QCOMPARE(watch.deltas(), deltas);
    // Holds for failed rows too: the text that was delivered stays in the reply.
    QCOMPARE(watch.reply->text(), deltas.join(QString()));
    if (failureLine.isEmpty()) {
        QCOMPARE(watch.failure(), QString());
        QCOMPARE(watch.finishedText(), deltas.join(QString()));
        QCOMPARE(watch.reply->finishReason(), finishReason);
    } else {
        QVERIFY2(reportLines(watch.failure()).contains(failureLine), qPrintable(watch.failure()));
    }
    // None of these ends leads to a second request, not even the one that fails.
    QCOMPARE(server.requests().size(), 1);
}

// Bodies that come with status 200 but hold no answer. Each must fail and show the body, or what
// the service said in it, and not finish with empty text.
void OpenAICompatibleModelTest::answerlessSuccessFails_data()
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
        // An error object counts as an error even though the status says success.
        QTest::addRow("%s error object", mode)
            << streamed << QByteArray(R"({"error":{"message":"Quota exceeded","code":"quota"}})")
            << QByteArray("application/json")
            << QStringLiteral("Response: Quota exceeded; code=quota");
        // A JSON object that is valid but has no choices is quoted in compact form.
        QTest::addRow("%s object without choices", mode)
            << streamed << QByteArray(R"({"id":"x","object":"chat.completion"})")
            << QByteArray("application/json")
            << QStringLiteral("Response: {\"id\":\"x\",\"object\":\"chat.completion\"}");
    }
    // The stream is well formed and ends properly, yet brings no text and no finish reason, so it
    // is not taken for an empty answer.
    QTest::newRow("streamed role event only")
        << true << roleEvent() + doneEvent() << QByteArray("text/event-stream")
        << QStringLiteral("Response: %1")
               .arg(QString::fromUtf8(QByteArray(roleEvent() + doneEvent()).trimmed()));
}

void OpenAICompatibleModelTest::answerlessSuccessFails()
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
    // The response part closes the report in both kinds of message, so this check fits all rows.
    QVERIFY2(watch.failure().endsWith(responseLine), qPrintable(watch.failure()));
    // A body that is no JSON at all keeps the plain mode's own first line.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QStringList lines = reportLines(watch.failure());
    // Plain mode expects a JSON object and reports anything else under its own heading. Streamed
    // mode, and plain mode with an object, share the report with URL and status.
    if (!streamed && (parseError.error != QJsonParseError::NoError || !document.isObject())) {
        QVERIFY(lines.first().startsWith(QStringLiteral("Invalid JSON response: ")));
        return;
    }
    // Shows the 200, so the reader of the report can see that the service claimed success.
    QCOMPARE(lines.mid(0, 3), (QStringList{QStringLiteral("OpenAI-compatible request failed."),
                                           QStringLiteral("URL: %1").arg(
                                               server.baseUrl(QStringLiteral("/chat/completions"))),
                                           QStringLiteral("HTTP status: 200 OK")}));
}

// An error may be an object, a bare string, or the data of an event whose type is "error". In the
// last case the message is at the top level or is plain text.
void OpenAICompatibleModelTest::errorInsideStreamFails_data()
{
    QTest::addColumn<QByteArray>("errorEvent");
    QTest::addColumn<QString>("responseLine");

    QTest::newRow("error object") << errorEvent(R"({"message":"Overloaded","type":"server"})")
                                  << QStringLiteral("Response: Overloaded; type=server");
    QTest::newRow("error string") << errorEvent(R"("upstream gone")")
                                  << QStringLiteral("Response: upstream gone");
    QTest::newRow("error event") << QByteArray(
                                        "event: error\ndata: {\"message\":\"Model busy\"}\n\n")
                                 << QStringLiteral("Response: Model busy");
    // The two data lines are joined with a line feed, so the report contains "Model busy" at the
    // end of a line and the rest below it.
    QTest::newRow("error event with plain text")
        << QByteArray("event: error\ndata: Model busy\ndata: try later\n\n")
        << QStringLiteral("Response: Model busy");
}

void OpenAICompatibleModelTest::errorInsideStreamFails()
{
    // The fetched variable has the name of the helper errorEvent() and hides it inside this
    // method.
    QFETCH(QByteArray, errorEvent);
    QFETCH(QString, responseLine);

    LoopbackChatServer server;
    // The error shares its piece with another text event, which must not produce a delta although
    // it has been received.
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("Hel")), errorEvent + contentEvent(QStringLiteral("x"))});
    // Far enough away that only the client can be the one to close the connection.
    answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: 200 OK"));
    // A text error keeps its first line in the extract; the report stays one line per item.
    QVERIFY2(watch.failure().endsWith(responseLine) ||
                 watch.failure().contains(responseLine + QLatin1Char('\n')),
             qPrintable(watch.failure()));
    QCOMPARE(watch.deltas(), QStringList{QStringLiteral("Hel")});
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
}

namespace {

// The header asks for a wait of one millisecond, so tests with retries do not spend time on the
// client's own backoff.
ScriptedAnswer statusAnswer(int status, const QByteArray& reason)
{
    return ScriptedAnswer::text(status, reason, R"({"error":{"message":"try again"}})")
        .withHeader("retry-after-ms", "1");
}

} // namespace

void OpenAICompatibleModelTest::retriedStatuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("retried");

    // These stand for conditions that can pass, such as overload, a time limit or a conflict, so
    // the same request may work a moment later.
    for (const int status : {408, 409, 429, 500, 502, 503, 504})
        QTest::addRow("%d", status) << status << true;
    // Repeating the request would not help here. 501 shows that not all 5xx statuses are retried.
    for (const int status : {400, 401, 403, 404, 422, 501})
        QTest::addRow("%d", status) << status << false;
}

void OpenAICompatibleModelTest::retriedStatuses()
{
    QFETCH(int, status);
    QFETCH(bool, retried);

    // A fresh server for each mode, so the request counts start from zero.
    for (const bool streamed : {false, true}) {
        LoopbackChatServer server;
        server.enqueue(statusAnswer(status, "Scripted"));
        // The second answer is always queued. In rows without a retry it stays unused, and the
        // count of one request proves it.
        server.enqueue(
            streamed ? ScriptedAnswer::events({contentEvent(QStringLiteral("ok")), doneEvent()})
                     : ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
        ModelConfig profile = profileFor(server.baseUrl(), streamed);
        profile.maxRetries = 2;
        OpenAICompatibleModel model;
        model.setConfig(profile);

        ReplyWatch watch(model.chat(conversation(), {}));
        QVERIFY(watch.waitForEnd());
        QCOMPARE(server.requests().size(), retried ? 2 : 1);
        // Empty when the reply failed, so this line checks both outcomes.
        QCOMPARE(watch.finishedText(), retried ? QStringLiteral("ok") : QString());
        // A retry sends the same bytes again, not a body that was built anew with differences.
        if (retried)
            QCOMPARE(server.requests().at(1).body, server.requests().at(0).body);
        else
            QCOMPARE(reportLines(watch.failure()).at(2),
                     QStringLiteral("HTTP status: %1 Scripted").arg(status));
    }
}

// The service may name the wait in seconds, in milliseconds or as a date; the last row has a wait
// that the client is not willing to make.
void OpenAICompatibleModelTest::retryAfterIsHonoured_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("retried");

    QTest::newRow("seconds") << QByteArray("Retry-After") << QByteArray("0") << true;
    QTest::newRow("milliseconds") << QByteArray("retry-after-ms") << QByteArray("20") << true;
    // A date that has passed means no wait at all, so the retry follows at once.
    QTest::newRow("http date in the past")
        << QByteArray("Retry-After") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << true;
    // 120 seconds is more than the client accepts, so it reports the failure immediately instead
    // of keeping the caller waiting.
    QTest::newRow("longer than a minute")
        << QByteArray("Retry-After") << QByteArray("120") << false;
}

void OpenAICompatibleModelTest::retryAfterIsHonoured()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    QFETCH(bool, retried);

    LoopbackChatServer server;
    // The body is empty, so the header alone decides what happens next.
    server.enqueue(
        ScriptedAnswer::text(429, "Too Many Requests", QByteArray()).withHeader(header, value));
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile = profileFor(server.baseUrl(), false);
    profile.maxRetries = 1;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(server.requests().size(), retried ? 2 : 1);
    // A refused wait ends in a failure although a retry was still allowed.
    QCOMPARE(watch.finished.count(), retried ? 1 : 0);
}

// No server means no header that names a delay, so the client's own backoff is used. That is why
// the wait below is longer than usual.
void OpenAICompatibleModelTest::refusedConnectionIsRetriedWithBackoff()
{
    OpenAICompatibleModel model;
    ModelConfig profile = profileFor(LoopbackChatServer::refusingBaseUrl());
    profile.maxRetries = 1;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd(10000));
    const QStringList lines = reportLines(watch.failure());
    // The attempts line stands directly before the response line, and 2 is the first try plus one
    // retry.
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("Attempts: 2"));
    QVERIFY2(
        lines.at(2).startsWith(
            QStringLiteral("Network error: %1 (").arg(int(QNetworkReply::ConnectionRefusedError))),
        qPrintable(lines.at(2)));
}

void OpenAICompatibleModelTest::lastAttemptIsReported()
{
    LoopbackChatServer server;
    // Two retries make three attempts, so three failures use them up.
    for (int i = 0; i < 3; ++i)
        server.enqueue(statusAnswer(503, "Service Unavailable"));
    ModelConfig profile = profileFor(server.baseUrl());
    profile.maxRetries = 2;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(server.requests().size(), 3);
    const QStringList lines = reportLines(watch.failure());
    // The count of attempts and the message of the last answer close the report.
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{QStringLiteral("Attempts: 3"), QStringLiteral("Response: try again")}));
    // The earlier failures leave no lines of their own: the status is still at index 2.
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: 503 Service Unavailable"));
}

void OpenAICompatibleModelTest::noRetryOnceADeltaWasPassedOn()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("部分")), contentEvent(QStringLiteral("never"))}, 5);
    // The connection drops after the first of two pieces, when one delta has already been passed
    // on.
    answer.cutAfterPieces = 1;
    server.enqueue(answer);
    // Would be used if the client tried again. The text would then begin anew behind the part the
    // listener has already shown.
    server.enqueue(ScriptedAnswer::events({contentEvent(QStringLiteral("again")), doneEvent()}));
    ModelConfig profile = profileFor(server.baseUrl());
    profile.maxRetries = 3;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.reply->text(), QStringLiteral("部分"));
    QCOMPARE(server.requests().size(), 1);
    // The attempts line appears only after a retry, so its absence confirms that there was a
    // single try.
    QVERIFY(!watch.failure().contains(QStringLiteral("Attempts:")));
}

void OpenAICompatibleModelTest::cancelDuringBackoffEndsAtOnce()
{
    LoopbackChatServer server;
    // 30 seconds is a wait the client accepts, so the reply stays in its backoff for longer than
    // the test runs.
    server.enqueue(ScriptedAnswer::text(503, "Service Unavailable", QByteArray())
                       .withHeader("Retry-After", "30"));
    ModelConfig profile = profileFor(server.baseUrl());
    profile.maxRetries = 1;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    // This signal also comes after a cancel, unlike finished and failed.
    QSignalSpy ended(watch.reply, &ChatReply::ended);
    // The closed connection shows that the 503 has been delivered. With no end reported yet, the
    // reply must be waiting for its retry.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    QCOMPARE(ended.count(), 0);
    watch.reply->cancel();
    QCOMPARE(watch.canceled.count(), 1);
    // Read directly after cancel(), so the end is not put off until the waiting time is over.
    QCOMPARE(ended.count(), 1);
    // Gives a retry that was wrongly started by the cancel time to reach the server.
    QTest::qWait(100);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(watch.terminalCount(), 0);
}

// Qt sends at most six requests to one host at a time and queues the rest; those must not
// time out while they wait for a connection.
void OpenAICompatibleModelTest::queuedCallsDoNotTimeOutWhileWaiting()
{
    LoopbackChatServer server;
    constexpr int Calls = 8;
    // Each answer has five pieces with a pause of 150 ms before each, which gives the 750 ms named
    // below.
    for (int i = 0; i < Calls; ++i)
        server.enqueue(ScriptedAnswer::events(
            {contentEvent(QStringLiteral("a")), contentEvent(QStringLiteral("b")),
             contentEvent(QStringLiteral("c")), contentEvent(QStringLiteral("d")), doneEvent()},
            150));
    // The first six answers take some 750 ms, so the two queued calls wait longer than the
    // limit, while no sent call ever waits more than a quarter of it for its next piece.
    ModelConfig profile = profileFor(server.baseUrl());
    profile.timeoutMs = 600;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    // The watches hold signal spies, which cannot be copied, so the vector stores pointers to
    // them.
    std::vector<std::unique_ptr<ReplyWatch>> watches;
    for (int i = 0; i < Calls; ++i)
        watches.push_back(std::make_unique<ReplyWatch>(model.chat(conversation(), {})));
    for (const auto& watch : watches) {
        QVERIFY(watch->waitForEnd(10000));
        QCOMPARE(watch->failure(), QString());
        QCOMPARE(watch->finishedText(), QStringLiteral("abcd"));
    }
    // Each call was sent exactly once: waiting in the queue is neither a failure nor a reason to
    // retry.
    QCOMPARE(server.requests().size(), Calls);
}

void OpenAICompatibleModelTest::keptAliveConnectionIsReused()
{
    LoopbackChatServer server;
    for (int i = 0; i < 3; ++i) {
        // The plain answer is placed between two streams, so the connection has to survive a
        // change of mode in both directions.
        ScriptedAnswer answer =
            i == 1 ? ScriptedAnswer::json(completionJson(QStringLiteral("ok")))
                   : ScriptedAnswer::events({contentEvent(QStringLiteral("ok")), doneEvent()});
        answer.keepAlive = true;
        server.enqueue(answer);
    }
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    for (int i = 0; i < 3; ++i) {
        // Offering a tool in the middle round makes that request a plain one, to match the answer
        // queued for it.
        ReplyWatch watch(model.chat(conversation(), i == 1 ? oneTool() : QVector<ToolSpec>()));
        QVERIFY(watch.waitForEnd());
        QCOMPARE(watch.finishedText(), QStringLiteral("ok"));
        watch.reply->deleteLater();
    }
    QCOMPARE(server.requests().size(), 3);
    // Three requests over one connection. A client that dropped the connection at the end marker
    // would need a new one for the next request.
    QCOMPARE(server.acceptedConnections(), 1);
}

void OpenAICompatibleModelTest::sharedNetworkAccessManagerIsUsed()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    QNetworkAccessManager shared;
    // The manager announces each request it has carried, so this count tells which manager was
    // used.
    QSignalSpy sharedFinished(&shared, &QNetworkAccessManager::finished);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), false));
    // The model has a manager of its own before one is set, and the test needs its address for the
    // comparison below.
    QNetworkAccessManager* own = model.networkAccessManager();
    QVERIFY(own);

    model.setNetworkAccessManager(&shared);
    QCOMPARE(model.networkAccessManager(), &shared);
    ReplyWatch first(model.chat(conversation(), {}));
    QVERIFY(first.waitForEnd());
    QCOMPARE(sharedFinished.count(), 1);

    // Passing null brings back the model's own manager, the same object as before and not a new
    // one.
    model.setNetworkAccessManager(nullptr);
    QCOMPARE(model.networkAccessManager(), own);
    ReplyWatch second(model.chat(conversation(), {}));
    QVERIFY(second.waitForEnd());
    QCOMPARE(second.finishedText(), QStringLiteral("ok"));
    // Still 1: the second request did not go through the shared manager.
    QCOMPARE(sharedFinished.count(), 1);
}

void OpenAICompatibleModelTest::destroyingTheSharedManagerEndsTheReply()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    // On the heap, so that it can be deleted while the model and a running request still refer to
    // it.
    auto* shared = new QNetworkAccessManager;
    OpenAICompatibleModel model;
    model.setNetworkAccessManager(shared);
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    // Takes the network reply with it in the middle of the request. The chat reply must notice
    // this and end with one failure instead of waiting for ever.
    delete shared;
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    QVERIFY(watch.reply->isFinished());
}

// Covers both temporary and permanent redirects. All four must be followed in the same way, in
// both modes.
void OpenAICompatibleModelTest::sameHostRedirectIsFollowedOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("streamed");

    for (const int status : {301, 302, 307, 308}) {
        QTest::addRow("%d plain", status) << status << false;
        QTest::addRow("%d streamed", status) << status << true;
    }
}

void OpenAICompatibleModelTest::sameHostRedirectIsFollowedOnce()
{
    QFETCH(int, status);
    QFETCH(bool, streamed);

    LoopbackChatServer server;
    // The location is a path without a host, so it stays on the same server and is resolved
    // against the first address.
    server.enqueue(ScriptedAnswer::redirect(status, "Moved", "/v2/chat/completions"));
    server.enqueue(streamed
                       ? ScriptedAnswer::events({contentEvent(QStringLiteral("ok")), doneEvent()})
                       : ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile = profileFor(server.baseUrl(QStringLiteral("/v1")), streamed);
    profile.apiKey = QStringLiteral("sk-loopback-redirect");
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), QStringLiteral("ok"));
    // Leaves time for a third request that should not come.
    QTest::qWait(50);
    QCOMPARE(server.requests().size(), 2);
    const RecordedRequest followed = server.requests().at(1);
    // For 301 and 302 many HTTP clients change a POST into a GET. The method must stay, or the
    // body with the conversation would be lost.
    QCOMPARE(followed.method, QByteArray("POST"));
    QCOMPARE(followed.target, QByteArray("/v2/chat/completions"));
    // The key goes along, because the host has not changed.
    QCOMPARE(followed.header("Authorization"), QByteArray("Bearer sk-loopback-redirect"));
    QCOMPARE(followed.body, server.requests().at(0).body);
}

void OpenAICompatibleModelTest::otherHostRedirectFailsWithoutTheKey_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("status");

    // "localhost" may be the same machine, but it is another name, and names are what counts here.
    QTest::newRow("other host name") << QStringLiteral("localhost") << 307;
    // The same address with another port is another service, so it must not receive the key
    // either.
    QTest::newRow("other port") << QStringLiteral("127.0.0.1") << 302;
    // No host means a path on the same server. This row is about the status alone: 303 asks for a
    // GET, which cannot carry the request.
    QTest::newRow("see other") << QString() << 303;
}

void OpenAICompatibleModelTest::otherHostRedirectFailsWithoutTheKey()
{
    QFETCH(QString, host);
    QFETCH(int, status);

    LoopbackChatServer server;
    LoopbackChatServer elsewhere;
    // If the client followed the redirect, it would get a valid answer and finish, so a wrong step
    // shows up as a success and cannot pass as some other failure.
    elsewhere.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("stolen"))));
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("stolen"))));
    // Builds a full address from host and port, or just a path when the row names no host.
    const QByteArray location = host.isEmpty() ? QByteArray("/v2/chat/completions")
                                               : QStringLiteral("http://%1:%2/v1/chat/completions")
                                                     .arg(host, QString::number(elsewhere.port()))
                                                     .toUtf8();
    LoopbackChatServer first;
    first.enqueue(ScriptedAnswer::redirect(status, "Redirect", location));
    ModelConfig profile = profileFor(first.baseUrl(QStringLiteral("/v1")));
    profile.apiKey = QStringLiteral("sk-loopback-never-elsewhere");
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: %1 Redirect").arg(status));
    // This line takes the place of the network error at index 3 and says why the reply ended.
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("Redirect not followed: ")),
             qPrintable(watch.failure()));
    // A request that was sent after the failure would arrive during this short wait.
    QTest::qWait(50);
    QCOMPARE(first.requests().size(), 1);
    // The decisive check: the other server saw no request, so neither the key nor the conversation
    // was sent to it.
    QCOMPARE(elsewhere.requests().size(), 0);
    QCOMPARE(server.requests().size(), 0);
}

void OpenAICompatibleModelTest::keyRedaction_data()
{
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("responseLine");

    // A key of one character cannot be replaced everywhere, or "expected" and "sk-xxx" would be
    // garbled too. It is masked only where it follows "Bearer".
    QTest::newRow("short placeholder only after Bearer")
        << QStringLiteral("x")
        << QByteArray(R"({"error":{"message":"Bearer x is not a key: expected sk-xxx"}})")
        << QStringLiteral("Response: Bearer *** is not a key: expected sk-xxx");
    // The key is used without the blanks around it, so the mask must look for the trimmed form,
    // which is the one the service can echo.
    QTest::newRow("key typed with blanks, echoed trimmed")
        << QStringLiteral("  sk-loopback-trimmed-42 \t")
        << QByteArray(
               R"({"error":{"message":"Incorrect API key provided: sk-loopback-trimmed-42"}})")
        << QStringLiteral("Response: Incorrect API key provided: ***");
    // The key has 26 characters and starts at 1990, so it lies across the limit of 2000. Masking
    // comes first: 1990 + 3 + 7 characters are shown. Cutting first would leave ten characters of
    // the key that no longer match.
    const QByteArray key = "sk-loopback-cut-0123456789";
    QTest::newRow("key across the extract's cut")
        << QString::fromLatin1(key) << QByteArray(1990, 'p') + key + QByteArray(100, 'q')
        << QStringLiteral("Response: %1***%2")
               .arg(QString(1990, QLatin1Char('p')), QString(7, QLatin1Char('q')));
}

void OpenAICompatibleModelTest::keyRedaction()
{
    QFETCH(QString, apiKey);
    QFETCH(QByteArray, body);
    QFETCH(QString, responseLine);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(401, "Unauthorized", body));
    ModelConfig profile = profileFor(server.baseUrl(), false);
    profile.apiKey = apiKey;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    // Checks that the blanks are gone from the header as well, so the key that is sent and the key
    // that is masked are the same text.
    QCOMPARE(server.requests().value(0).header("Authorization"),
             "Bearer " + apiKey.trimmed().toUtf8());
    QCOMPARE(reportLines(watch.failure()).last(), responseLine);
    // Even the first eight characters may not appear. Shorter keys are exempt, as a few letters
    // can occur in ordinary words.
    QVERIFY(!watch.failure().contains(apiKey.trimmed().left(8)) || apiKey.trimmed().size() < 8);
}

// The client limits what it holds while it waits for a line or an event to end; each row crosses
// that limit in another way.
void OpenAICompatibleModelTest::overlongStreamLineFails_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("filler");
    QTest::addColumn<QStringList>("deltas");

    // A single data line that does not end. The event before it is complete, so its text is
    // delivered first.
    QTest::newRow("one line over 16 MiB")
        << contentEvent(QStringLiteral("a")) + "data: " << QByteArray(64 * 1024, 'x')
        << QStringList{QStringLiteral("a")};
    // Each line is only 1024 bytes long including its end, but none of them starts an event, so
    // the limit also covers the total before the first event.
    QTest::newRow("16 MiB before the first event") << QByteArray() << QByteArray(1023, 'y') + '\n'
                                                   << QStringList();
}

void OpenAICompatibleModelTest::overlongStreamLineFails()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, filler);
    QFETCH(QStringList, deltas);

    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events({head});
    // Two pieces more than 16 MiB needs: 258 pieces of 64 KiB, or 16386 pieces of 1024 bytes.
    const int fillers = (16 * 1024 * 1024) / filler.size() + 2;
    for (int i = 0; i < fillers; ++i)
        answer.withPiece(filler);
    // Ends the stream properly, so a client without the limit would read to the end and not report
    // the line as too long.
    answer.withPiece("\n\n" + doneEvent());
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd(20000));
    QCOMPARE(watch.failed.count(), 1);
    // Only the beginning of the report is printed, as it may quote part of the overlong data.
    QVERIFY2(reportLines(watch.failure()).contains(QStringLiteral("Stream line too long.")),
             qPrintable(watch.failure().left(300)));
    QCOMPARE(watch.deltas(), deltas);
}

void OpenAICompatibleModelTest::destroyingModelFailsForeignParentedReplies()
{
    LoopbackChatServer server;
    // Two replies in different states: one waits for an answer that does not come, the other has
    // its 503 and waits 30 seconds for the retry.
    server.enqueue(ScriptedAnswer::silent());
    server.enqueue(ScriptedAnswer::text(503, "Service Unavailable", QByteArray())
                       .withHeader("Retry-After", "30"));
    auto* model = new OpenAICompatibleModel;
    ModelConfig profile = profileFor(server.baseUrl(), false);
    profile.maxRetries = 1;
    model->setConfig(profile);
    // Both replies belong to this object, so deleting the model does not delete them, and it has
    // to end them itself.
    QObject owner;

    ReplyWatch waiting(model->chat(conversation(), {}, &owner));
    ReplyWatch backingOff(model->chat(conversation(), {}, &owner));
    QSignalSpy ended(backingOff.reply, &ChatReply::ended);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 2, 5000);
    // One closed connection means that the 503 is finished, while the silent request is still
    // open.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    delete model;
    // Checked right after the delete, without running the event loop, so the failures are emitted
    // while the model is being destroyed.
    for (ReplyWatch* watch : {&waiting, &backingOff}) {
        QCOMPARE(watch->failed.count(), 1);
        QCOMPARE(watch->failure(), QStringLiteral("Chat model was destroyed."));
    }
    // The reply that was only waiting for its retry reports one end and not a second one later.
    QCOMPARE(ended.count(), 1);
    // The open request is given up too, which the server sees as its second closed connection.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 2, 5000);
}

// The executor has a turn running when its model goes away. It must pass on the reply's failure,
// or the turn would never end.
void OpenAICompatibleModelTest::destroyingModelEndsAnExecutorTurn()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    auto* model = new OpenAICompatibleModel;
    model->setConfig(profileFor(server.baseUrl()));
    AgentExecutor executor;
    executor.setModel(model);
    QSignalSpy failed(&executor, &AgentExecutor::failed);

    executor.run(QStringLiteral("hi"));
    // The turn has to be at the server first, so that the delete hits a request on its way.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    delete model;
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
    QCOMPARE(failed.first().value(0).toString(), QStringLiteral("Chat model was destroyed."));
}

// Answers that differ in form between services but must all come out as the same decoded values.
// Each row names the whole result: calls, text, reasoning, finish reason and usage.
void OpenAICompatibleModelTest::answerShapes_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<bool>("streamToolCalls");
    QTest::addColumn<QString>("calls"); // id|name|arguments;... with "*" for a generated id
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reasoning");
    QTest::addColumn<QString>("finishReason");
    QTest::addColumn<QJsonObject>("usage");

    const QJsonObject arguments{{QLatin1String("id"), QStringLiteral("P-101")}};
    // Here the arguments are a JSON object and not the usual string with JSON inside. They are
    // expected as compact text, just like the normal form.
    QJsonObject objectCall = toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), {});
    QJsonObject function = objectCall.value(QLatin1String("function")).toObject();
    function.insert(QLatin1String("arguments"), arguments);
    objectCall.insert(QLatin1String("function"), function);
    QTest::newRow("object arguments")
        << ScriptedAnswer::json(completionJson(QString(), QJsonArray{objectCall})) << false
        << QStringLiteral("c1|lookup|{\"id\":\"P-101\"}") << QString() << QString()
        << QStringLiteral("tool_calls") << QJsonObject();

    // Removes the member altogether; the next row keeps it with an empty string. Both are treated
    // as a call without an id.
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

    QJsonObject stopWithCalls = completionJson(
        QStringLiteral("查一下"),
        QJsonArray{toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), arguments)});
    QJsonArray choices = stopWithCalls.value(QLatin1String("choices")).toArray();
    QJsonObject choice = choices.at(0).toObject();
    // Some services report "stop" beside tool calls. The calls must still be read, and the reason
    // is passed on as it came.
    choice.insert(QLatin1String("finish_reason"), QStringLiteral("stop"));
    choices.replace(0, choice);
    stopWithCalls.insert(QLatin1String("choices"), choices);
    stopWithCalls.insert(QLatin1String("usage"), usageOf(10, 5));
    QTest::newRow("stop next to tool calls, with usage")
        << ScriptedAnswer::json(stopWithCalls) << false
        << QStringLiteral("c1|lookup|{\"id\":\"P-101\"}") << QStringLiteral("查一下") << QString()
        << QStringLiteral("stop") << usageOf(10, 5);

    // The second piece has neither an index nor an id, so it is added to the call before it:
    // {"id": and "P-101"} become one object.
    QTest::newRow("streamed call without index")
        << ScriptedAnswer::events(
               {callsEvent({callPiece(-1, QStringLiteral("c1"), QStringLiteral("lookup"),
                                      QStringLiteral("{\"id\":"))}),
                callsEvent({callPiece(-1, QString(), QString(), QStringLiteral("\"P-101\"}"))}),
                chunkEvent({}, QStringLiteral("tool_calls")), doneEvent()})
        << true << QStringLiteral("c1|lookup|{\"id\":\"P-101\"}") << QString() << QString()
        << QStringLiteral("tool_calls") << QJsonObject();

    // The pieces of two calls alternate, and one event even holds both, so they must be joined by
    // index. Joining by order of arrival would mix the arguments.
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

    // The request asked for a plain answer, but a stream came back. What was received decides how
    // it is read.
    QTest::newRow("streamed answer to a plain request")
        << ScriptedAnswer::events(
               {callsEvent({callPiece(0, QStringLiteral("c1"), QStringLiteral("lookup"),
                                      QStringLiteral("{}"))}),
                chunkEvent({}, QStringLiteral("tool_calls")), doneEvent()})
        << false << QStringLiteral("c1|lookup|{}") << QString() << QString()
        << QStringLiteral("tool_calls") << QJsonObject();

    // Reasoning and content are collected separately: the two reasoning pieces join to one text,
    // and none of it appears in the answer.
    QTest::newRow("reasoning then content")
        << ScriptedAnswer::events({reasoningEvent(QStringLiteral("先想")),
                                   reasoningEvent(QStringLiteral("一想")),
                                   chunkEvent({{QLatin1String("content"), QStringLiteral("好")}},
                                              QStringLiteral("stop")),
                                   doneEvent()})
        << false << QString() << QStringLiteral("好") << QStringLiteral("先想一想")
        << QStringLiteral("stop") << QJsonObject();

    // Uses the shorter field name "reasoning". The text is empty, but the finish reason shows that
    // an answer was cut off, so this is a success.
    QTest::newRow("reasoning only, cut by the token limit")
        << ScriptedAnswer::events(
               {chunkEvent({{QLatin1String("reasoning"), QStringLiteral("还在想")}}),
                chunkEvent({}, QStringLiteral("length")), doneEvent()})
        << false << QString() << QString() << QStringLiteral("还在想") << QStringLiteral("length")
        << QJsonObject();

    // The usage comes after the finish reason, in a chunk with an empty list of choices. It must
    // be kept, and it must not clear the reason "stop".
    QTest::newRow("usage chunk")
        << ScriptedAnswer::events({chunkEvent({{QLatin1String("content"), QStringLiteral("好")}},
                                              QStringLiteral("stop")),
                                   chunkEvent({}, QString(), usageOf(7, 1), true), doneEvent()})
        << false << QString() << QStringLiteral("好") << QString() << QStringLiteral("stop")
        << usageOf(7, 1);
}

void OpenAICompatibleModelTest::answerShapes()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(bool, streamToolCalls);
    QFETCH(QString, calls);
    QFETCH(QString, text);
    QFETCH(QString, reasoning);
    QFETCH(QString, finishReason);
    QFETCH(QJsonObject, usage);

    // A call without an id is described as "|lookup|...". The star is put in front only if the id
    // really is empty, so a row with a star fails when the model makes one up.
    const auto matchesCalls = [&calls](const QVector<ToolCall>& got) {
        QString described = describeCalls(got);
        if (calls.startsWith(QLatin1Char('*')) && !got.isEmpty() && got.first().id.isEmpty())
            described.prepend(QLatin1Char('*'));
        return described == calls;
    };
    ModelConfig profile;
    LoopbackChatServer server;
    profile = profileFor(server.baseUrl(), true);
    profile.streamToolCalls = streamToolCalls;
    // Asks for the usage in streams, which adds "stream_options" to the request.
    profile.includeUsage = true;
    // Tools are offered only in rows that expect calls, so the other rows run as ordinary streamed
    // requests.
    const QVector<ToolSpec> tools = calls.isEmpty() ? QVector<ToolSpec>() : oneTool();

    // The model alone.
    {
        server.enqueue(answer);
        OpenAICompatibleModel model;
        model.setConfig(profile);
        ReplyWatch watch(model.chat(conversation(), tools));
        // Connected after chat() has returned, but before the event loop runs, so the first
        // reasoning piece is not missed.
        QSignalSpy reasoningSpy(watch.reply, &ChatReply::reasoningDelta);
        QVERIFY(watch.waitForEnd());
        QCOMPARE(watch.failure(), QString());
        QVERIFY2(matchesCalls(watch.reply->toolCalls()),
                 qPrintable(describeCalls(watch.reply->toolCalls())));
        QCOMPARE(watch.finishedText(), text);
        QCOMPARE(watch.reply->reasoning(), reasoning);
        // Compares two empty states: reasoning signals come exactly when the row has reasoning.
        QCOMPARE(reasoningSpy.isEmpty(), reasoning.isEmpty());
        QCOMPARE(watch.reply->finishReason(), finishReason);
        QCOMPARE(watch.reply->usage(), usage);
        if (!calls.isEmpty()) {
            // Tool calls always end in a whole response, streamed or not.
            QCOMPARE(watch.responses.count(), 1);
            QCOMPARE(watch.responses.first().value(0).toJsonObject(), watch.reply->response());
        }
        const QJsonObject body = server.requests().constLast().json();
        // A request without tools is streamed as the profile says; one with tools only if
        // streamToolCalls is set.
        QCOMPARE(body.value(QLatin1String("stream")).toBool(), tools.isEmpty() || streamToolCalls);
        // The options belong to streams, so a plain request must not contain them even though the
        // usage was asked for.
        QCOMPARE(body.contains(QLatin1String("stream_options")),
                 body.value(QLatin1String("stream")).toBool());
    }
    // Without tool calls there is nothing to send back, so the executor part does not apply.
    if (calls.isEmpty())
        return;

    // One executor turn: what goes back to the server pairs every call with its result.
    server.enqueue(answer);
    // The second request of the turn carries the tool results and gets this plain text, which ends
    // the turn.
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("完成"))));
    OpenAICompatibleModel model;
    model.setConfig(profile);
    ToolRegistry registry;
    // Both names are registered because the row with two calls uses "summary" beside "lookup".
    for (const QString& name : {QStringLiteral("lookup"), QStringLiteral("summary")}) {
        auto* tool = new FunctionTool(
            name, QStringLiteral("test tool"), QJsonObject(), ToolPermission::ReadOnly,
            [name](const QJsonObject& input) {
                ToolResult result;
                result.success = true;
                // Repeats the tool's name and input in its result, so results of different calls
                // are different texts.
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
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);
    // The server has already recorded the request of the first part, so the turn is counted from
    // here.
    const int before = server.requests().size();
    executor.run(QStringLiteral("查 P-101"));
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed.count(), 0);
    // One request that leads to the calls and one that returns their results.
    QCOMPARE(server.requests().size(), before + 2);
    const QJsonArray sent =
        server.requests().constLast().json().value(QLatin1String("messages")).toArray();
    // The second request holds the user message at 0, the assistant message with its calls at 1
    // and the results from 2 on.
    const QJsonObject assistant = sent.at(1).toObject();
    QCOMPARE(assistant.value(QLatin1String("role")).toString(), QStringLiteral("assistant"));
    const QJsonArray echoed = assistant.value(QLatin1String("tool_calls")).toArray();
    // Calls are separated by semicolons in the table, so "a|...;b|..." has one separator and two
    // calls.
    QCOMPARE(echoed.size(), calls.count(QLatin1Char(';')) + 1);
    for (int i = 0; i < echoed.size(); ++i) {
        const QString id = echoed.at(i).toObject().value(QLatin1String("id")).toString();
        // The id may have been missing in the answer. By now the executor must have filled one in,
        // as a result can be matched to its call only by id.
        QVERIFY(!id.isEmpty());
        // The results follow in the order of the calls, each with the id of its own call.
        const QJsonObject result = sent.at(2 + i).toObject();
        QCOMPARE(result.value(QLatin1String("role")).toString(), QStringLiteral("tool"));
        QCOMPARE(result.value(QLatin1String("tool_call_id")).toString(), id);
    }
    QCOMPARE(assistant.value(QLatin1String("reasoning_content")).toString(), reasoning);
    // The row with usage expects 15; in the others both sides read a missing value as 0.
    QCOMPARE(executor.lastTurnUsage().value(QLatin1String("total_tokens")).toInt(),
             usage.value(QLatin1String("total_tokens")).toInt());
}

// A streamed tool call must come out whole however the transport splits it.
void OpenAICompatibleModelTest::streamedToolCallSplitAtEveryByte()
{
    // The argument text comes in two halves, {"a": and "温"}, and neither is valid JSON. It can be
    // parsed only after both have been joined.
    const QByteArray body =
        callsEvent(
            {callPiece(0, QStringLiteral("c"), QStringLiteral("f"), QStringLiteral("{\"a\":"))}) +
        callsEvent({callPiece(0, QString(), QString(), QStringLiteral("\"温\"}"))}) +
        chunkEvent({}, QStringLiteral("tool_calls")) + doneEvent();
    LoopbackChatServer server;
    ModelConfig profile = profileFor(server.baseUrl());
    profile.streamToolCalls = true;
    OpenAICompatibleModel model;
    model.setConfig(profile);
    for (int split = 1; split < body.size(); split += 3) {
        ScriptedAnswer answer = ScriptedAnswer::events({body.left(split)});
        answer.withPiece(body.mid(split), 1);
        server.enqueue(answer);
        ReplyWatch watch(model.chat(conversation(), oneTool()));
        QVERIFY(watch.waitForEnd());
        // Checks the raw text, and below it the parsed value, so a character damaged by a split
        // would show in both.
        QCOMPARE(describeCalls(watch.reply->toolCalls()), QStringLiteral("c|f|{\"a\":\"温\"}"));
        QCOMPARE(watch.reply->toolCalls().value(0).arguments.value(QLatin1String("a")).toString(),
                 QStringLiteral("温"));
        watch.reply->deleteLater();
    }
}

void OpenAICompatibleModelTest::unknownToolIsAnsweredBeforeTheNextRequest()
{
    LoopbackChatServer server;
    // Like OpenAI: a request with a call that has no answer is refused.
    server.setResponder([](const RecordedRequest& request, ScriptedAnswer& answer) {
        // Collects the ids of all calls and of all tool messages in the conversation; the request
        // is accepted when the two sets are equal.
        const QJsonArray messages = request.json().value(QLatin1String("messages")).toArray();
        QSet<QString> called;
        QSet<QString> answered;
        for (const QJsonValue& value : messages) {
            const QJsonObject message = value.toObject();
            for (const QJsonValue& call : message.value(QLatin1String("tool_calls")).toArray())
                called.insert(call.toObject().value(QLatin1String("id")).toString());
            if (message.value(QLatin1String("role")).toString() == QLatin1String("tool"))
                answered.insert(message.value(QLatin1String("tool_call_id")).toString());
        }
        // Returning false leaves the request to the queued answers. The first request has no
        // calls, so both sets are empty and it passes as well.
        if (called == answered)
            return false;
        answer = ScriptedAnswer::text(
            400, "Bad Request",
            R"({"error":{"message":"An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'."}})");
        return true;
    });
    // The first call names a tool that does not exist and the second one that does, so the turn
    // must deal with both before it goes on.
    server.enqueue(ScriptedAnswer::json(completionJson(
        QString(), QJsonArray{toolCallJson(QStringLiteral("c1"), QStringLiteral("nope"), {}),
                              toolCallJson(QStringLiteral("c2"), QStringLiteral("lookup"), {})})));
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("完成"))));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));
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
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setToolRegistry(&registry);
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);
    executor.run(QStringLiteral("go"));
    QVERIFY(finished.wait(10000));
    // The unknown tool is reported once through failed, and yet the turn continues and finishes
    // with the model's answer.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().value(0).toString(), QStringLiteral("未找到工具：nope"));
    QCOMPARE(finished.first().value(0).toString(), QStringLiteral("完成"));
    const QJsonArray sent =
        server.requests().constLast().json().value(QLatin1String("messages")).toArray();
    // The message at index 2 answers the first call. It carries the error text as its content, so
    // the model can react to it.
    QCOMPARE(sent.at(2).toObject().value(QLatin1String("content")).toString(),
             QStringLiteral("未找到工具：nope"));
}

// DeepSeek's thinking mode streams its reasoning and answers 400 when the assistant message
// with the tool calls comes back without it.
void OpenAICompatibleModelTest::thinkingModelGetsItsReasoningBack()
{
    LoopbackChatServer server;
    const QString thought = QStringLiteral("用户想知道异常设备，先调用工具。");
    // Plays a strict service: a message with tool calls must carry exactly the reasoning that was
    // streamed. Other requests go on to the queued answers.
    server.setResponder([&thought](const RecordedRequest& request, ScriptedAnswer& answer) {
        const QJsonArray messages = request.json().value(QLatin1String("messages")).toArray();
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
    // The reasoning is split after five characters, so it matches only if the client joins the
    // pieces without adding or losing anything.
    server.enqueue(ScriptedAnswer::events(
        {reasoningEvent(thought.left(5)), reasoningEvent(thought.mid(5)),
         callsEvent({callPiece(0, QStringLiteral("call_0"), QStringLiteral("lookup"),
                               QStringLiteral("{}"))}),
         chunkEvent({}, QStringLiteral("tool_calls"), usageOf(20, 10)), doneEvent()}));
    // The second answer has reasoning, text and usage of its own, which must be added to the turn
    // and not mixed into the first message.
    server.enqueue(ScriptedAnswer::events(
        {reasoningEvent(QStringLiteral("工具说正常。")),
         chunkEvent({{QLatin1String("content"), QStringLiteral("设备都正常。")}},
                    QStringLiteral("stop"), usageOf(40, 5)),
         doneEvent()}));

    DeepSeekModel model;
    // The model name is left empty on purpose: DeepSeekModel must fill in its default, which the
    // first recorded request is checked for.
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
    // A refusal by the responder would appear here as a failure, so zero means that the reasoning
    // came back unchanged.
    QCOMPARE(failed.count(), 0);
    QCOMPARE(finished.first().value(0).toString(), QStringLiteral("设备都正常。"));
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().at(0).json().value(QLatin1String("model")).toString(),
             defaultDeepSeekModel());
    // Two pieces from the first answer and one from the second. The single text delta comes from
    // the second, as the first had calls but no content.
    QCOMPARE(reasoning.count(), 3);
    QCOMPARE(deltas.count(), 1);
    // The usage of both requests is summed: 20 + 40 prompt tokens and 10 + 5 completion tokens, 75
    // in total.
    QCOMPARE(executor.lastTurnUsage(), usageOf(60, 15));
}

// Starts a QCoreApplication, whose event loop the network code, the timers and the waits in these
// tests depend on.
QTEST_GUILESS_MAIN(OpenAICompatibleModelTest)
#include "tst_openaicompatiblemodel.moc"
