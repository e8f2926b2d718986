/*
 * Drives McpClient against a real child process, the stdio test server, and checks both sides of
 * the conversation. Flags choose how the server behaves, and the tools it offers trigger single
 * events such as a crash, a hang or a flood. The server writes each message it receives to a file
 * in a temporary directory, and the tests read that file to see what the client sent. Most tests
 * connect through connected(), start a call and judge the ToolResult, the signals and the recorded
 * messages. Since the child runs on its own, checks on the record after a call or a cancellation
 * often have to poll.
 */
#include <QtAgent/McpClient.h>

#include "McpTestServer.h"
#include "ToolResults.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::McpTestServer;
using QtAgentTestSupport::resultOf;

namespace {

// The stdio test server, started with these flags, recording what it receives.
struct StdioServer
{
    // The caller's flags come first and the record option is appended to them. The default request
    // timeout of 10 s is long enough not to interfere; tests about timeouts pass 300 ms.
    explicit StdioServer(const QStringList& flags = {}, int requestTimeoutMs = 10000)
    {
        // The name turns up in the expected error texts, as in "MCP server 'test' exited".
        config.name = QStringLiteral("test");
        config.command = QStringLiteral(QTAGENT_MCP_TEST_SERVER);
        config.arguments = flags;
        config.arguments << QStringLiteral("--record") << recordPath();
        config.requestTimeoutMs = requestTimeoutMs;
    }

    // Lies in the temporary directory, so each StdioServer has its own record and it disappears
    // with the object.
    QString recordPath() const { return dir.filePath(QStringLiteral("received.jsonl")); }

    // What the server has received so far, one message per line.
    QVector<QJsonObject> received() const
    {
        // Reads the whole file again on each call, which is what allows polling it while the
        // server is still writing. A file that does not exist yet gives an empty list.
        QVector<QJsonObject> messages;
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return messages;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray& line : lines) {
            // The piece after the last line break is empty and is skipped. A line that does not
            // parse is kept as an empty object, so its method reads as an empty string.
            if (!line.isEmpty())
                messages.append(QJsonDocument::fromJson(line).object());
        }
        return messages;
    }

    // Keeps the order of arrival. The client's answers to server requests have no method and
    // appear as empty strings.
    QStringList receivedMethods() const
    {
        QStringList methods;
        for (const QJsonObject& message : received())
            methods.append(message.value(QLatin1String("method")).toString());
        return methods;
    }

    // Removed together with its contents on destruction. The tests declare the server before the
    // client, so the client is gone before the directory is.
    QTemporaryDir dir;
    McpServerConfig config;
};

// Connects and waits for ready; the client is null when that failed.
std::unique_ptr<McpClient> connected(const McpServerConfig& config, int probeTimeoutMs = 3000)
{
    auto client = std::make_unique<McpClient>(config);
    client->setProbeTimeoutMs(probeTimeoutMs);
    // The spies are set up before the connection is started, so that neither signal can be missed.
    QSignalSpy ready(client.get(), &McpClient::ready);
    QSignalSpy failed(client.get(), &McpClient::failed);
    client->connectToServer();
    // The wait looks for ready alone, so a connection that fails is noticed after the full 10 s.
    // Tests that expect a failure watch the failed signal themselves.
    if (!ready.wait(10000) || !failed.isEmpty())
        return nullptr;
    return client;
}

// Runs one call to its end.
QStringList toolNames(const McpClient& client)
{
    // Keeps the order of tools(), which toolListIsPaginated() relies on when it checks the first
    // and the last name.
    QStringList names;
    for (const McpToolInfo& info : client.tools())
        names.append(info.name);
    return names;
}

} // namespace

// Tests run as private slots, and a slot ending in _data supplies the rows for the test of the
// same name. The class has no fields: each test starts its own server process.
class TestMcpClient : public QObject
{
    Q_OBJECT

private slots:
    void eraIsDetectedByTheProbe_data();
    void eraIsDetectedByTheProbe();
    void statelessRequestsCarryTheEnvelope();
    void handshakeSendsInitializedBeforeListing();
    void versionIsNegotiated_data();
    void versionIsNegotiated();
    void toolListIsPaginated();
    void toolListIsCutAndSaysSo_data();
    void toolListIsCutAndSaysSo();
    void listChangedRefreshesTheTools();
    void progressReachesTheInvocation();
    void givingUpACallSendsNotificationsCancelled_data();
    void givingUpACallSendsNotificationsCancelled();
    void toolResultsBecomeToolResults_data();
    void toolResultsBecomeToolResults();
    void unansweredCallTimesOut();
    void crashFailsEveryPendingCall();
    void malformedLinesAndStrayAnswersAreDropped();
    void oversizedLineEndsTheConnection();
    void serverThatNeverReadsItsInputIsCutOff();
    void serverRequestsGetPingOrMethodNotFound();
    void inputRequiredFailsTheCall();
    void childSeesOnlyListedVariablesPlusPathAndHome();
    void serverTextsNeverShowTheConfiguredSecrets_data();
    void serverTextsNeverShowTheConfiguredSecrets();
    void programStartsWithoutAShell();
    void programThatCannotStartFails();
    void callWhileNotConnectedFailsOnTheNextPass();
    void disconnectFailsRunningCallsAndEndsTheServer();
    void destroyedClientFailsRunningCalls();
    void clientDeletedFromItsOwnSignalIsSafe_data();
    void clientDeletedFromItsOwnSignalIsSafe();
};

