// Failure reports, the key kept out of them, and the retries of transient failures.

#include <QtAgent/OpenAICompatibleModel.h>

#include "LoopbackModelTest.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;
using namespace LoopbackModelTest;

namespace {

// Builds a failing answer whose retry-after-ms header asks for one millisecond, so a model that
// tries again does so almost at once instead of sitting out a backoff. The error object in the
// body matters too: lastAttemptIsReported expects its message in the report as "Response: try
// again".
ScriptedAnswer statusAnswer(int status, const QByteArray& reason)
{
    return ScriptedAnswer::text(status, reason, R"({"error":{"message":"try again"}})")
        .withHeader("retry-after-ms", "1");
}

} // namespace

// Qt Test pairs each slot with the _data slot of the same name, so a renamed test needs both names
// changed or its QFETCH calls find no columns. The tests start one chat on a model, let ReplyWatch
// run the event loop until the reply ends, then compare the report line by line and, where retries
// matter, the number of requests the loopback server recorded. The position of a report line is
// therefore part of what is tested.
class OpenAICompatibleModelErrorsTest : public QObject
{
    Q_OBJECT

private slots:
    void failureReport_data();
    void failureReport();
    void refusedConnectionHasNoStatusLine();
    void apiKeyNeverInFailureText_data();
    void apiKeyNeverInFailureText();
    void keyRedaction_data();
    void keyRedaction();
    void retriedStatuses_data();
    void retriedStatuses();
    void retryAfterIsHonoured_data();
    void retryAfterIsHonoured();
    void refusedConnectionIsRetriedWithBackoff();
    void lastAttemptIsReported();
    void noRetryOnceADeltaWasPassedOn();
    void cancelDuringBackoffEndsAtOnce();
};

// Crosses eight error answers with both request modes. The expected lines do not depend on the
// mode, so a streamed request has to report an HTTP error exactly as a plain one does.
void OpenAICompatibleModelErrorsTest::failureReport_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("statusLine");
    QTest::addColumn<QString>("responseLine");

    // Long enough to be cut: 12 characters of opening tags, 3000 of filler and 14 of closing tags
    // make 3026, and the report is expected to quote the first 2000, which are the tags and 1988
    // filler characters.
    const QByteArray page = "<html><body>" + QByteArray(3000, 'x') + "</body></html>";
    // An error object whose message is empty yields no text to quote, so the report has to fall
    // back on the whole body as compact JSON.
    const QByteArray emptyError = R"({"error":{"message":""},"id":7})";
    for (const bool streamed : {false, true}) {
        const char* mode = streamed ? "streamed" : "plain";
        QTest::addRow("%s 401 error object", mode)
            << streamed << 401 << QByteArray("Unauthorized")
            << QByteArray(
                   R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})")
            << QStringLiteral("HTTP status: 401 Unauthorized")
            << QStringLiteral("Response: Incorrect API key; type=invalid_request_error");
        // A body of nothing but white space counts as empty and gets the placeholder text.
        QTest::addRow("%s 500 empty body", mode)
            << streamed << 500 << QByteArray("Internal Server Error") << QByteArray("  \r\n")
            << QStringLiteral("HTTP status: 500 Internal Server Error")
            << QStringLiteral("Response: (empty response body)");
        QTest::addRow("%s 502 proxy page", mode)
            << streamed << 502 << QByteArray("Bad Gateway") << page
            << QStringLiteral("HTTP status: 502 Bad Gateway")
            << QStringLiteral("Response: %1").arg(QString::fromLatin1(page.left(2000)));
        // The numeric code is left out of the expected line, which keeps only message and type.
        // The next row has a code that is a string, and there it is shown.
        QTest::addRow("%s 429 numeric code", mode)
            << streamed << 429 << QByteArray("Too Many Requests")
            << QByteArray(R"({"error":{"message":"Slow down","type":"requests","code":429}})")
            << QStringLiteral("HTTP status: 429 Too Many Requests")
            << QStringLiteral("Response: Slow down; type=requests");
        // Without a message the line starts directly with the code, so no separator may be left in
        // front of it.
        QTest::addRow("%s 403 code only", mode)
            << streamed << 403 << QByteArray("Forbidden")
            << QByteArray(R"({"error":{"code":"unsupported_country"}})")
            << QStringLiteral("HTTP status: 403 Forbidden")
            << QStringLiteral("Response: code=unsupported_country");
        // Here error is a plain string and not an object. The Chinese text also shows that the
        // body is decoded as UTF-8.
        QTest::addRow("%s 400 error string", mode) << streamed << 400 << QByteArray("Bad Request")
                                                   << QByteArray(R"({"error":"Model 不存在"})")
                                                   << QStringLiteral("HTTP status: 400 Bad Request")
                                                   << QStringLiteral("Response: Model 不存在");
        QTest::addRow("%s 404 top-level message", mode)
            << streamed << 404 << QByteArray("Not Found")
            << QByteArray(R"({"message":"No such route"})")
            << QStringLiteral("HTTP status: 404 Not Found")
            << QStringLiteral("Response: No such route");
        // With an empty reason phrase the status line has to stop right after the number, with no
        // trailing blank.
        QTest::addRow("%s 503 nothing usable", mode)
            << streamed << 503 << QByteArray() << emptyError << QStringLiteral("HTTP status: 503")
            << QStringLiteral("Response: %1")
                   .arg(QString::fromUtf8(
                       QJsonDocument::fromJson(emptyError).toJson(QJsonDocument::Compact)));
    }
}

