/*
 * Shows the configured MCP servers with their tools, resources and prompts beside a chat whose
 * agent can call those tools. setServers() creates one client per configuration, and m_servers and
 * m_clients run parallel by index from then on; nothing connects until connectServers(), which may
 * first wait for stored tokens before startClients() connects them. Client signals lead back to
 * refresh(), which rebuilds the tables from the clients and the registry instead of patching them.
 * A question goes through run(), which takes along the resources attached since the last one, and
 * a filled-in prompt is sent the same way.
 */
#include "McpToolsPage.h"

#include "DemoMcpTokenStore.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ElicitationDialog.h>
#include <QtAgent/McpClient.h>
#include <QtAgent/McpDesktopAuthorization.h>
#include <QtAgent/McpTool.h>
#include <QtAgent/SamplingDialog.h>
#include <QtAgent/ToolCallTraceView.h>
#include <QtAgent/ToolRegistry.h>

#include <QAbstractItemView>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

using namespace HalvernQtLib::QtAgent;

namespace {

// Only marked for translation here, since a namespace-level constant is set before a translator
// can be installed. The constructor's tr(emptyHint) looks it up, which works because the context
// named here is the page's class.
const char* const emptyHint = QT_TRANSLATE_NOOP(
    "McpToolsPage",
    "尚未配置 MCP 服务器。\n\n"
    "在 corvane.local.json 中加入 \"mcpServers\"：键是服务器名称，值是要启动的程序（stdio）"
    "或服务地址（Streamable HTTP），然后重新启动演示程序：\n\n"
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"files\": { \"command\": \"npx\",\n"
    "               \"args\": [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/tmp\"] },\n"
    "    \"tracker\": { \"url\": \"http://127.0.0.1:8931/mcp\",\n"
    "                 \"headers\": { \"Authorization\": \"Bearer ...\" }, \"trusted\": true }\n"
    "  }\n"
    "}\n\n"
    "程序直接启动，不经过命令行解释器；它只能看到 \"env\" 中列出的变量以及 PATH 和 HOME。"
    "未标记 \"trusted\" 的服务器，其每个工具在执行前都需要确认。");

// Starts without rows; refresh() sets the count and setRow() fills the cells. The last column
// stretches by default, and callers that want another division change the header's modes
// afterwards.
QTableWidget* createTable(const QStringList& headers, const QString& objectName, QWidget* parent)
{
    auto* table = new QTableWidget(0, headers.size(), parent);
    table->setObjectName(objectName);
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    table->setAlternatingRowColors(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Rows grow to their wrapped text, so a long command line or description shows in full.
    table->setWordWrap(true);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return table;
}

// Shares the server table's width out as the window changes: the command line gets what the
// name, state and file columns leave, and those keep a share of their own, so on a narrow
// window the command line is not squeezed to a sliver beside two equal stretching columns.
class ServerColumnShares : public QObject
{
public:
    // The table is the parent, so the object needs no other owner and goes with it. Stretching of
    // the last column, which createTable() turned on, has to go off again, or the file column
    // would compete with column 1 for the free width.
    explicit ServerColumnShares(QTableWidget* table)
        : QObject(table)
        , m_table(table)
        , m_viewport(table->viewport())
    {
        QHeaderView* header = table->horizontalHeader();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::Interactive);
        header->setSectionResizeMode(1, QHeaderView::Stretch);
        table->viewport()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only the viewport's own resize: the table is not asked anything while it is being
        // torn down and its viewport still sends events.
        if (watched == m_viewport && event->type() == QEvent::Resize)
            share(m_viewport->width());
        // False lets the viewport handle its resize as usual; the filter only watches.
        return false;
    }

private:
    // Each share is held between a least and a most width, and column 1 stretches over the rest.
    // At 1000 pixels the columns get 160, 220 and 120, leaving 500 for the command line; at 2000
    // the upper limits 180, 260 and 200 apply and leave 1360; at 300 the name and file columns are
    // raised to 56 and 48 and the state gets 66, leaving 130.
    void share(int width)
    {
        const auto part = [width](double share, int least, int most) {
            return qBound(least, static_cast<int>(width * share), most);
        };
        m_table->setColumnWidth(0, part(0.16, 56, 180));
        m_table->setColumnWidth(2, part(0.22, 64, 260));
        m_table->setColumnWidth(3, part(0.12, 48, 200));
    }

    QTableWidget* m_table;
    QWidget* m_viewport;
};

// Tool tips take text that looks like markup as rich text; a server's text is escaped so it
// shows as written, never as markup or links.
QString plainToolTip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    // The pre-wrap style keeps the line breaks, which rich text would otherwise fold into spaces;
    // the several lines of endpointDetails() depend on it.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(text.toHtmlEscaped());
}

