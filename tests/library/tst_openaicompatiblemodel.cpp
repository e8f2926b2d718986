/*
 * Drives a chat-completions client against a scripted loopback server and checks both ends: the
 * request the server recorded, and the deltas, response, finish, failure or cancel signals that
 * the reply gave. A typical test queues a scripted answer, sets a config, calls chat(), wraps the
 * reply in a ReplyWatch and runs an event loop until the reply ends. The answer has to be queued
 * before the request arrives, and the watch has to exist before an event loop runs, or early
 * signals go unrecorded. Tests share only the small builders in the anonymous namespace and keep
 * no state between them.
 */
#include <QtAgent/OpenAICompatibleModel.h>

#include "LoopbackChatServer.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

// Both types travel through QVariant as test data columns, which needs a metatype. The macro
// specialises a template in the global namespace, so it has to stay outside the anonymous
// namespace below.
Q_DECLARE_METATYPE(ScriptedAnswer::Framing)
Q_DECLARE_METATYPE(ScriptedAnswer)

namespace {

// Everything one reply emits.
class ReplyWatch
{
public:
    // The spies connect here and record nothing emitted earlier, so build the watch right after
    // chat() returns. The reply is only borrowed: whatever owns it must keep it alive for as long
    // as the test reads it through the watch.
    explicit ReplyWatch(ChatReply* watched)
        : reply(watched)
        , deltaSpy(watched, &ChatReply::deltaReceived)
        , responses(watched, &ChatReply::responseReceived)
        , finished(watched, &ChatReply::finished)
        , failed(watched, &ChatReply::failed)
        , canceled(watched, &ChatReply::canceled)
    {}

