#pragma once

#include "McpTestServer.h"

#include <QtAgent/McpClient.h>

#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <memory>

namespace QtAgentTestSupport {

// A client connected to the MCP test server, reached over stdio (the server program, started
// with the flags that say what script says) or over HTTP (a server in this process), so one
// test can run against both.
class McpTestConnection
{
public:
    enum class Transport
    {
        Stdio,
        Http,
    };

    McpTestConnection(Transport transport, const McpTestScript& script);
    ~McpTestConnection();
    Q_DISABLE_COPY(McpTestConnection)

    // How the client reaches the server; the name is "test".
    HalvernQtLib::QtAgent::McpServerConfig config() const;
    // Connects a client and waits for ready(); false when it failed or took too long.
    bool connect();
    // The connected client, or null before connect() or after it failed.
    HalvernQtLib::QtAgent::McpClient* client() const;
    // Deletes the client, as its owner would.
    void dropClient();

    // What the server has received so far, in order.
    QVector<QJsonObject> received() const;
    QVector<QJsonObject> receivedWithMethod(const QString& method) const;
    // The client capabilities as the server received them: from initialize, or from the
    // envelope of the first tools/list (empty when neither came).
    QJsonObject declaredCapabilities() const;

    // A script of era. For tests of what the server asks the client: a stateless HTTP server
    // has no GET stream, so it asks inside the stream of the request.
    static McpTestScript script(McpTestScript::Era era);
    static McpTestScript askingScript(Transport transport, McpTestScript::Era era);
    // What the client answered to request through the server's "ask" tool, as compact JSON
    // (or the error code).
    static QString ask(HalvernQtLib::QtAgent::McpClient* client, const QJsonObject& request);

    // The stdio program's flags for what script says.
    static QStringList flags(const McpTestScript& script);
    // Data rows "transport" and "era" for the four ways the client speaks to a server: stdio
    // or HTTP, stateless or handshake. A stateless HTTP server sends change notifications
    // only through subscriptions/listen, which the client does not open, so tests of them
    // leave that way out (statelessHttp false).
    static void addRows(bool statelessHttp = true);

private:
    Transport m_transport;
    McpTestScript m_script;
    QTemporaryDir m_dir;
    std::unique_ptr<McpTestServer> m_http;
    std::unique_ptr<HalvernQtLib::QtAgent::McpClient> m_client;
};

} // namespace QtAgentTestSupport

Q_DECLARE_METATYPE(QtAgentTestSupport::McpTestConnection::Transport)
Q_DECLARE_METATYPE(QtAgentTestSupport::McpTestScript::Era)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::McpCompletionReference)
