/*
 * Serves MCP over HTTP at /mcp, for clients with a session as well as for stateless requests.
 * accept() wraps each socket in a McpHttpConnection, handle() checks path, origin, host and token,
 * and post(), get() or remove() does the work. Sessions live in m_sessions under a random id sent
 * as Mcp-Session-Id; a stateless request gets a session of its own that ends with the answer.
 * exchange() ties one request to the answer its session emits, while get() opens the stream for
 * messages that belong to no request. endSession() is the one way a session leaves the map,
 * whether by DELETE, sweep(), a failed initialize or close().
 */
#include "McpHttpEndpoint_p.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>

#include <memory>

namespace HalvernQtLib::QtAgent {

namespace {

const QByteArray json = "application/json";

// The id stays null where the request's own id is unknown or was not read, as JSON-RPC asks for
// errors of that kind.
QByteArray errorBody(int code, const QString& message, const QJsonValue& id = QJsonValue())
{
    return QJsonDocument(McpServerSession::errorMessage(id, code, message))
        .toJson(QJsonDocument::Compact);
}

bool localHostName(const QString& host)
{
    const QString name = host.toLower();
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    QHostAddress address;
    return address.setAddress(name) && address.isLoopback();
}

// "host", "host:port", "[v6]:port" → host.
QString hostPart(const QByteArray& hostHeader)
{
    const QString text = QString::fromLatin1(hostHeader).trimmed();
    if (text.startsWith(QLatin1Char('['))) {
        // For "[::1]:8080" the bracket closes at 4 and the three characters from 1 give "::1".
        // Without a closing bracket the result is empty, which localHostName() refuses.
        const int close = text.indexOf(QLatin1Char(']'));
        return close > 0 ? text.mid(1, close - 1) : QString();
    }
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    return colon >= 0 ? text.left(colon) : text;
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    // Every byte of the longer one is looked at, so the time says nothing about where they part.
    const int length = std::max(a.size(), b.size());
    // Differing lengths count as a difference from the start. Otherwise the zeros that stand in
    // for missing bytes would make "ab" equal to "ab" followed by a zero byte.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (int i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a.at(i)) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b.at(i)) : 0;
        differ |= x ^ y;
    }
    return differ == 0;
}

// Sixteen bytes from the system's random generator, written as 32 hex digits, which can stand in a
// header as they are. Whoever knows the id can address the session, so it must not be guessable.
QByteArray newSessionId()
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator* random = QRandomGenerator::system();
    for (char& byte : bytes)
        byte = static_cast<char>(random->bounded(256));
    return bytes.toHex();
}

// Revisions from 2025-11-25 on start a stream with a priming event a client can resume from.
bool primes(const QString& version)
{
    // Revisions are dates written year first at a fixed width, so comparing text compares time:
    // "2025-06-18" sorts below and "2026-07-28" above. An empty version sorts below too, which is
    // why exchange() replaces it first.
    return version >= QLatin1String("2025-11-25");
}

} // namespace

McpHttpEndpoint::McpHttpEndpoint(SessionFactory factory, QObject* parent)
    : QObject(parent)
    , m_factory(std::move(factory))
{
    connect(&m_server, &QTcpServer::newConnection, this, &McpHttpEndpoint::accept);
    m_sweep.setInterval(60 * 1000);
    connect(&m_sweep, &QTimer::timeout, this, &McpHttpEndpoint::sweep);
}

// Closing happens while the members still exist: aborting a connection emits closed(), whose
// handler counts m_connections down, and ending sessions works on m_sessions.
McpHttpEndpoint::~McpHttpEndpoint()
{
    close();
}

