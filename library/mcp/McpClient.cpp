/*
 * Runs one JSON-RPC connection to a server. The public methods mostly hand over to a private state
 * object that owns the transport, the table of pending requests and the helpers for listing,
 * handshake, server requests and jobs. connectToServer() leaves Idle, start() builds the transport
 * on a later event loop pass, and send() files each request under its id before it goes out. What
 * comes back enters through dispatch(), which tells server requests, notifications and answers
 * apart and ends an answered request through complete(). Callbacks and signal handlers may delete
 * the client, so much of the order here serves to survive that.
 */
#include "McpClient.h"

#include "McpClient_p.h"
#include "McpContent_p.h"
#include "McpHttpTransport_p.h"
#include "McpStdioTransport_p.h"

#include <QtAgent/ChatModel.h>

#include <QMetaMethod>

#include <functional>
#include <utility>

namespace HalvernQtLib::QtAgent {

namespace {

// Without an id this is a notification, which is how notify() sends it; send() adds the id that
// turns it into a request.
QJsonObject message(const QString& method, const QJsonObject& params)
{
    QJsonObject out{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                    {QStringLiteral("method"), method}};
    // JSON-RPC lets params be left out, so an empty object is not sent at all.
    if (!params.isEmpty())
        out.insert(QStringLiteral("params"), params);
    return out;
}

// The request ids this client hands out are integers; anything else is not ours.
bool requestId(const QJsonValue& id, qint64* out)
{
    // A missing id, null or a string such as "7" stops here, so dispatch() drops the answer.
    if (!id.isDouble())
        return false;
    const double value = id.toDouble();
    // The round trip through an integer finds fractions: 7.0 stays 7 and passes, while 7.5 becomes
    // 7, differs and is refused.
    if (value != static_cast<double>(static_cast<qint64>(value)))
        return false;
    *out = static_cast<qint64>(value);
    return true;
}

// Marks a transport signal as being handled for as long as it lives.
class TransportSignalScope
{
public:
    // The counter is shared, not borrowed from the client: a handler may delete the client while
    // the signal is still being handled, and the destructor of this scope must then still have a
    // counter to lower.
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

// The header's d-pointer type; its state is McpClientPrivate, which the private units can name.
class McpClient::Private final : public McpClientPrivate
{
public:
    using McpClientPrivate::McpClientPrivate;

