#pragma once

#include "ChatPage.h"
#include "DemoPages.h"

#include <QtAgent/McpServerConfig.h>

#include <QPointer>
#include <QVector>
#include <QWidget>

class DemoMcpTokenStore;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabWidget;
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
// Beside the tools, each server's resources and prompts are listed. A resource can be attached
// to the next question (its text goes in as context, with its URI); a prompt is filled in with
// a form of its arguments and sent as the question. A server's questions (elicitation) and
// its requests for the model (sampling) open their dialogs; the model answers only once the
// user allowed it.
//
// Object names: "mcpToolsPage", "mcpServerTable", "mcpToolTable", "mcpEmptyHint",
// "mcpReconnect", "mcpAgentPanel", "mcpAgentExecutor", "mcpToolTrace", "mcpProgress",
// "mcpCatalogTabs", "mcpResourceTable", "mcpPromptTable", "mcpAttachResource",
// "mcpAttachments", "mcpUsePrompt", "mcpPromptForm" (the prompt's dialog).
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
    // The OAuth tokens of the page's HTTP servers (not owned; may be null): read before the
    // servers connect. Every client is built in setServers(), where it is handed this store.
    void setTokenStore(DemoMcpTokenStore* store);
    DemoMcpTokenStore* tokenStore() const;
    // How many servers are still connecting (none before the first click).
    int connectingCount() const;
    // The URIs attached to the next question, in order.
    QStringList attachedResources() const;

signals:
    // A server became ready, failed, changed its tools or went away.
    void serversChanged();

protected:
    void cancelRun() override;

private:
    void connectServers();
    void startClients();
    void refresh();
    void run(const QString& text);
    void attachResource();
    void usePrompt();
    // The client of the server of that name, or null.
    HalvernQtLib::QtAgent::McpClient* clientNamed(const QString& server) const;

    struct Attachment
    {
        QString uri;
        QString text;
    };
    QVector<Attachment> m_attachments;
    QTabWidget* m_catalogTabs = nullptr;
    QTableWidget* m_resourceTable = nullptr;
    QTableWidget* m_promptTable = nullptr;
    QLabel* m_attachmentLabel = nullptr;

    QVector<HalvernQtLib::QtAgent::McpServerConfig> m_servers;
    QString m_serversFile;
    ModelProvider m_modelProvider;
    bool m_started = false;
    QPointer<DemoMcpTokenStore> m_tokenStore;
    // Set while the tokens are read for a click on "连接服务器".
    bool m_waitingForTokens = false;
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