// Each row is a server behavior and the protocol version the client must end up with. Of the four,
// a server that answers the probe properly is the one spoken to without a handshake; refusing,
// ignoring or failing the probe all lead to the handshake version.
void TestMcpClient::eraIsDetectedByTheProbe_data()
{
    QTest::addColumn<QString>("era");
    QTest::addColumn<QString>("version");
    QTest::newRow("stateless") << QStringLiteral("stateless") << QStringLiteral("2026-07-28");
    QTest::newRow("probe is method not found")
        << QStringLiteral("handshake") << QStringLiteral("2025-11-25");
    QTest::newRow("probe is ignored")
        << QStringLiteral("ignore-probe") << QStringLiteral("2025-11-25");
    QTest::newRow("probe fails") << QStringLiteral("probe-fails") << QStringLiteral("2025-11-25");
}

void TestMcpClient::eraIsDetectedByTheProbe()
{
    QFETCH(QString, era);
    QFETCH(QString, version);
    StdioServer server({QStringLiteral("--era"), era});
    // The short probe timeout is for the "ignore-probe" row, where the client has to wait it out
    // before it falls back to the handshake.
    auto client = connected(server.config, 300);
    QVERIFY(client);
    QVERIFY(client->isReady());
    QCOMPARE(client->protocolVersion(), version);
    QCOMPARE(client->serverInfo().value(QLatin1String("name")).toString(),
             QStringLiteral("qtagent-mcp-test-server"));
    QVERIFY(toolNames(*client).contains(QStringLiteral("echo")));
    // The probe goes out first whatever the server turns out to be, and initialize may follow only
    // when the probe did not settle the matter.
    QCOMPARE(server.receivedMethods().first(), QStringLiteral("server/discover"));
    QCOMPARE(server.receivedMethods().contains(QStringLiteral("initialize")),
             era != QLatin1String("stateless"));
    // A call has to work after either way of connecting, not just the connection itself.
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"),
                                       {{QStringLiteral("text"), QStringLiteral("hi")}}))
                 .content,
             QStringLiteral("hi"));
}

// The stateless protocol has no session to remember the client by, so each message must carry
// version, capabilities and client info in _meta. The call to echo puts a tools/call into the
// record besides the messages of the connection.
void TestMcpClient::statelessRequestsCarryTheEnvelope()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"),
                                       {{QStringLiteral("text"), QStringLiteral("x")}}))
                 .content,
             QStringLiteral("x"));
    const QVector<QJsonObject> received = server.received();
    // Guards the loop below, which would pass without checking anything if the record were empty.
    QVERIFY(received.size() >= 3);
    for (const QJsonObject& message : received) {
        const QJsonObject meta = message.value(QLatin1String("params"))
                                     .toObject()
                                     .value(QLatin1String("_meta"))
                                     .toObject();
        QCOMPARE(meta.value(QLatin1String("io.modelcontextprotocol/protocolVersion")).toString(),
                 QStringLiteral("2026-07-28"));
        QVERIFY(meta.value(QLatin1String("io.modelcontextprotocol/clientCapabilities")).isObject());
        QCOMPARE(meta.value(QLatin1String("io.modelcontextprotocol/clientInfo"))
                     .toObject()
                     .value(QLatin1String("name"))
                     .toString(),
                 QStringLiteral("QtAgent"));
    }
}

// Compares the complete list of methods, so an extra, missing or reordered message fails the test.
// The notification has to come after initialize and before the first list request.
void TestMcpClient::handshakeSendsInitializedBeforeListing()
{
    StdioServer server({QStringLiteral("--era"), QStringLiteral("handshake")});
    auto client = connected(server.config);
    QVERIFY(client);
    QCOMPARE(
        server.receivedMethods(),
        (QStringList{QStringLiteral("server/discover"), QStringLiteral("initialize"),
                     QStringLiteral("notifications/initialized"), QStringLiteral("tools/list"),
                     QStringLiteral("resources/list"), QStringLiteral("resources/templates/list"),
                     QStringLiteral("prompts/list")}));
    // Index 1 is initialize and index 3 further down is tools/list. Both are known to exist
    // because the comparison above returns from the test when it fails.
    const QJsonObject initialize =
        server.received().at(1).value(QLatin1String("params")).toObject();
    QCOMPARE(initialize.value(QLatin1String("protocolVersion")).toString(),
             QStringLiteral("2025-11-25"));
    QCOMPARE(initialize.value(QLatin1String("clientInfo")).toObject().value(QLatin1String("name")),
             QJsonValue(QStringLiteral("QtAgent")));
    // The handshake era has no envelope after the probe.
    const QJsonObject list = server.received().at(3).value(QLatin1String("params")).toObject();
    QVERIFY(!list.contains(QLatin1String("_meta")));
}

// The rows cover each way of agreeing on a version, and the initialize count tells which way was
// taken: 2 for a retry after a refusal, 1 for a single attempt, 0 when the probe's answer already
// rules out any agreement.
void TestMcpClient::versionIsNegotiated_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("version"); // empty: the connection fails
    QTest::addColumn<QString>("error");   // part of the failure text
    QTest::addColumn<int>("initializeCount");
    // The server answers initialize with 2025-06-18 instead of the version it was offered, and the
    // client accepts it without asking again.
    QTest::newRow("server answers with an older one")
        << QStringList{QStringLiteral("--era"), QStringLiteral("handshake"),
                       QStringLiteral("--versions"), QStringLiteral("2025-06-18")}
        << QStringLiteral("2025-06-18") << QString() << 1;
    QTest::newRow("refusal lists the versions, client retries")
        << QStringList{QStringLiteral("--era"), QStringLiteral("handshake"),
                       QStringLiteral("--versions"), QStringLiteral("2025-03-26"),
                       QStringLiteral("--strict-versions")}
        << QStringLiteral("2025-03-26") << QString() << 2;
    // Strict: initialize with our newest would be refused, so one initialize means the
    // probe's list was used.
    QTest::newRow("stateless server lists only handshake versions")
        << QStringList{QStringLiteral("--versions"), QStringLiteral("2025-06-18,2025-03-26"),
                       QStringLiteral("--strict-versions")}
        << QStringLiteral("2025-06-18") << QString() << 1;
    // Here initialize succeeds as a request, but its answer names a version the client cannot use,
    // so the client has to end the connection.
    QTest::newRow("server chooses a version we do not speak")
        << QStringList{QStringLiteral("--era"), QStringLiteral("handshake"),
                       QStringLiteral("--answer-version"), QStringLiteral("2024-11-05")}
        << QString() << QStringLiteral("chose protocol version 2024-11-05") << 1;
    QTest::newRow("no version in common")
        << QStringList{QStringLiteral("--versions"), QStringLiteral("2027-01-01")} << QString()
        << QStringLiteral("speaks none of our protocol versions (2027-01-01)") << 0;
}

