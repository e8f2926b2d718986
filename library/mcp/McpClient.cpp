#include "McpClient.h"

#include "McpContent_p.h"
#include "McpHttpTransport_p.h"
#include "McpRedactor_p.h"
#include "McpStdioTransport_p.h"
#include "McpTransport_p.h"

#include <QtAgent/ChatModel.h>

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMetaMethod>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>
#include <utility>

namespace HalvernQtLib::QtAgent {

namespace {

const QString statelessVersion = QStringLiteral("2026-07-28");
// Newest first: initialize asks for the first, and a server's counter-offer must be one of them.
const QStringList handshakeVersions = {QStringLiteral("2025-11-25"), QStringLiteral("2025-06-18"),
                                       QStringLiteral("2025-03-26")};

constexpr int methodNotFound = -32601;
constexpr int invalidParams = -32602;
constexpr int internalError = -32603;
// What MCP hosts answer a sampling request the user refused with.
constexpr int userRejected = -1;
constexpr int defaultProbeTimeoutMs = 3000;
// What one list of a server may hold: a server that hands out cursors for ever, or a million
// tools, must not keep the client listing for ever or fill its memory. What is cut is said in
// errorString().
constexpr int maxListPages = 1000;
constexpr int maxListItems = 10000;
constexpr qint64 maxListBytes = 16 * 1024 * 1024;

QJsonObject clientInfo()
{
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("QtAgent")},
                       {QStringLiteral("version"), QStringLiteral("0.1.0")}};
}

QJsonObject message(const QString& method, const QJsonObject& params)
{
    QJsonObject out{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                    {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        out.insert(QStringLiteral("params"), params);
    return out;
}

// The request ids this client hands out are integers; anything else is not ours.
bool requestId(const QJsonValue& id, qint64* out)
{
    if (!id.isDouble())
        return false;
    const double value = id.toDouble();
    if (value != static_cast<double>(static_cast<qint64>(value)))
        return false;
    *out = static_cast<qint64>(value);
    return true;
}

// The newest version of ours that the server listed, or empty.
QString pickVersion(const QJsonValue& listed)
{
    QStringList offered;
    for (const QJsonValue& value : listed.toArray())
        offered.append(value.toString());
    if (offered.contains(statelessVersion))
        return statelessVersion;
    for (const QString& version : handshakeVersions) {
        if (offered.contains(version))
            return version;
    }
    return QString();
}

} // namespace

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

class McpClient::Private
{
public:
    using Done = std::function<void(const McpOutcome&)>;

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

    // The lists a server offers, listed before ready() and again when it says they changed.
    enum class Catalog
    {
        Tools,
        Resources, // with the resource templates
        Prompts,
    };
    struct CatalogState
    {
        bool listing = false;
        bool again = false; // the server said it changed while it was being listed
    };

    struct Call
    {
        QPointer<ToolInvocation> invocation;
        QString tool;
        QString progressToken;
    };

    Private(McpClient* q, const McpServerConfig& config)
        : q(q)
        , config(config)
        , redactor(config)
    {}

    QString text(const char* format) const { return QString::fromUtf8(format).arg(config.name); }

    void start();
    void probe();
    void handshake(const QString& version);
    // One paginated list as it is gathered.
    struct Listing
    {
        QString method; // "tools/list"
        QString key;    // "tools"
        QString noun;   // for texts: "tools"
        QVector<QJsonObject> items;
        qint64 bytes = 0;
        int pages = 0;
        QSet<QString> cursors;
        QString cut; // what was left out, for errorString()
    };
    using ListDone = std::function<void(const McpOutcome* failure, const Listing& listing)>;

    // failure is null when the list is complete (or was cut, see cut).
    void list(const std::shared_ptr<Listing>& listing, const QString& cursor, const ListDone& done);
    void listAll(const QString& method, const QString& key, const QString& noun,
                 const ListDone& done);
    bool offers(Catalog catalog) const;
    void listCatalog(Catalog catalog);
    void listTools();
    void listResources();
    void listPrompts();
    // A catalog's listing ended; changed: with a new list (not a failed refresh).
    void catalogListed(Catalog catalog, bool changed);
    void refresh(Catalog catalog);
    void becomeReady();
    void setNote(const QString& noun, const QString& note);
    // Why a request cannot be sent now; empty when it can.
    QString refusal(const char* capability, const char* missing) const;
    QString failureText(const QString& what, const McpOutcome& outcome) const;
    // How the server wrote the URI, so it gets back what it gave.
    QString wireUri(const QUrl& uri) const;
    template <typename Job>
    void track(Job* job, qint64 id);
    McpResourceJob* subscription(const QUrl& uri, bool subscribe, QObject* parent);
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
    void answerServerRequest(const QJsonObject& request);
    // Sends the answer to the server's request id, on the transport it came by.
    std::function<void(const QJsonObject&)> responder(const QJsonValue& id);
    bool elicit(const QJsonObject& request, const std::function<void(const QJsonObject&)>& send);
    bool sample(const QJsonObject& request, const std::function<void(const QJsonObject&)>& send);
    // Ends the server's requests still open: answered as cancelled/denied when answer, else
    // withdrawn without an answer.
    void endServerRequests(bool answer);
    void handleNotification(const QString& method, const QJsonObject& params);
    void complete(qint64 id, const McpOutcome& outcome);
    void cancelRequest(qint64 id, const QString& reason);
    void onSessionLost(qint64 id);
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
    QVector<McpToolInfo> tools;
    QVector<McpResourceInfo> resources;
    QVector<McpResourceTemplate> resourceTemplates;
    QVector<McpPromptInfo> prompts;
    // Listed resources by URI, as the server wrote it.
    QHash<QUrl, QString> rawUris;
    // What is subscribed, as sent; subscribed again in a new session.
    QSet<QString> subscribed;
    CatalogState catalogs[3];
    QList<QUrl> roots;
    bool rootsSet = false;
    bool rootsDeclared = false; // in the initialize of this session
    QString logLevel;
    QPointer<ChatModel> samplingModel;
    // The server's requests the host has not answered yet, by their id as compact JSON.
    QHash<QString, QPointer<QObject>> serverRequests;
    QString error;
    int probeTimeoutMs = defaultProbeTimeoutMs;
    bool initializeRetried = false;
    // What each list left out, by noun; errorString() while ready.
    QMap<QString, QString> notes;
    bool reinitializing = false;
    QVector<qint64> awaitingSession;
    qint64 nextId = 1;
    QHash<qint64, Pending> pending;
    QHash<qint64, Call> calls;
    QHash<QString, qint64> progressTokens;
    // How many of the transport's signals are being handled now; shared, so it outlives a
    // client deleted from inside one of them.
    std::shared_ptr<int> transportSignals = std::make_shared<int>(0);
};

namespace {

// Marks a transport signal as being handled for as long as it lives.
class TransportSignalScope
{
public:
    explicit TransportSignalScope(std::shared_ptr<int> depth)
        : m_depth(std::move(depth))
    {
        ++*m_depth;
    }
    ~TransportSignalScope() { --*m_depth; }
    Q_DISABLE_COPY(TransportSignalScope)

private:
    std::shared_ptr<int> m_depth;
};

} // namespace

McpClient::McpClient(const McpServerConfig& config, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, config))
{}

