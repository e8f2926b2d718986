/*
 * Finds out over HTTP which authorization server guards an MCP server and what endpoints it
 * offers. start() looks for the protected resource metadata, whose first listed authorization
 * server is then asked for its own metadata; when no well-known place has resource metadata, the
 * MCP server's origin stands in as authorization server. Both steps go through fetchFirst(), which
 * tries URLs one after another and continues in a callback. The results gather in m_metadata, and
 * m_done is set before finished is emitted, or by fail(), so a failure after an outcome stays
 * silent.
 */
#include "McpOAuthDiscovery_p.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace HalvernQtLib::QtAgent {

namespace {

// A value that is no array gives an empty list, and items that are no strings are dropped: ["a",
// 3, "b"] becomes a and b.
QStringList strings(const QJsonValue& value)
{
    QStringList out;
    for (const QJsonValue& item : value.toArray()) {
        if (item.isString())
            out.append(item.toString());
    }
    return out;
}

QUrl originOf(const QUrl& url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin;
}

QUrl atPath(const QUrl& url, const QString& path)
{
    QUrl out = originOf(url);
    out.setPath(path);
    return out;
}

// The path without its trailing slash; "/" and "" are no path.
QString trimmedPath(const QUrl& url)
{
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

bool sameUrl(const QUrl& a, const QUrl& b)
{
    return a.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments) ==
           b.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments);
}

// Address literals are parsed without a name lookup, so localhost needs its own comparison;
// another host name gives a null address and counts as not loopback.
bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

McpOAuthDiscovery::McpOAuthDiscovery(const QUrl& mcpUrl, const QUrl& resourceMetadata,
                                     QNetworkAccessManager* network, QObject* parent)
    : QObject(parent)
    , m_mcpUrl(mcpUrl)
    , m_resourceMetadata(resourceMetadata)
    , m_network(network)
{}

