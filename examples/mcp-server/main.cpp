// This program's tools, offered to other agents over MCP. Started by the other agent (a coding
// assistant, a desktop AI host) as a stdio server, it answers until that agent closes its input:
//   { "mcpServers": { "clock": { "command": "/path/to/mcp-server" } } }
// The read-only "current_time" runs at once; "set_reminder" writes, so it asks first, and on
// stdio nobody can be asked: it is refused.
#include <QtAgent/QtAgent.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonObject>

using namespace HalvernQtLib::QtAgent;

// Who decides on a tool that changes something. A program with a window would show
// ApprovalDialog here; on stdio there is nobody to ask.
static bool askTheUser(const QString& message)
{
    Q_UNUSED(message);
    return false;
}

static ToolResult answered(const QString& text)
{
    ToolResult result;
    result.success = true;
    result.content = text;
    return result;
}

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);

    const QJsonObject noArguments{{QStringLiteral("type"), QStringLiteral("object")}};
    const QJsonObject reminder{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("text"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}}}};
    ToolRegistry registry;
    registry.registerTool(
        new FunctionTool(QStringLiteral("current_time"), QStringLiteral("The local date and time."),
                         noArguments, ToolPermission::ReadOnly, [](const QJsonObject&) {
                             return answered(QDateTime::currentDateTime().toString(Qt::ISODate));
                         }));
    registry.registerTool(new FunctionTool(
        QStringLiteral("set_reminder"), QStringLiteral("Keeps a reminder for later."), reminder,
        ToolPermission::Write, [](const QJsonObject& arguments) {
            return answered(QStringLiteral("Reminder kept: %1")
                                .arg(arguments.value(QLatin1String("text")).toString()));
        }));

    // [snippet:mcp-server]
    McpServer server;
    server.setServerInfo("devices", "1.0");
    server.setToolRegistry(&registry); // live: new tools reach clients
    server.setApprovalHandler([](const ApprovalRequest& request, std::function<void(bool)> decide) {
        decide(askTheUser(request.message)); // now or later
    });
    server.serveStdio(); // or: server.listen(QHostAddress::LocalHost, 8765)
    // [/snippet]

    if (!server.errorString().isEmpty())
        return 1;
    QObject::connect(&server, &McpServer::clientDisconnected, &application,
                     &QCoreApplication::quit);
    return application.exec();
}
