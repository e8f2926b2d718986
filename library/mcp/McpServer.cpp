/*
 * Serves a tool registry to MCP clients over stdio, HTTP or both at once. Each transport gets its
 * sessions from createSession(), which hands them a pointer to the one settings object that the
 * setters fill and connects their signals to the server's. Messages on stdio pass between channel
 * and session through signals, while the HTTP endpoint is given a factory and creates sessions as
 * it needs them. serveStdio() and listen() return false on failure and leave the reason in
 * errorString(). close() takes down both transports.
 */
#include "McpServer.h"

#include "McpHttpEndpoint_p.h"
#include "McpServerSession_p.h"
#include "McpStdioChannel_p.h"

#include <QtAgent/QtAgentVersion.h>

#include <QJsonDocument>
#include <QPointer>

namespace HalvernQtLib::QtAgent {

// Sessions and the endpoint's factory reach into this object, so it has to outlive them. The
// QPointers turn null when their object is deleted, which is how the code tells whether a
// transport is running.
class McpServer::Private
{
public:
    explicit Private(McpServer* owner)
        : q(owner)
    {
        settings.version = QStringLiteral(QTAGENT_VERSION_STR);
        settings.versions = McpServer::supportedProtocolVersions();
    }

    McpServerSession* createSession(const QString& label, bool transient = false);
    void closeStdio();

    McpServer* q;
    McpServerSettings settings;
    QString error;
    QMetaObject::Connection registryConnection;
    QPointer<McpStdioChannel> stdio;
    QPointer<McpServerSession> stdioSession;
    QString accessToken;
    int maxSessions = 64;
    QPointer<McpHttpEndpoint> http;
};

McpServerSession* McpServer::Private::createSession(const QString& label, bool transient)
{
    auto* session = new McpServerSession(&settings, label, q);
    // A transient session is never announced with clientConnected(), but its tool calls are still
    // reported.
    if (!transient)
        QObject::connect(session, &McpServerSession::identified, q, &McpServer::clientConnected);
    QObject::connect(session, &McpServerSession::toolCalled, q, &McpServer::toolCalled);
    return session;
}

// Safe to call twice: after the first time both pointers are null and nothing is emitted. The
// channel goes first, so whatever the session sends while shutting down is no longer written.
void McpServer::Private::closeStdio()
{
    if (stdio)
        stdio->stop();
    delete stdio.data();
    if (stdioSession) {
        // Also for a peer that never initialized: a program quitting on this signal must not
        // outlive a client that gave up before its handshake.
        const QString client = stdioSession->client();
        stdioSession->shutDown();
        delete stdioSession.data();
        emit q->clientDisconnected(client.isEmpty() ? QStringLiteral("stdio") : client);
    }
}

QString McpServer::statelessProtocolVersion()
{
    return QStringLiteral("2026-07-28");
}

QStringList McpServer::supportedProtocolVersions()
{
    return {statelessProtocolVersion(), QStringLiteral("2025-11-25"), QStringLiteral("2025-06-18"),
            QStringLiteral("2025-03-26")};
}

McpServer::McpServer(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this))
{}

McpServer::~McpServer()
{
    // Nothing is emitted from here on: the owner is going away.
    blockSignals(true);
    // Has to run here, while d still exists; left to QObject, the children would be deleted only
    // after d is gone.
    close();
}

void McpServer::setServerInfo(const QString& name, const QString& version)
{
    d->settings.name = name;
    d->settings.version = version;
}

void McpServer::setToolRegistry(ToolRegistry* registry)
{
    // Without this, a registry set earlier would keep notifying the sessions about tools they no
    // longer serve.
    QObject::disconnect(d->registryConnection);
    d->settings.registry = registry;
    if (registry)
        d->registryConnection = connect(registry, &ToolRegistry::toolsChanged, this, [this] {
            // Sessions are looked up when the tools change, so those created after this call are
            // told as well.
            for (McpServerSession* session : findChildren<McpServerSession*>())
                session->toolsChanged();
        });
}

void McpServer::setInstructions(const QString& text)
{
    d->settings.instructions = text;
}

void McpServer::setApprovalHandler(ApprovalHandler handler)
{
    d->settings.approve = std::move(handler);
}

