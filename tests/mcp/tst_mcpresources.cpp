/*
 * Checks how McpClient lists, reads and watches the resources of a scripted MCP server, and how it
 * behaves when a request cannot be served or is given up. Connecting fills the lists of resources
 * and templates, and a change announced by the server makes the client fetch both again. Reads,
 * subscriptions and their removal share one job type, followed by a JobWatcher to its end. The
 * tests compare the job's outcome with the requests and notifications the server recorded, which
 * shows whether something was really sent or was settled inside the client.
 */
#include <QtAgent/McpClient.h>

#include "JobWatcher.h"
#include "McpTestConnection.h"
#include "ToolResults.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

// The slots come in pairs, with the _data slot supplying the rows for the test of the same name.
// Nothing is kept between rows; the client, its server and the jobs are local to one run of a
// test.
class TestMcpResources : public QObject
{
    Q_OBJECT

private slots:
    void resourcesAndTemplatesAreListedWithPagination_data();
    void resourcesAndTemplatesAreListedWithPagination();
    void readResourceOverEachTransport_data();
    void readResourceOverEachTransport();
    void readResourceGivesTextsAndDecodedBlobs_data();
    void readResourceGivesTextsAndDecodedBlobs();
    void listChangedRefreshesTheResources_data();
    void listChangedRefreshesTheResources();
    void subscriptionReportsUpdatesUntilUnsubscribed_data();
    void subscriptionReportsUpdatesUntilUnsubscribed();
    void requestsTheServerDoesNotOfferFailOnTheNextPass_data();
    void requestsTheServerDoesNotOfferFailOnTheNextPass();
    void givingUpAReadTellsTheServer_data();
    void givingUpAReadTellsTheServer();
};

void TestMcpResources::resourcesAndTemplatesAreListedWithPagination_data()
{
    McpTestConnection::addRows();
}

void TestMcpResources::resourcesAndTemplatesAreListedWithPagination()
{
    QFETCH(McpTestConnection::Transport, transport);
    QFETCH(McpTestScript::Era, era);
    McpTestScript script = McpTestConnection::script(era);
    // Three resources at two per page need two requests, the first bringing two entries and the
    // second one. The order of the entries must hold across the page border, as the index checks
    // below assume.
    script.pageSize = 2;
    McpTestConnection connection(transport, script);
    QVERIFY(connection.connect());
    McpClient* client = connection.client();

    const QVector<McpResourceInfo> resources = client->resources();
    QCOMPARE(resources.size(), 3);
    const McpResourceInfo readme = resources.at(0);
    QCOMPARE(readme.uri, QUrl(QStringLiteral("test://static/readme")));
    QCOMPARE(readme.name, QStringLiteral("readme"));
    QCOMPARE(readme.title, QStringLiteral("Read me"));
    QCOMPARE(readme.description, QStringLiteral("The read-me text."));
    QCOMPARE(readme.mimeType, QStringLiteral("text/plain"));
    // Matches the length of "hello world", the text that the read tests get for this URI.
    QCOMPARE(readme.size, qint64(11));
    QCOMPARE(resources.at(1).mimeType, QStringLiteral("image/png"));
    // The type is signed so that -1 can be told from 0, the size of an empty resource.
    QCOMPARE(resources.at(1).size, qint64(-1));
    QCOMPARE(resources.at(2).name, QStringLiteral("a b.txt"));

    QCOMPARE(client->resourceTemplates().size(), 1);
    const McpResourceTemplate item = client->resourceTemplates().first();
    QCOMPARE(item.uriTemplate, QStringLiteral("test://items/{id}"));
    QCOMPARE(item.name, QStringLiteral("item"));
    QCOMPARE(item.title, QStringLiteral("Item"));
    QCOMPARE(item.description, QStringLiteral("One item by id."));
    QCOMPARE(item.mimeType, QStringLiteral("text/plain"));

    const QVector<QJsonObject> lists =
        connection.receivedWithMethod(QStringLiteral("resources/list"));
    QCOMPARE(lists.size(), 2);
    // The second request has to hand back the cursor of the first page; without it the server
    // could not tell which page is meant.
    QCOMPARE(lists.at(1)
                 .value(QLatin1String("params"))
                 .toObject()
                 .value(QLatin1String("cursor"))
                 .toString(),
             QStringLiteral("page-2"));
    // Connecting and listing must leave no error behind, even though the lists themselves look
    // complete.
    QVERIFY(client->errorString().isEmpty());
}

