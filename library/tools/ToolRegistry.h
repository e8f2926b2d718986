#pragma once

#include <QtAgent/Tools.h>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// The tools an agent may use, by exact name. Entries are weak: a tool destroyed by its owner
/// drops out of every lookup, and its name becomes free again. A tool registered without a
/// parent is adopted, so in practice the registry owns what it holds. Tools leave it only by
/// being destroyed; toolsChanged() says when the set changed either way.
class QTAGENT_CORE_EXPORT ToolRegistry : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ToolRegistry)

public:
    /// An empty registry, a child of parent.
    explicit ToolRegistry(QObject* parent = nullptr);
    ~ToolRegistry() override;

    /// Registers tool under its name(). Fails with "Tool is null.", "Tool name is empty." or
    /// "Tool already registered: <name>"; errorMessage, when given, is written only on failure.
    bool registerTool(AgentTool* tool, QString* errorMessage = nullptr);
    /// Null unless a live tool is registered under exactly this name (case and blanks count).
    AgentTool* tool(const QString& name) const;
    /// One description per live tool, in no particular order.
    QVector<ToolSpec> toolSpecs() const;

signals:
    /// A tool was registered, or a registered tool was destroyed. Not emitted when the registry
    /// itself goes away with the tools it owns.
    void toolsChanged();

private:
    QHash<QString, QPointer<AgentTool>> m_tools;
};

} // namespace HalvernQtLib::QtAgent
