#include "McpToolsPage.h"

#include "DemoMcpTokenStore.h"

#include "DemoWindowDriver.h"
#include "McpTestServer.h"
#include "OAuthTestServer.h"
#include "ScriptedChatModel.h"
#include "ToolResults.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ElicitationDialog.h>
#include <QtAgent/McpClient.h>
#include <QtAgent/SamplingDialog.h>
#include <QtAgent/SecretStore.h>
#include <QtAgent/ToolCallTraceView.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

McpServerConfig testServer(const QString& name = QStringLiteral("demo"))
{
    McpServerConfig server;
    server.name = name;
    server.command = QStringLiteral(QTAGENT_MCP_TEST_SERVER);
    return server;
}

QString cell(QTableWidget* table, int row, int column)
{
    QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}

// The row of the tool table naming this tool, or -1.
int toolRow(QTableWidget* table, const QString& name)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (cell(table, row, 0) == name)
            return row;
    }
    return -1;
}

// What a tool tip shows: Qt renders text that looks like markup as rich text.
QString shownToolTip(const QString& toolTip)
{
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

// Whether a cell shows its whole text: laid out as the view draws it (wrapping at word
// boundaries or anywhere when the view wraps), it fits the cell less the text margins.
bool showsInFull(QTableWidget* table, int row, int column)
{
    const QString text = cell(table, row, column);
    const QRect rect = table->visualRect(table->model()->index(row, column));
    const int margin =
        table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    const QRect room = rect.adjusted(margin, 0, -margin, 0);
    const int wrap = table->wordWrap() ? Qt::TextWordWrap | Qt::TextWrapAnywhere : 0;
    const QRect needed = QFontMetrics(table->font())
                             .boundingRect(QRect(0, 0, room.width(), 100000),
                                           Qt::AlignLeft | Qt::AlignTop | wrap, text);
    return !room.isEmpty() && needed.width() <= room.width() && needed.height() <= room.height();
}

QPushButton* connectButton(McpToolsPage& page)
{
    return page.findChild<QPushButton*>(QStringLiteral("mcpReconnect"));
}

// Shows the page and clicks "连接服务器", as the user does.
void showAndConnect(McpToolsPage& page)
{
    page.show();
    connectButton(page)->click();
}

bool waitSettled(McpToolsPage& page)
{
    QSignalSpy changed(&page, &McpToolsPage::serversChanged);
    while (page.connectingCount() > 0) {
        if (!changed.wait(10000))
            return false;
    }
    return true;
}

// A read the test answers when it chooses.
class HeldSecretJob : public SecretJob
{
public:
    explicit HeldSecretJob(const QString& key)
        : SecretJob(key)
    {}
    void answerNotFound() { failNow(Error::NotFound, QStringLiteral("not found")); }
};

// A keychain whose reads wait for the test, noted in order.
class HoldingKeychain : public InMemorySecretStore
{
public:
    SecretJob* readSecret(const QString& key) override
    {
        reads.append(key);
        auto* job = new HeldSecretJob(key);
        held.append(job);
        return job;
    }

    QStringList reads;
    QVector<QPointer<HeldSecretJob>> held;
};

// Stands in for the desktop's browser: QDesktopServices hands it the URLs it would open, and it
// follows the login as a user who agrees would.
class FollowingBrowser : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;
    std::function<void(const QUrl&)> follow;

public slots:
    void open(const QUrl& url)
    {
        opened.append(url);
        if (follow)
            follow(url);
    }
};

} // namespace

class TestMcpToolsPage : public QObject
{
    Q_OBJECT

private slots:
    void withoutServersExplainsHowToAddOne();
    void showingThePageStartsNoServer();
    void serversShowStateAndTools();
    void serverTextsInToolTipsStayPlain();
    void toolNamesAndCommandLinesShowInFull_data();
    void toolNamesAndCommandLinesShowInFull();
    void serverThatCannotStartShowsItsError();
    void serverRowNeverShowsItsSecrets();
    void agentCallsAnMcpToolAfterApproval();
    void sessionApprovalHoldsUntilTheServersAreReplaced();
    void resourcesAndPromptsAreListedBesideTools();
    void attachedResourceGoesInAsContext();
    void promptIsFilledInAndSent();
    void elicitationOpensItsDialog();
    void samplingOpensItsDialogAndWaitsForApproval();
    void httpServersTokensAreReadBeforeTheyConnect();
    void oauthServerOpensTheBrowserAndKeepsItsTokens();
};

