/*
 * Tests sampling, where the server asks the client to have its own model write a message. A
 * scripted server offers an "ask" tool that sends samplingRequest() back to the client; the client
 * emits samplingRequested, a slot approves or denies, and on approval the ScriptedChatModel
 * supplies the queued reply. The answer returns to the server and comes out as the text of the
 * tool result, either as compact JSON or as a bare error code. The model and the slot have to be
 * in place before the server asks, and the model before connecting if the capability is to be
 * declared.
 */
#include <QtAgent/McpClient.h>

#include "McpTestConnection.h"
#include "ScriptedChatModel.h"
#include "ToolResults.h"

#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// Builds the request that the "ask" tool passes on: a user text, an assistant text and a user
// image, plus a system prompt and a limit of 64 tokens. Later checks count on these values, such
// as three messages with the image last.
QJsonObject samplingRequest()
{
    const auto text = [](const QString& role, const QString& content) {
        return QJsonObject{{QStringLiteral("role"), role},
                           {QStringLiteral("content"),
                            QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                        {QStringLiteral("text"), content}}}};
    };
    const QJsonObject image{
        {QStringLiteral("role"), QStringLiteral("user")},
        {QStringLiteral("content"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("image")},
                     {QStringLiteral("data"), QStringLiteral("iVBORw0=")},
                     {QStringLiteral("mimeType"), QStringLiteral("image/png")}}}};
    return QJsonObject{
        {QStringLiteral("method"), QStringLiteral("sampling/createMessage")},
        {QStringLiteral("params"),
         QJsonObject{
             {QStringLiteral("messages"),
              QJsonArray{text(QStringLiteral("user"), QStringLiteral("What is 6*7?")),
                         text(QStringLiteral("assistant"), QStringLiteral("Let me see.")), image}},
             {QStringLiteral("systemPrompt"), QStringLiteral("Answer in words.")},
             {QStringLiteral("maxTokens"), 64}}}};
}

} // namespace

class TestMcpSampling : public QObject
{
    Q_OBJECT

private slots:
    void capabilityIsDeclaredOnlyWithAModel_data();
    void capabilityIsDeclaredOnlyWithAModel();
    void approvedRequestIsAnsweredByTheModel_data();
    void approvedRequestIsAnsweredByTheModel();
    void refusedRequestsGetAnError_data();
    void refusedRequestsGetAnError();
    void modelIsNotAskedBeforeApproval();
    void unansweredRequestIsDeniedWhenTheClientGoesAway();
};

void TestMcpSampling::capabilityIsDeclaredOnlyWithAModel_data()
{
    QTest::addColumn<McpTestScript::Era>("era");
    QTest::addColumn<bool>("withModel");
    QTest::newRow("handshake, model") << McpTestScript::Era::Handshake << true;
    QTest::newRow("handshake, none") << McpTestScript::Era::Handshake << false;
    QTest::newRow("stateless, model") << McpTestScript::Era::Stateless << true;
    QTest::newRow("stateless, none") << McpTestScript::Era::Stateless << false;
}

void TestMcpSampling::capabilityIsDeclaredOnlyWithAModel()
{
    QFETCH(McpTestScript::Era, era);
    QFETCH(bool, withModel);
    McpTestConnection connection(
        McpTestConnection::Transport::Stdio,
        McpTestConnection::askingScript(McpTestConnection::Transport::Stdio, era));
    McpClient client(connection.config());
    ScriptedChatModel model;
    // Queued in the rows without a model as well, where nothing takes it.
    model.enqueue(ScriptedChatModel::text(QStringLiteral("forty-two")));
    if (withModel)
        client.setSamplingModel(&model);
    QCOMPARE(client.samplingModel(), withModel ? &model : nullptr);
    // Approves in every row, so in the rows without a model the refusal comes from the missing
    // model and not from a missing approval.
    connect(&client, &McpClient::samplingRequested, this,
            [](McpSamplingRequest* request) { request->approve(); });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    // With a model the capability is an empty object. Without one the key is absent, and
    // QJsonObject::value() then returns Undefined, which differs from null.
    QCOMPARE(connection.declaredCapabilities().value(QLatin1String("sampling")),
             withModel ? QJsonValue(QJsonObject()) : QJsonValue(QJsonValue::Undefined));
    const QString answer = McpTestConnection::ask(&client, samplingRequest());
    // QJsonObject keeps its keys sorted, so the compact text has a fixed order and can be compared
    // whole. The profile was left alone here, so the model is named "mock".
    QCOMPARE(answer, withModel ? QStringLiteral("{\"content\":{\"text\":\"forty-two\",\"type\":"
                                                "\"text\"},\"model\":\"mock\",\"role\":"
                                                "\"assistant\",\"stopReason\":\"endTurn\"}")
                               : QStringLiteral("-32601"));
}

