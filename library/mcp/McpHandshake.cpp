/*
 * Settles which protocol revision the client and a server use, and renews a session the server has
 * forgotten. probe() sends server/discover; the answer either selects the stateless revision at
 * once or leads on to initialize(), and both ways, when they succeed, end in State::Listing with
 * the tools being fetched. sessionLost() belongs to the time after that: in State::Ready it
 * repeats the initialize exchange without leaving the state, then sends the interrupted requests
 * again. The connection's state lives in the McpClientPrivate held by reference; this object keeps
 * just the marks for a retry or renewal in progress.
 */
#include "McpHandshake_p.h"

#include "McpClient_p.h"

#include <QJsonArray>
#include <QPointer>
#include <QStringList>

#include <utility>

namespace HalvernQtLib::QtAgent {

namespace {

using State = McpClientPrivate::State;

// Newest first: initialize asks for the first, and a server's counter-offer must be one of them.
const QStringList handshakeVersions = {QStringLiteral("2025-11-25"), QStringLiteral("2025-06-18"),
                                       QStringLiteral("2025-03-26")};

QJsonObject clientInfo()
{
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("QtAgent")},
                       {QStringLiteral("version"), QStringLiteral("0.1.0")}};
}

// The newest version of ours that the server listed, or empty.
QString pickVersion(const QJsonValue& listed)
{
    // A value that is no array becomes an empty list here, so a missing field gives the same empty
    // result as a list without a match.
    QStringList offered;
    for (const QJsonValue& value : listed.toArray())
        offered.append(value.toString());
    if (offered.contains(McpHandshake::statelessVersion()))
        return McpHandshake::statelessVersion();
    // Our order decides, not the server's: given 2025-03-26 and then 2025-06-18, the loop meets
    // 2025-06-18 first and returns it.
    for (const QString& version : handshakeVersions) {
        if (offered.contains(version))
            return version;
    }
    return QString();
}

} // namespace

McpHandshake::McpHandshake(McpClientPrivate& d)
    : d(d)
{}

QString McpHandshake::statelessVersion()
{
    return QStringLiteral("2026-07-28");
}

void McpHandshake::reset()
{
    initializeRetried = false;
    // If this stayed set, the next sessionLost() would queue its request behind an initialize that
    // is no longer on its way. The waiting ids are forgotten here without being completed.
    reinitializing = false;
    awaitingSession.clear();
}

QJsonObject McpHandshake::withEnvelope(QJsonObject params) const
{
    // Entries the caller already put in _meta survive: a progressToken stays beside the three keys
    // added here. An absent _meta starts out as an empty object.
    QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
    meta.insert(QStringLiteral("io.modelcontextprotocol/protocolVersion"), statelessVersion());
    meta.insert(QStringLiteral("io.modelcontextprotocol/clientCapabilities"),
                d.clientCapabilities());
    meta.insert(QStringLiteral("io.modelcontextprotocol/clientInfo"), clientInfo());
    params.insert(QStringLiteral("_meta"), meta);
    return params;
}

void McpHandshake::probe()
{
    // Set before sending, because the callback ignores an answer that finds the client in another
    // state.
    d.state = State::Probing;
    d.send(
        QStringLiteral("server/discover"), QJsonObject(),
        [this](const McpOutcome& outcome) {
            if (d.state != State::Probing)
                return;
            if (outcome.ok) {
                const QJsonValue supported =
                    outcome.result.value(QLatin1String("supportedVersions"));
                const QString chosen = pickVersion(supported);
                if (chosen == statelessVersion()) {
                    d.stateless = true;
                    d.version = statelessVersion();
                    d.serverInfo = outcome.result.value(QLatin1String("serverInfo")).toObject();
                    if (d.transport)
                        d.transport->setProtocolVersion(d.version);
                    d.capabilities = outcome.result.value(QLatin1String("capabilities")).toObject();
                    d.state = State::Listing;
                    d.catalog.list(McpCatalog::Kind::Tools);
                    return;
                }
                // The server knows server/discover but does not list the stateless revision.
                // Without a common handshake revision the newest is tried anyway, as initialize()
                // lets the server answer with another one.
                initialize(chosen.isEmpty() ? handshakeVersions.constFirst() : chosen);
                return;
            }
            // A list of versions means "not this one": retry with one of ours from it.
            const QJsonValue listed = outcome.data.toObject().value(QLatin1String("supported"));
            if (outcome.hasError && listed.isArray()) {
                const QString chosen = pickVersion(listed);
                if (chosen.isEmpty() || chosen == statelessVersion()) {
                    d.failConnection(
                        QStringLiteral("MCP server '%1' speaks none of our protocol versions (%2).")
                            .arg(d.config.name,
                                 listed.toVariant().toStringList().join(QStringLiteral(", "))));
                    return;
                }
                initialize(chosen);
                return;
            }
            // Method not found, any other error, or silence: a server of the handshake era.
            initialize(handshakeVersions.constFirst());
        },
        d.probeTimeoutMs, false, true);
}

