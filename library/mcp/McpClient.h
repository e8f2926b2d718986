#pragma once

#include <QtAgent/McpCompletionJob.h>
#include <QtAgent/McpElicitation.h>
#include <QtAgent/McpPrompt.h>
#include <QtAgent/McpPromptJob.h>
#include <QtAgent/McpResource.h>
#include <QtAgent/McpResourceJob.h>
#include <QtAgent/McpSamplingRequest.h>
#include <QtAgent/McpServerConfig.h>
#include <QtAgent/McpTokenStore.h>
#include <QtAgent/ToolInvocation.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {

class ChatModel;

/// One tool as the server lists it. Annotations are hints, trusted only for trusted servers.
struct QTAGENT_CORE_EXPORT McpToolInfo
{
    /// The name the server is called with.
    QString name;
    /// A display name; may be empty.
    QString title;
    /// What the tool does.
    QString description;
    /// JSON Schema of the arguments object.
    QJsonObject inputSchema;
    /// The server's hints (readOnlyHint, destructiveHint, openWorldHint, ...).
    QJsonObject annotations;
};

/// A connection to one MCP server, for its tools, resources and prompts. It speaks the stateless
/// revision 2026-07-28 where the server does (probed with server/discover) and falls back to
/// the initialize handshake of 2025-11-25, 2025-06-18 or 2025-03-26 otherwise.
///
/// connectToServer() returns at once; ready() or failed() follows. Before ready() the client
/// lists the server's tools, and its resources, resource templates and prompts where its
/// capabilities offer them; it lists them again when the server says a list changed. A ready
/// connection that ends (the server exits, disconnectFromServer()) emits disconnected(); every
/// call and job still running then fails, as it does when the client is deleted. Nothing is
/// ever thrown or logged.
///
/// An HTTP server behind OAuth 2.1 answers the first request with 401. The client then finds
/// its authorization server, gets a client id (configured in McpServerConfig::oauth, a client
/// metadata document, or dynamic registration) and a token: with a refresh token it holds, with
/// the client-credentials grant for a machine client, or through a login in the browser
/// (authorization code with PKCE, back to a listener on 127.0.0.1). Requests wait meanwhile,
/// their timeouts paused, and go out again with "Authorization: Bearer", to the server's URL
/// only. A login needs setAuthorizationUrlHandler(); tokens are kept by setTokenStore().
///
/// Every text of the server that the client hands on (error texts, results, descriptions,
/// progress messages, resource texts and prompt messages) has the configured secrets, and the
/// OAuth tokens and client secrets it came to hold, replaced by "***" first; see
/// redactMcpSecrets().
///
/// \code
/// McpServerConfig files;
/// files.name = QStringLiteral("files");
/// files.command = QStringLiteral("npx");   // started directly, never through a shell
/// files.arguments = {QStringLiteral("-y"),
///                    QStringLiteral("@modelcontextprotocol/server-filesystem"),
///                    QStringLiteral("/tmp")};
///
/// auto* client = new McpClient(files, this);
/// connect(client, &McpClient::failed, this, &Window::showError);
/// // Each tool of the server becomes an McpTool named "files_<tool>", now and when the list
/// // changes; the agent executor then runs them like any other tool.
/// registerMcpTools(client, registry, QStringLiteral("files_"));
/// client->connectToServer();
///
/// // Or call a tool directly once ready():
/// ToolInvocation* call = client->callTool(QStringLiteral("list_directory"),
///                                         {{QStringLiteral("path"), QStringLiteral("/tmp")}});
/// connect(call, &ToolInvocation::finished, this, &Window::showResult);
/// connect(call, &ToolInvocation::ended, call, &QObject::deleteLater);
///
/// // Read a resource, or fill in a prompt for the model:
/// McpResourceJob* read = client->readResource(client->resources().first().uri);
/// connect(read, &McpResourceJob::finished, this, [read] { show(read->contents()); });
/// connect(read, &McpResourceJob::ended, read, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT McpClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpClient)

