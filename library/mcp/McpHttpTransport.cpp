#include "McpHttpTransport_p.h"

#include "McpAuthChallenge_p.h"
#include "McpOAuthFlow_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <utility>

namespace HalvernQtLib::QtAgent {

namespace {

// Consecutive GET streams that end without an event before the client stops reopening them.
constexpr int maxStreamFailures = 5;
// Reopening a GET stream waits the server's retry: within these bounds, so a server asking for
// 0 ms cannot have the client reconnect thousands of times a second.
constexpr int minReconnectMs = 100;
constexpr int maxReconnectMs = 30000;
// A stream that ends sooner than this after it opened ended at once: each such end in a row
// doubles the wait.
constexpr int quickEndMs = 1000;
// A request's stream that ended early is resumed after the server's retry:, or this without.
constexpr int defaultResumeMs = 1000;
// How long DELETE may take when the session ends.
constexpr int closeTimeoutMs = 2000;

const QLatin1String versionKey("io.modelcontextprotocol/protocolVersion");

bool isEventStream(QNetworkReply* reply)
{
    return reply->header(QNetworkRequest::ContentTypeHeader)
        .toString()
        .startsWith(QLatin1String("text/event-stream"), Qt::CaseInsensitive);
}

// A header field holds no line break or other control character: a value taken from a message
// (a tool's name is the server's choice) must not be able to start a header of its own.
QByteArray headerField(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            out.append(c);
    }
    return out;
}

// What Qt's HTTP thread may hold of an answer ahead of us. Without a limit it reads the socket
// as fast as the server sends, and a flood of events then piles up in memory faster than they
// are handled.
constexpr qint64 readBufferBytes = 64 * 1024;

// Qt's HTTP thread drops a limit set before it has started the request, so it is set again
// once the start has been passed on and when the headers arrive.
void limitReadBuffer(QNetworkReply* reply)
{
    reply->setReadBufferSize(readBufferBytes);
    QTimer::singleShot(0, reply, [reply] { reply->setReadBufferSize(readBufferBytes); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [reply] { reply->setReadBufferSize(readBufferBytes); });
}

// A session id is echoed on every later request, so only what is safe in a header is taken:
// visible ASCII, of a length no real server needs to exceed.
bool isValidSessionId(const QByteArray& id)
{
    if (id.size() > McpHttpTransport::MaxSessionIdBytes)
        return false;
    for (const char c : id) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    }
    return true;
}

int statusOf(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

McpHttpTransport::McpHttpTransport(const McpServerConfig& config, QObject* parent)
    : McpTransport(parent)
    , m_config(config)
{
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &McpHttpTransport::openStream);
    m_oauth = new McpOAuthFlow(config, this);
    connect(m_oauth, &McpOAuthFlow::authorized, this, &McpHttpTransport::authorized);
    connect(m_oauth, &McpOAuthFlow::failed, this, &McpHttpTransport::authorizationFailed);
    connect(m_oauth, &McpOAuthFlow::secretLearned, this, &McpTransport::secretLearned);
}

void McpHttpTransport::setAuthorization(const std::function<void(const QUrl&)>& urlHandler,
                                        McpTokenStore* store, int loginTimeoutMs)
{
    m_oauth->setUrlHandler(urlHandler);
    m_oauth->setLoginTimeoutMs(loginTimeoutMs);
    m_oauth->setTokenStore(store);
}

McpHttpTransport::~McpHttpTransport()
{
    m_closing = true;
    const auto replies = m_exchanges.keys();
    m_exchanges.clear();
    for (QNetworkReply* reply : replies) {
        reply->disconnect(this);
        reply->abort();
        delete reply;
    }
    if (m_stream) {
        m_stream->disconnect(this);
        m_stream->abort();
        delete m_stream.data();
    }
}

void McpHttpTransport::open()
{
    // Nothing to set up: the first POST is the first contact.
    QTimer::singleShot(0, this, &McpTransport::opened);
}

QNetworkRequest McpHttpTransport::request(const QByteArray& accept) const
{
    QNetworkRequest request(m_config.url);
    // Never follow a redirect: the session id and the configured headers (often a token) are
    // for this URL only.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    for (auto it = m_config.headers.cbegin(); it != m_config.headers.cend(); ++it)
        request.setRawHeader(headerField(it.key()), headerField(it.value()));
    // The token goes to this URL only: the transport sends nothing anywhere else, and follows
    // no redirect.
    if (!m_oauth->accessToken().isEmpty())
        request.setRawHeader("Authorization", "Bearer " + headerField(m_oauth->accessToken()));
    request.setRawHeader("Accept", accept);
    if (!m_version.isEmpty())
        request.setRawHeader("MCP-Protocol-Version", headerField(m_version));
    return request;
}

void McpHttpTransport::send(const QJsonObject& message)
{
    if (m_closing)
        return;
    auto exchange = std::make_shared<Exchange>();
    exchange->message = message;
    const QJsonValue id = message.value(QLatin1String("id"));
    if (message.contains(QLatin1String("method")) && id.isDouble())
        exchange->requestId = static_cast<qint64>(id.toDouble());
    post(exchange);
}

void McpHttpTransport::post(const std::shared_ptr<Exchange>& exchange, bool freshToken)
{
    // While a login runs nothing goes out without its token; a token known to have run out
    // is renewed before it is refused, unless it is the one just got (a server may hand out
    // tokens that run out at once: each is used once rather than renewed for ever).
    if (m_authorizing || (!freshToken && m_oauth->hasExpired())) {
        m_held.append({exchange, true});
        if (!m_authorizing)
            authorize(McpAuthChallenge(), false);
        return;
    }
    const QJsonObject& message = exchange->message;
    QNetworkRequest post = request("application/json, text/event-stream");
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QString method = message.value(QLatin1String("method")).toString();
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    const QString envelopeVersion =
        params.value(QLatin1String("_meta")).toObject().value(versionKey).toString();
    exchange->started = false;
    exchange->eventStream = false;
    exchange->body.clear();
    exchange->decoder = std::make_unique<EventStreamDecoder>(MaxMessageBytes);
    exchange->token = m_oauth->accessToken();
    if (!envelopeVersion.isEmpty()) {
        // Stateless requests say what they are in headers, so servers can route without the body.
        post.setRawHeader("MCP-Protocol-Version", headerField(envelopeVersion));
        post.setRawHeader("Mcp-Method", headerField(method));
        if (method == QLatin1String("tools/call"))
            post.setRawHeader("Mcp-Name",
                              headerField(params.value(QLatin1String("name")).toString()));
    } else {
        exchange->resumable = true;
        exchange->withSession = !m_sessionId.isEmpty();
        if (exchange->withSession)
            post.setRawHeader("Mcp-Session-Id", m_sessionId);
    }
    QNetworkReply* reply =
        m_network.post(post, QJsonDocument(message).toJson(QJsonDocument::Compact));
    watch(reply, exchange);
}

bool McpHttpTransport::holdForAuthorization(QNetworkReply* reply,
                                            const std::shared_ptr<Exchange>& exchange)
{
    const int status = statusOf(reply);
    const QByteArray header = reply->rawHeader("WWW-Authenticate");
    const McpAuthChallenge challenge = bearerChallenge(header);
    const qint64 id = exchange->requestId;
    if (status == 401) {
        // Another scheme's challenge, or a refused header token of the user's own: no OAuth.
        if (header.isEmpty() ? m_config.headers.contains(QStringLiteral("Authorization"))
                             : !challenge.isBearer())
            return false;
        if (exchange->authRounds >= MaxAuthRounds) {
            if (id >= 0)
                emit requestFailed(id, QStringLiteral("OAuth authorization failed: MCP server "
                                                      "'%1' still refuses the request after %2 "
                                                      "new tokens.")
                                           .arg(m_config.name, QString::number(MaxAuthRounds)));
            return true;
        }
        ++exchange->authRounds;
        // A token newer than the one refused is tried before anything else.
        if (!m_authorizing && !m_oauth->accessToken().isEmpty() &&
            exchange->token != m_oauth->accessToken()) {
            post(exchange);
            return true;
        }
        m_held.append({exchange, true});
        if (!m_authorizing)
            authorize(challenge, false);
        return true;
    }
    if (status != 403 ||
        challenge.param(QStringLiteral("error")) != QLatin1String("insufficient_scope"))
        return false;
    if (exchange->steppedUp) {
        if (id >= 0)
            emit requestFailed(
                id, QStringLiteral("OAuth step-up failed: MCP server '%1' still "
                                   "wants scope '%2' after a new login.")
                        .arg(m_config.name, challenge.param(QStringLiteral("scope")).left(200)));
        return true;
    }
    exchange->steppedUp = true;
    m_held.append({exchange, false});
    if (!m_authorizing)
        authorize(challenge, true);
    return true;
}

void McpHttpTransport::authorize(const McpAuthChallenge& challenge, bool stepUp)
{
    m_authorizing = true;
    // Started from the event loop: nothing may be emitted from inside send().
    QTimer::singleShot(0, m_oauth, [this, challenge, stepUp] {
        if (m_closing)
            return;
        emit authorizing(true);
        m_oauth->authorize(challenge, stepUp);
    });
}

void McpHttpTransport::authorized()
{
    m_authorizing = false;
    emit authorizing(false);
    const QVector<Held> held = std::exchange(m_held, {});
    for (const Held& entry : held) {
        if (m_closing)
            return;
        post(entry.exchange, true);
    }
    // A GET stream refused with the old token is not reopened on its own.
    if (!m_closing && m_handshake && !m_stream)
        openStream();
}

void McpHttpTransport::authorizationFailed(const QString& error)
{
    m_authorizing = false;
    emit authorizing(false);
    const QVector<Held> held = std::exchange(m_held, {});
    // Without a token nothing of this server works: a refused login ends the connection, a
    // refused step-up only the requests that wanted more.
    for (const Held& entry : held) {
        if (entry.unauthorized) {
            emit failed(error);
            return;
        }
    }
    for (const Held& entry : held) {
        if (m_closing)
            return;
        if (entry.exchange->requestId >= 0)
            emit requestFailed(entry.exchange->requestId, error);
    }
}

void McpHttpTransport::watch(QNetworkReply* reply, const std::shared_ptr<Exchange>& exchange)
{
    limitReadBuffer(reply);
    m_exchanges.insert(reply, exchange);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { readExchange(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finishExchange(reply); });
}

void McpHttpTransport::readExchange(QNetworkReply* reply)
{
    const auto exchange = m_exchanges.value(reply);
    if (!exchange)
        return;
    if (!exchange->started) {
        exchange->started = true;
        if (!takeSessionId(reply))
            return;
        exchange->eventStream = statusOf(reply) / 100 == 2 && isEventStream(reply);
    }
    const QByteArray bytes = reply->readAll();
    if (!exchange->eventStream) {
        exchange->body += bytes;
        if (exchange->body.size() > MaxMessageBytes)
            failExchange(
                reply,
                QStringLiteral("MCP server '%1' sent a message over 16 MiB.").arg(m_config.name));
        return;
    }
    const QVector<ServerSentEvent> events = exchange->decoder->feed(bytes);
    if (exchange->decoder->hasError()) {
        failExchange(
            reply,
            QStringLiteral("MCP server '%1' sent a message over 16 MiB.").arg(m_config.name));
        return;
    }
    // Delivering may make the client abandon this very exchange; the shared pointer keeps it.
    for (const ServerSentEvent& event : events) {
        deliver(event.data, exchange.get());
        if (!m_exchanges.contains(reply))
            return;
    }
}

void McpHttpTransport::deliver(const QByteArray& json, Exchange* exchange)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    QVector<QJsonObject> messages;
    if (document.isObject()) {
        messages.append(document.object());
    } else {
        for (const QJsonValue& value : document.array()) {
            if (value.isObject())
                messages.append(value.toObject());
        }
    }
    for (const QJsonObject& message : messages) {
        if (exchange && exchange->requestId >= 0 && !message.contains(QLatin1String("method")) &&
            message.value(QLatin1String("id")).toDouble(-1) == double(exchange->requestId))
            exchange->answered = true;
        emit messageReceived(message);
    }
}

