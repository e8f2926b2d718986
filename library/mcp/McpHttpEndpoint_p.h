#pragma once

#include "McpHttpConnection_p.h"
#include "McpServerSession_p.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <functional>

namespace HalvernQtLib::QtAgent {

// Streamable HTTP on "/mcp": sessions of the handshake era by Mcp-Session-Id, a short-lived
// session per request in the stateless era, answers as JSON or as an event stream.
class McpHttpEndpoint : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpHttpEndpoint)

public:
    // A transient session serves one stateless request and is no client of its own.
    using SessionFactory = std::function<McpServerSession*(const QString& label, bool transient)>;

    static constexpr int MaxConnections = 256;
    // A session no request has used for this long is ended.
    static constexpr qint64 SessionIdleMs = 60LL * 60 * 1000;

    McpHttpEndpoint(SessionFactory factory, QObject* parent = nullptr);
    ~McpHttpEndpoint() override;

    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;
    void setAccessToken(const QByteArray& token) { m_token = token; }
    void setMaxSessions(int sessions) { m_maxSessions = sessions; }
    void close();

signals:
    void sessionEnded(const QString& client);

private:
    struct Session
    {
        QPointer<McpServerSession> session;
        QPointer<McpHttpConnection> stream;
        QElapsedTimer used;
    };

    void accept();
    void handle(McpHttpConnection* connection, const McpHttpRequest& request);
    void post(McpHttpConnection* connection, const McpHttpRequest& request);
    void get(McpHttpConnection* connection, const McpHttpRequest& request);
    void remove(McpHttpConnection* connection, const McpHttpRequest& request);
    // Runs one request through session and answers it on connection.
    void exchange(McpHttpConnection* connection, McpServerSession* session,
                  const QJsonObject& message, bool canStream, bool transient,
                  const QHash<QByteArray, QByteArray>& headers);
    void endSession(const QByteArray& id);
    void sweep();
    bool hostAllowed(const QByteArray& host) const;
    bool authorized(const QByteArray& header) const;

    SessionFactory m_factory;
    QTcpServer m_server;
    QByteArray m_token;
    int m_maxSessions = 64;
    QHash<QByteArray, Session> m_sessions;
    QTimer m_sweep;
    int m_connections = 0;
    int m_nextLabel = 1;
};

} // namespace HalvernQtLib::QtAgent