McpClient::~McpClient()
{
    // Calls still running end here: their invocations belong to their callers, who are owed
    // an outcome. A call made from one of those outcomes fails as made while not connected.
    d->endServerRequests(true);
    d->state = Private::State::Idle;
    const QList<Private::Call> calls = d->calls.values();
    d->calls.clear();
    QVector<std::function<void(const QString&)>> orphans;
    for (auto it = d->pending.begin(); it != d->pending.end(); ++it) {
        delete it->timer;
        if (it->orphan)
            orphans.append(it->orphan);
    }
    d->pending.clear();
    for (const auto& orphan : orphans)
        orphan(d->text("MCP server '%1' was disconnected."));
    for (const Private::Call& call : calls) {
        if (call.invocation) {
            ToolResult gone;
            gone.error = d->text("MCP server '%1' was disconnected.");
            call.invocation->finish(gone);
        }
    }
    // The transport ends its server as it goes; nothing it emits meanwhile may reach us. A
    // client deleted from inside one of the transport's signals leaves it to the event loop,
    // since the transport is still at work further up the stack.
    // That holds for one closed a moment ago (in a failed() handler, say) as well.
    const auto transports = findChildren<McpTransport*>(QString(), Qt::FindDirectChildrenOnly);
    for (McpTransport* transport : transports) {
        transport->disconnect(this);
        if (*d->transportSignals > 0) {
            transport->setParent(nullptr);
            transport->deleteLater();
        } else {
            delete transport;
        }
    }
}

McpServerConfig McpClient::config() const
{
    return d->config;
}

void McpClient::connectToServer()
{
    if (d->state != Private::State::Idle)
        return;
    d->state = Private::State::Opening;
    d->error.clear();
    d->version.clear();
    d->serverInfo = QJsonObject();
    d->stateless = false;
    d->initializeRetried = false;
    // Nothing may be emitted before the caller got control back.
    QTimer::singleShot(0, this, [this] {
        if (d->state == Private::State::Opening && !d->transport)
            d->start();
    });
}

void McpClient::disconnectFromServer()
{
    if (d->state == Private::State::Idle)
        return;
    if (!d->endTransport(d->text("MCP server '%1' was disconnected.")))
        return;
    d->error.clear();
    emit disconnected();
}

bool McpClient::isReady() const
{
    return d->state == Private::State::Ready;
}

QString McpClient::protocolVersion() const
{
    return isReady() ? d->version : QString();
}

QJsonObject McpClient::serverInfo() const
{
    return d->serverInfo;
}

QVector<McpToolInfo> McpClient::tools() const
{
    return d->tools;
}

QString McpClient::errorString() const
{
    return d->error;
}

void McpClient::setAuthorizationUrlHandler(std::function<void(const QUrl&)> handler)
{
    d->authorizationUrlHandler = std::move(handler);
}

void McpClient::setTokenStore(McpTokenStore* store)
{
    d->tokenStore = store;
}

McpTokenStore* McpClient::tokenStore() const
{
    return d->tokenStore ? d->tokenStore : &d->ownTokens;
}

void McpClient::setAuthorizationTimeoutMs(int timeoutMs)
{
    d->authorizationTimeoutMs = qMax(1, timeoutMs);
}

void McpClient::setProbeTimeoutMs(int timeoutMs)
{
    d->probeTimeoutMs = qMax(1, timeoutMs);
}

ToolInvocation* McpClient::callTool(const QString& name, const QJsonObject& arguments,
                                    QObject* parent)
{
    auto* invocation = new ToolInvocation(parent);
    if (d->state != Private::State::Ready) {
        ToolResult notConnected;
        notConnected.error = d->text("MCP server '%1' is not connected.");
        invocation->finishLater(notConnected);
        return invocation;
    }
    const qint64 id = d->nextId;
    const QString token = QStringLiteral("qtagent-progress-%1").arg(id);
    const QPointer<ToolInvocation> guard(invocation);
    QJsonObject params{
        {QStringLiteral("name"), name},
        {QStringLiteral("arguments"), arguments},
        {QStringLiteral("_meta"), QJsonObject{{QStringLiteral("progressToken"), token}}}};
    d->send(
        QStringLiteral("tools/call"), params,
        [this, guard, name, token](const McpOutcome& outcome) {
            d->progressTokens.remove(token);
            if (!guard)
                return;
            ToolResult result;
            if (outcome.ok) {
                result = McpContent::toolResult(outcome.result, d->redactor);
            } else if (outcome.hasError) {
                result.error = QStringLiteral("MCP server '%1' failed tool %2: %3")
                                   .arg(d->config.name, name, outcome.message);
            } else {
                result.error = outcome.failure;
            }
            guard->finish(result);
        },
        d->config.requestTimeoutMs);
    d->calls.insert(id, Private::Call{guard, name, token});
    d->progressTokens.insert(token, id);
    const auto giveUp = [this, id] {
        if (d->pending.contains(id))
            d->cancelRequest(id, QStringLiteral("The call was canceled."));
    };
    connect(invocation, &ToolInvocation::canceled, this, giveUp);
    connect(invocation, &QObject::destroyed, this, giveUp);
    return invocation;
}

void McpClient::setRoots(const QList<QUrl>& roots)
{
    QList<QUrl> files;
    for (const QUrl& root : roots) {
        if (root.isLocalFile())
            files.append(root);
    }
    const bool changed = !d->rootsSet || files != d->roots;
    d->roots = files;
    d->rootsSet = true;
    // A handshake server learns of roots only from initialize, and only then may it be told of
    // a change. A stateless one reads the capability from each request's envelope.
    if (changed && d->rootsDeclared && d->state == Private::State::Ready && !d->stateless)
        d->notify(QStringLiteral("notifications/roots/list_changed"));
}

QList<QUrl> McpClient::roots() const
{
    return d->roots;
}

void McpClient::setLogLevel(const QString& level)
{
    static const QStringList levels{QStringLiteral("debug"),  QStringLiteral("info"),
                                    QStringLiteral("notice"), QStringLiteral("warning"),
                                    QStringLiteral("error"),  QStringLiteral("critical"),
                                    QStringLiteral("alert"),  QStringLiteral("emergency")};
    if (!levels.contains(level) || level == d->logLevel)
        return;
    d->logLevel = level;
    if (d->state == Private::State::Ready)
        d->sendLogLevel();
}

QString McpClient::logLevel() const
{
    return d->logLevel;
}

void McpClient::setSamplingModel(ChatModel* model)
{
    d->samplingModel = model;
}

ChatModel* McpClient::samplingModel() const
{
    return d->samplingModel;
}

QJsonObject McpClient::serverCapabilities() const
{
    return d->capabilities;
}

QVector<McpResourceInfo> McpClient::resources() const
{
    return d->resources;
}

QVector<McpResourceTemplate> McpClient::resourceTemplates() const
{
    return d->resourceTemplates;
}