void McpHttpTransport::finishExchange(QNetworkReply* reply)
{
    const auto exchange = m_exchanges.value(reply);
    if (!exchange)
        return;
    readExchange(reply);
    if (!m_exchanges.contains(reply))
        return;
    m_exchanges.remove(reply);
    reply->deleteLater();
    const int status = statusOf(reply);
    if (!takeSessionId(reply))
        return;
    const qint64 id = exchange->requestId;

    if (status == 0) {
        if (id >= 0)
            emit requestFailed(id, QStringLiteral("MCP server '%1' did not answer over HTTP: %2")
                                       .arg(m_config.name, reply->errorString()));
        return;
    }
    if ((status == 401 || status == 403) && holdForAuthorization(reply, exchange))
        return;
    if (status == 404 && exchange->withSession) {
        if (id >= 0)
            emit sessionLost(id);
        return;
    }
    if (status / 100 != 2) {
        if (id < 0)
            return;
        // Many servers send a JSON-RPC error with a 4xx status; its code and data (the
        // versions they speak, say) matter more than the status.
        const QJsonObject answer = QJsonDocument::fromJson(exchange->body).object();
        if (answer.value(QLatin1String("error")).isObject() &&
            answer.value(QLatin1String("id")).toDouble(-1) == double(id)) {
            emit messageReceived(answer);
            return;
        }
        emit requestFailed(id, statusText(reply, exchange->body));
        return;
    }
    if (exchange->eventStream) {
        for (const ServerSentEvent& event : exchange->decoder->finish()) {
            deliver(event.data, exchange.get());
            if (m_closing)
                return;
        }
        if (id < 0 || exchange->answered)
            return;
        if (!exchange->decoder->lastEventId().isEmpty())
            exchange->lastEventId = exchange->decoder->lastEventId();
        if (exchange->decoder->retry() >= 0)
            exchange->retryMs = exchange->decoder->retry();
        // A server may end the stream early and expect the client to pick it up where it
        // broke off; it can only say where with an event id.
        if (exchange->resumable && !exchange->lastEventId.isEmpty() &&
            exchange->resumes < MaxResumes) {
            resumeLater(exchange);
            return;
        }
        emit requestFailed(id, exchange->resumes == 0
                                   ? QStringLiteral("MCP server '%1' ended its event stream "
                                                    "without answering.")
                                         .arg(m_config.name)
                                   : QStringLiteral("MCP server '%1' ended its event stream "
                                                    "without answering, also after resuming it "
                                                    "%2 times.")
                                         .arg(m_config.name, QString::number(exchange->resumes)));
        return;
    }
    if (!exchange->body.trimmed().isEmpty())
        deliver(exchange->body, exchange.get());
    // A request is answered in its own exchange or not at all: a login page, a 202, an answer
    // to another id or a body that is no JSON would otherwise leave the call waiting out its
    // timeout, or for ever without one.
    if (id >= 0 && !exchange->answered && !m_closing)
        emit requestFailed(id, unansweredText(reply, exchange->body));
}

