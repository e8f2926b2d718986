#pragma once

#include <QtAgent/ToolCallTrace.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/ToolResult.h>

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief Offers the tools of a ToolRegistry to other agents over MCP.
///
/// The server speaks both eras of the protocol: the stateless revision 2026-07-28
/// (`server/discover` and the `_meta` envelope) and the handshake revisions 2025-11-25,
/// 2025-06-18 and 2025-03-26 (`initialize`). Every call runs through AgentTool::start(), so an
/// asynchronous tool stays asynchronous; a call whose tool is not ReadOnly asks the approval
/// handler first and is refused without one.
///
/// \code
/// McpServer server;
/// server.setServerInfo(QStringLiteral("devices"), QStringLiteral("1.0"));
/// server.setToolRegistry(&registry);
/// QObject::connect(&server, &McpServer::clientDisconnected, qApp, &QCoreApplication::quit);
/// if (!server.serveStdio())
///     return 1;
/// return app.exec();
/// \endcode
///
/// Failures are values: serveStdio() returns false and errorString() says why; a tool's failure
/// goes to the client as an error result.
class QTAGENT_CORE_EXPORT McpServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpServer)

public:
    /// Decides one call: the handler calls decide(true) to run it, decide(false) to refuse it,
    /// at once or later. Only the first answer counts.
    using ApprovalHandler =
        std::function<void(const ApprovalRequest&, std::function<void(bool)> decide)>;

    /// The revision of the stateless era.
    static QString statelessProtocolVersion();
    /// Every revision the server speaks, newest first.
    static QStringList supportedProtocolVersions();

    /// A server that serves nothing until serveStdio() or listen().
    explicit McpServer(QObject* parent = nullptr);
    /// Ends every running call and closes every connection; no signal is emitted after.
    ~McpServer() override;

    /// What `serverInfo` tells clients; "QtAgent" and the library's version by default.
    void setServerInfo(const QString& name, const QString& version);
    /// The registry whose tools are served, live: changes reach clients as
    /// `notifications/tools/list_changed`. Not owned; null serves no tools.
    void setToolRegistry(ToolRegistry* registry);
    /// The `instructions` text clients may give their model; empty sends none.
    void setInstructions(const QString& text);
    /// Calls of tools whose permission is not ReadOnly ask this first; without a handler they
    /// are refused with an error result the client can show.
    void setApprovalHandler(ApprovalHandler handler);
    /// The revisions served, newest first; revisions the server does not know are dropped.
    /// All of supportedProtocolVersions() by default. Takes effect for new connections.
    void setProtocolVersions(const QStringList& versions);
    /// How many tools one `tools/list` page holds (at least 1); 100 by default.
    void setPageSize(int tools);

    /// Serves this process's stdin and stdout: one message per line, nothing else on stdout.
    /// clientDisconnected() follows when stdin reaches its end. False, with errorString(), when
    /// they are not usable or already served.
    bool serveStdio();
    /// Streamable HTTP on one endpoint, "/mcp". False, with errorString(), when the address
    /// cannot be bound or the server is already listening.
    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    /// The port listen() bound, 0 when not listening.
    quint16 serverPort() const;
    /// HTTP: required as a bearer token when set; an empty token requires none.
    void setAccessToken(const QString& token);
    /// HTTP: how many sessions may be open at once (at least 1); 64 by default.
    void setMaxSessions(int sessions);
    /// Stops serving: running calls are canceled and every connection is closed.
    void close();
    /// Why serveStdio() or listen() last failed.
    QString errorString() const;

signals:
    /// A call of tool by client was answered with result: run, refused or failed.
    void toolCalled(const QString& client, const QString& tool,
                    const HalvernQtLib::QtAgent::ToolResult& result);
    /// A client named itself (its `clientInfo` name, or a transport label without one).
    void clientConnected(const QString& client);
    /// A client went away; also when stdin reaches its end.
    void clientDisconnected(const QString& client);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
