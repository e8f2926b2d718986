/*
 * Keeps an agent's tools in a hash from name to weak pointer and describes the live ones for the
 * model. A destroyed tool leaves a null entry behind, so registration and lookups here treat a
 * null pointer as no entry.
 */
#include "ToolRegistry.h"

namespace HalvernQtLib::QtAgent {

namespace {

bool fail(QString* errorMessage, const QString& message)
{
    if (errorMessage)
        *errorMessage = message;
    return false;
}

} // namespace

ToolRegistry::ToolRegistry(QObject* parent)
    : QObject(parent)
{}

ToolRegistry::~ToolRegistry() = default;

bool ToolRegistry::registerTool(AgentTool* tool, QString* errorMessage)
{
    if (!tool)
        return fail(errorMessage, QStringLiteral("Tool is null."));
    const QString name = tool->name();
    if (name.trimmed().isEmpty())
        return fail(errorMessage, QStringLiteral("Tool name is empty."));
    const auto existing = m_tools.constFind(name);
    // A null entry does not block its name; insert() below then replaces it with the new tool.
    if (existing != m_tools.constEnd() && !existing->isNull())
        return fail(errorMessage, QStringLiteral("Tool already registered: %1").arg(name));
    // A tool that already has a parent stays with that owner and may be deleted while registered.
    if (!tool->parent())
        tool->setParent(this);
    m_tools.insert(name, tool);
    // A destroyed tool drops out of every lookup, which changes what the registry offers.
    connect(tool, &QObject::destroyed, this, &ToolRegistry::toolsChanged);
    emit toolsChanged();
    return true;
}

AgentTool* ToolRegistry::tool(const QString& name) const
{
    // An unknown name and a destroyed tool both give null.
    return m_tools.value(name).data();
}

QVector<ToolSpec> ToolRegistry::toolSpecs() const
{
    QVector<ToolSpec> offered;
    for (auto it = m_tools.cbegin(); it != m_tools.cend(); ++it) {
        AgentTool* tool = it->data();
        if (!tool)
            continue;
        ToolSpec toolSpec;
        toolSpec.name = tool->name();
        toolSpec.description = tool->description();
        toolSpec.parameters = tool->parameters();
        toolSpec.permission = tool->permission();
        offered.append(toolSpec);
    }
    return offered;
}

} // namespace HalvernQtLib::QtAgent
