// McpServer on stdio with a few tools, for driving it as a client would. Flags:
//   --versions V1,V2      the revisions served, newest first
//   --page-size N         tools per tools/list page
//   --bulk-tools N        N more read-only tools, "bulk-00" ...
//   --approve allow|deny  answer approvals so, a little later; without it there is no handler
//   --add-tool-after MS   register the tool "late" after MS milliseconds
//   --record FILE         append "called <tool> <ok|failed>", "approval <tool> <permission>" and
//                         "canceled <tool>" lines to FILE
//   --http                serve http://127.0.0.1:<port>/mcp instead; the URL is the first line
//                         on stdout, and the program ends when stdin does
#include "ServedTools.h"

#include <QtAgent/McpServer.h>
#include <QtAgent/Tools.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption versions(QStringLiteral("versions"), QString(),
                                      QStringLiteral("list"));
    const QCommandLineOption pageSize(QStringLiteral("page-size"), QString(), QStringLiteral("n"));
    const QCommandLineOption bulk(QStringLiteral("bulk-tools"), QString(), QStringLiteral("n"));
    const QCommandLineOption approve(QStringLiteral("approve"), QString(),
                                     QStringLiteral("answer"));
    const QCommandLineOption late(QStringLiteral("add-tool-after"), QString(),
                                  QStringLiteral("ms"));
    const QCommandLineOption recordFile(QStringLiteral("record"), QString(),
                                        QStringLiteral("file"));
    const QCommandLineOption http(QStringLiteral("http"));
    parser.addOptions({versions, pageSize, bulk, approve, late, recordFile, http});
    parser.process(app);
    setServedToolsRecord(parser.value(recordFile));

    ToolRegistry registry;
    registerServedTools(&registry, parser.value(bulk).toInt());
    McpServer server;
    server.setServerInfo(QStringLiteral("serve-test"), QStringLiteral("1.0"));
    server.setToolRegistry(&registry);
    server.setInstructions(QStringLiteral("Test tools."));
    if (parser.isSet(versions))
        server.setProtocolVersions(parser.value(versions).split(QLatin1Char(',')));
    if (parser.isSet(pageSize))
        server.setPageSize(parser.value(pageSize).toInt());
    if (parser.isSet(approve)) {
        const bool allow = parser.value(approve) == QLatin1String("allow");
        server.setApprovalHandler(
            [&app, allow](const ApprovalRequest& request, std::function<void(bool)> decide) {
                recordServed(QStringLiteral("approval %1 %2")
                                 .arg(request.toolName, permissionName(request.permission)));
                QTimer::singleShot(10, &app, [decide, allow] {
                    decide(allow);
                    decide(!allow); // only the first answer counts
                });
            });
    }
    QObject::connect(&server, &McpServer::toolCalled,
                     [](const QString&, const QString& tool, const ToolResult& result) {
                         recordServed(QStringLiteral("called %1 %2")
                                          .arg(tool, result.success ? QStringLiteral("ok")
                                                                    : QStringLiteral("failed")));
                     });
    QObject::connect(&server, &McpServer::clientDisconnected, &app, &QCoreApplication::quit);
    if (parser.isSet(late))
        QTimer::singleShot(parser.value(late).toInt(), &registry, [&registry] {
            registry.registerTool(new FunctionTool(
                QStringLiteral("late"), QStringLiteral("Came later."), QJsonObject(),
                ToolPermission::ReadOnly, [](const QJsonObject&) { return ToolResult(); }));
        });
    if (parser.isSet(http)) {
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            std::fprintf(stderr, "%s\n", server.errorString().toLocal8Bit().constData());
            return 1;
        }
        std::printf("http://127.0.0.1:%u/mcp\n", unsigned(server.serverPort()));
        std::fflush(stdout);
        // Whoever started us ends us by closing stdin, as on stdio.
        QSocketNotifier stdinEnd(0, QSocketNotifier::Read);
        QObject::connect(&stdinEnd, &QSocketNotifier::activated, &app, [&app, &stdinEnd] {
            char byte;
            if (::read(0, &byte, 1) <= 0) {
                stdinEnd.setEnabled(false);
                app.quit();
            }
        });
        return app.exec();
    }
    if (!server.serveStdio()) {
        std::fprintf(stderr, "%s\n", server.errorString().toLocal8Bit().constData());
        return 1;
    }
    return app.exec();
}