void TestMcpSampling::approvedRequestIsAnsweredByTheModel_data()
{
    McpTestConnection::addRows();
}

void TestMcpSampling::approvedRequestIsAnsweredByTheModel()
{
    QFETCH(McpTestConnection::Transport, transport);
    QFETCH(McpTestScript::Era, era);
    McpTestConnection connection(transport, McpTestConnection::askingScript(transport, era));
    McpClient client(connection.config());
    ScriptedChatModel model;
    ModelConfig profile;
    profile.model = QStringLiteral("model-7");
    profile.maxTokens = 1000;
    model.setConfig(profile);
    // The raw response carries finish_reason "length", which has to reach the server as stopReason
    // "maxTokens". The text call used in other tests leads to "endTurn" instead.
    model.enqueue(ScriptedChatModel::response(
        QJsonObject{
            {QStringLiteral("choices"),
             QJsonArray{QJsonObject{{QStringLiteral("finish_reason"), QStringLiteral("length")}}}}},
        QStringLiteral("forty")));
    int maxTokensAsked = 0;
    // Reads the limit at the moment of the call, because it is lowered for this one answer only.
    // Read afterwards it would show 1000 again.
    connect(&model, &ScriptedChatModel::chatCalled, this,
            [&] { maxTokensAsked = model.config().maxTokens; });
    client.setSamplingModel(&model);
    QVector<ChatMessage> seen;
    QString system;
    int maxTokens = 0;
    // Copies what the approver can see before approving, since the request object is deleted some
    // time after it is answered.
    connect(&client, &McpClient::samplingRequested, this, [&](McpSamplingRequest* request) {
        seen = request->messages();
        system = request->systemPrompt();
        maxTokens = request->maxTokens();
        request->approve();
    });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    // The model name now comes from the profile set above, not from the request.
    QCOMPARE(McpTestConnection::ask(&client, samplingRequest()),
             QStringLiteral("{\"content\":{\"text\":\"forty\",\"type\":\"text\"},\"model\":"
                            "\"model-7\",\"role\":\"assistant\",\"stopReason\":\"maxTokens\"}"));
    QCOMPARE(system, QStringLiteral("Answer in words."));
    QCOMPARE(maxTokens, 64);
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.at(1).role, QStringLiteral("assistant"));
    // An image is shown to the approver as a text placeholder with its MIME type.
    QCOMPARE(seen.at(2).content, QStringLiteral("[image/png]"));
    // The model got the system prompt first, and the server's bound for this answer only.
    QCOMPARE(model.callCount(), 1);
    const QVector<ChatMessage> sent = model.calls().first().messages;
    // Four messages: the system prompt put in front of the three from the server.
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent.first().role, QStringLiteral("system"));
    QCOMPARE(sent.first().content, QStringLiteral("Answer in words."));
    QCOMPARE(sent.at(1).content, QStringLiteral("What is 6*7?"));
    QCOMPARE(maxTokensAsked, 64);
    QCOMPARE(model.config().maxTokens, 1000);
}

void TestMcpSampling::refusedRequestsGetAnError_data()
{
    // Denying and having nobody to ask both give -1. A request that was approved but that the
    // model could not answer gives -32603, the JSON-RPC code for an internal error.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("answer");
    QTest::newRow("denied") << QStringLiteral("deny") << QStringLiteral("-1");
    QTest::newRow("nobody to approve") << QStringLiteral("unseen") << QStringLiteral("-1");
    QTest::newRow("model fails") << QStringLiteral("fail") << QStringLiteral("-32603");
    QTest::newRow("model gone") << QStringLiteral("gone") << QStringLiteral("-32603");
}

