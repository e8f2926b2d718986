/*
 * Fills a registry with a fixed set of tools for a server under test and appends event lines to a
 * file. Most tools answer at once from a lambda, while one counts on a timer and so needs a
 * running event loop. The file path is shared by the whole process and has to be set before the
 * first event worth keeping, since recording without a path does nothing.
 */
#include "ServedTools.h"

#include <QtAgent/Tools.h>

#include <QFile>
#include <QJsonArray>
#include <QTimer>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace QtAgentTestSupport {

namespace {

QString recordPath;

} // namespace

void setServedToolsRecord(const QString& path)
{
    recordPath = path;
}

void recordServed(const QString& line)
{
    if (recordPath.isEmpty())
        return;
    // The file is opened, appended to and closed for each line, so a line can be read by another
    // process once this returns. If the file can't be opened, the line is dropped silently.
    QFile file(recordPath);
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write(line.toUtf8() + '\n');
}

namespace {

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
    // The counting happens in start(), so a caller that goes through invoke() gets only a default
    // result, which is not a success.
    ToolResult invoke(const QJsonObject&) override { return ToolResult(); }
    ToolInvocation* start(const QJsonObject& arguments, QObject* parent) override
    {
        auto* invocation = new ToolInvocation(parent);
        const int steps = arguments.value(QLatin1String("steps")).toInt();
        // As a child of the invocation the timer dies with it, so no tick can reach a deleted
        // invocation.
        auto* timer = new QTimer(invocation);
        // start() returns before the first tick, so the count has to outlive it; the timer's
        // lambda shares ownership of it.
        auto done = std::make_shared<int>(0);
        QObject::connect(invocation, &AgentJob::canceled,
                         [] { recordServed(QStringLiteral("canceled slow")); });
        QObject::connect(timer, &QTimer::timeout, invocation, [invocation, steps, done, timer] {
            ++*done;
            invocation->reportProgress(*done, steps, QStringLiteral("step %1").arg(*done));
            // With steps 3 the ticks report 1, 2 and 3 of 3, and the third finishes with "counted
            // to 3". A missing or non-numeric steps reads as 0, and comparing with >= then ends
            // the job on the first tick.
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

void registerServedTools(ToolRegistry* registry, int bulk)
{
    // The tools are created without a parent, so the registry adopts them when it accepts them.
    registry->registerTool(new FunctionTool(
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
            // The tone is optional: "hi" comes back as "HI" for "loud" and unchanged for a missing
            // or different tone.
            if (arguments.value(QLatin1String("tone")).toString() == QLatin1String("loud"))
                result.content = result.content.toUpper();
            return result;
        }));
    registry->registerTool(new FunctionTool(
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
    registry->registerTool(new FunctionTool(
        QStringLiteral("broken"), QStringLiteral("Always fails."), schema(QJsonObject(), {}),
        ToolPermission::ReadOnly, [](const QJsonObject&) {
            ToolResult result;
            // Success keeps its default of false, so setting the error text is enough to make the
            // call fail.
            result.error = QStringLiteral("the sensor is unplugged");
            return result;
        }));
    registry->registerTool(new SlowTool);
    // Numbers are padded to at least two digits, so 7 gives "bulk-07" and 100 gives "bulk-100". A
    // count of 0 adds none.
    for (int i = 0; i < bulk; ++i)
        registry->registerTool(new FunctionTool(
            QStringLiteral("bulk-%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Bulk."),
            QJsonObject(), ToolPermission::ExternalNetwork,
            [](const QJsonObject&) { return ToolResult(); }));
}

} // namespace QtAgentTestSupport