// The row must already exist, so callers set the row count first. setItem() takes ownership and
// deletes the item it replaces, so refilling a row on each refresh leaks nothing.
void setRow(QTableWidget* table, int row, const QStringList& cells)
{
    for (int column = 0; column < cells.size(); ++column) {
        auto* item = new QTableWidgetItem(cells.at(column));
        // The tool tip repeats the whole cell for columns too narrow to show it.
        item->setToolTip(plainToolTip(cells.at(column)));
        table->setItem(row, column, item);
    }
}

// Reads back what setRow() wrote; a cell without an item gives an empty string.
QString cell(const QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}

// Quoted where a word would otherwise be read as several or as none.
QString commandWord(const QString& word)
{
    // The empty check is needed because none_of is true for an empty range, and an empty argument
    // would then vanish from the line instead of showing as "".
    const bool plain = !word.isEmpty() && std::none_of(word.begin(), word.end(), [](QChar c) {
        return c.isSpace() || c == QLatin1Char('"') || c == QLatin1Char('\'') ||
               c == QLatin1Char('\\');
    });
    if (plain)
        return word;
    QString quoted = word;
    // Backslashes are doubled before quotes are escaped. In the other order the backslash added
    // for a quote would itself be doubled: say "hi" must become "say \"hi\"", with one backslash
    // before each inner quote.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// What runs, in full: the program with every argument, or the URL without a password or query
// values it may carry. Header values and variable values stay hidden; they often hold keys.
QString endpointText(const McpServerConfig& server)
{
    // An empty command is what marks a server as reached by URL; connectServers() makes the same
    // distinction.
    if (server.command.isEmpty())
        return redactMcpSecrets(server, server.url.toString(QUrl::RemovePassword));
    QStringList words{commandWord(server.command)};
    for (const QString& argument : server.arguments)
        words << commandWord(argument);
    return words.join(QLatin1Char(' '));
}

// The command line, and where the program runs and which variables it is given.
QString endpointDetails(const McpServerConfig& server)
{
    // Used as the tool tip of the command cell. The first line equals the cell's text; the
    // directory and variable lines appear only when configured, and of the variables only the
    // names are listed.
    QStringList lines{endpointText(server)};
    if (!server.workingDirectory.isEmpty())
        lines << McpToolsPage::tr("工作目录：%1").arg(server.workingDirectory);
    if (!server.environment.isEmpty())
        lines << McpToolsPage::tr("环境变量：%1")
                     .arg(server.environment.keys().join(QStringLiteral(", ")));
    return lines.join(QLatin1Char('\n'));
}

// The order of the tests matters: a ready client may carry an error text too, so readiness is
// asked first and only a client that is not ready counts as failed. One with neither is taken to
// be connecting, which is why refresh() calls this only after the first connect click.
QString stateText(const McpClient* client)
{
    if (!client)
        return QString();
    if (client->isReady()) {
        const QString ready =
            McpToolsPage::tr("就绪（协议 %1，%2 个工具）")
                .arg(client->protocolVersion(), QString::number(client->tools().size()));
        // While ready the error text says what a list of the server left out.
        if (client->errorString().isEmpty())
            return ready;
        return ready + QLatin1Char('\n') + client->errorString();
    }
    if (!client->errorString().isEmpty())
        return McpToolsPage::tr("失败：%1").arg(client->errorString());
    return McpToolsPage::tr("连接中…");
}

} // namespace