// Uses the client directly and not connected(), because the rows that fail need the client and its
// error text afterwards.
void TestMcpClient::versionIsNegotiated()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, version);
    QFETCH(QString, error);
    QFETCH(int, initializeCount);
    StdioServer server(flags);
    McpClient client(server.config);
    QSignalSpy ready(&client, &McpClient::ready);
    QSignalSpy failed(&client, &McpClient::failed);
    client.connectToServer();
    // Waits for whichever signal comes first, so a wrong outcome is reported by the checks below
    // and not by a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!ready.isEmpty() || !failed.isEmpty(), 10000);
    if (version.isEmpty()) {
        QCOMPARE(failed.count(), 1);
        QVERIFY2(failed.at(0).at(0).toString().contains(error),
                 qPrintable(failed.at(0).at(0).toString()));
        QVERIFY(!client.isReady());
        // The text stays available from the client after the signal has passed, for callers that
        // did not listen.
        QCOMPARE(client.errorString(), failed.at(0).at(0).toString());
    } else {
        QCOMPARE(ready.count(), 1);
        QCOMPARE(client.protocolVersion(), version);
    }
    QCOMPARE(server.receivedMethods().count(QStringLiteral("initialize")), initializeCount);
}

// Follows the cursors through a tool list served five at a time and checks that the pages join up
// in order.
void TestMcpClient::toolListIsPaginated()
{
    StdioServer server({QStringLiteral("--page-size"), QStringLiteral("5")});
    auto client = connected(server.config);
    QVERIFY(client);
    const QJsonArray served = McpTestServer::toolsJson();
    // More than 10 tools at five to a page means at least three requests, so a cursor has to be
    // followed more than once.
    QVERIFY(served.size() > 10);
    QCOMPARE(client->tools().size(), served.size());
    QCOMPARE(toolNames(*client).first(), QStringLiteral("echo"));
    QCOMPARE(toolNames(*client).last(),
             served.last().toObject().value(QLatin1String("name")).toString());
    QStringList cursors;
    for (const QJsonObject& message : server.received()) {
        if (message.value(QLatin1String("method")).toString() == QLatin1String("tools/list"))
            cursors.append(message.value(QLatin1String("params"))
                               .toObject()
                               .value(QLatin1String("cursor"))
                               .toString());
    }
    // The first request has no cursor and reads as an empty string; each later one asks for the
    // offset the previous page ended at. With 12 tools the list would be empty, page-5, page-10.
    QStringList expected{QString()};
    for (int start = 5; start < served.size(); start += 5)
        expected.append(QStringLiteral("page-%1").arg(start));
    QCOMPARE(cursors, expected);
    // Spot check that the fields of a tool survive the trip, with the first tool standing for the
    // rest.
    const McpToolInfo echo = client->tools().first();
    QCOMPARE(echo.title, QStringLiteral("Echo"));
    QCOMPARE(echo.description, QStringLiteral("Says the text back."));
    QCOMPARE(echo.annotations.value(QLatin1String("readOnlyHint")).toBool(), true);
    QCOMPARE(echo.inputSchema.value(QLatin1String("required")).toArray().first().toString(),
             QStringLiteral("text"));
}

// The list is cut by number of tools, by total size and by number of pages, and each cut has its
// own note. A -1 marks a number that the row does not fix in advance.
void TestMcpClient::toolListIsCutAndSaysSo_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<int>("tools");     // as listed; -1: fewer than the server has
    QTest::addColumn<int>("listCalls"); // tools/list requests
    QTest::addColumn<QString>("note");
    // The server adds the bulk tools to its fixed ones, so the first row subtracts these to land
    // on exactly 10000. That is ten full pages of 1000 and no note, since nothing is lost.
    const int fixed = McpTestServer::toolsJson().size();
    QTest::newRow("10,000 tools are kept")
        << QStringList{QStringLiteral("--bulk-tools"), QString::number(10000 - fixed),
                       QStringLiteral("--page-size"), QStringLiteral("1000")}
        << 10000 << 10 << QString();
    // Ten pages fill the limit exactly. The eleventh brings the first tool too many, which is why
    // 11 requests are expected.
    QTest::newRow("more than 10,000 tools")
        << QStringList{QStringLiteral("--bulk-tools"), QStringLiteral("10100"),
                       QStringLiteral("--page-size"), QStringLiteral("1000")}
        << 10000 << 11
        << QStringLiteral("MCP server 'test' lists more than 10000 tools; only the first 10000 "
                          "are used.");
    // 40 descriptions of 1 MiB, four to a page.
    QTest::newRow("over 16 MiB of tools")
        << QStringList{QStringLiteral("--bulk-tools"),
                       QStringLiteral("40"),
                       QStringLiteral("--bulk-description-bytes"),
                       QString::number(1024 * 1024),
                       QStringLiteral("--page-size"),
                       QStringLiteral("4")}
        << -1 << -1
        << QStringLiteral("MCP server 'test' lists over 16 MiB of tools; only the first ");
    // With one tool to a page, 1000 pages give 1000 tools, far below the limit on tools. It is the
    // page limit that ends the listing, after 1000 requests.
    QTest::newRow("more than 1,000 pages")
        << QStringList{QStringLiteral("--bulk-tools"), QStringLiteral("1100"),
                       QStringLiteral("--page-size"), QStringLiteral("1")}
        << 1000 << 1000
        << QStringLiteral("MCP server 'test' lists its tools on more than 1000 pages; only the "
                          "first 1000 are used.");
}