void TestMcpToolsPage::withoutServersExplainsHowToAddOne()
{
    McpToolsPage page({}, ModelProvider());
    page.show();
    auto* hint = page.findChild<QLabel*>(QStringLiteral("mcpEmptyHint"));
    QVERIFY(hint);
    QVERIFY(hint->isVisible());
    QVERIFY(hint->text().contains(QStringLiteral("\"mcpServers\"")));
    QVERIFY(hint->text().contains(QStringLiteral("corvane.local.json")));
    QVERIFY(!page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable"))->isVisible());
    QVERIFY(!connectButton(page)->isEnabled());
    QCOMPARE(connectButton(page)->text(), QStringLiteral("连接服务器"));
}

void TestMcpToolsPage::showingThePageStartsNoServer()
{
    // The file may lie in a folder the user did not write: its programs run on a click only,
    // after their command lines and the file were on screen.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString record = folder.filePath(QStringLiteral("received.jsonl"));
    McpServerConfig server = testServer();
    server.arguments = QStringList{QStringLiteral("--record"), record};
    const QString file = folder.filePath(QStringLiteral("corvane.local.json"));
    McpToolsPage page({}, ModelProvider());
    page.setServers({server}, file);
    page.show();
    QTest::qWait(200);
    auto* servers = page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable"));
    QCOMPARE(cell(servers, 0, 1),
             QStringLiteral(QTAGENT_MCP_TEST_SERVER) + QStringLiteral(" --record ") + record);
    QCOMPARE(cell(servers, 0, 2), QStringLiteral("未启动"));
    QCOMPARE(cell(servers, 0, 3), file);
    QCOMPARE(page.connectingCount(), 0);
    QCOMPARE(page.findChild<QTableWidget*>(QStringLiteral("mcpToolTable"))->rowCount(), 0);
    QCOMPARE(connectButton(page)->text(), QStringLiteral("连接服务器"));
    QVERIFY(!QFile::exists(record));

    connectButton(page)->click();
    QCOMPARE(connectButton(page)->text(), QStringLiteral("重新连接"));
    QVERIFY(waitSettled(page));
    QVERIFY(cell(servers, 0, 2).startsWith(QStringLiteral("就绪")));
    QVERIFY(QFile::exists(record));

    // Other servers are other programs: they wait for their own click.
    page.setServers({testServer(QStringLiteral("other"))}, file);
    QCOMPARE(cell(servers, 0, 2), QStringLiteral("未启动"));
    QCOMPARE(connectButton(page)->text(), QStringLiteral("连接服务器"));
}

void TestMcpToolsPage::serversShowStateAndTools()
{
    McpToolsPage page({testServer()}, ModelProvider());
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    auto* servers = page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable"));
    QCOMPARE(servers->rowCount(), 1);
    QCOMPARE(cell(servers, 0, 0), QStringLiteral("demo"));
    QCOMPARE(cell(servers, 0, 1), QStringLiteral(QTAGENT_MCP_TEST_SERVER));
    QCOMPARE(servers->item(0, 1)->toolTip(), QStringLiteral(QTAGENT_MCP_TEST_SERVER));
    const int served = QtAgentTestSupport::McpTestServer::toolsJson().size();
    QCOMPARE(cell(servers, 0, 2), QStringLiteral("就绪（协议 2026-07-28，%1 个工具）").arg(served));
    auto* tools = page.findChild<QTableWidget*>(QStringLiteral("mcpToolTable"));
    QCOMPARE(tools->rowCount(), served);
    const int echo = toolRow(tools, QStringLiteral("demo_echo"));
    QVERIFY(echo >= 0);
    // Not trusted: even a read-only tool asks first.
    QCOMPARE(cell(tools, echo, 1), QStringLiteral("Write"));
    QCOMPARE(cell(tools, echo, 2), QStringLiteral("Says the text back."));
    QCOMPARE(cell(tools, toolRow(tools, QStringLiteral("demo_fail")), 1),
             QStringLiteral("Destructive"));
}

void TestMcpToolsPage::serverTextsInToolTipsStayPlain()
{
    McpServerConfig server;
    server.name = QStringLiteral("<b>名</b>");
    server.command = QStringLiteral("/nonexistent/<i>mcp</i>");
    server.arguments = QStringList{QStringLiteral("<a href=\"x\">two words</a>")};
    server.environment.insert(QStringLiteral("TOKEN"), QStringLiteral("env-secret"));
    McpToolsPage page({server}, ModelProvider());
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    auto* servers = page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable"));
    QCOMPARE(cell(servers, 0, 1),
             QStringLiteral("/nonexistent/<i>mcp</i> \"<a href=\\\"x\\\">two words</a>\""));
    QVERIFY(cell(servers, 0, 2).startsWith(QStringLiteral("失败：")));
    for (int column = 0; column < 3; ++column) {
        QVERIFY(Qt::mightBeRichText(cell(servers, 0, column)));
        const QString shown = shownToolTip(servers->item(0, column)->toolTip());
        QCOMPARE(shown.section(QLatin1Char('\n'), 0, 0), cell(servers, 0, column));
    }
    // Variables by name only: their values often are keys.
    const QString details = shownToolTip(servers->item(0, 1)->toolTip());
    QVERIFY2(details.contains(QStringLiteral("环境变量：TOKEN")), qPrintable(details));
    QVERIFY(!details.contains(QStringLiteral("env-secret")));
}

void TestMcpToolsPage::toolNamesAndCommandLinesShowInFull_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("roomy window") << QSize(1280, 800);
    QTest::newRow("small window") << QSize(640, 480);
}

