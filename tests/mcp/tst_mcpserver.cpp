/*
 * Tests McpServer from outside, over stdio and over HTTP. For stdio, ServedTools and RawPeer start
 * the serve-test program, the first for a real McpClient and the second for hand-written lines;
 * for HTTP, HttpServed runs a server inside this process and rawHttp sends it raw bytes. Tool
 * calls, approvals and cancellations are written to a record file in a temporary folder, which the
 * tests read back to learn what the server side did. Most behavior is checked in two eras:
 * handshake revisions, where initialize opens a session, and the stateless revision, where each
 * request names its own version.
 */
#include "ServedTools.h"
#include "ToolResults.h"

#include <QtAgent/McpClient.h>
#include <QtAgent/McpServer.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::registerServedTools;
using QtAgentTestSupport::resultOf;
using QtAgentTestSupport::setServedToolsRecord;

namespace {

// The one revision treated here as having no initialize. Helpers and tests compare against it to
// decide how to start a server.
const QString stateless = QStringLiteral("2026-07-28");

// The serve-test program with these flags, and the file it records its calls in.
struct ServedTools
{
    // The caller's flags come first and --record is added last, so eraFlags("2025-06-18") gives
    // "--versions 2025-06-18 --record <dir>/record.txt".
    explicit ServedTools(const QStringList& flags = {})
    {
        config.name = QStringLiteral("served");
        config.command = QStringLiteral(QTAGENT_MCP_SERVE_TEST);
        config.arguments = flags;
        config.arguments << QStringLiteral("--record") << recordPath();
        config.requestTimeoutMs = 10000;
    }

    QString recordPath() const { return dir.filePath(QStringLiteral("record.txt")); }

    // Reads the file afresh on each call, so it can be polled while the program is still writing.
    // A file that does not exist yet counts as an empty record.
    QStringList recorded() const
    {
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Deleted with this object, and the record with it, so each test starts with an empty one.
    QTemporaryDir dir;
    McpServerConfig config;
};

// Returns a client that is ready, or null after a timeout or failure, so callers must check it
// before use. Both spies are set up before connecting so that no signal is missed. The client owns
// its connection and ends it when the pointer goes out of scope.
std::unique_ptr<McpClient> connected(const McpServerConfig& config)
{
    auto client = std::make_unique<McpClient>(config);
    QSignalSpy ready(client.get(), &McpClient::ready);
    QSignalSpy failed(client.get(), &McpClient::failed);
    client->connectToServer();
    if (!ready.wait(10000) || !failed.isEmpty())
        return nullptr;
    return client;
}

QStringList toolNames(const McpClient& client)
{
    QStringList names;
    for (const McpToolInfo& info : client.tools())
        names.append(info.name);
    // Sorted, so that comparisons do not depend on the order in which the server lists its tools.
    names.sort();
    return names;
}

// The served era's flags: all revisions (the client picks the stateless one) or one handshake
// revision alone.
QStringList eraFlags(const QString& version)
{
    return version == stateless ? QStringList()
                                : QStringList{QStringLiteral("--versions"), version};
}

// The serve-test program driven line by line, as a hostile client would.
class RawPeer
{
public:
    // Only starts the program. Nothing is sent, so a test can choose to speak before the handshake
    // or call initialize() first.
    explicit RawPeer(const QStringList& flags = {})
    {
        process.setProgram(QStringLiteral(QTAGENT_MCP_SERVE_TEST));
        process.setArguments(flags);
        process.start();
        process.waitForStarted(10000);
    }
    // Closing stdin asks the server to end by itself. If it has not done so after 5 seconds it is
    // killed, and the last wait lets QProcess see the end before it is destroyed.
    ~RawPeer()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    // The newline ends a message, so the line itself must not contain one.
    void send(const QByteArray& line) { process.write(line + '\n'); }
    // Compact output matters: indented JSON would be spread over several lines and read as several
    // messages.
    void send(const QJsonObject& message)
    {
        send(QJsonDocument(message).toJson(QJsonDocument::Compact));
    }

    // The next message the server writes, or an empty object after timeoutMs.
    QJsonObject next(int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        // Bytes left from an earlier read are used first. If two messages came in one chunk, the
        // second call returns at once without reading.
        while (!buffer.contains('\n') && timer.elapsed() < timeoutMs) {
            // Waits in slices of 100 ms. A false result can mean just a quiet slice or the end of
            // the program, so the loop gives up early only when the process has stopped as well.
            if (!process.waitForReadyRead(100) && process.state() != QProcess::Running)
                break;
            buffer += process.readAllStandardOutput();
        }
        // Picks up what was written just before the process ended or the time ran out.
        buffer += process.readAllStandardOutput();
        const int newline = buffer.indexOf('\n');
        if (newline < 0)
            return QJsonObject();
        const QByteArray line = buffer.left(newline);
        // Removes the line and its newline but keeps what follows for the next call. A line that
        // is not a JSON object also comes back as an empty object, just like a timeout.
        buffer.remove(0, newline + 1);
        return QJsonDocument::fromJson(line).object();
    }

    // Does the handshake and throws the answer away, so the next call to next() sees the test's
    // own reply. The id 1000 stays clear of the small ids the tests use, and the closing
    // notification has no id and so gets no answer.
    void initialize(const QString& version = QStringLiteral("2025-06-18"))
    {
        send(QJsonObject{
            {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
            {QStringLiteral("id"), 1000},
            {QStringLiteral("method"), QStringLiteral("initialize")},
            {QStringLiteral("params"),
             QJsonObject{{QStringLiteral("protocolVersion"), version},
                         {QStringLiteral("capabilities"), QJsonObject()},
                         {QStringLiteral("clientInfo"),
                          QJsonObject{{QStringLiteral("name"), QStringLiteral("raw")},
                                      {QStringLiteral("version"), QStringLiteral("1")}}}}}});
        next();
        send(QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    }

    QProcess process;
    // Output read from the process but not yet returned by next(). It can hold several lines or
    // part of one.
    QByteArray buffer;
};

// McpServer on HTTP in this process, with the served tools, recording as the program does.
struct HttpServed
{
    // The record path is set before any tool can run, and the registry is filled before the server
    // gets it. No approval handler is set, so a write tool is refused here.
    explicit HttpServed(const QStringList& versions = McpServer::supportedProtocolVersions())
    {
        setServedToolsRecord(dir.filePath(QStringLiteral("record.txt")));
        registerServedTools(&registry);
        server.setServerInfo(QStringLiteral("serve-http"), QStringLiteral("1.0"));
        server.setToolRegistry(&registry);
        server.setProtocolVersions(versions);
        // Writes the same lines as the program, for example "called echo ok", so one set of checks
        // fits both transports. The lambda captures nothing and needs no context object.
        QObject::connect(&server, &McpServer::toolCalled,
                         [](const QString&, const QString& tool, const ToolResult& result) {
                             QtAgentTestSupport::recordServed(
                                 QStringLiteral("called %1 %2")
                                     .arg(tool, result.success ? QStringLiteral("ok")
                                                               : QStringLiteral("failed")));
                         });
    }
    // Runs before the members are destroyed, so the record path is reset while the folder still
    // exists. The path is set by a free function, not held here, so it would otherwise outlast
    // this object.
    ~HttpServed() { setServedToolsRecord(QString()); }

    // Port 0 lets the system pick a free port, so tests do not collide with other programs.
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }

    // Call it after listen(), because the URL is built from the port the server got.
    McpServerConfig config() const
    {
        McpServerConfig config;
        config.name = QStringLiteral("served-http");
        config.url = QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(server.serverPort()));
        config.requestTimeoutMs = 10000;
        return config;
    }

