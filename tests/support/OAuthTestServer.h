#pragma once

#include "McpTestServer.h"

#include <QByteArray>
#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>
#include <QVector>

#include <functional>

namespace QtAgentTestSupport {

// How the authorization server and the MCP server it guards behave.
struct OAuthTestScript
{
    // Where the client finds the metadata.
    enum class Discovery
    {
        HeaderMetadata,      // the 401 names resource_metadata (a path of the MCP origin)
        PathWellKnown,       // /.well-known/oauth-protected-resource/mcp
        RootWellKnown,       // /.well-known/oauth-protected-resource
        OpenIdConfiguration, // issuer with a path; only /.well-known/openid-configuration/<path>
        OpenIdPathAppended,  // issuer with a path; only <path>/.well-known/openid-configuration
        LegacyMetadata,      // no resource metadata; the MCP origin has the server's metadata
        LegacyDefaults,      // no metadata at all; /authorize, /token, /register at the MCP origin
    };
    Discovery discovery = Discovery::HeaderMetadata;
    // The path of the issuer; the OpenID variants need one.
    QString issuerPath;
    // scope= of the 401's challenge; empty: none.
    QString challengeScope;
    // scopes_supported of the resource metadata; empty: not listed.
    QStringList scopesSupported;
    // code_challenge_methods_supported; listMethods false leaves it out.
    QStringList codeChallengeMethods = {QStringLiteral("S256")};
    bool listMethods = true;
    // token_endpoint_auth_methods_supported; empty: not listed.
    QStringList tokenAuthMethods;
    bool registration = true;
    bool clientMetadataDocuments = false;
    // A client registered beforehand: its id and secret (empty: a public client).
    QString clientId = QStringLiteral("configured-client");
    QString clientSecret;
    bool clientCredentials = true;
    int expiresIn = 3600;
    bool refreshTokens = true;
    // The redirect of /authorize: iss= (unless sendIss is false, or issOverride replaces it),
    // and state= as received unless stateOverride replaces it.
    bool sendIss = true;
    QString issOverride;
    QString stateOverride;
    // /authorize redirects with error=access_denied.
    bool denyLogin = false;
    // The resource of the resource metadata; empty: the MCP URL.
    QString metadataResource;
    // tools/call of stepUpTool needs stepUpScope; a token without it gets 403 insufficient_scope.
    QString stepUpTool;
    QString stepUpScope;
    // The token endpoint never grants stepUpScope, so a step-up does not help.
    bool withholdStepUpScope = false;
    // tools/call of this tool is answered 307 to redirectTarget.
    QString redirectTool;
    QUrl redirectTarget;
};

// One request to the authorization server (its own port, or the MCP origin's well-known and
// legacy paths).
struct OAuthTestRequest
{
    QByteArray method;
    QString path;
    QUrlQuery query;
    QByteArray authorization;
    QUrlQuery form;   // a token request's body
    QJsonObject json; // a registration's body
    bool atMcpOrigin = false;
};

// A loopback OAuth 2.1 authorization server for tests, guarding an McpTestServer: /mcp
// needs a bearer token it issued (401 with a challenge otherwise), it serves the discovery
// variants of the script, dynamic registration, /authorize with PKCE and the resource
// indicator checked, and /token for the authorization code (verifier checked against the
// challenge), refresh token and client-credentials grants, with the client authentication the
// metadata allows. Whatever it refuses is recorded in problems().
class OAuthTestServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(OAuthTestServer)

public:
    explicit OAuthTestServer(const OAuthTestScript& script, QObject* parent = nullptr);
    ~OAuthTestServer() override;

    // Listens on 127.0.0.1 and puts mcp behind it.
    bool listen(McpTestServer* mcp);
    QUrl origin() const; // http://127.0.0.1:<port>
    QUrl issuer() const;
    QUrl resourceMetadataUrl() const;

    // A handler for McpClient::setAuthorizationUrlHandler that does what a browser and a user
    // who agrees would: it GETs the URL and follows the redirect to the client's listener.
    std::function<void(const QUrl&)> browser();

    QVector<OAuthTestRequest> requests() const { return m_requests; }
    // The requests to one path (the token endpoint: "/token").
    QVector<OAuthTestRequest> requestsTo(const QString& path) const;
    // Token requests of one grant_type.
    int grants(const QString& grantType) const;
    int logins() const { return m_logins; }
    // What the server refused, one text each.
    QStringList problems() const { return m_problems; }
    // The access tokens issued, oldest first.
    QStringList accessTokens() const { return m_accessTokens; }
    // Every token issued so far is refused from now on (refresh tokens still work).
    void expireAccessTokens();
    // How often /mcp answered 401 and 403.
    int unauthorizedAnswers() const { return m_unauthorized; }
    int forbiddenAnswers() const { return m_forbidden; }

signals:
    void requestReceived();

private:
    class Connection;
    struct Grant
    {
        QString clientId;
        QString redirectUri;
        QString challenge;
        QStringList scopes;
    };

    McpHttpAnswer handle(const McpHttpRequest& request, bool atMcpOrigin);
    McpHttpAnswer guardMcp(const McpHttpRequest& request);
    McpHttpAnswer authorize(const QUrlQuery& query);
    McpHttpAnswer token(const McpHttpRequest& request, const QUrlQuery& form);
    McpHttpAnswer registerClient(const QJsonObject& body);
    McpHttpAnswer issue(const QString& clientId, QStringList scopes);
    QJsonObject serverMetadata(const QUrl& base) const;
    QJsonObject resourceMetadata() const;
    QString expectedResource() const;
    McpHttpAnswer problem(int status, const QString& error, const QString& text);
    void accept();

    OAuthTestScript m_script;
    QTcpServer m_server;
    QPointer<McpTestServer> m_mcp;
    QNetworkAccessManager m_browser;
    QVector<OAuthTestRequest> m_requests;
    QStringList m_problems;
    QHash<QString, QString> m_clients; // id -> secret
    QHash<QString, Grant> m_codes;
    QHash<QString, Grant> m_refreshTokens;
    QHash<QString, QStringList> m_valid; // access token -> scopes
    QStringList m_accessTokens;
    int m_logins = 0;
    int m_unauthorized = 0;
    int m_forbidden = 0;
    int m_next = 1;
};

} // namespace QtAgentTestSupport
