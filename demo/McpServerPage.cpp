/*
 * Puts the demo's device tools behind an MCP server that runs only between a click on start and a
 * click on stop, or the page's end. The tool registry is built once with the page and handed to
 * each new server, so a restart serves the same tools. Whether m_server is null is the page's
 * whole running state: port(), the snippet and the early returns of start() and stop() go by it.
 * Requests reach the page through two paths, the approval handler before a tool runs and
 * toolCalled, which adds a row to the call table.
 */
#include "McpServerPage.h"

#include "DemoDevices.h"
#include "DemoPages.h"

#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/McpServer.h>
#include <QtAgent/ToolRegistry.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

using HalvernQtLib::QtAgent::ApprovalDialog;
using HalvernQtLib::QtAgent::ApprovalRequest;
using HalvernQtLib::QtAgent::McpServer;
using HalvernQtLib::QtAgent::ToolRegistry;
using HalvernQtLib::QtAgent::ToolResult;
using HalvernQtLib::QtAgent::toolResultText;

McpServerPage::McpServerPage(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("mcpServerPage"));
    m_registry = new ToolRegistry(this);
    registerDeviceTools(m_registry, demoDevices());

    auto* layout = createPageFrame<QVBoxLayout>(this);
    auto* intro = new QLabel(tr("把本程序的设备工具通过 MCP 提供给其他智能体（编程助手、"
                                "桌面 AI 客户端等）。只监听本机地址；写入类工具在运行前"
                                "会弹出审批对话框。"),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(tr("端口"), this));
    m_port = new QSpinBox(this);
    m_port->setObjectName(QStringLiteral("mcpServerPort"));
    m_port->setAccessibleName(tr("端口"));
    m_port->setAccessibleDescription(tr("监听的本机端口，0 表示自动选择"));
    m_port->setRange(0, 65535);
    // The special text replaces the spin box's minimum, so 0 reads as "自动" while value() still
    // returns 0.
    m_port->setSpecialValueText(tr("自动"));
    m_port->setValue(0);
    controls->addWidget(m_port);
    m_start = new QPushButton(tr("启动"), this);
    m_start->setObjectName(QStringLiteral("mcpServerStart"));
    m_stop = new QPushButton(tr("停止"), this);
    m_stop->setObjectName(QStringLiteral("mcpServerStop"));
    m_stop->setEnabled(false);
    controls->addWidget(m_start);
    controls->addWidget(m_stop);
    m_status = new QLabel(tr("未启动"), this);
    m_status->setObjectName(QStringLiteral("mcpServerStatus"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    controls->addWidget(m_status, 1);
    layout->addLayout(controls);

    layout->addWidget(new QLabel(tr("客户端配置"), this));
    m_snippet = new QPlainTextEdit(this);
    m_snippet->setObjectName(QStringLiteral("mcpServerSnippet"));
    m_snippet->setAccessibleName(tr("客户端配置"));
    m_snippet->setAccessibleDescription(tr("复制到其他智能体的 MCP 配置中"));
    m_snippet->setReadOnly(true);
    layout->addWidget(m_snippet, 1);

    layout->addWidget(new QLabel(tr("调用记录"), this));
    m_calls = new QTableWidget(0, 4, this);
    m_calls->setObjectName(QStringLiteral("mcpServerCalls"));
    m_calls->setAccessibleName(tr("调用记录"));
    m_calls->setHorizontalHeaderLabels({tr("时间"), tr("客户端"), tr("工具"), tr("结果")});
    m_calls->horizontalHeader()->setStretchLastSection(true);
    m_calls->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(m_calls, 1);

    connect(m_start, &QPushButton::clicked, this, &McpServerPage::start);
    connect(m_stop, &QPushButton::clicked, this, &McpServerPage::stop);
    // With no server yet, this fills the snippet with the placeholder URL.
    showSnippet();
}

McpServerPage::~McpServerPage()
{
    // The labels and buttons stop() touches are child widgets, which are destroyed only after this
    // body, so they are still valid here.
    stop();
}

quint16 McpServerPage::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

// The server stays in a local variable until listen() succeeds. A failure therefore leaves
// m_server null and the buttons as they were, and the user can pick another port and click again.
void McpServerPage::start()
{
    if (m_server)
        return;
    auto* server = new McpServer(this);
    server->setServerInfo(QStringLiteral("corvane-demo"), QCoreApplication::applicationVersion());
    server->setToolRegistry(m_registry);
    const QPointer<McpServerPage> self(this);
    server->setApprovalHandler(
        [self](const ApprovalRequest& request, std::function<void(bool)> decide) {
            // Asked from the event loop, not from inside the request being read.
            QTimer::singleShot(0, self, [self, request, decide] {
                decide(self && ApprovalDialog::askApproval(request, self));
            });
        });
    // Connected before listen(), so the first call a client makes is already recorded.
    connect(server, &McpServer::toolCalled, this, &McpServerPage::addCall);
    // The spin box's range of 0 to 65535 makes the cast to quint16 lossless.
    if (!server->listen(QHostAddress::LocalHost, quint16(m_port->value()))) {
        m_status->setText(tr("启动失败：%1").arg(server->errorString()));
        delete server;
        return;
    }
    m_server = server;
    // The port is read back from the server, not from the spin box: with 0 chosen, the box still
    // holds 0 while the server knows the port it got.
    m_status->setText(tr("正在监听 http://127.0.0.1:%1/mcp").arg(server->serverPort()));
    m_start->setEnabled(false);
    m_stop->setEnabled(true);
    m_port->setEnabled(false);
    showSnippet();
}

void McpServerPage::stop()
{
    if (!m_server)
        return;
    m_server->close();
    // Deleting the server clears the QPointer, so port() returns 0 and the showSnippet() below
    // falls back to the placeholder. Refreshing the snippet before this would still show the old
    // URL.
    delete m_server.data();
    m_status->setText(tr("已停止"));
    m_start->setEnabled(true);
    m_stop->setEnabled(false);
    m_port->setEnabled(true);
    showSnippet();
}

void McpServerPage::showSnippet()
{
    const QString program = QCoreApplication::applicationFilePath();
    const QString url = m_server
                            ? QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_server->serverPort())
                            : tr("http://127.0.0.1:<端口>/mcp");
    // The two-argument arg() fills both places in one pass, so a "%2" inside the program's path is
    // left as it is.
    m_snippet->setPlainText(
        tr("// stdio：由客户端启动本程序（不打开窗口，写入类工具会被拒绝）\n"
           "{ \"mcpServers\": { \"corvane\": { \"command\": \"%1\", \"args\": "
           "[\"--mcp-stdio\"] } } }\n\n"
           "// Streamable HTTP：先在本页启动服务\n"
           "{ \"mcpServers\": { \"corvane\": { \"type\": \"http\", \"url\": \"%2\" } } }")
            .arg(program, url));
}

void McpServerPage::addCall(const QString& client, const QString& tool, const ToolResult& result)
{
    // The count before the insertion is the index of the new last row; on an empty table that is
    // 0.
    const int row = m_calls->rowCount();
    m_calls->insertRow(row);
    // The result text is cut to its first 200 characters, so a 500-character answer gives a cell
    // of 203 with its three-character prefix.
    const QString outcome =
        (result.success ? tr("成功：") : tr("失败：")) + toolResultText(result).left(200);
    const QStringList cells{QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")),
                            client, tool, outcome};
    for (int column = 0; column < cells.size(); ++column)
        m_calls->setItem(row, column, new QTableWidgetItem(cells.at(column)));
    m_calls->scrollToBottom();
}