    QStringList recorded() const
    {
        QFile file(dir.filePath(QStringLiteral("record.txt")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The order counts: members are destroyed from the last to the first, so the server goes
    // before the registry it points to, and the folder goes last.
    QTemporaryDir dir;
    ToolRegistry registry;
    McpServer server;
};

// One HTTP exchange on a fresh connection, read until the answer is complete or closed.
struct RawAnswer
{
    // Stays 0 when no full header arrived, so a comparison with a real status fails.
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// The request is written at once; QTcpSocket keeps the bytes until the connection stands. The
// socket closes when the function returns, so each call uses its own connection.
RawAnswer rawHttp(quint16 port, const QByteArray& request, int timeoutMs = 10000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write(request);
    QByteArray got;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, [&closed] { closed = true; });
    QElapsedTimer timer;
    timer.start();
    RawAnswer answer;
    while (timer.elapsed() < timeoutMs) {
        // Runs the event loop, which both this socket and the server in the same thread need. A
        // blocking wait on the socket would keep the server from answering.
        QTest::qWait(10);
        got += socket.readAll();
        // The blank line ends the header, so the body begins at end + 4.
        const int end = got.indexOf("\r\n\r\n");
        if (end >= 0) {
            answer.head = got.left(end);
            const int at = answer.head.toLower().indexOf("content-length:");
            if (at >= 0) {
                // Takes the text between "content-length:", which has 15 characters, and the end
                // of that line. "Content-Length: 42" gives " 42", trimmed to 42.
                const int length = answer.head.mid(at + 15, answer.head.indexOf('\r', at) - at - 15)
                                       .trimmed()
                                       .toInt();
                // With end at 100 and a length of 42, the answer is complete once 146 bytes are
                // in.
                if (got.size() - end - 4 >= length) {
                    answer.body = got.mid(end + 4, length);
                    break;
                }
            } else if (closed) {
                // Without a Content-Length only the closing of the connection marks the end of the
                // body.
                answer.body = got.mid(end + 4);
                break;
            }
        }
        // Closed before the header was complete, so nothing more can come.
        if (closed && end < 0)
            break;
    }
    // In "HTTP/1.1 200 OK" the status is the three characters from position 9. An empty head gives
    // 0.
    answer.status = answer.head.mid(9, 3).toInt();
    return answer;
}

// Extra headers must be whole lines, each ending in \r\n, because the blank line that closes the
// header follows directly. The length is taken from the body, so the two always agree.
QByteArray post(const QByteArray& body, const QByteArray& headers = QByteArray())
{
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Accept: application/json, text/event-stream\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// Names its protocol version in _meta, so it needs neither a session nor an initialize. Over HTTP
// the tests send it with Mcp-Method and Mcp-Name headers that repeat its method and tool.
const QByteArray statelessCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
// Opens a session. The server gives the session's id in the Mcp-Session-Id header of its answer.
const QByteArray initializeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";

} // namespace

class TestMcpServer : public QObject
{
    Q_OBJECT

private slots:
    void clientConnectsInEachEra_data();
    void clientConnectsInEachEra();
    void toolsCarrySchemaAndPermissionHints();
    void longToolListIsPaged();
    void callsRunAndFailAsResults_data();
    void callsRunAndFailAsResults();
    void writeToolAsksTheApprovalHandler_data();
    void writeToolAsksTheApprovalHandler();
    void progressFollowsTheCall_data();
    void progressFollowsTheCall();
    void cancelingTheCallCancelsTheTool();
    void registeredToolReachesTheClient_data();
    void registeredToolReachesTheClient();
    void hostileLinesGetJsonRpcErrors_data();
    void hostileLinesGetJsonRpcErrors();
    void unsupportedVersionListsOurs();
    void initializeWithUnknownVersionGetsOurNewest();
    void oversizeLineIsRefusedAndTheNextOneServed();
    void serverEndsWhenStdinCloses_data();
    void serverEndsWhenStdinCloses();
    void idOfARunningCallIsRefused();
    void sessionHeadersMustMatchTheSession();
    void inProcessServerRefusesSecondStdio();
    void httpClientWorksInEachEra_data();
    void httpClientWorksInEachEra();
    void httpCancelCancelsTheTool_data();
    void httpCancelCancelsTheTool();
    void httpSessionStreamCarriesListChanges();
    void httpSessionEndsWithDelete();
    void hostileHttpIsRefused_data();
    void hostileHttpIsRefused();
    void bearerTokenIsRequired_data();
    void bearerTokenIsRequired();
    void sessionsAreCapped();
    void keepAliveServesSeveralRequests();
};

void TestMcpServer::clientConnectsInEachEra_data()
{
    QTest::addColumn<QString>("version");
    // Takes the rows from the server's own list, so a newly supported revision is tested without a
    // change here.
    for (const QString& version : McpServer::supportedProtocolVersions())
        QTest::newRow(version.toLatin1().constData()) << version;
}

void TestMcpServer::clientConnectsInEachEra()
{
    QFETCH(QString, version);
    ServedTools served(eraFlags(version));
    const auto client = connected(served.config);
    QVERIFY(client);
    // For the stateless row the server offers all its revisions, so this also checks which one the
    // client picks.
    QCOMPARE(client->protocolVersion(), version);
    QCOMPARE(client->serverInfo().value(QLatin1String("name")).toString(),
             QStringLiteral("serve-test"));
    QCOMPARE(toolNames(*client),
             (QStringList{QStringLiteral("broken"), QStringLiteral("echo"),
                          QStringLiteral("set_value"), QStringLiteral("slow")}));
    QVERIFY(client->serverCapabilities()
                .value(QLatin1String("tools"))
                .toObject()
                .value(QLatin1String("listChanged"))
                .toBool());
}

void TestMcpServer::toolsCarrySchemaAndPermissionHints()
{
    // One bulk tool, named bulk-00, adds a tool that needs the network and has no parameters. The
    // other hints and schemas are read from the usual tools.
    ServedTools served({QStringLiteral("--bulk-tools"), QStringLiteral("1")});
    const auto client = connected(served.config);
    QVERIFY(client);
    QHash<QString, McpToolInfo> byName;
    for (const McpToolInfo& info : client->tools())
        byName.insert(info.name, info);
    const QJsonObject echo = byName.value(QStringLiteral("echo")).annotations;
    QCOMPARE(echo.value(QLatin1String("readOnlyHint")).toBool(), true);
    const QJsonObject write = byName.value(QStringLiteral("set_value")).annotations;
    QCOMPARE(write.value(QLatin1String("readOnlyHint")).toBool(), false);
    QCOMPARE(write.value(QLatin1String("destructiveHint")).toBool(), false);
    QCOMPARE(write.value(QLatin1String("openWorldHint")).toBool(), false);
    const QJsonObject network = byName.value(QStringLiteral("bulk-00")).annotations;
    QCOMPARE(network.value(QLatin1String("openWorldHint")).toBool(), true);
    // A tool without parameters still offers an object schema.
    const QJsonObject bare = byName.value(QStringLiteral("bulk-00")).inputSchema;
    QCOMPARE(bare.value(QLatin1String("type")).toString(), QStringLiteral("object"));
    QVERIFY(bare.value(QLatin1String("properties")).isObject());
    QCOMPARE(
        byName.value(QStringLiteral("echo")).inputSchema.value(QLatin1String("required")).toArray(),
        QJsonArray{QStringLiteral("text")});
}

void TestMcpServer::longToolListIsPaged()
{
    // Four usual tools and eight bulk ones make twelve, which at three per page fill exactly four
    // pages. The fourth must come without a cursor, so no empty fifth page is asked for.
    RawPeer peer({QStringLiteral("--page-size"), QStringLiteral("3"),
                  QStringLiteral("--bulk-tools"), QStringLiteral("8")});
    peer.initialize();
    QStringList seen;
    // A default QJsonValue is null, not undefined, so the first request carries a null cursor and
    // is expected to get the first page.
    QJsonValue cursor;
    int pages = 0;
    do {
        QJsonObject params;
        if (!cursor.isUndefined())
            params.insert(QStringLiteral("cursor"), cursor);
        // The page number doubles as the request id, so the ids are 0 to 3.
        peer.send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                              {QStringLiteral("id"), pages},
                              {QStringLiteral("method"), QStringLiteral("tools/list")},
                              {QStringLiteral("params"), params}});
        const QJsonObject result = peer.next().value(QLatin1String("result")).toObject();
        const QJsonArray tools = result.value(QLatin1String("tools")).toArray();
        QVERIFY(tools.size() <= 3);
        for (const QJsonValue& tool : tools)
            seen.append(tool.toObject().value(QLatin1String("name")).toString());
        cursor = result.value(QLatin1String("nextCursor"));
        ++pages;
    } while (!cursor.isUndefined() && pages < 10);
    QCOMPARE(pages, 4);
    QCOMPARE(seen.size(), 12);
    // No tool may appear on two pages; removeDuplicates() returns how many it took out.
    QCOMPARE(seen.removeDuplicates(), 0);

    // Through our own client as well: it follows the cursors to the end.
    ServedTools served({QStringLiteral("--page-size"), QStringLiteral("2"),
                        QStringLiteral("--bulk-tools"), QStringLiteral("25")});
    const auto client = connected(served.config);
    QVERIFY(client);
    // Four usual tools and 25 bulk ones, fetched two at a time, so the client has to follow
    // fourteen cursors before its list is complete.
    QCOMPARE(client->tools().size(), 29);
}

void TestMcpServer::callsRunAndFailAsResults_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("text");
    // One revision from each era, since the same failures must look the same to a caller in both.
    for (const QString& version : {stateless, QStringLiteral("2025-06-18")}) {
        const QByteArray era = version.toLatin1();
        QTest::newRow(QByteArray(era + " echo").constData())
            << version << QStringLiteral("echo")
            << QJsonObject{{QStringLiteral("text"), QStringLiteral("hi")},
                           {QStringLiteral("tone"), QStringLiteral("loud")}}
            << true << QStringLiteral("HI");
        QTest::newRow(QByteArray(era + " tool failure").constData())
            << version << QStringLiteral("broken") << QJsonObject() << false
            << QStringLiteral("the sensor is unplugged");
        // The arguments are checked against the schema before the tool runs, and the caller gets a
        // failed result that says which field is at fault.
        QTest::newRow(QByteArray(era + " missing field").constData())
            << version << QStringLiteral("echo") << QJsonObject() << false
            << QStringLiteral("missing required field 'text'");
        QTest::newRow(QByteArray(era + " wrong type").constData())
            << version << QStringLiteral("slow") << QJsonObject{{QStringLiteral("steps"), 1.5}}
            << false << QStringLiteral("field 'steps' must be of type integer");
        QTest::newRow(QByteArray(era + " outside enum").constData())
            << version << QStringLiteral("echo")
            << QJsonObject{{QStringLiteral("text"), QStringLiteral("x")},
                           {QStringLiteral("tone"), QStringLiteral("shrill")}}
            << false << QStringLiteral("field 'tone' must be one of \"plain\", \"loud\"");
        QTest::newRow(QByteArray(era + " unknown tool").constData())
            << version << QStringLiteral("nope") << QJsonObject() << false
            << QStringLiteral("Unknown tool: nope");
    }
}

void TestMcpServer::callsRunAndFailAsResults()
{
    QFETCH(QString, version);
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    QFETCH(bool, success);
    QFETCH(QString, text);
    ServedTools served(eraFlags(version));
    const auto client = connected(served.config);
    QVERIFY(client);
    const ToolResult result = resultOf(client->callTool(tool, arguments));
    QCOMPARE(result.success, success);
    // The message of a failed call may be in either field, so both are joined before the search.
    const QString shown = success ? result.content : result.error + result.content;
    QVERIFY2(shown.contains(text), qPrintable(shown));
    // Calls with bad arguments are recorded as failed too, but a tool name the server does not
    // know leaves no such record to wait for. The record is polled because another process writes
    // it.
    if (tool != QLatin1String("nope"))
        QTRY_VERIFY(served.recorded().contains(
            QStringLiteral("called %1 %2")
                .arg(tool, success ? QStringLiteral("ok") : QStringLiteral("failed"))));
}

void TestMcpServer::writeToolAsksTheApprovalHandler_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("text");
    // Without a handler nobody can approve, so the write is refused and no approval line is
    // recorded.
    QTest::newRow("no handler") << QStringList() << false << false
                                << QStringLiteral("no one here can approve it");
    QTest::newRow("approved") << QStringList{QStringLiteral("--approve"), QStringLiteral("allow")}
                              << true << true << QStringLiteral("stored 7");
    QTest::newRow("refused") << QStringList{QStringLiteral("--approve"), QStringLiteral("deny")}
                             << true << false << QStringLiteral("did not approve set_value");
}

void TestMcpServer::writeToolAsksTheApprovalHandler()
{
    QFETCH(QStringList, flags);
    QFETCH(bool, asked);
    QFETCH(bool, success);
    QFETCH(QString, text);
    ServedTools served(flags);
    const auto client = connected(served.config);
    QVERIFY(client);
    const ToolResult result = resultOf(
        client->callTool(QStringLiteral("set_value"), QJsonObject{{QStringLiteral("value"), 7}}));
    QCOMPARE(result.success, success);
    const QString shown = result.content + result.error;
    QVERIFY2(shown.contains(text), qPrintable(shown));
    // A refused call still counts as a call, recorded as failed. Once that line is there, a
    // question asked before it is in the record as well, so the next check needs no retry.
    QTRY_VERIFY(served.recorded().contains(
        QStringLiteral("called set_value %1")
            .arg(success ? QStringLiteral("ok") : QStringLiteral("failed"))));
    QCOMPARE(served.recorded().contains(QStringLiteral("approval set_value Write")), asked);
    // Read-only tools never ask.
    QVERIFY(resultOf(client->callTool(QStringLiteral("echo"),
                                      QJsonObject{{QStringLiteral("text"), QStringLiteral("x")}}))
                .success);
    // The count is the same as before the echo call, so that call added no question.
    QCOMPARE(served.recorded().count(QStringLiteral("approval set_value Write")), asked ? 1 : 0);
}

void TestMcpServer::progressFollowsTheCall_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("stateless") << stateless;
    QTest::newRow("handshake") << QStringLiteral("2025-11-25");
}

