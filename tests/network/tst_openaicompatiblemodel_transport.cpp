// The transfer around an answer: cancel and destruction, inactivity limits, connections, the access
// manager and redirects.

#include <QtAgent/OpenAICompatibleModel.h>

#include "LoopbackModelTest.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;
using namespace LoopbackModelTest;

// Each test queues scripted answers in a loopback server, points a model at its baseUrl() and
// starts chat(), then compares both ends: the signals and text the reply gives, and the requests
// and connections the server has counted. The server learns of a closed connection through the
// event loop, so that count is polled for up to 5000 ms. Servers are declared before the model
// that talks to them, so a model on the stack goes first when the test ends.
class OpenAICompatibleModelTransportTest : public QObject
{
    Q_OBJECT

private slots:
    void cancelAbortsTransfer_data();
    void cancelAbortsTransfer();
    void destroyingReplyAbortsTransfer();
    void deletingTheReplyInItsResponseHandlerIsSafe_data();
    void deletingTheReplyInItsResponseHandlerIsSafe();
    void destroyingModelMidStreamIsSafe();
    void destroyingModelFailsForeignParentedReplies();
    void inactivityTimeoutFails_data();
    void inactivityTimeoutFails();
    void timeoutCountsInactivityNotTotalTime();
    void zeroTimeoutMeansNoLimit();
    void queuedCallsDoNotTimeOutWhileWaiting();
    void keptAliveConnectionIsReused();
    void sharedNetworkAccessManagerIsUsed();
    void destroyingTheSharedManagerEndsTheReply();
    void sameHostRedirectIsFollowedOnce_data();
    void sameHostRedirectIsFollowedOnce();
    void otherHostRedirectFailsWithoutTheKey_data();
    void otherHostRedirectFailsWithoutTheKey();
};

void OpenAICompatibleModelTransportTest::cancelAbortsTransfer_data()
{
    QTest::addColumn<bool>("streamed");

    QTest::newRow("plain") << false;
    QTest::newRow("streamed") << true;
}

void OpenAICompatibleModelTransportTest::cancelAbortsTransfer()
{
    QFETCH(bool, streamed);

    LoopbackChatServer server;
    // The second piece is due only after 20000 ms, far beyond the 5000 ms waits below. The stream
    // therefore stays open after "first", and a connection that closes in time was closed by the
    // cancel and not by the end of the answer.
    if (streamed) {
        ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(QStringLiteral("first"))});
        answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
        server.enqueue(answer);
    } else {
        server.enqueue(ScriptedAnswer::silent());
    }
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), streamed));

    ReplyWatch watch(model.chat(conversation(), {}));
    // The cancel has to meet a running transfer. A stream shows that by its first delta; the
    // silent answer never gives one, so there the request recorded by the server is the sign.
    if (streamed)
        QVERIFY(watch.deltaSpy.wait(5000));
    else
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    watch.reply->cancel();
    // No event loop runs between cancel() and this line, so the signal must come from within the
    // call itself.
    QCOMPARE(watch.canceled.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    // Counted after the wait for the closed connection, so that a terminal signal raised late by
    // the aborted transfer would show up here too.
    QCOMPARE(watch.terminalCount(), 0);
    // Text that arrived before the cancel stays readable in the reply.
    QCOMPARE(watch.reply->text(), streamed ? QStringLiteral("first") : QString());
}

void OpenAICompatibleModelTransportTest::destroyingReplyAbortsTransfer()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    // A bare pointer without a ReplyWatch, because the reply is deleted below. The wait for the
    // request makes sure there is an open connection for the deletion to close.
    ChatReply* reply = model.chat(conversation(), {});
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    delete reply;
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
}

void OpenAICompatibleModelTransportTest::deletingTheReplyInItsResponseHandlerIsSafe_data()
{
    QTest::addColumn<bool>("streamed");

    QTest::newRow("plain tool call") << false;
    QTest::newRow("streamed tool call") << true;
}

