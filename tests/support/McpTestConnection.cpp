/*
 * Sets up one MCP client against a test server that follows a given script, and lets a test see
 * what that server received. For HTTP the server is an object created and listening by the time
 * the constructor ends; for stdio it is a program that the client starts from config(), with
 * flags() turning the script into arguments. connect() builds the client, and received() then
 * reads either the HTTP server's own list or the record file in the temporary directory. The
 * static helpers prepare scripts, data rows and calls to the "ask" tool.
 */
#include "McpTestConnection.h"

#include "ToolResults.h"

#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace HalvernQtLib::QtAgent;

namespace QtAgentTestSupport {

McpTestConnection::McpTestConnection(Transport transport, const McpTestScript& script)
    : m_transport(transport)
    , m_script(script)
{
    if (transport == Transport::Http) {
        m_http = std::make_unique<McpTestServer>(script);
        m_http->listen();
    }
}

// The body runs before the members are destroyed, so the HTTP server and the directory with the
// record file still exist while the client shuts down.
McpTestConnection::~McpTestConnection()
{
    // The client first: it ends its server.
    m_client.reset();
}

// Only departures from the defaults become flags. A Handshake script with pageSize 2 and no
// prompts gives "--era handshake --page-size 2 --without prompts"; a stateless script that offers
// everything and has no page size gives an empty list.
QStringList McpTestConnection::flags(const McpTestScript& script)
{
    QStringList out;
    switch (script.era) {
    case McpTestScript::Era::Stateless:
        break;
    case McpTestScript::Era::Handshake:
        out << QStringLiteral("--era") << QStringLiteral("handshake");
        break;
    case McpTestScript::Era::IgnoreProbe:
        out << QStringLiteral("--era") << QStringLiteral("ignore-probe");
        break;
    case McpTestScript::Era::ProbeFails:
        out << QStringLiteral("--era") << QStringLiteral("probe-fails");
        break;
    }
    if (script.pageSize > 0)
        out << QStringLiteral("--page-size") << QString::number(script.pageSize);
    QStringList without;
    if (!script.offerResources)
        without << QStringLiteral("resources");
    if (!script.offerSubscriptions)
        without << QStringLiteral("subscriptions");
    if (!script.offerPrompts)
        without << QStringLiteral("prompts");
    if (!script.offerCompletions)
        without << QStringLiteral("completions");
    if (!without.isEmpty())
        out << QStringLiteral("--without") << without.join(QLatin1Char(','));
    return out;
}

void McpTestConnection::addRows(bool statelessHttp)
{
    // QTest needs the columns before the first row, and each row must stream its values in column
    // order.
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<McpTestScript::Era>("era");
    QTest::newRow("stdio, stateless") << Transport::Stdio << McpTestScript::Era::Stateless;
    QTest::newRow("stdio, handshake") << Transport::Stdio << McpTestScript::Era::Handshake;
    if (statelessHttp)
        QTest::newRow("http, stateless") << Transport::Http << McpTestScript::Era::Stateless;
    QTest::newRow("http, handshake") << Transport::Http << McpTestScript::Era::Handshake;
}

McpServerConfig McpTestConnection::config() const
{
    McpServerConfig config;
    config.name = QStringLiteral("test");
    config.requestTimeoutMs = 10000;
    if (m_transport == Transport::Http) {
        config.url = m_http->url();
    } else {
        config.command = QStringLiteral(QTAGENT_MCP_TEST_SERVER);
        config.arguments = flags(m_script);
        // The server program appends what it receives to this file, and received() reads the same
        // path, so the two names must stay equal.
        config.arguments << QStringLiteral("--record")
                         << m_dir.filePath(QStringLiteral("received.jsonl"));
    }
    return config;
}

bool McpTestConnection::connect()
{
    m_client = std::make_unique<McpClient>(config());
    QSignalSpy ready(m_client.get(), &McpClient::ready);
    // Watching starts before connectToServer(), so a failure reported during that call is recorded
    // too. Only ready() ends the wait below early.
    QSignalSpy failed(m_client.get(), &McpClient::failed);
    m_client->connectToServer();
    if (!ready.wait(10000) || !failed.isEmpty()) {
        m_client.reset();
        return false;
    }
    return true;
}

McpClient* McpTestConnection::client() const
{
    return m_client.get();
}

void McpTestConnection::dropClient()
{
    m_client.reset();
}

QVector<QJsonObject> McpTestConnection::received() const
{
    if (m_http)
        return m_http->received();
    QVector<QJsonObject> messages;
    QFile file(m_dir.filePath(QStringLiteral("received.jsonl")));
    // A file that cannot be opened counts as nothing received yet.
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            messages.append(QJsonDocument::fromJson(line).object());
    }
    return messages;
}

QVector<QJsonObject> McpTestConnection::receivedWithMethod(const QString& method) const
{
    QVector<QJsonObject> matching;
    for (const QJsonObject& message : received()) {
        if (message.value(QLatin1String("method")).toString() == method)
            matching.append(message);
    }
    return matching;
}

QJsonObject McpTestConnection::declaredCapabilities() const
{
    const QVector<QJsonObject> initialize = receivedWithMethod(QStringLiteral("initialize"));
    if (!initialize.isEmpty())
        return initialize.first()
            .value(QLatin1String("params"))
            .toObject()
            .value(QLatin1String("capabilities"))
            .toObject();
    // With no tools/list either, value(0) gives an empty object, and the chain of lookups ends in
    // an empty object.
    return receivedWithMethod(QStringLiteral("tools/list"))
        .value(0)
        .value(QLatin1String("params"))
        .toObject()
        .value(QLatin1String("_meta"))
        .toObject()
        .value(QLatin1String("io.modelcontextprotocol/clientCapabilities"))
        .toObject();
}

McpTestScript McpTestConnection::script(McpTestScript::Era era)
{
    McpTestScript script;
    script.era = era;
    return script;
}

McpTestScript McpTestConnection::askingScript(Transport transport, McpTestScript::Era era)
{
    McpTestScript asking = script(era);
    asking.eventStreamAnswers =
        transport == Transport::Http && era == McpTestScript::Era::Stateless;
    return asking;
}

QString McpTestConnection::ask(HalvernQtLib::QtAgent::McpClient* client, const QJsonObject& request)
{
    // The request's keys become the tool's arguments: "method" and "params" say what to send, and
    // "withdraw" makes the server cancel it at once.
    return resultOf(client->callTool(QStringLiteral("ask"), request)).content;
}

} // namespace QtAgentTestSupport
