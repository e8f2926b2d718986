#include <QtAgent/McpClient.h>

#include "McpTestConnection.h"
#include "ToolResults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

QJsonObject signUpSchema()
{
    const QJsonObject properties{
        {QStringLiteral("name"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                             {QStringLiteral("title"), QStringLiteral("Name")},
                                             {QStringLiteral("minLength"), 2},
                                             {QStringLiteral("maxLength"), 10}}},
        {QStringLiteral("email"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                              {QStringLiteral("format"), QStringLiteral("email")}}},
        {QStringLiteral("born"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                             {QStringLiteral("format"), QStringLiteral("date")}}},
        {QStringLiteral("age"), QJsonObject{{QStringLiteral("type"), QStringLiteral("integer")},
                                            {QStringLiteral("minimum"), 18},
                                            {QStringLiteral("maximum"), 120},
                                            {QStringLiteral("default"), 30}}},
        {QStringLiteral("news"), QJsonObject{{QStringLiteral("type"), QStringLiteral("boolean")},
                                             {QStringLiteral("default"), true}}},
        {QStringLiteral("plan"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                     {QStringLiteral("oneOf"),
                      QJsonArray{QJsonObject{{QStringLiteral("const"), QStringLiteral("free")},
                                             {QStringLiteral("title"), QStringLiteral("Free")}},
                                 QJsonObject{{QStringLiteral("const"), QStringLiteral("pro")},
                                             {QStringLiteral("title"), QStringLiteral("Pro")}}}}}},
        {QStringLiteral("topics"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                     {QStringLiteral("maxItems"), 2},
                     {QStringLiteral("items"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                  {QStringLiteral("enum"),
                                   QJsonArray{QStringLiteral("qt"), QStringLiteral("mcp"),
                                              QStringLiteral("c++")}}}}}},
    };
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("properties"), properties},
                       {QStringLiteral("required"), QJsonArray{QStringLiteral("name")}}};
}

QJsonObject formRequest(const QJsonObject& schema = signUpSchema())
{
    return QJsonObject{{QStringLiteral("method"), QStringLiteral("elicitation/create")},
                       {QStringLiteral("params"),
                        QJsonObject{{QStringLiteral("message"), QStringLiteral("Sign up?")},
                                    {QStringLiteral("requestedSchema"), schema}}}};
}

