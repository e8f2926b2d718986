/*
 * Runs the model listing of the OpenAI-compatible and Anthropic models against a loopback server
 * and checks the ids, the requests sent and the error texts. listModels() returns a ModelListJob
 * at once, and the result arrives later through the event loop, so a test attaches its spies first
 * and then calls waitForEnd(). The model has to stay alive while its job runs, because destroying
 * it makes the job fail. The helpers modelFor() and listModelsOf() let one table of failures serve
 * both providers.
 */
#include <QtAgent/AnthropicModel.h>
#include <QtAgent/ModelListJob.h>
#include <QtAgent/OpenAICompatibleModel.h>

#include "LoopbackChatServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// Shared by the tests so that it can be expected in the request headers and searched for in error
// texts, where it must not appear.
const QString Key = QStringLiteral("sk-list-loopback-secret-0123456789");

QJsonObject modelEntry(const QString& id)
{
    return {{QLatin1String("id"), id}, {QLatin1String("type"), QStringLiteral("model")}};
}

// A model of either provider with the profile pointing at baseUrl.
std::unique_ptr<ChatModel> modelFor(const QString& provider, const QString& baseUrl)
{
    ModelConfig profile;
    profile.provider = provider;
    profile.baseUrl = baseUrl;
    profile.model = QStringLiteral("m");
    profile.apiKey = Key;
    std::unique_ptr<ChatModel> model;
    // Any provider id other than Anthropic's gives the OpenAI-compatible class.
    if (provider == anthropicProviderId())
        model = std::make_unique<AnthropicModel>();
    else
        model = std::make_unique<OpenAICompatibleModel>();
    model->setConfig(profile);
    return model;
}

ModelListJob* listModelsOf(ChatModel* model)
{
    // listModels() is called on the concrete classes, hence the casts. The model must be one of
    // these two: for another type the second cast would give null and the call would go through
    // it.
    if (auto* anthropic = qobject_cast<AnthropicModel*>(model))
        return anthropic->listModels();
    return qobject_cast<OpenAICompatibleModel*>(model)->listModels();
}

// Waits for the job's end; true when it finished.
bool waitForEnd(ModelListJob* job)
{
    // A job that has already finished emitted its signal before this spy existed, and waiting for
    // it would run into the timeout, so the state is checked first. False means that ten seconds
    // passed without an end.
    QSignalSpy ended(job, &ModelListJob::ended);
    return job->isFinished() || ended.wait(10000);
}

} // namespace

class TestModelListJob : public QObject
{
    Q_OBJECT

private slots:
    void openAiListsTheIdsOfData();
    void anthropicFollowsPagesToTheEnd();
    void failuresAreReportedWithoutTheKey_data();
    void failuresAreReportedWithoutTheKey();
    void missingBaseUrlFailsAfterReturning();
    void destroyingTheModelFailsARunningList();
};

void TestModelListJob::openAiListsTheIdsOfData()
{
    LoopbackChatServer server;
    QVERIFY(server.isListening());
    server.enqueue(ScriptedAnswer::json(
        {{QLatin1String("object"), QStringLiteral("list")},
         {QLatin1String("data"),
          QJsonArray{modelEntry(QStringLiteral("gpt-a")), modelEntry(QStringLiteral("gpt-b"))}}}));
    // Only the base URL and the key are set; listing works without a model name.
    OpenAICompatibleModel model;
    ModelConfig profile;
    // The trailing slash must not be doubled: "/v1/" has to lead to the target "/v1/models".
    profile.baseUrl = server.baseUrl(QStringLiteral("/v1/"));
    profile.apiKey = Key;
    model.setConfig(profile);
    ModelListJob* job = model.listModels();
    // Attaching the spy after the call is early enough, because the job does not report before the
    // event loop runs.
    QSignalSpy finished(job, &ModelListJob::finished);
    QVERIFY(waitForEnd(job));
    QCOMPARE(job->errorString(), QString());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(job->models(), (QStringList{QStringLiteral("gpt-a"), QStringLiteral("gpt-b")}));
    const RecordedRequest request = server.requests().value(0);
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/v1/models"));
    QCOMPARE(request.header("authorization"), QByteArray("Bearer ") + Key.toUtf8());
}

