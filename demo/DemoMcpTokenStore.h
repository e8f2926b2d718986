#pragma once

#include <QtAgent/McpTokenStore.h>

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

namespace HalvernQtLib::QtAgent {
class SecretStore;
} // namespace HalvernQtLib::QtAgent

// Keeps the MCP servers' OAuth tokens for the demo: in the system keychain when one answers
// (one entry per server, "mcp-oauth <resource URL>"), else in a JSON file readable by the owner
// only (by default mcp-tokens.json in the application's data folder). The client's calls are
// synchronous, so the tokens live in memory: load() reads the servers' entries before they
// connect, and every change is written through at once.
class DemoMcpTokenStore : public QObject, public HalvernQtLib::QtAgent::McpTokenStore
{
    Q_OBJECT
    Q_DISABLE_COPY(DemoMcpTokenStore)

public:
    // keychain is not owned and may be null; file empty means defaultFilePath().
    explicit DemoMcpTokenStore(HalvernQtLib::QtAgent::SecretStore* keychain,
                               const QString& file = QString(), QObject* parent = nullptr);
    ~DemoMcpTokenStore() override;

    static QString defaultFilePath();
    QString filePath() const;
    // Whether the keychain holds the tokens; false once it said there is no service (or when
    // there is none), and the file does.
    bool usesKeychain() const;

    // Reads what is kept for resources, then emits loaded(); entries read before are kept.
    void load(const QList<QUrl>& resources);
    bool isLoading() const;

    HalvernQtLib::QtAgent::McpOAuthTokens tokens(const QUrl& resource) const override;
    void setTokens(const QUrl& resource,
                   const HalvernQtLib::QtAgent::McpOAuthTokens& tokens) override;
    void removeTokens(const QUrl& resource) override;

signals:
    void loaded();

private:
    void useFile();
    void readFile();
    void writeFile();
    void writeToKeychain(const QString& key);
    void loadedOne();

    QPointer<HalvernQtLib::QtAgent::SecretStore> m_keychain;
    QString m_file;
    bool m_usesKeychain = false;
    int m_pending = 0;
    QHash<QString, HalvernQtLib::QtAgent::McpOAuthTokens> m_tokens;
};

// The JSON form tokens are kept in, and back.
QJsonObject mcpTokensToJson(const HalvernQtLib::QtAgent::McpOAuthTokens& tokens);
HalvernQtLib::QtAgent::McpOAuthTokens mcpTokensFromJson(const QJsonObject& object);