public:
    /// A client for the server config describes, not yet connected; a child of parent.
    explicit McpClient(const McpServerConfig& config, QObject* parent = nullptr);
    ~McpClient() override;

    /// How the server is reached, as given.
    McpServerConfig config() const;

    /// Starts the server (or opens the URL) and negotiates; returns at once. Ignored while a
    /// connection is opening or ready.
    void connectToServer();
    /// Ends the connection, failing every call still running, and emits disconnected(); does
    /// nothing when not connected.
    void disconnectFromServer();
    /// True between ready() and the end of the connection.
    bool isReady() const;
    /// The protocol revision agreed on; empty until ready.
    QString protocolVersion() const;
    /// The server's "serverInfo" object (name, version, ...); empty until it sent one.
    QJsonObject serverInfo() const;
    /// The server's tools as last listed; empty when not ready.
    QVector<McpToolInfo> tools() const;
    /// Why the last connection failed or ended. While ready: what a list of the server left
    /// out, one line per list, since a list is cut at 10,000 entries, 16 MiB or 1,000 pages
    /// ("MCP server 'x' lists more than 10000 tools; only the first 10000 are used."). Empty
    /// otherwise.
    QString errorString() const;

    /// How long the server/discover probe may go unanswered before the handshake is tried.
    /// Default 3000 ms.
    void setProbeTimeoutMs(int timeoutMs);

    /// Runs tools/call and returns the running call, a child of parent. The invocation fails at
    /// once (on the next pass) when not ready; its cancel() sends notifications/cancelled, and
    /// server progress arrives as progress().
    ToolInvocation* callTool(const QString& name, const QJsonObject& arguments,
                             QObject* parent = nullptr);

    /// The folders the server may work in, offered as its roots: file: URLs, others are left
    /// out. Once set, the client declares the "roots" capability (in the handshake revisions
    /// only on the next connection, so set them before connectToServer()) and answers
    /// roots/list with them; a change while ready is announced with
    /// notifications/roots/list_changed where the server was told of roots at initialize.
    void setRoots(const QList<QUrl>& roots);
    /// The roots as last set (file: URLs only).
    QList<QUrl> roots() const;
    /// The least severe level of log messages the server is to send as logMessage(): "debug",
    /// "info", "notice", "warning", "error", "critical", "alert" or "emergency"; any other text
    /// is ignored. Sent with logging/setLevel where the server offers "logging": when ready,
    /// at once when already ready, and again with a new session. A refusal is ignored.
    void setLogLevel(const QString& level);
    /// The level as last set; empty when none was.
    QString logLevel() const;

    /// The model that answers the server's sampling/createMessage requests once the host
    /// approved them (see samplingRequested()); not owned, and null for none. With a model
    /// set the client declares the "sampling" capability (in the handshake revisions from the
    /// next connection on); without one, or when the request is denied or unseen (nothing
    /// connected to samplingRequested()), the server gets a JSON-RPC error.
    void setSamplingModel(ChatModel* model);
    /// The model as last set; null when none is or it was deleted.
    ChatModel* samplingModel() const;

    /// What opens the login page of an OAuth server in a browser: handler gets the URL of the
    /// authorization endpoint and should show it to the user (QtAgent::Widgets offers
    /// installDesktopAuthorization(), which opens the desktop's browser). The browser comes
    /// back to a listener of the client on 127.0.0.1. Without a handler a login fails with a
    /// text that says so; refresh tokens and the client-credentials grant need none. Takes
    /// effect with the next connection.
    void setAuthorizationUrlHandler(std::function<void(const QUrl&)> handler);
    /// Where OAuth tokens (and a registered client id) are kept between logins and
    /// connections; the client reads a server's entry when it connects and writes it after
    /// every change. Not owned: the store must outlive the client, or be replaced (null
    /// brings back the default) before it goes. Default: an in-memory store of the client's
    /// own. Takes effect with the next connection.
    void setTokenStore(McpTokenStore* store);
    /// The store set with setTokenStore(), or the client's in-memory default.
    McpTokenStore* tokenStore() const;
    /// How long a login in the browser may take before it fails ("OAuth authorization failed:
    /// the login in the browser did not finish within ..."). Default 300000 ms (5 minutes).
    void setAuthorizationTimeoutMs(int timeoutMs);

    /// The server's capabilities as it declared them ("tools", "resources", "prompts",
    /// "completions", ...); empty until the server answered.
    QJsonObject serverCapabilities() const;

    /// The server's resources as last listed; empty when not ready or not offered.
    QVector<McpResourceInfo> resources() const;
    /// The server's resource templates as last listed; empty when not ready or not offered.
    QVector<McpResourceTemplate> resourceTemplates() const;
    /// Runs resources/read and returns the running job, a child of parent, with the contents
    /// when it finishes. A listed resource's URI is sent as the server wrote it; any other
    /// (an expanded template, say) fully encoded. Like every job below, it fails on the next
    /// pass when not ready or when the server does not offer what it asks for, and its cancel()
    /// or deletion sends notifications/cancelled.
    McpResourceJob* readResource(const QUrl& uri, QObject* parent = nullptr);
    /// Asks the server to report changes of the resource with resourceUpdated(); the job ends
    /// without contents. Only where the server offers subscriptions ("resources" capability
    /// with "subscribe") and in the handshake revisions; the subscriptions are renewed when
    /// the session is. Other servers make it fail.
    McpResourceJob* subscribeResource(const QUrl& uri, QObject* parent = nullptr);
    /// Ends a subscription of subscribeResource(); the job ends without contents.
    McpResourceJob* unsubscribeResource(const QUrl& uri, QObject* parent = nullptr);

    /// The server's prompts as last listed; empty when not ready or not offered.
    QVector<McpPromptInfo> prompts() const;
    /// Runs prompts/get for the prompt name with arguments (strings; other JSON values are
    /// sent as their text) and returns the running job, a child of parent, with the prompt's
    /// messages when it finishes.
    McpPromptJob* getPrompt(const QString& name, const QJsonObject& arguments = QJsonObject(),
                            QObject* parent = nullptr);
    /// Runs completion/complete: the values the server suggests for argument of reference,
    /// given what the user has typed so far (value) and the other arguments filled in
    /// (context, name to string). Only where the server offers "completions"; returns the
    /// running job, a child of parent.
    McpCompletionJob* completeArgument(const McpCompletionReference& reference,
                                       const QString& argument, const QString& value,
                                       const QJsonObject& context = QJsonObject(),
                                       QObject* parent = nullptr);

