#include "OAuthTestServer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpSocket>

namespace QtAgentTestSupport {

namespace {

QByteArray compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

McpHttpAnswer jsonAnswer(int status, const QJsonObject& body)
{
    McpHttpAnswer answer;
    answer.status = status;
    answer.body = compactJson(body);
    return answer;
}

// Unlike a status of 0, which a filter uses to pass a request on, this is a final answer, so the
// MCP server never sees the request.
McpHttpAnswer notFound()
{
    McpHttpAnswer answer;
    answer.status = 404;
    answer.body = "{}";
    return answer;
}

// Drops the query, so "/mcp?x=1" still compares equal to "/mcp".
QString pathOf(const QByteArray& target)
{
    return QUrl::fromEncoded(target).path();
}

QJsonArray jsonStrings(const QStringList& list)
{
    QJsonArray out;
    for (const QString& item : list)
        out.append(item);
    return out;
}

// 64 random bits in base 36, at most 13 characters. Callers put a running number in front, which
// already keeps the tokens of one server distinct.
QString randomPart()
{
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}

} // namespace

// Reads one request, hands it on, writes the answer and closes.
class OAuthTestServer::Connection : public QObject
{
public:
    Connection(QTcpSocket* socket, OAuthTestServer* server)
        : QObject(server)
        , m_socket(socket)
        , m_server(server)
    {
        // The server is the parent, so open connections go with it. Otherwise the disconnected
        // signal ends both objects, through deleteLater because the socket is still emitting at
        // that moment.
        connect(socket, &QTcpSocket::readyRead, this, &Connection::read);
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    void read()
    {
        // Data is drained even after the answer, but only the first complete request counts: the
        // answer announces Connection: close.
        m_buffer += m_socket->readAll();
        if (m_done)
            return;
        McpHttpRequest request;
        // An incomplete request stays in m_buffer and is parsed again from its start when more
        // bytes arrive.
        if (!McpHttpRequest::read(m_buffer, &request))
            return;
        m_done = true;
        McpHttpAnswer answer = m_server->handle(request, false);
        // No MCP server stands behind this port to take over a request left unanswered, so status
        // 0 becomes a 404 here.
        if (answer.status == 0)
            answer = notFound();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " " +
                          mcpTestReason(answer.status) + "\r\n";
        for (const auto& header : answer.headers)
            head += header.first + ": " + header.second + "\r\n";
        // An answer without a body, such as the redirect from authorize(), carries no Content-Type
        // but still a Content-Length of 0.
        if (!answer.body.isEmpty())
            head += "Content-Type: " + answer.contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(answer.body.size()) +
                "\r\nConnection: close\r\n\r\n";
        m_socket->write(head + answer.body);
        // Closes only after the bytes just written have been sent, so the answer is not cut short.
        m_socket->disconnectFromHost();
    }

    QTcpSocket* m_socket;
    OAuthTestServer* m_server;
    QByteArray m_buffer;
    bool m_done = false;
};

OAuthTestServer::OAuthTestServer(const OAuthTestScript& script, QObject* parent)
    : QObject(parent)
    , m_script(script)
{
    connect(&m_server, &QTcpServer::newConnection, this, &OAuthTestServer::accept);
    // A client known from the start needs no registration. An empty secret makes it a public
    // client, which token() does not ask to authenticate.
    if (!m_script.clientId.isEmpty())
        m_clients.insert(m_script.clientId, m_script.clientSecret);
}

OAuthTestServer::~OAuthTestServer() = default;

// Attaches to mcp and starts listening on a free port chosen by the system. The filter holds a
// pointer to this object, so this object must outlive the last request that mcp handles.
bool OAuthTestServer::listen(McpTestServer* mcp)
{
    m_mcp = mcp;
    mcp->setHttpFilter([this](const McpHttpRequest& request) {
        const QString path = pathOf(request.target);
        // Only /mcp can reach the MCP server, once guardMcp() lets it through. Every other path at
        // that origin is answered by handle(), if only with a 404.
        if (path == QLatin1String("/mcp"))
            return guardMcp(request);
        return handle(request, true);
    });
    return m_server.listen(QHostAddress::LocalHost, 0);
}

// Meaningful only after listen(), since the port is not known before.
QUrl OAuthTestServer::origin() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

QUrl OAuthTestServer::issuer() const
{
    const bool legacy = m_script.discovery == OAuthTestScript::Discovery::LegacyMetadata ||
                        m_script.discovery == OAuthTestScript::Discovery::LegacyDefaults;
    if (legacy) {
        QUrl mcp = m_mcp->url();
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(mcp.port()));
    }
    return QUrl(origin().toString() + m_script.issuerPath);
}

// Lies at the MCP origin, where handle() serves it only under HeaderMetadata, the same mode in
// which guardMcp() names it in its challenges.
QUrl OAuthTestServer::resourceMetadataUrl() const
{
    QUrl url = m_mcp->url();
    url.setPath(QStringLiteral("/meta/resource"));
    return url;
}

// authorize() and token() compare the client's resource parameter with this as a string, so even a
// trailing slash makes a difference.
QString OAuthTestServer::expectedResource() const
{
    return m_mcp->url().toString();
}

// Stands in for the user's browser: opens the authorization URL and follows its redirect once,
// which delivers the code or the error to the client's loopback listener. The function uses this
// object, so it must not be called after the server is gone.
std::function<void(const QUrl&)> OAuthTestServer::browser()
{
    return [this](const QUrl& url) {
        QNetworkRequest request(url);
        // Redirects are not followed automatically, so that the handler below sees the 302 itself
        // and can read its Location.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = m_browser.get(request);
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
            // Without a Location, as after the 400 for a bad redirect_uri, the URL is empty and
            // therefore invalid: the login ends here and the client hears nothing.
            if (!location.isValid())
                return;
            QNetworkReply* back = m_browser.get(QNetworkRequest(location));
            connect(back, &QNetworkReply::finished, back, &QObject::deleteLater);
        });
    };
}