QJsonObject urlRequest(const QString& url)
{
    return QJsonObject{{QStringLiteral("method"), QStringLiteral("elicitation/create")},
                       {QStringLiteral("params"),
                        QJsonObject{{QStringLiteral("mode"), QStringLiteral("url")},
                                    {QStringLiteral("message"), QStringLiteral("Log in first.")},
                                    {QStringLiteral("url"), url},
                                    {QStringLiteral("elicitationId"), QStringLiteral("e-1")}}}};
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestMcpElicitation : public QObject
{
    Q_OBJECT

private slots:
    void capabilityIsDeclaredOnlyWithAReceiver_data();
    void capabilityIsDeclaredOnlyWithAReceiver();
    void acceptedFormTakesTheDefaultsOfUntouchedFields_data();
    void acceptedFormTakesTheDefaultsOfUntouchedFields();
    void urlModeIsAcceptedWithoutContent_data();
    void urlModeIsAcceptedWithoutContent();
    void declineAndCancelAreSentAsSuch_data();
    void declineAndCancelAreSentAsSuch();
    void requestsOutsideTheSupportedFormAreInvalidParams_data();
    void requestsOutsideTheSupportedFormAreInvalidParams();
    void validateNamesTheFirstFault_data();
    void validateNamesTheFirstFault();
    void contentThatDoesNotFitIsNotSent();
    void optionsComeFromTitledItemsAndPlainEnums();
    void requestIsCancelledWhenTheClientGoesAway();
    void requestWithdrawnByTheServerIsDeletedUnanswered();
};

void TestMcpElicitation::capabilityIsDeclaredOnlyWithAReceiver_data()
{
    QTest::addColumn<McpTestScript::Era>("era");
    QTest::addColumn<bool>("connected");
    QTest::newRow("handshake, connected") << McpTestScript::Era::Handshake << true;
    QTest::newRow("handshake, not connected") << McpTestScript::Era::Handshake << false;
    QTest::newRow("stateless, connected") << McpTestScript::Era::Stateless << true;
    QTest::newRow("stateless, not connected") << McpTestScript::Era::Stateless << false;
}

void TestMcpElicitation::capabilityIsDeclaredOnlyWithAReceiver()
{
    QFETCH(McpTestScript::Era, era);
    QFETCH(bool, connected);
    McpTestConnection connection(
        McpTestConnection::Transport::Stdio,
        McpTestConnection::askingScript(McpTestConnection::Transport::Stdio, era));
    McpClient client(connection.config());
    if (connected)
        connect(&client, &McpClient::elicitationRequested, this,
                [](McpElicitation* request) { request->decline(); });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    const QJsonObject declared = connection.declaredCapabilities();
    if (!connected) {
        QVERIFY(!declared.contains(QLatin1String("elicitation")));
        QCOMPARE(McpTestConnection::ask(&client, formRequest()), QStringLiteral("-32601"));
        return;
    }
    QCOMPARE(declared.value(QLatin1String("elicitation")).toObject(),
             (QJsonObject{{QStringLiteral("form"), QJsonObject()},
                          {QStringLiteral("url"), QJsonObject()}}));
    QCOMPARE(McpTestConnection::ask(&client, formRequest()),
             QStringLiteral("{\"action\":\"decline\"}"));
}

void TestMcpElicitation::acceptedFormTakesTheDefaultsOfUntouchedFields_data()
{
    McpTestConnection::addRows();
}

void TestMcpElicitation::acceptedFormTakesTheDefaultsOfUntouchedFields()
{
    QFETCH(McpTestConnection::Transport, transport);
    QFETCH(McpTestScript::Era, era);
    McpTestConnection connection(transport, McpTestConnection::askingScript(transport, era));
    McpServerConfig config = connection.config();
    config.headers.insert(QStringLiteral("X-Token"), QStringLiteral("form-secret-1"));
    config.environment.insert(QStringLiteral("FORM_TOKEN"), QStringLiteral("form-secret-1"));
    McpClient client(config);
    QString message;
    QJsonObject schema;
    connect(&client, &McpClient::elicitationRequested, this, [&](McpElicitation* request) {
        message = request->message();
        schema = request->requestedSchema();
        QCOMPARE(request->mode(), QStringLiteral("form"));
        request->accept(
            {{QStringLiteral("name"), QStringLiteral("Ada")}, {QStringLiteral("age"), 41}});
    });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QJsonObject request = formRequest();
    QJsonObject params = request.value(QLatin1String("params")).toObject();
    params.insert(QStringLiteral("message"), QStringLiteral("Sign up? key form-secret-1"));
    request.insert(QStringLiteral("params"), params);
    QCOMPARE(
        McpTestConnection::ask(&client, request),
        QStringLiteral(
            "{\"action\":\"accept\",\"content\":{\"age\":41,\"name\":\"Ada\",\"news\":true}}"));
    QCOMPARE(message, QStringLiteral("Sign up? key ***"));
    QCOMPARE(schema, signUpSchema());
}

void TestMcpElicitation::urlModeIsAcceptedWithoutContent_data()
{
    McpTestConnection::addRows();
}

void TestMcpElicitation::urlModeIsAcceptedWithoutContent()
{
    QFETCH(McpTestConnection::Transport, transport);
    QFETCH(McpTestScript::Era, era);
    McpTestConnection connection(transport, McpTestConnection::askingScript(transport, era));
    McpClient client(connection.config());
    QUrl url;
    QString id;
    connect(&client, &McpClient::elicitationRequested, this, [&](McpElicitation* request) {
        QCOMPARE(request->mode(), QStringLiteral("url"));
        QVERIFY(request->requestedSchema().isEmpty());
        url = request->url();
        id = request->elicitationId();
        request->accept({{QStringLiteral("ignored"), true}});
    });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QCOMPARE(McpTestConnection::ask(
                 &client, urlRequest(QStringLiteral("https://auth.example.invalid/start?x=1"))),
             QStringLiteral("{\"action\":\"accept\"}"));
    QCOMPARE(url, QUrl(QStringLiteral("https://auth.example.invalid/start?x=1")));
    QCOMPARE(id, QStringLiteral("e-1"));
}

void TestMcpElicitation::declineAndCancelAreSentAsSuch_data()
{
    QTest::addColumn<bool>("decline");
    QTest::addColumn<QString>("answer");
    QTest::newRow("decline") << true << QStringLiteral("{\"action\":\"decline\"}");
    QTest::newRow("cancel") << false << QStringLiteral("{\"action\":\"cancel\"}");
}

void TestMcpElicitation::declineAndCancelAreSentAsSuch()
{
    QFETCH(bool, decline);
    QFETCH(QString, answer);
    McpTestConnection connection(McpTestConnection::Transport::Http,
                                 McpTestConnection::askingScript(McpTestConnection::Transport::Http,
                                                                 McpTestScript::Era::Handshake));
    McpClient client(connection.config());
    QPointer<McpElicitation> held;
    connect(&client, &McpClient::elicitationRequested, this,
            [&](McpElicitation* request) { held = request; });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    ToolInvocation* call = client.callTool(QStringLiteral("ask"), formRequest());
    QTRY_VERIFY_WITH_TIMEOUT(held, 10000);
    // The host answers later, from the event loop, as a dialog does.
    QSignalSpy answered(held.data(), &McpElicitation::answered);
    if (decline)
        held->decline();
    else
        held->cancel();
    held->accept({{QStringLiteral("name"), QStringLiteral("Ada")}}); // too late: ignored
    QCOMPARE(answered.count(), 1);
    QCOMPARE(resultOf(call).content, answer);
    QTRY_VERIFY(!held);
}

void TestMcpElicitation::requestsOutsideTheSupportedFormAreInvalidParams_data()
{
    QTest::addColumn<QJsonObject>("request");
    const QJsonObject nested{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("address"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}}}}};
    QTest::newRow("nested object") << formRequest(nested);
    QTest::newRow("not an object")
        << formRequest(QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}});
    QTest::newRow("file url") << urlRequest(QStringLiteral("file:///etc/passwd"));
    QTest::newRow("no url") << urlRequest(QString());
    QJsonObject oddMode = formRequest();
    QJsonObject params = oddMode.value(QLatin1String("params")).toObject();
    params.insert(QStringLiteral("mode"), QStringLiteral("telepathy"));
    oddMode.insert(QStringLiteral("params"), params);
    QTest::newRow("unknown mode") << oddMode;
}