// A million tools cost 290 MB, and a cut at 1,000 pages was silent.
void TestMcpClient::toolListIsCutAndSaysSo()
{
    QFETCH(QStringList, flags);
    QFETCH(int, tools);
    QFETCH(int, listCalls);
    QFETCH(QString, note);
    StdioServer server(flags);
    auto client = connected(server.config);
    QVERIFY(client);
    // Where the size limit cuts the list depends on the bytes of each tool, so that row only
    // requires that some of the 40 bulk tools are missing.
    if (tools >= 0)
        QCOMPARE(client->tools().size(), tools);
    else
        QVERIFY(client->tools().size() < McpTestServer::toolsJson().size() + 40);
    if (listCalls >= 0)
        QCOMPARE(server.receivedMethods().count(QStringLiteral("tools/list")), listCalls);
    // An uncut list must leave errorString() empty. Otherwise the note is compared by its
    // beginning, because the one about size goes on with a number.
    QVERIFY2(note.isEmpty() ? client->errorString().isEmpty()
                            : client->errorString().startsWith(note),
             qPrintable(client->errorString()));
    // Completes the note with the number of tools kept, so the text has to agree with what tools()
    // returns.
    if (tools < 0) {
        QCOMPARE(client->errorString(),
                 note + QStringLiteral("%1 are used.").arg(client->tools().size()));
    }
    // A cut list is a warning and not a failure: the client is connected and a call still works.
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"),
                                       {{QStringLiteral("text"), QStringLiteral("still")}}))
                 .content,
             QStringLiteral("still"));
}

// The tool named change makes the server add a tool and announce it. The client has to fetch the
// list again without being asked.
void TestMcpClient::listChangedRefreshesTheTools()
{
    StdioServer server({QStringLiteral("--era"), QStringLiteral("handshake")});
    auto client = connected(server.config);
    QVERIFY(client);
    QVERIFY(!toolNames(*client).contains(QStringLiteral("extra")));
    QSignalSpy changed(client.get(), &McpClient::toolsChanged);
    QCOMPARE(resultOf(client->callTool(QStringLiteral("change"), {})).content,
             QStringLiteral("changed"));
    // The signal may have come while the call was still being waited for. In that case wait() sees
    // no further one, and the count decides.
    QVERIFY(changed.wait(10000) || changed.count() == 1);
    QVERIFY(toolNames(*client).contains(QStringLiteral("extra")));
    // One request belongs to the connection and one to the refresh.
    QCOMPARE(server.receivedMethods().count(QStringLiteral("tools/list")), 2);
}

// Checks that progress notifications arrive at the invocation they belong to, in order and with
// all three values.
void TestMcpClient::progressReachesTheInvocation()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    // The caller owns the invocation that callTool() returns, hence the unique_ptr.
    std::unique_ptr<ToolInvocation> invocation(client->callTool(
        QStringLiteral("slow"), {{QStringLiteral("steps"), 3}, {QStringLiteral("delayMs"), 5}}));
    QSignalSpy progress(invocation.get(), &ToolInvocation::progress);
    QSignalSpy ended(invocation.get(), &ToolInvocation::ended);
    QVERIFY(ended.wait(10000));
    QCOMPARE(progress.count(), 3);
    // Step i reports i + 1 out of 3, so the first signal carries 1, 3 and "step 1".
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(progress.at(i).at(0).toDouble(), double(i + 1));
        QCOMPARE(progress.at(i).at(1).toDouble(), 3.0);
        QCOMPARE(progress.at(i).at(2).toString(), QStringLiteral("step %1").arg(i + 1));
    }
    QCOMPARE(invocation->result().content, QStringLiteral("done"));
    // tools/call was the last message sent. The server can only address its progress to a call
    // that handed it a token.
    const QJsonObject params = server.received().last().value(QLatin1String("params")).toObject();
    QVERIFY(!params.value(QLatin1String("_meta"))
                 .toObject()
                 .value(QLatin1String("progressToken"))
                 .toString()
                 .isEmpty());
}

// Three ways to give a call up, all of which must send the server the same notification.
void TestMcpClient::givingUpACallSendsNotificationsCancelled_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("canceled") << "cancel";
    // The client made the invocation but does not own it: a caller that deletes it before
    // it ended gives the call up as well.
    QTest::newRow("deleted") << "delete";
    QTest::newRow("deleted in its progress handler") << "deleteInProgress";
}