void TestMcpResources::readResourceOverEachTransport_data()
{
    McpTestConnection::addRows();
}

void TestMcpResources::readResourceOverEachTransport()
{
    QFETCH(McpTestConnection::Transport, transport);
    QFETCH(McpTestScript::Era, era);
    McpTestConnection connection(transport, McpTestConnection::script(era));
    QVERIFY(connection.connect());
    // Both reads are started before either is waited for, so two requests are open at the same
    // time and each answer has to find its own job. A mix-up would show as the text in the blob
    // job or the other way round.
    std::unique_ptr<McpResourceJob> text(
        connection.client()->readResource(QUrl(QStringLiteral("test://static/readme"))));
    std::unique_ptr<McpResourceJob> blob(
        connection.client()->readResource(QUrl(QStringLiteral("test://static/logo"))));
    JobWatcher textWatcher(text.get());
    // This watcher must exist before the first wait, since the second read may end while the first
    // is being waited for, and its signals would otherwise go unseen.
    JobWatcher blobWatcher(blob.get());
    QVERIFY(textWatcher.waitForEnded());
    QVERIFY(blobWatcher.waitForEnded());
    QCOMPARE(textWatcher.signalNames(),
             (QStringList{QStringLiteral("finished"), QStringLiteral("ended")}));
    QCOMPARE(text->contents().size(), 1);
    QCOMPARE(text->contents().first().text, QStringLiteral("hello world"));
    QVERIFY(!text->contents().first().isBlob);
    QCOMPARE(blob->contents().size(), 1);
    // The job gives the bytes already decoded; isBlob tells the reader which of the two fields,
    // text or blob, holds the content.
    QCOMPARE(blob->contents().first().blob, McpTestServer::logoBytes());
    QVERIFY(blob->contents().first().isBlob);
}

void TestMcpResources::readResourceGivesTextsAndDecodedBlobs_data()
{
    QTest::addColumn<QUrl>("uri");
    QTest::addColumn<QStringList>("texts"); // one per part; "<blob>" for the logo's bytes
    QTest::addColumn<QString>("error");
    // Stands in for the binary content in the expected lists, so that a row can describe its parts
    // as plain strings. The test puts the same marker in for parts with isBlob set.
    const QString blob = QStringLiteral("<blob>");
    QTest::newRow("text") << QUrl(QStringLiteral("test://static/readme"))
                          << QStringList{QStringLiteral("hello world")} << QString();
    QTest::newRow("blob") << QUrl(QStringLiteral("test://static/logo")) << QStringList{blob}
                          << QString();
    // One read may give several parts of different kinds. Their order counts: the text comes
    // first, then the blob.
    QTest::newRow("several parts") << QUrl(QStringLiteral("test://static/pair"))
                                   << QStringList{QStringLiteral("first"), blob} << QString();
    // Listed as file:///tmp/a%20b.txt, which QUrl shows decoded; the server knows only its own
    // spelling.
    QTest::newRow("listed URI as the server wrote it")
        << QUrl(QStringLiteral("file:///tmp/a b.txt")) << QStringList{QStringLiteral("spaced")}
        << QString();
    QTest::newRow("expanded template") << QUrl(QStringLiteral("test://items/42"))
                                       << QStringList{QStringLiteral("item 42")} << QString();
    // Here the server does answer, but the content cannot be decoded. The whole job fails, with an
    // error naming the resource, and leaves no half-read contents.
    QTest::newRow("blob that is not base64")
        << QUrl(QStringLiteral("test://static/broken")) << QStringList()
        << QStringLiteral("MCP server 'test' sent test://static/broken in a form that cannot be "
                          "read: a part of test://static/broken is not base64");
    QTest::newRow("unknown resource")
        << QUrl(QStringLiteral("test://nothing")) << QStringList()
        << QStringLiteral("MCP server 'test' could not read test://nothing: Resource not found: "
                          "test://nothing");
}