    // Returns true once the reply has finished or failed, and false if the timeout passes first. A
    // cancel does not end the wait, because canceled is neither connected to the loop nor part of
    // terminalCount().
    bool waitForEnd(int timeoutMs = 5000)
    {
        // A signal that has already fired cannot quit a loop started afterwards, so without this
        // check the wait would last the full timeout.
        if (terminalCount() > 0)
            return true;
        QEventLoop loop;
        QObject::connect(reply, &ChatReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(reply, &ChatReply::failed, &loop, &QEventLoop::quit);
        // The loop is the context object, so a timer still pending when the loop goes out of scope
        // is dropped instead of reaching a dead object.
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        // The loop quits the same way on a timeout as on a signal, so the spies are counted again
        // to tell the two apart.
        return terminalCount() > 0;
    }

    // Every spy entry is the argument list of one emission, and the delta text is its first
    // argument. The order of the list is the order of arrival.
    QStringList deltas() const
    {
        QStringList texts;
        for (const QList<QVariant>& arguments : deltaSpy)
            texts.append(arguments.value(0).toString());
        return texts;
    }
    // Cancellation is left out on purpose of the count: a canceled reply is expected to show 0
    // here, and a reply that ended properly exactly 1.
    int terminalCount() const { return finished.count() + failed.count(); }
    // An empty result means either that finished never fired or that it carried empty text. Tests
    // that must tell these apart also check finished.count().
    QString finishedText() const
    {
        return finished.isEmpty() ? QString() : finished.first().value(0).toString();
    }
    // Gives the first failure message, or an empty string when nothing failed, so comparing it
    // with QString() serves as the success check and prints the message on a mismatch.
    QString failure() const
    {
        return failed.isEmpty() ? QString() : failed.first().value(0).toString();
    }

    ChatReply* reply;
    QSignalSpy deltaSpy;
    QSignalSpy responses;
    QSignalSpy finished;
    QSignalSpy failed;
    QSignalSpy canceled;
};

// Sets only what a request needs. The key, timeout, temperature and token limit keep their
// ModelConfig defaults until a test overrides them, and streaming is on unless the caller turns it
// off.
ModelConfig profileFor(const QString& baseUrl, bool stream = true)
{
    ModelConfig profile;
    profile.provider = openAiProviderId();
    profile.baseUrl = baseUrl;
    profile.model = QStringLiteral("loopback-model");
    profile.stream = stream;
    return profile;
}

// The user text is not ASCII, so requests built from it carry multi-byte characters in their JSON
// body.
QVector<ChatMessage> conversation()
{
    QVector<ChatMessage> messages;
    addSystemMessage(messages, QStringLiteral("You are terse."));
    addUserMessage(messages, QStringLiteral("你好"));
    return messages;
}

// Passing a tool has a side effect that tests rely on: the request is then sent with stream set to
// false, even if the profile asks for streaming.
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
    QJsonObject delta;
    delta.insert(QLatin1String("content"), content);
    QJsonObject choice;
    choice.insert(QLatin1String("delta"), delta);
    QJsonObject chunk;
    chunk.insert(QLatin1String("choices"), QJsonArray{choice});
    // The first line end closes the data line and the second forms the blank line that ends the
    // event. With "\r\n" the event therefore ends in "\r\n\r\n".
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + lineEnd + lineEnd;
}

// The argument is pasted in unchanged as the value of "error", so it must itself be a complete
// JSON value, such as an object with a message.
QByteArray errorEvent(const QByteArray& errorJson)
{
    return "data: {\"error\":" + errorJson + "}\n\n";
}

// Splitting an empty report gives one empty line, not an empty list, so a failure that never came
// shows up as a size of 1.
QStringList reportLines(const QString& report)
{
    return report.split(QLatin1Char('\n'));
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot whose name ends in _data fills a
// table first, and its namesake then runs once per row, reading the columns by name with QFETCH.
// The names and column types have to match between the two. There are no member fields, so a row
// cannot affect the next one.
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
};

// prefix and suffix go around the whole URL, while path goes inside it. That lets a row put blanks
// outside the address and slashes at its end.
void OpenAICompatibleModelTest::requestTargetNormalisesBaseUrl_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("bare") << QString() << QStringLiteral("/v1") << QString()
                          << QByteArray("/v1/chat/completions");
    // Blanks have to be stripped before slashes here: the text ends in "/v1/ \t", so its last
    // slash is only reachable once the space and tab are gone.
    QTest::newRow("trailing slash and spaces")
        << QStringLiteral("  ") << QStringLiteral("/v1/") << QStringLiteral(" \t")
        << QByteArray("/v1/chat/completions");
    QTest::newRow("double slash") << QString() << QStringLiteral("/v1//") << QString()
                                  << QByteArray("/v1/chat/completions");
    // No version segment is added when the base URL has no path, so the target is just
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
    model.setConfig(profileFor(prefix + server.baseUrl(path) + suffix));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    // Exactly one request also rules out a retry or a probe of another path.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().at(0).method, QByteArray("POST"));
    QCOMPARE(server.requests().at(0).target, target);
}

// Text made only of spaces or tabs counts as missing, for the base URL and the model alike.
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
    // The rows with a bad model still get a working server address, so a request sent by mistake
    // would be recorded and break the zero-request check at the end.
    ModelConfig profile = profileFor(blankBaseUrl ? QStringLiteral("  \t ") : server.baseUrl());
    profile.model = model;
    OpenAICompatibleModel chatModel;
    chatModel.setConfig(profile);

    ChatReply* reply = chatModel.chat(conversation(), {});
    // When chat() is given no parent, the reply becomes a child of the model and is destroyed with
    // it.
    QCOMPARE(reply->parent(), &chatModel);
    // The spies are attached after chat() has returned, so this passes only if the failure is
    // emitted later, from the event loop. Emitting it inside chat() would leave callers no chance
    // to connect.
    ReplyWatch watch(reply);
    QVERIFY(watch.waitForEnd());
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
    // value(0) yields a default request if none was recorded, so the comparisons fail with a
    // message where at(0) would stop the program on an assertion.
    const RecordedRequest request = server.requests().value(0);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // With an empty key the header must be absent altogether, not sent as "Bearer " with nothing
    // after it.
    QCOMPARE(request.hasHeader("Authorization"), !apiKey.isEmpty());
    if (!apiKey.isEmpty())
        QCOMPARE(request.header("Authorization"), "Bearer " + apiKey.toUtf8());
}

