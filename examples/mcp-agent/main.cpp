// The tools of an MCP server in an agent. Starts the server given on the command line, offers
// its tools to the model through a ToolRegistry and asks the question; the server is not
// marked trusted, so every call the model makes asks on the console first.
//   mcp-agent QUESTION COMMAND [ARGUMENTS...]
//   mcp-agent "What is in /tmp?" npx -y @modelcontextprotocol/server-filesystem /tmp
// OPENAI_API_KEY, OPENAI_BASE_URL and OPENAI_MODEL pick the model; without a key the offline
// mock model answers, which never calls a tool.
#include <QtAgent/QtAgent.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTextStream>

#include <algorithm>

using namespace HalvernQtLib::QtAgent;

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QTextStream in(stdin);
    QTextStream out(stdout);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) {
        out << "Usage: mcp-agent QUESTION COMMAND [ARGUMENTS...]\n";
        return 2;
    }
    const QString question = arguments.at(1);

    ChatModel* model = new MockChatModel(&application);
    const QString key = qEnvironmentVariable("OPENAI_API_KEY");
    if (!key.isEmpty()) {
        ModelConfig profile;
        profile.provider = openAiProviderId();
        profile.apiKey = key;
        profile.baseUrl = qEnvironmentVariable("OPENAI_BASE_URL", defaultOpenAiBaseUrl());
        profile.model = qEnvironmentVariable("OPENAI_MODEL", defaultOpenAiModel());
        model = new OpenAICompatibleModel(&application);
        model->setConfig(profile);
    }

    // [snippet:mcp-tools]
    McpServerConfig server;
    server.name = QStringLiteral("server");
    server.command = arguments.at(2); // started directly, never through a shell
    server.arguments = arguments.mid(3);
    auto* client = new McpClient(server, &application);
    auto* registry = new ToolRegistry(&application);
    // Each tool becomes an McpTool named "mcp_<tool>", now and whenever the server's list changes.
    registerMcpTools(client, registry, QStringLiteral("mcp_"));

    auto* executor = new AgentExecutor(&application);
    executor->setModel(model);
    executor->setToolRegistry(registry);
    QObject::connect(client, &McpClient::ready, executor, [=] { executor->run(question); });
    client->connectToServer(); // returns at once; ready() or failed() follows
    // [/snippet]

    QObject::connect(client, &McpClient::ready, [&] {
        QStringList names;
        for (const ToolSpec& tool : registry->toolSpecs())
            names.append(tool.name);
        std::sort(names.begin(), names.end());
        out << "Connected to " << client->serverInfo().value(QLatin1String("name")).toString()
            << " (MCP " << client->protocolVersion()
            << "), tools: " << names.join(QLatin1String(", ")) << '\n';
        out.flush();
    });
    QObject::connect(client, &McpClient::failed, [&](const QString& error) {
        out << "The server failed: " << error << '\n';
        application.exit(1);
    });

    QObject::connect(
        executor, &AgentExecutor::approvalRequired, [&](const ApprovalRequest& request) {
            // Blocking on the console is fine here: there is nothing else to do meanwhile.
            out << "Allow " << request.toolName << ' '
                << QJsonDocument(request.arguments).toJson(QJsonDocument::Compact) << "? [y/N] ";
            out.flush();
            const bool allowed = in.readLine().trimmed().toLower() == QLatin1String("y");
            executor->resolveApproval(request.approvalId, allowed);
        });
    QObject::connect(executor, &AgentExecutor::traceAdded, [&](const ToolCallTrace& trace) {
        out << '[' << trace.toolName << "] " << trace.status << ": "
            << (trace.error.isEmpty() ? trace.output : trace.error) << '\n';
        out.flush();
    });
    QObject::connect(executor, &AgentExecutor::assistantDelta, [&](const QString& delta) {
        out << delta;
        out.flush();
    });
    QObject::connect(executor, &AgentExecutor::assistantFinished, [&] {
        out << '\n';
        application.quit();
    });
    QObject::connect(executor, &AgentExecutor::failed, [&](const QString& error) {
        out << "\nThe agent failed: " << error << '\n';
        application.exit(1);
    });

    return application.exec();
}