void TestMcpClient::givingUpACallSendsNotificationsCancelled()
{
    QFETCH(QString, how);

    StdioServer server({QStringLiteral("--era"), QStringLiteral("handshake")});
    auto client = connected(server.config);
    QVERIFY(client);
    // The progress row needs a call that reports while it runs: 50 steps of 100 ms take about 5 s,
    // so the first report comes long before the end. The other rows use a call that is never
    // answered.
    const bool inProgress = how == QLatin1String("deleteInProgress");
    // Becomes null when the invocation is deleted, which is checked further down. It does not own
    // the invocation; the unique_ptr below does.
    QPointer<ToolInvocation> invocation =
        inProgress ? client->callTool(QStringLiteral("slow"), {{QStringLiteral("steps"), 50},
                                                               {QStringLiteral("delayMs"), 100}})
                   : client->callTool(QStringLiteral("hang"), {});
    std::unique_ptr<ToolInvocation> owned(invocation.data());
    // The spies can still be read after the invocation is gone, so the counts below are valid in
    // the rows that delete it.
    QSignalSpy finished(invocation.data(), &ToolInvocation::finished);
    QSignalSpy ended(invocation.data(), &ToolInvocation::ended);
    if (inProgress) {
        // Deletes the sender while its own signal is being delivered. The invocation is also the
        // context object, so the connection ends with it, and reset() leaves the unique_ptr empty
        // so that nothing is deleted twice.
        connect(invocation.data(), &ToolInvocation::progress, invocation.data(),
                [&owned] { owned.reset(); });
    }
    // The call has to reach the server first, since the test is about giving up a request that was
    // really sent.
    QTRY_VERIFY_WITH_TIMEOUT(server.receivedMethods().contains(QStringLiteral("tools/call")),
                             10000);
    if (how == QLatin1String("cancel")) {
        invocation->cancel();
        // No wait in between: cancel() has to end the invocation before it returns.
        QCOMPARE(ended.count(), 1);
    } else if (how == QLatin1String("delete")) {
        owned.reset();
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        server.receivedMethods().contains(QStringLiteral("notifications/cancelled")), 10000);
    QVERIFY(how == QLatin1String("cancel") || !invocation);
    QJsonObject callMessage;
    QJsonObject cancelMessage;
    for (const QJsonObject& message : server.received()) {
        const QString method = message.value(QLatin1String("method")).toString();
        if (method == QLatin1String("tools/call"))
            callMessage = message;
        if (method == QLatin1String("notifications/cancelled"))
            cancelMessage = message;
    }
    // The notification must name the id of the call that was given up, compared as a JSON value so
    // that a change of type would fail too.
    QCOMPARE(
        cancelMessage.value(QLatin1String("params")).toObject().value(QLatin1String("requestId")),
        callMessage.value(QLatin1String("id")));
    // A call that was given up counts as ended but not as finished, so no handler gets a result it
    // no longer wants.
    QCOMPARE(finished.count(), 0);
    // The connection goes on.
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"),
                                       {{QStringLiteral("text"), QStringLiteral("still")}}))
                 .content,
             QStringLiteral("still"));
}

// Each row names a tool whose answer has a particular shape, and the four fields of the ToolResult
// it must turn into.
void TestMcpClient::toolResultsBecomeToolResults_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QJsonObject>("data");
    QTest::newRow("text") << QStringLiteral("echo")
                          << QJsonObject{{QStringLiteral("text"), QStringLiteral("你好")}} << true
                          << QStringLiteral("你好") << QString() << QJsonObject();
    // The structured part goes to data, while the text part, "5" for 2 + 3, still fills content.
    QTest::newRow("structured content")
        << QStringLiteral("add") << QJsonObject{{QStringLiteral("a"), 2}, {QStringLiteral("b"), 3}}
        << true << QStringLiteral("5") << QString() << QJsonObject{{QStringLiteral("sum"), 5}};
    // Text parts are kept as they are and other parts shrink to a short mark in brackets with
    // their type or address. The parts are joined by line breaks in their original order.
    QTest::newRow("other parts as short texts")
        << QStringLiteral("mixed") << QJsonObject() << true
        << QStringLiteral("first\n[image/png]\n[audio/wav]\n[resource_link file:///tmp/a.txt]\n"
                          "[resource file:///tmp/b.txt]\nlast")
        << QString() << QJsonObject();
    // The tool ran and reported a failure itself, so its text moves to error unchanged and content
    // stays empty.
    QTest::newRow("isError") << QStringLiteral("fail") << QJsonObject() << false << QString()
                             << QStringLiteral("it broke") << QJsonObject();
    // Here the request itself was refused. The error says which server and tool it was, unlike the
    // row above.
    QTest::newRow("protocol error")
        << QStringLiteral("nope") << QJsonObject() << false << QString()
        << QStringLiteral("MCP server 'test' failed tool nope: Unknown tool: nope")
        << QJsonObject();
}

void TestMcpClient::toolResultsBecomeToolResults()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    QFETCH(bool, success);
    QFETCH(QString, content);
    QFETCH(QString, error);
    QFETCH(QJsonObject, data);
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    const ToolResult result = resultOf(client->callTool(tool, arguments));
    // All four fields are compared in each row, so a failure must leave content and data empty and
    // a success must leave error empty.
    QCOMPARE(result.success, success);
    QCOMPARE(result.content, content);
    QCOMPARE(result.error, error);
    QCOMPARE(result.data, data);
}

// A timeout ends one call and not the connection.
void TestMcpClient::unansweredCallTimesOut()
{
    StdioServer server({}, 300);
    auto client = connected(server.config);
    QVERIFY(client);
    const ToolResult result = resultOf(client->callTool(QStringLiteral("hang"), {}));
    QVERIFY(!result.success);
    QCOMPARE(result.error,
             QStringLiteral("MCP server 'test' did not answer tools/call within 300 ms."));
    // The server is told that nobody waits for the answer any more, as it is when a caller gives
    // up.
    QTRY_VERIFY_WITH_TIMEOUT(
        server.receivedMethods().contains(QStringLiteral("notifications/cancelled")), 10000);
    QVERIFY(client->isReady());
}