void OpenAICompatibleModelTransportTest::deletingTheReplyInItsResponseHandlerIsSafe()
{
    QFETCH(bool, streamed);

    LoopbackChatServer server;
    if (streamed) {
        server.enqueue(ScriptedAnswer::events(
            {callsEvent({callPiece(0, QStringLiteral("c1"), QStringLiteral("lookup"),
                                   QStringLiteral("{}"))}),
             chunkEvent({}, QStringLiteral("tool_calls"), usageOf(3, 1)), doneEvent()}));
    } else {
        server.enqueue(ScriptedAnswer::json(completionJson(
            QString(), QJsonArray{toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"),
                                               QJsonObject())})));
    }
    ModelConfig profile = profileFor(server.baseUrl());
    // The request carries a tool, and for such a request this switch decides between a streamed
    // and a plain answer. It has to match the kind of answer queued above.
    profile.streamToolCalls = streamed;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    // The QPointer turns null when the reply is gone, which makes it both the sign to wait for and
    // a pointer that can't dangle in the handler.
    QPointer<ChatReply> reply = model.chat(conversation(), oneTool());
    // Connected before the deleting handler: Qt calls slots in the order of their connection, so
    // the spy has counted the signal by the time the reply goes. The handler deletes the sender in
    // the middle of its own emission, so code that touched the reply after emitting would use
    // freed memory.
    QSignalSpy responses(reply.data(), &ChatReply::responseReceived);
    connect(reply.data(), &ChatReply::responseReceived, this, [&reply] { delete reply.data(); });
    QTRY_VERIFY_WITH_TIMEOUT(reply.isNull(), 5000);
    QCOMPARE(responses.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
}

void OpenAICompatibleModelTransportTest::destroyingModelMidStreamIsSafe()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(QStringLiteral("first"))});
    answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
    server.enqueue(answer);
    auto* model = new OpenAICompatibleModel;
    model->setConfig(profileFor(server.baseUrl()));
    // As the reply's parent, this object keeps the reply alive when the model is deleted. A reply
    // owned by the model could not be examined afterwards.
    QObject owner;

    ReplyWatch watch(model->chat(conversation(), {}, &owner));
    QVERIFY(watch.deltaSpy.wait(5000));
    delete model;
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    // The failure takes nothing away from the text: "first" came before the model went and is
    // still there.
    QCOMPARE(watch.reply->text(), QStringLiteral("first"));
    QCOMPARE(watch.failed.count(), 1);
    QCOMPARE(watch.failure(), QStringLiteral("Chat model was destroyed."));
    QVERIFY(watch.reply->isFinished());
    // A reply that has already failed ignores a cancel, so it doesn't report a second ending.
    watch.reply->cancel();
    QCOMPARE(watch.canceled.count(), 0);
}

void OpenAICompatibleModelTransportTest::destroyingModelFailsForeignParentedReplies()
{
    LoopbackChatServer server;
    // One call gets no answer, the other a 503 that asks for a pause of 30 seconds. With one retry
    // allowed, the second call is then between two attempts and has no transfer running, so the
    // model's destructor must end it in another way than by aborting a transfer.
    server.enqueue(ScriptedAnswer::silent());
    server.enqueue(ScriptedAnswer::text(503, "Service Unavailable", QByteArray())
                       .withHeader("Retry-After", "30"));
    auto* model = new OpenAICompatibleModel;
    ModelConfig profile = profileFor(server.baseUrl(), false);
    profile.maxRetries = 1;
    model->setConfig(profile);
    QObject owner;

    ReplyWatch waiting(model->chat(conversation(), {}, &owner));
    ReplyWatch backingOff(model->chat(conversation(), {}, &owner));
    QSignalSpy ended(backingOff.reply, &ChatReply::ended);
    // Both requests have arrived and one connection has closed, the one that carried the 503. The
    // pause of 30 seconds can't run out within these waits, so the model is deleted while one call
    // waits for data and the other for its retry.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    delete model;
    for (ReplyWatch* watch : {&waiting, &backingOff}) {
        QCOMPARE(watch->failed.count(), 1);
        QCOMPARE(watch->failure(), QStringLiteral("Chat model was destroyed."));
    }
    // The failure must bring exactly one ended signal, although no transfer was there to finish.
    QCOMPARE(ended.count(), 1);
    // The second closed connection is the one that was left without an answer.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 2, 5000);
}

