#pragma once

#include "ChatPage.h"
#include "DemoPages.h"

#include <QtAgent/McpServerConfig.h>

#include <QPointer>
#include <QVector>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace HalvernQtLib::QtAgent {
class AgentExecutor;
class McpClient;
class ToolCallTraceView;
class ToolRegistry;
} // namespace HalvernQtLib::QtAgent

// The window's "MCP 工具" page: the MCP servers of the user's profile file with their state,
// the tools they offer with name, description and permission, and a chat panel whose agent
// uses those tools (approval dialog and trace view as on the device page). The file may come
// from the working directory, so servers start only when the user clicks "连接服务器" after
// seeing their command lines and the file, never when the page is shown and never from anything
// a model says; without any, the page explains how to add one. Server texts show as plain text. Its
// agent and clients are its own and end with it; Stop, Clear and the page's end cancel the turn.
//
// Object names: "mcpToolsPage", "mcpServerTable", "mcpToolTable", "mcpEmptyHint",
// "mcpReconnect", "mcpAgentPanel", "mcpAgentExecutor", "mcpToolTrace", "mcpProgress".
class McpToolsPage : public ChatPage
{
    Q_OBJECT
    Q_DISABLE_COPY(McpToolsPage)

public:
    McpToolsPage(const QVector<HalvernQtLib::QtAgent::McpServerConfig>& servers,
                 ModelProvider modelProvider, QWidget* parent = nullptr);
    ~McpToolsPage() override;

    // Replaces the servers, read from file; running ones are ended and the new ones wait for a
    // click on "连接服务器".
    void setServers(const QVector<HalvernQtLib::QtAgent::McpServerConfig>& servers,
                    const QString& file = QString());
    // How many servers are still connecting (none before the first click).
    int connectingCount() const;

signals:
    // A server became ready, failed, changed its tools or went away.
    void serversChanged();

protected:
    void cancelRun() override;

private:
    void connectServers();
    void refresh();
    void run(const QString& text);

    QVector<HalvernQtLib::QtAgent::McpServerConfig> m_servers;
    QString m_serversFile;
    ModelProvider m_modelProvider;
    bool m_started = false;
    QVector<QPointer<HalvernQtLib::QtAgent::McpClient>> m_clients;
    HalvernQtLib::QtAgent::ToolRegistry* m_registry = nullptr;
    HalvernQtLib::QtAgent::AgentExecutor* m_executor = nullptr;
    QStackedWidget* m_serverArea = nullptr;
    QTableWidget* m_serverTable = nullptr;
    QTableWidget* m_toolTable = nullptr;
    QPushButton* m_reconnect = nullptr;
    QLabel* m_progress = nullptr;
    HalvernQtLib::QtAgent::ToolCallTraceView* m_traceView = nullptr;
};