void TestMcpElicitation::requestsOutsideTheSupportedFormAreInvalidParams()
{
    QFETCH(QJsonObject, request);
    McpTestConnection connection(
        McpTestConnection::Transport::Stdio,
        McpTestConnection::askingScript(McpTestConnection::Transport::Stdio,
                                        McpTestScript::Era::Handshake));
    McpClient client(connection.config());
    int asked = 0;
    connect(&client, &McpClient::elicitationRequested, this, [&](McpElicitation* elicitation) {
        ++asked;
        elicitation->cancel();
    });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QCOMPARE(McpTestConnection::ask(&client, request), QStringLiteral("-32602"));
    QCOMPARE(asked, 0);
}

void TestMcpElicitation::validateNamesTheFirstFault_data()
{
    QTest::addColumn<QJsonObject>("content");
    QTest::addColumn<QString>("fault");
    const auto with = [](const QString& key, const QJsonValue& value) {
        return QJsonObject{{QStringLiteral("name"), QStringLiteral("Ada")}, {key, value}};
    };
    QTest::newRow("fits, defaults fill the rest")
        << QJsonObject{{QStringLiteral("name"), QStringLiteral("Ada")}} << QString();
    QTest::newRow("required missing")
        << QJsonObject{{QStringLiteral("age"), 40}} << QStringLiteral("'Name' is required.");
    QTest::newRow("too short") << QJsonObject{{QStringLiteral("name"), QStringLiteral("A")}}
                               << QStringLiteral("'Name' needs at least 2 characters.");
    QTest::newRow("too long") << QJsonObject{{QStringLiteral("name"),
                                              QStringLiteral("Adalovelace")}}
                              << QStringLiteral("'Name' takes at most 10 characters.");
    QTest::newRow("bad email") << with(QStringLiteral("email"), QStringLiteral("ada@home"))
                               << QStringLiteral("'email' is not a valid email.");
    QTest::newRow("good email") << with(QStringLiteral("email"), QStringLiteral("ada@x.org"))
                                << QString();
    QTest::newRow("bad date") << with(QStringLiteral("born"), QStringLiteral("1815-13-10"))
                              << QStringLiteral("'born' is not a valid date.");
    QTest::newRow("below minimum")
        << with(QStringLiteral("age"), 17) << QStringLiteral("'age' must be at least 18.");
    QTest::newRow("above maximum")
        << with(QStringLiteral("age"), 121) << QStringLiteral("'age' must be at most 120.");
    QTest::newRow("not whole") << with(QStringLiteral("age"), 30.5)
                               << QStringLiteral("'age' must be a whole number.");
    QTest::newRow("text for a number") << with(QStringLiteral("age"), QStringLiteral("30"))
                                       << QStringLiteral("'age' must be a number.");
    QTest::newRow("not a boolean")
        << with(QStringLiteral("news"), 1) << QStringLiteral("'news' must be yes or no.");
    QTest::newRow("not an option") << with(QStringLiteral("plan"), QStringLiteral("gold"))
                                   << QStringLiteral("'plan' must be one of the options.");
    QTest::newRow("an option") << with(QStringLiteral("plan"), QStringLiteral("pro")) << QString();
    QTest::newRow("multi-select, too many")
        << with(QStringLiteral("topics"),
                QJsonArray{QStringLiteral("qt"), QStringLiteral("mcp"), QStringLiteral("c++")})
        << QStringLiteral("'topics' takes at most 2 choices.");
    QTest::newRow("multi-select, unknown")
        << with(QStringLiteral("topics"), QJsonArray{QStringLiteral("rust")})
        << QStringLiteral("'topics' must be one of the options.");
    QTest::newRow("not asked for")
        << with(QStringLiteral("shoe"), 42) << QStringLiteral("'shoe' is not asked for.");
}