// Checks the full shape of a report after one attempt: headline, URL, status, network error,
// response. An Attempts line would make six lines and fail the count.
void OpenAICompatibleModelErrorsTest::failureReport()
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
    // The base URL ends in a slash while the expected URL line has a single slash before "chat",
    // so the report has to show the normalised address.
    model.setConfig(profileFor(server.baseUrl(QStringLiteral("/v1/")), streamed));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    // The count comes first because a failed QCOMPARE leaves the function, which keeps the at()
    // calls below within range.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0), QStringLiteral("OpenAI-compatible request failed."));
    QCOMPARE(lines.at(1),
             QStringLiteral("URL: %1").arg(server.baseUrl(QStringLiteral("/v1/chat/completions"))));
    QCOMPARE(lines.at(2), statusLine);
    // Only the label is compared, as the text after it is not part of the row's data.
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("Network error: ")), qPrintable(lines.at(3)));
    QCOMPARE(lines.at(4), responseLine);
}

// Without an HTTP answer there is no status to give, so that line is dropped instead of being left
// blank and the report shrinks to four lines. The response line stays, with its placeholder.
void OpenAICompatibleModelErrorsTest::refusedConnectionHasNoStatusLine()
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
    // The label is followed by the enum's number and an opening bracket. Matching the bracket as
    // well keeps a longer number that merely starts with the same digit from passing.
    QVERIFY2(
        lines.at(2).startsWith(
            QStringLiteral("Network error: %1 (").arg(int(QNetworkReply::ConnectionRefusedError))),
        qPrintable(lines.at(2)));
    QCOMPARE(lines.at(3), QStringLiteral("Response: (empty response body)"));
}

// The key comes back by four routes: an HTML error page, the message of an error object, a body
// that is not JSON under status 200, and an error event inside a stream. Each of these texts ends
// up in a failure report.
void OpenAICompatibleModelErrorsTest::apiKeyNeverInFailureText_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<ScriptedAnswer>("answer");

    // Has to stay equal to the key that apiKeyNeverInFailureText puts in the profile. If the two
    // differed, the model would find nothing to mask and the check for the asterisks would fail.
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
    QTest::newRow("error event quoting the key")
        << true << ScriptedAnswer::events({errorEvent(R"({"message":"bad key )" + key + "\"}")});
}

void OpenAICompatibleModelErrorsTest::apiKeyNeverInFailureText()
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
    // Absence of the key alone would also hold for a report that dropped the body. The asterisks
    // show that the text was quoted and the key replaced in place.
    QVERIFY2(watch.failure().contains(QStringLiteral("***")), qPrintable(watch.failure()));
}