// Keeps the caller's order and drops repeats and versions that are not supported. If nothing is
// left, the list is empty; the defaults do not come back.
void McpServer::setProtocolVersions(const QStringList& versions)
{
    QStringList kept;
    for (const QString& version : versions)
        if (supportedProtocolVersions().contains(version) && !kept.contains(version))
            kept.append(version);
    d->settings.versions = kept;
}

void McpServer::setPageSize(int tools)
{
    // Zero and negative sizes become 1, so a page holds at least one tool.
    d->settings.pageSize = std::max(1, tools);
}

bool McpServer::serveStdio()
{
    if (d->stdio) {
        d->error = QStringLiteral("stdio is already served.");
        return false;
    }
    // d->stdio is set only once the channel is open, so a failed attempt leaves the server as it
    // was and can be repeated.
    auto* channel = new McpStdioChannel(this);
    QString why;
    if (!channel->open(&why)) {
        delete channel;
        d->error = why;
        return false;
    }
    d->stdio = channel;
    McpServerSession* session = d->createSession(QStringLiteral("stdio"));
    d->stdioSession = session;
    connect(session, &McpServerSession::outgoing, channel, [channel](const QJsonObject& message) {
        // Compact JSON contains no line breaks, so each message stays on one line, as the
        // line-based channel needs.
        channel->write(QJsonDocument(message).toJson(QJsonDocument::Compact));
    });
    connect(channel, &McpStdioChannel::lineReceived, session, &McpServerSession::receiveText);
    connect(channel, &McpStdioChannel::lineTooLong, session, [channel] {
        // The line was dropped unread, so its request id is unknown and the error carries a null
        // id.
        channel->write(QJsonDocument(McpServerSession::errorMessage(
                                         QJsonValue(), McpServerSession::InvalidRequest,
                                         QStringLiteral("Message too large: a line may hold at "
                                                        "most 16 MiB; it was dropped.")))
                           .toJson(QJsonDocument::Compact));
    });
    // Queued, so the session is not deleted under a line it is still handling.
    connect(
        channel, &McpStdioChannel::ended, this, [this] { d->closeStdio(); }, Qt::QueuedConnection);
    return true;
}

bool McpServer::listen(const QHostAddress& address, quint16 port)
{
    if (d->http) {
        d->error =
            QStringLiteral("The server is already listening on port %1.").arg(d->http->port());
        return false;
    }
    // Sessions are created here rather than in the endpoint, so HTTP clients get the same settings
    // and signals as the one on stdio.
    auto* endpoint = new McpHttpEndpoint(
        [this](const QString& label, bool transient) { return d->createSession(label, transient); },
        this);
    // Token and session limit are set before the port opens, so they hold from the first
    // connection on.
    endpoint->setAccessToken(d->accessToken.toUtf8());
    endpoint->setMaxSessions(d->maxSessions);
    connect(endpoint, &McpHttpEndpoint::sessionEnded, this, &McpServer::clientDisconnected);
    QString why;
    if (!endpoint->listen(address, port, &why)) {
        delete endpoint;
        d->error = why;
        return false;
    }
    d->http = endpoint;
    return true;
}

quint16 McpServer::serverPort() const
{
    // 0 means that the server is not listening.
    return d->http ? d->http->port() : 0;
}

void McpServer::setAccessToken(const QString& token)
{
    // Kept for a later listen() and passed on at once to an endpoint that is already running.
    d->accessToken = token;
    if (d->http)
        d->http->setAccessToken(token.toUtf8());
}

void McpServer::setMaxSessions(int sessions)
{
    // A limit of 0 or less becomes 1.
    d->maxSessions = std::max(1, sessions);
    if (d->http)
        d->http->setMaxSessions(d->maxSessions);
}

void McpServer::close()
{
    d->closeStdio();
    if (d->http) {
        d->http->close();
        // Deleting the endpoint clears d->http, so listen() can be called again, perhaps with
        // another port.
        delete d->http.data();
    }
}

QString McpServer::errorString() const
{
    // Holds the reason of the last failure; a later success does not clear it, so read it only
    // after a call returned false.
    return d->error;
}

} // namespace HalvernQtLib::QtAgent