void TestMcpResources::readResourceGivesTextsAndDecodedBlobs()
{
    QFETCH(QUrl, uri);
    QFETCH(QStringList, texts);
    QFETCH(QString, error);
    McpTestConnection connection(McpTestConnection::Transport::Stdio, McpTestScript());
    QVERIFY(connection.connect());
    std::unique_ptr<McpResourceJob> job(connection.client()->readResource(uri));
    JobWatcher watcher(job.get());
    QVERIFY(watcher.waitForEnded());
    if (!error.isEmpty()) {
        QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
        QCOMPARE(watcher.signalNames(),
                 (QStringList{QStringLiteral("failed"), QStringLiteral("ended")}));
        QCOMPARE(job->errorString(), error);
        // Holds for a refused read as well as for one whose answer could not be decoded.
        QVERIFY(job->contents().isEmpty());
        return;
    }
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Finished);
    QStringList shown;
    for (const McpResourceContent& part : job->contents()) {
        // The marker in the list would hide wrong bytes, so the bytes are compared here. Text
        // parts pass because their blob is empty.
        QVERIFY(part.blob.isEmpty() || part.blob == McpTestServer::logoBytes());
        shown.append(part.isBlob ? QStringLiteral("<blob>") : part.text);
        QVERIFY(!part.uri.isEmpty());
    }
    QCOMPARE(shown, texts);
}

void TestMcpResources::listChangedRefreshesTheResources_data()
{
    McpTestConnection::addRows(false);
}

void TestMcpResources::listChangedRefreshesTheResources()
{
    QFETCH(McpTestConnection::Transport, transport);
    QFETCH(McpTestScript::Era, era);
    McpTestConnection connection(transport, McpTestConnection::script(era));
    QVERIFY(connection.connect());
    McpClient* client = connection.client();
    // Set up before the tool call, as the signal may arrive while that call is still being waited
    // for.
    QSignalSpy changed(client, &McpClient::resourcesChanged);
    QCOMPARE(resultOf(client->callTool(QStringLiteral("change_resources"), {})).content,
             QStringLiteral("changed"));
    // Accepts a signal that has already come, and otherwise waits up to ten seconds for one.
    QVERIFY(changed.count() == 1 || changed.wait(10000));
    QCOMPARE(client->resources().size(), 4);
    QCOMPARE(client->resources().last().uri, QUrl(QStringLiteral("test://static/new")));
    // The templates are fetched again along with the resources, and must come out as one template
    // and not two: a refresh replaces the old list and does not add to it.
    QCOMPARE(client->resourceTemplates().size(), 1);
    QCOMPARE(connection.receivedWithMethod(QStringLiteral("resources/list")).size(), 2);
    QCOMPARE(connection.receivedWithMethod(QStringLiteral("resources/templates/list")).size(), 2);
    // Checked after both new listings are known to have been requested. The two fetches together
    // must give one resourcesChanged, not one each.
    QCOMPARE(changed.count(), 1);
}

void TestMcpResources::subscriptionReportsUpdatesUntilUnsubscribed_data()
{
    // Just the transport varies. The other era is left to the "stateless subscription" row further
    // down, where a subscription request fails.
    QTest::addColumn<McpTestConnection::Transport>("transport");
    QTest::newRow("stdio") << McpTestConnection::Transport::Stdio;
    QTest::newRow("http") << McpTestConnection::Transport::Http;
}