void TestMcpToolsPage::toolNamesAndCommandLinesShowInFull()
{
    QFETCH(QSize, size);
    // A long server name makes long tool names; long arguments a long command line.
    McpServerConfig server = testServer(QStringLiteral("workspace-files-with-a-long-name"));
    server.arguments = QStringList{
        QStringLiteral("--era"),
        QStringLiteral("stateless"),
        QStringLiteral("--page-size"),
        QStringLiteral("50"),
        QStringLiteral("--stderr"),
        QStringLiteral("serving /srv/projects/customer-archive/2026 to workspace-files.log")};
    McpToolsPage page({server}, ModelProvider());
    page.resize(size);
    showAndConnect(page);
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QVERIFY(waitSettled(page));
    auto* servers = page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable"));
    auto* tools = page.findChild<QTableWidget*>(QStringLiteral("mcpToolTable"));
    QVERIFY(tools->rowCount() > 0);
    QVERIFY(cell(servers, 0, 1).endsWith(QStringLiteral("workspace-files.log\"")));
    // Laid out as the user sees it.
    QCoreApplication::processEvents();

    QVERIFY2(showsInFull(servers, 0, 1), qPrintable(cell(servers, 0, 1)));
    // ... and not as a sliver of a tall row: the command line has the widest column.
    for (int column : {0, 2, 3})
        QVERIFY2(servers->columnWidth(1) > servers->columnWidth(column),
                 qPrintable(QStringLiteral("column %1 is %2 px, the command line %3 px")
                                .arg(column)
                                .arg(servers->columnWidth(column))
                                .arg(servers->columnWidth(1))));
    for (int row = 0; row < tools->rowCount(); ++row)
        QVERIFY2(showsInFull(tools, row, 0), qPrintable(cell(tools, row, 0)));
    // Whatever else does not fit has its whole text in its tool tip.
    for (QTableWidget* table : {servers, tools}) {
        for (int row = 0; row < table->rowCount(); ++row) {
            for (int column = 0; column < table->columnCount(); ++column) {
                if (cell(table, row, column).isEmpty() || showsInFull(table, row, column))
                    continue;
                const QString tip = shownToolTip(table->item(row, column)->toolTip());
                QVERIFY2(tip.contains(cell(table, row, column)),
                         qPrintable(cell(table, row, column)));
            }
        }
    }
}