// Streaming is expected only when the flag is set and no tools are offered, which is why the
// second row asks for it and still expects false.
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
    // The scripted answer follows the expected mode. A stream holding just the done marker is
    // enough to end the reply with no text.
    server.enqueue(expectedStream ? ScriptedAnswer::events({doneEvent()})
                                  : ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile = profileFor(server.baseUrl(), streamFlag);
    // The blanks around the name must reach the server untouched. Trimming is for deciding whether
    // a model name is blank, not for changing what is sent.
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
    // Parsing the body and writing it again in compact form must give the same bytes, so the body
    // carries no indentation or other padding.
    QCOMPARE(request.body, QJsonDocument(body).toJson(QJsonDocument::Compact));

    QStringList expectedKeys{QStringLiteral("max_tokens"), QStringLiteral("messages"),
                             QStringLiteral("model"), QStringLiteral("stream"),
                             QStringLiteral("temperature")};
    if (withTools)
        expectedKeys << QStringLiteral("tool_choice") << QStringLiteral("tools");
    // QJsonObject::keys() returns sorted names, while the two tool keys were appended at the end,
    // so the list is sorted before comparing. Comparing the full list also catches keys that
    // should not be there.
    expectedKeys.sort();
    QCOMPARE(body.keys(), expectedKeys);
    QCOMPARE(body.value(QLatin1String("model")).toString(), QStringLiteral(" spaced-model "));
    QCOMPARE(body.value(QLatin1String("temperature")).toDouble(), 0.7);
    QCOMPARE(body.value(QLatin1String("max_tokens")).toInt(), 77);
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), expectedStream);
    // The expected array comes from each message's own toJson(), so this checks the order and
    // completeness of the messages, not their inner format.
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
    // An answer that only calls tools has no text. It still succeeds, and callers read the calls
    // from the response object.
    QTest::newRow("tool calls") << completionJson(QString(),
                                                  QJsonArray{toolCallJson(QStringLiteral("call_1"),
                                                                          QStringLiteral("lookup"),
                                                                          QJsonObject())})
                                << QString();
    // An object without choices is accepted as a success with empty text; only a body that is no
    // JSON object is an error.
    QTest::newRow("no choices") << QJsonObject{{QStringLiteral("id"), QStringLiteral("x")}}
                                << QString();
}

void OpenAICompatibleModelTest::plainAnswer()
{
    QFETCH(QJsonObject, completion);
    QFETCH(QString, content);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completion));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    // The profile leaves streaming on, but offering a tool makes this a plain request, so the
    // answer comes back as one JSON object.
    ReplyWatch watch(model.chat(conversation(), oneTool()));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.responses.count(), 1);
    QCOMPARE(watch.responses.first().value(0).toJsonObject(), completion);
    QCOMPARE(watch.reply->response(), completion);
    // A plain answer gives exactly one delta with the whole text, even when that text is empty.
    // Code that only listens to deltas therefore works in both modes.
    QCOMPARE(watch.deltas(), QStringList{content});
    QCOMPARE(watch.finished.count(), 1);
    QCOMPARE(watch.finishedText(), content);
}

