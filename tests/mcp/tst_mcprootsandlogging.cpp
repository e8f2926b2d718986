/*
 * Tests two things an McpClient tells its server about: its root folders and its wished log level.
 * Each test builds a scripted server with McpTestConnection, sets up the client, connects, and
 * then checks both ends: what the client reports and what the connection recorded as received. The
 * order of setup and connect matters, because roots set before the handshake are declared as a
 * capability and later changes announced, while roots set after it are not.
 */
#include <QtAgent/McpClient.h>

#include "McpTestConnection.h"
#include "ToolResults.h"

#include <QSignalSpy>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// Runs the server's ask_roots tool and returns its result text. The tests expect either the roots
// answer as compact JSON or, when the client refuses, the bare error code such as "-32601".
QString askRoots(McpClient* client)
{
    return resultOf(client->callTool(QStringLiteral("ask_roots"), {})).content;
}

} // namespace

// QtTest runs each private slot as a test. A slot ending in _data fills the rows for the slot of
// the same name, and QFETCH must use the column names given there.
class TestMcpRootsAndLogging : public QObject
{
    Q_OBJECT

private slots:
    void rootsAreDeclaredAndListedOnceSet_data();
    void rootsAreDeclaredAndListedOnceSet();
    void changedRootsAreAnnounced();
    void rootsSetAfterTheHandshakeAreNotAnnounced();
    void logLevelIsSentAndMessagesArrive_data();
    void logLevelIsSentAndMessagesArrive();
};

void TestMcpRootsAndLogging::rootsAreDeclaredAndListedOnceSet_data()
{
    QTest::addColumn<McpTestScript::Era>("era");
    QTest::addColumn<bool>("set");
    QTest::newRow("handshake, set") << McpTestScript::Era::Handshake << true;
    QTest::newRow("handshake, not set") << McpTestScript::Era::Handshake << false;
    QTest::newRow("stateless, set") << McpTestScript::Era::Stateless << true;
    QTest::newRow("stateless, not set") << McpTestScript::Era::Stateless << false;
}

void TestMcpRootsAndLogging::rootsAreDeclaredAndListedOnceSet()
{
    QFETCH(McpTestScript::Era, era);
    QFETCH(bool, set);
    McpTestConnection connection(McpTestConnection::Transport::Stdio,
                                 McpTestConnection::script(era));
    McpClient client(connection.config());
    if (set) {
        // Only local folders are roots.
        client.setRoots({QUrl(QStringLiteral("file:///tmp/project")),
                         QUrl(QStringLiteral("https://example.invalid/x")),
                         QUrl::fromLocalFile(QStringLiteral("/tmp/with space"))});
    }
    // The spy must exist before connectToServer, or a ready signal could be missed and the wait
    // would run out.
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QCOMPARE(connection.declaredCapabilities().contains(QLatin1String("roots")), set);
    // Without roots the capability is absent, and a server that asks anyway gets "method not
    // found" rather than an empty list.
    if (!set) {
        QVERIFY(client.roots().isEmpty());
        QCOMPARE(askRoots(&client), QStringLiteral("-32601"));
        return;
    }
    QCOMPARE(connection.declaredCapabilities().value(QLatin1String("roots")).toObject(),
             (QJsonObject{{QStringLiteral("listChanged"), true}}));
    // Three URLs went in and the https one was dropped, so two remain.
    QCOMPARE(client.roots().size(), 2);
    QCOMPARE(askRoots(&client), QStringLiteral("{\"roots\":[{\"uri\":\"file:///tmp/project\"},"
                                               "{\"uri\":\"file:///tmp/with%20space\"}]}"));
}

void TestMcpRootsAndLogging::changedRootsAreAnnounced()
{
    McpTestConnection connection(McpTestConnection::Transport::Stdio,
                                 McpTestConnection::script(McpTestScript::Era::Handshake));
    McpClient client(connection.config());
    client.setRoots({QUrl(QStringLiteral("file:///tmp/a"))});
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    client.setRoots({QUrl(QStringLiteral("file:///tmp/a"))}); // no change, no news
    client.setRoots({QUrl(QStringLiteral("file:///tmp/b"))});
    // The notification reaches the server some time after setRoots returns, so the count is
    // polled.
    QTRY_COMPARE_WITH_TIMEOUT(
        connection.receivedWithMethod(QStringLiteral("notifications/roots/list_changed")).size(), 1,
        10000);
    QCOMPARE(askRoots(&client), QStringLiteral("{\"roots\":[{\"uri\":\"file:///tmp/b\"}]}"));
    // Counted again after the ask_roots round trip, which gives a second, unwanted notification
    // time to show up.
    QCOMPARE(
        connection.receivedWithMethod(QStringLiteral("notifications/roots/list_changed")).size(),
        1);
}