void TestMcpServer::progressFollowsTheCall()
{
    QFETCH(QString, version);
    ServedTools served(eraFlags(version));
    const auto client = connected(served.config);
    QVERIFY(client);
    ToolInvocation* invocation =
        client->callTool(QStringLiteral("slow"), QJsonObject{{QStringLiteral("steps"), 4}});
    // Set up right after the call and before the event loop runs again, so the first progress
    // signal is not lost.
    QSignalSpy progress(invocation, &ToolInvocation::progress);
    const ToolResult result = resultOf(invocation);
    QVERIFY(result.success);
    QCOMPARE(result.content, QStringLiteral("counted to 4"));
    QCOMPARE(progress.count(), 4);
    // The arguments of the signal are the progress so far, the total and a message. Four steps end
    // at 4 of 4 with "step 4".
    QCOMPARE(progress.last().at(0).toDouble(), 4.0);
    QCOMPARE(progress.last().at(1).toDouble(), 4.0);
    QCOMPARE(progress.last().at(2).toString(), QStringLiteral("step 4"));
}

void TestMcpServer::cancelingTheCallCancelsTheTool()
{
    ServedTools served;
    const auto client = connected(served.config);
    QVERIFY(client);
    // With 100000 steps the tool is still running when it is canceled. The QPointer covers an
    // invocation that is deleted while the event loop runs.
    QPointer<ToolInvocation> invocation =
        client->callTool(QStringLiteral("slow"), QJsonObject{{QStringLiteral("steps"), 100000}});
    QSignalSpy progress(invocation.data(), &ToolInvocation::progress);
    // The first progress proves that the tool has started, so the cancel hits running work and not
    // a queued request.
    QVERIFY(progress.wait(10000));
    invocation->cancel();
    // The line comes from the tool's side, so it shows that the work itself stopped and not only
    // that the client lost interest.
    QTRY_VERIFY_WITH_TIMEOUT(served.recorded().contains(QStringLiteral("canceled slow")), 10000);
    QVERIFY(!served.recorded().contains(QStringLiteral("called slow ok")));
    delete invocation.data();
    // The connection goes on.
    QVERIFY(resultOf(client->callTool(QStringLiteral("echo"),
                                      QJsonObject{{QStringLiteral("text"), QStringLiteral("x")}}))
                .success);
}