void OpenAICompatibleModelTransportTest::inactivityTimeoutFails_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<QString>("keptText");

    QTest::newRow("plain, no answer") << false << QString();
    QTest::newRow("stream stalls") << true << QStringLiteral("partial");
}

void OpenAICompatibleModelTransportTest::inactivityTimeoutFails()
{
    QFETCH(bool, streamed);
    QFETCH(QString, keptText);

    LoopbackChatServer server;
    if (streamed) {
        ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(keptText)});
        // At 20000 ms this piece comes a hundred times later than the 200 ms limit allows, so the
        // stream stalls after its first text.
        answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
        server.enqueue(answer);
    } else {
        server.enqueue(ScriptedAnswer::silent());
    }
    ModelConfig profile = profileFor(server.baseUrl(), streamed);
    profile.timeoutMs = 200;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    const QStringList lines = reportLines(watch.failure());
    // Guards the indexed access below. The timeout line is counted from the end because the number
    // of lines before it may differ, while "Response: " closes the report.
    QVERIFY2(lines.size() >= 4, qPrintable(watch.failure()));
    QCOMPARE(lines.at(0), QStringLiteral("OpenAI-compatible request failed."));
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("Timeout: no data for 200 ms."));
    QVERIFY(lines.last().startsWith(QStringLiteral("Response: ")));
    QCOMPARE(watch.reply->text(), keptText);
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
}

void OpenAICompatibleModelTransportTest::timeoutCountsInactivityNotTotalTime()
{
    LoopbackChatServer server;
    QVector<QByteArray> pieces;
    QStringList expected;
    for (int i = 0; i < 8; ++i) {
        expected.append(QString::number(i));
        pieces.append(contentEvent(expected.last()));
    }
    // Eight pieces 100 ms apart take longer in all than the limit of 450 ms, yet no single gap
    // comes near it. A timer that ran from the start of the call would fail this reply halfway.
    // The script has no doneEvent(), and the reply must still end without a failure.
    server.enqueue(ScriptedAnswer::events(pieces, 100));
    ModelConfig profile = profileFor(server.baseUrl());
    profile.timeoutMs = 450;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.deltas(), expected);
}

void OpenAICompatibleModelTransportTest::zeroTimeoutMeansNoLimit()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::json(completionJson(QStringLiteral("late")));
    // The delay matters: if 0 were taken as a limit of 0 ms, it would run out before the answer is
    // sent.
    answer.pieces.first().delayMs = 100;
    server.enqueue(answer);
    ModelConfig profile = profileFor(server.baseUrl(), false);
    profile.timeoutMs = 0;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), QStringLiteral("late"));
}