QString McpHttpTransport::unansweredText(QNetworkReply* reply, const QByteArray& body) const
{
    QString what = QStringLiteral("an empty body");
    if (!body.trimmed().isEmpty()) {
        QString extract = QString::fromUtf8(body.left(BodyExtractBytes)).simplified();
        // What the server sent is shown, never what it could make a terminal or a label do.
        extract.remove(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]")));
        if (body.size() > BodyExtractBytes)
            extract += QStringLiteral("…");
        const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
        what = type.isEmpty() ? extract : QStringLiteral("%1 %2").arg(type, extract);
    }
    return QStringLiteral("MCP server '%1' answered HTTP %2 without answering the request: %3")
        .arg(m_config.name, QString::number(statusOf(reply)), what);
}

bool McpHttpTransport::takeSessionId(QNetworkReply* reply)
{
    const QByteArray session = reply->rawHeader("Mcp-Session-Id");
    if (session.isEmpty() || session == m_sessionId)
        return true;
    if (isValidSessionId(session)) {
        m_sessionId = session;
        return true;
    }
    if (!m_closing)
        emit failed(QStringLiteral("MCP server '%1' sent a session id that is not visible ASCII "
                                   "or is over %2 characters.")
                        .arg(m_config.name, QString::number(MaxSessionIdBytes)));
    return false;
}

