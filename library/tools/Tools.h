#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/ToolInvocation.h>
#include <QtAgent/ToolResult.h>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

namespace HalvernQtLib::QtAgent {

/// A named operation a chat model may ask the program to run. invoke() runs synchronously on
/// the caller's thread and reports failure through its result, never by throwing. Tools that
/// take time override start() instead and finish the invocation when their work is done.
class QTAGENT_CORE_EXPORT AgentTool : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AgentTool)

public:
    /// A tool, a child of parent (or of the ToolRegistry it is registered with).
    explicit AgentTool(QObject* parent = nullptr);
    ~AgentTool() override;

    /// The name the model calls the tool by; a registry holds one tool per name.
    virtual QString name() const = 0;
    /// What the tool does, for the model to decide when to call it.
    virtual QString description() const = 0;
    /// JSON Schema of the arguments object.
    virtual QJsonObject parameters() const = 0;
    /// ReadOnly unless overridden, so a tool never asks for approval by accident of omission.
    virtual ToolPermission permission() const;
    /// Whether what the tool says of itself, its permission above all, comes from a source the
    /// user marked as trusted. True unless overridden; an McpTool of a server not marked
    /// trusted answers false, and its ApprovalRequest says so (ApprovalRequest::trustedSource).
    virtual bool isTrusted() const;
    /// Runs the tool on the caller's thread and returns its outcome; a failure is a result
    /// with success false and an error, never an exception.
    virtual ToolResult invoke(const QJsonObject& arguments) = 0;
    /// Returns at once with a running invocation, a child of parent. The default runs invoke()
    /// on the next event-loop pass (not at all when canceled before), so synchronous tools
    /// need nothing more.
    virtual ToolInvocation* start(const QJsonObject& arguments, QObject* parent = nullptr);
};

/// The function behind a FunctionTool: the arguments in, the outcome out.
using ToolHandler = std::function<ToolResult(const QJsonObject&)>;

/// A tool whose behaviour is a handler function. Everything is fixed at construction.
/// A handler that throws anyway yields a failed result instead of unwinding into the caller.
class QTAGENT_CORE_EXPORT FunctionTool : public AgentTool
{
    Q_OBJECT
    Q_DISABLE_COPY(FunctionTool)

public:
    /// A tool that answers with handler. An empty handler makes every call fail with
    /// "Tool handler is empty.".
    FunctionTool(const QString& name, const QString& description, const QJsonObject& parameters,
                 ToolPermission permission, ToolHandler handler, QObject* parent = nullptr);
    ~FunctionTool() override;

    QString name() const override;
    QString description() const override;
    QJsonObject parameters() const override;
    ToolPermission permission() const override;
    ToolResult invoke(const QJsonObject& arguments) override;

private:
    QString m_name;
    QString m_description;
    QJsonObject m_parameters;
    ToolPermission m_permission;
    ToolHandler m_handler;
};

/// The one text that stands for a result: content, else error, else data as compact JSON,
/// else "工具执行完成。" or "工具执行失败。".
QTAGENT_CORE_EXPORT QString toolResultText(const ToolResult& result);

} // namespace HalvernQtLib::QtAgent