void OpenAICompatibleModelTest::invalidPlainBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("extract");

    QTest::newRow("not JSON") << QByteArray("upstream said no")
                              << QStringLiteral("upstream said no");
    // This is valid JSON but not an object, so it is refused as well. The parser has no error to
    // report, so the message carries its "no error" text, and the extract is the array written
    // compactly: " [ 1 ] " becomes "[1]".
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
    QJsonParseError parseError;
    // The expected wording is taken from Qt's own parser instead of being written out, so the test
    // does not depend on how Qt phrases its errors.
    QJsonDocument::fromJson(body, &parseError);
    QCOMPARE(watch.failed.count(), 1);
    // Passing both values in one arg() call replaces the markers in a single pass, so a percent
    // sign inside the response extract could not be taken for a marker.
    QCOMPARE(watch.failure(), QStringLiteral("Invalid JSON response: %1\nResponse: %2")
                                  .arg(parseError.errorString(), extract));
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

    // The page is 12 + 3000 + 14 = 3026 bytes long, well past the 2000 characters the report
    // keeps. The expected extract is the 12-character opening followed by 1988 times "x".
    const QByteArray page = "<html><body>" + QByteArray(3000, 'x') + "</body></html>";
    const QByteArray emptyError = R"({"error":{"message":""},"id":7})";
    // Each case runs in both modes, since an HTTP error must be reported the same way whether or
    // not a stream was asked for. That makes 16 rows from 8 cases.
    for (const bool streamed : {false, true}) {
        const char* mode = streamed ? "streamed" : "plain";
        QTest::addRow("%s 401 error object", mode)
            << streamed << 401 << QByteArray("Unauthorized")
            << QByteArray(
                   R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})")
            << QStringLiteral("HTTP status: 401 Unauthorized")
            << QStringLiteral("Response: Incorrect API key; type=invalid_request_error");
        // A body of blanks and line ends is reported like an empty one, so the response line is
        // never left visibly blank.
        QTest::addRow("%s 500 empty body", mode)
            << streamed << 500 << QByteArray("Internal Server Error") << QByteArray("  \r\n")
            << QStringLiteral("HTTP status: 500 Internal Server Error")
            << QStringLiteral("Response: (empty response body)");
        QTest::addRow("%s 502 proxy page", mode)
            << streamed << 502 << QByteArray("Bad Gateway") << page
            << QStringLiteral("HTTP status: 502 Bad Gateway")
            << QStringLiteral("Response: %1").arg(QString::fromLatin1(page.left(2000)));
        // A code given as a number is left out of the summary, while the string code in the next
        // row is shown as "code=".
        QTest::addRow("%s 429 numeric code", mode)
            << streamed << 429 << QByteArray("Too Many Requests")
            << QByteArray(R"({"error":{"message":"Slow down","type":"requests","code":429}})")
            << QStringLiteral("HTTP status: 429 Too Many Requests")
            << QStringLiteral("Response: Slow down; type=requests");
        QTest::addRow("%s 403 code only", mode)
            << streamed << 403 << QByteArray("Forbidden")
            << QByteArray(R"({"error":{"code":"unsupported_country"}})")
            << QStringLiteral("HTTP status: 403 Forbidden")
            << QStringLiteral("Response: code=unsupported_country");
        QTest::addRow("%s 400 error string", mode) << streamed << 400 << QByteArray("Bad Request")
                                                   << QByteArray(R"({"error":"Model 不存在"})")
                                                   << QStringLiteral("HTTP status: 400 Bad Request")
                                                   << QStringLiteral("Response: Model 不存在");
        QTest::addRow("%s 404 top-level message", mode)
            << streamed << 404 << QByteArray("Not Found")
            << QByteArray(R"({"message":"No such route"})")
            << QStringLiteral("HTTP status: 404 Not Found")
            << QStringLiteral("Response: No such route");
        // The error object has no usable text, so the report falls back to the whole body as
        // compact JSON. The empty reason phrase also checks that the status line ends right after
        // the number.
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
    // The trailing slash makes the URL line prove that the report shows the normalised address,
    // not the configured one.
    model.setConfig(profileFor(server.baseUrl(QStringLiteral("/v1/")), streamed));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    // The order is fixed: headline, URL, status, network error, response. None of the test bodies
    // contains a line break that reaches the report, so the count is exact.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0), QStringLiteral("OpenAI-compatible request failed."));
    QCOMPARE(lines.at(1),
             QStringLiteral("URL: %1").arg(server.baseUrl(QStringLiteral("/v1/chat/completions"))));
    QCOMPARE(lines.at(2), statusLine);
    // Only the prefix is compared, because the rest of the line is not pinned by this test.
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("Network error: ")), qPrintable(lines.at(3)));
    QCOMPARE(lines.at(4), responseLine);
}

