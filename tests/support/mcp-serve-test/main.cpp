// McpServer on stdio with a few tools, for driving it as a client would. Flags:
//   --versions V1,V2      the revisions served, newest first
//   --page-size N         tools per tools/list page
//   --bulk-tools N        N more read-only tools, "bulk-00" ...
//   --approve allow|deny  answer approvals so, a little later; without it there is no handler
//   --add-tool-after MS   register the tool "late" after MS milliseconds
//   --record FILE         append "called <tool> <ok|failed>", "approval <tool> <permission>" and
//                         "canceled <tool>" lines to FILE
#include <QtAgent/McpServer.h>
#include <QtAgent/Tools.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QPointer>
#include <QTimer>

using namespace HalvernQtLib::QtAgent;

namespace {

QString recordPath;

void record(const QString& line)
{
    if (recordPath.isEmpty())
        return;
    QFile file(recordPath);
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write(line.toUtf8() + '\n');
}

QJsonObject schema(const QJsonObject& properties, const QStringList& required)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("properties"), properties},
                       {QStringLiteral("required"), QJsonArray::fromStringList(required)}};
}

// Counts to "steps" every 20 ms, reporting progress, unless canceled first.
class SlowTool : public AgentTool
{
public:
    using AgentTool::AgentTool;
    QString name() const override { return QStringLiteral("slow"); }
    QString description() const override { return QStringLiteral("Counts slowly."); }
    QJsonObject parameters() const override
    {
        return schema(
            QJsonObject{{QStringLiteral("steps"),
                         QJsonObject{{QStringLiteral("type"), QStringLiteral("integer")}}}},
            {QStringLiteral("steps")});
    }
    ToolResult invoke(const QJsonObject&) override { return ToolResult(); }
    ToolInvocation* start(const QJsonObject& arguments, QObject* parent) override
    {
        auto* invocation = new ToolInvocation(parent);
        const int steps = arguments.value(QLatin1String("steps")).toInt();
        auto* timer = new QTimer(invocation);
        auto done = std::make_shared<int>(0);
        QObject::connect(invocation, &AgentJob::canceled,
                         [] { record(QStringLiteral("canceled slow")); });
        QObject::connect(timer, &QTimer::timeout, invocation, [invocation, steps, done, timer] {
            ++*done;
            invocation->reportProgress(*done, steps, QStringLiteral("step %1").arg(*done));
            if (*done >= steps) {
                timer->stop();
                ToolResult result;
                result.success = true;
                result.content = QStringLiteral("counted to %1").arg(steps);
                invocation->finish(result);
            }
        });
        timer->start(20);
        return invocation;
    }
};

} // namespace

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
    parser.addOptions({versions, pageSize, bulk, approve, late, recordFile});
    parser.process(app);
    recordPath = parser.value(recordFile);

    ToolRegistry registry;
    registry.registerTool(new FunctionTool(
        QStringLiteral("echo"), QStringLiteral("Says the text back."),
        schema(QJsonObject{{QStringLiteral("text"),
                            QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
                           {QStringLiteral("tone"),
                            QJsonObject{
                                {QStringLiteral("type"), QStringLiteral("string")},
                                {QStringLiteral("enum"),
                                 QJsonArray{QStringLiteral("plain"), QStringLiteral("loud")}}}}},
               {QStringLiteral("text")}),
        ToolPermission::ReadOnly, [](const QJsonObject& arguments) {
            ToolResult result;
            result.success = true;
            result.content = arguments.value(QLatin1String("text")).toString();
            if (arguments.value(QLatin1String("tone")).toString() == QLatin1String("loud"))
                result.content = result.content.toUpper();
            return result;
        }));
    registry.registerTool(new FunctionTool(
        QStringLiteral("set_value"), QStringLiteral("Stores a value."),
        schema(QJsonObject{{QStringLiteral("value"),
                            QJsonObject{{QStringLiteral("type"), QStringLiteral("integer")}}}},
               {QStringLiteral("value")}),
        ToolPermission::Write, [](const QJsonObject& arguments) {
            ToolResult result;
            result.success = true;
            result.content =
                QStringLiteral("stored %1").arg(arguments.value(QLatin1String("value")).toInt());
            return result;
        }));
    registry.registerTool(new FunctionTool(
        QStringLiteral("broken"), QStringLiteral("Always fails."), schema(QJsonObject(), {}),
        ToolPermission::ReadOnly, [](const QJsonObject&) {
            ToolResult result;
            result.error = QStringLiteral("the sensor is unplugged");
            return result;
        }));
    registry.registerTool(new SlowTool);
    for (int i = 0; i < parser.value(bulk).toInt(); ++i)
        registry.registerTool(new FunctionTool(
            QStringLiteral("bulk-%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Bulk."),
            QJsonObject(), ToolPermission::ExternalNetwork,
            [](const QJsonObject&) { return ToolResult(); }));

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
                record(QStringLiteral("approval %1 %2")
                           .arg(request.toolName, permissionName(request.permission)));
                QTimer::singleShot(10, &app, [decide, allow] {
                    decide(allow);
                    decide(!allow); // only the first answer counts
                });
            });
    }
    QObject::connect(&server, &McpServer::toolCalled,
                     [](const QString&, const QString& tool, const ToolResult& result) {
                         record(QStringLiteral("called %1 %2")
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
    if (!server.serveStdio()) {
        std::fprintf(stderr, "%s\n", server.errorString().toLocal8Bit().constData());
        return 1;
    }
    return app.exec();
}