QVector<McpPromptInfo> McpClient::prompts() const
{
    return d->prompts;
}

McpResourceJob* McpClient::readResource(const QUrl& uri, QObject* parent)
{
    auto* job = new McpResourceJob(parent);
    const QString refused = d->refusal("resources", "MCP server '%1' offers no resources.");
    if (!refused.isEmpty()) {
        job->failLater(refused);
        return job;
    }
    const QString raw = d->wireUri(uri);
    const QPointer<McpResourceJob> guard(job);
    const qint64 id = d->send(
        QStringLiteral("resources/read"), QJsonObject{{QStringLiteral("uri"), raw}},
        [this, guard, raw](const McpOutcome& outcome) {
            if (!guard)
                return;
            if (!outcome.ok) {
                guard->fail(d->failureText(QStringLiteral("could not read %1").arg(raw), outcome));
                return;
            }
            QVector<McpResourceContent> contents;
            QString problem;
            if (!McpContent::resourceContents(outcome.result, d->redactor, &contents, &problem)) {
                guard->fail(d->redactor.redact(
                    QStringLiteral("MCP server '%1' sent %2 in a form that cannot be read: %3")
                        .arg(d->config.name, raw, problem)));
                return;
            }
            guard->finish(contents);
        },
        d->config.requestTimeoutMs);
    d->track(job, id);
    return job;
}

McpResourceJob* McpClient::subscribeResource(const QUrl& uri, QObject* parent)
{
    return d->subscription(uri, true, parent);
}

McpResourceJob* McpClient::unsubscribeResource(const QUrl& uri, QObject* parent)
{
    return d->subscription(uri, false, parent);
}

McpResourceJob* McpClient::Private::subscription(const QUrl& uri, bool subscribe, QObject* parent)
{
    auto* job = new McpResourceJob(parent);
    QString refused = refusal("resources", "MCP server '%1' offers no resources.");
    if (refused.isEmpty() && !capabilities.value(QLatin1String("resources"))
                                  .toObject()
                                  .value(QLatin1String("subscribe"))
                                  .toBool())
        refused = text("MCP server '%1' offers no resource subscriptions.");
    // That revision subscribes through a stream of its own, which this client does not open.
    if (refused.isEmpty() && stateless)
        refused = QStringLiteral("MCP server '%1' speaks revision %2, whose subscriptions this "
                                 "client does not support.")
                      .arg(config.name, statelessVersion);
    if (!refused.isEmpty()) {
        job->failLater(refused);
        return job;
    }
    const QString raw = wireUri(uri);
    const QPointer<McpResourceJob> guard(job);
    const qint64 id = send(
        subscribe ? QStringLiteral("resources/subscribe") : QStringLiteral("resources/unsubscribe"),
        QJsonObject{{QStringLiteral("uri"), raw}},
        [this, guard, raw, subscribe](const McpOutcome& outcome) {
            if (outcome.ok) {
                if (subscribe)
                    subscribed.insert(raw);
                else
                    subscribed.remove(raw);
            }
            if (!guard)
                return;
            if (!outcome.ok) {
                guard->fail(failureText(QStringLiteral("could not %1 %2")
                                            .arg(subscribe ? QStringLiteral("subscribe to")
                                                           : QStringLiteral("unsubscribe from"),
                                                 raw),
                                        outcome));
                return;
            }
            guard->finish({});
        },
        config.requestTimeoutMs);
    track(job, id);
    return job;
}

McpPromptJob* McpClient::getPrompt(const QString& name, const QJsonObject& arguments,
                                   QObject* parent)
{
    auto* job = new McpPromptJob(parent);
    const QString refused = d->refusal("prompts", "MCP server '%1' offers no prompts.");
    if (!refused.isEmpty()) {
        job->failLater(refused);
        return job;
    }
    // The protocol passes prompt arguments as strings only.
    QJsonObject strings;
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        const QJsonValue value = it.value();
        QString text;
        if (value.isString())
            text = value.toString();
        else if (value.isBool())
            text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else if (value.isDouble())
            text = QString::number(value.toDouble());
        else if (value.isObject() || value.isArray())
            text = QString::fromUtf8(
                value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                                 : QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        else
            continue;
        strings.insert(it.key(), text);
    }
    QJsonObject params{{QStringLiteral("name"), name}};
    if (!strings.isEmpty())
        params.insert(QStringLiteral("arguments"), strings);
    const QPointer<McpPromptJob> guard(job);
    const qint64 id = d->send(
        QStringLiteral("prompts/get"), params,
        [this, guard, name](const McpOutcome& outcome) {
            if (!guard)
                return;
            if (!outcome.ok) {
                guard->fail(d->failureText(QStringLiteral("could not fill in prompt %1").arg(name),
                                           outcome));
                return;
            }
            guard->finish(
                d->redactor.redact(outcome.result.value(QLatin1String("description")).toString()),
                McpContent::promptMessages(outcome.result, d->redactor));
        },
        d->config.requestTimeoutMs);
    d->track(job, id);
    return job;
}

McpCompletionJob* McpClient::completeArgument(const McpCompletionReference& reference,
                                              const QString& argument, const QString& value,
                                              const QJsonObject& context, QObject* parent)
{
    auto* job = new McpCompletionJob(parent);
    const QString refused =
        d->refusal("completions", "MCP server '%1' offers no argument completion.");
    if (!refused.isEmpty()) {
        job->failLater(refused);
        return job;
    }
    const bool prompt = reference.type == McpCompletionReference::Type::Prompt;
    QJsonObject params{
        {QStringLiteral("ref"),
         prompt ? QJsonObject{{QStringLiteral("type"), QStringLiteral("ref/prompt")},
                              {QStringLiteral("name"), reference.name}}
                : QJsonObject{{QStringLiteral("type"), QStringLiteral("ref/resource")},
                              {QStringLiteral("uri"), reference.name}}},
        {QStringLiteral("argument"),
         QJsonObject{{QStringLiteral("name"), argument}, {QStringLiteral("value"), value}}}};
    if (!context.isEmpty())
        params.insert(QStringLiteral("context"),
                      QJsonObject{{QStringLiteral("arguments"), context}});
    const QPointer<McpCompletionJob> guard(job);
    const qint64 id = d->send(
        QStringLiteral("completion/complete"), params,
        [this, guard, argument](const McpOutcome& outcome) {
            if (!guard)
                return;
            if (!outcome.ok) {
                guard->fail(
                    d->failureText(QStringLiteral("could not complete %1").arg(argument), outcome));
                return;
            }
            const QJsonObject completion =
                outcome.result.value(QLatin1String("completion")).toObject();
            QStringList values;
            for (const QJsonValue& entry : completion.value(QLatin1String("values")).toArray()) {
                if (entry.isString() && values.size() < McpCompletionJob::MaxValues)
                    values.append(d->redactor.redact(entry.toString()));
            }
            const QJsonValue total = completion.value(QLatin1String("total"));
            guard->finish(values, total.isDouble() ? total.toInt() : -1,
                          completion.value(QLatin1String("hasMore")).toBool());
        },
        d->config.requestTimeoutMs);
    d->track(job, id);
    return job;
}