void TestMcpServer::registeredToolReachesTheClient_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("stateless") << stateless;
    QTest::newRow("handshake") << QStringLiteral("2025-03-26");
}

void TestMcpServer::registeredToolReachesTheClient()
{
    QFETCH(QString, version);
    // The program registers one more tool named "late" after a delay of 500, while the client is
    // connected.
    ServedTools served(eraFlags(version)
                       << QStringLiteral("--add-tool-after") << QStringLiteral("500"));
    const auto client = connected(served.config);
    QVERIFY(client);
    // Guards the test itself: if the tool were in the first list, the check below would prove
    // nothing.
    QVERIFY(!toolNames(*client).contains(QStringLiteral("late")));
    QSignalSpy changed(client.get(), &McpClient::toolsChanged);
    // toolNames reads the client's own list, so this passes only after the client has heard of the
    // change and fetched the tools again.
    QTRY_VERIFY_WITH_TIMEOUT(toolNames(*client).contains(QStringLiteral("late")), 10000);
    QVERIFY(!changed.isEmpty());
}

void TestMcpServer::hostileLinesGetJsonRpcErrors_data()
{
    // The id column is the id expected in the answer. It is null where no usable id could be read
    // from the line.
    QTest::addColumn<bool>("initialized");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("garbage") << false << QByteArray("{\"jsonrpc\":\"2.0\", nonsense")
                             << QJsonValue() << -32700 << QStringLiteral("Parse error");
    QTest::newRow("binary") << true << QByteArray("\x01\x02\xff\xfe", 4) << QJsonValue() << -32700
                            << QStringLiteral("Parse error");
    QTest::newRow("batch") << true << QByteArray(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])")
                           << QJsonValue() << -32600 << QStringLiteral("one JSON object");
    QTest::newRow("no jsonrpc") << true << QByteArray(R"({"id":5,"method":"ping"})")
                                << QJsonValue(5) << -32600 << QStringLiteral("jsonrpc");
    // An id of the wrong type is not echoed; the error carries null instead.
    QTest::newRow("object id") << true
                               << QByteArray(R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})")
                               << QJsonValue() << -32600
                               << QStringLiteral("id must be a string or a number");
    QTest::newRow("boolean id") << true
                                << QByteArray(
                                       R"({"jsonrpc":"2.0","id":true,"method":"tools/list"})")
                                << QJsonValue() << -32600 << QStringLiteral("id must be");
    // The id is readable here, so it comes back although the request is refused.
    QTest::newRow("before initialize")
        << false << QByteArray(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})")
        << QJsonValue(QStringLiteral("a")) << -32600 << QStringLiteral("before initialize");
    QTest::newRow("call before initialize")
        << false
        << QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})")
        << QJsonValue(2) << -32600 << QStringLiteral("before initialize");
    QTest::newRow("unknown method")
        << true << QByteArray(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})")
        << QJsonValue(3) << -32601 << QStringLiteral("Method not found");
    QTest::newRow("params not object")
        << true << QByteArray(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":[1]})")
        << QJsonValue(4) << -32602 << QStringLiteral("params must be an object");
    QTest::newRow("call without name")
        << true << QByteArray(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})")
        << QJsonValue(6) << -32602 << QStringLiteral("name must be a string");
    QTest::newRow("arguments not object")
        << true
        << QByteArray(
               R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":3}})")
        << QJsonValue(7) << -32602 << QStringLiteral("arguments must be an object");
    QTest::newRow("bad cursor")
        << true
        << QByteArray(R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":"zz"}})")
        << QJsonValue(8) << -32602 << QStringLiteral("unknown cursor");
    QTest::newRow("bad log level")
        << true
        << QByteArray(
               R"({"jsonrpc":"2.0","id":9,"method":"logging/setLevel","params":{"level":"loud"}})")
        << QJsonValue(9) << -32602 << QStringLiteral("level must be one of");
    // Version and form are fine; the line is refused only because the session is already open.
    QTest::newRow("second initialize")
        << true
        << QByteArray(
               R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")
        << QJsonValue(10) << -32600 << QStringLiteral("already initialized");
    QTest::newRow("initialize without version")
        << false << QByteArray(R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{}})")
        << QJsonValue(11) << -32602 << QStringLiteral("protocolVersion must be a string");
}

