#pragma once

#include "McpAuthChallenge_p.h"
#include "McpOAuthDiscovery_p.h"

#include <QtAgent/McpServerConfig.h>
#include <QtAgent/McpTokenStore.h>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include <functional>

class QNetworkReply;

namespace HalvernQtLib::QtAgent {

class McpLoopbackRedirect;

// The OAuth side of one HTTP server: holds its tokens (read from and written to the token
// store) and, when the server refuses a request, gets a new one: the refresh token first,
// then the client-credentials grant for a machine client or a login in the browser
// (authorization code with PKCE, the redirect to a loopback listener). The requests are our
// own: Qt NetworkAuth of Qt 5.15 and 6.4 has neither PKCE nor resource indicators.
class McpOAuthFlow : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpOAuthFlow)

public:
    using UrlHandler = std::function<void(const QUrl&)>;

    static constexpr int DefaultLoginTimeoutMs = 5 * 60 * 1000;
    static constexpr int RequestTimeoutMs = 30000;
    static constexpr int MaxResponseBytes = 1024 * 1024;
    // A token this close to its end is treated as run out, so it does not expire in flight.
    static constexpr int ExpirySkewSeconds = 30;

    explicit McpOAuthFlow(const McpServerConfig& config, QObject* parent = nullptr);
    ~McpOAuthFlow() override;

    void setUrlHandler(const UrlHandler& handler) { m_handler = handler; }
    // Not owned; null keeps the tokens only here. Reads what it holds for this server.
    void setTokenStore(McpTokenStore* store);
    void setLoginTimeoutMs(int timeoutMs) { m_loginTimeoutMs = timeoutMs; }

    QString accessToken() const { return m_tokens.accessToken; }
    bool isBusy() const { return m_busy; }
    // The access token has run out and can be renewed before the server says so.
    bool hasExpired() const;
    // Gets a token the server takes; stepUp asks for the challenge's scopes on top of the
    // ones held. authorized() or failed() follows, unless it is busy already.
    void authorize(const McpAuthChallenge& challenge, bool stepUp);
    // Stops whatever runs; nothing is emitted after.
    void abort();

signals:
    void authorized();
    void failed(const QString& error);
    // A token or secret that must never be shown.
    void secretLearned(const QString& secret);

private:
    using Next = std::function<void()>;
    using Failure = std::function<void(const QString& why)>;
    using Answer = std::function<void(const QJsonObject& answer)>;

    void withMetadata(const Next& next);
    void renewOrObtain();
    void obtain();
    QStringList wantedScopes() const;
    void login();
    void withClient(const Next& next);
    void registerClient(const Next& next);
    void openBrowser();
    void takeRedirect(const QUrlQuery& query);
    void clientCredentials();
    void tokenRequest(QList<QPair<QString, QString>> form, const Failure& failure);
    void takeTokens(const QJsonObject& answer, bool refreshing);
    // POSTs body to url; answer() gets the JSON object of a 2xx, failure() the reason.
    void post(const QUrl& url, const QNetworkRequest& request, const QByteArray& body,
              const Answer& answer, const Failure& failure);
    void keep();
    void succeed();
    void fail(const QString& why);
    void stop();

    McpServerConfig m_config;
    QUrl m_resourceKey;
    McpTokenStore* m_store = nullptr;
    UrlHandler m_handler;
    int m_loginTimeoutMs = DefaultLoginTimeoutMs;
    McpOAuthTokens m_tokens;
    qint64 m_lifetime = -1; // seconds the last token was given; -1: unknown
    McpOAuthMetadata m_metadata;
    QUrl m_metadataFrom; // the resource_metadata the metadata was found through

    QNetworkAccessManager m_network;
    QPointer<McpOAuthDiscovery> m_discovery;
    QPointer<McpLoopbackRedirect> m_redirect;
    QPointer<QNetworkReply> m_reply;
    QTimer m_loginTimer;

    bool m_busy = false;
    McpAuthChallenge m_challenge;
    bool m_stepUp = false;
    QStringList m_requested; // the scopes of the last request for a token
    QString m_clientId;
    QString m_clientSecret;
    QString m_verifier;
    QString m_state;
};

} // namespace HalvernQtLib::QtAgent