void McpClient::Private::start()
{
    McpTransport* created = nullptr;
    const QString scheme = config.url.scheme();
    if (!config.command.isEmpty()) {
        created = new McpStdioTransport(config, q);
    } else if (config.url.isValid() &&
               (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        auto* http = new McpHttpTransport(config, q);
        QObject::connect(http, &McpTransport::secretLearned, q,
                         [this](const QString& secret) { redactor.hide(secret); });
        QObject::connect(http, &McpTransport::authorizing, q,
                         [this](bool running) { pauseTimeouts(running); });
        http->setAuthorization(authorizationUrlHandler, q->tokenStore(), authorizationTimeoutMs);
        created = http;
    } else {
        failConnection(text("MCP server '%1' has neither a command nor an http(s) URL."));
        return;
    }
    transport = created;
    const std::shared_ptr<int> depth = transportSignals;
    QObject::connect(created, &McpTransport::opened, q, [this, depth] {
        const TransportSignalScope scope(depth);
        if (state == State::Opening)
            probe();
    });
    QObject::connect(created, &McpTransport::messageReceived, q,
                     [this, depth](const QJsonObject& incoming) {
                         const TransportSignalScope scope(depth);
                         dispatch(incoming);
                     });
    QObject::connect(created, &McpTransport::failed, q, [this, depth](const QString& raw) {
        const TransportSignalScope scope(depth);
        const QString why = redactor.redact(raw);
        const bool wasReady = state == State::Ready;
        if (!endTransport(why))
            return;
        error = why;
        if (wasReady)
            emit q->disconnected();
        else
            emit q->failed(why);
    });
    QObject::connect(created, &McpTransport::requestFailed, q,
                     [this, depth](qint64 id, const QString& why) {
                         const TransportSignalScope scope(depth);
                         McpOutcome outcome;
                         outcome.failure = redactor.redact(why);
                         complete(id, outcome);
                     });
    QObject::connect(created, &McpTransport::sessionLost, q, [this, depth](qint64 id) {
        const TransportSignalScope scope(depth);
        onSessionLost(id);
    });
    created->open();
}

void McpClient::Private::probe()
{
    state = State::Probing;
    send(
        QStringLiteral("server/discover"), QJsonObject(),
        [this](const McpOutcome& outcome) {
            if (state != State::Probing)
                return;
            if (outcome.ok) {
                const QJsonValue supported =
                    outcome.result.value(QLatin1String("supportedVersions"));
                const QString chosen = pickVersion(supported);
                if (chosen == statelessVersion) {
                    stateless = true;
                    version = statelessVersion;
                    serverInfo = outcome.result.value(QLatin1String("serverInfo")).toObject();
                    if (transport)
                        transport->setProtocolVersion(version);
                    capabilities = outcome.result.value(QLatin1String("capabilities")).toObject();
                    state = State::Listing;
                    listCatalog(Catalog::Tools);
                    return;
                }
                handshake(chosen.isEmpty() ? handshakeVersions.constFirst() : chosen);
                return;
            }
            // A list of versions means "not this one": retry with one of ours from it.
            const QJsonValue listed = outcome.data.toObject().value(QLatin1String("supported"));
            if (outcome.hasError && listed.isArray()) {
                const QString chosen = pickVersion(listed);
                if (chosen.isEmpty() || chosen == statelessVersion) {
                    failConnection(
                        QStringLiteral("MCP server '%1' speaks none of our protocol versions (%2).")
                            .arg(config.name,
                                 listed.toVariant().toStringList().join(QStringLiteral(", "))));
                    return;
                }
                handshake(chosen);
                return;
            }
            // Method not found, any other error, or silence: a server of the handshake era.
            handshake(handshakeVersions.constFirst());
        },
        probeTimeoutMs, false, true);
}

void McpClient::Private::handshake(const QString& requested)
{
    state = State::Initializing;
    const QJsonObject params{{QStringLiteral("protocolVersion"), requested},
                             {QStringLiteral("capabilities"), declaredCapabilities()},
                             {QStringLiteral("clientInfo"), clientInfo()}};
    send(
        QStringLiteral("initialize"), params,
        [this, requested](const McpOutcome& outcome) {
            if (state != State::Initializing)
                return;
            if (!outcome.ok) {
                const QJsonValue listed = outcome.data.toObject().value(QLatin1String("supported"));
                const QString chosen = pickVersion(listed);
                if (outcome.hasError && !initializeRetried && !chosen.isEmpty() &&
                    chosen != requested && chosen != statelessVersion) {
                    initializeRetried = true;
                    handshake(chosen);
                    return;
                }
                failConnection(outcome.hasError
                                   ? QStringLiteral("MCP server '%1' refused to initialize: %2")
                                         .arg(config.name, outcome.message)
                                   : outcome.failure);
                return;
            }
            const QString chosen =
                outcome.result.value(QLatin1String("protocolVersion")).toString();
            if (!handshakeVersions.contains(chosen)) {
                failConnection(QStringLiteral("MCP server '%1' chose protocol version %2, which "
                                              "this client does not speak.")
                                   .arg(config.name, chosen));
                return;
            }
            version = chosen;
            serverInfo = outcome.result.value(QLatin1String("serverInfo")).toObject();
            if (transport)
                transport->setProtocolVersion(version);
            notify(QStringLiteral("notifications/initialized"));
            if (transport)
                transport->handshakeCompleted();
            capabilities = outcome.result.value(QLatin1String("capabilities")).toObject();
            state = State::Listing;
            listCatalog(Catalog::Tools);
        },
        config.requestTimeoutMs);
}

void McpClient::Private::list(const std::shared_ptr<Listing>& listing, const QString& cursor,
                              const ListDone& done)
{
    QJsonObject params;
    if (!cursor.isEmpty())
        params.insert(QStringLiteral("cursor"), cursor);
    send(
        listing->method, params,
        [this, listing, done](const McpOutcome& outcome) {
            if (!outcome.ok) {
                done(&outcome, *listing);
                return;
            }
            Listing& gathered = *listing;
            const QString server = config.name;
            for (const QJsonValue& value : outcome.result.value(gathered.key).toArray()) {
                if (!value.isObject())
                    continue;
                if (gathered.items.size() >= maxListItems) {
                    gathered.cut = QStringLiteral("MCP server '%1' lists more than %2 %3; only "
                                                  "the first %2 are used.")
                                       .arg(server, QString::number(maxListItems), gathered.noun);
                    break;
                }
                const QJsonObject item = value.toObject();
                const qint64 size = QJsonDocument(item).toJson(QJsonDocument::Compact).size();
                if (gathered.bytes + size > maxListBytes) {
                    gathered.cut =
                        QStringLiteral("MCP server '%1' lists over 16 MiB of %2; only the first "
                                       "%3 are used.")
                            .arg(server, gathered.noun, QString::number(gathered.items.size()));
                    break;
                }
                gathered.bytes += size;
                gathered.items.append(item);
            }
            const QString next = outcome.result.value(QLatin1String("nextCursor")).toString();
            if (gathered.cut.isEmpty() && !next.isEmpty()) {
                if (gathered.cursors.contains(next)) {
                    gathered.cut = QStringLiteral("MCP server '%1' repeated a cursor while "
                                                  "listing its %2; the list may be incomplete.")
                                       .arg(server, gathered.noun);
                } else if (gathered.pages + 1 >= maxListPages) {
                    gathered.cut = QStringLiteral("MCP server '%1' lists its %2 on more than %3 "
                                                  "pages; only the first %3 are used.")
                                       .arg(server, gathered.noun, QString::number(maxListPages));
                } else {
                    gathered.cursors.insert(next);
                    ++gathered.pages;
                    list(listing, next, done);
                    return;
                }
            }
            done(nullptr, gathered);
        },
        config.requestTimeoutMs);
}

void McpClient::Private::listAll(const QString& method, const QString& key, const QString& noun,
                                 const ListDone& done)
{
    auto gathering = std::make_shared<Listing>();
    gathering->method = method;
    gathering->key = key;
    gathering->noun = noun;
    list(gathering, QString(), done);
}

bool McpClient::Private::offers(Catalog catalog) const
{
    switch (catalog) {
    case Catalog::Tools:
        // Listed whatever the server declares: servers that offer tools without saying so
        // are common.
        return true;
    case Catalog::Resources:
        return capabilities.contains(QLatin1String("resources"));
    case Catalog::Prompts:
        return capabilities.contains(QLatin1String("prompts"));
    }
    return false;
}

void McpClient::Private::listCatalog(Catalog catalog)
{
    catalogs[int(catalog)].listing = true;
    catalogs[int(catalog)].again = false;
    switch (catalog) {
    case Catalog::Tools:
        listTools();
        return;
    case Catalog::Resources:
        listResources();
        return;
    case Catalog::Prompts:
        listPrompts();
        return;
    }
}

void McpClient::Private::listTools()
{
    listAll(QStringLiteral("tools/list"), QStringLiteral("tools"), QStringLiteral("tools"),
            [this](const McpOutcome* failure, const Listing& gathered) {
                if (state != State::Listing && state != State::Ready)
                    return;
                if (failure) {
                    catalogs[int(Catalog::Tools)].listing = false;
                    if (state == State::Listing) {
                        failConnection(
                            QStringLiteral("MCP server '%1' could not list its tools: %2")
                                .arg(config.name, failure->text()));
                        return;
                    }
                    // A refresh that fails keeps the list we have.
                    catalogListed(Catalog::Tools, false);
                    return;
                }
                QVector<McpToolInfo> found;
                found.reserve(gathered.items.size());
                for (const QJsonObject& item : gathered.items) {
                    const McpToolInfo info = McpContent::toolInfo(item, redactor);
                    if (!info.name.trimmed().isEmpty())
                        found.append(info);
                }
                tools = found;
                setNote(gathered.noun, gathered.cut);
                catalogListed(Catalog::Tools, true);
            });
}

void McpClient::Private::listResources()
{
    // The resources first, then the templates; resourcesChanged() once both are in.
    listAll(
        QStringLiteral("resources/list"), QStringLiteral("resources"), QStringLiteral("resources"),
        [this](const McpOutcome* failure, const Listing& gathered) {
            if (state != State::Listing && state != State::Ready)
                return;
            if (failure) {
                // A server's resources are not worth its tools: the connection goes on.
                setNote(gathered.noun, QStringLiteral("MCP server '%1' could not list its "
                                                      "resources: %2")
                                           .arg(config.name, failure->text()));
                catalogListed(Catalog::Resources, false);
                return;
            }
            QVector<McpResourceInfo> found;
            QHash<QUrl, QString> raw;
            for (const QJsonObject& item : gathered.items) {
                const McpResourceInfo info = McpContent::resourceInfo(item, redactor);
                if (info.uri.isEmpty())
                    continue;
                found.append(info);
                raw.insert(info.uri, item.value(QLatin1String("uri")).toString());
            }
            resources = found;
            rawUris = raw;
            setNote(gathered.noun, gathered.cut);
            listAll(QStringLiteral("resources/templates/list"), QStringLiteral("resourceTemplates"),
                    QStringLiteral("resource templates"),
                    [this](const McpOutcome* failure, const Listing& gathered) {
                        if (state != State::Listing && state != State::Ready)
                            return;
                        if (!failure) {
                            QVector<McpResourceTemplate> found;
                            for (const QJsonObject& item : gathered.items) {
                                const McpResourceTemplate entry =
                                    McpContent::resourceTemplate(item, redactor);
                                if (!entry.uriTemplate.isEmpty())
                                    found.append(entry);
                            }
                            resourceTemplates = found;
                            setNote(gathered.noun, gathered.cut);
                        } else if (!(failure->hasError && failure->code == methodNotFound)) {
                            // Servers without templates often just do not know the method.
                            setNote(gathered.noun,
                                    QStringLiteral("MCP server '%1' could not list its resource "
                                                   "templates: %2")
                                        .arg(config.name, failure->text()));
                        }
                        catalogListed(Catalog::Resources, true);
                    });
        });
}

void McpClient::Private::listPrompts()
{
    listAll(QStringLiteral("prompts/list"), QStringLiteral("prompts"), QStringLiteral("prompts"),
            [this](const McpOutcome* failure, const Listing& gathered) {
                if (state != State::Listing && state != State::Ready)
                    return;
                if (failure) {
                    setNote(gathered.noun,
                            QStringLiteral("MCP server '%1' could not list its prompts: %2")
                                .arg(config.name, failure->text()));
                    catalogListed(Catalog::Prompts, false);
                    return;
                }
                QVector<McpPromptInfo> found;
                for (const QJsonObject& item : gathered.items) {
                    const McpPromptInfo info = McpContent::promptInfo(item, redactor);
                    if (!info.name.trimmed().isEmpty())
                        found.append(info);
                }
                prompts = found;
                setNote(gathered.noun, gathered.cut);
                catalogListed(Catalog::Prompts, true);
            });
}

void McpClient::Private::catalogListed(Catalog catalog, bool changed)
{
    catalogs[int(catalog)].listing = false;
    if (state == State::Listing) {
        // While connecting the catalogs are listed one after the other, then ready() comes.
        for (int next = int(catalog) + 1; next <= int(Catalog::Prompts); ++next) {
            if (offers(Catalog(next))) {
                listCatalog(Catalog(next));
                return;
            }
        }
        becomeReady();
        return;
    }
    const QPointer<McpClient> alive(q);
    if (changed && catalog == Catalog::Tools)
        emit q->toolsChanged();
    else if (changed && catalog == Catalog::Resources)
        emit q->resourcesChanged();
    else if (changed && catalog == Catalog::Prompts)
        emit q->promptsChanged();
    if (alive && state == State::Ready && catalogs[int(catalog)].again)
        listCatalog(catalog);
}

void McpClient::Private::refresh(Catalog catalog)
{
    if (state == State::Listing) {
        // Listed again once ready, in case it was listed before the change.
        catalogs[int(catalog)].again = true;
        return;
    }
    if (state != State::Ready || !offers(catalog))
        return;
    if (catalogs[int(catalog)].listing)
        catalogs[int(catalog)].again = true;
    else
        listCatalog(catalog);
}

void McpClient::Private::becomeReady()
{
    state = State::Ready;
    sendLogLevel();
    const QPointer<McpClient> alive(q);
    emit q->ready();
    for (int catalog = int(Catalog::Tools); alive && catalog <= int(Catalog::Prompts); ++catalog) {
        if (state == State::Ready && catalogs[catalog].again && !catalogs[catalog].listing &&
            offers(Catalog(catalog)))
            listCatalog(Catalog(catalog));
    }
}

void McpClient::Private::setNote(const QString& noun, const QString& note)
{
    if (note.isEmpty())
        notes.remove(noun);
    else
        notes.insert(noun, note);
    error = QStringList(notes.values()).join(QLatin1Char('\n'));
}

QJsonObject McpClient::Private::clientCapabilities() const
{
    QJsonObject capabilities;
    if (rootsSet)
        capabilities.insert(QStringLiteral("roots"),
                            QJsonObject{{QStringLiteral("listChanged"), true}});
    if (q->isSignalConnected(QMetaMethod::fromSignal(&McpClient::elicitationRequested)))
        capabilities.insert(QStringLiteral("elicitation"),
                            QJsonObject{{QStringLiteral("form"), QJsonObject()},
                                        {QStringLiteral("url"), QJsonObject()}});
    if (samplingModel)
        capabilities.insert(QStringLiteral("sampling"), QJsonObject());
    return capabilities;
}

QJsonObject McpClient::Private::declaredCapabilities()
{
    rootsDeclared = rootsSet;
    return clientCapabilities();
}

void McpClient::Private::sendLogLevel()
{
    if (logLevel.isEmpty() || !capabilities.contains(QLatin1String("logging")))
        return;
    // The answer is of no interest: a server that refuses keeps its own level.
    send(QStringLiteral("logging/setLevel"), QJsonObject{{QStringLiteral("level"), logLevel}},
         Done(), config.requestTimeoutMs);
}

QString McpClient::Private::refusal(const char* capability, const char* missing) const
{
    if (state != State::Ready)
        return text("MCP server '%1' is not connected.");
    if (capability && !capabilities.contains(QLatin1String(capability)))
        return text(missing);
    return QString();
}

QString McpClient::Private::failureText(const QString& what, const McpOutcome& outcome) const
{
    if (!outcome.hasError)
        return outcome.failure;
    return redactor.redact(
        QStringLiteral("MCP server '%1' %2: %3").arg(config.name, what, outcome.message));
}

QString McpClient::Private::wireUri(const QUrl& uri) const
{
    const auto it = rawUris.constFind(uri);
    return it != rawUris.constEnd() ? it.value() : uri.toString(QUrl::FullyEncoded);
}

template <typename Job>
void McpClient::Private::track(Job* job, qint64 id)
{
    const QPointer<Job> guard(job);
    const auto it = pending.find(id);
    if (it != pending.end()) {
        it->orphan = [guard](const QString& why) {
            if (guard)
                guard->fail(why);
        };
    }
    const auto giveUp = [this, id] {
        if (pending.contains(id))
            cancelRequest(id, QStringLiteral("The request was canceled."));
    };
    QObject::connect(job, &AgentJob::canceled, q, giveUp);
    QObject::connect(job, &QObject::destroyed, q, giveUp);
}

void McpClient::Private::pauseTimeouts(bool pause)
{
    if (!pause) {
        for (const QPointer<QTimer>& timer : std::as_const(pausedTimers)) {
            if (timer)
                timer->start();
        }
        pausedTimers.clear();
        return;
    }
    for (const Pending& entry : std::as_const(pending)) {
        if (entry.timer && entry.timer->isActive()) {
            entry.timer->stop();
            pausedTimers.append(entry.timer);
        }
    }
}

void McpClient::Private::failConnection(const QString& text)
{
    const QString why = redactor.redact(text);
    if (!endTransport(why))
        return;
    error = why;
    emit q->failed(why);
}

bool McpClient::Private::endTransport(const QString& why)
{
    state = State::Idle;
    for (CatalogState& catalog : catalogs)
        catalog = CatalogState();
    notes.clear();
    capabilities = QJsonObject();
    resources.clear();
    resourceTemplates.clear();
    prompts.clear();
    rawUris.clear();
    subscribed.clear();
    reinitializing = false;
    awaitingSession.clear();
    tools.clear();
    endServerRequests(false);
    if (transport) {
        transport->disconnect(q);
        transport->close();
        transport = nullptr;
    }
    return failAllPending(why);
}

qint64 McpClient::Private::send(const QString& method, QJsonObject params, const Done& done,
                                int timeoutMs, bool cancelOnTimeout, bool envelope)
{
    const qint64 id = nextId++;
    if (stateless || envelope) {
        // The stateless revision carries what the handshake used to settle on every request.
        QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
        meta.insert(QStringLiteral("io.modelcontextprotocol/protocolVersion"), statelessVersion);
        meta.insert(QStringLiteral("io.modelcontextprotocol/clientCapabilities"),
                    clientCapabilities());
        meta.insert(QStringLiteral("io.modelcontextprotocol/clientInfo"), clientInfo());
        params.insert(QStringLiteral("_meta"), meta);
    }
    QJsonObject request = message(method, params);
    request.insert(QStringLiteral("id"), id);
    Pending entry{method, request, done, nullptr, cancelOnTimeout, false, {}};
    if (timeoutMs > 0) {
        entry.timer = new QTimer(q);
        entry.timer->setSingleShot(true);
        QObject::connect(entry.timer, &QTimer::timeout, q, [this, id, method, timeoutMs] {
            const auto it = pending.find(id);
            if (it == pending.end())
                return;
            const bool cancel = it->cancelOnTimeout;
            McpOutcome outcome;
            outcome.failure = QStringLiteral("MCP server '%1' did not answer %2 within %3 ms.")
                                  .arg(config.name, method, QString::number(timeoutMs));
            if (cancel) {
                notify(QStringLiteral("notifications/cancelled"),
                       QJsonObject{{QStringLiteral("requestId"), id},
                                   {QStringLiteral("reason"), QStringLiteral("Timed out.")}});
            }
            if (transport)
                transport->abandon(id);
            complete(id, outcome);
        });
        entry.timer->start(timeoutMs);
    }
    pending.insert(id, entry);
    if (transport)
        transport->send(request);
    return id;
}

void McpClient::Private::notify(const QString& method, const QJsonObject& params)
{
    if (transport)
        transport->send(message(method, params));
}

void McpClient::Private::complete(qint64 id, const McpOutcome& outcome)
{
    const auto it = pending.find(id);
    if (it == pending.end())
        return;
    const Pending entry = it.value();
    pending.erase(it);
    calls.remove(id);
    if (entry.timer)
        entry.timer->deleteLater();
    if (entry.done)
        entry.done(outcome);
}

void McpClient::Private::cancelRequest(qint64 id, const QString& reason)
{
    const auto it = pending.find(id);
    if (it == pending.end())
        return;
    const Pending entry = it.value();
    pending.erase(it);
    const Call call = calls.take(id);
    progressTokens.remove(call.progressToken);
    if (entry.timer)
        entry.timer->deleteLater();
    notify(QStringLiteral("notifications/cancelled"),
           QJsonObject{{QStringLiteral("requestId"), id}, {QStringLiteral("reason"), reason}});
    if (transport)
        transport->abandon(id);
}

bool McpClient::Private::failAllPending(const QString& why)
{
    McpOutcome outcome;
    outcome.failure = why;
    // Callbacks may start new requests; only the ones pending now are failed.
    const QList<qint64> ids = pending.keys();
    const QPointer<McpClient> alive(q);
    for (qint64 id : ids) {
        complete(id, outcome);
        if (!alive)
            return false;
    }
    return true;
}

void McpClient::Private::dispatch(const QJsonObject& incoming)
{
    const QString method = incoming.value(QLatin1String("method")).toString();
    if (!method.isEmpty()) {
        if (incoming.contains(QLatin1String("id")))
            answerServerRequest(incoming);
        else
            handleNotification(method, incoming.value(QLatin1String("params")).toObject());
        return;
    }
    qint64 id = 0;
    if (!requestId(incoming.value(QLatin1String("id")), &id) || !pending.contains(id))
        return; // an answer to nothing we asked (or gave up on): dropped
    McpOutcome outcome;
    if (incoming.value(QLatin1String("error")).isObject()) {
        const QJsonObject error = incoming.value(QLatin1String("error")).toObject();
        outcome.hasError = true;
        outcome.code = error.value(QLatin1String("code")).toInt();
        outcome.message = redactor.redact(error.value(QLatin1String("message")).toString());
        outcome.data = error.value(QLatin1String("data"));
        if (outcome.message.isEmpty())
            outcome.message = QStringLiteral("error %1").arg(outcome.code);
    } else if (incoming.value(QLatin1String("result")).isObject()) {
        outcome.result = incoming.value(QLatin1String("result")).toObject();
        if (outcome.result.value(QLatin1String("resultType")).toString() ==
            QLatin1String("input_required")) {
            outcome.failure =
                QStringLiteral("MCP server '%1' asked for more input for %2; this client does "
                               "not support requests that take several round trips.")
                    .arg(config.name, pending.value(id).method);
        } else {
            outcome.ok = true;
        }
    } else {
        outcome.failure =
            QStringLiteral("MCP server '%1' sent an answer without a result.").arg(config.name);
    }
    complete(id, outcome);
}

void McpClient::Private::answerServerRequest(const QJsonObject& request)
{
    QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("id"), request.value(QLatin1String("id"))}};
    const QString method = request.value(QLatin1String("method")).toString();
    if (method == QLatin1String("ping")) {
        answer.insert(QStringLiteral("result"), QJsonObject());
    } else if (method == QLatin1String("roots/list") && rootsSet) {
        QJsonArray listed;
        for (const QUrl& root : std::as_const(roots))
            listed.append(QJsonObject{{QStringLiteral("uri"), root.toString(QUrl::FullyEncoded)}});
        answer.insert(QStringLiteral("result"), QJsonObject{{QStringLiteral("roots"), listed}});
    } else if (method == QLatin1String("elicitation/create") &&
               elicit(request, responder(request.value(QLatin1String("id"))))) {
        return; // answered by the host, later
    } else if (method == QLatin1String("sampling/createMessage") &&
               sample(request, responder(request.value(QLatin1String("id"))))) {
        return;
    } else {
        // What this client does not offer now.
        answer.insert(QStringLiteral("error"),
                      QJsonObject{{QStringLiteral("code"), methodNotFound},
                                  {QStringLiteral("message"), QStringLiteral("Method not found")}});
    }
    if (transport)
        transport->send(answer);
}

