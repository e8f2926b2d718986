/*
 * Runs McpClient over HTTP against a scripted server and checks both ends: what the client reports
 * through its signals and ToolResult, and which requests, headers and session ids reached the
 * server. A typical test fills an McpTestScript, lets the server listen, connects a client to its
 * URL, calls a tool and then reads the recorded requests back. Stateless scripts cover the
 * protocol without sessions; handshake scripts cover the session id, the GET event stream and its
 * resumption. Where a scripted server in the same process will not do, a raw socket, a closed port
 * or a separate server process takes its place.
 */
#include <QtAgent/McpClient.h>

#include "McpTestServer.h"
#include "ToolResults.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::McpHttpRequest;
using QtAgentTestSupport::McpTestScript;
using QtAgentTestSupport::McpTestServer;
using QtAgentTestSupport::resultOf;

namespace {

// The name given here is what the expected error texts quote as 'http', so changing it breaks
// those comparisons. The bearer token likewise is looked for in request headers by one test and
// must be masked in an error text by another. Tests that need other limits or headers change the
// returned copy before they build the client.
McpServerConfig httpConfig(const QUrl& url)
{
    McpServerConfig config;
    config.name = QStringLiteral("http");
    config.url = url;
    config.headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer test-token"));
    config.requestTimeoutMs = 10000;
    return config;
}

// Sets the era alone and leaves the other settings at their defaults; a test overrides what it
// needs before it hands the script to the server.
McpTestScript script(McpTestScript::Era era)
{
    McpTestScript script;
    script.era = era;
    return script;
}

// Returns null when ready does not arrive within 10 seconds, so callers check the pointer before
// they use it. The server must already be listening, because its URL goes into the config here.
// The spy exists before connectToServer() is called, so an early ready signal is still counted.
std::unique_ptr<McpClient> connected(McpTestServer& server)
{
    auto client = std::make_unique<McpClient>(httpConfig(server.url()));
    QSignalSpy ready(client.get(), &McpClient::ready);
    client->connectToServer();
    if (!ready.wait(10000))
        return nullptr;
    return client;
}

// Filters the server's record and keeps its order, which lets callers use first() and at(1) for
// the earlier and the later request. An empty rpcMethod switches the second filter off, as needed
// for GET and DELETE; otherwise the body's "method" must match too. The result can be empty, and
// first() must not be called on an empty vector.
QVector<McpHttpRequest> requestsWith(const McpTestServer& server, const QByteArray& httpMethod,
                                     const QString& rpcMethod = QString())
{
    QVector<McpHttpRequest> matching;
    for (const McpHttpRequest& request : server.httpRequests()) {
        if (request.method != httpMethod)
            continue;
        if (!rpcMethod.isEmpty() &&
            request.json().value(QLatin1String("method")).toString() != rpcMethod)
            continue;
        matching.append(request);
    }
    return matching;
}

// The echo tool returns the "text" argument as its content, so tests that pass these arguments
// expect exactly "over http" back.
const QJsonObject echoArguments{{QStringLiteral("text"), QStringLiteral("over http")}};

} // namespace

// QtTest runs the private slots as tests, in the order of declaration. A slot ending in _data is
// not a test itself: it runs before the slot of the same name and supplies its rows. The class has
// no fields, so each test builds its own server and client and depends on no other test.
class TestMcpHttpTransport : public QObject
{
    Q_OBJECT

private slots:
    void statelessRequestsNameThemselvesInHeaders();
    void toolNameCannotAddHeaders();
    void serverTextsNeverShowHeaderOrQuerySecrets();
    void handshakeSessionIdIsKeptAndSent();
    void sessionIdMustBeVisibleAscii_data();
    void sessionIdMustBeVisibleAscii();
    void ignoredProbeIsAbandonedForTheHandshake();
    void errorAnswersWithAnHttpErrorStatusStillCount();
    void plainAnswerWithoutTheResponseFailsAtOnce_data();
    void plainAnswerWithoutTheResponseFailsAtOnce();
    void answersComeAsJsonOrEventStream_data();
    void answersComeAsJsonOrEventStream();
    void progressFloodKeepsMemoryBounded();
    void expiredSessionReinitializesOnce();
    void sessionLostAgainAfterReinitializingFailsTheCall();
    void droppedStreamResumesWithLastEventId();
    void streamsThatEndAtOnceAreReopenedEverLater();
    void earlyEndedCallStreamIsResumedWithLastEventId();
    void resumptionIsTriedFiveTimes();
    void disconnectEndsTheSession();
    void cancelPostsNotificationsCancelled();
    void droppedExchangeFailsTheCall_data();
    void droppedExchangeFailsTheCall();
    void unreachableServerFails();
    void oversizedAnswerFailsTheRequest_data();
    void oversizedAnswerFailsTheRequest();
    void clientDeletedWhenItsCallFinishesIsSafe_data();
    void clientDeletedWhenItsCallFinishesIsSafe();
};

