/*
 * Gets and renews the OAuth tokens of one MCP server in a chain of asynchronous steps, each handed
 * the next as a callback. authorize() starts a run: metadata first, then a refresh if a refresh
 * token is held and no step-up is asked, else the client-credentials grant or a browser login
 * whose redirect arrives in takeRedirect(). These ways meet in tokenRequest(), which needs
 * m_clientId and m_clientSecret set before; takeTokens() then stores the answer. m_busy marks a
 * run, and succeed(), fail() and abort() end it through stop(), which drops whatever is still
 * pending.
 */
#include "McpOAuthFlow_p.h"

#include "McpLoopbackRedirect_p.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSet>

namespace HalvernQtLib::QtAgent {

namespace {

// The prefix tells which step failed and %1 takes the reason; fail() hands the finished text to
// failed() unchanged.
const QString discoveryStep = QStringLiteral("OAuth discovery failed: %1");
const QString registrationStep = QStringLiteral("OAuth registration failed: %1");
const QString authorizationStep = QStringLiteral("OAuth authorization failed: %1");
const QString tokenStep = QStringLiteral("OAuth token request failed: %1");

// The URL alphabet without '=' is the form PKCE asks for. 32 bytes give 43 characters, 16 give 22.
QString base64Url(const QByteArray& bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString randomText(int bytes)
{
    QByteArray out(bytes, Qt::Uninitialized);
    // system() draws on the operating system's generator, so a verifier or state cannot be
    // predicted from earlier ones.
    for (char& c : out)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return base64Url(out);
}

// application/x-www-form-urlencoded with everything but the unreserved characters escaped: a
// '+' left alone would be read as a space.
QByteArray formEncoded(const QList<QPair<QString, QString>>& items)
{
    QByteArray out;
    for (const auto& item : items) {
        // Empty only before the first item, since each item adds at least its '='.
        if (!out.isEmpty())
            out += '&';
        // The pair "scope" and "a b" becomes scope=a%20b.
        out += QUrl::toPercentEncoding(item.first) + '=' + QUrl::toPercentEncoding(item.second);
    }
    return out;
}

// "HTTP 400 invalid_grant: The code has expired" out of an OAuth error answer.
QString errorText(int status, const QByteArray& body)
{
    // A body that is no JSON object gives an empty one here, and the text stays at "HTTP 502" or
    // the like.
    const QJsonObject error = QJsonDocument::fromJson(body).object();
    QString text = QStringLiteral("HTTP %1").arg(status);
    // The server chooses these texts, so they are put on one line and cut to a fixed length below.
    const QString code = error.value(QLatin1String("error")).toString().simplified();
    const QString description =
        error.value(QLatin1String("error_description")).toString().simplified();
    if (!code.isEmpty())
        text += QLatin1Char(' ') + code.left(100);
    if (!description.isEmpty())
        text += QStringLiteral(": ") + description.left(300);
    return text;
}

// Keeps the order and adds only what is new: {a, b} with {b, c} gives {a, b, c}.
QStringList united(QStringList scopes, const QStringList& more)
{
    for (const QString& scope : more) {
        if (!scopes.contains(scope))
            scopes.append(scope);
    }
    return scopes;
}

} // namespace

McpOAuthFlow::McpOAuthFlow(const McpServerConfig& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_resourceKey(McpOAuthDiscovery::canonicalResource(config.url))
{
    // Nothing the authorization server sets should ride along with a token request.
    m_network.setCookieJar(nullptr);
    // openBrowser() starts the timer for each login; takeRedirect() and stop() end it.
    m_loginTimer.setSingleShot(true);
    connect(&m_loginTimer, &QTimer::timeout, this, [this] {
        fail(authorizationStep.arg(
            QStringLiteral("the login in the browser did not finish within %1 seconds")
                .arg(m_loginTimeoutMs / 1000.0)));
    });
}

McpOAuthFlow::~McpOAuthFlow()
{
    // Cuts off a running reply or discovery first, so none of their callbacks reaches members that
    // are already destroyed.
    stop();
}

void McpOAuthFlow::setTokenStore(McpTokenStore* store)
{
    // Null leaves the tokens held so far in place. The stored secrets are reported from within
    // this call, so secretLearned() has to be connected before it.
    m_store = store;
    if (!m_store)
        return;
    m_tokens = m_store->tokens(m_resourceKey);
    for (const QString& secret :
         {m_tokens.accessToken, m_tokens.refreshToken, m_tokens.clientSecret}) {
        if (!secret.isEmpty())
            emit secretLearned(secret);
    }
}

bool McpOAuthFlow::hasExpired() const
{
    // Without a known expiry the answer is no, and only a refusal by the server starts a renewal.
    if (m_busy || m_tokens.accessToken.isEmpty() || !m_tokens.expiresAt.isValid())
        return false;
    // Renewable means without the user. A token that only a browser login could replace is never
    // reported as expired here.
    const bool renewable = !m_tokens.refreshToken.isEmpty() || m_config.oauth.clientCredentials;
    // The margin is at most half of what the token was given, or a short-lived token would
    // count as run out when it arrives.
    const qint64 skew =
        m_lifetime > 0 ? qMin<qint64>(ExpirySkewSeconds, m_lifetime / 2) : ExpirySkewSeconds;
    // A token given 3600 seconds counts as expired 30 seconds early, one given 40 seconds 20
    // early. While m_lifetime is still -1, as for a token just read from the store into a new
    // flow, the full 30 apply.
    return renewable && QDateTime::currentDateTimeUtc().addSecs(skew) >= m_tokens.expiresAt;
}

void McpOAuthFlow::authorize(const McpAuthChallenge& challenge, bool stepUp)
{
    // A call during a run is dropped, not queued; its challenge is lost and the outcome of the
    // running one stands.
    if (m_busy)
        return;
    m_busy = true;
    // Kept for the whole run: withMetadata() and wantedScopes() read the challenge,
    // renewOrObtain() and wantedScopes() the step-up.
    m_challenge = challenge;
    m_stepUp = stepUp;
    withMetadata([this] { renewOrObtain(); });
}

void McpOAuthFlow::withMetadata(const Next& next)
{
    const QUrl from(m_challenge.param(QStringLiteral("resource_metadata")));
    // Metadata found once is used again, unless the challenge points to another resource_metadata
    // than the one it was found through.
    if (m_metadata.isValid() && (from.isEmpty() || from == m_metadataFrom)) {
        next();
        return;
    }
    delete m_discovery;
    m_discovery = new McpOAuthDiscovery(m_config.url, from, &m_network, this);
    connect(m_discovery, &McpOAuthDiscovery::finished, this,
            [this, from, next](const McpOAuthMetadata& metadata) {
                // The discovery is still emitting this signal, so it may only be deleted once
                // control is back in the event loop.
                m_discovery->deleteLater();
                m_metadata = metadata;
                m_metadataFrom = from;
                next();
            });
    connect(m_discovery, &McpOAuthDiscovery::failed, this, [this](const QString& why) {
        m_discovery->deleteLater();
        fail(discoveryStep.arg(why));
    });
    // Started after both connections are made, so that an early outcome is not missed.
    m_discovery->start();
}

void McpOAuthFlow::renewOrObtain()
{
    // A refresh cannot widen the scopes, so a step-up always logs in again.
    if (m_stepUp || m_tokens.refreshToken.isEmpty()) {
        obtain();
        return;
    }
    // Id and secret are both chosen by whether an id is configured, so a configured id never goes
    // out with a registered secret.
    m_clientId = m_config.oauth.clientId.isEmpty() ? m_tokens.clientId : m_config.oauth.clientId;
    m_clientSecret =
        m_config.oauth.clientId.isEmpty() ? m_tokens.clientSecret : m_config.oauth.clientSecret;
    // The grant type has to stay the first item: tokenRequest() tells a refresh by it.
    tokenRequest({{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                  {QStringLiteral("refresh_token"), m_tokens.refreshToken}},
                 [this](const QString&) {
                     // A refused refresh token is spent; a login gets a new one.
                     m_tokens.accessToken.clear();
                     m_tokens.refreshToken.clear();
                     // Stored before the new attempt, so a login that fails does not leave the old
                     // tokens in the store. Client id and issuer stay, which lets withClient() use
                     // the registration again.
                     keep();
                     obtain();
                 });
}

void McpOAuthFlow::obtain()
{
    if (m_config.oauth.clientCredentials)
        clientCredentials();
    else
        login();
}

QStringList McpOAuthFlow::wantedScopes() const
{
    // The challenge's scopes come first, then those the metadata lists, then the configured ones.
    // An empty result means that no scope parameter is sent.
    QStringList scopes = m_challenge.scopes();
    if (scopes.isEmpty() && !m_stepUp)
        scopes = m_metadata.scopesSupported;
    if (scopes.isEmpty() && !m_stepUp)
        scopes = m_config.oauth.scopes;
    // A step-up must not lose what is held. Held {read}, last requested {read, list} and a
    // challenge for {write} give {read, list, write}.
    if (m_stepUp)
        scopes = united(united(m_tokens.scopes, m_requested), scopes);
    return scopes;
}

void McpOAuthFlow::clientCredentials()
{
    // This grant has no user and no registration behind it, so both values can only come from the
    // configuration.
    if (m_config.oauth.clientId.isEmpty() || m_config.oauth.clientSecret.isEmpty()) {
        fail(tokenStep.arg(QStringLiteral(
            "the client-credentials grant needs a configured client id and secret")));
        return;
    }
    m_clientId = m_config.oauth.clientId;
    m_clientSecret = m_config.oauth.clientSecret;
    // Remembered because takeTokens() falls back on it when the answer names no scope.
    m_requested = wantedScopes();
    QList<QPair<QString, QString>> form{
        {QStringLiteral("grant_type"), QStringLiteral("client_credentials")}};
    if (!m_requested.isEmpty())
        form.append({QStringLiteral("scope"), m_requested.join(QLatin1Char(' '))});
    tokenRequest(form, [this](const QString& why) { fail(tokenStep.arg(why)); });
}

void McpOAuthFlow::login()
{
    if (!m_handler) {
        fail(authorizationStep.arg(
            QStringLiteral("nothing opens the login page in a browser; set a handler with "
                           "McpClient::setAuthorizationUrlHandler()")));
        return;
    }
    // Metadata counts as valid with a token endpoint alone, which is enough for the other grants
    // but not for a login.
    if (!m_metadata.authorizationEndpoint.isValid()) {
        fail(discoveryStep.arg(QStringLiteral("authorization server %1 names no authorization "
                                              "endpoint")
                                   .arg(m_metadata.issuer.toString())));
        return;
    }
    // PKCE is the only thing that keeps an intercepted code useless; S256 or nothing.
    if (m_metadata.codeChallengeMethodsListed &&
        !m_metadata.codeChallengeMethods.contains(QLatin1String("S256"))) {
        // Only a list without S256 ends here; a server that lists no methods is tried with S256.
        fail(authorizationStep.arg(
            QStringLiteral("authorization server %1 does not support PKCE with S256")
                .arg(m_metadata.issuer.toString())));
        return;
    }
    // Made once and kept: stop() only closes it, so the signal is connected a single time.
    if (!m_redirect) {
        m_redirect = new McpLoopbackRedirect(this);
        connect(m_redirect, &McpLoopbackRedirect::received, this, &McpOAuthFlow::takeRedirect);
    }
    QString problem;
    // Has to listen before withClient() runs, because registerClient() and openBrowser() both send
    // its redirectUri().
    if (!m_redirect->listen(m_config.oauth.redirectPort, &problem)) {
        fail(
            authorizationStep.arg(QStringLiteral("cannot listen for the browser on "
                                                 "127.0.0.1:%1: %2")
                                      .arg(QString::number(m_config.oauth.redirectPort), problem)));
        return;
    }
    withClient([this] { openBrowser(); });
}

// Settles m_clientId and m_clientSecret before next() runs, going from a configured client over a
// registered one and a metadata document to a new registration.
void McpOAuthFlow::withClient(const Next& next)
{
    if (!m_config.oauth.clientId.isEmpty()) {
        m_clientId = m_config.oauth.clientId;
        m_clientSecret = m_config.oauth.clientSecret;
        next();
        return;
    }
    // A registered id means something only to the server that gave it, hence the comparison of
    // issuers.
    if (!m_tokens.clientId.isEmpty() && m_tokens.issuer == m_metadata.issuer) {
        m_clientId = m_tokens.clientId;
        m_clientSecret = m_tokens.clientSecret;
        next();
        return;
    }
    // Here the URL of the document is itself the client id. There is no secret, so one left from
    // an earlier run must go.
    if (m_config.oauth.clientMetadataUrl.isValid() && m_metadata.clientMetadataDocuments) {
        m_clientId = m_config.oauth.clientMetadataUrl.toString(QUrl::FullyEncoded);
        m_clientSecret.clear();
        next();
        return;
    }
    if (!m_metadata.registrationEndpoint.isValid()) {
        fail(registrationStep.arg(
            QStringLiteral("authorization server %1 offers no dynamic client registration, and "
                           "no client id is configured")
                .arg(m_metadata.issuer.toString())));
        return;
    }
    registerClient(next);
}

void McpOAuthFlow::registerClient(const Next& next)
{
    // Registers a public client: with the method "none" no secret is asked for, but one that the
    // server gives anyway is kept and used.
    const QJsonObject metadata{
        {QStringLiteral("client_name"), QStringLiteral("QtAgent")},
        {QStringLiteral("redirect_uris"),
         QJsonArray{m_redirect->redirectUri().toString(QUrl::FullyEncoded)}},
        {QStringLiteral("grant_types"),
         QJsonArray{QStringLiteral("authorization_code"), QStringLiteral("refresh_token")}},
        {QStringLiteral("response_types"), QJsonArray{QStringLiteral("code")}},
        {QStringLiteral("token_endpoint_auth_method"), QStringLiteral("none")}};
    QNetworkRequest request(m_metadata.registrationEndpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    post(
        m_metadata.registrationEndpoint, request,
        QJsonDocument(metadata).toJson(QJsonDocument::Compact),
        [this, next](const QJsonObject& answer) {
            const QString id = answer.value(QLatin1String("client_id")).toString();
            if (id.isEmpty()) {
                fail(registrationStep.arg(QStringLiteral("the answer holds no client_id")));
                return;
            }
            m_clientId = id;
            m_clientSecret = answer.value(QLatin1String("client_secret")).toString();
            if (!m_clientSecret.isEmpty())
                emit secretLearned(m_clientSecret);
            m_tokens.clientId = m_clientId;
            m_tokens.clientSecret = m_clientSecret;
            m_tokens.issuer = m_metadata.issuer;
            // Stored before the login goes on, so a login that is given up costs no second
            // registration; withClient() finds the id next time.
            keep();
            next();
        },
        [this](const QString& why) { fail(registrationStep.arg(why)); });
}

void McpOAuthFlow::openBrowser()
{
    // The 43 characters this gives are the shortest verifier PKCE allows.
    m_verifier = randomText(32);
    // Ties the redirect to this login; takeRedirect() refuses another value.
    m_state = randomText(16);
    m_requested = wantedScopes();
    // Only the hash passes through the browser. The verifier follows in the token request, where
    // the server checks it against the hash.
    const QByteArray challenge =
        QCryptographicHash::hash(m_verifier.toLatin1(), QCryptographicHash::Sha256);
    QList<QPair<QString, QString>> items{
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), m_clientId},
        {QStringLiteral("redirect_uri"), m_redirect->redirectUri().toString(QUrl::FullyEncoded)},
        {QStringLiteral("code_challenge"), base64Url(challenge)},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
        {QStringLiteral("state"), m_state},
        {QStringLiteral("resource"), m_metadata.resource.toString(QUrl::FullyEncoded)}};
    if (!m_requested.isEmpty())
        items.append({QStringLiteral("scope"), m_requested.join(QLatin1Char(' '))});
    QUrl url = m_metadata.authorizationEndpoint;
    // An endpoint may have a query of its own, which is kept: tenant=a becomes
    // tenant=a&response_type=code and so on.
    QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    if (!query.isEmpty())
        query += '&';
    url.setQuery(QString::fromLatin1(query + formEncoded(items)), QUrl::StrictMode);
    // Started before the handler is called, so a handler that calls abort() stops it too, and it
    // cannot run on into a later login.
    m_loginTimer.start(m_loginTimeoutMs);
    // A copy: the handler may set another one while it runs.
    const UrlHandler handler = m_handler;
    handler(url);
}

void McpOAuthFlow::takeRedirect(const QUrlQuery& query)
{
    // An empty verifier means that no login waits for a redirect: none was opened, or its code is
    // already taken. A repeated redirect ends here.
    if (!m_busy || m_verifier.isEmpty())
        return;
    // The limit covers the time in the browser only; the token request has its own timeout in
    // post().
    m_loginTimer.stop();
    const auto item = [&query](const char* name) {
        return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    };
    if (!item("error").isEmpty()) {
        QString text = QStringLiteral("the authorization server answered %1")
                           .arg(item("error").simplified().left(100));
        if (!item("error_description").isEmpty())
            text += QStringLiteral(": ") + item("error_description").simplified().left(300);
        fail(authorizationStep.arg(text));
        return;
    }
    // A state of another login is a forged or replayed redirect.
    if (item("state") != m_state) {
        fail(authorizationStep.arg(
            QStringLiteral("the browser came back with another state than the login sent")));
        return;
    }
    const QString iss = item("iss");
    // Keeps a code of one authorization server from going to the token endpoint of another.
    // Issuers ending in /tenant and /tenant/ count as the same.
    if (!iss.isEmpty() && QUrl(iss).adjusted(QUrl::StripTrailingSlash) !=
                              m_metadata.issuer.adjusted(QUrl::StripTrailingSlash)) {
        fail(authorizationStep.arg(QStringLiteral("the browser came back from issuer %1, not %2")
                                       .arg(iss.left(200), m_metadata.issuer.toString())));
        return;
    }
    if (iss.isEmpty() && m_metadata.issParameter) {
        fail(authorizationStep.arg(QStringLiteral(
            "the browser came back without the issuer its authorization server promises")));
        return;
    }
    const QString code = item("code");
    if (code.isEmpty()) {
        fail(authorizationStep.arg(QStringLiteral("the browser came back without a code")));
        return;
    }
    const QString verifier = m_verifier;
    // Cleared before the request goes out, so that a second redirect cannot spend the code again.
    m_verifier.clear();
    // The server compares redirect_uri with the one openBrowser() sent, so both are built the same
    // way.
    tokenRequest(
        {{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
         {QStringLiteral("code"), code},
         {QStringLiteral("redirect_uri"), m_redirect->redirectUri().toString(QUrl::FullyEncoded)},
         {QStringLiteral("code_verifier"), verifier}},
        [this](const QString& why) { fail(tokenStep.arg(why)); });
}

void McpOAuthFlow::tokenRequest(QList<QPair<QString, QString>> form, const Failure& failure)
{
    form.append({QStringLiteral("resource"), m_metadata.resource.toString(QUrl::FullyEncoded)});
    QNetworkRequest request(m_metadata.tokenEndpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    // With a secret, an empty list or one with client_secret_basic gives the header, even if
    // client_secret_post is listed too; client_secret_post without it puts the secret in the form.
    const QStringList methods = m_metadata.tokenAuthMethods;
    // RFC 8414: a server that lists nothing takes client_secret_basic.
    const bool basic =
        !m_clientSecret.isEmpty() &&
        (methods.isEmpty() || methods.contains(QLatin1String("client_secret_basic")));
    const bool inBody = !m_clientSecret.isEmpty() && !basic &&
                        methods.contains(QLatin1String("client_secret_post"));
    if (basic) {
        // Encoding escapes any '=' inside id or secret, so replace() hits only the separator:
        // "my=id" and "s:1" become my%3Did:s%3A1.
        const QByteArray pair = formEncoded({{m_clientId, m_clientSecret}}).replace('=', ':');
        request.setRawHeader("Authorization", "Basic " + pair.toBase64());
    } else {
        // Without the header, this field is what tells the server which client is asking.
        form.append({QStringLiteral("client_id"), m_clientId});
        if (inBody)
            form.append({QStringLiteral("client_secret"), m_clientSecret});
    }
    const bool refreshing = form.constFirst().second == QLatin1String("refresh_token");
    post(
        m_metadata.tokenEndpoint, request, formEncoded(form),
        [this, refreshing, failure](const QJsonObject& answer) {
            const QString type = answer.value(QLatin1String("token_type")).toString();
            // A 2xx without a usable token takes the same way as an HTTP error, so a refresh still
            // goes on to obtain().
            if (answer.value(QLatin1String("access_token")).toString().isEmpty()) {
                failure(QStringLiteral("the answer holds no access_token"));
                return;
            }
            // compare() gives 0 for equal texts, so this holds for any other type. A missing type
            // is let through.
            if (!type.isEmpty() && type.compare(QLatin1String("Bearer"), Qt::CaseInsensitive)) {
                failure(QStringLiteral("the token is of type '%1', not Bearer").arg(type.left(40)));
                return;
            }
            takeTokens(answer, refreshing);
        },
        failure);
}

void McpOAuthFlow::takeTokens(const QJsonObject& answer, bool refreshing)
{
    m_tokens.accessToken = answer.value(QLatin1String("access_token")).toString();
    const QString refresh = answer.value(QLatin1String("refresh_token")).toString();
    // A refresh answer may leave out the refresh token, and the old one then stays in use. After a
    // new grant an old one is dropped, as it belongs to the grant before.
    if (!refresh.isEmpty() || !refreshing)
        m_tokens.refreshToken = refresh;
    // Only a JSON number counts. Anything else, even the string "3600", leaves the expiry unknown,
    // and hasExpired() then answers no.
    const QJsonValue expiresIn = answer.value(QLatin1String("expires_in"));
    m_lifetime = expiresIn.isDouble() ? static_cast<qint64>(expiresIn.toDouble()) : -1;
    m_tokens.expiresAt =
        expiresIn.isDouble()
            ? QDateTime::currentDateTimeUtc().addSecs(static_cast<qint64>(expiresIn.toDouble()))
            : QDateTime();
    // A missing scope means that what was asked for was granted; after a refresh the scopes held
    // simply stay.
    const QString scope = answer.value(QLatin1String("scope")).toString();
    if (!scope.isEmpty())
        m_tokens.scopes = scope.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    else if (!refreshing)
        m_tokens.scopes = m_requested;
    m_tokens.issuer = m_metadata.issuer;
    m_tokens.clientId = m_clientId;
    // Only a registered client's secret is ours to keep; a configured one stays configured.
    m_tokens.clientSecret = m_config.oauth.clientId.isEmpty() ? m_clientSecret : QString();
    // Reported before authorized(), so listeners know the secrets before anyone is told to use the
    // token.
    emit secretLearned(m_tokens.accessToken);
    if (!m_tokens.refreshToken.isEmpty())
        emit secretLearned(m_tokens.refreshToken);
    keep();
    succeed();
}

void McpOAuthFlow::post(const QUrl& url, const QNetworkRequest& base, const QByteArray& body,
                        const Answer& answer, const Failure& failure)
{
    QNetworkRequest request = base;
    request.setUrl(url);
    // A token request is never redirected: its secrets are for this endpoint.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(RequestTimeoutMs);
    QNetworkReply* reply = m_network.post(request, body);
    // One slot is enough because the steps of a run follow one another; stop() aborts the request
    // through it.
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, answer, failure] {
        reply->deleteLater();
        // Cleared before a callback runs, since that may send the next request, which sets it
        // anew, or call stop().
        m_reply = nullptr;
        // Stays 0 when no HTTP answer came, as on a refused connection or a timeout.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // One byte over the limit is read so that a body that is too long can be told from one
        // that just fits.
        const QByteArray bytes = reply->read(MaxResponseBytes + 1);
        if (status == 0) {
            failure(reply->errorString());
            return;
        }
        // Redirects are not followed, so a 302 ends here as well.
        if (status / 100 != 2) {
            failure(errorText(status, bytes));
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        if (bytes.size() > MaxResponseBytes || !document.isObject()) {
            failure(QStringLiteral("HTTP %1 with an answer that is no JSON object").arg(status));
            return;
        }
        answer(document.object());
    });
}

void McpOAuthFlow::keep()
{
    if (m_store)
        m_store->setTokens(m_resourceKey, m_tokens);
}

void McpOAuthFlow::succeed()
{
    // The run is over before the signal goes out, so a slot may call authorize() again at once.
    stop();
    emit authorized();
}

void McpOAuthFlow::fail(const QString& why)
{
    // Something that fails after the run has ended is not reported, which leaves one outcome for
    // each run.
    if (!m_busy)
        return;
    stop();
    emit failed(why);
}

void McpOAuthFlow::stop()
{
    m_busy = false;
    m_loginTimer.stop();
    // From here on takeRedirect() ignores whatever the browser still sends.
    m_verifier.clear();
    if (m_redirect)
        m_redirect->close();
    if (m_discovery) {
        // It lives on until the event loop deletes it, as stop() may be running inside one of its
        // signals; disconnected, it can report nothing more.
        m_discovery->disconnect(this);
        m_discovery->deleteLater();
        m_discovery = nullptr;
    }
    if (m_reply) {
        // Must come before abort(), which emits finished() at once and would call the failure
        // callback of a run that is over.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
}

void McpOAuthFlow::abort()
{
    // Tokens and metadata stay, so a later authorize() can build on them.
    stop();
}

} // namespace HalvernQtLib::QtAgent
