#pragma once

#include "McpCatalog_p.h"
#include "McpHandshake_p.h"
#include "McpRedactor_p.h"
#include "McpRequestJobs_p.h"
#include "McpServerRequests_p.h"
#include "McpTransport_p.h"

#include <QtAgent/McpClient.h>

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaMethod>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {

// The outcome of one request: a result, a JSON-RPC error, or a failure of our own (timeout,
// transport) with its text.
struct McpOutcome
{
    bool ok = false;
    QJsonObject result;
    bool hasError = false;
    int code = 0;
    QString message;
    QJsonValue data;
    QString failure;

    QString text() const { return hasError ? message : failure; }
};

// McpClient's state and its requests in flight. The catalog, the handshake, the jobs handed
// out and the answers to the server's requests are units of their own that work on it.
class McpClientPrivate
{
public:
    using Done = std::function<void(const McpOutcome&)>;

    static constexpr int methodNotFound = -32601;

    enum class State
    {
        Idle,
        Opening,
        Probing,
        Initializing,
        Listing,
        Ready,
    };

    struct Pending
    {
        QString method;
        QJsonObject message;
        Done done;
        QTimer* timer = nullptr;
        bool cancelOnTimeout = true;
        bool sessionRetried = false;
        // Fails the request's job when the client goes away, without touching the client.
        std::function<void(const QString&)> orphan;
    };

    struct Call
    {
        QPointer<ToolInvocation> invocation;
        QString tool;
        QString progressToken;
    };

    McpClientPrivate(McpClient* q, const McpServerConfig& config);
    virtual ~McpClientPrivate();
    Q_DISABLE_COPY(McpClientPrivate)

    // What takes McpClient's friendship or a member of it, so only McpClient::Private does it:
    // asking who listens to a signal, making and withdrawing the requests the host answers.
    virtual bool isSignalConnected(const QMetaMethod& signal) const = 0;
    virtual McpElicitation* createElicitation(const QJsonObject& params,
                                              std::function<void(const QJsonObject&)> respond) = 0;
    virtual McpSamplingRequest* createSamplingRequest(const QJsonObject& params,
                                                      const QVector<ChatMessage>& messages,
                                                      std::function<void(bool)> decide) = 0;
    virtual void withdraw(McpElicitation* request) = 0;
    virtual void withdraw(McpSamplingRequest* request) = 0;

    QString text(const char* format) const { return QString::fromUtf8(format).arg(config.name); }

    void start();
    // What this client answers, as it declares it: roots once they are set.
    QJsonObject clientCapabilities() const;
    // clientCapabilities() for an initialize, which fixes them for the session.
    QJsonObject declaredCapabilities();
    // logging/setLevel, where a level is set and the server offers logging.
    void sendLogLevel();
    void failConnection(const QString& error);
    // A login holds every request back: its time does not count against their timeouts.
    void pauseTimeouts(bool pause);
    // These return false when a handler of what they emitted deleted the client.
    bool endTransport(const QString& error);

    qint64 send(const QString& method, QJsonObject params, const Done& done, int timeoutMs,
                bool cancelOnTimeout = true, bool envelope = false);
    void notify(const QString& method, const QJsonObject& params = QJsonObject());
    void dispatch(const QJsonObject& incoming);
    void handleNotification(const QString& method, const QJsonObject& params);
    // Takes request id off the books, its timeout stopped; false when it was not on them.
    bool takePending(qint64 id, Pending* entry);
    void complete(qint64 id, const McpOutcome& outcome);
    void cancelRequest(qint64 id, const QString& reason);
    bool failAllPending(const QString& error);

    McpClient* q;
    McpServerConfig config;
    // Every text of the server passes it before anyone sees it.
    McpRedactor redactor;
    QPointer<McpTransport> transport;
    std::function<void(const QUrl&)> authorizationUrlHandler;
    McpTokenStore* tokenStore = nullptr;
    InMemoryMcpTokenStore ownTokens;
    int authorizationTimeoutMs = 5 * 60 * 1000;
    // Request timeouts stopped while a login runs.
    QVector<QPointer<QTimer>> pausedTimers;
    State state = State::Idle;
    bool stateless = false;
    QString version;
    QJsonObject serverInfo;
    QJsonObject capabilities;
    // What is subscribed, as sent; subscribed again in a new session.
    QSet<QString> subscribed;
    QList<QUrl> roots;
    bool rootsSet = false;
    bool rootsDeclared = false; // in the initialize of this session
    QString logLevel;
    QPointer<ChatModel> samplingModel;
    QString error;
    int probeTimeoutMs = 3000; // see setProbeTimeoutMs()
    qint64 nextId = 1;
    QHash<qint64, Pending> pending;
    QHash<qint64, Call> calls;
    QHash<QString, qint64> progressTokens;
    // How many of the transport's signals are being handled now; shared, so it outlives a
    // client deleted from inside one of them.
    std::shared_ptr<int> transportSignals = std::make_shared<int>(0);

    McpCatalog catalog;
    McpHandshake handshake;
    McpServerRequests serverRequests;
    McpRequestJobs jobs;
};

} // namespace HalvernQtLib::QtAgent
