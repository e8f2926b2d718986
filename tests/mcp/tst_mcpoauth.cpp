/*
 * Drives a real McpClient through OAuth logins against two local test servers, one speaking MCP
 * and one acting as the authorization server in front of it. A test fills an OAuthTestScript with
 * the behaviour it wants, builds a Guarded from it, connects through connectClient and often makes
 * a tool call through echo. It then compares what the client reported with what the servers
 * recorded: requests, logins, grants and refusals. The script has to be complete before Guarded is
 * built, because the servers take it in their constructors.
 */
#include <QtAgent/McpClient.h>

#include "McpTestServer.h"
#include "OAuthTestServer.h"
#include "ToolResults.h"
#include "mcp/McpAuthChallenge_p.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

// The discovery column of the data-driven login test travels through QVariant, which needs the
// enum registered as a metatype. The macro specialises a Qt template, so it has to stay at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(OAuthTestScript::Discovery)

namespace {

// Longer than the 10000 ms request timeout set in Guarded::config, so a single request that times
// out can still be reported as a failure before the wait gives up.
constexpr int connectWaitMs = 15000;

// An MCP server behind the authorization server, and a client for it.
struct Guarded
{
    // The MCP server listens first because the authorization server is handed a pointer to it when
    // it starts.
    explicit Guarded(const OAuthTestScript& script, McpTestScript mcpScript = McpTestScript())
        : mcp(mcpScript)
        , oauth(script)
    {
        QVERIFY(mcp.listen());
        QVERIFY(oauth.listen(&mcp));
    }

    // Returns a fresh copy on each call, so a test can add OAuth settings to it before passing it
    // to client(). The URL is read from the server, which the constructor has already set
    // listening.
    McpServerConfig config() const
    {
        McpServerConfig config;
        config.name = QStringLiteral("guarded");
        config.url = mcp.url();
        config.requestTimeoutMs = 10000;
        return config;
    }

    // A client of config that follows the login like a browser would.
    McpClient* client(const McpServerConfig& config)
    {
        // Guarded keeps ownership. The returned pointer is valid until the next call of client(),
        // which replaces the object, or until Guarded is destroyed.
        clientObject = std::make_unique<McpClient>(config);
        clientObject->setAuthorizationUrlHandler(oauth.browser());
        return clientObject.get();
    }