// The page keeps the model provider, not a model, and asks it again whenever clients are started
// or a question is run, so a model chosen later takes effect without rebuilding the page.
McpToolsPage::McpToolsPage(const QVector<McpServerConfig>& servers, ModelProvider modelProvider,
                           QWidget* parent)
    : ChatPage(parent)
    , m_modelProvider(std::move(modelProvider))
{
    setObjectName(QStringLiteral("mcpToolsPage"));
    // The clients' tools are registered here by setServers(), and the executor and the tool table
    // both read this one registry, so the table lists what the agent is offered.
    m_registry = new ToolRegistry(this);
    m_executor = new AgentExecutor(this);
    m_executor->setObjectName(QStringLiteral("mcpAgentExecutor"));
    m_executor->setToolRegistry(m_registry);
    m_executor->setSystemPrompt(QStringLiteral(
        "你是一个可以使用 MCP 工具的助手。需要外部信息或操作时，调用合适的工具完成用户的请求，"
        "并用中文简要说明结果。"));

    auto* layout = createPageFrame<QVBoxLayout>(this, 10);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tr("MCP 工具"), this);
    title->setObjectName(QStringLiteral("mcpPageTitle"));
    m_reconnect = new QPushButton(tr("连接服务器"), this);
    m_reconnect->setObjectName(QStringLiteral("mcpReconnect"));
    header->addWidget(title, 1);
    header->addWidget(m_reconnect, 0);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    m_serverArea = new QStackedWidget(splitter);
    auto* hint = new QLabel(tr(emptyHint), m_serverArea);
    hint->setObjectName(QStringLiteral("mcpEmptyHint"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* tables = new QSplitter(Qt::Vertical, m_serverArea);
    m_catalogTabs = new QTabWidget(tables);
    m_catalogTabs->setObjectName(QStringLiteral("mcpCatalogTabs"));
    m_catalogTabs->tabBar()->setAccessibleName(tr("目录"));
    m_serverTable = createTable({tr("服务器"), tr("启动方式"), tr("状态"), tr("配置文件")},
                                QStringLiteral("mcpServerTable"), tables);
    m_serverTable->setAccessibleName(tr("MCP 服务器"));
    // The command line gets the room and wraps; the name, state and file columns keep a share
    // of the width, their tool tips the whole text.
    new ServerColumnShares(m_serverTable);
    m_toolTable = createTable({tr("工具"), tr("权限"), tr("说明")}, QStringLiteral("mcpToolTable"),
                              m_catalogTabs);
    m_toolTable->setAccessibleName(tr("工具"));
    // A tool name is one word the model calls: never cut, never broken.
    m_toolTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_toolTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);

    auto* resourcePane = new QWidget(m_catalogTabs);
    auto* resourceLayout = new QVBoxLayout(resourcePane);
    resourceLayout->setContentsMargins(0, 0, 0, 0);
    // The column order is relied on elsewhere: attachResource() reads the server from column 0 and
    // the URI from column 1, and refresh() fills the rows in this order.
    m_resourceTable = createTable({tr("服务器"), QStringLiteral("URI"), tr("名称"), tr("说明")},
                                  QStringLiteral("mcpResourceTable"), resourcePane);
    auto* attach = new QPushButton(tr("附加到下一个问题"), resourcePane);
    attach->setObjectName(QStringLiteral("mcpAttachResource"));
    m_attachmentLabel = new QLabel(resourcePane);
    m_attachmentLabel->setObjectName(QStringLiteral("mcpAttachments"));
    // The label shows URIs and error messages that come from a server, so they must not be read as
    // markup.
    m_attachmentLabel->setTextFormat(Qt::PlainText);
    m_attachmentLabel->setWordWrap(true);
    m_resourceTable->setAccessibleName(tr("资源"));
    resourceLayout->addWidget(m_resourceTable, 1);
    auto* attachRow = new QHBoxLayout;
    attachRow->addWidget(attach, 0);
    attachRow->addWidget(m_attachmentLabel, 1);
    resourceLayout->addLayout(attachRow);

    auto* promptPane = new QWidget(m_catalogTabs);
    auto* promptLayout = new QVBoxLayout(promptPane);
    promptLayout->setContentsMargins(0, 0, 0, 0);
    // usePrompt() takes the server from column 0 and the prompt's name from column 1, so these two
    // columns must keep their places.
    m_promptTable = createTable({tr("服务器"), tr("提示词"), tr("参数"), tr("说明")},
                                QStringLiteral("mcpPromptTable"), promptPane);
    auto* usePrompt = new QPushButton(tr("填写并发送"), promptPane);
    usePrompt->setObjectName(QStringLiteral("mcpUsePrompt"));
    m_promptTable->setAccessibleName(tr("提示词"));
    promptLayout->addWidget(m_promptTable, 1);
    promptLayout->addWidget(usePrompt, 0, Qt::AlignLeft);

    m_catalogTabs->addTab(m_toolTable, tr("工具"));
    m_catalogTabs->addTab(resourcePane, tr("资源"));
    m_catalogTabs->addTab(promptPane, tr("提示词"));
    // addWidget() moves a widget that is already in the splitter to the end. These two calls
    // therefore put the server table above the tabs, although the tabs were created first.
    tables->addWidget(m_serverTable);
    tables->addWidget(m_catalogTabs);
    // The order gives the stack its indexes: 0 is the hint, 1 the tables. setServers() switches by
    // these numbers.
    m_serverArea->addWidget(hint);
    m_serverArea->addWidget(tables);

    auto* panel = new AgentChatPanel(splitter);
    panel->setObjectName(QStringLiteral("mcpAgentPanel"));
    setChatPanel(panel);
    panel->appendSystemMessage(
        tr("智能体可以使用左侧列出的 MCP 工具；需要确认的调用会先弹出审批对话框。"));
    splitter->addWidget(m_serverArea);
    splitter->addWidget(panel);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    m_progress = new QLabel(this);
    m_progress->setObjectName(QStringLiteral("mcpProgress"));
    // The message is the server's text: shown as it is, never as markup.
    m_progress->setTextFormat(Qt::PlainText);
    m_traceView = new ToolCallTraceView(this);
    m_traceView->setObjectName(QStringLiteral("mcpToolTrace"));
    m_traceView->setMinimumHeight(170);

    layout->addLayout(header, 0);
    layout->addWidget(splitter, 1);
    layout->addWidget(m_progress, 0);
    layout->addWidget(m_traceView, 0);

    connect(m_reconnect, &QPushButton::clicked, this, &McpToolsPage::connectServers);
    connect(attach, &QPushButton::clicked, this, &McpToolsPage::attachResource);
    connect(usePrompt, &QPushButton::clicked, this, &McpToolsPage::usePrompt);
    connect(panel, &AgentChatPanel::sendRequested, this, &McpToolsPage::run);
    connect(m_executor, &AgentExecutor::assistantDelta, panel,
            &AgentChatPanel::appendAssistantDelta);
    // The executor keeps the services' answers to itself, so a turn reports no usage.
    connect(m_executor, &AgentExecutor::assistantFinished, this, [this] {
        m_progress->clear();
        finishAnswer();
    });
    connect(m_executor, &AgentExecutor::failed, this, [this](const QString& error) {
        m_progress->clear();
        failAnswer(error);
    });
    connect(m_executor, &AgentExecutor::traceAdded, this, [this](const ToolCallTrace& trace) {
        m_progress->clear();
        m_traceView->addTrace(trace);
    });
    connect(m_executor, &AgentExecutor::toolProgress, this,
            [this](const QString&, double progress, double total, const QString& message) {
                // With a known total of 10 this reads "3/10"; without one (0 or less) only the
                // progress itself, "3".
                const QString amount = total > 0 ? QStringLiteral("%1/%2").arg(progress).arg(total)
                                                 : QString::number(progress);
                // Amount and message are filled in together, so a "%1" in the server's message
                // stays as written.
                m_progress->setText(tr("工具进度：%1 %2").arg(amount, message));
            });
    connect(m_executor, &AgentExecutor::approvalRequired, this,
            [this](const ApprovalRequest& request) {
                // "本次会话始终允许" lasts until the servers are replaced.
                ApprovalDialog::answer(m_executor, request, this);
            });

    // Comes last because setServers() and the refresh() it ends with touch the button, the stack
    // and all the tables created above.
    setServers(servers);
}