void TestMcpHttpTransport::statelessRequestsNameThemselvesInHeaders()
{
    McpTestServer server(script(McpTestScript::Era::Stateless));
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    QCOMPARE(client->protocolVersion(), QStringLiteral("2026-07-28"));
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"), echoArguments)).content,
             QStringLiteral("over http"));
    const QVector<McpHttpRequest> posts = requestsWith(server, "POST");
    // The lower bound keeps the loop below from passing on an empty list. The loop takes in the
    // POSTs sent while connecting as well as the tool call, so the version header has to be right
    // before ready is signalled too.
    QVERIFY(posts.size() >= 3);
    for (const McpHttpRequest& post : posts) {
        QCOMPARE(post.header("Accept"), QByteArray("application/json, text/event-stream"));
        QCOMPARE(post.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(post.header("MCP-Protocol-Version"), QByteArray("2026-07-28"));
        QCOMPARE(post.header("Mcp-Method"),
                 post.json().value(QLatin1String("method")).toString().toUtf8());
        QCOMPARE(post.header("Authorization"), QByteArray("Bearer test-token"));
        QVERIFY(!post.hasHeader("Mcp-Session-Id"));
    }
    QCOMPARE(requestsWith(server, "POST", QStringLiteral("tools/call")).first().header("Mcp-Name"),
             QByteArray("echo"));
    // No session, so no notification stream and nothing to delete.
    client->disconnectFromServer();
    // That nothing is sent cannot be waited for with a signal. Running the event loop for 50 ms
    // gives an unwanted GET or DELETE time to arrive before the record is checked.
    QTest::qWait(50);
    QVERIFY(requestsWith(server, "GET").isEmpty());
    QVERIFY(requestsWith(server, "DELETE").isEmpty());
}

// The stateless revision repeats the tool's name, which the server chose, in a header.
void TestMcpHttpTransport::toolNameCannotAddHeaders()
{
    McpTestServer server(script(McpTestScript::Era::Stateless));
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    // CR LF ends a header line, so a name copied unchanged into Mcp-Name would make "X-Injected:
    // yes" a header of its own. The call is expected to reach the server and fail there, since
    // first() below needs a recorded tools/call POST.
    const ToolResult result =
        resultOf(client->callTool(QStringLiteral("echo\r\nX-Injected: yes"), {}));
    QVERIFY(!result.success);
    const McpHttpRequest post = requestsWith(server, "POST", QStringLiteral("tools/call")).first();
    QVERIFY(!post.hasHeader("X-Injected"));
}

void TestMcpHttpTransport::serverTextsNeverShowHeaderOrQuerySecrets()
{
    McpTestServer server(script(McpTestScript::Era::Stateless));
    QVERIFY(server.listen());
    QUrl url = server.url();
    // Two query values of different length: the long token and the single character of x=1 must
    // both come back as ***. The two headers set up the opposite case, where length matters: the
    // long bearer token is masked even when it stands alone, while k1 is masked only after its
    // header name. The expected text "alone *** k1" shows both.
    url.setQuery(QStringLiteral("token=query-secret-1&x=1"));
    McpServerConfig config = httpConfig(url);
    config.headers.insert(QStringLiteral("X-Key"), QStringLiteral("k1"));
    McpClient client(config);
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    const ToolResult result = resultOf(client.callTool(
        QStringLiteral("leak"), {{QStringLiteral("how"), QStringLiteral("error")}}));
    QVERIFY2(result.error.startsWith(QStringLiteral("MCP server 'http' failed tool leak: ")),
             qPrintable(result.error));
    // The leak tool's error repeats the headers and the URL it was called with, so the masked
    // forms must be present and the plain ones absent. Checking for both matters: an error that
    // left the server's text out would pass the second loop alone. "query-secret" is only the
    // start of the token, so a value masked in part fails as well.
    for (const QString& shown :
         {QStringLiteral("Authorization: ***"), QStringLiteral("X-Key: ***"),
          QStringLiteral("alone *** k1"), QStringLiteral("/mcp?token=***&x=***")})
        QVERIFY2(result.error.contains(shown), qPrintable(result.error));
    // The short header value alone stays: alone, it is too likely ordinary text.
    for (const QString& secret : {QStringLiteral("test-token"), QStringLiteral("query-secret"),
                                  QStringLiteral("X-Key: k1"), QStringLiteral("x=1")})
        QVERIFY2(!result.error.contains(secret), qPrintable(result.error));
}

void TestMcpHttpTransport::handshakeSessionIdIsKeptAndSent()
{
    McpTestServer server(script(McpTestScript::Era::Handshake));
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    // The probe went without a session and was refused with 400, as such servers do.
    QCOMPARE(client->protocolVersion(), QStringLiteral("2025-11-25"));
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"), echoArguments)).content,
             QStringLiteral("over http"));
    QCOMPARE(server.sessionId(), QStringLiteral("session-1"));
    const McpHttpRequest initialize =
        requestsWith(server, "POST", QStringLiteral("initialize")).first();
    // The session id arrives with the answer to initialize, so initialize itself cannot carry one.
    // The messages after it must, starting with notifications/initialized.
    QVERIFY(!initialize.hasHeader("Mcp-Session-Id"));
    for (const QString& method : {QStringLiteral("notifications/initialized"),
                                  QStringLiteral("tools/list"), QStringLiteral("tools/call")}) {
        const McpHttpRequest post = requestsWith(server, "POST", method).first();
        QCOMPARE(post.header("Mcp-Session-Id"), QByteArray("session-1"));
        QCOMPARE(post.header("MCP-Protocol-Version"), QByteArray("2025-11-25"));
        QVERIFY(!post.hasHeader("Mcp-Method"));
    }
    // The notification stream is opened on its own and may come after ready, hence the polling.
    // Only once it is open is there sure to be a GET for first() to return.
    QTRY_COMPARE_WITH_TIMEOUT(server.openEventStreams(), 1, 10000);
    const McpHttpRequest get = requestsWith(server, "GET").first();
    QCOMPARE(get.header("Accept"), QByteArray("text/event-stream"));
    QCOMPARE(get.header("Mcp-Session-Id"), QByteArray("session-1"));
}

