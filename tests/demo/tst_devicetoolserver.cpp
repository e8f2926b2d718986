/*
 * Starts the demo program as a child process in stdio mode, connects an McpClient to it and checks
 * the server's name, its tool list, one successful read and one refused write. The steps build on
 * each other: tools can be listed and called only after the ready signal.
 */
#include "ToolResults.h"

#include <QtAgent/McpClient.h>

#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::resultOf;

// corvane-demo --mcp-stdio, driven by our own MCP client as another agent would drive it.
class TestDeviceToolServer : public QObject
{
    Q_OBJECT

private slots:
    void servesDeviceToolsAndRefusesWrites();
};

void TestDeviceToolServer::servesDeviceToolsAndRefusesWrites()
{
    McpServerConfig config;
    config.name = QStringLiteral("corvane");
    // CORVANE_DEMO_BINARY has to expand to a string literal, because QStringLiteral works only on
    // literals.
    config.command = QStringLiteral(CORVANE_DEMO_BINARY);
    config.arguments = QStringList{QStringLiteral("--mcp-stdio")};
    McpClient client(config);
    // Both spies are attached before connecting, so a signal emitted early is still recorded.
    QSignalSpy ready(&client, &McpClient::ready);
    QSignalSpy failed(&client, &McpClient::failed);
    client.connectToServer();
    QVERIFY(ready.wait(20000));
    QVERIFY(failed.isEmpty());
    QCOMPARE(client.serverInfo().value(QLatin1String("name")).toString(),
             QStringLiteral("corvane-demo"));
    QStringList names;
    for (const McpToolInfo& info : client.tools())
        names.append(info.name);
    // Sorting makes the comparison independent of the order in which the server lists its tools.
    names.sort();
    QCOMPARE(
        names,
        (QStringList{QStringLiteral("export_report"), QStringLiteral("find_abnormal_devices"),
                     QStringLiteral("generate_alarm_summary"), QStringLiteral("query_all_device"),
                     QStringLiteral("query_device_status")}));

    const ToolResult all = resultOf(client.callTool(QStringLiteral("query_all_device"), {}));
    QVERIFY2(all.success, qPrintable(all.error));
    QVERIFY(!all.content.isEmpty());
    // Nobody can approve a file write on stdio: refused, and no report is written.
    const ToolResult report = resultOf(client.callTool(
        QStringLiteral("export_report"),
        QJsonObject{{QStringLiteral("fileName"), QStringLiteral("corvane-mcp-refused.txt")}}));
    QVERIFY(!report.success);
    // Joins both fields, so the refusal text may arrive as error or as content.
    const QString shown = report.error + report.content;
    QVERIFY2(shown.contains(QStringLiteral("no one here can approve")), qPrintable(shown));
    QVERIFY(!QFile::exists(QDir::temp().filePath(QStringLiteral("corvane-mcp-refused.txt"))));
}

// The client needs an event loop but no widgets, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestDeviceToolServer)
#include "tst_devicetoolserver.moc"