signals:
    /// The connection is open and the tools are listed.
    void ready();
    /// Connecting failed with error; the client can connectToServer() again.
    void failed(const QString& error);
    /// The server's tool list changed while ready; tools() holds the new one.
    void toolsChanged();
    /// The server's resources or resource templates changed while ready; resources() and
    /// resourceTemplates() hold the new lists.
    void resourcesChanged();
    /// A subscribed resource changed on the server (see subscribeResource()); read it again
    /// to see how.
    void resourceUpdated(const QUrl& uri);
    /// The server's prompts changed while ready; prompts() holds the new list.
    void promptsChanged();
    /// The server logged data (a text or any JSON) at level, from logger (may be empty); see
    /// setLogLevel(). Servers may log without a level set.
    void logMessage(const QString& level, const QString& logger, const QJsonValue& data);
    /// The server asks the user something (elicitation/create, form or url mode). The client
    /// owns request; answer it with accept(), decline() or cancel(). The client declares the
    /// "elicitation" capability only while something is connected to this signal (in the
    /// handshake revisions: when it connects), and answers "method not found" otherwise.
    void elicitationRequested(McpElicitation* request);
    /// The server asks the sampling model for an answer (sampling/createMessage); approve()
    /// lets the model answer, deny() refuses. The client owns request. Emitted only with a
    /// sampling model set.
    void samplingRequested(McpSamplingRequest* request);
    /// A ready connection ended: the server went away or disconnectFromServer() was called.
    void disconnected();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