void TestMcpResources::subscriptionReportsUpdatesUntilUnsubscribed()
{
    QFETCH(McpTestConnection::Transport, transport);
    McpTestConnection connection(transport,
                                 McpTestConnection::script(McpTestScript::Era::Handshake));
    QVERIFY(connection.connect());
    McpClient* client = connection.client();
    const QUrl readme(QStringLiteral("test://static/readme"));
    const QJsonObject touch{{QStringLiteral("uri"), readme.toString()}};
    // Lives through the whole test, so its count covers the time before and after the removal of
    // the subscription.
    QSignalSpy updated(client, &McpClient::resourceUpdated);

    std::unique_ptr<McpResourceJob> subscribe(client->subscribeResource(readme));
    JobWatcher subscribed(subscribe.get());
    QVERIFY(subscribed.waitForEnded());
    QCOMPARE(subscribed.outcome(), JobWatcher::Outcome::Finished);
    // A subscription uses the same job type as a read but brings no content; its news comes
    // through the client's resourceUpdated signal.
    QVERIFY(subscribe->contents().isEmpty());
    QCOMPARE(connection.receivedWithMethod(QStringLiteral("resources/subscribe"))
                 .first()
                 .value(QLatin1String("params"))
                 .toObject()
                 .value(QLatin1String("uri"))
                 .toString(),
             readme.toString());
    // The tool makes the server report a change of the resource. Its own answer and the update are
    // separate messages, so having the answer does not mean that the update has arrived.
    QCOMPARE(resultOf(client->callTool(QStringLiteral("touch"), touch)).content,
             QStringLiteral("touched"));
    QVERIFY(updated.count() == 1 || updated.wait(10000));
    QCOMPARE(updated.first().first().toUrl(), readme);

    std::unique_ptr<McpResourceJob> unsubscribe(client->unsubscribeResource(readme));
    JobWatcher unsubscribed(unsubscribe.get());
    QVERIFY(unsubscribed.waitForEnded());
    QCOMPARE(unsubscribed.outcome(), JobWatcher::Outcome::Finished);
    QCOMPARE(resultOf(client->callTool(QStringLiteral("touch"), touch)).content,
             QStringLiteral("touched"));
    // Over HTTP an update would come on the GET stream, apart from the call's answer.
    QVERIFY(!updated.wait(300));
    QCOMPARE(updated.count(), 1);
}

void TestMcpResources::requestsTheServerDoesNotOfferFailOnTheNextPass_data()
{
    // An empty text means that the client is never connected. "resources" and "subscriptions"
    // switch off the offer of that name, and any other text leaves both on.
    QTest::addColumn<QString>("offer"); // what the server leaves out
    QTest::addColumn<McpTestScript::Era>("era");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("error");
    QTest::newRow("not connected")
        << QString() << McpTestScript::Era::Handshake << QStringLiteral("read")
        << QStringLiteral("MCP server 'test' is not connected.");
    QTest::newRow("no resources") << QStringLiteral("resources") << McpTestScript::Era::Handshake
                                  << QStringLiteral("read")
                                  << QStringLiteral("MCP server 'test' offers no resources.");
    QTest::newRow("no subscriptions")
        << QStringLiteral("subscriptions") << McpTestScript::Era::Handshake
        << QStringLiteral("subscribe")
        << QStringLiteral("MCP server 'test' offers no resource subscriptions.");
    // The "-" is not empty, so the client connects, and it names no offer, so the server still
    // offers both. The failure can therefore come only from the era.
    QTest::newRow("stateless subscription")
        << QStringLiteral("-") << McpTestScript::Era::Stateless << QStringLiteral("unsubscribe")
        << QStringLiteral("MCP server 'test' speaks revision 2026-07-28, whose subscriptions "
                          "this client does not support.");
}

