#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace HalvernQtLib::QtAgent {

/// How an HTTP server behind OAuth 2.1 is logged in to. Everything is optional: with an empty
/// clientId the client registers itself (a client metadata document when clientMetadataUrl is
/// set and the authorization server accepts it, else dynamic registration).
struct QTAGENT_CORE_EXPORT McpOAuthConfig
{
    /// A client id registered with the authorization server beforehand.
    QString clientId;
    /// The secret of a confidential client; empty for a public client.
    QString clientSecret;
    /// The scopes to ask for when the server's challenge names none.
    QStringList scopes;
    /// The loopback port the browser is sent back to; 0 picks a free one.
    quint16 redirectPort = 0;
    /// The HTTPS URL of this client's metadata document, used as its client id.
    QUrl clientMetadataUrl;
    /// Log in as a machine client (client-credentials grant) instead of through a browser;
    /// needs clientId and clientSecret.
    bool clientCredentials = false;
};

/// How to reach one MCP server: a program to start (stdio), or a URL (Streamable HTTP) when
/// command is empty. Only ever built from the user's own configuration.
struct QTAGENT_CORE_EXPORT McpServerConfig
{
    /// The server's name, used in error texts.
    QString name;
    /// stdio: the program, started directly, never through a shell. The child sees the listed
    /// variables plus PATH and HOME of this process, nothing else.
    QString command;
    /// stdio: the program's arguments.
    QStringList arguments;
    /// stdio: the variables the program sees besides PATH and HOME.
    QMap<QString, QString> environment;
    /// stdio: the program's working directory; empty keeps this process's.
    QString workingDirectory;
    /// Streamable HTTP: the endpoint, used when command is empty.
    QUrl url;
    /// Streamable HTTP: headers sent with every request.
    QMap<QString, QString> headers;
    /// Streamable HTTP: how to log in when the server answers 401 with an OAuth challenge.
    McpOAuthConfig oauth;
    /// Whether the server's tool annotations may lower the permission below "needs approval".
    bool trusted = false;
    /// How long one request may take, in milliseconds; 0 means no limit.
    int requestTimeoutMs = 60000;
};

/// text with the secrets of config replaced by "***": the values of its headers (and the
/// token of an "Authorization: Bearer ..." alone) and environment variables, the password
/// and query values of its URL, and its OAuth client secret. Values of 8 characters or more are
/// replaced wherever they occur; shorter ones only right after their name ("name=value", "name:
/// value", "Bearer value"). McpClient does this to every server text it hands on (error texts, tool
/// results, progress messages, descriptions); use it for the config's own texts, such as
/// config.url.toString(), before they are shown.
QTAGENT_CORE_EXPORT QString redactMcpSecrets(const McpServerConfig& config, const QString& text);

} // namespace HalvernQtLib::QtAgent