// Visible ASCII runs from 0x21 to 0x7E. The first row contains both ends, '!' and '~', while space
// (0x20) and delete (0x7F) lie just outside them. The bytes C3 A9 are one UTF-8 letter, both above
// the range. The lengths 1024 and 1025 test the two sides of the size limit.
void TestMcpHttpTransport::sessionIdMustBeVisibleAscii_data()
{
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("visible ASCII") << QByteArray("a-Z_0.9~!") << true;
    QTest::newRow("1024 characters") << QByteArray(1024, 'a') << true;
    QTest::newRow("carriage return") << QByteArray("abc\rX-Injected: yes") << false;
    QTest::newRow("space") << QByteArray("abc def") << false;
    QTest::newRow("tab") << QByteArray("abc\tdef") << false;
    QTest::newRow("delete") << QByteArray("abc\x7f") << false;
    QTest::newRow("not ASCII") << QByteArray("s\xc3\xa9ssion") << false;
    QTest::newRow("1025 characters") << QByteArray(1025, 'a') << false;
}

// The id is echoed on every request; echoed as received, a control character in it could
// start a header of the server's choosing.
void TestMcpHttpTransport::sessionIdMustBeVisibleAscii()
{
    QFETCH(QByteArray, session);
    QFETCH(bool, accepted);
    McpTestScript settings = script(McpTestScript::Era::Handshake);
    settings.sessionIdOverride = session;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    McpClient client(httpConfig(server.url()));
    QSignalSpy ready(&client, &McpClient::ready);
    QSignalSpy failed(&client, &McpClient::failed);
    client.connectToServer();
    // Waits for either outcome, so a wrong verdict shows up at once in the counts below instead of
    // after a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!ready.isEmpty() || !failed.isEmpty(), 10000);
    if (accepted) {
        QCOMPARE(ready.count(), 1);
        QCOMPARE(requestsWith(server, "POST", QStringLiteral("tools/list"))
                     .first()
                     .header("Mcp-Session-Id"),
                 session);
        return;
    }
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("MCP server 'http' sent a session id that is not visible ASCII or "
                            "is over 1024 characters."));
    // Failing is not enough: the rejected id must not have gone out on any request, neither as a
    // session header nor split into a second one.
    for (const McpHttpRequest& request : server.httpRequests()) {
        QVERIFY(!request.hasHeader("X-Injected"));
        QVERIFY(!request.hasHeader("Mcp-Session-Id"));
    }
}

// The server leaves the probe unanswered, so only the probe timeout can move the client on to
// initialize. At 200 ms it runs out well within the 10 seconds allowed for ready. The count of one
// server/discover at the end shows that the probe is given up, not repeated.
void TestMcpHttpTransport::ignoredProbeIsAbandonedForTheHandshake()
{
    McpTestScript settings = script(McpTestScript::Era::IgnoreProbe);
    settings.sessions = false;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    McpClient client(httpConfig(server.url()));
    client.setProbeTimeoutMs(200);
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QCOMPARE(client.protocolVersion(), QStringLiteral("2025-11-25"));
    QCOMPARE(resultOf(client.callTool(QStringLiteral("echo"), echoArguments)).content,
             QStringLiteral("over http"));
    QCOMPARE(requestsWith(server, "POST", QStringLiteral("server/discover")).size(), 1);
}

// Such servers send a JSON-RPC error with HTTP 400; what it says still counts, here the
// versions the server speaks.
void TestMcpHttpTransport::errorAnswersWithAnHttpErrorStatusStillCount()
{
    McpTestScript settings = script(McpTestScript::Era::Stateless);
    settings.versions = QStringList{QStringLiteral("2025-06-18")};
    settings.strictVersions = true;
    settings.errorStatus = 400;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    // The script offers this version alone, so reaching it shows that the client took it from the
    // refusal despite the status 400. The single initialize shows that it needed no second attempt
    // to get there.
    QCOMPARE(client->protocolVersion(), QStringLiteral("2025-06-18"));
    QCOMPARE(requestsWith(server, "POST", QStringLiteral("initialize")).size(), 1);
}