// error must not be null, since every failure writes to it; success leaves it alone. With port 0
// the system picks a free port, which port() then reports.
bool McpHttpEndpoint::listen(const QHostAddress& address, quint16 port, QString* error)
{
    if (m_server.isListening()) {
        *error = QStringLiteral("The server is already listening on port %1.")
                     .arg(m_server.serverPort());
        return false;
    }
    if (!m_server.listen(address, port)) {
        *error = QStringLiteral("Cannot listen on %1:%2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(m_server.errorString());
        return false;
    }
    m_sweep.start();
    return true;
}

quint16 McpHttpEndpoint::port() const
{
    return m_server.isListening() ? m_server.serverPort() : 0;
}

void McpHttpEndpoint::close()
{
    m_server.close();
    m_sweep.stop();
    // The ids are copied first because endSession() takes entries out of the map. Listening has
    // stopped by now, so no new connection joins while the old ones are dropped.
    const QList<QByteArray> ids = m_sessions.keys();
    for (const QByteArray& id : ids)
        endSession(id);
    for (McpHttpConnection* connection : findChildren<McpHttpConnection*>())
        connection->abort();
}

void McpHttpEndpoint::accept()
{
    // One newConnection signal may stand for several waiting sockets, so the loop runs until none
    // is left. Sockets above the limit are dropped without an answer, and the loop goes on so that
    // they do not stay queued.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        if (m_connections >= MaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_connections;
        auto* connection = new McpHttpConnection(socket, this);
        // closed() comes once per connection, however it ends, so the count goes down exactly once
        // for each time it went up.
        connect(connection, &McpHttpConnection::closed, this, [this] { --m_connections; });
        connect(connection, &McpHttpConnection::requestReceived, this,
                [this, connection](const McpHttpRequest& request) { handle(connection, request); });
    }
}

bool McpHttpEndpoint::hostAllowed(const QByteArray& host) const
{
    // Bound to loopback, only loopback names may reach us: a rebound DNS name may not.
    if (!m_server.serverAddress().isLoopback())
        return true;
    // A missing Host is refused as well. The port plays no part: "localhost:8080" passes,
    // "example.com:8080" does not.
    return !host.isEmpty() && localHostName(hostPart(host));
}

// An empty m_token turns the check off. The scheme is compared without regard to case, the token
// exactly: "BEARER abc" is split after seven characters and leaves "abc".
bool McpHttpEndpoint::authorized(const QByteArray& header) const
{
    if (m_token.isEmpty())
        return true;
    const QByteArray prefix = "bearer ";
    if (!header.left(prefix.size()).toLower().startsWith(prefix))
        return false;
    return constantTimeEqual(header.mid(prefix.size()).trimmed(), m_token);
}

// The checks run in a fixed order and the first that fails answers the request, so the token is
// looked at only after path, origin and host have passed. Each branch below must end in a
// respond() or a stream, or the connection stays busy and reads nothing more.
void McpHttpEndpoint::handle(McpHttpConnection* connection, const McpHttpRequest& request)
{
    // The query is cut off before comparing, so "/mcp?x=1" still reaches the endpoint.
    const QByteArray path = request.path.left(
        request.path.indexOf('?') < 0 ? request.path.size() : request.path.indexOf('?'));
    if (path != "/mcp") {
        connection->respond(404, json,
                            errorBody(-32600, QStringLiteral("Not found: the endpoint is /mcp.")));
        return;
    }
    const QByteArray origin = request.header("origin");
    // A request without Origin passes, as clients other than browsers usually send none. The
    // origin "null" has no host and is refused.
    if (!origin.isEmpty() && !localHostName(QUrl(QString::fromLatin1(origin)).host())) {
        connection->respond(403, json,
                            errorBody(-32600, QStringLiteral("Forbidden: requests from origin %1 "
                                                             "are refused.")
                                                  .arg(QString::fromLatin1(origin.left(200)))));
        return;
    }
    if (!hostAllowed(request.header("host"))) {
        connection->respond(403, json,
                            errorBody(-32600, QStringLiteral("Forbidden: unknown Host.")));
        return;
    }
    if (!authorized(request.header("authorization"))) {
        // A client that sent credentials is told they are wrong; one that sent none just gets the
        // challenge, without an error code.
        const bool given = !request.header("authorization").isEmpty();
        connection->respond(
            401, json,
            errorBody(-32600, given ? QStringLiteral("Unauthorized: the bearer token is wrong.")
                                    : QStringLiteral("Unauthorized: a bearer token is required.")),
            {{"WWW-Authenticate", given
                                      ? QByteArray("Bearer realm=\"mcp\", error=\"invalid_token\"")
                                      : QByteArray("Bearer realm=\"mcp\"")}});
        return;
    }
    if (request.method == "POST")
        post(connection, request);
    else if (request.method == "GET")
        get(connection, request);
    else if (request.method == "DELETE")
        remove(connection, request);
    else
        connection->respond(405, json, errorBody(-32600, QStringLiteral("Method not allowed.")),
                            {{"Allow", "GET, POST, DELETE"}});
}