// Qt sends at most six requests to one host at a time and queues the rest; those must not
// time out while they wait for a connection.
void OpenAICompatibleModelTransportTest::queuedCallsDoNotTimeOutWhileWaiting()
{
    LoopbackChatServer server;
    constexpr int Calls = 8;
    for (int i = 0; i < Calls; ++i)
        server.enqueue(ScriptedAnswer::events(
            {contentEvent(QStringLiteral("a")), contentEvent(QStringLiteral("b")),
             contentEvent(QStringLiteral("c")), contentEvent(QStringLiteral("d")), doneEvent()},
            150));
    // The first six answers take some 750 ms, so the two queued calls wait longer than the
    // limit, while no sent call ever waits more than a quarter of it for its next piece.
    ModelConfig profile = profileFor(server.baseUrl());
    profile.timeoutMs = 600;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    // Each watch holds signal spies, which can't be copied, so the vector stores pointers and may
    // grow without moving the watches.
    std::vector<std::unique_ptr<ReplyWatch>> watches;
    for (int i = 0; i < Calls; ++i)
        watches.push_back(std::make_unique<ReplyWatch>(model.chat(conversation(), {})));
    // Waiting for one reply runs the event loop for all of them, so these waits overlap. Two
    // rounds of about 750 ms fit well into the 10000 ms.
    for (const auto& watch : watches) {
        QVERIFY(watch->waitForEnd(10000));
        QCOMPARE(watch->failure(), QString());
        QCOMPARE(watch->finishedText(), QStringLiteral("abcd"));
    }
    // Exactly one request for each call, so none was sent again.
    QCOMPARE(server.requests().size(), Calls);
}

void OpenAICompatibleModelTransportTest::keptAliveConnectionIsReused()
{
    LoopbackChatServer server;
    for (int i = 0; i < 3; ++i) {
        // The middle call passes a tool and gets a plain JSON answer, the other two are streamed.
        // The connection thus has to survive a change from one kind to the other in both
        // directions.
        ScriptedAnswer answer =
            i == 1 ? ScriptedAnswer::json(completionJson(QStringLiteral("ok")))
                   : ScriptedAnswer::events({contentEvent(QStringLiteral("ok")), doneEvent()});
        answer.keepAlive = true;
        server.enqueue(answer);
    }
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    // One call at a time: an overlapping call would find the connection busy and open another one,
    // and the count of 1 below would no longer hold.
    for (int i = 0; i < 3; ++i) {
        ReplyWatch watch(model.chat(conversation(), i == 1 ? oneTool() : QVector<ToolSpec>()));
        QVERIFY(watch.waitForEnd());
        QCOMPARE(watch.finishedText(), QStringLiteral("ok"));
        // The deletion is deferred to the event loop, so the watch leaves its scope before the
        // reply it points to.
        watch.reply->deleteLater();
    }
    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(server.acceptedConnections(), 1);
}

void OpenAICompatibleModelTransportTest::sharedNetworkAccessManagerIsUsed()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    QNetworkAccessManager shared;
    QSignalSpy sharedFinished(&shared, &QNetworkAccessManager::finished);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), false));
    // Taken before the shared manager is set, to show further down that the model comes back to
    // this same object and doesn't make a new one.
    QNetworkAccessManager* own = model.networkAccessManager();
    QVERIFY(own);

    model.setNetworkAccessManager(&shared);
    QCOMPARE(model.networkAccessManager(), &shared);
    ReplyWatch first(model.chat(conversation(), {}));
    QVERIFY(first.waitForEnd());
    QCOMPARE(sharedFinished.count(), 1);

    // Null means the model's own manager again. The shared one's finished count stays at 1 after
    // the second call, so that transfer did not pass through it.
    model.setNetworkAccessManager(nullptr);
    QCOMPARE(model.networkAccessManager(), own);
    ReplyWatch second(model.chat(conversation(), {}));
    QVERIFY(second.waitForEnd());
    QCOMPARE(second.finishedText(), QStringLiteral("ok"));
    QCOMPARE(sharedFinished.count(), 1);
}

void OpenAICompatibleModelTransportTest::destroyingTheSharedManagerEndsTheReply()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::silent());
    auto* shared = new QNetworkAccessManager;
    OpenAICompatibleModel model;
    model.setNetworkAccessManager(shared);
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 5000);
    // A manager is the parent of its network replies, so this destroys the running transfer along
    // with it. The chat reply must then fail by itself, or waitForEnd() would run out.
    delete shared;
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    QVERIFY(watch.reply->isFinished());
}

