#include "McpClient.h"

#include "McpHttpTransport_p.h"
#include "McpRedactor_p.h"
#include "McpStdioTransport_p.h"
#include "McpTransport_p.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>

namespace HalvernQtLib::QtAgent {

namespace {

const QString statelessVersion = QStringLiteral("2026-07-28");
// Newest first: initialize asks for the first, and a server's counter-offer must be one of them.
const QStringList handshakeVersions = {QStringLiteral("2025-11-25"), QStringLiteral("2025-06-18"),
                                       QStringLiteral("2025-03-26")};

constexpr int methodNotFound = -32601;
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

// "[image/png]" and the like for content a model cannot read as text.
QString placeholder(const QJsonObject& part)
{
    const QString type = part.value(QLatin1String("type")).toString();
    if (type == QLatin1String("image") || type == QLatin1String("audio")) {
        const QString mime = part.value(QLatin1String("mimeType")).toString();
        return QStringLiteral("[%1]").arg(mime.isEmpty() ? type : mime);
    }
    if (type == QLatin1String("resource_link"))
        return QStringLiteral("[resource_link %1]")
            .arg(part.value(QLatin1String("uri")).toString());
    if (type == QLatin1String("resource")) {
        const QJsonObject resource = part.value(QLatin1String("resource")).toObject();
        return QStringLiteral("[resource %1]").arg(resource.value(QLatin1String("uri")).toString());
    }
    return QStringLiteral("[%1]").arg(type.isEmpty() ? QStringLiteral("unknown content") : type);
}

ToolResult toolResult(const QJsonObject& result, const McpRedactor& redactor)
{
    QStringList texts;
    const QJsonArray content = result.value(QLatin1String("content")).toArray();
    for (const QJsonValue& value : content) {
        const QJsonObject part = value.toObject();
        if (part.value(QLatin1String("type")).toString() == QLatin1String("text"))
            texts.append(part.value(QLatin1String("text")).toString());
        else
            texts.append(placeholder(part));
    }
    ToolResult out;
    const QString text = redactor.redact(texts.join(QLatin1Char('\n')));
    out.data = redactor.redact(result.value(QLatin1String("structuredContent"))).toObject();
    if (result.value(QLatin1String("isError")).toBool()) {
        out.error = text.isEmpty() ? QStringLiteral("The tool reported an error.") : text;
        return out;
    }
    out.success = true;
    out.content = text;
    return out;
}

McpToolInfo toolInfo(const QJsonObject& tool, const McpRedactor& redactor)
{
    McpToolInfo info;
    info.name = tool.value(QLatin1String("name")).toString();
    info.title = tool.value(QLatin1String("title")).toString();
    info.description = tool.value(QLatin1String("description")).toString();
    info.inputSchema = tool.value(QLatin1String("inputSchema")).toObject();
    info.annotations = tool.value(QLatin1String("annotations")).toObject();
    if (info.title.isEmpty())
        info.title = info.annotations.value(QLatin1String("title")).toString();
    // Shown to the user and to the model, as any text of the server.
    info.title = redactor.redact(info.title);
    info.description = redactor.redact(info.description);
    return info;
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
    // error is empty when the list is complete (or was cut, see cut).
    using ListDone = std::function<void(const QString& error, const Listing& listing)>;

    void list(const std::shared_ptr<Listing>& listing, const QString& cursor, const ListDone& done);
    void listTools();
    void refreshTools();
    void becomeReady(const QVector<McpToolInfo>& found);
    void setNote(const QString& noun, const QString& note);
    void failConnection(const QString& error);
    // These return false when a handler of what they emitted deleted the client.
    bool endTransport(const QString& error);

    qint64 send(const QString& method, QJsonObject params, const Done& done, int timeoutMs,
                bool cancelOnTimeout = true, bool envelope = false);
    void notify(const QString& method, const QJsonObject& params = QJsonObject());
    void dispatch(const QJsonObject& incoming);
    void answerServerRequest(const QJsonObject& request);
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
    State state = State::Idle;
    bool stateless = false;
    QString version;
    QJsonObject serverInfo;
    QVector<McpToolInfo> tools;
    QString error;
    int probeTimeoutMs = defaultProbeTimeoutMs;
    bool initializeRetried = false;
    bool listing = false;
    bool listAgain = false;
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
    d->state = Private::State::Idle;
    const QList<Private::Call> calls = d->calls.values();
    d->calls.clear();
    for (auto it = d->pending.begin(); it != d->pending.end(); ++it)
        delete it->timer;
    d->pending.clear();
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
                result = toolResult(outcome.result, d->redactor);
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

void McpClient::Private::start()
{
    McpTransport* created = nullptr;
    const QString scheme = config.url.scheme();
    if (!config.command.isEmpty()) {
        created = new McpStdioTransport(config, q);
    } else if (config.url.isValid() &&
               (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        created = new McpHttpTransport(config, q);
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
                    state = State::Listing;
                    listTools();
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
                             {QStringLiteral("capabilities"), QJsonObject()},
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
            state = State::Listing;
            listTools();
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
                done(outcome.text(), *listing);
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
            done(QString(), gathered);
        },
        config.requestTimeoutMs);
}

void McpClient::Private::listTools()
{
    listing = true;
    auto gathering = std::make_shared<Listing>();
    gathering->method = QStringLiteral("tools/list");
    gathering->key = QStringLiteral("tools");
    gathering->noun = QStringLiteral("tools");
    list(gathering, QString(), [this](const QString& failure, const Listing& gathered) {
        if (state != State::Listing && state != State::Ready)
            return;
        listing = false;
        if (!failure.isEmpty()) {
            if (state == State::Listing) {
                failConnection(QStringLiteral("MCP server '%1' could not list its tools: %2")
                                   .arg(config.name, failure));
            }
            // A refresh that fails keeps the list we have.
            return;
        }
        QVector<McpToolInfo> found;
        found.reserve(gathered.items.size());
        for (const QJsonObject& item : gathered.items) {
            const McpToolInfo info = toolInfo(item, redactor);
            if (!info.name.trimmed().isEmpty())
                found.append(info);
        }
        setNote(gathered.noun, gathered.cut);
        becomeReady(found);
    });
}

void McpClient::Private::setNote(const QString& noun, const QString& note)
{
    if (note.isEmpty())
        notes.remove(noun);
    else
        notes.insert(noun, note);
    error = QStringList(notes.values()).join(QLatin1Char('\n'));
}

void McpClient::Private::refreshTools()
{
    if (state != State::Ready)
        return;
    if (listing) {
        listAgain = true;
        return;
    }
    listTools();
}

void McpClient::Private::becomeReady(const QVector<McpToolInfo>& found)
{
    tools = found;
    const QPointer<McpClient> alive(q);
    if (state != State::Ready) {
        state = State::Ready;
        emit q->ready();
    } else {
        emit q->toolsChanged();
    }
    if (alive && listAgain && state == State::Ready) {
        listAgain = false;
        refreshTools();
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
    listing = false;
    listAgain = false;
    notes.clear();
    reinitializing = false;
    awaitingSession.clear();
    tools.clear();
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
        meta.insert(QStringLiteral("io.modelcontextprotocol/clientCapabilities"), QJsonObject());
        meta.insert(QStringLiteral("io.modelcontextprotocol/clientInfo"), clientInfo());
        params.insert(QStringLiteral("_meta"), meta);
    }
    QJsonObject request = message(method, params);
    request.insert(QStringLiteral("id"), id);
    Pending entry{method, request, done, nullptr, cancelOnTimeout, false};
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
    if (request.value(QLatin1String("method")).toString() == QLatin1String("ping")) {
        answer.insert(QStringLiteral("result"), QJsonObject());
    } else {
        // Sampling, elicitation, roots and the rest are capabilities this client never offered.
        answer.insert(QStringLiteral("error"),
                      QJsonObject{{QStringLiteral("code"), methodNotFound},
                                  {QStringLiteral("message"), QStringLiteral("Method not found")}});
    }
    if (transport)
        transport->send(answer);
}

void McpClient::Private::handleNotification(const QString& method, const QJsonObject& params)
{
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
        refreshTools();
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
                             {QStringLiteral("capabilities"), QJsonObject()},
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
            for (qint64 waitingId : waiting) {
                if (pending.contains(waitingId) && transport)
                    transport->send(pending.value(waitingId).message);
            }
        },
        config.requestTimeoutMs);
}

} // namespace HalvernQtLib::QtAgent