McpOAuthDiscovery::~McpOAuthDiscovery()
{
    m_done = true;
    if (m_reply) {
        // abort() emits finished at once; were it still connected, the handler would run during
        // destruction and start the next URL's request.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

// The most specific place comes first: a path of /mcp/ gives
// /.well-known/oauth-protected-resource/mcp and then the same without /mcp. A URL without a path
// gives just the latter.
QList<QUrl> McpOAuthDiscovery::resourceMetadataUrls(const QUrl& url)
{
    const QString wellKnown = QStringLiteral("/.well-known/oauth-protected-resource");
    const QString path = trimmedPath(url);
    QList<QUrl> out;
    if (!path.isEmpty())
        out.append(atPath(url, wellKnown + path));
    out.append(atPath(url, wellKnown));
    return out;
}

// The well-known part goes between host and path, as RFC 8414 has it, and for OpenID also after
// the path. Issuer path /t gives /.well-known/oauth-authorization-server/t,
// /.well-known/openid-configuration/t and /t/.well-known/openid-configuration, in that order.
QList<QUrl> McpOAuthDiscovery::authorizationServerUrls(const QUrl& issuer)
{
    const QString oauth = QStringLiteral("/.well-known/oauth-authorization-server");
    const QString openId = QStringLiteral("/.well-known/openid-configuration");
    const QString path = trimmedPath(issuer);
    if (path.isEmpty())
        return {atPath(issuer, oauth), atPath(issuer, openId)};
    return {atPath(issuer, oauth + path), atPath(issuer, openId + path),
            atPath(issuer, path + openId)};
}

QUrl McpOAuthDiscovery::canonicalResource(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

// Accepts https on any host, but plain http just for loopback or for the MCP server's own host,
// whatever the port. A relative URL has no host and is refused.
bool McpOAuthDiscovery::isSafeEndpoint(const QUrl& endpoint, const QUrl& mcpUrl)
{
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        return false;
    if (endpoint.scheme() == QLatin1String("https"))
        return true;
    if (endpoint.scheme() != QLatin1String("http"))
        return false;
    return isLoopbackHost(endpoint.host()) ||
           endpoint.host().compare(mcpUrl.host(), Qt::CaseInsensitive) == 0;
}

void McpOAuthDiscovery::start()
{
    if (m_resourceMetadata.isValid()) {
        // The server named its metadata: that is where it is, or discovery fails.
        if (!isSafeEndpoint(m_resourceMetadata, m_mcpUrl)) {
            fail(QStringLiteral("the resource metadata URL %1 is not https")
                     .arg(m_resourceMetadata.toString()));
            return;
        }
        fetchFirst(
            {m_resourceMetadata}, {},
            [this](const QJsonObject& document, const QUrl& from) {
                readResourceMetadata(document, from);
            },
            [this](const QString& tried) {
                fail(QStringLiteral("no protected resource metadata (%1)").arg(tried));
            });
        return;
    }
    // The fallback is for resource metadata that can't be fetched or parsed; a document that is
    // found but refused ends in fail() instead.
    fetchFirst(
        resourceMetadataUrls(m_mcpUrl), {},
        [this](const QJsonObject& document, const QUrl& from) {
            readResourceMetadata(document, from);
        },
        [this](const QString&) { legacyFallback(); });
}

// Takes the first URL off its own copy of the list; on a problem it notes it in tried and calls
// itself with the rest. found gets the first JSON object and its URL. missing gets the joined
// problems once the list is empty, or at once without a network manager.
void McpOAuthDiscovery::fetchFirst(QList<QUrl> urls, QStringList tried, const Found& found,
                                   const Missing& missing)
{
    if (urls.isEmpty() || !m_network) {
        missing(tried.join(QStringLiteral("; ")));
        return;
    }
    const QUrl url = urls.takeFirst();
    QNetworkRequest request(url);
    // A redirect isn't followed: a 302 counts as the problem "HTTP 302" and the next URL is tried.
    // So a document comes from the very URL that was asked for.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(RequestTimeoutMs);
    QNetworkReply* reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, url, urls, tried, found, missing]() mutable {
                reply->deleteLater();
                // Cleared before the callbacks, since they may start another fetch that stores its
                // reply here; clearing afterwards would hide that one from the destructor.
                m_reply = nullptr;
                const int status =
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                // One byte over the limit is enough to tell a body that is too long from one that
                // just fits.
                const QByteArray body = reply->read(MaxDocumentBytes + 1);
                QString problem;
                QJsonObject document;
                if (status == 0) {
                    problem = reply->errorString();
                } else if (status / 100 != 2) {
                    problem = QStringLiteral("HTTP %1").arg(status);
                } else if (body.size() > MaxDocumentBytes) {
                    problem = QStringLiteral("over 1 MiB");
                } else {
                    const QJsonDocument parsed = QJsonDocument::fromJson(body);
                    if (parsed.isObject())
                        document = parsed.object();
                    else
                        problem = QStringLiteral("not a JSON object");
                }
                if (problem.isEmpty()) {
                    found(document, url);
                    return;
                }
                tried.append(QStringLiteral("%1: %2").arg(url.toString(), problem));
                fetchFirst(urls, tried, found, missing);
            });
}

void McpOAuthDiscovery::readResourceMetadata(const QJsonObject& document, const QUrl& from)
{
    const QUrl ours = canonicalResource(m_mcpUrl);
    const QUrl named(document.value(QLatin1String("resource")).toString());
    // Metadata for another resource would have us ask for tokens meant elsewhere.
    if (!named.isEmpty()) {
        const bool sameOrigin = named.scheme() == ours.scheme() &&
                                named.host().compare(ours.host(), Qt::CaseInsensitive) == 0 &&
                                named.port(-1) == ours.port(-1);
        const QString namedPath = trimmedPath(named);
        const QString ourPath = trimmedPath(ours);
        // A resource covers itself and what lies below it: /mcp covers /mcp and /mcp/v1. The added
        // slash keeps it from covering /mcpx, and a resource without a path covers the whole
        // origin.
        const bool covers = namedPath.isEmpty() || ourPath == namedPath ||
                            ourPath.startsWith(namedPath + QLatin1Char('/'));
        if (!sameOrigin || !covers) {
            fail(QStringLiteral("the protected resource metadata at %1 is for %2, not %3")
                     .arg(from.toString(), named.toString(), ours.toString()));
            return;
        }
    }
    // The name the server gives itself wins over our URL, which may be longer: for ours /mcp/v1 it
    // can be /mcp.
    m_metadata.resource = named.isEmpty() ? ours : named;
    m_metadata.scopesSupported = strings(document.value(QLatin1String("scopes_supported")));
    const QStringList servers = strings(document.value(QLatin1String("authorization_servers")));
    if (servers.isEmpty()) {
        fail(QStringLiteral("the protected resource metadata at %1 names no authorization server")
                 .arg(from.toString()));
        return;
    }
    // Further servers in the list aren't tried, even if the first one fails.
    findAuthorizationServer(QUrl(servers.constFirst()));
}

void McpOAuthDiscovery::findAuthorizationServer(const QUrl& issuer)
{
    if (!isSafeEndpoint(issuer, m_mcpUrl)) {
        fail(QStringLiteral("the authorization server %1 is not https").arg(issuer.toString()));
        return;
    }
    fetchFirst(
        authorizationServerUrls(issuer), {},
        [this, issuer](const QJsonObject& document, const QUrl&) {
            if (takeServerMetadata(document, issuer, false))
                emit finished(m_metadata);
        },
        [this, issuer](const QString& tried) {
            fail(QStringLiteral("authorization server %1 publishes no metadata (%2)")
                     .arg(issuer.toString(), tried));
        });
}

void McpOAuthDiscovery::legacyFallback()
{
    // The 2025-03-26 revision: the MCP server's origin is the authorization server, with its
    // metadata at the root or, without it, the default endpoints there.
    const QUrl origin = originOf(m_mcpUrl);
    m_metadata.resource = canonicalResource(m_mcpUrl);
    m_metadata.legacy = true;
    // The default endpoints apply just when the metadata can't be had; a document that
    // takeServerMetadata() refuses has already failed the discovery.
    fetchFirst(
        {atPath(origin, QStringLiteral("/.well-known/oauth-authorization-server"))}, {},
        [this, origin](const QJsonObject& document, const QUrl&) {
            if (takeServerMetadata(document, origin, true))
                emit finished(m_metadata);
        },
        [this, origin](const QString&) {
            m_metadata.issuer = origin;
            m_metadata.authorizationEndpoint = atPath(origin, QStringLiteral("/authorize"));
            m_metadata.tokenEndpoint = atPath(origin, QStringLiteral("/token"));
            m_metadata.registrationEndpoint = atPath(origin, QStringLiteral("/register"));
            m_done = true;
            emit finished(m_metadata);
        });
}

// Checks the document and fills m_metadata from it, but leaves emitting finished to the caller.
// False means fail() has run and m_metadata may be half filled, so the caller just returns. legacy
// lifts the issuer comparison, and a missing issuer is then replaced by the one asked for.
bool McpOAuthDiscovery::takeServerMetadata(const QJsonObject& document, const QUrl& issuer,
                                           bool legacy)
{
    const QUrl named(document.value(QLatin1String("issuer")).toString());
    // RFC 8414: metadata naming another issuer is not this server's.
    if (!legacy && !sameUrl(named, issuer)) {
        fail(QStringLiteral("the metadata of authorization server %1 names issuer '%2'")
                 .arg(issuer.toString(), named.toString()));
        return false;
    }
    m_metadata.issuer = named.isEmpty() ? issuer : named;
    const auto endpoint = [&](const char* key) {
        return QUrl(document.value(QLatin1String(key)).toString());
    };
    m_metadata.authorizationEndpoint = endpoint("authorization_endpoint");
    m_metadata.tokenEndpoint = endpoint("token_endpoint");
    m_metadata.registrationEndpoint = endpoint("registration_endpoint");
    // A missing key gives an empty URL, which passes here; after the loop the token endpoint alone
    // is required.
    for (const QUrl& url : {m_metadata.authorizationEndpoint, m_metadata.tokenEndpoint,
                            m_metadata.registrationEndpoint}) {
        if (!url.isEmpty() && !isSafeEndpoint(url, m_mcpUrl)) {
            fail(QStringLiteral("the endpoint %1 of authorization server %2 is not https")
                     .arg(url.toString(), issuer.toString()));
            return false;
        }
    }
    if (!m_metadata.tokenEndpoint.isValid()) {
        fail(QStringLiteral("authorization server %1 names no token endpoint")
                 .arg(issuer.toString()));
        return false;
    }
    const QJsonValue methods = document.value(QLatin1String("code_challenge_methods_supported"));
    // Keeps apart what the list can't: a server that says nothing and one that lists [] both give
    // no methods, but the flag is set for the second.
    m_metadata.codeChallengeMethodsListed = methods.isArray();
    m_metadata.codeChallengeMethods = strings(methods);
    m_metadata.tokenAuthMethods =
        strings(document.value(QLatin1String("token_endpoint_auth_methods_supported")));
    // An absent or non-boolean value reads as false, so the server has to announce the feature.
    m_metadata.clientMetadataDocuments =
        document.value(QLatin1String("client_id_metadata_document_supported")).toBool();
    m_metadata.issParameter =
        document.value(QLatin1String("authorization_response_iss_parameter_supported")).toBool();
    m_done = true;
    return true;
}

void McpOAuthDiscovery::fail(const QString& why)
{
    if (m_done)
        return;
    m_done = true;
    emit failed(why);
}

} // namespace HalvernQtLib::QtAgent