void TestMcpToolsPage::serverRowNeverShowsItsSecrets()
{
    // Nothing listens on port 1, so the row ends up showing the failure too.
    McpServerConfig server;
    server.name = QStringLiteral("remote");
    server.url = QUrl(QStringLiteral("http://user:url-secret@127.0.0.1:1/mcp?token=query-secret"));
    server.headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer header-secret"));
    // A program that says its variables on stderr as it exits.
    McpServerConfig program = testServer(QStringLiteral("local"));
    program.arguments = QStringList{QStringLiteral("--leak-and-exit")};
    program.environment.insert(QStringLiteral("API_TOKEN"), QStringLiteral("env-secret"));
    McpToolsPage page({server, program}, ModelProvider());
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    auto* servers = page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable"));
    QVERIFY(cell(servers, 0, 2).startsWith(QStringLiteral("失败：")));
    QCOMPARE(cell(servers, 0, 1), QStringLiteral("http://user@127.0.0.1:1/mcp?token=***"));
    QCOMPARE(cell(servers, 1, 2),
             QStringLiteral("失败：MCP server 'local' exited (code 4): API_TOKEN=*** alone ***"));
    for (int row = 0; row < servers->rowCount(); ++row) {
        for (int column = 0; column < servers->columnCount(); ++column) {
            for (const QString& text :
                 {cell(servers, row, column), servers->item(row, column)->toolTip()}) {
                QVERIFY2(!text.contains(QStringLiteral("secret")), qPrintable(text));
            }
        }
    }
}

void TestMcpToolsPage::serverThatCannotStartShowsItsError()
{
    McpServerConfig broken;
    broken.name = QStringLiteral("broken");
    broken.command = QStringLiteral("/nonexistent/mcp-server");
    McpToolsPage page({broken, testServer()}, ModelProvider());
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    auto* servers = page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable"));
    QVERIFY2(cell(servers, 0, 2)
                 .startsWith(QStringLiteral("失败：MCP server 'broken' could not be started: ")),
             qPrintable(cell(servers, 0, 2)));
    QVERIFY(cell(servers, 1, 2).startsWith(QStringLiteral("就绪")));
}

void TestMcpToolsPage::agentCallsAnMcpToolAfterApproval()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), QStringLiteral("demo_echo"),
                      QJsonObject{{QStringLiteral("text"), QStringLiteral("回声")}})}));
    model.enqueue(
        ScriptedChatModel::streamed({QStringLiteral("工具说："), QStringLiteral("回声")}));
    McpToolsPage page({testServer()}, [&model]() -> ChatModel* { return &model; });
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    DemoWindowDriver::ApprovalAnswerer answerer(true);
    auto* panel = page.findChild<AgentChatPanel*>(QStringLiteral("mcpAgentPanel"));
    auto* executor = page.findChild<AgentExecutor*>(QStringLiteral("mcpAgentExecutor"));
    QSignalSpy finished(executor, &AgentExecutor::assistantFinished);
    DemoWindowDriver::send(panel, QStringLiteral("请回声"));
    QVERIFY(finished.wait(10000));
    QCOMPARE(answerer.asked(), 1);
    QVERIFY(answerer.shown().at(0).join(QLatin1Char(' ')).contains(QStringLiteral("demo_echo")));
    QCOMPARE(model.callCount(), 2);
    QCOMPARE(model.calls().at(1).messages.last().content, QStringLiteral("回声"));
    QTRY_VERIFY_WITH_TIMEOUT(DemoWindowDriver::isIdle(panel), 10000);
    QVERIFY(DemoWindowDriver::transcript(panel).contains(QStringLiteral("工具说：回声")));
    auto* trace = page.findChild<ToolCallTraceView*>(QStringLiteral("mcpToolTrace"));
    QCOMPARE(trace->rowCount(), 1);
}