std::function<void(const QJsonObject&)> McpClient::Private::responder(const QJsonValue& id)
{
    const QPointer<McpTransport> via = transport;
    const QString key =
        QString::fromUtf8(QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact));
    return [this, via, id, key](const QJsonObject& outcome) {
        serverRequests.remove(key);
        // An answer for a connection that has ended goes nowhere.
        if (!via || via != transport)
            return;
        QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                           {QStringLiteral("id"), id}};
        if (outcome.contains(QLatin1String("code")))
            answer.insert(QStringLiteral("error"), outcome);
        else
            answer.insert(QStringLiteral("result"), outcome);
        transport->send(answer);
    };
}

namespace {

QJsonObject rpcError(int code, const QString& text)
{
    return QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), text}};
}

} // namespace

bool McpClient::Private::elicit(const QJsonObject& request,
                                const std::function<void(const QJsonObject&)>& send)
{
    if (!q->isSignalConnected(QMetaMethod::fromSignal(&McpClient::elicitationRequested)))
        return false;
    QJsonObject params = request.value(QLatin1String("params")).toObject();
    params.insert(QStringLiteral("message"),
                  redactor.redact(params.value(QLatin1String("message")).toString()));
    const QString mode = params.value(QLatin1String("mode")).toString(QStringLiteral("form"));
    QString refused;
    if (mode == QLatin1String("url")) {
        const QUrl url(params.value(QLatin1String("url")).toString(), QUrl::StrictMode);
        // Only a page the user's browser can show; never a local file or a custom scheme.
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
            refused = QStringLiteral("The URL to visit is not an http or https URL.");
    } else if (mode == QLatin1String("form")) {
        refused =
            McpElicitation::unsupported(params.value(QLatin1String("requestedSchema")).toObject());
    } else {
        refused = QStringLiteral("Unknown elicitation mode.");
    }
    if (!refused.isEmpty()) {
        send(rpcError(invalidParams, refused));
        return true;
    }
    auto* elicitation = new McpElicitation(params, send, q);
    serverRequests.insert(
        QString::fromUtf8(QJsonDocument(QJsonArray{request.value(QLatin1String("id"))})
                              .toJson(QJsonDocument::Compact)),
        elicitation);
    emit q->elicitationRequested(elicitation);
    return true;
}

