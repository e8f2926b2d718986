#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace HalvernQtLib::QtAgent {

// What discovery learnt about the server and its authorization server.
struct McpOAuthMetadata
{
    // The resource indicator tokens are asked for: the metadata's resource, else the MCP URL.
    QUrl resource;
    QStringList scopesSupported;
    QUrl issuer;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl registrationEndpoint;
    // Listed: the server says which it supports; unlisted: nothing is known.
    QStringList codeChallengeMethods;
    bool codeChallengeMethodsListed = false;
    QStringList tokenAuthMethods;
    bool clientMetadataDocuments = false;
    bool issParameter = false;
    // Found through the older revision's fallback to the MCP server's own origin.
    bool legacy = false;

    bool isValid() const { return tokenEndpoint.isValid(); }
};

// Finds the authorization server of an MCP server: the protected resource metadata (from the
// challenge's resource_metadata, else the well-known paths, path-suffixed first), then the
// authorization server's metadata (RFC 8414, then OpenID discovery); without resource metadata,
// the MCP server's own origin as the 2025-03-26 revision had it. Ends with finished() or
// failed(), once.
class McpOAuthDiscovery : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpOAuthDiscovery)

public:
    static constexpr int RequestTimeoutMs = 30000;
    static constexpr int MaxDocumentBytes = 1024 * 1024;

    McpOAuthDiscovery(const QUrl& mcpUrl, const QUrl& resourceMetadata,
                      QNetworkAccessManager* network, QObject* parent = nullptr);
    ~McpOAuthDiscovery() override;

    void start();

    // Where the protected resource metadata of url is looked for, in order.
    static QList<QUrl> resourceMetadataUrls(const QUrl& url);
    // Where the metadata of issuer is looked for, in order.
    static QList<QUrl> authorizationServerUrls(const QUrl& issuer);
    // The MCP URL as a resource indicator: no query, fragment or user info.
    static QUrl canonicalResource(const QUrl& url);
    // An endpoint a secret may go to: https, or http on a loopback host or on the MCP
    // server's own host.
    static bool isSafeEndpoint(const QUrl& endpoint, const QUrl& mcpUrl);

signals:
    void finished(const McpOAuthMetadata& metadata);
    void failed(const QString& error);

private:
    using Found = std::function<void(const QJsonObject& document, const QUrl& from)>;
    using Missing = std::function<void(const QString& tried)>;

    // Fetches the first of urls that answers with a JSON object.
    void fetchFirst(QList<QUrl> urls, QStringList tried, const Found& found,
                    const Missing& missing);
    void readResourceMetadata(const QJsonObject& document, const QUrl& from);
    void findAuthorizationServer(const QUrl& issuer);
    void legacyFallback();
    bool takeServerMetadata(const QJsonObject& document, const QUrl& issuer, bool legacy);
    void fail(const QString& why);

    QUrl m_mcpUrl;
    QUrl m_resourceMetadata;
    QPointer<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_reply;
    McpOAuthMetadata m_metadata;
    bool m_done = false;
};

} // namespace HalvernQtLib::QtAgent