void TestMcpResources::requestsTheServerDoesNotOfferFailOnTheNextPass()
{
    QFETCH(QString, offer);
    QFETCH(McpTestScript::Era, era);
    QFETCH(QString, request);
    QFETCH(QString, error);
    McpTestScript script = McpTestConnection::script(era);
    // For "resources" this gives false here and true in the next line; for "subscriptions" it is
    // the reverse.
    script.offerResources = offer != QLatin1String("resources");
    script.offerSubscriptions = offer != QLatin1String("subscriptions");
    McpTestConnection connection(McpTestConnection::Transport::Stdio, script);
    // Owns the client in the unconnected case alone; otherwise the connection owns it. Both are
    // declared before the job and so outlive it, as locals are destroyed in reverse order.
    std::unique_ptr<McpClient> idle;
    McpClient* client = nullptr;
    if (offer.isEmpty()) {
        idle = std::make_unique<McpClient>(connection.config());
        client = idle.get();
    } else {
        QVERIFY(connection.connect());
        client = connection.client();
    }
    const QUrl readme(QStringLiteral("test://static/readme"));
    // Anything other than "read" or "subscribe" ends up as an unsubscribe, the third request the
    // rows use.
    McpResourceJob* made = request == QLatin1String("read") ? client->readResource(readme)
                           : request == QLatin1String("subscribe")
                               ? client->subscribeResource(readme)
                               : client->unsubscribeResource(readme);
    std::unique_ptr<McpResourceJob> job(made);
    JobWatcher watcher(job.get());
    // Even an error that is known at once, such as a missing connection, must wait for the event
    // loop, so that the caller has time to connect to the job.
    QVERIFY(!job->isFinished());
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("failed"), QStringLiteral("ended")}));
    QCOMPARE(job->errorString(), error);
    // Just this row has a connected client without resources, which must not even try to list
    // them.
    if (offer == QLatin1String("resources")) {
        QVERIFY(client->resources().isEmpty());
        QVERIFY(connection.receivedWithMethod(QStringLiteral("resources/list")).isEmpty());
    }
    QVERIFY(connection.receivedWithMethod(QStringLiteral("resources/read")).isEmpty());
    QVERIFY(connection.receivedWithMethod(QStringLiteral("resources/subscribe")).isEmpty());
}

void TestMcpResources::givingUpAReadTellsTheServer_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("canceled") << QStringLiteral("cancel");
    QTest::newRow("deleted") << QStringLiteral("delete");
    // The job outlives its client and is owed an end.
    QTest::newRow("client deleted") << QStringLiteral("client");
}

void TestMcpResources::givingUpAReadTellsTheServer()
{
    QFETCH(QString, how);
    McpTestConnection connection(McpTestConnection::Transport::Stdio,
                                 McpTestConnection::script(McpTestScript::Era::Handshake));
    QVERIFY(connection.connect());
    std::unique_ptr<McpResourceJob> job(
        connection.client()->readResource(QUrl(QStringLiteral("test://static/hang"))));
    JobWatcher watcher(job.get());
    // The read must have reached the server before it is given up. Otherwise there might be no
    // request to withdraw, and the id comparison at the end would have nothing to compare with.
    // The macro keeps the event loop running while it checks again, for up to ten seconds.
    QTRY_COMPARE_WITH_TIMEOUT(
        connection.receivedWithMethod(QStringLiteral("resources/read")).size(), 1, 10000);
    if (how == QLatin1String("client")) {
        // The outcome is read straight after this call with no wait in between, so the job has to
        // fail while the client is going away. The count of 1 makes sure that it does not end a
        // second time.
        connection.dropClient();
        QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
        QCOMPARE(watcher.errorString(), QStringLiteral("MCP server 'test' was disconnected."));
        QCOMPARE(watcher.endedCount(), 1);
        // Leaves here because the remaining checks need a client that is still there.
        return;
    }
    if (how == QLatin1String("cancel")) {
        job->cancel();
        // Both signals must have been emitted by the time cancel() returns; the job does not wait
        // for the server to agree.
        QCOMPARE(watcher.signalNames(),
                 (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
    } else {
        // Deleting a running job counts as giving it up, so the server must be told just as after
        // cancel(). The watcher is not asked about the job again after this.
        job.reset();
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        connection.receivedWithMethod(QStringLiteral("notifications/cancelled")).size(), 1, 10000);
    // The ids are compared as JSON values, so the type must match too: an id sent as the number 7
    // would not equal the string "7". With another id the server could not tell which request to
    // stop.
    QCOMPARE(connection.receivedWithMethod(QStringLiteral("notifications/cancelled"))
                 .first()
                 .value(QLatin1String("params"))
                 .toObject()
                 .value(QLatin1String("requestId")),
             connection.receivedWithMethod(QStringLiteral("resources/read"))
                 .first()
                 .value(QLatin1String("id")));
    // Giving up one read must leave the connection usable for further requests.
    QVERIFY(connection.client()->isReady());
}

// A plain QCoreApplication is enough here: the waits need its event loop, but nothing is shown on
// screen.
QTEST_GUILESS_MAIN(TestMcpResources)
#include "tst_mcpresources.moc"