bool McpClient::Private::sample(const QJsonObject& request,
                                const std::function<void(const QJsonObject&)>& send)
{
    if (!samplingModel)
        return false;
    const QJsonObject params = request.value(QLatin1String("params")).toObject();
    if (!params.value(QLatin1String("messages")).isArray()) {
        send(rpcError(invalidParams, QStringLiteral("The request holds no messages.")));
        return true;
    }
    const QString key =
        QString::fromUtf8(QJsonDocument(QJsonArray{request.value(QLatin1String("id"))})
                              .toJson(QJsonDocument::Compact));
    auto decision = std::make_shared<std::function<void(bool)>>();
    auto* sampling = new McpSamplingRequest(
        params, McpContent::promptMessages(params, redactor),
        [decision](bool approved) { (*decision)(approved); }, q);
    const QPointer<McpSamplingRequest> guard(sampling);
    const QPointer<McpClient> client(q);
    *decision = [this, client, guard, send](bool approved) {
        if (!client || !guard)
            return;
        const auto done = [guard, send](const QJsonObject& outcome) {
            send(outcome);
            if (guard)
                guard->deleteLater();
        };
        if (!approved) {
            done(rpcError(userRejected, QStringLiteral("The user declined the request.")));
            return;
        }
        ChatModel* model = samplingModel;
        if (!model) {
            done(rpcError(internalError, QStringLiteral("No model is available.")));
            return;
        }
        QVector<ChatMessage> messages;
        if (!guard->systemPrompt().isEmpty()) {
            ChatMessage system;
            system.role = QStringLiteral("system");
            system.content = redactor.redact(guard->systemPrompt());
            messages.append(system);
        }
        messages += guard->messages();
        // The server's bound on the answer, for this reply only: a running reply keeps the
        // config it started with.
        const ModelConfig saved = model->config();
        ModelConfig bounded = saved;
        if (guard->maxTokens() > 0)
            bounded.maxTokens = guard->maxTokens();
        model->setConfig(bounded);
        ChatReply* reply = model->chat(messages, {}, guard);
        model->setConfig(saved);
        const QString modelName = saved.model.isEmpty() ? saved.provider : saved.model;
        QObject::connect(
            reply, &ChatReply::finished, guard, [reply, done, modelName](const QString& text) {
                const QString reason = reply->finishReason();
                QString stopReason = QStringLiteral("endTurn");
                if (reason == QLatin1String("length"))
                    stopReason = QStringLiteral("maxTokens");
                else if (!reason.isEmpty() && reason != QLatin1String("stop"))
                    stopReason = reason;
                done(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                 {QStringLiteral("content"),
                                  QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                              {QStringLiteral("text"), text}}},
                                 {QStringLiteral("model"), modelName},
                                 {QStringLiteral("stopReason"), stopReason}});
            });
        QObject::connect(reply, &ChatReply::failed, guard,
                         [done](const QString& error) { done(rpcError(internalError, error)); });
    };
    serverRequests.insert(key, sampling);
    emit q->samplingRequested(sampling);
    // Nobody to approve it: a server does not get the model unseen.
    if (guard && !q->isSignalConnected(QMetaMethod::fromSignal(&McpClient::samplingRequested)))
        guard->deny();
    return true;
}