McpToolsPage::~McpToolsPage()
{
    // The turn first: its running call must not outlive the clients it goes through.
    cancelRun();
    // Deleted here instead of being left to the child cleanup of QObject, so they go while the
    // page's own members still exist. A client already gone leaves a null QPointer, and deleting
    // null does nothing.
    for (const QPointer<McpClient>& client : m_clients)
        delete client.data();
}

void McpToolsPage::cancelRun()
{
    m_progress->clear();
    m_executor->cancel();
}

// Replaces the whole set: the running turn is stopped before the clients it may be using are
// deleted, then one new client is made per configuration, in the same order. That order must be
// kept, since refresh() and clientNamed() find a server's client by its index. The new clients are
// only created and wired up here; connecting waits for the button.
void McpToolsPage::setServers(const QVector<McpServerConfig>& servers, const QString& file)
{
    m_executor->cancel();
    // A tool allowed for the session was one of the old servers'; a new one of that name asks.
    m_executor->clearSessionApprovals();
    for (const QPointer<McpClient>& client : m_clients)
        delete client.data();
    m_clients.clear();
    m_servers = servers;
    m_serversFile = file;
    // New command lines: nothing runs before the user has seen them and clicked.
    m_started = false;
    m_reconnect->setText(tr("连接服务器"));
    for (const McpServerConfig& server : m_servers) {
        auto* client = new McpClient(server, this);
        // A server behind OAuth opens its login in the desktop's browser; the tokens it gives
        // are kept in the keychain (or the owner-only token file) for the next start.
        if (m_tokenStore)
            client->setTokenStore(m_tokenStore);
        installDesktopAuthorization(client);
        m_clients.append(client);
        // Prefixed with the server's name, so two servers' tools of the same name both appear.
        registerMcpTools(client, m_registry, server.name + QLatin1Char('_'));
        // Every change in a client leads to the same full refresh, so it does not matter which
        // signal comes first or whether several arrive for one change.
        connect(client, &McpClient::ready, this, &McpToolsPage::refresh);
        connect(client, &McpClient::failed, this, &McpToolsPage::refresh);
        connect(client, &McpClient::toolsChanged, this, &McpToolsPage::refresh);
        connect(client, &McpClient::disconnected, this, &McpToolsPage::refresh);
        connect(client, &McpClient::resourcesChanged, this, &McpToolsPage::refresh);
        connect(client, &McpClient::promptsChanged, this, &McpToolsPage::refresh);
        // Connected before the first connect, so the client offers elicitation.
        connect(client, &McpClient::elicitationRequested, this, [this](McpElicitation* request) {
            auto* dialog = new ElicitationDialog(request, this);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            // open() returns at once, so the client's signal handler is not held up while the user
            // fills in the form. The dialog then deletes itself when closed, hence no pointer is
            // kept.
            dialog->open();
        });
        connect(client, &McpClient::samplingRequested, this, [this](McpSamplingRequest* request) {
            auto* dialog = new SamplingDialog(request, this);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->open();
        });
    }
    m_attachments.clear();
    m_serverArea->setCurrentIndex(m_servers.isEmpty() ? 0 : 1);
    m_reconnect->setEnabled(!m_servers.isEmpty());
    refresh();
}