QString McpHttpTransport::statusText(QNetworkReply* reply, const QByteArray& body) const
{
    QString detail = QJsonDocument::fromJson(body)
                         .object()
                         .value(QLatin1String("error"))
                         .toObject()
                         .value(QLatin1String("message"))
                         .toString();
    if (detail.isEmpty())
        detail = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    return QStringLiteral("MCP server '%1' answered HTTP %2: %3")
        .arg(m_config.name, QString::number(statusOf(reply)), detail);
}

void McpHttpTransport::failExchange(QNetworkReply* reply, const QString& error)
{
    const auto exchange = m_exchanges.take(reply);
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    if (exchange && exchange->requestId >= 0)
        emit requestFailed(exchange->requestId, error);
}

void McpHttpTransport::resumeLater(const std::shared_ptr<Exchange>& exchange)
{
    ++exchange->resumes;
    const int wait =
        qBound(minReconnectMs, exchange->retryMs < 0 ? defaultResumeMs : exchange->retryMs,
               maxReconnectMs);
    exchange->resumeTimer = new QTimer(this);
    exchange->resumeTimer->setSingleShot(true);
    connect(exchange->resumeTimer, &QTimer::timeout, this, [this, exchange] {
        m_resuming.remove(exchange->requestId);
        exchange->resumeTimer->deleteLater();
        exchange->resumeTimer = nullptr;
        resume(exchange);
    });
    m_resuming.insert(exchange->requestId, exchange);
    exchange->resumeTimer->start(wait);
}