QVector<OAuthTestRequest> OAuthTestServer::requestsTo(const QString& path) const
{
    QVector<OAuthTestRequest> out;
    for (const OAuthTestRequest& request : m_requests) {
        if (request.path == path)
            out.append(request);
    }
    return out;
}

// Counts token requests by grant type as they arrived, refused ones included, because handle()
// records a request before judging it.
int OAuthTestServer::grants(const QString& grantType) const
{
    int count = 0;
    for (const OAuthTestRequest& request : m_requests) {
        if (request.path.endsWith(QLatin1String("/token")) &&
            request.form.queryItemValue(QStringLiteral("grant_type")) == grantType)
            ++count;
    }
    return count;
}

// Refresh tokens survive, so a client gets a 401 with invalid_token on its next call and can still
// refresh. The list of tokens issued is kept too.
void OAuthTestServer::expireAccessTokens()
{
    m_valid.clear();
}

void OAuthTestServer::accept()
{
    // One newConnection signal may stand for several waiting sockets, so all are taken. Each
    // Connection belongs to this server and deletes itself on disconnect.
    while (QTcpSocket* socket = m_server.nextPendingConnection())
        new Connection(socket, this);
}

// Refuses with an OAuth error body and also keeps the text in m_problems, so a test can see what
// the client did wrong.
McpHttpAnswer OAuthTestServer::problem(int status, const QString& error, const QString& text)
{
    m_problems.append(text);
    return jsonAnswer(status, QJsonObject{{QStringLiteral("error"), error},
                                          {QStringLiteral("error_description"), text}});
}

