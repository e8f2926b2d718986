#include <QtAgent/AgentExecutor.h>
#include <QtAgent/McpTool.h>

#include "ScriptedChatModel.h"
#include "ToolResults.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::resultOf;

namespace {

McpServerConfig testServer(bool trusted = false)
{
    McpServerConfig config;
    config.name = QStringLiteral("test");
    config.command = QStringLiteral(QTAGENT_MCP_TEST_SERVER);
    config.arguments = QStringList{QStringLiteral("--era"), QStringLiteral("handshake")};
    config.trusted = trusted;
    return config;
}

bool waitReady(McpClient* client)
{
    QSignalSpy ready(client, &McpClient::ready);
    client->connectToServer();
    return ready.wait(10000);
}

} // namespace

class TestMcpTool : public QObject
{
    Q_OBJECT

private slots:
    void permissionFollowsTrustAndHints_data();
    void permissionFollowsTrustAndHints();
    void registeredToolsRunThroughTheServer();
    void registeredSetFollowsTheServerList();
    void namesArePrefixedAndMadeAcceptable();
    void takenNamesAreSkipped();
    void invokeFailsBecauseTheAnswerIsAsynchronous();
    void executorTurnRunsAnMcpToolAfterApproval();
};

void TestMcpTool::permissionFollowsTrustAndHints_data()
{
    QTest::addColumn<QJsonObject>("annotations");
    QTest::addColumn<int>("untrusted");
    QTest::addColumn<int>("trusted");
    const auto p = [](ToolPermission permission) {
        return static_cast<int>(permission);
    };
    const QString readOnly = QStringLiteral("readOnlyHint");
    const QString destructive = QStringLiteral("destructiveHint");
    const QString openWorld = QStringLiteral("openWorldHint");
    QTest::newRow("no hints") << QJsonObject() << p(ToolPermission::Destructive)
                              << p(ToolPermission::Destructive);
    QTest::newRow("read-only") << QJsonObject{{readOnly, true}} << p(ToolPermission::Write)
                               << p(ToolPermission::ReadOnly);
    QTest::newRow("read-only wins over destructive")
        << QJsonObject{{readOnly, true}, {destructive, true}} << p(ToolPermission::Write)
        << p(ToolPermission::ReadOnly);
    QTest::newRow("not destructive, open world by default")
        << QJsonObject{{destructive, false}} << p(ToolPermission::Write)
        << p(ToolPermission::ExternalNetwork);
    QTest::newRow("not destructive, closed world")
        << QJsonObject{{destructive, false}, {openWorld, false}} << p(ToolPermission::Write)
        << p(ToolPermission::Write);
    QTest::newRow("destructive, closed world")
        << QJsonObject{{destructive, true}, {openWorld, false}} << p(ToolPermission::Destructive)
        << p(ToolPermission::Destructive);
    QTest::newRow("hints that are not booleans count as absent")
        << QJsonObject{{readOnly, QStringLiteral("true")}, {destructive, 0}}
        << p(ToolPermission::Destructive) << p(ToolPermission::Destructive);
}

void TestMcpTool::permissionFollowsTrustAndHints()
{
    QFETCH(QJsonObject, annotations);
    QFETCH(int, untrusted);
    QFETCH(int, trusted);
    QCOMPARE(static_cast<int>(mcpToolPermission(annotations, false)), untrusted);
    QCOMPARE(static_cast<int>(mcpToolPermission(annotations, true)), trusted);
    // An untrusted server's tools always ask.
    QVERIFY(requiresApproval(mcpToolPermission(annotations, false)));
}

void TestMcpTool::registeredToolsRunThroughTheServer()
{
    McpClient client(testServer());
    QVERIFY(waitReady(&client));
    ToolRegistry registry;
    QCOMPARE(registerMcpTools(&client, &registry), client.tools().size());
    AgentTool* echo = registry.tool(QStringLiteral("echo"));
    QVERIFY(echo);
    QCOMPARE(echo->parent(), &client);
    QCOMPARE(echo->description(), QStringLiteral("Says the text back."));
    QCOMPARE(echo->permission(), ToolPermission::Write);
    // Its approval says the server is not trusted.
    QVERIFY(!echo->isTrusted());
    QCOMPARE(echo->parameters().value(QLatin1String("type")).toString(), QStringLiteral("object"));
    // A schema without properties still offers an object with properties.
    QVERIFY(
        registry.tool(QStringLiteral("fail"))->parameters().contains(QLatin1String("properties")));

    QCOMPARE(
        resultOf(echo->start(QJsonObject{{QStringLiteral("text"), QStringLiteral("via registry")}}))
            .content,
        QStringLiteral("via registry"));

    McpClient trustedClient(testServer(true));
    QVERIFY(waitReady(&trustedClient));
    ToolRegistry trustedRegistry;
    registerMcpTools(&trustedClient, &trustedRegistry);
    QCOMPARE(trustedRegistry.tool(QStringLiteral("echo"))->permission(), ToolPermission::ReadOnly);
    QVERIFY(trustedRegistry.tool(QStringLiteral("echo"))->isTrusted());
    // A tool that lost its server trusts nothing it said.
    auto gone = std::make_unique<McpClient>(testServer(true));
    McpTool orphan(gone.get(), trustedClient.tools().first(), QStringLiteral("orphan"));
    QVERIFY(orphan.isTrusted());
    gone.reset();
    QVERIFY(!orphan.isTrusted());
}