namespace {

// A whole HTTP response as a hostile server writes it.
QByteArray rawResponse(const QByteArray& statusLine, const QByteArray& type, const QByteArray& body)
{
    // Content-Length is taken from the body, so the response is complete and the client cannot put
    // a failure down to a cut-off answer. An empty type leaves the Content-Type line out
    // altogether, which the 202 rows use.
    QByteArray head = "HTTP/1.1 " + statusLine + "\r\n";
    if (!type.isEmpty())
        head += "Content-Type: " + type + "\r\n";
    return head + "Content-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

void TestMcpHttpTransport::plainAnswerWithoutTheResponseFailsAtOnce_data()
{
    QTest::addColumn<QString>("method"); // initialize: the probe gets the same
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("error");
    // The expected error is this prefix with the status filled in, then the content type and the
    // body as one line of text. In the login page the line break between <html> and <body> becomes
    // a space.
    const QString prefix =
        QStringLiteral("MCP server 'http' answered HTTP %1 without answering the request: ");
    const QByteArray login = "<html>\n<body>Please log in</body></html>";
    // Each of the four answers is given once to initialize and once to tools/call, which makes
    // eight rows. The tag starts with the method so that the row names stay distinct.
    for (const QString& method : {QStringLiteral("initialize"), QStringLiteral("tools/call")}) {
        const QByteArray tag = method.toUtf8() + ", ";
        QTest::newRow(QByteArray(tag + "login page").constData())
            << method << rawResponse("200 OK", "text/html", login)
            << prefix.arg(200) +
                   QStringLiteral("text/html <html> <body>Please log in</body></html>");
        // This is well-formed JSON-RPC, but its id belongs to no request the client has sent. It
        // must count as no answer, not be held back for a later match.
        QTest::newRow(QByteArray(tag + "answer to another id").constData())
            << method
            << rawResponse("200 OK", "application/json",
                           R"({"jsonrpc":"2.0","id":987654,"result":{}})")
            << prefix.arg(200) +
                   QStringLiteral(R"(application/json {"jsonrpc":"2.0","id":987654,"result":{}})");
        QTest::newRow(QByteArray(tag + "202 to a request").constData())
            << method << rawResponse("202 Accepted", QByteArray(), QByteArray())
            << prefix.arg(202) + QStringLiteral("an empty body");
        // The control character \x01 at the end of the body is missing from the expected text: the
        // client drops it when it quotes the server.
        QTest::newRow(QByteArray(tag + "body that is no JSON").constData())
            << method << rawResponse("200 OK", "application/json", "{not json\x01")
            << prefix.arg(200) + QStringLiteral("application/json {not json");
    }
}

// Without a timeout, such an answer used to leave the request waiting for ever.
void TestMcpHttpTransport::plainAnswerWithoutTheResponseFailsAtOnce()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, raw);
    QFETCH(QString, error);
    McpTestScript settings = script(McpTestScript::Era::Stateless);
    settings.rawAnswers.insert(method, raw);
    // The stateless script could otherwise satisfy the probe, and the client would then have no
    // reason to send initialize.
    if (method == QLatin1String("initialize"))
        settings.rawAnswers.insert(QStringLiteral("server/discover"), raw);
    McpTestServer server(settings);
    QVERIFY(server.listen());
    McpServerConfig config = httpConfig(server.url());
    // Takes the timeouts out of play: requests have none, and the probe's 600000 ms are ten
    // minutes. A failure within the 10-second waits below can therefore come only from the answer
    // itself.
    config.requestTimeoutMs = 0;
    McpClient client(config);
    client.setProbeTimeoutMs(600000);
    QSignalSpy ready(&client, &McpClient::ready);
    QSignalSpy failed(&client, &McpClient::failed);
    client.connectToServer();
    if (method == QLatin1String("initialize")) {
        QVERIFY(failed.wait(10000));
        QCOMPARE(failed.at(0).at(0).toString(), error);
        QCOMPARE(server.receivedWithMethod(QStringLiteral("initialize")).size(), 1);
        return;
    }
    // In the tools/call rows the connection succeeds and only the call gets the raw answer. The
    // error must then end that one call and leave the client ready.
    QVERIFY(ready.wait(10000));
    const ToolResult result = resultOf(client.callTool(QStringLiteral("echo"), echoArguments));
    QCOMPARE(result.error, error);
    QVERIFY(client.isReady());
}

void TestMcpHttpTransport::answersComeAsJsonOrEventStream_data()
{
    QTest::addColumn<bool>("eventStream");
    // Plain JSON answers: the progress notifications come on the GET stream.
    QTest::newRow("json") << false;
    QTest::newRow("event stream") << true;
}

void TestMcpHttpTransport::answersComeAsJsonOrEventStream()
{
    QFETCH(bool, eventStream);
    McpTestScript settings = script(McpTestScript::Era::Handshake);
    settings.eventStreamAnswers = eventStream;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    // With plain JSON answers the progress travels on the GET stream, so that stream has to be
    // open before the call starts. Otherwise the two notifications could be sent with no stream to
    // carry them.
    QTRY_COMPARE_WITH_TIMEOUT(server.openEventStreams(), 1, 10000);
    std::unique_ptr<ToolInvocation> invocation(client->callTool(
        QStringLiteral("slow"), {{QStringLiteral("steps"), 2}, {QStringLiteral("delayMs"), 5}}));
    QSignalSpy progress(invocation.get(), &ToolInvocation::progress);
    QSignalSpy ended(invocation.get(), &ToolInvocation::ended);
    QVERIFY(ended.wait(10000));
    QCOMPARE(invocation->result().content, QStringLiteral("done"));
    // Both ways of answering must give the same signals, with no progress lost or doubled. In
    // at(1).at(2), the first index picks the second signal and the other its third argument, the
    // message.
    QCOMPARE(progress.count(), 2);
    QCOMPARE(progress.at(1).at(2).toString(), QStringLiteral("step 2"));
}

