#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace HalvernQtLib::QtAgent {

/// What an OAuth login to one MCP server left behind: the tokens, and the client identity a
/// dynamic registration gave, so the next login does not register again.
struct QTAGENT_CORE_EXPORT McpOAuthTokens
{
    /// The bearer token sent to the MCP server; empty when there is none.
    QString accessToken;
    /// The token that gets a new access token without a login; may be empty.
    QString refreshToken;
    /// When the access token runs out; invalid when the server did not say.
    QDateTime expiresAt;
    /// The scopes the token was granted.
    QStringList scopes;
    /// The authorization server's issuer the tokens came from.
    QUrl issuer;
    /// The client id used to get them (configured or registered).
    QString clientId;
    /// The client secret a registration returned; empty for a public client.
    QString clientSecret;

    /// Whether there is anything worth keeping.
    bool isEmpty() const
    {
        return accessToken.isEmpty() && refreshToken.isEmpty() && clientId.isEmpty();
    }
};

/// Keeps OAuth tokens between logins, keyed by the MCP server's resource URL. The client reads
/// a server's entry before it starts a login and writes it after every token change; an
/// implementation may keep them anywhere, but must not show them.
class QTAGENT_CORE_EXPORT McpTokenStore
{
public:
    virtual ~McpTokenStore();

    /// The tokens kept for resource; empty when there are none.
    virtual McpOAuthTokens tokens(const QUrl& resource) const = 0;
    /// Keeps tokens for resource, replacing what was there.
    virtual void setTokens(const QUrl& resource, const McpOAuthTokens& tokens) = 0;
    /// Forgets what is kept for resource.
    virtual void removeTokens(const QUrl& resource) = 0;
};

/// A McpTokenStore that keeps tokens for as long as it lives; the client's default.
class QTAGENT_CORE_EXPORT InMemoryMcpTokenStore : public McpTokenStore
{
public:
    McpOAuthTokens tokens(const QUrl& resource) const override;
    void setTokens(const QUrl& resource, const McpOAuthTokens& tokens) override;
    void removeTokens(const QUrl& resource) override;

private:
    QHash<QString, McpOAuthTokens> m_tokens;
};

} // namespace HalvernQtLib::QtAgent