void TestMcpServer::hostileLinesGetJsonRpcErrors()
{
    QFETCH(bool, initialized);
    QFETCH(QByteArray, line);
    QFETCH(QJsonValue, id);
    QFETCH(int, code);
    QFETCH(QString, text);
    RawPeer peer;
    if (initialized)
        peer.initialize();
    peer.send(line);
    const QJsonObject answer = peer.next();
    // A missing "id" would read as Undefined, which is not equal to null, so the answer has to
    // contain the key even when its value is null.
    QCOMPARE(answer.value(QLatin1String("id")), id.isUndefined() ? QJsonValue() : id);
    const QJsonObject error = answer.value(QLatin1String("error")).toObject();
    QCOMPARE(error.value(QLatin1String("code")).toInt(), code);
    QVERIFY2(error.value(QLatin1String("message")).toString().contains(text),
             qPrintable(error.value(QLatin1String("message")).toString()));
    // The server keeps serving: ping is answered before and after initialize.
    peer.send(QByteArray(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"));
    const QJsonObject pong = peer.next();
    QCOMPARE(pong.value(QLatin1String("id")).toString(), QStringLiteral("after"));
    QVERIFY(pong.value(QLatin1String("result")).isObject());
}

void TestMcpServer::unsupportedVersionListsOurs()
{
    // No initialize is sent: the version in _meta is judged on its own for each request.
    RawPeer peer;
    peer.send(QJsonObject{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), 1},
        {QStringLiteral("method"), QStringLiteral("tools/list")},
        {QStringLiteral("params"),
         QJsonObject{{QStringLiteral("_meta"),
                      QJsonObject{{QStringLiteral("io.modelcontextprotocol/protocolVersion"),
                                   QStringLiteral("2099-01-01")}}}}}});
    const QJsonObject error = peer.next().value(QLatin1String("error")).toObject();
    QCOMPARE(error.value(QLatin1String("code")).toInt(), -32004);
    QVERIFY(error.value(QLatin1String("message"))
                .toString()
                .contains(QStringLiteral("Unsupported protocol version")));
    // The error lists the versions the server does speak, so a client can pick one and try again.
    QCOMPARE(error.value(QLatin1String("data")).toObject().value(QLatin1String("supported")),
             QJsonValue(QJsonArray::fromStringList(McpServer::supportedProtocolVersions())));

    // A stateless request in a handshake session is no envelope at all: the session decided.
    RawPeer handshakeOnly({QStringLiteral("--versions"), QStringLiteral("2025-06-18")});
    handshakeOnly.send(QByteArray(
        R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"));
    const QJsonObject refused = handshakeOnly.next().value(QLatin1String("error")).toObject();
    QCOMPARE(refused.value(QLatin1String("code")).toInt(), -32004);
    QCOMPARE(refused.value(QLatin1String("data")).toObject().value(QLatin1String("supported")),
             QJsonValue(QJsonArray{QStringLiteral("2025-06-18")}));
}

// An unknown version in initialize is no error: the server answers with one of its own and leaves
// the choice to the client. It offers 2025-11-25 and not the later 2026-07-28, because that
// revision has no initialize.
void TestMcpServer::initializeWithUnknownVersionGetsOurNewest()
{
    RawPeer peer;
    peer.send(QByteArray(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-01-01"}})"));
    const QJsonObject result = peer.next().value(QLatin1String("result")).toObject();
    QCOMPARE(result.value(QLatin1String("protocolVersion")).toString(),
             QStringLiteral("2025-11-25"));
    QCOMPARE(result.value(QLatin1String("instructions")).toString(), QStringLiteral("Test tools."));
}

void TestMcpServer::oversizeLineIsRefusedAndTheNextOneServed()
{
    RawPeer peer;
    peer.initialize();
    QByteArray huge =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")";
    // 17 MiB against a limit of 16 MiB. The line is valid JSON around the padding, so its size is
    // the only reason to refuse it.
    huge.append(QByteArray(17 * 1024 * 1024, 'a'));
    huge.append(R"("}}})");
    peer.send(huge);
    const QJsonObject error = peer.next(30000).value(QLatin1String("error")).toObject();
    QCOMPARE(error.value(QLatin1String("code")).toInt(), -32600);
    QVERIFY(error.value(QLatin1String("message")).toString().contains(QStringLiteral("16 MiB")));
    peer.send(QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    const QJsonObject pong = peer.next(30000);
    // The server must drop the huge line up to its newline. If a piece of it were left over, the
    // ping would be read as part of that piece.
    QCOMPARE(pong.value(QLatin1String("id")).toInt(), 2);
    QVERIFY(pong.value(QLatin1String("result")).isObject());
}