// Sorts a message three ways: initialize opens a session, a message with Mcp-Session-Id goes to
// that session, and the rest is treated as stateless. The order matters, because initialize opens
// a new session even when the client still sends an old id.
void McpHttpEndpoint::post(McpHttpConnection* connection, const McpHttpRequest& request)
{
    // Compares the start only, so "application/json; charset=utf-8" is accepted.
    if (!request.header("content-type").toLower().startsWith(json)) {
        connection->respond(
            415, json, errorBody(-32600, QStringLiteral("Send the message as application/json.")));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        connection->respond(
            400, json,
            parseError.error != QJsonParseError::NoError
                ? errorBody(McpServerSession::ParseError,
                            QStringLiteral("Parse error: %1").arg(parseError.errorString()))
                : errorBody(McpServerSession::InvalidRequest,
                            QStringLiteral("Invalid request: a message is one JSON object.")));
        return;
    }
    const QJsonObject message = document.object();
    const QString method = message.value(QLatin1String("method")).toString();
    // Both a method and an id make a request, which needs an answer. A notification lacks the id
    // and a client's reply lacks the method; those are merely acknowledged.
    const bool isRequest = !method.isEmpty() && message.contains(QLatin1String("id"));
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    const QByteArray accept = request.header("accept").toLower();
    const bool canStream = accept.contains("text/event-stream");
    const QByteArray sessionId = request.header("mcp-session-id");

    if (isRequest && method == QLatin1String("initialize")) {
        // Entries whose session object is gone stay in the map until the next sweep(), so only
        // live ones count against the limit.
        int open = 0;
        for (const Session& session : std::as_const(m_sessions))
            open += session.session ? 1 : 0;
        if (open >= m_maxSessions) {
            connection->respond(
                503, json,
                errorBody(
                    McpServerSession::InternalError,
                    QStringLiteral("Too many sessions: at most %1 may be open.").arg(m_maxSessions),
                    message.value(QLatin1String("id"))));
            return;
        }
        McpServerSession* session = m_factory(QStringLiteral("http-%1").arg(m_nextLabel++), false);
        const QByteArray id = newSessionId();
        Session record;
        record.session = session;
        record.used.start();
        // The record goes in before the exchange, so the session can be found under its id as soon
        // as the client reads that id from the answer's header.
        m_sessions.insert(id, record);
        // era() is read right after this call, so the session has to settle initialize within
        // receive(); one still undecided by then is ended like a refused one.
        exchange(connection, session, message, canStream, false, {{"Mcp-Session-Id", id}});
        // A refused initialize opens no session.
        if (session->era() != McpServerSession::Era::Handshake)
            endSession(id);
        return;
    }
    if (!sessionId.isEmpty()) {
        // An unknown id and a session that has gone get the same 404, which tells the client to
        // initialize again.
        auto found = m_sessions.find(sessionId);
        if (found == m_sessions.end() || !found->session) {
            connection->respond(404, json,
                                errorBody(McpServerSession::InvalidRequest,
                                          QStringLiteral("Session not found: initialize again.")));
            return;
        }
        // A client that names a revision must name the one its session speaks.
        const QByteArray named = request.header("mcp-protocol-version");
        if (!named.isEmpty() && QString::fromLatin1(named) != found->session->protocolVersion()) {
            connection->respond(400, json,
                                errorBody(McpServerSession::InvalidRequest,
                                          QStringLiteral("Invalid request: MCP-Protocol-Version %1 "
                                                         "is not this session's (%2).")
                                              .arg(QString::fromLatin1(named.left(64)),
                                                   found->session->protocolVersion())));
            return;
        }
        // Restarting the clock keeps sweep() away from a session in use. A message refused above
        // does not count as use.
        found->used.restart();
        // Notifications and replies have no answer of their own, so the session takes the message
        // and the client gets an empty 202.
        if (!isRequest) {
            found->session->receive(message);
            connection->respond(202, QByteArray(), QByteArray());
            return;
        }
        exchange(connection, found->session, message, canStream, false, {});
        return;
    }

    // No session: the stateless era, whose requests say in headers what they are.
    const QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
    const bool enveloped = meta.contains(QLatin1String("io.modelcontextprotocol/protocolVersion"));
    // The headers repeat what the body says and must agree with it: "Mcp-Method: tools/list" over
    // a body with tools/call is refused. Mcp-Name is compared for tools/call alone.
    if (enveloped) {
        const QString headerMethod = QString::fromUtf8(request.header("mcp-method"));
        QString problem;
        if (headerMethod != method)
            problem = QStringLiteral("the Mcp-Method header (%1) does not match the body's "
                                     "method (%2)")
                          .arg(headerMethod.isEmpty() ? QStringLiteral("missing")
                                                      : headerMethod.left(200),
                               method);
        else if (method == QLatin1String("tools/call") &&
                 QString::fromUtf8(request.header("mcp-name")) !=
                     params.value(QLatin1String("name")).toString())
            problem = QStringLiteral("the Mcp-Name header does not match the tool's name");
        if (!problem.isEmpty()) {
            connection->respond(400, json,
                                errorBody(McpServerSession::InvalidRequest,
                                          QStringLiteral("Invalid request: %1.").arg(problem),
                                          message.value(QLatin1String("id"))));
            return;
        }
    }
    if (!isRequest) {
        // Notifications of the stateless era have no session to reach; a canceled request
        // ends when its client drops the exchange.
        connection->respond(202, QByteArray(), QByteArray());
        return;
    }
    // ping is the one request accepted with neither a session nor an envelope.
    if (!enveloped && method != QLatin1String("ping")) {
        connection->respond(400, json,
                            errorBody(McpServerSession::InvalidRequest,
                                      QStringLiteral("Invalid request: send initialize first and "
                                                     "then Mcp-Session-Id, or give the revision "
                                                     "in _meta."),
                                      message.value(QLatin1String("id"))));
        return;
    }
    // This session exists for a single request; the transient flag makes exchange() shut it down
    // once the request is answered or its client leaves.
    exchange(connection, m_factory(QStringLiteral("http"), true), message, canStream, true, {});
}