// The resident size of this process in KiB, or -1 where the system does not say.
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Looks for a line such as "VmRSS:    5120 kB". mid(6) cuts the label off, trimmed() removes
    // the padding, and the first part before a space is the number, 5120.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// A server in a process of its own writes events faster than they are handled; without a
// read-buffer limit the client held them all (2 million cost 0.7 GB).
void TestMcpHttpTransport::progressFloodKeepsMemoryBounded()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("The sanitizer's quarantine keeps freed memory resident.");
#endif
    if (residentKiB() < 0)
        QSKIP("This system does not report the resident size.");
    QProcess program;
    // The program prints its URL as its first line of output. Reading that line both tells the
    // client where to connect and shows that the program has come up. Being a separate process
    // also keeps the server's own memory out of the figures measured here.
    program.start(QStringLiteral(QTAGENT_MCP_TEST_SERVER),
                  {QStringLiteral("--http"), QStringLiteral("--event-stream")});
    QVERIFY(program.waitForReadyRead(10000));
    const QUrl url(QString::fromUtf8(program.readLine().trimmed()));
    auto client = std::make_unique<McpClient>(httpConfig(url));
    QSignalSpy ready(client.get(), &McpClient::ready);
    client->connectToServer();
    QVERIFY(ready.wait(10000));

    constexpr int events = 400000;
    // Taken after the connection is up, so that only what the flood adds is counted. The peak
    // starts from the same value and can only rise, which keeps the difference below from going
    // negative.
    const long before = residentKiB();
    long peak = before;
    std::unique_ptr<ToolInvocation> invocation(
        client->callTool(QStringLiteral("flood"), {{QStringLiteral("count"), events}}));
    int seen = 0;
    // Memory is read on every 5000th event, 80 times for 400000 events; reading /proc for each one
    // would slow the handling that is being measured. The sampling happens during the flood
    // because the size afterwards would not show the peak.
    connect(invocation.get(), &ToolInvocation::progress, this, [&] {
        if (++seen % 5000 == 0)
            peak = qMax(peak, residentKiB());
    });
    QSignalSpy ended(invocation.get(), &ToolInvocation::ended);
    QVERIFY(ended.wait(60000));
    QCOMPARE(invocation->result().content, QStringLiteral("flooded"));
    // All events must have been delivered, so the memory limit cannot be met by dropping some of
    // them.
    QCOMPARE(seen, events);
    // Unbounded, these 60 MB of events took about 190 MB.
    QVERIFY2(peak - before < 32 * 1024,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(peak - before)));
    // The client goes before the server process, so it does not see its server die. The invocation
    // is destroyed only at the end of the function and so outlives the client here.
    client.reset();
    program.kill();
    program.waitForFinished();
}

// The first tools/call goes out with session-1, which the server has just forgotten. The client
// then initializes again, receives session-2 and sends the same call once more. The caller sees
// only the successful result, so the evidence lies in the recorded requests: two initialize and
// two tools/call, the latter with the same JSON-RPC id.
void TestMcpHttpTransport::expiredSessionReinitializesOnce()
{
    McpTestServer server(script(McpTestScript::Era::Handshake));
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    server.expireSession();
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"), echoArguments)).content,
             QStringLiteral("over http"));
    QCOMPARE(requestsWith(server, "POST", QStringLiteral("initialize")).size(), 2);
    QCOMPARE(server.sessionId(), QStringLiteral("session-2"));
    const QVector<McpHttpRequest> calls =
        requestsWith(server, "POST", QStringLiteral("tools/call"));
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0).header("Mcp-Session-Id"), QByteArray("session-1"));
    QCOMPARE(calls.at(1).header("Mcp-Session-Id"), QByteArray("session-2"));
    QCOMPARE(calls.at(0).json().value(QLatin1String("id")),
             calls.at(1).json().value(QLatin1String("id")));
    QVERIFY(client->isReady());
}

// Sets the limit for the recovery that expiredSessionReinitializesOnce() checks. The call is
// resent once in a new session; when that session is lost as well, the call fails instead of going
// round again. Hence two initialize and two tools/call, not more.
void TestMcpHttpTransport::sessionLostAgainAfterReinitializingFailsTheCall()
{
    McpTestServer server(script(McpTestScript::Era::Handshake));
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    // Every tools/call finds its session gone, also the one resent in the new session.
    connect(&server, &McpTestServer::httpRequestReceived, &server, [&server](int index) {
        // The index points into httpRequests(), so the request is already recorded when this
        // handler runs.
        if (server.httpRequests().at(index).json().value(QLatin1String("method")) ==
            QLatin1String("tools/call"))
            server.expireSession();
    });
    const ToolResult result = resultOf(client->callTool(QStringLiteral("echo"), echoArguments));
    QCOMPARE(result.error, QStringLiteral("MCP server 'http' no longer knows the session."));
    QCOMPARE(requestsWith(server, "POST", QStringLiteral("initialize")).size(), 2);
    QCOMPARE(requestsWith(server, "POST", QStringLiteral("tools/call")).size(), 2);
}