// Two calls are open when the server exits, and both have to fail with the same text although just
// one of them caused the exit.
void TestMcpClient::crashFailsEveryPendingCall()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    QSignalSpy disconnected(client.get(), &McpClient::disconnected);
    std::unique_ptr<ToolInvocation> hanging(client->callTool(QStringLiteral("hang"), {}));
    std::unique_ptr<ToolInvocation> crashing(client->callTool(QStringLiteral("crash"), {}));
    QSignalSpy hangingEnded(hanging.get(), &ToolInvocation::ended);
    QSignalSpy crashingEnded(crashing.get(), &ToolInvocation::ended);
    QVERIFY(crashingEnded.wait(10000));
    // Checked without another wait: by the time the crashing call has ended and wait() has
    // returned, the other must have ended as well.
    QCOMPARE(hangingEnded.count(), 1);
    // The text joins the exit code with what the server last wrote to stderr, which is often the
    // one clue to the cause.
    const QString expected =
        QStringLiteral("MCP server 'test' exited (code 3): fatal: crashed on purpose");
    QCOMPARE(crashing->result().error, expected);
    QCOMPARE(hanging->result().error, expected);
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!client->isReady());
    QCOMPARE(client->errorString(), expected);
    // Tools of a server that is gone must not be offered any longer.
    QVERIFY(client->tools().isEmpty());
}

// The server mixes broken lines and answers to unknown requests into its output before the real
// answer. The call must still get that answer, and the connection must take another call after it.
void TestMcpClient::malformedLinesAndStrayAnswersAreDropped()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    QCOMPARE(resultOf(client->callTool(QStringLiteral("garbage"), {})).content,
             QStringLiteral("survived"));
    QVERIFY(client->isReady());
    QCOMPARE(resultOf(client->callTool(QStringLiteral("echo"),
                                       {{QStringLiteral("text"), QStringLiteral("ok")}}))
                 .content,
             QStringLiteral("ok"));
}

// A line that keeps growing cannot be skipped without reading it to its end, so the client gives
// up the connection and fails the call with the reason.
void TestMcpClient::oversizedLineEndsTheConnection()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    QSignalSpy disconnected(client.get(), &McpClient::disconnected);
    const ToolResult result = resultOf(client->callTool(QStringLiteral("huge"), {}));
    QCOMPARE(result.error, QStringLiteral("MCP server 'test' sent a message over 16 MiB."));
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!client->isReady());
}

// Each ping is answered; the answers, 16 KiB each for their long ids, wait for a server that
// reads nothing. They used to pile up without bound (9 million requests cost 652 MB).
void TestMcpClient::serverThatNeverReadsItsInputIsCutOff()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    QSignalSpy disconnected(client.get(), &McpClient::disconnected);
    // 2000 answers of 16 KiB come to 31.25 MiB, nearly twice the limit of 16 MiB, so the limit is
    // passed even though the pipe takes some of them.
    std::unique_ptr<ToolInvocation> invocation(client->callTool(
        QStringLiteral("flood_requests"),
        {{QStringLiteral("count"), 2000}, {QStringLiteral("idBytes"), 16 * 1024}}));
    // Waited for on an event loop that reads as fast as it can, not by polling.
    QSignalSpy ended(invocation.get(), &ToolInvocation::ended);
    QVERIFY(ended.wait(30000));
    const ToolResult result = invocation->result();
    const QString expected = QStringLiteral("MCP server 'test' stopped reading its input: over "
                                            "16 MiB of messages to it were left unsent.");
    QCOMPARE(result.error, expected);
    // The call and the client report the same reason, and the connection is reported as lost
    // exactly once.
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(client->errorString(), expected);
}

// The tool sends the client two requests of its own and returns the replies as text. The empty
// object is the answer to ping and -32601 is the JSON-RPC code for an unknown method.
void TestMcpClient::serverRequestsGetPingOrMethodNotFound()
{
    StdioServer server({QStringLiteral("--era"), QStringLiteral("handshake")});
    auto client = connected(server.config);
    QVERIFY(client);
    // ping gets an empty result; sampling, never offered, "method not found".
    QCOMPARE(resultOf(client->callTool(QStringLiteral("ask_client"), {})).content,
             QStringLiteral("{} -32601"));
}

// An answer that asks for more input is no result. The call has to fail with a clear text and not
// pass the request off as the tool's output.
void TestMcpClient::inputRequiredFailsTheCall()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    const ToolResult result = resultOf(client->callTool(QStringLiteral("needs_input"), {}));
    QVERIFY(!result.success);
    QCOMPARE(result.error,
             QStringLiteral("MCP server 'test' asked for more input for tools/call; this client "
                            "does not support requests that take several round trips."));
}

void TestMcpClient::childSeesOnlyListedVariablesPlusPathAndHome()
{
    // Set in the test's own environment before the server starts. If the child inherited the
    // environment, the name would show up in the list below.
    qputenv("QTAGENT_NOT_FOR_SERVERS", "secret");
    StdioServer server;
    // The configuration can still be changed here, because the server is not started before
    // connected() is called.
    server.config.environment.insert(QStringLiteral("MCP_LISTED"), QStringLiteral("1"));
    auto client = connected(server.config);
    QVERIFY(client);
    QStringList expected{QStringLiteral("MCP_LISTED")};
    for (const char* name : {"PATH", "HOME"}) {
        // PATH and HOME are passed on only where the test process has them, so the expectation
        // follows the machine it runs on.
        if (qEnvironmentVariableIsSet(name))
            expected.append(QString::fromLatin1(name));
    }
    // The names are compared in sorted order, joined by commas in the tool's answer.
    expected.sort();
    QCOMPARE(resultOf(client->callTool(QStringLiteral("environment"), {}))
                 .content.split(QLatin1Char(',')),
             expected);
}