void OpenAICompatibleModelTest::refusedConnectionHasNoStatusLine()
{
    OpenAICompatibleModel model;
    const QString base = LoopbackChatServer::refusingBaseUrl();
    model.setConfig(profileFor(base));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    const QStringList lines = reportLines(watch.failure());
    // No HTTP answer ever arrived, so the status line is left out rather than shown with a status
    // of 0, and the later lines move up by one.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), QStringLiteral("OpenAI-compatible request failed."));
    QCOMPARE(lines.at(1), QStringLiteral("URL: %1/chat/completions").arg(base));
    // The line starts with the numeric QNetworkReply error, here 1, followed by an opening
    // bracket: "Network error: 1 (".
    QVERIFY2(
        lines.at(2).startsWith(
            QStringLiteral("Network error: %1 (").arg(int(QNetworkReply::ConnectionRefusedError))),
        qPrintable(lines.at(2)));
    QCOMPARE(lines.at(3), QStringLiteral("Response: (empty response body)"));
}

void OpenAICompatibleModelTest::streamDeltas_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("deltas");

    const QStringList hello{QStringLiteral("Hel"), QStringLiteral("lo, "), QStringLiteral("世界")};
    QTest::newRow("line feeds") << roleEvent() + contentEvent(hello.at(0)) +
                                       contentEvent(hello.at(1)) + contentEvent(hello.at(2)) +
                                       doneEvent()
                                << hello;
    // Every line feed becomes a carriage return plus line feed, and the deltas must not pick up
    // the extra character.
    QTest::newRow("carriage returns")
        << QByteArray(roleEvent() + contentEvent(hello.at(0)) + contentEvent(hello.at(1)) +
                      contentEvent(hello.at(2)) + doneEvent())
               .replace("\n", "\r\n")
        << hello;
    // Lines starting with a colon and the event, id and retry fields give no delta. Neither does
    // an event with only a role or with empty content, unlike a plain answer, where empty text
    // still gives one delta.
    QTest::newRow("comments, fields and role-only events")
        << ": keep-alive\n\nevent: message\nid: 1\nretry: 10\n" + roleEvent() + "event: message\n" +
               contentEvent(hello.at(0)) + ": ping\n\n" + tinyEvent(QString()) +
               contentEvent(hello.at(1)) + contentEvent(hello.at(2)) + doneEvent()
        << hello;
    // The end of the body alone is enough to finish successfully; the done marker is not required.
    QTest::newRow("no done marker")
        << contentEvent(hello.at(0)) + contentEvent(hello.at(1)) + contentEvent(hello.at(2))
        << hello;
    // The done marker does not stop the parser, so text that follows it is still delivered and
    // becomes part of the finished text.
    QTest::newRow("events after done still count")
        << contentEvent(hello.at(0)) + doneEvent() + contentEvent(hello.at(1))
        << QStringList{hello.at(0), hello.at(1)};
    // trimmed() removes the closing line feeds of the second event. Its data line is never
    // completed, so "lo, " is dropped and the reply still finishes without an error.
    QTest::newRow("final line without line feed is dropped")
        << contentEvent(hello.at(0)) + contentEvent(hello.at(1)).trimmed()
        << QStringList{hello.at(0)};
    // Five payloads are skipped without failing the reply: broken JSON, an array, empty choices,
    // an empty object, and content that is a number. The good event after them must still arrive.
    QTest::newRow("unreadable payloads are skipped")
        << "data: {not json\n\ndata: [1]\n\ndata: {\"choices\":[]}\n\ndata: {}\n\n"
           "data:{\"choices\":[{\"delta\":{\"content\":7}}]}\n\n" +
               contentEvent(hello.at(0))
        << QStringList{hello.at(0)};
    // The space after "data:" is optional, and leaving it out must not cost the first character of
    // the payload.
    QTest::newRow("data without space") << QByteArray("data:{\"choices\":[{\"delta\":{\"content\":"
                                                      "\"a\"}}]}\n\n")
                                        << QStringList{QStringLiteral("a")};
}

