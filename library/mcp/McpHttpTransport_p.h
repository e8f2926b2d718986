#pragma once

#include "McpTransport_p.h"
#include "network/EventStreamDecoder_p.h"

#include <QtAgent/McpServerConfig.h>
#include <QtAgent/McpTokenStore.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>

class QNetworkReply;

namespace HalvernQtLib::QtAgent {

class McpOAuthFlow;
struct McpAuthChallenge;

// Streamable HTTP: a POST per message, answered with JSON or an event stream of messages. In
// the handshake revisions the server's Mcp-Session-Id is kept and sent, a GET event stream
// carries server notifications and is resumed with Last-Event-ID after its retry: delay, a
// request's event stream that ends before its answer is resumed the same way, and close()
// ends the session with DELETE. A 401, or a 403 for want of scope, holds the request back
// while the OAuth flow gets a token, then sends it again with the token.
class McpHttpTransport : public McpTransport
{
    Q_OBJECT
    Q_DISABLE_COPY(McpHttpTransport)

public:
    static constexpr int MaxMessageBytes = 16 * 1024 * 1024;
    static constexpr int MaxSessionIdBytes = 1024;
    // How often a request's event stream is resumed before the request fails.
    static constexpr int MaxResumes = 5;
    // How much of a body that is no answer an error text shows.
    static constexpr int BodyExtractBytes = 200;
    // How often one request is sent again with a new token before it fails.
    static constexpr int MaxAuthRounds = 3;

    explicit McpHttpTransport(const McpServerConfig& config, QObject* parent = nullptr);
    ~McpHttpTransport() override;

    void open() override;
    void send(const QJsonObject& message) override;
    void close() override;
    void abandon(qint64 requestId) override;
    void setProtocolVersion(const QString& version) override;
    void handshakeCompleted() override;
    void clearSession() override;

    // How a login is run; the store is not owned and must outlive the transport.
    void setAuthorization(const std::function<void(const QUrl&)>& urlHandler, McpTokenStore* store,
                          int loginTimeoutMs);

private:
    // One request's exchange; a resumed event stream goes on in the same one.
    struct Exchange
    {
        qint64 requestId = -1; // -1: a notification or an answer of ours
        bool withSession = false;
        bool resumable = false; // not stateless: its stream can be picked up with GET
        bool started = false;
        bool eventStream = false;
        bool answered = false;
        QJsonObject message; // sent again after a login
        QString token;       // the access token it was sent with
        int authRounds = 0;
        bool steppedUp = false;
        QByteArray body;
        std::unique_ptr<EventStreamDecoder> decoder =
            std::make_unique<EventStreamDecoder>(MaxMessageBytes);
        // Of all its streams so far: where to resume, and how long to wait first.
        QString lastEventId;
        int retryMs = -1;
        int resumes = 0;
        QTimer* resumeTimer = nullptr;
    };

    QNetworkRequest request(const QByteArray& accept) const;
    void post(const std::shared_ptr<Exchange>& exchange, bool freshToken = false);
    // A 401 or 403 that the flow may cure; false when it is no OAuth refusal.
    bool holdForAuthorization(QNetworkReply* reply, const std::shared_ptr<Exchange>& exchange);
    void authorize(const McpAuthChallenge& challenge, bool stepUp);
    void authorized();
    void authorizationFailed(const QString& error);
    void readExchange(QNetworkReply* reply);
    // Keeps the server's session id; false when it was refused, which failed the connection.
    bool takeSessionId(QNetworkReply* reply);
    void finishExchange(QNetworkReply* reply);
    void deliver(const QByteArray& json, Exchange* exchange);
    void failExchange(QNetworkReply* reply, const QString& error);
    void resumeLater(const std::shared_ptr<Exchange>& exchange);
    void resume(const std::shared_ptr<Exchange>& exchange);
    void watch(QNetworkReply* reply, const std::shared_ptr<Exchange>& exchange);
    void stopResuming();
    QString statusText(QNetworkReply* reply, const QByteArray& body) const;
    QString unansweredText(QNetworkReply* reply, const QByteArray& body) const;

    void openStream();
    void readStream();
    void streamEnded();

    McpServerConfig m_config;
    QNetworkAccessManager m_network;
    QString m_version;
    QByteArray m_sessionId;
    bool m_handshake = false; // the session era: a GET stream may carry notifications
    bool m_closing = false;
    QHash<QNetworkReply*, std::shared_ptr<Exchange>> m_exchanges;
    // Exchanges waiting to resume their stream, by request id.
    QHash<qint64, std::shared_ptr<Exchange>> m_resuming;
    McpOAuthFlow* m_oauth = nullptr;
    bool m_authorizing = false;
    // Messages waiting for the flow; held: sent after a 401, not for want of scope.
    struct Held
    {
        std::shared_ptr<Exchange> exchange;
        bool unauthorized = false;
    };
    QVector<Held> m_held;

    QPointer<QNetworkReply> m_stream;
    std::unique_ptr<EventStreamDecoder> m_streamDecoder;
    QString m_lastEventId;
    int m_retryMs = 1000;
    int m_streamFailures = 0;
    int m_quickEnds = 0; // streams in a row that ended at once
    QElapsedTimer m_streamClock;
    QTimer m_reconnect;
};

} // namespace HalvernQtLib::QtAgent
