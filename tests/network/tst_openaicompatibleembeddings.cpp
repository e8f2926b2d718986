/*
 * Runs the embeddings client against a scripted HTTP server on the loopback interface, so requests
 * pass through Qt's real network stack while the answers stay under the test's control. Helpers in
 * the unnamed namespace build vectors, JSON answers and a profile. A typical test queues answers
 * or sets a responder, calls embed(), waits on a JobWatcher, and then compares the outcome, the
 * vectors, the error text and the requests that the server recorded. Servers and models are local
 * to each test, so no state passes from one to the next.
 */
#include <QtAgent/EmbeddingJob.h>
#include <QtAgent/OpenAICompatibleEmbeddings.h>

#include "JobWatcher.h"
#include "LoopbackChatServer.h"
#include "network/EmbeddingsProtocol_p.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::JobWatcher;
using QtAgentTestSupport::LoopbackChatServer;
using QtAgentTestSupport::ScriptedAnswer;

namespace {

// Goes out as the bearer token and is quoted back by the scripted 401 answer, where neither it nor
// its first twelve characters may reach the report.
const QString Key = QStringLiteral("sk-embedding-secret-123456");

// Widening a float to double is exact, so a value written here and narrowed again by the client
// compares equal without a tolerance.
QJsonArray floats(const QVector<float>& vector)
{
    QJsonArray array;
    for (float value : vector)
        array.append(double(value));
    return array;
}

// Packs each float as four little-endian bytes before encoding. For example {1.0f} is the bytes 00
// 00 80 3F and becomes "AACAPw==".
QString base64(const QVector<float>& vector)
{
    QByteArray bytes;
    for (float value : vector) {
        // The byte order is fixed here rather than taken from the host, so the text is the same on
        // a big-endian machine.
        char little[4];
        qToLittleEndian(value, little);
        bytes.append(little, 4);
    }
    return QString::fromLatin1(bytes.toBase64());
}

// An answer with one item per vector, given in the order of indexes.
QJsonObject answer(const QVector<QVector<float>>& vectors, const QVector<int>& indexes = {},
                   bool asBase64 = false, const QJsonObject& usage = {})
{
    QJsonArray data;
    for (int i = 0; i < vectors.size(); ++i) {
        // Without indexes, item i simply says i. With {2, 0, 1} the first item says 2 and carries
        // vector 2, so sorting by index restores the original list.
        const int index = indexes.isEmpty() ? i : indexes.at(i);
        // An index outside the vectors still carries one, to see the index refused.
        const QVector<float> vector = vectors.value(index, vectors.at(i));
        data.append(
            QJsonObject{{QLatin1String("object"), QStringLiteral("embedding")},
                        {QLatin1String("index"), index},
                        {QLatin1String("embedding"),
                         asBase64 ? QJsonValue(base64(vector)) : QJsonValue(floats(vector))}});
    }
    // The envelope repeats the profile's model name and the "list" object type; the vectors are
    // read from "data".
    QJsonObject object{{QLatin1String("object"), QStringLiteral("list")},
                       {QLatin1String("data"), data},
                       {QLatin1String("model"), QStringLiteral("embed-small")}};
    // Left out when empty, so a test without usage sends an answer that has no "usage" member at
    // all.
    if (!usage.isEmpty())
        object.insert(QLatin1String("usage"), usage);
    return object;
}

// No negative zero: JSON writes it as 0, and Qt 6's comparison tells the two apart.
QVector<float> vectorFor(int i)
{
    // The parts are multiples of a quarter and so exact in binary: vectorFor(4) is {4, 0.5, -1.25}
    // and vectorFor(0) is {0, 0.5, -0.25}. The first part tells which text a vector belongs to.
    return {float(i), 0.5f, -float(i) / 4 - 0.25f};
}

// Tests change single fields of this profile before they build the model from it.
ModelConfig profileFor(const LoopbackChatServer& server)
{
    ModelConfig profile;
    profile.provider = openAiProviderId();
    // The trailing slash is deliberate input: the recorded target must still be "/v1/embeddings",
    // with no doubled slash.
    profile.baseUrl = server.baseUrl(QStringLiteral("/v1/"));
    profile.apiKey = Key;
    profile.model = QStringLiteral("embed-small");
    profile.timeoutMs = 10000;
    return profile;
}

// Gives an empty list when "input" is missing or is not an array. The responder below calls
// first() on the result, so it depends on a request with at least one text.
QStringList inputsOf(const QtAgentTestSupport::RecordedRequest& request)
{
    QStringList inputs;
    for (const QJsonValue& value : request.json().value(QLatin1String("input")).toArray())
        inputs.append(value.toString());
    return inputs;
}

} // namespace