// Counts the clients that are neither ready nor failed, the same case stateText() shows as
// connecting. Clients that were never started look just like that, so before the first click the
// answer is 0 without asking them.
int McpToolsPage::connectingCount() const
{
    if (!m_started)
        return 0;
    int connecting = 0;
    for (const QPointer<McpClient>& client : m_clients) {
        if (client && !client->isReady() && client->errorString().isEmpty())
            ++connecting;
    }
    return connecting;
}

void McpToolsPage::setTokenStore(DemoMcpTokenStore* store)
{
    // Cuts every connection from the former store to this page, so a load it finishes later cannot
    // start the clients.
    if (m_tokenStore)
        disconnect(m_tokenStore, nullptr, this, nullptr);
    m_tokenStore = store;
    m_waitingForTokens = false;
    if (store) {
        connect(store, &DemoMcpTokenStore::loaded, this, [this] {
            // Only a load that connectServers() is waiting for starts the clients. The flag is
            // cleared first, so one click leads to one start even if the store reports again.
            if (!m_waitingForTokens)
                return;
            m_waitingForTokens = false;
            startClients();
        });
    }
}

DemoMcpTokenStore* McpToolsPage::tokenStore() const
{
    return m_tokenStore;
}

// Serves both the first connect and a reconnect. With programs only, the clients start at once; as
// soon as one server has a URL and there is a token store, all of them, programs included, wait
// for the store's loaded signal.
void McpToolsPage::connectServers()
{
    // From here on refresh() shows each client's own state in place of "未启动".
    m_started = true;
    m_reconnect->setText(tr("重新连接"));
    // The tokens of the HTTP servers are read first, so no server logs in again for nothing.
    QList<QUrl> resources;
    for (const McpServerConfig& server : m_servers) {
        if (server.command.isEmpty())
            resources.append(server.url);
    }
    if (m_tokenStore && !resources.isEmpty()) {
        // Set before load(), so the handler would also accept a loaded signal emitted from inside
        // that call.
        m_waitingForTokens = true;
        m_tokenStore->load(resources);
        // Brings the state column up to date while the tokens are being read, since no client
        // signal has to arrive in that time.
        refresh();
        return;
    }
    startClients();
}