void TestMcpToolsPage::sessionApprovalHoldsUntilTheServersAreReplaced()
{
    const auto echoCall = [](const QString& id) {
        return toolCallJson(id, QStringLiteral("demo_echo"),
                            QJsonObject{{QStringLiteral("text"), id}});
    };
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::toolCalls(
        {echoCall(QStringLiteral("c1")), echoCall(QStringLiteral("c2"))}));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("两次")));
    model.enqueue(ScriptedChatModel::toolCalls({echoCall(QStringLiteral("c3"))}));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("又一次")));
    model.enqueue(ScriptedChatModel::toolCalls({echoCall(QStringLiteral("c4"))}));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("新服务器")));
    McpToolsPage page({testServer()}, [&model]() -> ChatModel* { return &model; });
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    DemoWindowDriver::ApprovalAnswerer answerer(QStringLiteral("approvalAllowSession"));
    auto* panel = page.findChild<AgentChatPanel*>(QStringLiteral("mcpAgentPanel"));
    auto* executor = page.findChild<AgentExecutor*>(QStringLiteral("mcpAgentExecutor"));
    auto* trace = page.findChild<ToolCallTraceView*>(QStringLiteral("mcpToolTrace"));
    QSignalSpy finished(executor, &AgentExecutor::assistantFinished);

    // The untrusted server's tool says why it asks, and is allowed for the session.
    DemoWindowDriver::send(panel, QStringLiteral("回声两次"));
    QVERIFY(finished.wait(10000));
    QCOMPARE(answerer.asked(), 1);
    QCOMPARE(answerer.shown().at(0).at(3), QStringLiteral("服务器未标记为可信，按写入权限确认"));
    QCOMPARE(trace->rowCount(), 2);
    QCOMPARE(executor->sessionApprovedTools(), QStringList{QStringLiteral("demo_echo")});

    // A later question of the same session runs the tool without asking.
    QTRY_VERIFY_WITH_TIMEOUT(DemoWindowDriver::isIdle(panel), 10000);
    DemoWindowDriver::send(panel, QStringLiteral("再回声"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
    QCOMPARE(answerer.asked(), 1);
    QCOMPARE(model.calls().at(3).messages.last().content, QStringLiteral("c3"));

    // Servers read anew are other programs: their tools ask again.
    page.setServers({testServer()});
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    QVERIFY(executor->sessionApprovedTools().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(DemoWindowDriver::isIdle(panel), 10000);
    DemoWindowDriver::send(panel, QStringLiteral("新的回声"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 10000);
    QCOMPARE(answerer.asked(), 2);
}

void TestMcpToolsPage::resourcesAndPromptsAreListedBesideTools()
{
    McpToolsPage page({testServer()}, ModelProvider());
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    auto* tabs = page.findChild<QTabWidget*>(QStringLiteral("mcpCatalogTabs"));
    QCOMPARE(tabs->count(), 3);
    auto* resources = page.findChild<QTableWidget*>(QStringLiteral("mcpResourceTable"));
    QCOMPARE(resources->rowCount(), QtAgentTestSupport::McpTestServer::resourcesJson().size());
    QCOMPARE(cell(resources, 0, 0), QStringLiteral("demo"));
    QCOMPARE(cell(resources, 0, 1), QStringLiteral("test://static/readme"));
    auto* prompts = page.findChild<QTableWidget*>(QStringLiteral("mcpPromptTable"));
    QCOMPARE(prompts->rowCount(), QtAgentTestSupport::McpTestServer::promptsJson().size());
    QCOMPARE(cell(prompts, 0, 1), QStringLiteral("greet"));
    QCOMPARE(cell(prompts, 0, 2), QStringLiteral("name*, style"));
}

void TestMcpToolsPage::attachedResourceGoesInAsContext()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::text(QStringLiteral("读过了")));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("再答")));
    McpToolsPage page({testServer()}, [&model]() -> ChatModel* { return &model; });
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    auto* resources = page.findChild<QTableWidget*>(QStringLiteral("mcpResourceTable"));
    resources->setCurrentCell(0, 1);
    page.findChild<QPushButton*>(QStringLiteral("mcpAttachResource"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(page.attachedResources(),
                              QStringList{QStringLiteral("test://static/readme")}, 10000);
    auto* panel = page.findChild<AgentChatPanel*>(QStringLiteral("mcpAgentPanel"));
    DemoWindowDriver::send(panel, QStringLiteral("它说什么？"));
    QTRY_COMPARE_WITH_TIMEOUT(model.callCount(), 1, 10000);
    const QString asked = model.calls().at(0).messages.last().content;
    QVERIFY2(asked.contains(QStringLiteral("test://static/readme")), qPrintable(asked));
    QVERIFY(asked.contains(QStringLiteral("hello world")));
    QVERIFY(asked.endsWith(QStringLiteral("它说什么？")));
    QTRY_VERIFY_WITH_TIMEOUT(DemoWindowDriver::isIdle(panel), 10000);
    // Only the next question carries it.
    QVERIFY(page.attachedResources().isEmpty());
    DemoWindowDriver::send(panel, QStringLiteral("再问"));
    QTRY_COMPARE_WITH_TIMEOUT(model.callCount(), 2, 10000);
    QCOMPARE(model.calls().at(1).messages.last().content, QStringLiteral("再问"));
}

void TestMcpToolsPage::promptIsFilledInAndSent()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::text(QStringLiteral("你好")));
    McpToolsPage page({testServer()}, [&model]() -> ChatModel* { return &model; });
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    page.findChild<QTableWidget*>(QStringLiteral("mcpPromptTable"))->setCurrentCell(0, 1);
    bool formShown = false;
    bool emptyRefused = false;
    QTimer::singleShot(0, &page, [&] {
        QTRY_VERIFY(QApplication::activeModalWidget());
        auto* form = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        formShown = form && form->objectName() == QStringLiteral("mcpPromptForm");
        if (!form)
            return;
        // The required name is missing: OK does not close the form.
        form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        emptyRefused = form->isVisible();
        form->findChild<QLineEdit*>(QStringLiteral("mcpPromptArgument_name"))
            ->setText(QStringLiteral("Ada"));
        form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    page.findChild<QPushButton*>(QStringLiteral("mcpUsePrompt"))->click();
    QVERIFY(formShown);
    QVERIFY(emptyRefused);
    QTRY_COMPARE_WITH_TIMEOUT(model.callCount(), 1, 10000);
    QCOMPARE(model.calls().at(0).messages.last().content,
             QStringLiteral("Greet Ada.\n\nHello, Ada!"));
}

void TestMcpToolsPage::elicitationOpensItsDialog()
{
    McpToolsPage page({testServer()}, ModelProvider());
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    McpClient* client = page.findChild<McpClient*>();
    QVERIFY(client);
    const QJsonObject schema{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("city"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                  {QStringLiteral("default"), QStringLiteral("Oslo")}}}}}};
    ToolInvocation* call = client->callTool(
        QStringLiteral("ask"), {{QStringLiteral("method"), QStringLiteral("elicitation/create")},
                                {QStringLiteral("params"),
                                 QJsonObject{{QStringLiteral("message"), QStringLiteral("Where?")},
                                             {QStringLiteral("requestedSchema"), schema}}}});
    QTRY_VERIFY_WITH_TIMEOUT(page.findChild<ElicitationDialog*>(), 10000);
    auto* dialog = page.findChild<ElicitationDialog*>();
    QVERIFY(dialog->isVisible());
    dialog->findChild<QPushButton*>(QStringLiteral("elicitationSubmit"))->click();
    QCOMPARE(QtAgentTestSupport::resultOf(call).content,
             QStringLiteral("{\"action\":\"accept\",\"content\":{\"city\":\"Oslo\"}}"));
    QTRY_VERIFY(!page.findChild<ElicitationDialog*>());
}