// Qt Test runs the private slots in the order declared here and calls a slot once per row when a
// slot of the same name with _data exists.
class OpenAICompatibleEmbeddingsTest : public QObject
{
    Q_OBJECT

private slots:
    void sendsBatchesInOrderAndSumsUsage();
    void ordersEachAnswerByIndex();
    void readsBase64Answers();
    void badAnswersFailClearly_data();
    void badAnswersFailClearly();
    void dimensionsMayNotChangeBetweenAnswers();
    void serviceErrorIsOneRedactedReport();
    void retriesTransientFailures_data();
    void retriesTransientFailures();
    void timeoutLimitsInactivity();
    void queuedRequestsDoNotTimeOutWhileWaiting();
    void cancelStopsTheRequest();
    void destroyingTheModelFailsItsJobs();
    void missingProfileOrNoTexts();
};

// Five texts with a batch size of 2 must become three requests, with 2, 2 and 1 texts, whose
// vectors are joined in the order of the texts.
void OpenAICompatibleEmbeddingsTest::sendsBatchesInOrderAndSumsUsage()
{
    LoopbackChatServer server;
    QVERIFY(server.isListening());
    server.setResponder(
        [](const QtAgentTestSupport::RecordedRequest& request, ScriptedAnswer& reply) {
            // Cuts the number out of the first text of the batch, so "text4" gives 4. The vectors
            // then depend on what was asked rather than on how many requests came before.
            const int first = inputsOf(request).first().mid(4).toInt();
            QVector<QVector<float>> vectors;
            for (int i = 0; i < inputsOf(request).size(); ++i)
                vectors.append(vectorFor(first + i));
            // Each of the three answers reports 3 tokens, which is why the job's sum must be 9 and
            // not the 3 of the last answer.
            reply = ScriptedAnswer::json(answer(vectors, {}, false,
                                                QJsonObject{{QLatin1String("prompt_tokens"), 3},
                                                            {QLatin1String("total_tokens"), 3}}));
            return true;
        });
    OpenAICompatibleEmbeddings model(profileFor(server));
    // With the default of 64 the five texts would fit in one request, and batching would go
    // untested.
    QCOMPARE(model.batchSize(), 64);
    model.setBatchSize(2);
    QCOMPARE(model.modelName(), QStringLiteral("embed-small"));
    // Zero means that the size is not known yet; it becomes 3 once an answer has been read.
    QCOMPARE(model.dimensions(), 0);

    QStringList texts;
    for (int i = 0; i < 5; ++i)
        texts.append(QStringLiteral("text%1").arg(i));
    JobWatcher watcher(model.embed(texts));
    auto* job = qobject_cast<EmbeddingJob*>(watcher.job());
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Finished);
    QVector<QVector<float>> expected;
    for (int i = 0; i < 5; ++i)
        expected.append(vectorFor(i));
    QCOMPARE(job->vectors(), expected);
    QCOMPARE(job->usage().value(QLatin1String("total_tokens")).toInt(), 9);
    QCOMPARE(model.dimensions(), 3);

    const QVector<QtAgentTestSupport::RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(0).target, QByteArray("/v1/embeddings"));
    QCOMPARE(requests.at(0).header("Authorization"), "Bearer " + Key.toUtf8());
    QCOMPARE(requests.at(0).json().value(QLatin1String("model")).toString(),
             QStringLiteral("embed-small"));
    QCOMPARE(inputsOf(requests.at(0)),
             (QStringList{QStringLiteral("text0"), QStringLiteral("text1")}));
    // The last batch holds the single remaining text instead of being padded or dropped.
    QCOMPARE(inputsOf(requests.at(2)), QStringList{QStringLiteral("text4")});
    // QJsonObject returns its keys sorted. Comparing the whole list makes the test fail as soon as
    // another field is sent by default.
    QCOMPARE(requests.at(0).json().keys(),
             (QStringList{QStringLiteral("input"), QStringLiteral("model")}));
}