// Reached directly from connectServers() or once the tokens are loaded. One model is fetched for
// all clients and is null without a provider.
void McpToolsPage::startClients()
{
    ChatModel* model = m_modelProvider ? m_modelProvider() : nullptr;
    for (const QPointer<McpClient>& client : m_clients) {
        if (!client)
            continue;
        // Disconnecting first makes a reconnect start afresh for a client that is still connected.
        client->disconnectFromServer();
        // A server may ask the window's model, after the user allowed each request.
        client->setSamplingModel(model);
        client->connectToServer();
    }
    refresh();
}

// Rebuilds all four tables from the current state, so it can be called at any time and as often as
// needed. Existing rows are reused and overwritten; setRowCount() removes those that are too many.
void McpToolsPage::refresh()
{
    m_serverTable->setRowCount(m_servers.size());
    for (int row = 0; row < m_servers.size(); ++row) {
        const McpServerConfig& server = m_servers.at(row);
        // value() gives a null pointer for an index out of range, and stateText() turns that into
        // an empty cell.
        const McpClient* client = m_clients.value(row).data();
        setRow(m_serverTable, row,
               {server.name, endpointText(server), m_started ? stateText(client) : tr("未启动"),
                m_serversFile});
        // Has to follow setRow(), which has just set the tool tip to the plain cell text.
        m_serverTable->item(row, 1)->setToolTip(plainToolTip(endpointDetails(server)));
    }
    QVector<ToolSpec> offered = m_registry->toolSpecs();
    // Sorted by the prefixed name, so the table does not depend on the order in which servers
    // answered: "files_read" comes before "tracker_find".
    std::sort(offered.begin(), offered.end(),
              [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
    m_toolTable->setRowCount(offered.size());
    for (int row = 0; row < offered.size(); ++row) {
        const AgentTool* tool = m_registry->tool(offered.at(row).name);
        // The permission cell stays empty when the registry no longer has a tool of that name.
        setRow(m_toolTable, row,
               {offered.at(row).name, tool ? permissionName(tool->permission()) : QString(),
                offered.at(row).description});
    }
    QVector<QStringList> resourceRows;
    QVector<QStringList> promptRows;
    // Goes by index because the server's name is found at the same place in m_servers. The rows
    // are gathered first, so each table's final row count is known before it is filled.
    for (int index = 0; index < m_clients.size(); ++index) {
        const McpClient* client = m_clients.at(index).data();
        if (!client)
            continue;
        const QString server = m_servers.value(index).name;
        for (const McpResourceInfo& resource : client->resources())
            resourceRows.append(
                {server, resource.uri.toString(), resource.name, resource.description});
        for (const McpPromptInfo& prompt : client->prompts()) {
            QStringList arguments;
            // A star marks a required argument, so a required path and an optional depth read
            // "path*, depth".
            for (const McpPromptArgument& argument : prompt.arguments)
                arguments << (argument.required ? argument.name + QLatin1Char('*') : argument.name);
            promptRows.append(
                {server, prompt.name, arguments.join(QStringLiteral(", ")), prompt.description});
        }
    }
    m_resourceTable->setRowCount(resourceRows.size());
    for (int row = 0; row < resourceRows.size(); ++row)
        setRow(m_resourceTable, row, resourceRows.at(row));
    m_promptTable->setRowCount(promptRows.size());
    for (int row = 0; row < promptRows.size(); ++row)
        setRow(m_promptTable, row, promptRows.at(row));
    // Sent last, when the tables already show the new state, so a receiver that looks at the page
    // finds it up to date.
    emit serversChanged();
}

// In the order the reads finished. A resource attached twice is listed twice, as it is also sent
// twice.
QStringList McpToolsPage::attachedResources() const
{
    QStringList uris;
    for (const Attachment& attachment : m_attachments)
        uris << attachment.uri;
    return uris;
}

// With two servers of the same name the first one is returned. The result is null for an unknown
// name and for a client that has been deleted, so callers check it.
McpClient* McpToolsPage::clientNamed(const QString& server) const
{
    for (int index = 0; index < m_servers.size(); ++index) {
        if (m_servers.at(index).name == server)
            return m_clients.value(index).data();
    }
    return nullptr;
}

// Reads the selected resource in the background and keeps its text for the next question; run()
// uses it up. Without a selected row, or when the server's client is gone, nothing happens.
void McpToolsPage::attachResource()
{
    const int row = m_resourceTable->currentRow();
    if (row < 0)
        return;
    McpClient* client = clientNamed(cell(m_resourceTable, row, 0));
    if (!client)
        return;
    const QUrl uri(cell(m_resourceTable, row, 1));
    McpResourceJob* read = client->readResource(uri, this);
    m_attachmentLabel->setText(tr("正在读取 %1…").arg(uri.toString()));
    connect(read, &McpResourceJob::finished, this, [this, read, uri] {
        QStringList texts;
        for (const McpResourceContent& content : read->contents()) {
            // A model reads text; other contents are named by their type.
            texts << (content.text.isNull()
                          ? QStringLiteral("[%1]").arg(content.mimeType.isEmpty()
                                                           ? QStringLiteral("binary")
                                                           : content.mimeType)
                          : content.text);
        }
        m_attachments.append({uri.toString(), texts.join(QLatin1Char('\n'))});
        // The label is rebuilt from the whole list, so earlier attachments that are still waiting
        // stay named.
        m_attachmentLabel->setText(
            tr("下一个问题附带：%1").arg(attachedResources().join(QStringLiteral(", "))));
    });
    connect(read, &McpResourceJob::failed, this, [this](const QString& error) {
        m_attachmentLabel->setText(tr("读取失败：%1").arg(error));
    });
    // deleteLater() waits for the event loop, so the job is still valid for the other handlers of
    // the signals it is emitting.
    connect(read, &McpResourceJob::ended, read, &QObject::deleteLater);
}

// Works in two steps: a modal form collects the arguments, then the server expands the prompt and
// its messages are sent as a question through run().
void McpToolsPage::usePrompt()
{
    const int row = m_promptTable->currentRow();
    if (row < 0)
        return;
    McpClient* client = clientNamed(cell(m_promptTable, row, 0));
    if (!client)
        return;
    const QString name = cell(m_promptTable, row, 1);
    McpPromptInfo prompt;
    // The table holds only the names of the arguments, so the full description is looked up again
    // at the client. If the prompt is no longer listed, the form simply has no fields.
    for (const McpPromptInfo& listed : client->prompts()) {
        if (listed.name == name)
            prompt = listed;
    }
    // A form of the prompt's arguments; required ones must be filled.
    QDialog form(this);
    form.setObjectName(QStringLiteral("mcpPromptForm"));
    form.setWindowTitle(tr("提示词：%1").arg(name));
    auto* layout = new QFormLayout(&form);
    QVector<QPair<McpPromptArgument, QLineEdit*>> fields;
    for (const McpPromptArgument& argument : prompt.arguments) {
        auto* line = new QLineEdit(&form);
        line->setObjectName(QStringLiteral("mcpPromptArgument_%1").arg(argument.name));
        line->setAccessibleName(argument.name);
        line->setToolTip(plainToolTip(argument.description));
        auto* label = new QLabel(
            argument.required ? argument.name + QStringLiteral(" *") : argument.name, &form);
        label->setTextFormat(Qt::PlainText);
        layout->addRow(label, line);
        fields.append({argument, line});
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &form);
    layout->addRow(buttons);
    // Only an empty required field counts as missing; a single space is accepted. The lambda
    // refers to fields, which is fine because the form runs and closes inside this function.
    const auto filled = [&fields] {
        for (const auto& field : fields) {
            if (field.first.required && field.second->text().isEmpty())
                return false;
        }
        return true;
    };
    // OK is connected to this check instead of directly to accept(), so the form stays open until
    // every required field has text.
    connect(buttons, &QDialogButtonBox::accepted, &form, [&form, filled] {
        if (filled())
            form.accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, &form, &QDialog::reject);
    if (form.exec() != QDialog::Accepted)
        return;
    QJsonObject arguments;
    for (const auto& field : fields) {
        // An optional argument left blank is omitted, so the server sees it as not given instead
        // of as an empty string.
        if (!field.second->text().isEmpty())
            arguments.insert(field.first.name, field.second->text());
    }
    McpPromptJob* job = client->getPrompt(name, arguments, this);
    connect(job, &McpPromptJob::finished, this, [this, job] {
        // Only the messages' content is used, not who each one is attributed to; several are
        // joined with a blank line between them into one question.
        QStringList texts;
        for (const ChatMessage& message : job->messages())
            texts << message.content;
        run(texts.join(QStringLiteral("\n\n")));
    });
    // There is no turn in the chat yet when fetching the prompt fails, so the error goes to the
    // progress line.
    connect(job, &McpPromptJob::failed, this,
            [this](const QString& error) { m_progress->setText(error); });
    connect(job, &McpPromptJob::ended, job, &QObject::deleteLater);
}

// Starts one turn, for typed questions and filled-in prompts alike. The traces and progress of the
// previous turn are cleared first. beginAnswer() gets the bare question, while the executor gets
// the version with the attachments in front.
void McpToolsPage::run(const QString& text)
{
    m_traceView->clearTraces();
    m_progress->clear();
    beginAnswer(text);
    // Asked anew for each turn, so a changed profile applies from the next question; without a
    // provider the model is null.
    m_executor->setModel(m_modelProvider ? m_modelProvider() : nullptr);
    if (m_attachments.isEmpty()) {
        m_executor->run(text);
        return;
    }
    // The attached resources go in once, as context ahead of the question.
    QStringList context;
    for (const Attachment& attachment : std::as_const(m_attachments))
        context << QStringLiteral("资源 %1：\n%2").arg(attachment.uri, attachment.text);
    // Cleared before the run, along with the label, so the following question goes out without
    // them.
    m_attachments.clear();
    m_attachmentLabel->clear();
    // For one attachment "notes.txt" with the text "abc" and the question "why?", the model reads
    // the introduction, then "资源 notes.txt：" with "abc" on the next line, and after a blank line
    // "问题：why?". Both parts are filled in at once, so a "%2" inside a resource's text is not
    // replaced by the question.
    m_executor->run(QStringLiteral("以下是附加的资源内容。\n\n%1\n\n问题：%2")
                        .arg(context.join(QStringLiteral("\n\n")), text));
}