void McpClient::Private::endServerRequests(bool answer)
{
    const QList<QPointer<QObject>> open = serverRequests.values();
    serverRequests.clear();
    for (const QPointer<QObject>& request : open) {
        if (auto* elicitation = qobject_cast<McpElicitation*>(request.data())) {
            if (answer)
                elicitation->cancel();
            else
                elicitation->withdraw();
            delete elicitation;
        } else if (auto* sampling = qobject_cast<McpSamplingRequest*>(request.data())) {
            if (answer && !sampling->isAnswered())
                sampling->deny();
            sampling->withdraw();
            delete sampling;
        }
    }
}

void McpClient::Private::handleNotification(const QString& method, const QJsonObject& params)
{
    if (method == QLatin1String("notifications/cancelled")) {
        // The server gave up on one of its requests: the host's question goes with it.
        const QString key =
            QString::fromUtf8(QJsonDocument(QJsonArray{params.value(QLatin1String("requestId"))})
                                  .toJson(QJsonDocument::Compact));
        const QPointer<QObject> request = serverRequests.take(key);
        if (auto* elicitation = qobject_cast<McpElicitation*>(request.data()))
            elicitation->withdraw();
        else if (auto* sampling = qobject_cast<McpSamplingRequest*>(request.data()))
            sampling->withdraw();
        return;
    }
    if (method == QLatin1String("notifications/progress")) {
        const QJsonValue token = params.value(QLatin1String("progressToken"));
        const qint64 id = progressTokens.value(token.toString(), 0);
        const Call call = calls.value(id);
        if (call.invocation) {
            call.invocation->reportProgress(
                params.value(QLatin1String("progress")).toDouble(),
                params.value(QLatin1String("total")).toDouble(),
                redactor.redact(params.value(QLatin1String("message")).toString()));
        }
    } else if (method == QLatin1String("notifications/tools/list_changed")) {
        refresh(Catalog::Tools);
    } else if (method == QLatin1String("notifications/resources/list_changed")) {
        refresh(Catalog::Resources);
    } else if (method == QLatin1String("notifications/prompts/list_changed")) {
        refresh(Catalog::Prompts);
    } else if (method == QLatin1String("notifications/message")) {
        if (state == State::Ready || state == State::Listing)
            emit q->logMessage(params.value(QLatin1String("level")).toString(),
                               redactor.redact(params.value(QLatin1String("logger")).toString()),
                               redactor.redact(params.value(QLatin1String("data"))));
    } else if (method == QLatin1String("notifications/resources/updated")) {
        const QString uri = params.value(QLatin1String("uri")).toString();
        if (state == State::Ready && !uri.isEmpty())
            emit q->resourceUpdated(QUrl(uri));
    }
}