// The items arrive for texts 2, 0 and 1, and the job must still return them as 0, 1 and 2. A
// client that trusted the order of arrival would fail here.
void OpenAICompatibleEmbeddingsTest::ordersEachAnswerByIndex()
{
    LoopbackChatServer server;
    const QVector<QVector<float>> vectors{vectorFor(0), vectorFor(1), vectorFor(2)};
    server.enqueue(ScriptedAnswer::json(answer(vectors, {2, 0, 1})));
    OpenAICompatibleEmbeddings model(profileFor(server));
    JobWatcher watcher(
        model.embed({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Finished);
    QCOMPARE(qobject_cast<EmbeddingJob*>(watcher.job())->vectors(), vectors);
}

// Covers embeddings sent as base64 text instead of number arrays, again out of order. 1e-7f has no
// exact decimal or binary form, so equality shows that the four bytes came through unchanged.
void OpenAICompatibleEmbeddingsTest::readsBase64Answers()
{
    LoopbackChatServer server;
    const QVector<QVector<float>> vectors{{0.125f, -3.5f, 1e-7f}, {1.0f, 2.0f, 3.0f}};
    server.enqueue(ScriptedAnswer::json(answer(vectors, {1, 0}, true)));
    OpenAICompatibleEmbeddings model(profileFor(server));
    JobWatcher watcher(model.embed({QStringLiteral("a"), QStringLiteral("b")}));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Finished);
    QCOMPARE(qobject_cast<EmbeddingJob*>(watcher.job())->vectors(), vectors);
}

// Each row is a complete body sent with status 200 for a request of two texts, next to a piece of
// the error text it must cause.
void OpenAICompatibleEmbeddingsTest::badAnswersFailClearly_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    const auto json = [](const QJsonObject& object) {
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    };
    const QVector<QVector<float>> two{vectorFor(1), vectorFor(2)};
    QTest::newRow("one for two") << json(answer({vectorFor(1)}))
                                 << QStringLiteral("1 embeddings came for 2 texts");
    QTest::newRow("three for two") << json(answer({vectorFor(1), vectorFor(2), vectorFor(3)}))
                                   << QStringLiteral("3 embeddings came for 2 texts");
    QTest::newRow("sizes differ") << json(answer({vectorFor(1), {1.0f, 2.0f}}))
                                  << QStringLiteral("differ in size (3 and 2 dimensions)");
    // Both items carry index 1, so text 0 has no vector although the count of two is right.
    QTest::newRow("index twice") << json(answer(two, {1, 1}))
                                 << QStringLiteral("two items have the \"index\" 1");
    // Index 2 lies outside two vectors, so answer() falls back to the vector at position 1. The
    // item is then well formed apart from its index.
    QTest::newRow("index out of range")
        << json(answer(two, {0, 2})) << QStringLiteral("\"index\" is not one of 0 to 1");
    QTest::newRow("not a number")
        << QByteArray(R"({"data":[{"index":0,"embedding":[1,"x"]},{"index":1,"embedding":[1,2]}]})")
        << QStringLiteral("something other than a number");
    // 1e300 is a valid JSON number and a finite double, but it is beyond the largest float, about
    // 3.4e38, so narrowing it cannot give a finite value.
    QTest::newRow("beyond float")
        << QByteArray(
               R"({"data":[{"index":0,"embedding":[1,1e300]},{"index":1,"embedding":[1,2]}]})")
        << QStringLiteral("not finite");
    // JSON has no way to write NaN as a number, so this case can arrive only through the base64
    // form.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("base64 nan")
        << json(QJsonObject{
               {QLatin1String("data"),
                QJsonArray{QJsonObject{{QLatin1String("index"), 0},
                                       {QLatin1String("embedding"), base64({1.0f, nan})}},
                           QJsonObject{{QLatin1String("index"), 1},
                                       {QLatin1String("embedding"), base64({1.0f, 2.0f})}}}}})
        << QStringLiteral("not finite");
    // "AACAPwA=" decodes to five bytes, which is one float and one byte over. The second item
    // holds exactly four bytes.
    QTest::newRow("base64 cut")
        << QByteArray(
               R"({"data":[{"index":0,"embedding":"AACAPwA="},{"index":1,"embedding":"AACAPw=="}]})")
        << QStringLiteral("not a whole number of 32-bit floats");
    QTest::newRow("no data") << QByteArray(R"({"object":"list"})")
                             << QStringLiteral("no \"data\" array");
    QTest::newRow("not json") << QByteArray("<html>proxy page</html>")
                              << QStringLiteral("not a JSON object");
    // An error object can come with status 200; its message must show up instead of a complaint
    // about the missing "data".
    QTest::newRow("error in a 200")
        << QByteArray(R"({"error":{"message":"model overloaded","type":"server_error"}})")
        << QStringLiteral("model overloaded");
}