void OpenAICompatibleModelTest::streamDeltas()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, deltas);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::events({body}));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.deltas(), deltas);
    // The finished text has to equal the joined deltas, so a caller may use either one.
    QCOMPARE(watch.finishedText(), deltas.join(QString()));
    // A streamed answer has no single completion object, so responseReceived stays silent and
    // response() stays empty.
    QCOMPARE(watch.responses.count(), 0);
    QCOMPARE(watch.reply->response(), QJsonObject());
}

// The end of the body is signalled differently in each row: by a final chunk, by a byte count, or
// by closing the connection. None of these may look like a failure or lose the last delta.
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
    // The first and last content events use carriage returns and the middle one does not, so the
    // split points also cover a change of line ending within one stream.
    const QByteArray body = tinyEvent(expected.at(0), "\r\n") + tinyEvent(expected.at(1)) +
                            tinyEvent(expected.at(2), "\r\n") + doneEvent();

    LoopbackChatServer server;
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));
    // Running from 1 to size - 1 keeps both halves non-empty, so every pass really has two pieces.
    for (int split = 1; split < body.size(); ++split) {
        ScriptedAnswer answer = ScriptedAnswer::events({body.left(split)});
        answer.withPiece(body.mid(split), 2);
        server.enqueue(answer);

        ReplyWatch watch(model.chat(conversation(), {}));
        QVERIFY(watch.waitForEnd());
        QCOMPARE(watch.failure(), QString());
        // The split position is printed on a failure, as it is the only thing that identifies the
        // pass.
        QVERIFY2(watch.deltas() == expected, qPrintable(QString::number(split)));
        QCOMPARE(watch.finishedText(), expected.join(QString()));
        // These replies belong to the model, which outlives the loop, so they would pile up until
        // the end of the test. Deferring the deletion lets the watch go out of scope first.
        watch.reply->deleteLater();
    }

    // And one byte at a time.
    ScriptedAnswer answer = ScriptedAnswer::events({});
    // A Chinese character here takes three bytes in UTF-8, so its parts arrive in separate pieces
    // and must be held back until the line is complete.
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
    // The connection breaks after two of the three pieces, so the last text is never sent. Unlike
    // a stream that merely lacks the done marker, this body was cut short, and that has to count
    // as a failure.
    answer.cutAfterPieces = 2;
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    // The status line reads 200 because the headers had arrived before the break; the network
    // error line below it tells what went wrong.
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: 200 OK"));
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("Network error: ")), qPrintable(lines.at(3)));
    // Text received before the failure stays readable on the reply, so a caller can still show a
    // partial answer.
    QCOMPARE(watch.reply->text(), QStringLiteral("部分答案"));
}

void OpenAICompatibleModelTest::errorEventInsideStreamFails()
{
    LoopbackChatServer server;
    // The error event and the "after" event share one piece. The parser may already hold both, so
    // it has to stop at the error instead of working through the rest of its buffer.
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("Hel")),
         errorEvent(R"({"message":"Rate limit reached","type":"rate_limit"})") +
             contentEvent(QStringLiteral("after"))});
    // The last piece is due long after the 5 second limits below, so the connection can only close
    // in time if the client aborts the transfer.
    answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    // There are four lines here, without a network error, because the transfer itself was working
    // when the error event came in.
    QCOMPARE(lines, (QStringList{QStringLiteral("OpenAI-compatible request failed."),
                                 QStringLiteral("URL: %1").arg(
                                     server.baseUrl(QStringLiteral("/chat/completions"))),
                                 QStringLiteral("HTTP status: 200 OK"),
                                 QStringLiteral("Response: Rate limit reached; type=rate_limit")}));
    QCOMPARE(watch.deltas(), QStringList{QStringLiteral("Hel")});
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    // Checked again after the connection has closed, since aborting the transfer must not add a
    // second failed or finished signal.
    QCOMPARE(watch.terminalCount(), 1);
}