// The rows are the ways in which text from the server can reach the user. The prefix is the
// client's own wording in front of it, and it is empty where the server's words stand alone.
void TestMcpClient::serverTextsNeverShowTheConfiguredSecrets_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("prefix"); // of the text the server's words end up in
    QTest::newRow("result") << QStringLiteral("text") << QString();
    QTest::newRow("isError result") << QStringLiteral("isError") << QString();
    QTest::newRow("JSON-RPC error")
        << QStringLiteral("error") << QStringLiteral("MCP server 'test' failed tool leak: ");
    QTest::newRow("progress message") << QStringLiteral("progress") << QString();
    QTest::newRow("stderr of a server that exited")
        << QStringLiteral("exit") << QStringLiteral("MCP server 'test' exited (code 4): ");
}

// The server echoes its variables: as NAME=value and alone. Long values go wherever they
// appear; a short one only after its name, since alone it is too likely ordinary text.
void TestMcpClient::serverTextsNeverShowTheConfiguredSecrets()
{
    QFETCH(QString, how);
    QFETCH(QString, prefix);
    StdioServer server;
    // One value long enough to be hidden anywhere and one so short that it is hidden after its
    // name alone.
    server.config.environment.insert(QStringLiteral("MCP_SECRET"), QStringLiteral("env-secret-1"));
    server.config.environment.insert(QStringLiteral("MCP_PIN"), QStringLiteral("pin42"));
    auto client = connected(server.config);
    QVERIFY(client);
    std::unique_ptr<ToolInvocation> invocation(
        client->callTool(QStringLiteral("leak"), {{QStringLiteral("how"), how}}));
    QSignalSpy progress(invocation.get(), &ToolInvocation::progress);
    QSignalSpy ended(invocation.get(), &ToolInvocation::ended);
    QVERIFY(ended.wait(10000));
    // Both values are hidden after their names. Standing alone, the short one stays readable and
    // the long one is replaced.
    const QString expected = QStringLiteral("MCP_PIN=*** MCP_SECRET=*** alone pin42 ***");
    const ToolResult result = invocation->result();
    if (how == QLatin1String("text")) {
        QCOMPARE(result.content, expected);
    } else if (how == QLatin1String("progress")) {
        QCOMPARE(progress.count(), 1);
        // Argument 2 of the signal is the message, after the progress and the total.
        QCOMPARE(progress.at(0).at(2).toString(), expected);
    } else {
        QCOMPARE(result.error, prefix + expected);
    }
    // The client keeps the reason of the exit for itself too, and that copy must be masked in the
    // same way.
    if (how == QLatin1String("exit"))
        QCOMPARE(client->errorString(), prefix + expected);
}

void TestMcpClient::programStartsWithoutAShell()
{
    // Shell syntax in an argument reaches the server as it is: its record file gets this name.
    QTemporaryDir dir;
    // Each construct in this name would make a shell create a file called expanded or x.jsonl. As
    // one plain argument it is merely an unusual file name.
    const QString record = dir.filePath(
        QStringLiteral("a b;touch expanded $(touch expanded) `touch expanded` >x.jsonl"));
    McpServerConfig config;
    config.name = QStringLiteral("test");
    config.command = QStringLiteral(QTAGENT_MCP_TEST_SERVER);
    config.arguments = QStringList{QStringLiteral("--record"), record};
    // Files created by a shell would land in the working directory, which is where the checks
    // below look for them.
    config.workingDirectory = dir.path();
    // The client returned here is temporary and is destroyed at the end of this statement. The
    // record file stays, because the directory belongs to the test.
    QVERIFY(connected(config));
    QVERIFY(QFileInfo::exists(record));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("expanded"))));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("x.jsonl"))));

    // A command line in the command is one program name, not words to split.
    config.command = QStringLiteral(QTAGENT_MCP_TEST_SERVER " --era handshake");
    // Leaves the flags in the command as the single place they could come from. The start has to
    // fail because no program has that whole string as its name.
    config.arguments.clear();
    McpClient client(config);
    QSignalSpy failed(&client, &McpClient::failed);
    client.connectToServer();
    QVERIFY(failed.wait(10000));
    QVERIFY(failed.at(0).at(0).toString().startsWith(
        QStringLiteral("MCP server 'test' could not be started: ")));
}

void TestMcpClient::programThatCannotStartFails()
{
    McpServerConfig config;
    config.name = QStringLiteral("missing");
    config.command = QStringLiteral("/nonexistent/mcp-server");
    McpClient client(config);
    QSignalSpy failed(&client, &McpClient::failed);
    client.connectToServer();
    // The failure must not be reported from inside connectToServer(), so a caller has time to
    // connect its handlers after the call.
    QCOMPARE(failed.count(), 0);
    QVERIFY(failed.wait(10000));
    QVERIFY(failed.at(0).at(0).toString().startsWith(
        QStringLiteral("MCP server 'missing' could not be started: ")));
}

// Even a call that cannot work returns an invocation. It is still open on return and fails from
// the event loop, so the caller can connect to its signals first.
void TestMcpClient::callWhileNotConnectedFailsOnTheNextPass()
{
    StdioServer server;
    McpClient client(server.config);
    std::unique_ptr<ToolInvocation> invocation(client.callTool(QStringLiteral("echo"), {}));
    QSignalSpy ended(invocation.get(), &ToolInvocation::ended);
    QVERIFY(!invocation->isFinished());
    QVERIFY(ended.wait(10000));
    QCOMPARE(invocation->result().error, QStringLiteral("MCP server 'test' is not connected."));
}