QJsonObject OAuthTestServer::resourceMetadata() const
{
    // A metadataResource in the script replaces the real URL, which lets a test present metadata
    // for a different resource.
    QJsonObject metadata{
        {QStringLiteral("resource"),
         m_script.metadataResource.isEmpty() ? expectedResource() : m_script.metadataResource},
        {QStringLiteral("authorization_servers"), QJsonArray{issuer().toString()}}};
    if (!m_script.scopesSupported.isEmpty())
        metadata.insert(QStringLiteral("scopes_supported"), jsonStrings(m_script.scopesSupported));
    return metadata;
}

// Endpoints hang off base while the issuer is worked out separately: with issuerPath "/tenant" the
// issuer ends in "/tenant" but the token endpoint is plain "/token" at the origin.
QJsonObject OAuthTestServer::serverMetadata(const QUrl& base) const
{
    const QString root = base.toString();
    QJsonObject metadata{
        {QStringLiteral("issuer"), issuer().toString()},
        {QStringLiteral("authorization_endpoint"), QString(root + QStringLiteral("/authorize"))},
        {QStringLiteral("token_endpoint"), QString(root + QStringLiteral("/token"))},
        {QStringLiteral("response_types_supported"), QJsonArray{QStringLiteral("code")}}};
    if (m_script.registration)
        metadata.insert(QStringLiteral("registration_endpoint"),
                        QString(root + QStringLiteral("/register")));
    // With listMethods off the field is missing altogether, which a client can tell apart from a
    // list that is empty or lacks S256.
    if (m_script.listMethods)
        metadata.insert(QStringLiteral("code_challenge_methods_supported"),
                        jsonStrings(m_script.codeChallengeMethods));
    if (!m_script.tokenAuthMethods.isEmpty())
        metadata.insert(QStringLiteral("token_endpoint_auth_methods_supported"),
                        jsonStrings(m_script.tokenAuthMethods));
    if (m_script.clientMetadataDocuments)
        metadata.insert(QStringLiteral("client_id_metadata_document_supported"), true);
    if (m_script.sendIss)
        metadata.insert(QStringLiteral("authorization_response_iss_parameter_supported"), true);
    return metadata;
}