void OpenAICompatibleModelErrorsTest::keyRedaction_data()
{
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("responseLine");

    // A one-letter key may be masked only behind "Bearer". Replacing it everywhere would turn
    // "expected" into "e***pected" and garble the rest of the message.
    QTest::newRow("short placeholder only after Bearer")
        << QStringLiteral("x")
        << QByteArray(R"({"error":{"message":"Bearer x is not a key: expected sk-xxx"}})")
        << QStringLiteral("Response: Bearer *** is not a key: expected sk-xxx");
    // The configured key has blanks around it but the server echoes it without them, so the search
    // has to use the trimmed form.
    QTest::newRow("key typed with blanks, echoed trimmed")
        << QStringLiteral("  sk-loopback-trimmed-42 \t")
        << QByteArray(
               R"({"error":{"message":"Incorrect API key provided: sk-loopback-trimmed-42"}})")
        << QStringLiteral("Response: Incorrect API key provided: ***");
    const QByteArray key = "sk-loopback-cut-0123456789";
    // Masking has to come before the cut at 2000 characters. Cutting first would keep 1990 filler
    // characters and the first 10 of the 26-character key, a fragment that no longer matches it.
    // Masking first gives 1990 + 3 + 7 = 2000.
    QTest::newRow("key across the extract's cut")
        << QString::fromLatin1(key) << QByteArray(1990, 'p') + key + QByteArray(100, 'q')
        << QStringLiteral("Response: %1***%2")
               .arg(QString(1990, QLatin1Char('p')), QString(7, QLatin1Char('q')));
}

void OpenAICompatibleModelErrorsTest::keyRedaction()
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
    // The header carries the trimmed key as well. Reading with value(0) gives a default record if
    // no request arrived, so the comparison fails instead of the index running out of range.
    QCOMPARE(server.requests().value(0).header("Authorization"),
             "Bearer " + apiKey.trimmed().toUtf8());
    QCOMPARE(reportLines(watch.failure()).last(), responseLine);
    // Looks for the first eight characters, not the whole key, so a key cut short in the report is
    // caught too. Shorter keys are exempt because a single letter can occur in ordinary words.
    QVERIFY(!watch.failure().contains(apiKey.trimmed().left(8)) || apiKey.trimmed().size() < 8);
}

// The retried statuses are a list and not a range: 501 fails at once although 500 and 502 to 504
// are tried again.
void OpenAICompatibleModelErrorsTest::retriedStatuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("retried");

    for (const int status : {408, 409, 429, 500, 502, 503, 504})
        QTest::addRow("%d", status) << status << true;
    for (const int status : {400, 401, 403, 404, 422, 501})
        QTest::addRow("%d", status) << status << false;
}

void OpenAICompatibleModelErrorsTest::retriedStatuses()
{
    QFETCH(int, status);
    QFETCH(bool, retried);

    // A new server in each pass keeps the request counts of the two modes apart.
    for (const bool streamed : {false, true}) {
        LoopbackChatServer server;
        server.enqueue(statusAnswer(status, "Scripted"));
        // Queued for the rows without a retry as well, so an unwanted second request would be
        // answered and show up in the count.
        server.enqueue(
            streamed ? ScriptedAnswer::events({contentEvent(QStringLiteral("ok")), doneEvent()})
                     : ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
        ModelConfig profile = profileFor(server.baseUrl(), streamed);
        // One more retry than needed, so a count of two requests shows that trying stops at the
        // first success and not because the budget ran out.
        profile.maxRetries = 2;
        OpenAICompatibleModel model;
        model.setConfig(profile);

        ReplyWatch watch(model.chat(conversation(), {}));
        QVERIFY(watch.waitForEnd());
        QCOMPARE(server.requests().size(), retried ? 2 : 1);
        QCOMPARE(watch.finishedText(), retried ? QStringLiteral("ok") : QString());
        // A retry has to repeat the same body byte for byte.
        if (retried)
            QCOMPARE(server.requests().at(1).body, server.requests().at(0).body);
        else
            QCOMPARE(reportLines(watch.failure()).at(2),
                     QStringLiteral("HTTP status: %1 Scripted").arg(status));
    }
}

void OpenAICompatibleModelErrorsTest::retryAfterIsHonoured_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("retried");

    QTest::newRow("seconds") << QByteArray("Retry-After") << QByteArray("0") << true;
    QTest::newRow("milliseconds") << QByteArray("retry-after-ms") << QByteArray("20") << true;
    // A date that has already passed means there is nothing left to wait for, so the retry goes
    // ahead.
    QTest::newRow("http date in the past")
        << QByteArray("Retry-After") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << true;
    // A server asking for two minutes ends the request with a failure, even though a retry is
    // still available.
    QTest::newRow("longer than a minute")
        << QByteArray("Retry-After") << QByteArray("120") << false;
}