// Whatever is wrong with the body, the report has one prefix, the particular reason and the full
// request address.
void OpenAICompatibleEmbeddingsTest::badAnswersFailClearly()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(200, "OK", body));
    OpenAICompatibleEmbeddings model(profileFor(server));
    JobWatcher watcher(model.embed({QStringLiteral("a"), QStringLiteral("b")}));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
    QVERIFY2(watcher.errorString().startsWith(QStringLiteral("Invalid embeddings answer: ")),
             qPrintable(watcher.errorString()));
    QVERIFY2(watcher.errorString().contains(error), qPrintable(watcher.errorString()));
    QVERIFY(watcher.errorString().contains(server.baseUrl(QStringLiteral("/v1/embeddings"))));
    // A refused answer leaves no partial vectors in the job, and the next check shows that it does
    // not teach the model a size either.
    QVERIFY(qobject_cast<EmbeddingJob*>(watcher.job())->vectors().isEmpty());
    QCOMPARE(model.dimensions(), 0);
}

// With one text per batch the first job uses two answers, of 3 and then 2 dimensions, and fails on
// the second. The third queued answer is left for the later job.
void OpenAICompatibleEmbeddingsTest::dimensionsMayNotChangeBetweenAnswers()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(answer({vectorFor(1)})));
    server.enqueue(ScriptedAnswer::json(answer({{1.0f, 2.0f}})));
    server.enqueue(ScriptedAnswer::json(answer({{1.0f, 2.0f}})));
    OpenAICompatibleEmbeddings model(profileFor(server));
    model.setBatchSize(1);
    JobWatcher watcher(model.embed({QStringLiteral("a"), QStringLiteral("b")}));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
    QVERIFY2(watcher.errorString().contains(QStringLiteral("2 dimensions where 3 were expected")),
             qPrintable(watcher.errorString()));
    // The size learned from the first, valid answer stays although the job as a whole failed.
    QCOMPARE(model.dimensions(), 3);

    // A later job is held to the size learned too; a new model name starts over.
    JobWatcher later(model.embed({QStringLiteral("c")}));
    QVERIFY(later.waitForEnded());
    QCOMPARE(later.outcome(), JobWatcher::Outcome::Failed);
    ModelConfig other = model.config();
    other.model = QStringLiteral("embed-large");
    // The changed model name is what clears the learned size, so vectors of 2 dimensions are
    // accepted afterwards.
    model.setConfig(other);
    QCOMPARE(model.dimensions(), 0);
    server.enqueue(ScriptedAnswer::json(answer({{1.0f, 2.0f}})));
    JobWatcher fresh(model.embed({QStringLiteral("d")}));
    QVERIFY(fresh.waitForEnded());
    QCOMPARE(fresh.outcome(), JobWatcher::Outcome::Finished);
    QCOMPARE(model.dimensions(), 2);
}