void OpenAICompatibleModelTest::serverIgnoringStreamFlagGivesPlainAnswer_data()
{
    QTest::addColumn<QJsonObject>("completion");
    QTest::addColumn<QString>("content");

    QTest::newRow("text") << completionJson(QStringLiteral("整段回答"))
                          << QStringLiteral("整段回答");
    QTest::newRow("no choices") << QJsonObject{{QStringLiteral("object"), QStringLiteral("x")}}
                                << QString();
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
    // Confirms that a stream really was requested, so the JSON object in the answer is the
    // server's choice and not the result of a plain request.
    QCOMPARE(server.requests().value(0).json().value(QLatin1String("stream")).toBool(), true);
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.responses.count(), 1);
    QCOMPARE(watch.reply->response(), completion);
    // The whole text arrives as a single delta, and as an empty one when there are no choices,
    // just as for a plain request.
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
    // Every third piece, starting with the first, is Chinese. Either kind of piece takes 6 bytes
    // in UTF-8, so the text alone is 120,000 bytes before the JSON around each piece is added.
    for (int i = 0; i < 20000; ++i) {
        const QString piece = i % 3 ? QStringLiteral(" valve") : QStringLiteral("温度");
        text += piece;
        events += contentEvent(piece);
    }
    events += doneEvent();
    const QVector<QPair<const char*, ScriptedAnswer::Framing>> framings{
        {"events, Content-Length", ScriptedAnswer::Framing::ContentLength},
        {"events, chunked", ScriptedAnswer::Framing::Chunked},
        {"events, close-delimited", ScriptedAnswer::Framing::CloseDelimited},
    };
    for (const auto& framing : framings) {
        // All events go into one piece, so the size of the data, not its timing, puts the read
        // buffer under pressure.
        ScriptedAnswer answer = ScriptedAnswer::text(200, "OK", events, "text/event-stream");
        answer.framing = framing.second;
        QTest::newRow(framing.first) << answer << text;
    }
    // Here the same text is one JSON object, which cannot be parsed until its last byte is in. The
    // buffer limit must therefore not stall a body that has to be collected whole.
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
    // Four times the usual limit, as 20,000 events have to be parsed one after another.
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
    // Neither script ends by itself within the test: one sends some text and then stalls, the
    // other never answers.
    if (streamed) {
        ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(QStringLiteral("first"))});
        answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
        server.enqueue(answer);
    } else {
        server.enqueue(ScriptedAnswer::silent());
    }
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), streamed));

    ReplyWatch watch(model.chat(conversation(), {}));
    // Cancel only once the transfer is under way, shown by the first delta or by the request
    // reaching the server. Canceling earlier could leave the server with no connection to see
    // closing.
    if (streamed)
        QVERIFY(watch.deltaSpy.wait(5000));
    else
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    watch.reply->cancel();
    // No event loop runs between the two lines, so canceled has to be emitted from within cancel()
    // itself.
    QCOMPARE(watch.canceled.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    // Looked at after the connection has closed, so a late finished or failed signal caused by the
    // abort would be noticed.
    QCOMPARE(watch.terminalCount(), 0);
    QCOMPARE(watch.reply->text(), streamed ? QStringLiteral("first") : QString());
}