void TestMcpHttpTransport::droppedStreamResumesWithLastEventId()
{
    McpTestScript settings = script(McpTestScript::Era::Handshake);
    settings.retryMs = 20;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    // Event 1 needs an open stream to travel on, and the resumption later depends on the client
    // having seen exactly that event.
    QTRY_COMPARE_WITH_TIMEOUT(server.openEventStreams(), 1, 10000);
    QSignalSpy changed(client.get(), &McpClient::toolsChanged);
    server.announceListChanged(); // event 1
    QVERIFY(changed.wait(10000));

    // The new tool is added and announced while the stream is down. The client can learn of it
    // only by reconnecting with the id of the last event it saw, 1, so that the server sends event
    // 2 after it. The second wait() needs a new signal; the one from event 1 does not satisfy it.
    server.dropEventStreams();
    server.addTool(QJsonObject{{QStringLiteral("name"), QStringLiteral("late")},
                               {QStringLiteral("inputSchema"), QJsonObject()}});
    server.announceListChanged(); // event 2, sent while no stream is open
    QVERIFY(changed.wait(10000));
    bool hasLate = false;
    // The tool must be in the list by the time toolsChanged arrives: the signal stands for a list
    // already fetched, not for one still to be asked for.
    for (const McpToolInfo& info : client->tools())
        hasLate = hasLate || info.name == QLatin1String("late");
    QVERIFY(hasLate);
    const QVector<McpHttpRequest> gets = requestsWith(server, "GET");
    QCOMPARE(gets.size(), 2);
    QVERIFY(!gets.at(0).hasHeader("Last-Event-ID"));
    QCOMPARE(gets.at(1).header("Last-Event-ID"), QByteArray("1"));
}

// retry: 0 and a stream that ends at once had the client reconnect about 3,000 times a second.
void TestMcpHttpTransport::streamsThatEndAtOnceAreReopenedEverLater()
{
    McpTestScript settings = script(McpTestScript::Era::Handshake);
    settings.retryMs = 0;
    settings.getStreamsEndAtOnce = true;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    // Clock and handler are set up before the client connects, so the first GET is timed as well.
    QElapsedTimer clock;
    clock.start();
    QVector<qint64> gets;
    connect(&server, &McpTestServer::httpRequestReceived, this, [&](int index) {
        if (server.httpRequests().at(index).method == "GET")
            gets.append(clock.elapsed());
    });
    auto client = connected(server);
    QVERIFY(client);
    QTRY_VERIFY_WITH_TIMEOUT(!gets.isEmpty(), 10000);
    // 100, 200, 400 and 800 ms: five streams in the first 1.7 s.
    QTest::qWait(1700);
    // With the nominal delays the streams open at about 0, 100, 300, 700 and 1500 ms after the
    // first, and the next would come at 3100. The bounds of 3 and 6 leave room for a slow machine.
    // The lower one also ensures that the gaps compared below exist.
    QVERIFY2(gets.size() >= 3 && gets.size() <= 6, qPrintable(QString::number(gets.size())));
    QVERIFY(gets.at(1) - gets.at(0) >= 95);
    // Each gap must be more than one and a half times the one before. Doubling passes with a
    // margin, for example 200 against 150 and 400 against 300, while a constant delay fails.
    for (int i = 2; i < gets.size(); ++i)
        QVERIFY(gets.at(i) - gets.at(i - 1) > (gets.at(i - 1) - gets.at(i - 2)) * 3 / 2);
    QVERIFY(client->isReady());
}

namespace {

// The resumption GETs of tools/call streams, which the test server numbers "<stream>-<n>".
QVector<McpHttpRequest> resumptions(const McpTestServer& server)
{
    // Events of the general notification stream have plain numbers such as "1". The hyphen in the
    // id is therefore what tells the resumption of a call from a reconnect of that stream.
    QVector<McpHttpRequest> found;
    for (const McpHttpRequest& get : requestsWith(server, "GET")) {
        if (get.header("Last-Event-ID").contains('-'))
            found.append(get);
    }
    return found;
}

} // namespace

