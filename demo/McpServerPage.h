#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace HalvernQtLib::QtAgent {
class McpServer;
class ToolRegistry;
struct ToolResult;
} // namespace HalvernQtLib::QtAgent

// The window's "MCP 服务端" page: serves the device tools to other agents over Streamable HTTP
// on a local port the user picks (0 takes a free one), shows how a client connects on either
// transport, lists the calls as they are answered, and asks through the approval dialog before
// a tool that is not read-only runs. Nothing listens until "启动" is clicked; the page's end
// stops the server.
//
// Object names: "mcpServerPage", "mcpServerPort", "mcpServerStart", "mcpServerStop",
// "mcpServerStatus", "mcpServerSnippet", "mcpServerCalls".
class McpServerPage : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(McpServerPage)

public:
    explicit McpServerPage(QWidget* parent = nullptr);
    ~McpServerPage() override;

    // The port served on, 0 while stopped.
    quint16 port() const;

private:
    void start();
    void stop();
    void showSnippet();
    void addCall(const QString& client, const QString& tool,
                 const HalvernQtLib::QtAgent::ToolResult& result);

    HalvernQtLib::QtAgent::ToolRegistry* m_registry = nullptr;
    QPointer<HalvernQtLib::QtAgent::McpServer> m_server;
    QSpinBox* m_port = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QLabel* m_status = nullptr;
    QPlainTextEdit* m_snippet = nullptr;
    QTableWidget* m_calls = nullptr;
};