// The server was not told of roots at initialize, so it may not be told of changes.
void TestMcpRootsAndLogging::rootsSetAfterTheHandshakeAreNotAnnounced()
{
    McpTestConnection connection(McpTestConnection::Transport::Stdio,
                                 McpTestConnection::script(McpTestScript::Era::Handshake));
    // Completes the handshake while the client still has no roots, so none are declared.
    QVERIFY(connection.connect());
    McpClient* client = connection.client();
    client->setRoots({QUrl(QStringLiteral("file:///tmp/a"))});
    client->setRoots({QUrl(QStringLiteral("file:///tmp/b"))});
    // The server's question is still answered with the current list, here the second one set. The
    // round trip also means that a notification written by setRoots would have arrived before the
    // check below.
    QCOMPARE(askRoots(client), QStringLiteral("{\"roots\":[{\"uri\":\"file:///tmp/b\"}]}"));
    QVERIFY(connection.receivedWithMethod(QStringLiteral("notifications/roots/list_changed"))
                .isEmpty());
}

void TestMcpRootsAndLogging::logLevelIsSentAndMessagesArrive_data()
{
    McpTestConnection::addRows();
}

void TestMcpRootsAndLogging::logLevelIsSentAndMessagesArrive()
{
    QFETCH(McpTestConnection::Transport, transport);
    QFETCH(McpTestScript::Era, era);
    McpTestScript script = McpTestConnection::script(era);
    // A stateless server has no GET stream: it logs inside the stream of the request.
    script.eventStreamAnswers =
        transport == McpTestConnection::Transport::Http && era == McpTestScript::Era::Stateless;
    McpTestConnection connection(transport, script);
    McpServerConfig config = connection.config();
    // The same token goes into the environment and the headers, so the client knows it as a secret
    // in the stdio rows and in the HTTP rows alike.
    config.environment.insert(QStringLiteral("LOG_TOKEN"), QStringLiteral("log-secret-1"));
    config.headers.insert(QStringLiteral("X-Token"), QStringLiteral("log-secret-1"));
    McpClient client(config);
    // Set before there is a connection, so the client has to keep the level and send it once
    // connected.
    client.setLogLevel(QStringLiteral("warning"));
    QSignalSpy ready(&client, &McpClient::ready);
    client.connectToServer();
    QVERIFY(ready.wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(
        connection.receivedWithMethod(QStringLiteral("logging/setLevel")).size(), 1, 10000);
    // Reads params.level of the setLevel request with this index. QList::at needs a valid index,
    // so wait for the matching count first.
    const auto levelSent = [&connection](int index) {
        return connection.receivedWithMethod(QStringLiteral("logging/setLevel"))
            .at(index)
            .value(QLatin1String("params"))
            .toObject()
            .value(QLatin1String("level"))
            .toString();
    };
    QCOMPARE(levelSent(0), QStringLiteral("warning"));

    client.setLogLevel(QStringLiteral("loud")); // not a level: ignored
    client.setLogLevel(QStringLiteral("error"));
    QCOMPARE(client.logLevel(), QStringLiteral("error"));
    // Two requests, not three: "warning" and "error" were sent, "loud" was not.
    QTRY_COMPARE_WITH_TIMEOUT(
        connection.receivedWithMethod(QStringLiteral("logging/setLevel")).size(), 2, 10000);
    QCOMPARE(levelSent(1), QStringLiteral("error"));

    QSignalSpy logged(&client, &McpClient::logMessage);
    const QJsonObject data{{QStringLiteral("note"), QStringLiteral("key log-secret-1 seen")}};
    QCOMPARE(resultOf(client.callTool(QStringLiteral("log"),
                                      {{QStringLiteral("level"), QStringLiteral("error")},
                                       {QStringLiteral("data"), data}}))
                 .content,
             QStringLiteral("logged"));
    // The log message may arrive before or after the tool's answer. The count is tested first
    // because wait() looks only for a new signal and would time out if the message were already
    // there.
    QVERIFY(logged.count() == 1 || logged.wait(10000));
    QCOMPARE(logged.first().at(0).toString(), QStringLiteral("error"));
    QCOMPARE(logged.first().at(1).toString(), QStringLiteral("test-logger"));
    // The token is masked inside the message data too: "key log-secret-1 seen" arrives as "key ***
    // seen".
    QCOMPARE(logged.first().at(2).value<QJsonValue>(),
             QJsonValue(QJsonObject{{QStringLiteral("note"), QStringLiteral("key *** seen")}}));
}

QTEST_GUILESS_MAIN(TestMcpRootsAndLogging)
#include "tst_mcprootsandlogging.moc"