void TestMcpElicitation::validateNamesTheFirstFault()
{
    QFETCH(QJsonObject, content);
    QFETCH(QString, fault);
    McpTestConnection connection(McpTestConnection::Transport::Http,
                                 McpTestConnection::askingScript(McpTestConnection::Transport::Http,
                                                                 McpTestScript::Era::Handshake));
    McpClient client(connection.config());
    QString found = QStringLiteral("(not asked)");
    connect(&client, &McpClient::elicitationRequested, this, [&](McpElicitation* request) {
        found = request->validate(content);
        request->cancel();
    });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QCOMPARE(McpTestConnection::ask(&client, formRequest()),
             QStringLiteral("{\"action\":\"cancel\"}"));
    QCOMPARE(found, fault);
}

void TestMcpElicitation::contentThatDoesNotFitIsNotSent()
{
    McpTestConnection connection(
        McpTestConnection::Transport::Stdio,
        McpTestConnection::askingScript(McpTestConnection::Transport::Stdio,
                                        McpTestScript::Era::Stateless));
    McpClient client(connection.config());
    QPointer<McpElicitation> held;
    connect(&client, &McpClient::elicitationRequested, this,
            [&](McpElicitation* request) { held = request; });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    ToolInvocation* call = client.callTool(QStringLiteral("ask"), formRequest());
    QTRY_VERIFY_WITH_TIMEOUT(held, 10000);
    held->accept({{QStringLiteral("age"), 12}});
    QVERIFY(!held->isAnswered());
    held->accept({{QStringLiteral("name"), QStringLiteral("Bo")},
                  {QStringLiteral("topics"), QJsonArray{QStringLiteral("qt")}}});
    QCOMPARE(resultOf(call).content,
             QStringLiteral("{\"action\":\"accept\",\"content\":{\"age\":30,\"name\":\"Bo\","
                            "\"news\":true,\"topics\":[\"qt\"]}}"));
}