void McpHttpTransport::resume(const std::shared_ptr<Exchange>& exchange)
{
    if (m_closing)
        return;
    QNetworkRequest get = request("text/event-stream");
    exchange->withSession = !m_sessionId.isEmpty();
    if (exchange->withSession)
        get.setRawHeader("Mcp-Session-Id", m_sessionId);
    get.setRawHeader("Last-Event-ID", headerField(exchange->lastEventId));
    // A fresh stream: only the answered flag and where it broke off carry over.
    exchange->started = false;
    exchange->eventStream = false;
    exchange->body.clear();
    exchange->decoder = std::make_unique<EventStreamDecoder>(MaxMessageBytes);
    watch(m_network.get(get), exchange);
}

void McpHttpTransport::stopResuming()
{
    for (const auto& exchange : std::as_const(m_resuming))
        delete exchange->resumeTimer;
    m_resuming.clear();
}

void McpHttpTransport::abandon(qint64 requestId)
{
    for (int i = 0; i < m_held.size(); ++i) {
        if (m_held.at(i).exchange->requestId == requestId) {
            m_held.remove(i);
            return;
        }
    }
    if (const auto waiting = m_resuming.take(requestId)) {
        delete waiting->resumeTimer;
        waiting->resumeTimer = nullptr;
        return;
    }
    for (auto it = m_exchanges.begin(); it != m_exchanges.end(); ++it) {
        if (it.value()->requestId != requestId)
            continue;
        QNetworkReply* reply = it.key();
        m_exchanges.erase(it);
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        return;
    }
}

void McpHttpTransport::setProtocolVersion(const QString& version)
{
    m_version = version;
}