void TestMcpToolsPage::samplingOpensItsDialogAndWaitsForApproval()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::text(QStringLiteral("四")));
    McpToolsPage page({testServer()}, [&model]() -> ChatModel* { return &model; });
    showAndConnect(page);
    QVERIFY(waitSettled(page));
    McpClient* client = page.findChild<McpClient*>();
    QVERIFY(client);
    const QJsonObject message{
        {QStringLiteral("role"), QStringLiteral("user")},
        {QStringLiteral("content"), QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                {QStringLiteral("text"), QStringLiteral("2+2?")}}}};
    ToolInvocation* call = client->callTool(
        QStringLiteral("ask"),
        {{QStringLiteral("method"), QStringLiteral("sampling/createMessage")},
         {QStringLiteral("params"), QJsonObject{{QStringLiteral("messages"), QJsonArray{message}},
                                                {QStringLiteral("maxTokens"), 16}}}});
    QTRY_VERIFY_WITH_TIMEOUT(page.findChild<SamplingDialog*>(), 10000);
    QCOMPARE(model.callCount(), 0);
    page.findChild<SamplingDialog*>()
        ->findChild<QPushButton*>(QStringLiteral("samplingApprove"))
        ->click();
    QVERIFY(QtAgentTestSupport::resultOf(call).content.contains(QStringLiteral("四")));
    QCOMPARE(model.callCount(), 1);
}