    // QObject::isSignalConnected() is protected; being nested in McpClient, this class may call it
    // on q where the base class could not.
    bool isSignalConnected(const QMetaMethod& signal) const override
    {
        return q->isSignalConnected(signal);
    }
    McpElicitation* createElicitation(const QJsonObject& params,
                                      std::function<void(const QJsonObject&)> respond) override
    {
        return new McpElicitation(params, std::move(respond), q);
    }
    McpSamplingRequest* createSamplingRequest(const QJsonObject& params,
                                              const QVector<ChatMessage>& messages,
                                              std::function<void(bool)> decide) override
    {
        return new McpSamplingRequest(params, messages, std::move(decide), q);
    }
    void withdraw(McpElicitation* request) override { request->withdraw(); }
    void withdraw(McpSamplingRequest* request) override { request->withdraw(); }
};

// The helpers receive a reference to this object while it is still being built, so their
// constructors may keep it but must not use members that are initialised after them.
McpClientPrivate::McpClientPrivate(McpClient* q, const McpServerConfig& config)
    : q(q)
    , config(config)
    , redactor(config)
    , catalog(*this)
    , handshake(*this)
    , serverRequests(*this)
    , jobs(*this)
{}

McpClientPrivate::~McpClientPrivate() = default;

McpClient::McpClient(const McpServerConfig& config, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, config))
{}

McpClient::~McpClient()
{
    // Calls still running end here: their invocations belong to their callers, who are owed
    // an outcome. A call made from one of those outcomes fails as made while not connected.
    d->serverRequests.endAll(true);
    d->state = McpClientPrivate::State::Idle;
    // The calls are copied and the table emptied before any outcome is delivered, so that code
    // reacting to an outcome finds no half-ended call here.
    const QList<McpClientPrivate::Call> calls = d->calls.values();
    d->calls.clear();
    // Orphan callbacks are gathered first and run once pending is empty, since one that touched
    // pending during the loop would invalidate the iterator. The done callbacks are not run at all
    // during destruction.
    QVector<std::function<void(const QString&)>> orphans;
    for (auto it = d->pending.begin(); it != d->pending.end(); ++it) {
        // A request sent without a timeout has a null timer, which delete accepts.
        delete it->timer;
        if (it->orphan)
            orphans.append(it->orphan);
    }
    d->pending.clear();
    for (const auto& orphan : orphans)
        orphan(d->text("MCP server '%1' was disconnected."));
    for (const McpClientPrivate::Call& call : calls) {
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
            // Still a child, the transport would be deleted with the client by ~QObject, before
            // the event loop got its turn.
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
    if (d->state != McpClientPrivate::State::Idle)
        return;
    // Set before the timer below fires, so a second connectToServer() in the meantime returns
    // early instead of queueing another start.
    d->state = McpClientPrivate::State::Opening;
    d->error.clear();
    d->version.clear();
    // endTransport() does not itself empty the server info, so what the last server said about
    // itself is dropped when a new attempt begins.
    d->serverInfo = QJsonObject();
    d->stateless = false;
    d->handshake.reset();
    // Nothing may be emitted before the caller got control back.
    QTimer::singleShot(0, this, [this] {
        // Both checks matter. After a disconnect the state is Idle and the start is skipped. After
        // connect, disconnect and connect again in one pass two timers are queued: the first
        // creates the transport, and the second finds it set and does nothing.
        if (d->state == McpClientPrivate::State::Opening && !d->transport)
            d->start();
    });
}

void McpClient::disconnectFromServer()
{
    if (d->state == McpClientPrivate::State::Idle)
        return;
    // False means that a callback of a failed request deleted the client; d is gone then, and
    // neither it nor this may be touched.
    if (!d->endTransport(d->text("MCP server '%1' was disconnected.")))
        return;
    // An end that was asked for is no error, so errorString() is empty by the time disconnected()
    // is emitted.
    d->error.clear();
    emit disconnected();
}

bool McpClient::isReady() const
{
    return d->state == McpClientPrivate::State::Ready;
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
    return d->catalog.tools;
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
    // Not null in either case: without a store of the host, the client's own one stands in.
    return d->tokenStore ? d->tokenStore : &d->ownTokens;
}

void McpClient::setAuthorizationTimeoutMs(int timeoutMs)
{
    d->authorizationTimeoutMs = qMax(1, timeoutMs);
}

void McpClient::setProbeTimeoutMs(int timeoutMs)
{
    // Zero and negative values become 1 ms, because send() takes a timeout of zero or less to mean
    // no timer at all.
    d->probeTimeoutMs = qMax(1, timeoutMs);
}

ToolInvocation* McpClient::callTool(const QString& name, const QJsonObject& arguments,
                                    QObject* parent)
{
    return d->jobs.callTool(name, arguments, parent);
}

void McpClient::setRoots(const QList<QUrl>& roots)
{
    QList<QUrl> files;
    for (const QUrl& root : roots) {
        if (root.isLocalFile())
            files.append(root);
    }
    // The first call counts as a change even with an empty list, since it turns the capability on;
    // a second call with an empty list does not. The comparison is by order too, so the same
    // folders rearranged are a change.
    const bool changed = !d->rootsSet || files != d->roots;
    d->roots = files;
    d->rootsSet = true;
    // A handshake server learns of roots only from initialize, and only then may it be told of
    // a change. A stateless one reads the capability from each request's envelope.
    if (changed && d->rootsDeclared && d->state == McpClientPrivate::State::Ready && !d->stateless)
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
    // The match is case-sensitive, so "Warning" is ignored. The empty text is not in the list
    // either: a level once set can be replaced but not unset.
    if (!levels.contains(level) || level == d->logLevel)
        return;
    d->logLevel = level;
    // Before that the level is only stored.
    if (d->state == McpClientPrivate::State::Ready)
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
    return d->catalog.resources;
}

QVector<McpResourceTemplate> McpClient::resourceTemplates() const
{
    return d->catalog.resourceTemplates;
}

QVector<McpPromptInfo> McpClient::prompts() const
{
    return d->catalog.prompts;
}

McpResourceJob* McpClient::readResource(const QUrl& uri, QObject* parent)
{
    return d->jobs.readResource(uri, parent);
}

McpResourceJob* McpClient::subscribeResource(const QUrl& uri, QObject* parent)
{
    return d->jobs.subscription(uri, true, parent);
}

McpResourceJob* McpClient::unsubscribeResource(const QUrl& uri, QObject* parent)
{
    return d->jobs.subscription(uri, false, parent);
}

McpPromptJob* McpClient::getPrompt(const QString& name, const QJsonObject& arguments,
                                   QObject* parent)
{
    return d->jobs.getPrompt(name, arguments, parent);
}

McpCompletionJob* McpClient::completeArgument(const McpCompletionReference& reference,
                                              const QString& argument, const QString& value,
                                              const QJsonObject& context, QObject* parent)
{
    return d->jobs.completeArgument(reference, argument, value, context, parent);
}

void McpClientPrivate::start()
{
    McpTransport* created = nullptr;
    const QString scheme = config.url.scheme();
    // A command wins: with both a command and a URL configured, the process is started and the URL
    // is not used.
    if (!config.command.isEmpty()) {
        created = new McpStdioTransport(config, q);
    } else if (config.url.isValid() &&
               (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        auto* http = new McpHttpTransport(config, q);
        // Connected before the transport is opened, so that a token learned on the way is known to
        // the redactor before later texts pass through it.
        QObject::connect(http, &McpTransport::secretLearned, q,
                         [this](const QString& secret) { redactor.hide(secret); });
        QObject::connect(http, &McpTransport::authorizing, q,
                         [this](bool running) { pauseTimeouts(running); });
        http->setAuthorization(authorizationUrlHandler, q->tokenStore(), authorizationTimeoutMs);
        created = http;
    } else {
        // No transport exists yet; endTransport() copes with that, and the state returns to Idle
        // so that the host can try again.
        failConnection(text("MCP server '%1' has neither a command nor an http(s) URL."));
        return;
    }
    transport = created;
    // Each handler below captures its own copy of this pointer rather than reading the member,
    // which would be gone if the client were deleted inside the handler.
    const std::shared_ptr<int> depth = transportSignals;
    QObject::connect(created, &McpTransport::opened, q, [this, depth] {
        const TransportSignalScope scope(depth);
        if (state == State::Opening)
            handshake.probe();
    });
    QObject::connect(created, &McpTransport::messageReceived, q,
                     [this, depth](const QJsonObject& incoming) {
                         const TransportSignalScope scope(depth);
                         dispatch(incoming);
                     });
    QObject::connect(created, &McpTransport::failed, q, [this, depth](const QString& raw) {
        const TransportSignalScope scope(depth);
        const QString why = redactor.redact(raw);
        // Read before endTransport() sets the state to Idle, since it decides which signal
        // follows: disconnected() for a connection that was ready, failed() for one that never got
        // there.
        const bool wasReady = state == State::Ready;
        if (!endTransport(why))
            return;
        // Stored before the signal, so a handler that asks errorString() sees the reason.
        error = why;
        if (wasReady)
            emit q->disconnected();
        else
            emit q->failed(why);
    });
    QObject::connect(created, &McpTransport::requestFailed, q,
                     [this, depth](qint64 id, const QString& why) {
                         const TransportSignalScope scope(depth);
                         // Only this one request fails; the connection and the other pending
                         // requests stay as they are.
                         McpOutcome outcome;
                         outcome.failure = redactor.redact(why);
                         complete(id, outcome);
                     });
    QObject::connect(created, &McpTransport::sessionLost, q, [this, depth](qint64 id) {
        const TransportSignalScope scope(depth);
        handshake.sessionLost(id);
    });
    // Comes last because opening may already emit: the handlers are connected and the transport
    // member is set by now. Nothing of this object is used afterwards, as a failed() handler could
    // have deleted it.
    created->open();
}

QJsonObject McpClientPrivate::clientCapabilities() const
{
    QJsonObject capabilities;
    // Depends on setRoots() having been called, not on there being roots: an empty list still
    // declares the capability.
    if (rootsSet)
        capabilities.insert(QStringLiteral("roots"),
                            QJsonObject{{QStringLiteral("listChanged"), true}});
    if (isSignalConnected(QMetaMethod::fromSignal(&McpClient::elicitationRequested)))
        capabilities.insert(QStringLiteral("elicitation"),
                            QJsonObject{{QStringLiteral("form"), QJsonObject()},
                                        {QStringLiteral("url"), QJsonObject()}});
    if (samplingModel)
        capabilities.insert(QStringLiteral("sampling"), QJsonObject());
    return capabilities;
}

QJsonObject McpClientPrivate::declaredCapabilities()
{
    // Remembers what this server is being told. If roots are first set after this point, the flag
    // stays false and setRoots() sends no change notification to a server that never heard of
    // roots.
    rootsDeclared = rootsSet;
    return clientCapabilities();
}

void McpClientPrivate::sendLogLevel()
{
    if (logLevel.isEmpty() || !capabilities.contains(QLatin1String("logging")))
        return;
    // The answer is of no interest: a server that refuses keeps its own level.
    send(QStringLiteral("logging/setLevel"), QJsonObject{{QStringLiteral("level"), logLevel}},
         Done(), config.requestTimeoutMs);
}

void McpClientPrivate::pauseTimeouts(bool pause)
{
    if (!pause) {
        // start() runs the full interval again, not the rest of it: a request with 30000 ms that
        // had used 20000 before the pause gets 30000 more. A timer whose request ended meanwhile
        // may be deleted, hence the guarded pointers.
        for (const QPointer<QTimer>& timer : std::as_const(pausedTimers)) {
            if (timer)
                timer->start();
        }
        pausedTimers.clear();
        return;
    }
    for (const Pending& entry : std::as_const(pending)) {
        // Stopped timers are passed over, so pausing twice does not record one twice.
        if (entry.timer && entry.timer->isActive()) {
            entry.timer->stop();
            pausedTimers.append(entry.timer);
        }
    }
}

void McpClientPrivate::failConnection(const QString& text)
{
    // Redacted before the connection ends, because endTransport() hands this same text to every
    // pending callback.
    const QString why = redactor.redact(text);
    if (!endTransport(why))
        return;
    error = why;
    emit q->failed(why);
}

// Brings the client back to Idle and fails what is pending. Returns false if a callback deleted
// the client, in which case the caller must return without touching any member.
bool McpClientPrivate::endTransport(const QString& why)
{
    state = State::Idle;
    catalog.clear();
    capabilities = QJsonObject();
    subscribed.clear();
    handshake.reset();
    serverRequests.endAll(false);
    if (transport) {
        // Cut off before close(), so that nothing the transport emits while closing re-enters the
        // handlers of start().
        transport->disconnect(q);
        transport->close();
        // Forgotten but not deleted here, since this may be running inside one of its own signals.
        // The null also lets a later connectToServer() start afresh.
        transport = nullptr;
    }
    // Last, because it runs callbacks: they find the state Idle and the lists empty, and they may
    // connect again or delete the client.
    return failAllPending(why);
}

qint64 McpClientPrivate::send(const QString& method, QJsonObject params, const Done& done,
                              int timeoutMs, bool cancelOnTimeout, bool envelope)
{
    // Counts on across connections, as connecting does not reset it, so a late answer to an
    // earlier request cannot match a newer one.
    const qint64 id = nextId++;
    // The stateless revision carries what the handshake used to settle on every request.
    if (stateless || envelope)
        params = handshake.withEnvelope(params);
    QJsonObject request = message(method, params);
    request.insert(QStringLiteral("id"), id);
    Pending entry{method, request, done, nullptr, cancelOnTimeout, false, {}};
    if (timeoutMs > 0) {
        entry.timer = new QTimer(q);
        entry.timer->setSingleShot(true);
        QObject::connect(entry.timer, &QTimer::timeout, q, [this, id, method, timeoutMs] {
            // Looked up by id when the timer fires, since an iterator kept from send() could be
            // stale by then. No entry means that the request has already ended.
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
            // Ends the request last: its callback may delete the client, after which neither the
            // transport nor the table could be used.
            complete(id, outcome);
        });
        entry.timer->start(timeoutMs);
    }
    // Filed before sending, so that an answer or failure reported from within the transport's
    // send() already finds its entry.
    pending.insert(id, entry);
    if (transport)
        transport->send(request);
    return id;
}

void McpClientPrivate::notify(const QString& method, const QJsonObject& params)
{
    if (transport)
        transport->send(message(method, params));
}

// Removing the entry before anyone is told is what ends a request at most once: an answer, a
// timeout or a cancellation that comes second finds nothing and is ignored.
bool McpClientPrivate::takePending(qint64 id, Pending* entry)
{
    const auto it = pending.find(id);
    if (it == pending.end())
        return false;
    *entry = it.value();
    pending.erase(it);
    // Not deleted directly, because this can be running inside that very timer's timeout handler.
    if (entry->timer)
        entry->timer->deleteLater();
    return true;
}

void McpClientPrivate::complete(qint64 id, const McpOutcome& outcome)
{
    Pending entry;
    if (!takePending(id, &entry))
        return;
    // Both tables are settled before the callback. It runs from the local copy and nothing is read
    // after it, so it may send new requests or delete the client.
    calls.remove(id);
    if (entry.done)
        entry.done(outcome);
}

void McpClientPrivate::cancelRequest(qint64 id, const QString& reason)
{
    Pending entry;
    if (!takePending(id, &entry))
        return;
    // The done callback is not run for a cancelled request. One that is no tool call yields an
    // empty Call here.
    const Call call = calls.take(id);
    progressTokens.remove(call.progressToken);
    notify(QStringLiteral("notifications/cancelled"),
           QJsonObject{{QStringLiteral("requestId"), id}, {QStringLiteral("reason"), reason}});
    if (transport)
        transport->abandon(id);
}

bool McpClientPrivate::failAllPending(const QString& why)
{
    McpOutcome outcome;
    outcome.failure = why;
    // Callbacks may start new requests; only the ones pending now are failed.
    const QList<qint64> ids = pending.keys();
    // Notices when a callback deletes the client; from then on the loop must not touch this
    // object, and false passes that on to the caller. An id that an earlier callback already ended
    // is skipped by complete().
    const QPointer<McpClient> alive(q);
    for (qint64 id : ids) {
        complete(id, outcome);
        if (!alive)
            return false;
    }
    return true;
}

void McpClientPrivate::dispatch(const QJsonObject& incoming)
{
    const QString method = incoming.value(QLatin1String("method")).toString();
    // A method marks something the server started: with an id, such as {"method":"ping","id":3},
    // it expects an answer; without one it is a notification. {"id":3,"result":{}} has no method
    // and goes on below as an answer to request 3.
    if (!method.isEmpty()) {
        if (incoming.contains(QLatin1String("id")))
            serverRequests.answer(incoming);
        else
            handleNotification(method, incoming.value(QLatin1String("params")).toObject());
        return;
    }
    qint64 id = 0;
    if (!requestId(incoming.value(QLatin1String("id")), &id) || !pending.contains(id))
        return; // an answer to nothing we asked (or gave up on): dropped
    McpOutcome outcome;
    // Checked first, so an answer carrying both an error and a result counts as an error.
    if (incoming.value(QLatin1String("error")).isObject()) {
        const QJsonObject error = incoming.value(QLatin1String("error")).toObject();
        outcome.hasError = true;
        outcome.code = error.value(QLatin1String("code")).toInt();
        outcome.message = redactor.redact(error.value(QLatin1String("message")).toString());
        outcome.data = error.value(QLatin1String("data"));
        // A server may send a code alone: -32601 without a message becomes "error -32601".
        if (outcome.message.isEmpty())
            outcome.message = QStringLiteral("error %1").arg(outcome.code);
    } else if (incoming.value(QLatin1String("result")).isObject()) {
        outcome.result = incoming.value(QLatin1String("result")).toObject();
        if (outcome.result.value(QLatin1String("resultType")).toString() ==
            QLatin1String("input_required")) {
            // The entry is still in the table, as checked above, so its method can be named;
            // complete() removes it only at the end.
            outcome.failure =
                QStringLiteral("MCP server '%1' asked for more input for %2; this client does "
                               "not support requests that take several round trips.")
                    .arg(config.name, pending.value(id).method);
        } else {
            outcome.ok = true;
        }
    } else {
        // Also reached when the result is there but is not an object, an array for example.
        outcome.failure =
            QStringLiteral("MCP server '%1' sent an answer without a result.").arg(config.name);
    }
    complete(id, outcome);
}

void McpClientPrivate::handleNotification(const QString& method, const QJsonObject& params)
{
    if (method == QLatin1String("notifications/cancelled")) {
        // Passed on as raw JSON, because this id was chosen by the server and need not be an
        // integer like the client's own.
        serverRequests.withdraw(params.value(QLatin1String("requestId")));
        return;
    }
    if (method == QLatin1String("notifications/progress")) {
        const QJsonValue token = params.value(QLatin1String("progressToken"));
        // An unknown token gives 0, and a call that has ended is no longer in calls. Either way,
        // without an invocation the report is dropped.
        const qint64 id = progressTokens.value(token.toString(), 0);
        const Call call = calls.value(id);
        if (call.invocation) {
            // A number the server left out arrives as 0, so a total of 0 can mean that none was
            // given.
            call.invocation->reportProgress(
                params.value(QLatin1String("progress")).toDouble(),
                params.value(QLatin1String("total")).toDouble(),
                redactor.redact(params.value(QLatin1String("message")).toString()));
        }
    } else if (method == QLatin1String("notifications/tools/list_changed")) {
        catalog.refresh(McpCatalog::Kind::Tools);
    } else if (method == QLatin1String("notifications/resources/list_changed")) {
        catalog.refresh(McpCatalog::Kind::Resources);
    } else if (method == QLatin1String("notifications/prompts/list_changed")) {
        catalog.refresh(McpCatalog::Kind::Prompts);
    } else if (method == QLatin1String("notifications/message")) {
        // Log texts already pass while the lists are being fetched, before ready(), but not while
        // opening or after the end.
        if (state == State::Ready || state == State::Listing)
            emit q->logMessage(params.value(QLatin1String("level")).toString(),
                               redactor.redact(params.value(QLatin1String("logger")).toString()),
                               redactor.redact(params.value(QLatin1String("data"))));
    } else if (method == QLatin1String("notifications/resources/updated")) {
        const QString uri = params.value(QLatin1String("uri")).toString();
        // Stricter than for logs: updates count only once ready, and one without a URI names no
        // resource to read again.
        if (state == State::Ready && !uri.isEmpty())
            emit q->resourceUpdated(QUrl(uri));
    }
}

} // namespace HalvernQtLib::QtAgent