void TestMcpTool::registeredSetFollowsTheServerList()
{
    McpClient client(testServer());
    ToolRegistry registry;
    // Registered before ready: the tools come with ready().
    QCOMPARE(registerMcpTools(&client, &registry), 0);
    QVERIFY(waitReady(&client));
    QVERIFY(registry.tool(QStringLiteral("echo")));
    QVERIFY(!registry.tool(QStringLiteral("extra")));

    QSignalSpy changed(&client, &McpClient::toolsChanged);
    std::unique_ptr<ToolInvocation> change(
        registry.tool(QStringLiteral("change"))->start(QJsonObject()));
    QVERIFY(changed.wait(10000));
    QVERIFY(registry.tool(QStringLiteral("extra")));

    client.disconnectFromServer();
    QVERIFY(!registry.tool(QStringLiteral("echo")));
    QVERIFY(registry.toolSpecs().isEmpty());
}

void TestMcpTool::namesArePrefixedAndMadeAcceptable()
{
    McpClient client(testServer());
    QVERIFY(waitReady(&client));
    ToolRegistry registry;
    registerMcpTools(&client, &registry, QStringLiteral("files.v2/"));
    auto* tool = qobject_cast<McpTool*>(registry.tool(QStringLiteral("files_v2_echo")));
    QVERIFY(tool);
    QCOMPARE(tool->info().name, QStringLiteral("echo"));
}

void TestMcpTool::takenNamesAreSkipped()
{
    McpClient client(testServer());
    QVERIFY(waitReady(&client));
    ToolRegistry registry;
    auto* own =
        new FunctionTool(QStringLiteral("echo"), QString(), QJsonObject(), ToolPermission::ReadOnly,
                         [](const QJsonObject&) { return ToolResult(); });
    QVERIFY(registry.registerTool(own));
    QCOMPARE(registerMcpTools(&client, &registry), client.tools().size() - 1);
    QCOMPARE(registry.tool(QStringLiteral("echo")), own);
}

void TestMcpTool::invokeFailsBecauseTheAnswerIsAsynchronous()
{
    McpTool tool(nullptr, McpToolInfo{QStringLiteral("echo"), {}, {}, {}, {}},
                 QStringLiteral("echo"));
    const ToolResult result = tool.invoke(QJsonObject());
    QVERIFY(!result.success);
    QCOMPARE(result.error,
             QStringLiteral("MCP tool echo answers asynchronously; run it with start()."));
    ToolInvocation* invocation = tool.start(QJsonObject());
    QVERIFY(!invocation->isFinished());
    QCOMPARE(resultOf(invocation).error, QStringLiteral("MCP tool echo has lost its server."));
}

void TestMcpTool::executorTurnRunsAnMcpToolAfterApproval()
{
    McpClient client(testServer());
    QVERIFY(waitReady(&client));
    ToolRegistry registry;
    registerMcpTools(&client, &registry, QStringLiteral("srv_"));
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("call-1"), QStringLiteral("srv_echo"),
                      QJsonObject{{QStringLiteral("text"), QStringLiteral("from the model")}})}));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("final")));
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setToolRegistry(&registry);
    QVector<ApprovalRequest> approvals;
    QObject::connect(&executor, &AgentExecutor::approvalRequired, &executor,
                     [&](const ApprovalRequest& request) {
                         approvals.append(request);
                         executor.resolveApproval(request.approvalId, true);
                     });
    QSignalSpy traces(&executor, &AgentExecutor::traceAdded);
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(&executor, &AgentExecutor::failed);

    executor.run(QStringLiteral("echo this"));
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(approvals.size(), 1);
    QCOMPARE(approvals.at(0).toolName, QStringLiteral("srv_echo"));
    QCOMPARE(approvals.at(0).permission, ToolPermission::Write);
    QCOMPARE(traces.count(), 1);
    const auto trace = qvariant_cast<ToolCallTrace>(traces.at(0).at(0));
    QCOMPARE(trace.status, QStringLiteral("success"));
    QCOMPARE(trace.output, QStringLiteral("from the model"));
    QCOMPARE(model.callCount(), 2);
    bool offered = false;
    for (const ToolSpec& offeredTool : model.calls().at(0).tools)
        offered = offered || offeredTool.name == QLatin1String("srv_echo");
    QVERIFY(offered);
    const ChatMessage answer = model.calls().at(1).messages.last();
    QCOMPARE(answer.role, QStringLiteral("tool"));
    QCOMPARE(answer.toolCallId, QStringLiteral("call-1"));
    QCOMPARE(answer.content, QStringLiteral("from the model"));
}

QTEST_GUILESS_MAIN(TestMcpTool)
#include "tst_mcptool.moc"
