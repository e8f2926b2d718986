// The round trip of a trivial tools/call over stdio (McpClient, stateless revision, the test
// server's "echo" tool) against the floor of the same pipe without MCP: a raw JSON line written
// to the same server program, which sends it straight back. Both talk to a child started with
// QProcess and wait for the answer on the event loop. Prints the best time per round trip of
// each and the ratio.

#include <QtAgent/McpClient.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int CallsPerRound = 500;
constexpr int Rounds = 7;

QString serverProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/mcp-test-server");
}

// Microseconds per round trip of CallsPerRound raw echoes.
double rawRound(QProcess& process)
{
    QEventLoop loop;
    int done = 0;
    QByteArray buffer;
    const QByteArray line = R"({"raw":1,"text":"x"})"
                            "\n";
    QElapsedTimer clock;
    const auto connection = QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        buffer += process.readAllStandardOutput();
        int newline;
        while ((newline = buffer.indexOf('\n')) >= 0) {
            buffer.remove(0, newline + 1);
            if (++done == CallsPerRound) {
                loop.quit();
                return;
            }
            process.write(line);
        }
    });
    clock.start();
    process.write(line);
    loop.exec();
    const double micros = clock.nsecsElapsed() / 1000.0 / CallsPerRound;
    QObject::disconnect(connection);
    return micros;
}

// Microseconds per round trip of CallsPerRound echo calls through the client.
double mcpRound(McpClient& client)
{
    QEventLoop loop;
    int done = 0;
    bool ok = true;
    const QJsonObject arguments{{QStringLiteral("text"), QStringLiteral("x")}};
    std::function<void()> next = [&] {
        ToolInvocation* invocation = client.callTool(QStringLiteral("echo"), arguments);
        QObject::connect(invocation, &ToolInvocation::finished, [&](const ToolResult& result) {
            ok = ok && result.success;
            if (++done == CallsPerRound)
                loop.quit();
            else
                next();
        });
        QObject::connect(invocation, &ToolInvocation::ended, invocation, &QObject::deleteLater);
    };
    QElapsedTimer clock;
    clock.start();
    next();
    loop.exec();
    const double micros = clock.nsecsElapsed() / 1000.0 / CallsPerRound;
    return ok ? micros : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!QFileInfo::exists(serverProgram())) {
        std::fprintf(stderr, "mcp-test-server not found beside this program (build the tests)\n");
        return 1;
    }

    QProcess raw;
    raw.start(serverProgram(), QStringList());
    if (!raw.waitForStarted(10000))
        return 1;

    McpServerConfig config;
    config.name = QStringLiteral("bench");
    config.command = serverProgram();
    McpClient client(config);
    QEventLoop connecting;
    QObject::connect(&client, &McpClient::ready, &connecting, &QEventLoop::quit);
    QObject::connect(&client, &McpClient::failed, &connecting, &QEventLoop::quit);
    client.connectToServer();
    connecting.exec();
    if (!client.isReady()) {
        std::fprintf(stderr, "MCP client failed: %s\n", qPrintable(client.errorString()));
        return 1;
    }

    // One warm-up round each, then alternating rounds, best of each.
    rawRound(raw);
    mcpRound(client);
    double bestRaw = std::numeric_limits<double>::max();
    double bestMcp = std::numeric_limits<double>::max();
    for (int round = 0; round < Rounds; ++round) {
        bestRaw = std::min(bestRaw, rawRound(raw));
        const double mcp = mcpRound(client);
        if (mcp < 0) {
            std::fprintf(stderr, "a call failed\n");
            return 1;
        }
        bestMcp = std::min(bestMcp, mcp);
    }
    std::printf("round trips per round: %d, best of %d rounds\n", CallsPerRound, Rounds);
    std::printf("raw JSON echo through QProcess: %8.1f us\n", bestRaw);
    std::printf("MCP tools/call (echo), stdio:   %8.1f us\n", bestMcp);
    std::printf("ratio mcp / raw:                %8.2f\n", bestMcp / bestRaw);

    raw.closeWriteChannel();
    raw.waitForFinished(5000);
    client.disconnectFromServer();
    return 0;
}