void TestMcpServer::serverEndsWhenStdinCloses_data()
{
    QTest::addColumn<bool>("initialized");
    QTest::addColumn<QByteArray>("line");
    // A call still running when stdin ends is canceled.
    QTest::newRow("call running")
        << true
        << QByteArray(
               R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"steps":100000}}})");
    // A client that gives up before its handshake ends the program as well.
    QTest::newRow("never initialized") << false << QByteArray();
    // A line that cannot be parsed must not change the exit code either.
    QTest::newRow("only garbage") << false << QByteArray("{\"jsonrpc\":\"2.0\", nonsense");
}

void TestMcpServer::serverEndsWhenStdinCloses()
{
    QFETCH(bool, initialized);
    QFETCH(QByteArray, line);
    RawPeer peer;
    if (initialized)
        peer.initialize();
    if (!line.isEmpty())
        peer.send(line);
    // QProcess closes the channel once the pending data is written, so the line above still
    // reaches the server before stdin ends.
    peer.process.closeWriteChannel();
    QVERIFY(peer.process.waitForFinished(10000));
    QCOMPARE(peer.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(peer.process.exitCode(), 0);
    // Nothing but messages was written.
    const QList<QByteArray> rest =
        QByteArray(peer.buffer + peer.process.readAllStandardOutput()).split('\n');
    // The text after the last newline is an empty piece, hence the first condition. peer.buffer is
    // included because it can hold output that next() read but did not return.
    for (const QByteArray& line : rest)
        QVERIFY2(line.isEmpty() || QJsonDocument::fromJson(line).isObject(), line.constData());
}

void TestMcpServer::idOfARunningCallIsRefused()
{
    RawPeer peer;
    peer.initialize();
    // Fifty steps keep the call busy while the ping with the same id comes in. It asks for no
    // progress, so no notifications come between the two answers.
    peer.send(QByteArray(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"steps":50}}})"));
    peer.send(QByteArray(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"));
    const QJsonObject refused = peer.next();
    QCOMPARE(refused.value(QLatin1String("id")).toInt(), 7);
    QCOMPARE(refused.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(),
             -32600);
    // The running call is not disturbed: its answer still comes, once.
    const QJsonObject answer = peer.next();
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 7);
    QCOMPARE(answer.value(QLatin1String("result"))
                 .toObject()
                 .value(QLatin1String("content"))
                 .toArray()
                 .at(0)
                 .toObject()
                 .value(QLatin1String("text"))
                 .toString(),
             QStringLiteral("counted to 50"));
    // An answer to a request the server never sent is ignored, not echoed.
    peer.send(QByteArray(R"({"jsonrpc":"2.0","id":99,"result":{}})"));
    peer.send(QByteArray(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"));
    // The ping acts as a marker: had the server written anything about id 99, it would have come
    // out first.
    QCOMPARE(peer.next().value(QLatin1String("id")).toString(), QStringLiteral("p"));
}

void TestMcpServer::sessionHeadersMustMatchTheSession()
{
    HttpServed served;
    QVERIFY(served.listen());
    const RawAnswer opened = rawHttp(served.server.serverPort(), post(initializeBody));
    QCOMPARE(opened.status, 200);
    const int at = opened.head.toLower().indexOf("mcp-session-id: ");
    QVERIFY(at >= 0);
    // Skips the 16 characters of "mcp-session-id: " and takes the 32 of the id. The position comes
    // from the lowercase copy but the id from the original, so its letters keep their case.
    const QByteArray id = opened.head.mid(at + 16, 32);
    const QByteArray list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
    const RawAnswer listed =
        rawHttp(served.server.serverPort(),
                post(list, "Mcp-Session-Id: " + id + "\r\nMCP-Protocol-Version: 2025-11-25\r\n"));
    QCOMPARE(listed.status, 200);
    QVERIFY(listed.body.contains("\"echo\""));
    // 2025-03-26 is a revision the server knows, but not the one this session agreed on, so the
    // request is refused with 400.
    const RawAnswer wrong =
        rawHttp(served.server.serverPort(),
                post(list, "Mcp-Session-Id: " + id + "\r\nMCP-Protocol-Version: 2025-03-26\r\n"));
    QCOMPARE(wrong.status, 400);
    QVERIFY(wrong.body.contains("MCP-Protocol-Version"));
    const RawAnswer ended =
        rawHttp(served.server.serverPort(),
                "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + id + "\r\n\r\n");
    QCOMPARE(ended.status, 200);
    // After the DELETE the same id is unknown, so a request that worked before now gets 404.
    QCOMPARE(
        rawHttp(served.server.serverPort(), post(list, "Mcp-Session-Id: " + id + "\r\n")).status,
        404);
}

void TestMcpServer::inProcessServerRefusesSecondStdio()
{
    McpServer server;
    QSignalSpy connectedSpy(&server, &McpServer::clientConnected);
    // Uses the stdin and stdout of the test program itself. A second call returns false and leaves
    // the reason in errorString().
    QVERIFY(server.serveStdio());
    QVERIFY(!server.serveStdio());
    QVERIFY(!server.errorString().isEmpty());
    // One server may serve stdio and HTTP side by side, but only one of each.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(server.serverPort() != 0);
    QVERIFY(!server.listen(QHostAddress::LocalHost, 0));
    server.close();
    // Opening the transports is not a client; no one has connected.
    QVERIFY(connectedSpy.isEmpty());
}

void TestMcpServer::httpClientWorksInEachEra_data()
{
    clientConnectsInEachEra_data();
}

void TestMcpServer::httpClientWorksInEachEra()
{
    QFETCH(QString, version);
    // The stateless row offers all revisions and lets the client choose. The other rows offer one
    // revision alone, which forces the handshake.
    HttpServed served(version == stateless ? McpServer::supportedProtocolVersions()
                                           : QStringList{version});
    QVERIFY(served.listen());
    const auto client = connected(served.config());
    QVERIFY(client);
    QCOMPARE(client->protocolVersion(), version);
    QCOMPARE(toolNames(*client),
             (QStringList{QStringLiteral("broken"), QStringLiteral("echo"),
                          QStringLiteral("set_value"), QStringLiteral("slow")}));
    const ToolResult echo = resultOf(
        client->callTool(QStringLiteral("echo"),
                         QJsonObject{{QStringLiteral("text"), QStringLiteral("over http")}}));
    QVERIFY2(echo.success, qPrintable(echo.error));
    QCOMPARE(echo.content, QStringLiteral("over http"));
    // Progress comes on the request's event stream, before the answer.
    ToolInvocation* slow =
        client->callTool(QStringLiteral("slow"), QJsonObject{{QStringLiteral("steps"), 3}});
    QSignalSpy progress(slow, &ToolInvocation::progress);
    const ToolResult counted = resultOf(slow);
    QVERIFY2(counted.success, qPrintable(counted.error));
    QCOMPARE(progress.count(), 3);
    // HttpServed has no approval handler, so the write tool is refused over HTTP as it is over
    // stdio.
    const ToolResult refused = resultOf(
        client->callTool(QStringLiteral("set_value"), QJsonObject{{QStringLiteral("value"), 1}}));
    QVERIFY(!refused.success);
    // The record is written in this process, so the lines are expected as soon as the results are
    // in and are checked without a retry.
    QVERIFY(served.recorded().contains(QStringLiteral("called echo ok")));
    QVERIFY(served.recorded().contains(QStringLiteral("called set_value failed")));
}

void TestMcpServer::httpCancelCancelsTheTool_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("stateless") << stateless;
    QTest::newRow("handshake") << QStringLiteral("2025-06-18");
}

void TestMcpServer::httpCancelCancelsTheTool()
{
    QFETCH(QString, version);
    HttpServed served(version == stateless ? McpServer::supportedProtocolVersions()
                                           : QStringList{version});
    QVERIFY(served.listen());
    const auto client = connected(served.config());
    QVERIFY(client);
    QPointer<ToolInvocation> invocation =
        client->callTool(QStringLiteral("slow"), QJsonObject{{QStringLiteral("steps"), 100000}});
    QSignalSpy progress(invocation.data(), &ToolInvocation::progress);
    // As over stdio, the cancel is sent only after the tool has shown that it is running.
    QVERIFY(progress.wait(10000));
    invocation->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(served.recorded().contains(QStringLiteral("canceled slow")), 10000);
    delete invocation.data();
}

void TestMcpServer::httpSessionStreamCarriesListChanges()
{
    // Only a handshake revision is offered, because the list change is to arrive on the stream of
    // a session.
    HttpServed served({QStringLiteral("2025-11-25")});
    QVERIFY(served.listen());
    const auto client = connected(served.config());
    QVERIFY(client);
    QSignalSpy changed(client.get(), &McpClient::toolsChanged);
    // The client opens its GET stream after the handshake; give it a moment to be there.
    QTest::qWait(300);
    // Registered straight into the registry the running server uses. The server has to notice the
    // change and tell its client.
    served.registry.registerTool(new FunctionTool(
        QStringLiteral("late"), QStringLiteral("Came later."), QJsonObject(),
        ToolPermission::ReadOnly, [](const QJsonObject&) { return ToolResult(); }));
    QTRY_VERIFY_WITH_TIMEOUT(toolNames(*client).contains(QStringLiteral("late")), 10000);
}

void TestMcpServer::httpSessionEndsWithDelete()
{
    HttpServed served({QStringLiteral("2025-06-18")});
    QSignalSpy connectedSpy(&served.server, &McpServer::clientConnected);
    QSignalSpy disconnectedSpy(&served.server, &McpServer::clientDisconnected);
    QVERIFY(served.listen());
    const auto client = connected(served.config());
    QVERIFY(client);
    // Exactly one connection is reported for one client, although the handshake takes several HTTP
    // requests.
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(connectedSpy.at(0).at(0).toString(), QStringLiteral("QtAgent"));
    client->disconnectFromServer();
    // Polled, because disconnectFromServer() returns before the server has handled the end of the
    // session.
    QTRY_COMPARE_WITH_TIMEOUT(disconnectedSpy.count(), 1, 10000);
    QCOMPARE(disconnectedSpy.at(0).at(0).toString(), QStringLiteral("QtAgent"));
}

void TestMcpServer::hostileHttpIsRefused_data()
{
    // Each row is a complete request as raw bytes, the expected status, and a text the body has to
    // contain.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("says");
    const QByteArray stateHeaders = "Mcp-Method: tools/call\r\nMcp-Name: echo\r\n";
    // The plain good request comes first. Several rows below change just one thing in it, so the
    // change explains the refusal.
    QTest::newRow("stateless call")
        << post(statelessCall, stateHeaders) << 200 << QByteArray("\"x\"");
    QTest::newRow("foreign origin")
        << post(statelessCall, stateHeaders + "Origin: http://evil.example\r\n") << 403
        << QByteArray("origin");
    // A page served from localhost is accepted even on another port.
    QTest::newRow("local origin") << post(statelessCall,
                                          stateHeaders + "Origin: http://localhost:3000\r\n")
                                  << 200 << QByteArray("\"x\"");
    // The socket still connects to the local address and only the Host header names another site,
    // as when a foreign name is made to point at this machine.
    QTest::newRow("rebound host") << QByteArray(post(statelessCall, stateHeaders))
                                         .replace("Host: 127.0.0.1", "Host: evil.example")
                                  << 403 << QByteArray("Host");
    QTest::newRow("wrong Mcp-Name")
        << post(statelessCall, "Mcp-Method: tools/call\r\nMcp-Name: set_value\r\n") << 400
        << QByteArray("Mcp-Name");
    QTest::newRow("missing Mcp-Method")
        << post(statelessCall, "Mcp-Name: echo\r\n") << 400 << QByteArray("Mcp-Method");
    // An id the server does not know gives 404, while a request with neither a session nor a
    // version of its own gives 400 and is pointed to initialize.
    QTest::newRow("unknown session")
        << post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "Mcp-Session-Id: abc\r\n")
        << 404 << QByteArray("Session not found");
    QTest::newRow("no session, no envelope")
        << post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})") << 400
        << QByteArray("initialize");
    QTest::newRow("garbage body") << post("{nope") << 400 << QByteArray("Parse error");
    // A notification expects no answer, so only the status is checked.
    QTest::newRow("notification") << post(R"({"jsonrpc":"2.0","method":"notifications/x"})") << 202
                                  << QByteArray();
    // The header announces 17000000 bytes, more than the 16777216 of 16 MiB, but a single one is
    // sent. The server has to refuse on the announced length, without waiting for the body.
    QTest::newRow("oversize body")
        << QByteArray("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 17000000\r\n\r\n{")
        << 413 << QByteArray("16 MiB");
    // 70000 bytes in one header exceed the limit of 65536.
    QTest::newRow("oversize header")
        << QByteArray("POST /mcp HTTP/1.1\r\nX: " + QByteArray(70000, 'a') + "\r\n\r\n") << 431
        << QByteArray("64 KiB");
    QTest::newRow("wrong path") << QByteArray("GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                << 404 << QByteArray("/mcp");
    QTest::newRow("wrong method")
        << QByteArray("PUT /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n") << 405
        << QByteArray("not allowed");
    QTest::newRow("get without session")
        << QByteArray("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        << 405 << QByteArray("stream");
    QTest::newRow("delete unknown session")
        << QByteArray("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: abc\r\n\r\n")
        << 404 << QByteArray("Session not found");
    QTest::newRow("not json")
        << QByteArray("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                      "Content-Length: 2\r\n\r\n{}")
        << 415 << QByteArray("application/json");
    QTest::newRow("malformed request line")
        << QByteArray("HELLO\r\n\r\n") << 400 << QByteArray("Malformed");
}

void TestMcpServer::hostileHttpIsRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, says);
    HttpServed served;
    QVERIFY(served.listen());
    const RawAnswer answer = rawHttp(served.server.serverPort(), request);
    QCOMPARE(answer.status, status);
    QVERIFY2(answer.body.contains(says), answer.body.constData());
    // The server still serves.
    const RawAnswer after =
        rawHttp(served.server.serverPort(),
                post(statelessCall, "Mcp-Method: tools/call\r\nMcp-Name: echo\r\n"));
    QCOMPARE(after.status, 200);
}