void OpenAICompatibleModelTest::destroyingReplyAbortsTransfer()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ChatReply* reply = model.chat(conversation(), {});
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    // Deleted without cancel(), so the destructor path alone has to end the transfer.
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
    // Owns the reply in place of the model. Were the reply a child of the model, deleting the
    // model would delete it too, and the watch would be left with a dangling pointer.
    QObject owner;

    ReplyWatch watch(model->chat(conversation(), {}, &owner));
    QVERIFY(watch.deltaSpy.wait(5000));
    delete model;
    // The reply outlives the model, but its transfer does not: the server must see the connection
    // close long before the 20 second piece is due.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    QCOMPARE(watch.reply->text(), QStringLiteral("first"));
    // The model no longer exists at this point, so cancel() must get by without it.
    watch.reply->cancel();
}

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
    // Short enough to keep the test quick, and far below both the 5 second wait and the 20 second
    // stall.
    profile.timeoutMs = 200;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    const QStringList lines = reportLines(watch.failure());
    // The number of lines depends on whether a status arrived, which it cannot have when the
    // server stays silent. The last two lines are therefore found by counting from the end.
    QVERIFY2(lines.size() >= 4, qPrintable(watch.failure()));
    QCOMPARE(lines.at(0), QStringLiteral("OpenAI-compatible request failed."));
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("Timeout: no data for 200 ms."));
    QVERIFY(lines.last().startsWith(QStringLiteral("Response: ")));
    // Text that came in before the stall is kept, as it is after a broken connection.
    QCOMPARE(watch.reply->text(), keptText);
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
}

void OpenAICompatibleModelTest::timeoutCountsInactivityNotTotalTime()
{
    LoopbackChatServer server;
    QVector<QByteArray> pieces;
    QStringList expected;
    // Eight pieces spaced 100 ms apart take about 800 ms, which is longer than the 450 ms limit,
    // while each gap is well below it. A limit on the total time would fail this test; one that
    // restarts with new data passes.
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

void OpenAICompatibleModelTest::zeroTimeoutMeansNoLimit()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::json(completionJson(QStringLiteral("late")));
    // If 0 were taken as a limit of no milliseconds, the request would time out during this delay.
    // The answer gets through only if 0 turns the timer off.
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

// The rows lead to the failure text in four ways: a page quoted as it is, the message of an error
// object, the extract of an invalid body, and an error event inside a stream. Each of them has to
// mask the key.
void OpenAICompatibleModelTest::apiKeyNeverInFailureText_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<ScriptedAnswer>("answer");

    // Must stay identical to the apiKey set in the test below, as only the configured key can be
    // recognised and masked.
    const QByteArray key = "sk-loopback-secret-4711";
    QTest::newRow("proxy page echoing headers")
        << false
        << ScriptedAnswer::text(407, "Proxy Authentication Required",
                                "<pre>Authorization: Bearer " + key + "</pre>", "text/html");
    QTest::newRow("error message quoting the key")
        << true
        << ScriptedAnswer::text(401, "Unauthorized",
                                R"({"error":{"message":"Incorrect API key provided: )" + key +
                                    R"(","type":"invalid_request_error"}})");
    QTest::newRow("invalid JSON quoting the key")
        << false << ScriptedAnswer::text(200, "OK", "key=" + key, "text/plain");
    // The status here is 200 and the key sits in the event's message, so the masking cannot depend
    // on an HTTP error.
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
    QVERIFY2(!watch.failure().contains(profile.apiKey), qPrintable(watch.failure()));
    // The check above would also pass if the server's text were simply left out. Finding the mask
    // shows that the text was kept and only the key replaced.
    QVERIFY2(watch.failure().contains(QStringLiteral("***")), qPrintable(watch.failure()));
}

// Creates a QCoreApplication, which networking and event loops need, without any GUI part. The
// .moc include after it brings in the meta-object code, required because the Q_OBJECT class is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(OpenAICompatibleModelTest)
#include "tst_openaicompatiblemodel.moc"
