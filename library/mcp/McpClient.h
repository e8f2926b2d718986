#pragma once

#include <QtAgent/McpServerConfig.h>
#include <QtAgent/ToolInvocation.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

// One tool as the server lists it. Annotations are hints, trusted only for trusted servers.
struct QTAGENT_CORE_EXPORT McpToolInfo
{
    QString name;
    QString title;
    QString description;
    QJsonObject inputSchema;
    QJsonObject annotations;
};

// A connection to one MCP server, for its tools. It speaks the stateless revision 2026-07-28
// where the server does (probed with server/discover) and falls back to the initialize
// handshake of 2025-11-25, 2025-06-18 or 2025-03-26 otherwise.
//
// connectToServer() returns at once; ready() or failed() follows. A ready connection that ends
// (the server exits, disconnectFromServer()) emits disconnected(); every call still running
// then fails. Nothing is ever thrown or logged.
class QTAGENT_CORE_EXPORT McpClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpClient)

public:
    explicit McpClient(const McpServerConfig& config, QObject* parent = nullptr);
    ~McpClient() override;

    McpServerConfig config() const;

    void connectToServer();
    void disconnectFromServer();
    bool isReady() const;
    // Empty until ready.
    QString protocolVersion() const;
    QJsonObject serverInfo() const;
    QVector<McpToolInfo> tools() const;
    // Why the last connection failed or ended; empty otherwise.
    QString errorString() const;

    // How long the server/discover probe may go unanswered before the handshake is tried.
    // Default 3000 ms.
    void setProbeTimeoutMs(int timeoutMs);

    // Runs tools/call. The invocation fails at once (on the next pass) when not ready; its
    // cancel() sends notifications/cancelled, and server progress arrives as progress().
    ToolInvocation* callTool(const QString& name, const QJsonObject& arguments,
                             QObject* parent = nullptr);

signals:
    void ready();
    void failed(const QString& error);
    void toolsChanged();
    void disconnected();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