void TestModelListJob::anthropicFollowsPagesToTheEnd()
{
    LoopbackChatServer server;
    // Plays a list of two pages. A request without after_id gets claude-1 and claude-2 with
    // has_more set, and one with after_id=claude-2 gets claude-3 as the last page.
    server.setResponder([](const RecordedRequest& request, ScriptedAnswer& answer) {
        // The recorded target is the encoded path with its query, so it is parsed as a relative
        // URL to get at the parameter.
        const QUrlQuery query(QUrl::fromEncoded(request.target).query());
        const QString after = query.queryItemValue(QStringLiteral("after_id"));
        QJsonObject page;
        if (after.isEmpty()) {
            page = {{QLatin1String("data"), QJsonArray{modelEntry(QStringLiteral("claude-1")),
                                                       modelEntry(QStringLiteral("claude-2"))}},
                    {QLatin1String("has_more"), true},
                    {QLatin1String("first_id"), QStringLiteral("claude-1")},
                    {QLatin1String("last_id"), QStringLiteral("claude-2")}};
        } else if (after == QLatin1String("claude-2")) {
            page = {{QLatin1String("data"), QJsonArray{modelEntry(QStringLiteral("claude-3"))}},
                    {QLatin1String("has_more"), false},
                    {QLatin1String("first_id"), QStringLiteral("claude-3")},
                    {QLatin1String("last_id"), QStringLiteral("claude-3")}};
        } else {
            // Any other cursor is refused, so continuing from first_id, for example, would fail
            // the job instead of passing unnoticed.
            answer = ScriptedAnswer::text(400, "Bad Request", "{}");
            return true;
        }
        answer = ScriptedAnswer::json(page);
        return true;
    });
    AnthropicModel model;
    ModelConfig profile;
    // The base URL has no version path here; the model adds "/v1" itself, as the targets checked
    // below show.
    profile.baseUrl = server.baseUrl();
    profile.apiKey = Key;
    model.setConfig(profile);
    ModelListJob* job = model.listModels();
    QVERIFY(waitForEnd(job));
    QCOMPARE(job->errorString(), QString());
    QCOMPARE(job->models(), (QStringList{QStringLiteral("claude-1"), QStringLiteral("claude-2"),
                                         QStringLiteral("claude-3")}));
    // Two pages, two requests: the job stops as soon as has_more is false.
    QCOMPARE(server.requests().size(), 2);
    // The key and version headers must be on the follow-up request too, not just on the first.
    for (const RecordedRequest& request : server.requests()) {
        QVERIFY(request.target.startsWith("/v1/models"));
        QCOMPARE(request.header("x-api-key"), Key.toUtf8());
        QCOMPARE(request.header("anthropic-version"), QByteArray("2023-06-01"));
    }
    QVERIFY(server.requests().at(1).target.contains("after_id=claude-2"));
}

void TestModelListJob::failuresAreReportedWithoutTheKey_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("says");
    // The server's message repeats the key, as a provider might, so the error text can only pass
    // if the key is taken out of it while "invalid key" remains.
    const QByteArray refused =
        QStringLiteral(
            R"({"type":"error","error":{"type":"authentication_error","message":"invalid key %1"}})")
            .arg(Key)
            .toUtf8();
    // Three rows for each of the two providers, six in all.
    for (const QString& provider : {openAiProviderId(), anthropicProviderId()}) {
        QTest::addRow("%s refused", qPrintable(provider))
            << provider << 401 << refused << QStringLiteral("invalid key");
        // Status 200 with valid JSON is still a failure when the object holds no list; an empty
        // result would hide the mistake.
        QTest::addRow("%s not a list", qPrintable(provider))
            << provider << 200 << QByteArray(R"({"object":"nothing"})")
            << QStringLiteral("not a list of models");
        // Stands for a web page returned with status 200 by something between client and service.
        QTest::addRow("%s not JSON", qPrintable(provider))
            << provider << 200 << QByteArray("<html>proxy</html>")
            << QStringLiteral("not a list of models");
    }
}

void TestModelListJob::failuresAreReportedWithoutTheKey()
{
    QFETCH(QString, provider);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, says);
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(status, status == 200 ? "OK" : "Refused", body));
    // Kept in a variable for the whole test, since the job would fail for another reason if the
    // model were destroyed early.
    const auto model = modelFor(provider, server.baseUrl());
    ModelListJob* job = listModelsOf(model.get());
    QSignalSpy failed(job, &ModelListJob::failed);
    QVERIFY(waitForEnd(job));
    QVERIFY(job->hasFailed());
    QCOMPARE(failed.count(), 1);
    // The signal and the job must tell the same text, so callers can use either.
    QCOMPARE(failed.first().value(0).toString(), job->errorString());
    // Prints the actual text on failure, which a plain QVERIFY would not show.
    QVERIFY2(job->errorString().contains(says), qPrintable(job->errorString()));
    QVERIFY(job->errorString().contains(QStringLiteral("Model list request failed.")));
    QVERIFY(!job->errorString().contains(Key));
    QVERIFY(job->models().isEmpty());
}

// Even an error known from the start is reported through the job and only after listModels() has
// returned. Otherwise the caller could not connect to failed() in time.
void TestModelListJob::missingBaseUrlFailsAfterReturning()
{
    AnthropicModel model;
    ModelListJob* job = model.listModels();
    QSignalSpy failed(job, &ModelListJob::failed);
    // Would fail if the job had ended inside the call.
    QVERIFY(!job->isFinished());
    QVERIFY(failed.wait(5000));
    QCOMPARE(job->errorString(), QStringLiteral("Missing baseUrl."));
}

void TestModelListJob::destroyingTheModelFailsARunningList()
{
    LoopbackChatServer server;
    // The job must still be waiting for its answer when the model is destroyed.
    server.enqueue(ScriptedAnswer::silent());
    auto model = modelFor(anthropicProviderId(), server.baseUrl());
    // The job is read after the model is gone, so it is given an owner that outlives the model.
    QObject owner;
    ModelListJob* job = qobject_cast<AnthropicModel*>(model.get())->listModels(&owner);
    // Waits until the request has reached the server, so that a transfer under way is interrupted
    // and not one that has yet to start.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    model.reset();
    // No event loop runs after the reset, so the job must have been failed while the model was
    // being destroyed.
    QVERIFY(job->hasFailed());
    QCOMPARE(job->errorString(), QStringLiteral("Chat model was destroyed."));
}

QTEST_GUILESS_MAIN(TestModelListJob)
#include "tst_modellistjob.moc"