void McpHttpTransport::handshakeCompleted()
{
    m_handshake = true;
    m_streamFailures = 0;
    m_quickEnds = 0;
    if (!m_stream)
        openStream();
}

void McpHttpTransport::clearSession()
{
    m_sessionId.clear();
    m_lastEventId.clear();
    m_reconnect.stop();
    if (m_stream) {
        m_stream->disconnect(this);
        m_stream->abort();
        m_stream->deleteLater();
        m_stream = nullptr;
    }
}

void McpHttpTransport::openStream()
{
    if (m_closing || !m_handshake || m_stream)
        return;
    QNetworkRequest get = request("text/event-stream");
    if (!m_sessionId.isEmpty())
        get.setRawHeader("Mcp-Session-Id", m_sessionId);
    if (!m_lastEventId.isEmpty())
        get.setRawHeader("Last-Event-ID", headerField(m_lastEventId));
    m_streamDecoder = std::make_unique<EventStreamDecoder>(MaxMessageBytes);
    m_stream = m_network.get(get);
    m_streamClock.start();
    limitReadBuffer(m_stream);
    connect(m_stream, &QNetworkReply::readyRead, this, &McpHttpTransport::readStream);
    connect(m_stream, &QNetworkReply::finished, this, &McpHttpTransport::streamEnded);
}

void McpHttpTransport::readStream()
{
    if (!m_stream)
        return;
    if (statusOf(m_stream) != 200 || !isEventStream(m_stream)) {
        m_stream->readAll();
        return;
    }
    const QVector<ServerSentEvent> events = m_streamDecoder->feed(m_stream->readAll());
    if (m_streamDecoder->retry() >= 0)
        m_retryMs = m_streamDecoder->retry();
    for (const ServerSentEvent& event : events) {
        if (!event.id.isEmpty())
            m_lastEventId = event.id;
        m_streamFailures = 0;
        if (!event.data.trimmed().isEmpty())
            deliver(event.data, nullptr);
        if (!m_stream)
            return;
    }
    if (m_streamDecoder->hasError())
        m_stream->abort();
}

void McpHttpTransport::streamEnded()
{
    QNetworkReply* stream = m_stream;
    if (!stream)
        return;
    readStream();
    if (!m_stream)
        return;
    const int status = statusOf(stream);
    const bool wasStream = status == 200 && isEventStream(stream);
    m_stream = nullptr;
    stream->deleteLater();
    if (m_closing || !wasStream)
        return; // 405: the server has no stream to offer; 404: the next POST finds out
    // A dropped stream is picked up where it broke off, after the delay the server asked for.
    if (++m_streamFailures > maxStreamFailures)
        return;
    m_quickEnds = m_streamClock.elapsed() < quickEndMs ? m_quickEnds + 1 : 0;
    int delay = qBound(minReconnectMs, m_retryMs, maxReconnectMs);
    for (int i = 1; i < m_quickEnds && delay < maxReconnectMs; ++i)
        delay = qMin(delay * 2, maxReconnectMs);
    m_reconnect.start(delay);
}

void McpHttpTransport::close()
{
    m_closing = true;
    m_reconnect.stop();
    stopResuming();
    m_oauth->abort();
    m_held.clear();
    const auto replies = m_exchanges.keys();
    m_exchanges.clear();
    for (QNetworkReply* reply : replies) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (m_stream) {
        m_stream->disconnect(this);
        m_stream->abort();
        m_stream->deleteLater();
        m_stream = nullptr;
    }
    if (m_sessionId.isEmpty() || !m_handshake) {
        deleteLater();
        return;
    }
    // Ends the session on the server; the transport goes once that is answered or took too long.
    QNetworkRequest end = request("application/json, text/event-stream");
    end.setRawHeader("Mcp-Session-Id", m_sessionId);
    QNetworkReply* reply = m_network.deleteResource(end);
    connect(reply, &QNetworkReply::finished, this, &QObject::deleteLater);
    QTimer::singleShot(closeTimeoutMs, this, &QObject::deleteLater);
}

} // namespace HalvernQtLib::QtAgent