// Asks for one revision and accepts whichever handshake revision the server names in its answer.
// The callback keeps its own copy of requested, since the caller's string may be gone when the
// answer arrives.
void McpHandshake::initialize(const QString& requested)
{
    d.state = State::Initializing;
    const QJsonObject params{{QStringLiteral("protocolVersion"), requested},
                             {QStringLiteral("capabilities"), d.declaredCapabilities()},
                             {QStringLiteral("clientInfo"), clientInfo()}};
    d.send(
        QStringLiteral("initialize"), params,
        [this, requested](const McpOutcome& outcome) {
            if (d.state != State::Initializing)
                return;
            if (!outcome.ok) {
                const QJsonValue listed = outcome.data.toObject().value(QLatin1String("supported"));
                const QString chosen = pickVersion(listed);
                // One more attempt is made, and only with a different handshake revision from the
                // server's list. The flag stops two sides that keep refusing each other from
                // looping; reset() clears it for the next connection.
                if (outcome.hasError && !initializeRetried && !chosen.isEmpty() &&
                    chosen != requested && chosen != statelessVersion()) {
                    initializeRetried = true;
                    initialize(chosen);
                    return;
                }
                d.failConnection(outcome.hasError
                                     ? QStringLiteral("MCP server '%1' refused to initialize: %2")
                                           .arg(d.config.name, outcome.message)
                                     : outcome.failure);
                return;
            }
            const QString chosen =
                outcome.result.value(QLatin1String("protocolVersion")).toString();
            // The answer need not repeat what was asked: 2025-06-18 in reply to 2025-11-25 is
            // fine, while a revision outside the list, or none at all, ends the connection.
            if (!handshakeVersions.contains(chosen)) {
                d.failConnection(QStringLiteral("MCP server '%1' chose protocol version %2, which "
                                                "this client does not speak.")
                                     .arg(d.config.name, chosen));
                return;
            }
            d.version = chosen;
            d.serverInfo = outcome.result.value(QLatin1String("serverInfo")).toObject();
            // The transport learns the revision before notifications/initialized goes out, so it
            // is already set for that message.
            if (d.transport)
                d.transport->setProtocolVersion(d.version);
            d.notify(QStringLiteral("notifications/initialized"));
            if (d.transport)
                d.transport->handshakeCompleted();
            d.capabilities = outcome.result.value(QLatin1String("capabilities")).toObject();
            d.state = State::Listing;
            d.catalog.list(McpCatalog::Kind::Tools);
        },
        d.config.requestTimeoutMs);
}

void McpHandshake::sessionLost(qint64 id)
{
    const auto it = d.pending.find(id);
    // The request may have been completed in the meantime; then there is nothing to send again.
    if (it == d.pending.end())
        return;
    // A request gets one new session. Losing that one too, or losing a session before the client
    // is ready, fails the request instead of starting another round.
    if (it->sessionRetried || d.state != State::Ready) {
        McpOutcome outcome;
        outcome.failure = d.text("MCP server '%1' no longer knows the session.");
        d.complete(id, outcome);
        return;
    }
    it->sessionRetried = true;
    awaitingSession.append(id);
    // One initialize serves all requests lost together: if 7 starts the renewal and 8 is reported
    // lost meanwhile, 8 just joins the list.
    if (reinitializing)
        return;
    reinitializing = true;
    if (d.transport)
        d.transport->clearSession();
    const QJsonObject params{{QStringLiteral("protocolVersion"), d.version},
                             {QStringLiteral("capabilities"), d.declaredCapabilities()},
                             {QStringLiteral("clientInfo"), clientInfo()}};
    d.send(
        QStringLiteral("initialize"), params,
        [this](const McpOutcome& outcome) {
            // The flag and the list are cleared before anything else runs, so a loss reported from
            // here on starts a fresh renewal. The loops below work on the copy.
            reinitializing = false;
            const QVector<qint64> waiting = awaitingSession;
            awaitingSession.clear();
            if (!outcome.ok) {
                McpOutcome failure;
                failure.failure =
                    QStringLiteral("MCP server '%1' could not start a new session: %2")
                        .arg(d.config.name, outcome.text());
                // Completing a request can end with the client deleted, so the pointer is checked
                // before d is used for the next id.
                const QPointer<McpClient> alive(d.q);
                for (qint64 waitingId : waiting) {
                    d.complete(waitingId, failure);
                    if (!alive)
                        return;
                }
                return;
            }
            d.notify(QStringLiteral("notifications/initialized"));
            if (d.transport)
                d.transport->handshakeCompleted();
            // The new session knows none of the old one's subscriptions, nor the log level.
            d.sendLogLevel();
            for (const QString& uri : std::as_const(d.subscribed))
                d.send(QStringLiteral("resources/subscribe"),
                       QJsonObject{{QStringLiteral("uri"), uri}}, McpClientPrivate::Done(),
                       d.config.requestTimeoutMs);
            // The waiting requests go last, after the session has its log level and subscriptions
            // back. Each keeps its stored message, and one that was completed during the renewal
            // is skipped.
            for (qint64 waitingId : waiting) {
                if (d.pending.contains(waitingId) && d.transport)
                    d.transport->send(d.pending.value(waitingId).message);
            }
        },
        d.config.requestTimeoutMs);
}

} // namespace HalvernQtLib::QtAgent