void TestMcpToolsPage::httpServersTokensAreReadBeforeTheyConnect()
{
    QtAgentTestSupport::McpTestServer http{QtAgentTestSupport::McpTestScript()};
    QVERIFY(http.listen());
    HoldingKeychain keychain;
    QTemporaryDir directory;
    DemoMcpTokenStore tokens(&keychain, directory.filePath(QStringLiteral("tokens.json")));
    McpServerConfig server;
    server.name = QStringLiteral("remote");
    server.url = http.url();
    McpToolsPage page({}, ModelProvider());
    page.setTokenStore(&tokens);
    QCOMPARE(page.tokenStore(), &tokens);
    page.setServers({server, testServer()});
    showAndConnect(page);
    // Only the HTTP server has tokens to read; while they are read, no server is contacted.
    QCOMPARE(keychain.reads, QStringList{QStringLiteral("mcp-oauth ") + http.url().toString()});
    QVERIFY(!QTest::qWaitFor([&http] { return !http.httpRequests().isEmpty(); }, 300));
    QCOMPARE(page.connectingCount(), 2);

    keychain.held.at(0)->answerNotFound();
    QVERIFY(waitSettled(page));
    auto* servers = page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable"));
    QVERIFY2(cell(servers, 0, 2).startsWith(QStringLiteral("就绪")),
             qPrintable(cell(servers, 0, 2)));
    QVERIFY(cell(servers, 1, 2).startsWith(QStringLiteral("就绪")));
    QVERIFY(!http.httpRequests().isEmpty());
    qDeleteAll(keychain.held);
}

void TestMcpToolsPage::oauthServerOpensTheBrowserAndKeepsItsTokens()
{
    QtAgentTestSupport::McpTestServer http{QtAgentTestSupport::McpTestScript()};
    QVERIFY(http.listen());
    QtAgentTestSupport::OAuthTestServer oauth{QtAgentTestSupport::OAuthTestScript()};
    QVERIFY(oauth.listen(&http));
    FollowingBrowser browser;
    browser.follow = oauth.browser();
    for (const char* scheme : {"http", "https"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
    const auto restore = qScopeGuard([] {
        for (const char* scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    });

    QTemporaryDir directory;
    const QString tokenFile = directory.filePath(QStringLiteral("tokens.json"));
    DemoMcpTokenStore tokens(nullptr, tokenFile);
    McpServerConfig server;
    server.name = QStringLiteral("guarded");
    server.url = http.url();
    // A page with the server over store, connected as the user connects it: its server state.
    const auto connectedState = [&server](DemoMcpTokenStore* store) {
        McpToolsPage page({}, ModelProvider());
        page.setTokenStore(store);
        page.setServers({server});
        showAndConnect(page);
        if (!waitSettled(page))
            return QStringLiteral("not settled");
        return cell(page.findChild<QTableWidget*>(QStringLiteral("mcpServerTable")), 0, 2);
    };

    const QString first = connectedState(&tokens);
    QVERIFY2(first.startsWith(QStringLiteral("就绪")), qPrintable(first));
    QCOMPARE(browser.opened.size(), 1);
    QCOMPARE(browser.opened.first().path(), QStringLiteral("/authorize"));
    QCOMPARE(oauth.logins(), 1);
    QVERIFY(!tokens.tokens(http.url()).accessToken.isEmpty());
    QCOMPARE(QFile(tokenFile).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());

    // The next start finds the tokens and logs in no more.
    DemoMcpTokenStore again(nullptr, tokenFile);
    const QString second = connectedState(&again);
    QVERIFY2(second.startsWith(QStringLiteral("就绪")), qPrintable(second));
    QCOMPARE(browser.opened.size(), 1);
    QCOMPARE(oauth.logins(), 1);
}

QTEST_MAIN(TestMcpToolsPage)
#include "tst_mcptoolspage.moc"