void TestMcpHttpTransport::earlyEndedCallStreamIsResumedWithLastEventId()
{
    McpTestScript settings = script(McpTestScript::Era::Handshake);
    settings.eventStreamAnswers = true;
    settings.toolCallStreamsEndAfterPriming = true;
    // Long enough to be told apart from an immediate reconnect. The check below asks for 140 ms, a
    // little less, to allow for timer inaccuracy.
    settings.retryMs = 150;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    QElapsedTimer clock;
    qint64 postAt = -1;
    qint64 getAt = -1;
    // The general GET stream may open before the clock is started. That does no harm, as its
    // request matches neither branch and the clock is not read. Should no resumption arrive, getAt
    // stays at -1 and the time check fails.
    connect(&server, &McpTestServer::httpRequestReceived, this, [&](int index) {
        const McpHttpRequest& request = server.httpRequests().at(index);
        if (request.json().value(QLatin1String("method")) == QLatin1String("tools/call"))
            postAt = clock.elapsed();
        else if (request.header("Last-Event-ID").contains('-'))
            getAt = clock.elapsed();
    });
    clock.start();
    // Its progress and its answer all come after the POST stream has ended.
    std::unique_ptr<ToolInvocation> invocation(client->callTool(
        QStringLiteral("slow"), {{QStringLiteral("steps"), 3}, {QStringLiteral("delayMs"), 20}}));
    QSignalSpy progress(invocation.get(), &ToolInvocation::progress);
    QSignalSpy ended(invocation.get(), &ToolInvocation::ended);
    QVERIFY(ended.wait(10000));
    QCOMPARE(invocation->result().content, QStringLiteral("done"));
    QCOMPARE(progress.count(), 3);
    // One resumption must be enough for all three progress notifications and the answer. The id
    // "1-0" names event 0 of stream 1, the only event sent before the POST stream ended.
    const QVector<McpHttpRequest> gets = resumptions(server);
    QCOMPARE(gets.size(), 1);
    QCOMPARE(gets.first().header("Last-Event-ID"), QByteArray("1-0"));
    QCOMPARE(gets.first().header("Mcp-Session-Id"), QByteArray("session-1"));
    QCOMPARE(gets.first().header("Accept"), QByteArray("text/event-stream"));
    // After the retry: the stream asked for.
    QVERIFY2(getAt - postAt >= 140, qPrintable(QString::number(getAt - postAt)));
    QVERIFY(client->isReady());
}

void TestMcpHttpTransport::resumptionIsTriedFiveTimes()
{
    McpTestScript settings = script(McpTestScript::Era::Handshake);
    settings.eventStreamAnswers = true;
    settings.toolCallStreamsEndAfterPriming = true;
    settings.resumptionsEndAtOnce = true;
    // A short delay, as the test has to sit through five of them.
    settings.retryMs = 10;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    const ToolResult result = resultOf(client->callTool(QStringLiteral("echo"), echoArguments));
    QCOMPARE(result.error, QStringLiteral("MCP server 'http' ended its event stream without "
                                          "answering, also after resuming it 5 times."));
    const QVector<McpHttpRequest> gets = resumptions(server);
    // Five resumptions follow the original POST before the call is given up. They all name "1-0"
    // because none of them delivers a newer event. Only the call fails; the connection stays
    // usable.
    QCOMPARE(gets.size(), 5);
    for (const McpHttpRequest& get : gets)
        QCOMPARE(get.header("Last-Event-ID"), QByteArray("1-0"));
    QVERIFY(client->isReady());
}

void TestMcpHttpTransport::disconnectEndsTheSession()
{
    McpTestServer server(script(McpTestScript::Era::Handshake));
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    client->disconnectFromServer();
    // disconnectFromServer() returns before the DELETE has reached the server, so both the request
    // and its effect, the cleared session id, are polled for.
    QTRY_COMPARE_WITH_TIMEOUT(requestsWith(server, "DELETE").size(), 1, 10000);
    QCOMPARE(requestsWith(server, "DELETE").first().header("Mcp-Session-Id"),
             QByteArray("session-1"));
    QTRY_VERIFY_WITH_TIMEOUT(server.sessionId().isEmpty(), 10000);
}

void TestMcpHttpTransport::cancelPostsNotificationsCancelled()
{
    McpTestServer server(script(McpTestScript::Era::Handshake));
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    std::unique_ptr<ToolInvocation> hanging(client->callTool(QStringLiteral("hang"), {}));
    // Cancelling waits until the server has the call, so that there is a request on its side for
    // the notification to name.
    QTRY_COMPARE_WITH_TIMEOUT(server.receivedWithMethod(QStringLiteral("tools/call")).size(), 1,
                              10000);
    hanging->cancel();
    QTRY_COMPARE_WITH_TIMEOUT(
        server.receivedWithMethod(QStringLiteral("notifications/cancelled")).size(), 1, 10000);
    const QJsonObject cancel =
        server.receivedWithMethod(QStringLiteral("notifications/cancelled")).first();
    // Compares JSON values rather than text, so the cancelled id must have the same type as the
    // one in the call: the string "3" would not match the number 3.
    QCOMPARE(
        cancel.value(QLatin1String("params")).toObject().value(QLatin1String("requestId")),
        server.receivedWithMethod(QStringLiteral("tools/call")).first().value(QLatin1String("id")));
    const McpHttpRequest post =
        requestsWith(server, "POST", QStringLiteral("notifications/cancelled")).first();
    QCOMPARE(post.header("Mcp-Session-Id"), QByteArray("session-1"));
}