void TestMcpServer::bearerTokenIsRequired_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    // Searched in the header of the answer, where the reason for a 401 is given.
    QTest::addColumn<QByteArray>("challenge");
    QTest::newRow("none") << QByteArray() << 401 << QByteArray("WWW-Authenticate: Bearer");
    // This token begins with the right one and the next row's is cut short, so both fail only if
    // the whole token is compared.
    QTest::newRow("wrong") << QByteArray("Authorization: Bearer s3cret-but-longer\r\n") << 401
                           << QByteArray("invalid_token");
    QTest::newRow("prefix") << QByteArray("Authorization: Bearer s3cre\r\n") << 401
                            << QByteArray("invalid_token");
    // The right scheme is needed too: credentials of another kind count as none that fit.
    QTest::newRow("basic") << QByteArray("Authorization: Basic czNjcmV0\r\n") << 401
                           << QByteArray("WWW-Authenticate");
    QTest::newRow("right") << QByteArray("Authorization: Bearer s3cret\r\n") << 200 << QByteArray();
}

void TestMcpServer::bearerTokenIsRequired()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    QFETCH(QByteArray, challenge);
    HttpServed served;
    served.server.setAccessToken(QStringLiteral("s3cret"));
    QVERIFY(served.listen());
    const RawAnswer answer = rawHttp(
        served.server.serverPort(),
        post(statelessCall, "Mcp-Method: tools/call\r\nMcp-Name: echo\r\n" + authorization));
    QCOMPARE(answer.status, status);
    QVERIFY2(answer.head.contains(challenge), answer.head.constData());
    // Checked in each row, so neither a refusal nor a good answer may repeat the token.
    QVERIFY(!answer.body.contains("s3cret"));

    // Our own client, given the token as a header, gets through.
    if (status == 200) {
        // Only the row with the right token gets here, so the client is tried once.
        McpServerConfig config = served.config();
        config.headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer s3cret"));
        QVERIFY(connected(config));
    }
}

