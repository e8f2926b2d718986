#include "DemoDevices.h"
#include "DemoWindowDriver.h"
#include "McpServerPage.h"
#include "ToolResults.h"

#include <QtAgent/McpClient.h>

#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::resultOf;

// The "MCP 服务端" page, reached by our own MCP client over HTTP.
class TestMcpServerPage : public QObject
{
    Q_OBJECT

private slots:
    void nothingListensBeforeStart();
    void servesCallsAndAsksBeforeWrites_data();
    void servesCallsAndAsksBeforeWrites();
};

void TestMcpServerPage::nothingListensBeforeStart()
{
    McpServerPage page;
    QCOMPARE(page.port(), quint16(0));
    auto* snippet = page.findChild<QPlainTextEdit*>(QStringLiteral("mcpServerSnippet"));
    QVERIFY(snippet->toPlainText().contains(QStringLiteral("--mcp-stdio")));
    QVERIFY(snippet->toPlainText().contains(QStringLiteral("/mcp")));
}

void TestMcpServerPage::servesCallsAndAsksBeforeWrites_data()
{
    QTest::addColumn<bool>("allow");
    QTest::newRow("approved") << true;
    QTest::newRow("refused") << false;
}

void TestMcpServerPage::servesCallsAndAsksBeforeWrites()
{
    QFETCH(bool, allow);
    McpServerPage page;
    page.findChild<QPushButton*>(QStringLiteral("mcpServerStart"))->click();
    QVERIFY(page.port() != 0);
    QVERIFY(page.findChild<QPlainTextEdit*>(QStringLiteral("mcpServerSnippet"))
                ->toPlainText()
                .contains(QStringLiteral("127.0.0.1:%1/mcp").arg(page.port())));

    McpServerConfig config;
    config.name = QStringLiteral("page");
    config.url = QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(page.port()));
    McpClient client(config);
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QCOMPARE(client.tools().size(), 5);

    QVERIFY(resultOf(client.callTool(QStringLiteral("query_all_device"), {})).success);
    DemoWindowDriver::ApprovalAnswerer answerer(allow);
    const ToolResult report = resultOf(client.callTool(
        QStringLiteral("export_report"),
        QJsonObject{{QStringLiteral("fileName"), QStringLiteral("corvane-mcp-page.txt")}}));
    QCOMPARE(answerer.asked(), 1);
    QCOMPARE(report.success, allow);
    QFile::remove(reportPath(QStringLiteral("corvane-mcp-page.txt")));

    auto* calls = page.findChild<QTableWidget*>(QStringLiteral("mcpServerCalls"));
    QCOMPARE(calls->rowCount(), 2);
    QCOMPARE(calls->item(0, 2)->text(), QStringLiteral("query_all_device"));
    QCOMPARE(calls->item(1, 2)->text(), QStringLiteral("export_report"));
    QCOMPARE(calls->item(1, 1)->text(), QStringLiteral("QtAgent"));

    page.findChild<QPushButton*>(QStringLiteral("mcpServerStop"))->click();
    QCOMPARE(page.port(), quint16(0));
}

QTEST_MAIN(TestMcpServerPage)
#include "tst_mcpserverpage.moc"