void OpenAICompatibleModelTransportTest::sameHostRedirectIsFollowedOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("streamed");

    for (const int status : {301, 302, 307, 308}) {
        QTest::addRow("%d plain", status) << status << false;
        QTest::addRow("%d streamed", status) << status << true;
    }
}

void OpenAICompatibleModelTransportTest::sameHostRedirectIsFollowedOnce()
{
    QFETCH(int, status);
    QFETCH(bool, streamed);

    LoopbackChatServer server;
    // The base URL ends in /v1 and the redirect leads to /v2, so the recorded target tells the
    // followed request from the first one.
    server.enqueue(ScriptedAnswer::redirect(status, "Moved", "/v2/chat/completions"));
    server.enqueue(streamed
                       ? ScriptedAnswer::events({contentEvent(QStringLiteral("ok")), doneEvent()})
                       : ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile = profileFor(server.baseUrl(QStringLiteral("/v1")), streamed);
    profile.apiKey = QStringLiteral("sk-loopback-redirect");
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), QStringLiteral("ok"));
    // Leaves time for an unwanted third request to arrive before the count is taken.
    QTest::qWait(50);
    QCOMPARE(server.requests().size(), 2);
    const RecordedRequest followed = server.requests().at(1);
    // The method must stay POST for 301 and 302 as well, where many HTTP clients change to GET.
    // The body has to be sent again unchanged, and the key goes along because the host is the
    // same.
    QCOMPARE(followed.method, QByteArray("POST"));
    QCOMPARE(followed.target, QByteArray("/v2/chat/completions"));
    QCOMPARE(followed.header("Authorization"), QByteArray("Bearer sk-loopback-redirect"));
    QCOMPARE(followed.body, server.requests().at(0).body);
}

void OpenAICompatibleModelTransportTest::otherHostRedirectFailsWithoutTheKey_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("status");

    // The first two rows lead to the second server, by another host name or by another port. An
    // empty host stands for a path on the same server, so in the last row the status 303 alone is
    // the reason for the refusal: it asks for a GET in place of the POST.
    QTest::newRow("other host name") << QStringLiteral("localhost") << 307;
    QTest::newRow("other port") << QStringLiteral("127.0.0.1") << 302;
    QTest::newRow("see other") << QString() << 303;
}

void OpenAICompatibleModelTransportTest::otherHostRedirectFailsWithoutTheKey()
{
    QFETCH(QString, host);
    QFETCH(int, status);

    LoopbackChatServer server;
    LoopbackChatServer elsewhere;
    // A good answer waits there, so a redirect that was followed would end in a finished reply and
    // not go unnoticed.
    elsewhere.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("stolen"))));
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("stolen"))));
    const QByteArray location = host.isEmpty() ? QByteArray("/v2/chat/completions")
                                               : QStringLiteral("http://%1:%2/v1/chat/completions")
                                                     .arg(host, QString::number(elsewhere.port()))
                                                     .toUtf8();
    LoopbackChatServer first;
    first.enqueue(ScriptedAnswer::redirect(status, "Redirect", location));
    ModelConfig profile = profileFor(first.baseUrl(QStringLiteral("/v1")));
    profile.apiKey = QStringLiteral("sk-loopback-never-elsewhere");
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: %1 Redirect").arg(status));
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("Redirect not followed: ")),
             qPrintable(watch.failure()));
    // Gives a late request time to arrive. The counts then show that the first server was asked
    // once, without a retry, and that the other server got no request at all, and so no key.
    QTest::qWait(50);
    QCOMPARE(first.requests().size(), 1);
    QCOMPARE(elsewhere.requests().size(), 0);
    QCOMPARE(server.requests().size(), 0);
}

// Networking and the waits need an event loop, hence a main function with a core application but
// without a GUI.
QTEST_GUILESS_MAIN(OpenAICompatibleModelTransportTest)
#include "tst_openaicompatiblemodel_transport.moc"