// The service quotes the key in its own message. The report keeps the status, the message and the
// code, with the key replaced by ***.
void OpenAICompatibleEmbeddingsTest::serviceErrorIsOneRedactedReport()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(
        401, "Unauthorized",
        QStringLiteral(
            R"({"error":{"message":"Incorrect API key provided: %1","type":"invalid_request_error","code":"invalid_api_key"}})")
            .arg(Key)
            .toUtf8()));
    OpenAICompatibleEmbeddings model(profileFor(server));
    JobWatcher watcher(model.embed({QStringLiteral("a")}));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
    const QString report = watcher.errorString();
    QVERIFY2(report.contains(QStringLiteral("HTTP status: 401")), qPrintable(report));
    QVERIFY(report.contains(QStringLiteral("Incorrect API key provided: ***")));
    QVERIFY(report.contains(QStringLiteral("code=invalid_api_key")));
    QVERIFY(!report.contains(Key));
    // Looks for the first twelve characters, "sk-embedding", so a key that was masked only at its
    // end would fail too.
    QVERIFY(!report.contains(Key.left(12)));
    // A 401 is final: the request is not sent again.
    QCOMPARE(server.requests().size(), 1);
}

// The column "requests" is the total the server sees, so one failure followed by one repeat counts
// as 2.
void OpenAICompatibleEmbeddingsTest::retriesTransientFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("maxRetries");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("requests");
    QTest::newRow("503 retried") << 503 << 2 << true << 2;
    QTest::newRow("429 retried") << 429 << 1 << true << 2;
    QTest::newRow("no retries") << 503 << 0 << false << 1;
    QTest::newRow("400 not retried") << 400 << 3 << false << 1;
}

// The first answer is the failure and the second a good one. In rows without a retry the good
// answer stays in the queue unused.
void OpenAICompatibleEmbeddingsTest::retriesTransientFailures()
{
    QFETCH(int, status);
    QFETCH(int, maxRetries);
    QFETCH(bool, succeeds);
    QFETCH(int, requests);
    LoopbackChatServer server;
    // The service names the delay, so the test waits no backoff.
    server.enqueue(ScriptedAnswer::text(status, "Busy", R"({"error":{"message":"busy"}})")
                       .withHeader("Retry-After", "0"));
    server.enqueue(ScriptedAnswer::json(answer({vectorFor(7)})));
    ModelConfig profile = profileFor(server);
    profile.maxRetries = maxRetries;
    OpenAICompatibleEmbeddings model(profile);
    JobWatcher watcher(model.embed({QStringLiteral("a")}));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(server.requests().size(), requests);
    if (succeeds) {
        QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Finished);
        QCOMPARE(qobject_cast<EmbeddingJob*>(watcher.job())->vectors().first(), vectorFor(7));
    } else {
        QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
        QVERIFY(watcher.errorString().contains(QStringLiteral("HTTP status: %1").arg(status)));
    }
}

// The server takes the request and sends nothing back, so the job can end only through the 200 ms
// limit, which the report must name.
void OpenAICompatibleEmbeddingsTest::timeoutLimitsInactivity()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    ModelConfig profile = profileFor(server);
    profile.timeoutMs = 200;
    OpenAICompatibleEmbeddings model(profile);
    JobWatcher watcher(model.embed({QStringLiteral("a")}));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
    QVERIFY2(watcher.errorString().contains(QStringLiteral("Timeout: no data for 200 ms.")),
             qPrintable(watcher.errorString()));
}