    // Members are destroyed in reverse order: the client goes first, while both servers still
    // exist, and the authorization server goes before the MCP server it was given. Keep this
    // order.
    McpTestServer mcp;
    OAuthTestServer oauth;
    std::unique_ptr<McpClient> clientObject;
};

// Connects client and waits for its outcome: empty when ready, else the failure's text.
QString connectClient(McpClient* client)
{
    // Both spies are attached before connecting, so an outcome signalled during the call itself is
    // not missed.
    QSignalSpy ready(client, &McpClient::ready);
    QSignalSpy failed(client, &McpClient::failed);
    client->connectToServer();
    // The wait keeps the event loop running and ends on whichever signal comes first. Running out
    // of time gives a text that is not empty, so callers comparing with an empty string fail as
    // well.
    if (!QTest::qWaitFor([&] { return !ready.isEmpty() || !failed.isEmpty(); }, connectWaitMs))
        return QStringLiteral("(no outcome)");
    // If both signals were seen, the failure wins. The text is the first argument of the first
    // failed signal.
    return failed.isEmpty() ? QString() : failed.first().first().toString();
}

// Sends the arguments of two tools at once, so the same helper serves both: "echo" answers with
// the text "hi", and "add" answers 1 + 2 as "3". An error comes back as text starting with
// "failed: ", so a comparison with the expected answer also shows what went wrong.
QString echo(McpClient* client, const QString& tool = QStringLiteral("echo"))
{
    const ToolResult result =
        resultOf(client->callTool(tool, {{QStringLiteral("text"), QStringLiteral("hi")},
                                         {QStringLiteral("a"), 1},
                                         {QStringLiteral("b"), 2}}));
    return result.success ? result.content : QStringLiteral("failed: ") + result.error;
}

// Decodes percent-encoding, so a URL sent as a parameter can be compared with its plain form. A
// missing parameter reads as an empty string; use hasQueryItem where absence itself is being
// tested.
QString item(const OAuthTestRequest& request, const char* name)
{
    return request.query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

// The counterpart of item() for parameters sent in a form body, as the token endpoint receives
// them.
QString field(const OAuthTestRequest& request, const char* name)
{
    return request.form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

// The bearer tokens the MCP server was sent, one per request (empty: none).
QStringList bearers(const McpTestServer& mcp)
{
    // Keeps the order of arrival, so the first entry belongs to the first MCP request. Tests use
    // this to tell requests before a login from those after it.
    QStringList out;
    for (const McpHttpRequest& request : mcp.httpRequests()) {
        // The MCP server's origin can also be asked for discovery metadata or registration; those
        // requests are not MCP traffic and would upset the count.
        if (QUrl::fromEncoded(request.target).path() != QLatin1String("/mcp"))
            continue;
        const QByteArray header = request.header("Authorization");
        // "Bearer " is seven characters long, so "Bearer abc" gives "abc". A missing header and a
        // header with another scheme both give an empty entry, which keeps one entry per request.
        out.append(header.startsWith("Bearer ") ? QString::fromLatin1(header.mid(7)) : QString());
    }
    return out;
}

} // namespace

// QTest finds the tests as private slots. A slot whose name ends in _data is not a test itself: it
// runs before the slot it is named after and fills the table, and that slot then runs once per
// row.
class TestMcpOAuth : public QObject
{
    Q_OBJECT

private slots:
    void challengeHeaderParsing_data();
    void challengeHeaderParsing();
    void discoveryVariantsLogIn_data();
    void discoveryVariantsLogIn();
    void loginSendsPkceStateAndResource();
    void configuredClientIsNotRegistered();
    void metadataDocumentUrlIsTheClientId();
    void registeredClientIsReusedForTheNextLogin();
    void serverWithoutS256IsRefused();
    void failuresNameTheStep_data();
    void failuresNameTheStep();
    void refusedTokenIsRefreshedWithoutLogin();
    void expiredTokenIsRefreshedBeforeSending();
    void storedTokensSpareTheNextLogin();
    void insufficientScopeStepsUpOnce();
    void secondInsufficientScopeFails();
    void tokenEndpointAuthenticationFollowsMetadata_data();
    void tokenEndpointAuthenticationFollowsMetadata();
    void clientCredentialsGrantNeedsNoBrowser();
    void tokenNeverGoesToAnotherHost();
    void tokensNeverShowInTexts();
    void otherSchemesAreNoOAuth();
};

void TestMcpOAuth::challengeHeaderParsing_data()
{
    // An empty expected value means that the parameter is not in the Bearer challenge and must
    // read as empty.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("metadata");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("error");

    QTest::newRow("quoted")
        << QByteArray(
               R"(Bearer resource_metadata="https://a.example/.well-known/oauth-protected-resource", scope="files:read files:write")")
        << "https://a.example/.well-known/oauth-protected-resource"
        << "files:read files:write" << QString();
    // The comma inside the quoted realm must not end the parameter, and the realm belongs to
    // Basic, so parsing has to go on to the Bearer part behind it.
    QTest::newRow("after another scheme")
        << QByteArray(R"(Basic realm="x, y", Bearer error="insufficient_scope", scope="a")")
        << QString() << "a"
        << "insufficient_scope";
    // Combines a lower-case scheme name, a comma without a space after it, values without quotes
    // and backslash escapes inside a quoted one.
    QTest::newRow("escaped quote and bare value")
        << QByteArray(
               R"(bearer realm="say \"hi\"",error=invalid_token, resource_metadata=https://m.example/r)")
        << "https://m.example/r" << QString() << "invalid_token";
    // The "abc==" after Negotiate is a bare token, not a name with a value, although it contains
    // equals signs. Reading it as a parameter could swallow the Bearer challenge that follows.
    QTest::newRow("token68 first")
        << QByteArray("Negotiate abc==, Bearer scope=\"s\"") << QString() << "s" << QString();
    QTest::newRow("no bearer") << QByteArray(R"(Basic realm="x")") << QString() << QString()
                               << QString();
}

void TestMcpOAuth::challengeHeaderParsing()
{
    QFETCH(QByteArray, header);
    QFETCH(QString, metadata);
    QFETCH(QString, scope);
    QFETCH(QString, error);
    const McpAuthChallenge challenge = bearerChallenge(header);
    QCOMPARE(challenge.param(QStringLiteral("resource_metadata")), metadata);
    QCOMPARE(challenge.param(QStringLiteral("scope")), scope);
    QCOMPARE(challenge.param(QStringLiteral("error")), error);
    // Just the row with escaped quotes has a realm starting with "say", so this check does without
    // a column of its own. The backslashes must be gone from the result.
    if (header.contains("realm=\"say"))
        QCOMPARE(challenge.param(QStringLiteral("realm")), QStringLiteral("say \"hi\""));
}

void TestMcpOAuth::discoveryVariantsLogIn_data()
{
    using Discovery = OAuthTestScript::Discovery;
    QTest::addColumn<Discovery>("discovery");
    QTest::addColumn<QString>("issuerPath");
    // A path the client must have asked for, and at which origin.
    QTest::addColumn<QString>("expectedPath");
    // True expects the request at the MCP server's origin, false at the authorization server's.
    // Some paths could be asked for at either, so the path alone would not show which way
    // discovery went.
    QTest::addColumn<bool>("atMcpOrigin");

    QTest::newRow("resource_metadata in the challenge")
        << Discovery::HeaderMetadata << QString() << "/meta/resource" << true;
    QTest::newRow("well-known, path-suffixed")
        << Discovery::PathWellKnown << QString() << "/.well-known/oauth-protected-resource/mcp"
        << true;
    QTest::newRow("well-known at the root")
        << Discovery::RootWellKnown << QString() << "/.well-known/oauth-protected-resource" << true;
    // With a path in the issuer, the well-known part goes in front of it: "/tenant" becomes
    // "/.well-known/oauth-authorization-server/tenant".
    QTest::newRow("issuer with a path, RFC 8414")
        << Discovery::RootWellKnown << "/tenant"
        << "/.well-known/oauth-authorization-server/tenant" << false;
    QTest::newRow("issuer with a path, OpenID inserted")
        << Discovery::OpenIdConfiguration << "/tenant"
        << "/.well-known/openid-configuration/tenant" << false;
    // Here the order is the other way round: the well-known part follows the issuer's path.
    QTest::newRow("issuer with a path, OpenID appended")
        << Discovery::OpenIdPathAppended << "/tenant"
        << "/tenant/.well-known/openid-configuration" << false;
    QTest::newRow("older revision, metadata at the server's origin")
        << Discovery::LegacyMetadata << QString() << "/.well-known/oauth-authorization-server"
        << true;
    // No metadata names the endpoints in this case, so the evidence is a registration request at
    // the default path on the MCP server's own origin.
    QTest::newRow("older revision, default endpoints")
        << Discovery::LegacyDefaults << QString() << "/register" << true;
}

// Whichever way the endpoints are found, the outcome must be the same: one registration, one login
// and a working tool call. The row's path and origin then show that the intended route was taken.
void TestMcpOAuth::discoveryVariantsLogIn()
{
    QFETCH(OAuthTestScript::Discovery, discovery);
    QFETCH(QString, issuerPath);
    QFETCH(QString, expectedPath);
    QFETCH(bool, atMcpOrigin);
    OAuthTestScript script;
    script.discovery = discovery;
    script.issuerPath = issuerPath;
    Guarded guarded(script);
    McpClient* client = guarded.client(guarded.config());

    QCOMPARE(connectClient(client), QString());
    QCOMPARE(echo(client), QStringLiteral("hi"));
    QCOMPARE(guarded.oauth.problems(), QStringList());
    QCOMPARE(guarded.oauth.logins(), 1);
    QCOMPARE(guarded.oauth.requestsTo(QStringLiteral("/register")).size(), 1);
    bool asked = false;
    // Path and origin have to match in the same request. Other requests may come before or after
    // it, since a client can try several locations.
    for (const OAuthTestRequest& request : guarded.oauth.requests())
        asked = asked || (request.path == expectedPath && request.atMcpOrigin == atMcpOrigin);
    QVERIFY2(asked, qPrintable(expectedPath));
    // The first request went without a token; every one after the login with it.
    const QStringList sent = bearers(guarded.mcp);
    // At least three means the refused first request and two or more after the login, so the loop
    // below has something to check.
    QVERIFY(sent.size() >= 3);
    QCOMPARE(sent.first(), QString());
    for (int i = 1; i < sent.size(); ++i)
        QCOMPARE(sent.at(i), guarded.oauth.accessTokens().constLast());
}

// Checks both halves of the login together, because they must agree: the code challenge in the
// authorization request has to be the hash of the verifier sent later to the token endpoint.
void TestMcpOAuth::loginSendsPkceStateAndResource()
{
    OAuthTestScript script;
    script.challengeScope = QStringLiteral("files:read");
    Guarded guarded(script);
    QCOMPARE(connectClient(guarded.client(guarded.config())), QString());

    const auto authorize = guarded.oauth.requestsTo(QStringLiteral("/authorize"));
    QCOMPARE(authorize.size(), 1);
    QCOMPARE(item(authorize.first(), "code_challenge_method"), QStringLiteral("S256"));
    // The resource parameter names the MCP server the token is meant for. It has to be the same in
    // the authorization request and the token request.
    QCOMPARE(item(authorize.first(), "resource"), guarded.mcp.url().toString());
    QCOMPARE(item(authorize.first(), "scope"), QStringLiteral("files:read"));
    QVERIFY(item(authorize.first(), "state").size() >= 16);
    const auto token = guarded.oauth.requestsTo(QStringLiteral("/token"));
    QCOMPARE(token.size(), 1);
    QCOMPARE(field(token.first(), "resource"), guarded.mcp.url().toString());
    const QString verifier = field(token.first(), "code_verifier");
    // 43 characters is the shortest verifier that PKCE allows; 32 random bytes in unpadded
    // base64url give exactly that length.
    QVERIFY(verifier.size() >= 43);
    // Recomputes the S256 challenge from the verifier: SHA-256, then base64url without padding.
    // Ordinary base64 or trailing equals signs would make the two sides differ.
    QCOMPARE(QString::fromLatin1(
                 QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
             item(authorize.first(), "code_challenge"));
    // The authorization URL passes through the browser, so it may carry the hash but not the
    // verifier. Sending both would defeat the purpose of PKCE.
    QVERIFY(!authorize.first().query.hasQueryItem(QStringLiteral("code_verifier")));
}

// With the same script but no client id, the client registers once, as discoveryVariantsLogIn
// shows. A configured id must replace that step and appear in the authorization request.
void TestMcpOAuth::configuredClientIsNotRegistered()
{
    OAuthTestScript script;
    Guarded guarded(script);
    McpServerConfig config = guarded.config();
    config.oauth.clientId = QStringLiteral("configured-client");
    QCOMPARE(connectClient(guarded.client(config)), QString());
    QCOMPARE(guarded.oauth.requestsTo(QStringLiteral("/register")).size(), 0);
    QCOMPARE(item(guarded.oauth.requestsTo(QStringLiteral("/authorize")).first(), "client_id"),
             QStringLiteral("configured-client"));
}

// The server announces support for client metadata documents and the configuration has a URL for
// one. That URL itself then serves as the client id, and registration is skipped.
void TestMcpOAuth::metadataDocumentUrlIsTheClientId()
{
    OAuthTestScript script;
    script.clientMetadataDocuments = true;
    Guarded guarded(script);
    McpServerConfig config = guarded.config();
    config.oauth.clientMetadataUrl = QUrl(QStringLiteral("https://client.example/qtagent.json"));
    QCOMPARE(connectClient(guarded.client(config)), QString());
    QCOMPARE(guarded.oauth.requestsTo(QStringLiteral("/register")).size(), 0);
    QCOMPARE(item(guarded.oauth.requestsTo(QStringLiteral("/authorize")).first(), "client_id"),
             QStringLiteral("https://client.example/qtagent.json"));
    QCOMPARE(guarded.oauth.problems(), QStringList());
}

void TestMcpOAuth::registeredClientIsReusedForTheNextLogin()
{
    OAuthTestScript script;
    // Without refresh tokens, an expired access token leaves a new login as the way on, which is
    // what this test needs.
    script.refreshTokens = false;
    Guarded guarded(script);
    McpClient* client = guarded.client(guarded.config());
    QCOMPARE(connectClient(client), QString());
    guarded.oauth.expireAccessTokens();
    QCOMPARE(echo(client), QStringLiteral("hi"));
    QCOMPARE(guarded.oauth.logins(), 2);
    QCOMPARE(guarded.oauth.requestsTo(QStringLiteral("/register")).size(), 1);
    // The store files tokens under the MCP server's URL and keeps the client id beside them. That
    // id is what lets the second login go without a second registration.
    const McpOAuthTokens kept = client->tokenStore()->tokens(guarded.mcp.url());
    QVERIFY(kept.clientId.startsWith(QLatin1String("registered-")));
    QCOMPARE(kept.accessToken, guarded.oauth.accessTokens().constLast());
}

// The server offers just the "plain" method. The client must give up before any login takes place
// instead of falling back to the weaker method, and its error must name what was lacking.
void TestMcpOAuth::serverWithoutS256IsRefused()
{
    OAuthTestScript script;
    script.codeChallengeMethods = QStringList{QStringLiteral("plain")};
    Guarded guarded(script);
    const QString error = connectClient(guarded.client(guarded.config()));
    QVERIFY2(error.startsWith(QLatin1String("OAuth authorization failed:")), qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("S256")), qPrintable(error));
    QCOMPARE(guarded.oauth.logins(), 0);
}

void TestMcpOAuth::failuresNameTheStep_data()
{
    // The fault is a keyword that failuresNameTheStep turns into a setting. The step is the start
    // of the expected error, and the detail is a text that must occur somewhere in it.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("detail");

    QTest::newRow("forged state") << "state"
                                  << "OAuth authorization failed:"
                                  << "state";
    QTest::newRow("another issuer") << "iss"
                                    << "OAuth authorization failed:"
                                    << "issuer";
    QTest::newRow("user says no") << "deny"
                                  << "OAuth authorization failed:"
                                  << "access_denied";
    QTest::newRow("no handler") << "handler"
                                << "OAuth authorization failed:"
                                << "setAuthorizationUrlHandler";
    QTest::newRow("login never returns") << "timeout"
                                         << "OAuth authorization failed:"
                                         << "did not finish";
    QTest::newRow("metadata of another resource") << "resource"
                                                  << "OAuth discovery failed:"
                                                  << "other.example";
    QTest::newRow("nowhere to register") << "register"
                                         << "OAuth registration failed:"
                                         << "no dynamic client registration";
    QTest::newRow("wrong client secret") << "secret"
                                         << "OAuth token request failed:"
                                         << "invalid_client";
    QTest::newRow("client credentials without a secret") << "credentials"
                                                         << "OAuth token request failed:"
                                                         << "client id and secret";
}

void TestMcpOAuth::failuresNameTheStep()
{
    QFETCH(QString, fault);
    QFETCH(QString, step);
    QFETCH(QString, detail);
    OAuthTestScript script;
    script.clientSecret = QStringLiteral("right-secret-123");
    // Faults are applied in three places: server behaviour before Guarded copies the script into
    // its servers, client settings on the configuration, and handler changes after client(), which
    // installs the browser handler and would undo them.
    if (fault == QLatin1String("state"))
        script.stateOverride = QStringLiteral("forged");
    if (fault == QLatin1String("iss"))
        script.issOverride = QStringLiteral("http://evil.example");
    if (fault == QLatin1String("deny"))
        script.denyLogin = true;
    if (fault == QLatin1String("resource"))
        script.metadataResource = QStringLiteral("http://other.example/mcp");
    if (fault == QLatin1String("register"))
        script.registration = false;
    Guarded guarded(script);
    McpServerConfig config = guarded.config();
    if (fault == QLatin1String("secret")) {
        config.oauth.clientId = QStringLiteral("configured-client");
        config.oauth.clientSecret = QStringLiteral("wrong-secret-456");
    }
    if (fault == QLatin1String("credentials")) {
        config.oauth.clientId = QStringLiteral("configured-client");
        config.oauth.clientCredentials = true;
    }
    McpClient* client = guarded.client(config);
    // Takes away the handler that client() has just installed, so there is nothing to open the
    // login page with.
    if (fault == QLatin1String("handler"))
        client->setAuthorizationUrlHandler(nullptr);
    if (fault == QLatin1String("timeout")) {
        // The handler accepts the URL and does nothing, so no redirect comes back. The 300 ms
        // limit is far below connectWaitMs, so the client's own error arrives before the test
        // stops waiting.
        client->setAuthorizationUrlHandler([](const QUrl&) {});
        client->setAuthorizationTimeoutMs(300);
    }

    const QString error = connectClient(client);
    QVERIFY2(error.startsWith(step), qPrintable(error));
    QVERIFY2(error.contains(detail), qPrintable(error));
    QCOMPARE(client->errorString(), error);
    // Matters for the row with the wrong secret, the one that configures this value; in the other
    // rows it holds trivially.
    QVERIFY(!error.contains(QLatin1String("wrong-secret-456")));
    QVERIFY(!client->isReady());
}

// The token is ended on the server's side while the client still holds it. The tool call must
// succeed anyway, through one refresh grant and no second login.
void TestMcpOAuth::refusedTokenIsRefreshedWithoutLogin()
{
    OAuthTestScript script;
    Guarded guarded(script);
    McpClient* client = guarded.client(guarded.config());
    QCOMPARE(connectClient(client), QString());
    guarded.oauth.expireAccessTokens();
    QCOMPARE(echo(client), QStringLiteral("hi"));
    QCOMPARE(guarded.oauth.grants(QStringLiteral("refresh_token")), 1);
    QCOMPARE(guarded.oauth.logins(), 1);
    QCOMPARE(bearers(guarded.mcp).constLast(), guarded.oauth.accessTokens().constLast());
}

void TestMcpOAuth::expiredTokenIsRefreshedBeforeSending()
{
    OAuthTestScript script;
    script.expiresIn = 0; // run out as soon as given
    Guarded guarded(script);
    McpClient* client = guarded.client(guarded.config());
    QCOMPARE(connectClient(client), QString());
    // Counted after connecting, because the first request goes out without a token and is refused
    // in any case. From here on the number must not grow.
    const int refused = guarded.oauth.unauthorizedAnswers();
    const int refreshed = guarded.oauth.grants(QStringLiteral("refresh_token"));
    QCOMPARE(echo(client), QStringLiteral("hi"));
    QCOMPARE(guarded.oauth.unauthorizedAnswers(), refused);
    // Compared with "greater than" because tokens that expire at once may need more than one
    // refresh; the exact number is not part of the rule.
    QVERIFY(guarded.oauth.grants(QStringLiteral("refresh_token")) > refreshed);
    QCOMPARE(guarded.oauth.logins(), 1);
}

void TestMcpOAuth::storedTokensSpareTheNextLogin()
{
    OAuthTestScript script;
    Guarded guarded(script);
    InMemoryMcpTokenStore store;
    McpClient* first = guarded.client(guarded.config());
    first->setTokenStore(&store);
    // The cast gives both sides the same pointer type, which QCOMPARE requires.
    QCOMPARE(first->tokenStore(), static_cast<McpTokenStore*>(&store));
    QCOMPARE(connectClient(first), QString());
    const int refused = guarded.oauth.unauthorizedAnswers();

    // This client gets the shared store but no authorization handler, so it depends on the tokens
    // the first one left there. An unchanged refusal count shows that it sent the stored token
    // from its first request on.
    McpClient second(guarded.config());
    second.setTokenStore(&store);
    QCOMPARE(connectClient(&second), QString());
    QCOMPARE(echo(&second), QStringLiteral("hi"));
    QCOMPARE(guarded.oauth.logins(), 1);
    QCOMPARE(guarded.oauth.unauthorizedAnswers(), refused);
    QCOMPARE(store.tokens(guarded.mcp.url()).accessToken, guarded.oauth.accessTokens().first());
}

void TestMcpOAuth::insufficientScopeStepsUpOnce()
{
    OAuthTestScript script;
    script.challengeScope = QStringLiteral("files:read");
    script.stepUpTool = QStringLiteral("add");
    script.stepUpScope = QStringLiteral("files:write");
    Guarded guarded(script);
    McpClient* client = guarded.client(guarded.config());
    QCOMPARE(connectClient(client), QString());
    // "add" needs files:write, which the first login did not ask for. The call is refused once,
    // the client logs in again and repeats it, and the caller just sees the result 3.
    QCOMPARE(echo(client, QStringLiteral("add")), QStringLiteral("3"));
    QCOMPARE(guarded.oauth.forbiddenAnswers(), 1);
    const auto logins = guarded.oauth.requestsTo(QStringLiteral("/authorize"));
    QCOMPARE(logins.size(), 2);
    // The second login must ask for the old scope together with the new one; asking for
    // files:write alone could cost the client the access it already had.
    const QStringList scopes = item(logins.at(1), "scope").split(QLatin1Char(' '));
    QVERIFY(scopes.contains(QStringLiteral("files:read")));
    QVERIFY(scopes.contains(QStringLiteral("files:write")));
    // The wider token is kept, so the same call now works without a third login.
    QCOMPARE(echo(client, QStringLiteral("add")), QStringLiteral("3"));
    QCOMPARE(guarded.oauth.logins(), 2);
}

void TestMcpOAuth::secondInsufficientScopeFails()
{
    OAuthTestScript script;
    script.stepUpTool = QStringLiteral("add");
    script.stepUpScope = QStringLiteral("files:write");
    // The second login succeeds but the token still lacks the scope. This is the case in which a
    // client without a limit would log in again and again.
    script.withholdStepUpScope = true;
    Guarded guarded(script);
    McpClient* client = guarded.client(guarded.config());
    QCOMPARE(connectClient(client), QString());
    const QString outcome = echo(client, QStringLiteral("add"));
    QVERIFY2(outcome.startsWith(QLatin1String("failed: OAuth step-up failed:")),
             qPrintable(outcome));
    QVERIFY(outcome.contains(QLatin1String("files:write")));
    // Two refusals, one before and one after the step-up, and two logins, one for connecting and
    // one for the step-up. Then the call fails and names the missing scope.
    QCOMPARE(guarded.oauth.forbiddenAnswers(), 2);
    QCOMPARE(guarded.oauth.logins(), 2);
    // Only that call failed: the connection goes on.
    QVERIFY(client->isReady());
    QCOMPARE(echo(client), QStringLiteral("hi"));
}

void TestMcpOAuth::tokenEndpointAuthenticationFollowsMetadata_data()
{
    QTest::addColumn<QStringList>("methods");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("used");

    // The server's metadata lists no methods here, and Basic is expected as the default. The
    // secret contains +, /, = and &, which get garbled if they are not encoded for the header or
    // the form.
    QTest::newRow("unlisted: basic") << QStringList() << "s3cr+t/with=odd&chars"
                                     << "client_secret_basic";
    QTest::newRow("basic") << QStringList{QStringLiteral("client_secret_basic")} << "secret-1"
                           << "client_secret_basic";
    QTest::newRow("post") << QStringList{QStringLiteral("client_secret_post")}
                          << "s3cr+t/with=odd&chars"
                          << "client_secret_post";
    // Post is listed first, yet Basic is expected: the choice does not follow the order of the
    // list.
    QTest::newRow("both: basic") << QStringList{QStringLiteral("client_secret_post"),
                                                QStringLiteral("client_secret_basic")}
                                 << "secret-1"
                                 << "client_secret_basic";
    QTest::newRow("public client") << QStringList{QStringLiteral("none")} << QString() << "none";
}

void TestMcpOAuth::tokenEndpointAuthenticationFollowsMetadata()
{
    QFETCH(QStringList, methods);
    QFETCH(QString, secret);
    QFETCH(QString, used);
    OAuthTestScript script;
    script.tokenAuthMethods = methods;
    script.clientSecret = secret;
    Guarded guarded(script);
    McpServerConfig config = guarded.config();
    config.oauth.clientId = QStringLiteral("configured-client");
    config.oauth.clientSecret = secret;
    QCOMPARE(connectClient(guarded.client(config)), QString());
    QCOMPARE(guarded.oauth.problems(), QStringList());
    const OAuthTestRequest token = guarded.oauth.requestsTo(QStringLiteral("/token")).first();
    // Comparing two truth values checks presence and absence at once. For "client_secret_basic"
    // the header must be there and the form field must not; for "client_secret_post" it is the
    // reverse; for "none" both must be missing.
    QCOMPARE(token.authorization.startsWith("Basic "),
             used == QLatin1String("client_secret_basic"));
    QCOMPARE(token.form.hasQueryItem(QStringLiteral("client_secret")),
             used == QLatin1String("client_secret_post"));
    // With Basic the client id travels inside the header, so the form field is required for the
    // other methods alone.
    if (used != QLatin1String("client_secret_basic"))
        QCOMPARE(field(token, "client_id"), QStringLiteral("configured-client"));
}

// The client is built directly, not through Guarded::client, so it has no way to open a login
// page. It gets its token with id and secret, and the scope from the server's challenge must reach
// the token request.
void TestMcpOAuth::clientCredentialsGrantNeedsNoBrowser()
{
    OAuthTestScript script;
    script.clientSecret = QStringLiteral("machine-secret-1");
    script.challengeScope = QStringLiteral("jobs");
    Guarded guarded(script);
    McpServerConfig config = guarded.config();
    config.oauth.clientId = QStringLiteral("configured-client");
    config.oauth.clientSecret = QStringLiteral("machine-secret-1");
    config.oauth.clientCredentials = true;
    McpClient client(config); // no handler
    QCOMPARE(connectClient(&client), QString());
    QCOMPARE(echo(&client), QStringLiteral("hi"));
    QCOMPARE(guarded.oauth.logins(), 0);
    QCOMPARE(guarded.oauth.grants(QStringLiteral("client_credentials")), 1);
    QCOMPARE(field(guarded.oauth.requestsTo(QStringLiteral("/token")).first(), "scope"),
             QStringLiteral("jobs"));
}

void TestMcpOAuth::tokenNeverGoesToAnotherHost()
{
    // Has to be listening before the script is filled, since its address becomes the redirect
    // target.
    McpTestServer elsewhere{McpTestScript()};
    QVERIFY(elsewhere.listen());
    OAuthTestScript script;
    script.redirectTool = QStringLiteral("echo");
    script.redirectTarget = elsewhere.url();
    Guarded guarded(script);
    McpClient* client = guarded.client(guarded.config());
    QCOMPARE(connectClient(client), QString());
    QVERIFY(echo(client).startsWith(QLatin1String("failed: ")));
    // Stronger than checking for a missing token: the redirect must not be followed at all, so the
    // other server sees no request.
    QCOMPARE(elsewhere.httpRequests().size(), 0);
    // The authorization server, on another port, never sees the token either.
    for (const OAuthTestRequest& request : guarded.oauth.requests())
        QVERIFY2(!request.authorization.startsWith("Bearer"), qPrintable(request.path));
}

void TestMcpOAuth::tokensNeverShowInTexts()
{
    OAuthTestScript script;
    Guarded guarded(script);
    McpClient* client = guarded.client(guarded.config());
    QCOMPARE(connectClient(client), QString());
    const QString token = guarded.oauth.accessTokens().constLast();
    // The "leak" tool puts the token into its answer, once as ordinary text and once as an error,
    // so both ways into a ToolResult are covered.
    for (const QString& how : {QStringLiteral("text"), QStringLiteral("error")}) {
        const ToolResult result =
            resultOf(client->callTool(QStringLiteral("leak"), {{QStringLiteral("how"), how}}));
        const QString shown = result.content + result.error;
        // The asterisks prove that there was a token to mask. Without this check, a tool that
        // leaked nothing would pass the next line too.
        QVERIFY2(shown.contains(QLatin1String("***")), qPrintable(shown));
        QVERIFY2(!shown.contains(token), qPrintable(how));
    }
    // Calls the masking function directly with a configured client secret. Just the secret's value
    // is replaced; the word "secret" in the message stays.
    McpServerConfig confidential = guarded.config();
    confidential.oauth.clientSecret = QStringLiteral("machine-secret-1");
    QCOMPARE(redactMcpSecrets(confidential, QStringLiteral("bad secret machine-secret-1")),
             QStringLiteral("bad secret ***"));
}

void TestMcpOAuth::otherSchemesAreNoOAuth()
{
    McpTestServer mcp{McpTestScript()};
    QVERIFY(mcp.listen());
    // Answers every request with 401 and a Basic challenge. With no Bearer challenge the client
    // must report a plain HTTP error, without mentioning OAuth and without calling the handler.
    mcp.setHttpFilter([](const McpHttpRequest&) {
        McpHttpAnswer answer;
        answer.status = 401;
        answer.headers.append(
            qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"files\"")));
        return answer;
    });
    McpServerConfig config;
    config.name = QStringLiteral("basic");
    config.url = mcp.url();
    McpClient client(config);
    int opened = 0;
    client.setAuthorizationUrlHandler([&opened](const QUrl&) { ++opened; });
    const QString error = connectClient(&client);
    QVERIFY2(error.contains(QLatin1String("HTTP 401")), qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String("OAuth")), qPrintable(error));
    QCOMPARE(opened, 0);
}

// The test class is declared in a source file, so the code moc generates for Q_OBJECT has to be
// included here, after the class definition.
QTEST_MAIN(TestMcpOAuth)
#include "tst_mcpoauth.moc"