// The JSON text ends in a colon because the network error that follows depends on the platform;
// the test therefore compares only the start. The event-stream text says nothing of resuming,
// unlike the one in resumptionIsTriedFiveTimes().
void TestMcpHttpTransport::droppedExchangeFailsTheCall_data()
{
    QTest::addColumn<bool>("eventStream");
    QTest::addColumn<QString>("error");
    QTest::newRow("json") << false
                          << QStringLiteral("MCP server 'http' did not answer over HTTP: ");
    QTest::newRow("event stream")
        << true << QStringLiteral("MCP server 'http' ended its event stream without answering.");
}

void TestMcpHttpTransport::droppedExchangeFailsTheCall()
{
    QFETCH(bool, eventStream);
    QFETCH(QString, error);
    McpTestScript settings = script(McpTestScript::Era::Stateless);
    settings.eventStreamAnswers = eventStream;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    auto client = connected(server);
    QVERIFY(client);
    const ToolResult result = resultOf(client->callTool(QStringLiteral("crash"), {}));
    QVERIFY(!result.success);
    QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
    // One failed exchange does not end the connection.
    QVERIFY(client->isReady());
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"), echoArguments)).content,
             QStringLiteral("over http"));
}

void TestMcpHttpTransport::unreachableServerFails()
{
    // Port 0 lets the system pick a free port. Closing the socket again leaves an address where
    // nothing listens, so the connection is refused and the test need not wait for a timeout.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    McpClient client(httpConfig(QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(port))));
    QSignalSpy failed(&client, &McpClient::failed);
    client.connectToServer();
    QVERIFY(failed.wait(10000));
    QVERIFY2(failed.at(0).at(0).toString().startsWith(
                 QStringLiteral("MCP server 'http' did not answer over HTTP: ")),
             qPrintable(failed.at(0).at(0).toString()));
}

void TestMcpHttpTransport::oversizedAnswerFailsTheRequest_data()
{
    QTest::addColumn<bool>("eventStream");
    QTest::newRow("json") << false;
    QTest::newRow("event stream") << true;
}

// A server that answers every POST with 17 MiB: the probe and then initialize fail.
void TestMcpHttpTransport::oversizedAnswerFailsTheRequest()
{
    QFETCH(bool, eventStream);
    // The body is a valid JSON string of 17825794 bytes with its quotes, against a limit of
    // 16777216, so its size is the only ground for refusing it. For the event stream the same
    // string becomes a single event, ended by the blank line.
    const QByteArray huge = '"' + QByteArray(17 * 1024 * 1024, 'x') + '"';
    const QByteArray body = eventStream ? QByteArray("data: " + huge + "\n\n") : huge;
    const QByteArray type = eventStream ? "text/event-stream" : "application/json";
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // The lambdas refer to body and type instead of copying 17 MiB for each connection. Both are
    // declared before the server and therefore outlive it and its sockets. The sockets free
    // themselves once they are disconnected.
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, &body, &type] {
            // readyRead can fire several times for one request, as when headers and body arrive
            // apart. The property makes sure that the answer is written once per connection.
            // "Connection: close" gives the next request a new socket, and with it a fresh
            // property.
            if (socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        });
    });
    McpClient client(
        httpConfig(QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(server.serverPort()))));
    QSignalSpy failed(&client, &McpClient::failed);
    client.connectToServer();
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("MCP server 'http' sent a message over 16 MiB."));
}

void TestMcpHttpTransport::clientDeletedWhenItsCallFinishesIsSafe_data()
{
    QTest::addColumn<bool>("eventStream");
    QTest::newRow("json") << false;
    QTest::newRow("event stream") << true;
}

// The answer is read from the very exchange the deleted client's transport owns.
void TestMcpHttpTransport::clientDeletedWhenItsCallFinishesIsSafe()
{
    QFETCH(bool, eventStream);
    McpTestScript settings = script(McpTestScript::Era::Handshake);
    settings.eventStreamAnswers = eventStream;
    McpTestServer server(settings);
    QVERIFY(server.listen());
    std::unique_ptr<McpClient> owned = connected(server);
    QVERIFY(owned);
    // Ownership leaves the unique_ptr because the handler below deletes the client. The QPointer
    // turns null at that moment, so the pointer does not dangle.
    QPointer<McpClient> client = owned.release();
    QSignalSpy destroyed(client.data(), &QObject::destroyed);
    std::unique_ptr<ToolInvocation> invocation(
        client->callTool(QStringLiteral("echo"), echoArguments));
    // The deletion happens inside the finished signal, while the client's own code that handles
    // the answer may still be running further up the stack. That code must not touch the client
    // once the signal returns. The invocation belongs to the test, so its result can still be read
    // afterwards.
    connect(invocation.get(), &ToolInvocation::finished, [&client] { delete client.data(); });
    QVERIFY(destroyed.wait(10000));
    QCOMPARE(invocation->result().content, QStringLiteral("over http"));
    // Lets deferred deletions and late network events run, so that anything still pointing to the
    // deleted client has a chance to show up before the test ends.
    QTest::qWait(50);
}

// Supplies a main() with a QCoreApplication, which gives the sockets and timers their event loop
// without needing a display. The .moc file is included below because the Q_OBJECT class is
// declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestMcpHttpTransport)
#include "tst_mcphttptransport.moc"