void TestMcpElicitation::optionsComeFromTitledItemsAndPlainEnums()
{
    const QJsonObject properties = signUpSchema().value(QLatin1String("properties")).toObject();
    const QVector<McpElicitation::Option> plan =
        McpElicitation::options(properties.value(QLatin1String("plan")).toObject());
    QCOMPARE(plan,
             (QVector<McpElicitation::Option>{{QStringLiteral("free"), QStringLiteral("Free")},
                                              {QStringLiteral("pro"), QStringLiteral("Pro")}}));
    const QJsonObject topics = properties.value(QLatin1String("topics")).toObject();
    QVERIFY(McpElicitation::isMultiSelect(topics));
    QCOMPARE(McpElicitation::options(topics).size(), 3);
    QCOMPARE(McpElicitation::options(topics).at(2),
             McpElicitation::Option(QStringLiteral("c++"), QStringLiteral("c++")));
    const QJsonObject named{
        {QStringLiteral("type"), QStringLiteral("string")},
        {QStringLiteral("enum"), QJsonArray{QStringLiteral("s"), QStringLiteral("l")}},
        {QStringLiteral("enumNames"),
         QJsonArray{QStringLiteral("Small"), QStringLiteral("Large")}}};
    QCOMPARE(McpElicitation::options(named).at(1),
             McpElicitation::Option(QStringLiteral("l"), QStringLiteral("Large")));
    QVERIFY(McpElicitation::options(properties.value(QLatin1String("name")).toObject()).isEmpty());
}

void TestMcpElicitation::requestIsCancelledWhenTheClientGoesAway()
{
    McpTestConnection connection(
        McpTestConnection::Transport::Stdio,
        McpTestConnection::askingScript(McpTestConnection::Transport::Stdio,
                                        McpTestScript::Era::Handshake));
    auto* client = new McpClient(connection.config());
    QPointer<McpElicitation> held;
    connect(client, &McpClient::elicitationRequested, this,
            [&](McpElicitation* request) { held = request; });
    QSignalSpy ready(client, &McpClient::ready);
    client->connectToServer();
    QVERIFY(ready.wait(10000));
    QPointer<ToolInvocation> call = client->callTool(QStringLiteral("ask"), formRequest());
    QTRY_VERIFY_WITH_TIMEOUT(held, 10000);
    QSignalSpy answered(held.data(), &McpElicitation::answered);
    delete client;
    QVERIFY(!held);
    QCOMPARE(answered.count(), 1);
    QCOMPARE(answered.first().first().toString(), QStringLiteral("cancel"));
    delete call;
}

void TestMcpElicitation::requestWithdrawnByTheServerIsDeletedUnanswered()
{
    McpTestConnection connection(
        McpTestConnection::Transport::Stdio,
        McpTestConnection::askingScript(McpTestConnection::Transport::Stdio,
                                        McpTestScript::Era::Handshake));
    McpClient client(connection.config());
    QPointer<McpElicitation> held;
    int asked = 0;
    connect(&client, &McpClient::elicitationRequested, this, [&](McpElicitation* request) {
        held = request;
        ++asked;
    });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QJsonObject request = formRequest();
    request.insert(QStringLiteral("withdraw"), true);
    QCOMPARE(McpTestConnection::ask(&client, request), QStringLiteral("withdrawn"));
    QCOMPARE(asked, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!held, 10000);
    QCOMPARE(resultOf(client.callTool(QStringLiteral("echo"),
                                      {{QStringLiteral("text"), QStringLiteral("after")}}))
                 .content,
             QStringLiteral("after"));
    // The server's request got no answer at all.
    for (const QJsonObject& received : connection.received())
        QVERIFY2(!received.contains(QLatin1String("result")), qPrintable(compact(received)));
}

QTEST_GUILESS_MAIN(TestMcpElicitation)
#include "tst_mcpelicitation.moc"