void TestMcpServer::sessionsAreCapped()
{
    HttpServed served;
    // Each rawHttp call closes its connection, but the session it opened lives on without it. The
    // first two therefore still fill both places when the third asks.
    served.server.setMaxSessions(2);
    QVERIFY(served.listen());
    QCOMPARE(rawHttp(served.server.serverPort(), post(initializeBody)).status, 200);
    const RawAnswer second = rawHttp(served.server.serverPort(), post(initializeBody));
    QCOMPARE(second.status, 200);
    QVERIFY(second.head.toLower().contains("mcp-session-id: "));
    const RawAnswer third = rawHttp(served.server.serverPort(), post(initializeBody));
    // 503 and not 4xx: the request is fine, there is just no room for it now.
    QCOMPARE(third.status, 503);
    QVERIFY(third.body.contains("Too many sessions"));
    // The stateless era needs no session and is still served.
    QCOMPARE(rawHttp(served.server.serverPort(),
                     post(statelessCall, "Mcp-Method: tools/call\r\nMcp-Name: echo\r\n"))
                 .status,
             200);
}

void TestMcpServer::keepAliveServesSeveralRequests()
{
    HttpServed served;
    QVERIFY(served.listen());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, served.server.serverPort());
    const QByteArray one = post(statelessCall, "Mcp-Method: tools/call\r\nMcp-Name: echo\r\n");
    // Two requests in one write. The server has to use Content-Length to find where the first ends
    // and then treat the rest as the second, not as a longer body.
    socket.write(one + one);
    QByteArray got;
    // The macro evaluates its condition again on each try, so each pass adds the new bytes to got
    // until both answers are in.
    QTRY_VERIFY_WITH_TIMEOUT((got += socket.readAll()).count("HTTP/1.1 200") == 2, 10000);
    // Neither answer may close the connection, so the client could go on using it.
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

// Runs the tests with a QCoreApplication, which gives the event loop that the sockets and
// processes need without a display. The .moc file is included because the Q_OBJECT class is
// declared in a source file.
QTEST_GUILESS_MAIN(TestMcpServer)
#include "tst_mcpserver.moc"