// Records the request, then routes it by origin and discovery mode. atMcpOrigin is true when it
// came through the MCP server's filter and false when it came in on this server's own port.
McpHttpAnswer OAuthTestServer::handle(const McpHttpRequest& request, bool atMcpOrigin)
{
    using Discovery = OAuthTestScript::Discovery;
    const QUrl target = QUrl::fromEncoded(request.target);
    OAuthTestRequest record;
    record.method = request.method;
    record.path = target.path();
    record.query = QUrlQuery(target);
    record.authorization = request.header("Authorization");
    record.atMcpOrigin = atMcpOrigin;
    if (request.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        record.form = QUrlQuery(QString::fromLatin1(request.body));
    record.json = request.json();
    // Recorded before routing, so probes that end in a 404 show up as well, and a directly
    // connected slot runs before the answer is made.
    m_requests.append(record);
    emit requestReceived();

    const QString path = record.path;
    const Discovery discovery = m_script.discovery;
    const bool legacy =
        discovery == Discovery::LegacyMetadata || discovery == Discovery::LegacyDefaults;
    const QString issuerPath = m_script.issuerPath;
    if (atMcpOrigin) {
        const QString prm = QStringLiteral("/.well-known/oauth-protected-resource");
        // Each mode serves the resource metadata at a single place and answers 404 at the others,
        // so a client has to look in the right one. PathWellKnown, for example, has it only at
        // "/.well-known/oauth-protected-resource/mcp".
        if ((path == QLatin1String("/meta/resource") && discovery == Discovery::HeaderMetadata) ||
            (path == prm + QStringLiteral("/mcp") && discovery == Discovery::PathWellKnown) ||
            (path == prm && (discovery == Discovery::RootWellKnown ||
                             discovery == Discovery::OpenIdConfiguration ||
                             discovery == Discovery::OpenIdPathAppended)))
            return jsonAnswer(200, resourceMetadata());
        // Outside the legacy modes the MCP origin has no authorization endpoints; they are at this
        // server's own port.
        if (!legacy)
            return notFound();
        // LegacyDefaults answers 404 here, leaving the client to assume /authorize, /token and
        // /register at this origin, which the end of this method serves.
        if (path == QLatin1String("/.well-known/oauth-authorization-server"))
            return discovery == Discovery::LegacyMetadata
                       ? jsonAnswer(200, serverMetadata(issuer()))
                       : notFound();
    } else {
        if (legacy)
            return notFound();
        const bool openId = discovery == Discovery::OpenIdConfiguration;
        const bool appended = discovery == Discovery::OpenIdPathAppended;
        // With issuerPath "/tenant" the places are
        // "/.well-known/oauth-authorization-server/tenant",
        // "/.well-known/openid-configuration/tenant" for OpenIdConfiguration, and
        // "/tenant/.well-known/openid-configuration" for OpenIdPathAppended. Only the one for the
        // current mode answers.
        if ((path == QStringLiteral("/.well-known/oauth-authorization-server") + issuerPath &&
             !openId && !appended) ||
            (path == QStringLiteral("/.well-known/openid-configuration") + issuerPath && openId) ||
            (path == issuerPath + QStringLiteral("/.well-known/openid-configuration") && appended))
            return jsonAnswer(200, serverMetadata(origin()));
    }
    // Reached on this server's own port, or at the MCP origin in the legacy modes. A wrong HTTP
    // method falls through to the 404.
    if (path == QLatin1String("/authorize") && request.method == "GET")
        return authorize(record.query);
    if (path == QLatin1String("/token") && request.method == "POST")
        return token(request, record.form);
    if (path == QLatin1String("/register") && request.method == "POST" && m_script.registration)
        return registerClient(record.json);
    return notFound();
}

// Returns status 0 to let the request through to the MCP server. The token is checked first, then
// the step-up scope, then the scripted redirect, so a redirect is only seen by a caller with a
// valid token.
McpHttpAnswer OAuthTestServer::guardMcp(const McpHttpRequest& request)
{
    using Discovery = OAuthTestScript::Discovery;
    const QByteArray authorization = request.header("Authorization");
    const QString token =
        authorization.startsWith("Bearer ") ? QString::fromLatin1(authorization.mid(7)) : QString();
    if (token.isEmpty() || !m_valid.contains(token)) {
        ++m_unauthorized;
        QByteArray challenge = "Bearer realm=\"mcp\"";
        if (m_script.discovery == Discovery::HeaderMetadata)
            challenge += ", resource_metadata=\"" + resourceMetadataUrl().toEncoded() + "\"";
        if (!m_script.challengeScope.isEmpty())
            challenge += ", scope=\"" + m_script.challengeScope.toUtf8() + "\"";
        // Only a token that was sent and not accepted is called invalid; a request without one
        // gets the bare challenge.
        if (!token.isEmpty())
            challenge += ", error=\"invalid_token\"";
        McpHttpAnswer answer;
        answer.status = 401;
        answer.headers.append(qMakePair(QByteArray("WWW-Authenticate"), challenge));
        answer.body = "{\"error\":\"unauthorized\"}";
        return answer;
    }
    const QJsonObject message = request.json();
    const QString tool =
        message.value(QLatin1String("params")).toObject().value(QLatin1String("name")).toString();
    const bool call =
        message.value(QLatin1String("method")).toString() == QLatin1String("tools/call");
    // Only a tools/call of stepUpTool is held back, and only while the scopes stored with this
    // token lack stepUpScope. Other messages pass with the same token.
    if (call && !m_script.stepUpTool.isEmpty() && tool == m_script.stepUpTool &&
        !m_valid.value(token).contains(m_script.stepUpScope)) {
        ++m_forbidden;
        McpHttpAnswer answer;
        answer.status = 403;
        QByteArray challenge =
            "Bearer error=\"insufficient_scope\", scope=\"" + m_script.stepUpScope.toUtf8() + "\"";
        if (m_script.discovery == Discovery::HeaderMetadata)
            challenge += ", resource_metadata=\"" + resourceMetadataUrl().toEncoded() + "\"";
        answer.headers.append(qMakePair(QByteArray("WWW-Authenticate"), challenge));
        return answer;
    }
    if (call && !m_script.redirectTool.isEmpty() && tool == m_script.redirectTool) {
        McpHttpAnswer answer;
        // 307 asks the client to repeat the same method and body at the new address.
        answer.status = 307;
        answer.headers.append(
            qMakePair(QByteArray("Location"), m_script.redirectTarget.toEncoded()));
        return answer;
    }
    return McpHttpAnswer();
}

// Answers the login at once, with no page in between. Apart from a bad redirect_uri, refusals
// travel back in the redirect like a success does, so the client receives them at its callback.
McpHttpAnswer OAuthTestServer::authorize(const QUrlQuery& query)
{
    // Counted before any check, so refused and denied logins count too.
    ++m_logins;
    const auto item = [&query](const char* name) {
        return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    };
    const QString redirect = item("redirect_uri");
    // There is no acceptable address to redirect to, so this error is answered directly.
    if (!redirect.startsWith(QLatin1String("http://127.0.0.1:"))) {
        m_problems.append(
            QStringLiteral("redirect_uri is not a loopback address: %1").arg(redirect));
        return jsonAnswer(400, QJsonObject());
    }
    QString refusal;
    const QString clientId = item("client_id");
    // With client metadata documents enabled, any https URL counts as a known client; the document
    // itself is not fetched.
    const bool metadataDocument =
        m_script.clientMetadataDocuments && clientId.startsWith(QLatin1String("https://"));
    // The first check that fails gives the reason. A code_challenge has 43 characters because the
    // 32 bytes of a SHA-256 hash take that many in base64url without padding.
    if (item("response_type") != QLatin1String("code"))
        refusal = QStringLiteral("response_type is not code");
    else if (!m_clients.contains(clientId) && !metadataDocument)
        refusal = QStringLiteral("unknown client_id %1").arg(clientId);
    else if (item("code_challenge_method") != QLatin1String("S256") ||
             item("code_challenge").size() != 43)
        refusal = QStringLiteral("no S256 code challenge");
    else if (item("resource") != expectedResource())
        refusal = QStringLiteral("resource is %1").arg(item("resource"));
    else if (item("state").isEmpty())
        refusal = QStringLiteral("no state");
    QUrl back(redirect);
    QUrlQuery answer;
    const QString state = m_script.stateOverride.isEmpty() ? item("state") : m_script.stateOverride;
    // A faulty request is reported as invalid_request even when denyLogin is set. A plain denial
    // is scripted behaviour, so it is not added to m_problems.
    if (!refusal.isEmpty() || m_script.denyLogin) {
        if (!refusal.isEmpty())
            m_problems.append(refusal);
        answer.addQueryItem(QStringLiteral("error"), refusal.isEmpty()
                                                         ? QStringLiteral("access_denied")
                                                         : QStringLiteral("invalid_request"));
        answer.addQueryItem(QStringLiteral("error_description"),
                            refusal.isEmpty() ? QStringLiteral("The user said no") : refusal);
        answer.addQueryItem(QStringLiteral("state"), state);
    } else {
        const QString code = QStringLiteral("code-%1").arg(m_next++);
        QStringList scopes = item("scope").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The client still gets a code, but for fewer scopes than it asked for: "read write" with
        // stepUpScope "write" leaves "read".
        if (m_script.withholdStepUpScope)
            scopes.removeAll(m_script.stepUpScope);
        // token() holds the exchange to these values: the same client, the same redirect_uri and a
        // verifier that hashes to this challenge.
        m_codes.insert(code, Grant{clientId, redirect, item("code_challenge"), scopes});
        answer.addQueryItem(QStringLiteral("code"), code);
        answer.addQueryItem(QStringLiteral("state"), state);
        if (m_script.sendIss)
            answer.addQueryItem(QStringLiteral("iss"), m_script.issOverride.isEmpty()
                                                           ? issuer().toString()
                                                           : m_script.issOverride);
    }
    back.setQuery(answer);
    McpHttpAnswer found;
    found.status = 302;
    found.headers.append(qMakePair(QByteArray("Location"), back.toEncoded()));
    return found;
}

// Identifies and authenticates the client, then checks the resource, and only then looks at the
// grant. A failure in the earlier steps therefore leaves a code or refresh token unused.
McpHttpAnswer OAuthTestServer::token(const McpHttpRequest& request, const QUrlQuery& form)
{
    const auto item = [&form](const char* name) {
        return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    };
    // Who is asking, and how they proved it.
    QString clientId = item("client_id");
    QString secret;
    QString method = QStringLiteral("none");
    const QByteArray authorization = request.header("Authorization");
    // The header holds base64 of "id:secret" with both halves percent-encoded. Splitting comes
    // before decoding, so a colon within the id, sent as %3A, is not taken for the separator. The
    // id found here replaces any client_id in the form.
    if (authorization.startsWith("Basic ")) {
        const QByteArray pair = QByteArray::fromBase64(authorization.mid(6));
        const int colon = pair.indexOf(':');
        clientId = QUrl::fromPercentEncoding(pair.left(colon));
        secret = QUrl::fromPercentEncoding(pair.mid(colon + 1));
        method = QStringLiteral("client_secret_basic");
    } else if (form.hasQueryItem(QStringLiteral("client_secret"))) {
        secret = item("client_secret");
        method = QStringLiteral("client_secret_post");
    }
    const bool metadataDocument =
        m_script.clientMetadataDocuments && clientId.startsWith(QLatin1String("https://"));
    if (!m_clients.contains(clientId) && !metadataDocument)
        return problem(401, QStringLiteral("invalid_client"),
                       QStringLiteral("unknown client %1").arg(clientId));
    // Empty for public clients, and also for metadata-document clients, which are not in
    // m_clients. Those skip the authentication checks.
    const QString expectedSecret = m_clients.value(clientId);
    if (!expectedSecret.isEmpty()) {
        // With no methods scripted, and so none advertised in the metadata, only HTTP Basic is
        // accepted.
        const QStringList allowed = m_script.tokenAuthMethods.isEmpty()
                                        ? QStringList{QStringLiteral("client_secret_basic")}
                                        : m_script.tokenAuthMethods;
        if (!allowed.contains(method))
            return problem(401, QStringLiteral("invalid_client"),
                           QStringLiteral("client authentication %1 is not allowed").arg(method));
        if (secret != expectedSecret)
            return problem(401, QStringLiteral("invalid_client"), QStringLiteral("wrong secret"));
    }
    if (item("resource") != expectedResource())
        return problem(400, QStringLiteral("invalid_target"),
                       QStringLiteral("resource is %1").arg(item("resource")));
    const QString grantType = item("grant_type");
    if (grantType == QLatin1String("authorization_code")) {
        const QString code = item("code");
        if (!m_codes.contains(code))
            return problem(400, QStringLiteral("invalid_grant"), QStringLiteral("unknown code"));
        // Taken out before the remaining checks, so a code works once and a failed exchange uses
        // it up as well.
        const Grant grant = m_codes.take(code);
        if (grant.clientId != clientId)
            return problem(400, QStringLiteral("invalid_grant"), QStringLiteral("another client"));
        if (grant.redirectUri != item("redirect_uri"))
            return problem(400, QStringLiteral("invalid_grant"),
                           QStringLiteral("redirect_uri differs"));
        // The same computation the client made for its challenge: SHA-256 of the verifier, then
        // base64url without padding.
        const QString verified = QString::fromLatin1(
            QCryptographicHash::hash(item("code_verifier").toLatin1(), QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        // A verifier under 43 characters is refused even if its hash matches.
        if (item("code_verifier").size() < 43 || verified != grant.challenge)
            return problem(400, QStringLiteral("invalid_grant"),
                           QStringLiteral("code_verifier does not match the challenge"));
        return issue(clientId, grant.scopes);
    }
    if (grantType == QLatin1String("refresh_token")) {
        const QString refresh = item("refresh_token");
        if (!m_refreshTokens.contains(refresh))
            return problem(400, QStringLiteral("invalid_grant"),
                           QStringLiteral("unknown refresh token"));
        // A refresh token is used up by its refresh. The client must keep the new one that issue()
        // returns, and the scopes carry over unchanged.
        const Grant grant = m_refreshTokens.take(refresh);
        return issue(grant.clientId, grant.scopes);
    }
    if (grantType == QLatin1String("client_credentials")) {
        // Needs the script's permission and a client with a secret, since a public client cannot
        // prove who it is.
        if (!m_script.clientCredentials || expectedSecret.isEmpty())
            return problem(400, QStringLiteral("unauthorized_client"),
                           QStringLiteral("no client-credentials grant"));
        return issue(clientId, item("scope").split(QLatin1Char(' '), Qt::SkipEmptyParts));
    }
    return problem(400, QStringLiteral("unsupported_grant_type"), grantType);
}

McpHttpAnswer OAuthTestServer::issue(const QString& clientId, QStringList scopes)
{
    // Needed here for client_credentials, whose scopes do not pass through authorize(), and for
    // refreshes.
    if (m_script.withholdStepUpScope)
        scopes.removeAll(m_script.stepUpScope);
    // An access token and its refresh token share the number, as in "at-7-..." and "rt-7-...",
    // which helps to pair them in a log. The counter also numbers codes and registered clients.
    const int n = m_next++;
    const QString access = QStringLiteral("at-%1-%2").arg(n).arg(randomPart());
    // m_valid decides what guardMcp() accepts and with which scopes; m_accessTokens only grows and
    // remembers expired tokens too.
    m_valid.insert(access, scopes);
    m_accessTokens.append(access);
    // expires_in is only told to the client. Nothing here measures time, so a token stays valid
    // until expireAccessTokens().
    QJsonObject answer{{QStringLiteral("access_token"), access},
                       {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                       {QStringLiteral("expires_in"), m_script.expiresIn},
                       {QStringLiteral("scope"), scopes.join(QLatin1Char(' '))}};
    if (m_script.refreshTokens) {
        const QString refresh = QStringLiteral("rt-%1-%2").arg(n).arg(randomPart());
        // The redirect and challenge stay empty because the refresh branch of token() does not
        // look at them.
        m_refreshTokens.insert(refresh, Grant{clientId, QString(), QString(), scopes});
        answer.insert(QStringLiteral("refresh_token"), refresh);
    }
    return jsonAnswer(200, answer);
}

McpHttpAnswer OAuthTestServer::registerClient(const QJsonObject& body)
{
    const QJsonArray redirects = body.value(QLatin1String("redirect_uris")).toArray();
    // Only the first redirect URI is examined, and a missing or empty list is refused.
    if (redirects.isEmpty() ||
        !redirects.first().toString().startsWith(QLatin1String("http://127.0.0.1:")))
        return problem(400, QStringLiteral("invalid_redirect_uri"),
                       QStringLiteral("no loopback redirect_uri"));
    const QString id = QStringLiteral("registered-%1").arg(m_next++);
    // The empty secret registers a public client, matching the "none" in the answer, so token()
    // expects no authentication from it.
    m_clients.insert(id, QString());
    return jsonAnswer(
        201, QJsonObject{{QStringLiteral("client_id"), id},
                         {QStringLiteral("token_endpoint_auth_method"), QStringLiteral("none")}});
}

} // namespace QtAgentTestSupport