void McpClient::Private::onSessionLost(qint64 id)
{
    const auto it = pending.find(id);
    if (it == pending.end())
        return;
    if (it->sessionRetried || state != State::Ready) {
        McpOutcome outcome;
        outcome.failure = text("MCP server '%1' no longer knows the session.");
        complete(id, outcome);
        return;
    }
    it->sessionRetried = true;
    awaitingSession.append(id);
    if (reinitializing)
        return;
    reinitializing = true;
    if (transport)
        transport->clearSession();
    const QJsonObject params{{QStringLiteral("protocolVersion"), version},
                             {QStringLiteral("capabilities"), declaredCapabilities()},
                             {QStringLiteral("clientInfo"), clientInfo()}};
    send(
        QStringLiteral("initialize"), params,
        [this](const McpOutcome& outcome) {
            reinitializing = false;
            const QVector<qint64> waiting = awaitingSession;
            awaitingSession.clear();
            if (!outcome.ok) {
                McpOutcome failure;
                failure.failure =
                    QStringLiteral("MCP server '%1' could not start a new session: %2")
                        .arg(config.name, outcome.text());
                const QPointer<McpClient> alive(q);
                for (qint64 waitingId : waiting) {
                    complete(waitingId, failure);
                    if (!alive)
                        return;
                }
                return;
            }
            notify(QStringLiteral("notifications/initialized"));
            if (transport)
                transport->handshakeCompleted();
            // The new session knows none of the old one's subscriptions, nor the log level.
            sendLogLevel();
            for (const QString& uri : std::as_const(subscribed))
                send(QStringLiteral("resources/subscribe"),
                     QJsonObject{{QStringLiteral("uri"), uri}}, Done(), config.requestTimeoutMs);
            for (qint64 waitingId : waiting) {
                if (pending.contains(waitingId) && transport)
                    transport->send(pending.value(waitingId).message);
            }
        },
        config.requestTimeoutMs);
}

} // namespace HalvernQtLib::QtAgent