void TestMcpClient::disconnectFailsRunningCallsAndEndsTheServer()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    QSignalSpy disconnected(client.get(), &McpClient::disconnected);
    std::unique_ptr<ToolInvocation> hanging(client->callTool(QStringLiteral("hang"), {}));
    // Makes sure that the server is really working on the call when the connection is closed.
    QTRY_VERIFY_WITH_TIMEOUT(server.receivedMethods().contains(QStringLiteral("tools/call")),
                             10000);
    client->disconnectFromServer();
    // Checked without waiting: disconnectFromServer() has to fail the open calls and emit its
    // signal before it returns.
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(hanging->isFinished());
    QCOMPARE(hanging->result().error, QStringLiteral("MCP server 'test' was disconnected."));
    QVERIFY(!client->isReady());
    // A new connection starts a new server.
    QSignalSpy ready(client.get(), &McpClient::ready);
    // The same client object can be used again after a disconnect. The spy is created after the
    // first connection, so it sees the new one alone.
    client->connectToServer();
    QVERIFY(ready.wait(10000));
}

// The invocation belongs to the caller and outlives the client, so the client's destructor has to
// end it. Otherwise the caller would wait for ever.
void TestMcpClient::destroyedClientFailsRunningCalls()
{
    StdioServer server;
    auto client = connected(server.config);
    QVERIFY(client);
    std::unique_ptr<ToolInvocation> hanging(client->callTool(QStringLiteral("hang"), {}));
    QSignalSpy ended(hanging.get(), &ToolInvocation::ended);
    QTRY_VERIFY_WITH_TIMEOUT(server.receivedMethods().contains(QStringLiteral("tools/call")),
                             10000);
    // A caller that tries again from the failure gets a call that ends as well.
    McpClient* dying = client.get();
    std::unique_ptr<ToolInvocation> retry;
    // The handler runs while the client is being destroyed. It uses the raw pointer because
    // reset() empties the unique_ptr before it deletes the object, so client would already be null
    // here.
    connect(hanging.get(), &ToolInvocation::finished,
            [&] { retry.reset(dying->callTool(QStringLiteral("echo"), {})); });
    // Ends the hanging call from within the destructor, which in turn runs the handler above. The
    // count is checked right after it, without an event loop in between.
    client.reset();
    QCOMPARE(ended.count(), 1);
    QCOMPARE(hanging->result().error, QStringLiteral("MCP server 'test' was disconnected."));
    QVERIFY(retry);
    QSignalSpy retryEnded(retry.get(), &ToolInvocation::ended);
    // The second call was made on a client about to vanish, so its failure has to arrive through
    // the event loop without that client.
    QVERIFY(retryEnded.wait(10000));
    QCOMPARE(retry->result().error, QStringLiteral("MCP server 'test' is not connected."));
}

// Each row deletes the client at a different point of its work: on ready, on failed, or when a
// call finishes by an answer, a timeout or the exit of the server.
void TestMcpClient::clientDeletedFromItsOwnSignalIsSafe_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("tool"); // empty: deleted on ready or failed
    QTest::newRow("ready") << QStringList() << QString();
    // A server that answers initialize with a version nobody speaks fails the connection.
    QTest::newRow("failed") << QStringList{QStringLiteral("--era"), QStringLiteral("handshake"),
                                           QStringLiteral("--answer-version"),
                                           QStringLiteral("1999-01-01")}
                            << QString();
    QTest::newRow("call answered") << QStringList() << QStringLiteral("echo");
    QTest::newRow("call timed out") << QStringList() << QStringLiteral("hang");
    QTest::newRow("server exited during call") << QStringList() << QStringLiteral("crash");
}

// Owners drop a client from its own signals, which come while the server's output is read.
void TestMcpClient::clientDeletedFromItsOwnSignalIsSafe()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, tool);
    // The short request timeout is what ends the hanging call in the "call timed out" row.
    StdioServer server(flags, 300);
    // Created with plain new and held by a QPointer, since the handlers are to delete it. The
    // QPointer turns null when that happens, and a further delete would then do nothing.
    QPointer<McpClient> client = new McpClient(server.config);
    client->setProbeTimeoutMs(300);
    // This signal comes from the destructor of QObject, so seeing it proves that the handler ran
    // and the deletion went through.
    QSignalSpy destroyed(client.data(), &QObject::destroyed);
    const auto drop = [&client] {
        delete client.data();
    };
    // Declared outside the handler so that the invocation survives the client whose deletion it
    // sets off. Deleting it there would remove the sender of the signal as well.
    std::unique_ptr<ToolInvocation> invocation;
    if (tool.isEmpty()) {
        // Connected to both signals so that the same code serves the "ready" and the "failed" row.
        connect(client.data(), &McpClient::ready, drop);
        connect(client.data(), &McpClient::failed, drop);
    } else {
        connect(client.data(), &McpClient::ready, [&] {
            // The call is made from inside the ready signal, and its finished signal then deletes
            // the client while the client is still busy with that call.
            invocation.reset(client->callTool(tool, {}));
            connect(invocation.get(), &ToolInvocation::finished, drop);
        });
    }
    client->connectToServer();
    QVERIFY(destroyed.wait(10000));
    // What the deleted client left running winds down without it.
    QTest::qWait(50);
}

// Provides a main() with a QCoreApplication and its event loop, which processes and timers need,
// but without a display. The moc output follows because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(TestMcpClient)
#include "tst_mcpclient.moc"