void OpenAICompatibleModelErrorsTest::retryAfterIsHonoured()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    QFETCH(bool, retried);

    LoopbackChatServer server;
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
    QCOMPARE(watch.finished.count(), retried ? 1 : 0);
}

// No server answers here, so no header shortens the delay and the model's own backoff applies,
// hence the longer wait. The Attempts line counts the first try too: maxRetries of 1 gives 2. It
// stands just before the last line.
void OpenAICompatibleModelErrorsTest::refusedConnectionIsRetriedWithBackoff()
{
    OpenAICompatibleModel model;
    ModelConfig profile = profileFor(LoopbackChatServer::refusingBaseUrl());
    profile.maxRetries = 1;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd(10000));
    const QStringList lines = reportLines(watch.failure());
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("Attempts: 2"));
    QVERIFY2(
        lines.at(2).startsWith(
            QStringLiteral("Network error: %1 (").arg(int(QNetworkReply::ConnectionRefusedError))),
        qPrintable(lines.at(2)));
}

void OpenAICompatibleModelErrorsTest::lastAttemptIsReported()
{
    LoopbackChatServer server;
    // Three answers cover the first try and both retries allowed below.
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
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{QStringLiteral("Attempts: 3"), QStringLiteral("Response: try again")}));
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: 503 Service Unavailable"));
}

void OpenAICompatibleModelErrorsTest::noRetryOnceADeltaWasPassedOn()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("部分")), contentEvent(QStringLiteral("never"))}, 5);
    // Breaks the stream after the first event, so one delta has reached the caller before the
    // failure.
    answer.cutAfterPieces = 1;
    server.enqueue(answer);
    server.enqueue(ScriptedAnswer::events({contentEvent(QStringLiteral("again")), doneEvent()}));
    ModelConfig profile = profileFor(server.baseUrl());
    // Retries are available and a second answer is queued, so only the delta already passed on can
    // hold the model back. A retry would add "again" after text the caller has already received
    // and raise the request count to 2.
    profile.maxRetries = 3;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.reply->text(), QStringLiteral("部分"));
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!watch.failure().contains(QStringLiteral("Attempts:")));
}

void OpenAICompatibleModelErrorsTest::cancelDuringBackoffEndsAtOnce()
{
    LoopbackChatServer server;
    // Thirty seconds is short enough for the model to accept, unlike the two minutes in
    // retryAfterIsHonoured, and long enough for the cancel to fall inside the wait.
    server.enqueue(ScriptedAnswer::text(503, "Service Unavailable", QByteArray())
                       .withHeader("Retry-After", "30"));
    ModelConfig profile = profileFor(server.baseUrl());
    profile.maxRetries = 1;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QSignalSpy ended(watch.reply, &ChatReply::ended);
    // The closed connection shows that the first answer is over. As ended has not been emitted by
    // then, the reply must be waiting for its retry.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    QCOMPARE(ended.count(), 0);
    watch.reply->cancel();
    // Checked straight after cancel() with no event loop in between, so both signals have to be
    // emitted from within that call.
    QCOMPARE(watch.canceled.count(), 1);
    QCOMPARE(ended.count(), 1);
    // Lets events still pending run, so a late request or a second ending would be seen by the
    // checks below.
    QTest::qWait(100);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(watch.terminalCount(), 0);
}

// Supplies a core application without a GUI, which is enough for the event loop that networking
// needs. The moc include after it is required because a class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(OpenAICompatibleModelErrorsTest)
#include "tst_openaicompatiblemodel_errors.moc"