void TestMcpSampling::refusedRequestsGetAnError()
{
    QFETCH(QString, how);
    QFETCH(QString, answer);
    McpTestConnection connection(McpTestConnection::Transport::Http,
                                 McpTestConnection::askingScript(McpTestConnection::Transport::Http,
                                                                 McpTestScript::Era::Handshake));
    McpClient client(connection.config());
    // Made on the heap so that the "gone" row can delete it in the middle of a request. In the
    // other rows its parent, the test object, deletes it.
    auto* model = new ScriptedChatModel(this);
    model->enqueue(ScriptedChatModel::failure(QStringLiteral("no quota")));
    client.setSamplingModel(model);
    // In the "unseen" row no slot is connected, so the client has to refuse by itself instead of
    // leaving the server waiting.
    if (how != QLatin1String("unseen")) {
        connect(&client, &McpClient::samplingRequested, this, [&](McpSamplingRequest* request) {
            if (how == QLatin1String("deny")) {
                request->deny();
                return;
            }
            // The model goes away between the request and the approval, so the client has to
            // notice at approve() that it has nothing left to call.
            if (how == QLatin1String("gone"))
                delete model;
            request->approve();
        });
    }
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QCOMPARE(McpTestConnection::ask(&client, samplingRequest()), answer);
    // In the "gone" row the pointer dangles and must not be used. Of the others only "fail"
    // reaches the model, once; "denied" and "nobody to approve" must not call it at all.
    if (how != QLatin1String("gone"))
        QCOMPARE(model->callCount(), how == QLatin1String("fail") ? 1 : 0);
}

void TestMcpSampling::modelIsNotAskedBeforeApproval()
{
    McpTestConnection connection(
        McpTestConnection::Transport::Stdio,
        McpTestConnection::askingScript(McpTestConnection::Transport::Stdio,
                                        McpTestScript::Era::Stateless));
    McpClient client(connection.config());
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::text(QStringLiteral("forty-two")));
    client.setSamplingModel(&model);
    // A QPointer turns null when the request is deleted, which the last check relies on.
    QPointer<McpSamplingRequest> held;
    connect(&client, &McpClient::samplingRequested, this,
            [&](McpSamplingRequest* request) { held = request; });
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    // Calls the tool directly and does not wait for its result, since the call cannot finish until
    // the held request is answered.
    ToolInvocation* call = client.callTool(QStringLiteral("ask"), samplingRequest());
    QTRY_VERIFY_WITH_TIMEOUT(held, 10000);
    // The server's request has arrived, but the model must stay untouched until someone approves.
    QCOMPARE(model.callCount(), 0);
    QSignalSpy answered(held.data(), &McpSamplingRequest::answered);
    held->approve();
    held->deny(); // once answered, ignored
    // One signal carrying true: the deny() after the approval neither emits again nor changes the
    // answer.
    QCOMPARE(answered.count(), 1);
    QCOMPARE(answered.first().first().toBool(), true);
    QVERIFY(resultOf(call).content.contains(QLatin1String("forty-two")));
    QCOMPARE(model.callCount(), 1);
    // Polled, because the request is not expected to be gone the moment it is answered.
    QTRY_VERIFY(!held);
}

void TestMcpSampling::unansweredRequestIsDeniedWhenTheClientGoesAway()
{
    McpTestConnection connection(
        McpTestConnection::Transport::Stdio,
        McpTestConnection::askingScript(McpTestConnection::Transport::Stdio,
                                        McpTestScript::Era::Handshake));
    // Made on the heap so that the test can delete it while a request is open.
    auto* client = new McpClient(connection.config());
    ScriptedChatModel model;
    client->setSamplingModel(&model);
    QPointer<McpSamplingRequest> held;
    connect(client, &McpClient::samplingRequested, this,
            [&](McpSamplingRequest* request) { held = request; });
    QSignalSpy ready(client, &McpClient::ready);
    client->connectToServer();
    QVERIFY(ready.wait(10000));
    // A QPointer, since the invocation may or may not survive the client. If it is already gone,
    // the delete at the end acts on null and does nothing.
    QPointer<ToolInvocation> call = client->callTool(QStringLiteral("ask"), samplingRequest());
    QTRY_VERIFY_WITH_TIMEOUT(held, 10000);
    QSignalSpy answered(held.data(), &McpSamplingRequest::answered);
    delete client;
    // Checked without waiting: the client's destructor itself must delete the open request.
    QVERIFY(!held);
    // The spy outlives the object it watched, so it still holds the answer given on the way out:
    // one signal, with false for denied.
    QCOMPARE(answered.count(), 1);
    QCOMPARE(answered.first().first().toBool(), false);
    QCOMPARE(model.callCount(), 0);
    delete call;
}

QTEST_GUILESS_MAIN(TestMcpSampling)
#include "tst_mcpsampling.moc"