// Qt sends at most six requests to one host at a time and queues the rest; those must not
// time out while they wait for a connection, as with the chat models.
void OpenAICompatibleEmbeddingsTest::queuedRequestsDoNotTimeOutWhileWaiting()
{
    LoopbackChatServer server;
    constexpr int Jobs = 8;
    const QByteArray body = QJsonDocument(answer({vectorFor(3)})).toJson(QJsonDocument::Compact);
    // Rounding up splits the body into five pieces: a body of 103 bytes gives pieces of 21 bytes,
    // the last one 19. Five pauses of 150 ms make 750 ms for each answer.
    const int piece = body.size() / 5 + 1;
    for (int i = 0; i < Jobs; ++i) {
        ScriptedAnswer slow;
        slow.framing = ScriptedAnswer::Framing::Chunked;
        slow.withHeader("Content-Type", "application/json");
        for (int offset = 0; offset < body.size(); offset += piece)
            slow.withPiece(body.mid(offset, piece), 150);
        server.enqueue(slow);
    }
    // The first six answers take some 750 ms, so the two queued requests wait longer than
    // the limit, while no sent request ever waits more than a quarter of it for its next piece.
    ModelConfig profile = profileFor(server);
    profile.timeoutMs = 600;
    OpenAICompatibleEmbeddings model(profile);

    // Held by pointer, so each watcher keeps its address while the vector grows.
    std::vector<std::unique_ptr<JobWatcher>> watchers;
    for (int i = 0; i < Jobs; ++i)
        watchers.push_back(std::make_unique<JobWatcher>(model.embed({QStringLiteral("a")})));
    // Waiting for the first job also runs the event loop for the others, so the waits overlap
    // instead of adding up.
    for (const auto& watcher : watchers) {
        QVERIFY(watcher->waitForEnded());
        QVERIFY2(watcher->outcome() == JobWatcher::Outcome::Finished,
                 qPrintable(watcher->errorString()));
        QCOMPARE(qobject_cast<EmbeddingJob*>(watcher->job())->vectors().first(), vectorFor(3));
    }
    QCOMPARE(server.requests().size(), Jobs);
}

// Cancelling must close the connection, seen from the server's side, and must not be reported as a
// failure as well.
void OpenAICompatibleEmbeddingsTest::cancelStopsTheRequest()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    OpenAICompatibleEmbeddings model(profileFor(server));
    JobWatcher watcher(model.embed({QStringLiteral("a")}));
    // Created after embed() but before the event loop runs again, which is early enough, as the
    // request goes out from the loop.
    QSignalSpy received(&server, &LoopbackChatServer::requestReceived);
    QVERIFY(received.wait(QtAgentTestSupport::JobWaitMs));
    watcher.job()->cancel();
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, QtAgentTestSupport::JobWaitMs);
    QtAgentTestSupport::settle();
    // The full list is compared, so a late "failed" or "finished" beside "canceled" would break
    // the test.
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
}

void OpenAICompatibleEmbeddingsTest::destroyingTheModelFailsItsJobs()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    QObject owner;
    auto* model = new OpenAICompatibleEmbeddings(profileFor(server));
    // The separate owner lets the job outlive the model, so its state can still be read after the
    // delete below.
    JobWatcher watcher(model->embed({QStringLiteral("a")}, &owner));
    QSignalSpy received(&server, &LoopbackChatServer::requestReceived);
    QVERIFY(received.wait(QtAgentTestSupport::JobWaitMs));
    delete model;
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.errorString(), QStringLiteral("Embedding model was destroyed."));

    // Destroyed before the first request went out.
    auto* early = new OpenAICompatibleEmbeddings(profileFor(server));
    JobWatcher before(early->embed({QStringLiteral("a")}, &owner));
    // No event loop turn lies between embed() and this delete, so the job has to fail although
    // nothing was ever sent for it.
    delete early;
    QVERIFY(before.waitForEnded());
    QCOMPARE(before.errorString(), QStringLiteral("Embedding model was destroyed."));
}

void OpenAICompatibleEmbeddingsTest::missingProfileOrNoTexts()
{
    // Built without a profile, so both the address and the model name are empty.
    OpenAICompatibleEmbeddings model;
    JobWatcher missing(model.embed({QStringLiteral("a")}));
    // The failure is not reported inside embed(); the caller still has time to connect to the job
    // it was handed.
    QVERIFY(!missing.job()->isFinished());
    QVERIFY(missing.waitForEnded());
    QCOMPARE(missing.errorString(), QStringLiteral("Missing baseUrl or model."));

    LoopbackChatServer server;
    model.setConfig(profileFor(server));
    // No texts is a valid request with an empty result: the job finishes, and the server sees no
    // traffic.
    JobWatcher none(model.embed({}));
    QVERIFY(none.waitForEnded());
    QCOMPARE(none.outcome(), JobWatcher::Outcome::Finished);
    QCOMPARE(server.requests().size(), 0);
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc include below is required
// because the class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(OpenAICompatibleEmbeddingsTest)
#include "tst_openaicompatibleembeddings.moc"
