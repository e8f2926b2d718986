/*
 * Implements the default behaviour of tools, the tool backed by a handler function, and the text
 * that stands for a result. A call enters through start(), which returns a running invocation and
 * later feeds it the outcome of invoke(). FunctionTool's invoke() turns an empty or throwing
 * handler into a failed result, so the invocation still gets finished.
 */
#include "Tools.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <utility>

namespace HalvernQtLib::QtAgent {

AgentTool::AgentTool(QObject* parent)
    : QObject(parent)
{}

AgentTool::~AgentTool() = default;

ToolPermission AgentTool::permission() const
{
    return ToolPermission::ReadOnly;
}

bool AgentTool::isTrusted() const
{
    return true;
}

ToolInvocation* AgentTool::start(const QJsonObject& arguments, QObject* parent)
{
    auto* invocation = new ToolInvocation(parent);
    // The tool may be deleted before the timer fires. The weak pointer shows that, and the name is
    // copied now because the message then can no longer ask the tool for it.
    const QPointer<AgentTool> tool(this);
    const QString toolName = name();
    // The invocation is the timer's context: deleting it drops the call.
    QTimer::singleShot(0, invocation, [invocation, tool, toolName, arguments] {
        // Canceled while waiting: the tool must not run at all.
        if (invocation->isFinished())
            return;
        if (!tool) {
            ToolResult gone;
            gone.error = QStringLiteral("Tool %1 no longer exists.").arg(toolName);
            invocation->finish(gone);
            return;
        }
        invocation->finish(tool->invoke(arguments));
    });
    return invocation;
}

FunctionTool::FunctionTool(const QString& name, const QString& description,
                           const QJsonObject& parameters, ToolPermission permission,
                           ToolHandler handler, QObject* parent)
    : AgentTool(parent)
    , m_name(name)
    , m_description(description)
    , m_parameters(parameters)
    , m_permission(permission)
    , m_handler(std::move(handler))
{}

FunctionTool::~FunctionTool() = default;

QString FunctionTool::name() const
{
    return m_name;
}

QString FunctionTool::description() const
{
    return m_description;
}

QJsonObject FunctionTool::parameters() const
{
    return m_parameters;
}

ToolPermission FunctionTool::permission() const
{
    return m_permission;
}

ToolResult FunctionTool::invoke(const QJsonObject& arguments)
{
    if (!m_handler) {
        ToolResult result;
        result.error = QStringLiteral("Tool handler is empty.");
        return result;
    }
    // Handlers are user code called from the event loop; an exception escaping here would
    // unwind through Qt's dispatch and end the program.
    ToolResult failure;
    try {
        // The handler's result is passed on unchanged, also when it reports a failure itself.
        return m_handler(arguments);
    } catch (const std::exception& exception) {
        const QString what = QString::fromUtf8(exception.what());
        failure.error = what.isEmpty()
                            ? QStringLiteral("Tool %1 threw an exception.").arg(m_name)
                            : QStringLiteral("Tool %1 threw an exception: %2").arg(m_name, what);
    } catch (...) {
        failure.error = QStringLiteral("Tool %1 threw an exception.").arg(m_name);
    }
    return failure;
}

QString toolResultText(const ToolResult& result)
{
    // The first part that is not empty wins, whatever success says: a failed result with content
    // "partial" and error "timeout" reads "partial". The fixed sentences are reached only when
    // content, error and data are all empty.
    if (!result.content.isEmpty())
        return result.content;
    if (!result.error.isEmpty())
        return result.error;
    if (!result.data.isEmpty())
        return QString::fromUtf8(QJsonDocument(result.data).toJson(QJsonDocument::Compact));
    return result.success ? QStringLiteral("工具执行完成。") : QStringLiteral("工具执行失败。");
}

} // namespace HalvernQtLib::QtAgent