// Hands message to session and carries what the session emits about it back to connection, as one
// JSON answer or as an event stream. The answer may come inside receive() or long after this
// method has returned. For that reason the progress of the exchange sits in a shared State that
// the handlers keep alive, and both objects are held through guarded pointers.
void McpHttpEndpoint::exchange(McpHttpConnection* connection, McpServerSession* session,
                               const QJsonObject& message, bool canStream, bool transient,
                               const QHash<QByteArray, QByteArray>& headers)
{
    struct State
    {
        QJsonValue id;
        bool stream = false;
        bool answered = false;
        // Counts the events of this stream and supplies their ids: a priming event takes 0 and the
        // next message 1; without priming the first message takes 0.
        int events = 0;
        QMetaObject::Connection outgoing;
        QMetaObject::Connection closed;
    };
    auto state = std::make_shared<State>();
    state->id = message.value(QLatin1String("id"));
    const QJsonValue token = message.value(QLatin1String("params"))
                                 .toObject()
                                 .value(QLatin1String("_meta"))
                                 .toObject()
                                 .value(QLatin1String("progressToken"));
    // A request that may see progress is answered as a stream, so progress can go first.
    state->stream = canStream && (token.isString() || token.isDouble());
    const QPointer<McpHttpConnection> peer(connection);
    const QPointer<McpServerSession> guard(session);

    const auto startStream = [state, peer, guard, headers] {
        // Does nothing once the stream is open, so it can be called ahead of every event.
        if (!peer || peer->isStreaming())
            return;
        peer->startStream(headers);
        // A session without a handshake may name no version; it then counts as stateless, whose
        // revision is late enough for priming.
        if (guard &&
            primes(guard->protocolVersion().isEmpty() ? McpServer::statelessProtocolVersion()
                                                      : guard->protocolVersion()))
            peer->sendEvent(QByteArray(), QByteArray::number(state->events++));
    };
    // Ends the exchange once, by answer or by disconnect. Removing both handlers matters on a
    // kept-alive connection, where they would otherwise see the session's later messages and a
    // later close.
    const auto done = [this, state, guard, transient] {
        state->answered = true;
        QObject::disconnect(state->outgoing);
        QObject::disconnect(state->closed);
        if (transient && guard) {
            guard->shutDown();
            guard->deleteLater();
        }
        Q_UNUSED(this)
    };
    state->outgoing = connect(
        session, &McpServerSession::outgoing, connection,
        [state, peer, startStream, done, headers](const QJsonObject& out, const QJsonValue& about) {
            // A session can have several requests open at once, and each exchange hears everything
            // the session emits; the id picks out what belongs here.
            if (state->answered || about != state->id || !peer)
                return;
            const QByteArray text = QJsonDocument(out).toJson(QJsonDocument::Compact);
            // Replies carry no method, while notifications and requests from the server do. Those
            // go ahead of the answer and leave the exchange open.
            const bool isAnswer = !out.contains(QLatin1String("method"));
            if (!isAnswer) {
                if (!state->stream)
                    return; // a plain answer carries nothing but the answer
                startStream();
                peer->sendEvent(text, QByteArray::number(state->events++));
                return;
            }
            // The form depends on whether a stream was really opened, not on whether one was
            // wanted: an answer that comes before any progress and inside receive() still goes out
            // as plain JSON, with the headers.
            if (peer->isStreaming()) {
                peer->sendEvent(text, QByteArray::number(state->events++));
                peer->endStream();
            } else {
                peer->respond(200, json, text, headers);
            }
            done();
        });
    // The client dropped the exchange: its call is canceled, as notifications/cancelled would.
    state->closed =
        connect(connection, &McpHttpConnection::closed, this, [state, guard, done, transient] {
            if (state->answered)
                return;
            // A lasting session goes on, so it has to be told to drop this one call. A transient
            // session needs no message, as done() shuts it down whole.
            if (guard && !transient)
                guard->receive(QJsonObject{
                    {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                    {QStringLiteral("method"), QStringLiteral("notifications/cancelled")},
                    {QStringLiteral("params"),
                     QJsonObject{{QStringLiteral("requestId"), state->id}}}});
            done();
        });
    // Called after both handlers are connected, because the session may emit its answer before
    // receive() returns.
    session->receive(message);
    // The answer will take longer, so the stream opens now and the client gets its headers while
    // the work runs.
    if (!state->answered && state->stream)
        startStream();
}

// Opens the session's standing stream, which carries the messages that belong to no request. A
// session has one at a time, and the connection stays taken by it until it ends.
void McpHttpEndpoint::get(McpHttpConnection* connection, const McpHttpRequest& request)
{
    const QByteArray sessionId = request.header("mcp-session-id");
    if (sessionId.isEmpty()) {
        connection->respond(405, json,
                            errorBody(-32600, QStringLiteral("Without a session there is no stream "
                                                             "to open.")),
                            {{"Allow", "POST"}});
        return;
    }
    auto found = m_sessions.find(sessionId);
    if (found == m_sessions.end() || !found->session) {
        connection->respond(
            404, json, errorBody(-32600, QStringLiteral("Session not found: initialize again.")));
        return;
    }
    if (!request.header("accept").toLower().contains("text/event-stream")) {
        connection->respond(406, json,
                            errorBody(-32600, QStringLiteral("Accept text/event-stream.")));
        return;
    }
    if (found->stream) {
        connection->respond(
            409, json, errorBody(-32600, QStringLiteral("The session's stream is already open.")));
        return;
    }
    found->used.restart();
    // Recorded so that a second GET is refused, endSession() can drop the stream and sweep()
    // spares the session while it is open.
    found->stream = connection;
    connection->startStream();
    McpServerSession* session = found->session;
    if (primes(session->protocolVersion()))
        connection->sendEvent(QByteArray(), "0");
    const QPointer<McpHttpConnection> peer(connection);
    // Numbering goes on at 1 because 0 is the priming event's id; revisions without priming start
    // at 1 as well. The count is shared because the handler cannot change its own captured copy.
    auto events = std::make_shared<int>(1);
    // Messages about a request are left to its exchange(), so none is sent twice. With connection
    // as the context, the handler goes away together with it.
    connect(session, &McpServerSession::outgoing, connection,
            [peer, events](const QJsonObject& out, const QJsonValue& about) {
                if (peer && about.isNull())
                    peer->sendEvent(QJsonDocument(out).toJson(QJsonDocument::Compact),
                                    QByteArray::number((*events)++));
            });
}

void McpHttpEndpoint::remove(McpHttpConnection* connection, const McpHttpRequest& request)
{
    const QByteArray sessionId = request.header("mcp-session-id");
    if (sessionId.isEmpty()) {
        connection->respond(
            405, json,
            errorBody(-32600, QStringLiteral("Without a session there is nothing to end.")),
            {{"Allow", "POST"}});
        return;
    }
    if (!m_sessions.contains(sessionId) || !m_sessions.value(sessionId).session) {
        connection->respond(404, json, errorBody(-32600, QStringLiteral("Session not found.")));
        return;
    }
    // This drops the session's stream but not the connection the DELETE came in on: a streaming
    // connection reads no further requests, so the two differ and the answer below can still be
    // sent.
    endSession(sessionId);
    connection->respond(200, QByteArray(), QByteArray());
}

void McpHttpEndpoint::endSession(const QByteArray& id)
{
    // The record leaves the map first, so whatever runs during abort(), shutDown() or
    // sessionEnded() no longer finds the session and cannot end it twice.
    const Session record = m_sessions.take(id);
    if (record.stream)
        record.stream->abort();
    if (!record.session)
        return;
    // Read before the shutdown, as the signal needs it afterwards. A session without a client name
    // ends without the signal.
    const QString client = record.session->client();
    record.session->shutDown();
    record.session->deleteLater();
    if (!client.isEmpty())
        emit sessionEnded(client);
}

// Ends sessions that have been idle too long and clears out records whose session is already gone.
// An open stream keeps a session however long it is quiet. The timer fires once a minute, so a
// session can outlast SessionIdleMs by about that much.
void McpHttpEndpoint::sweep()
{
    // Collected first and ended afterwards, because endSession() changes the map and would upset
    // the iterator.
    QList<QByteArray> stale;
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it)
        if (!it->session || (!it->stream && it->used.elapsed() > SessionIdleMs))
            stale.append(it.key());
    for (const QByteArray& id : stale)
        endSession(id);
}

} // namespace HalvernQtLib::QtAgent
