#pragma once

#include <QtAgent/McpClient.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include <QPointer>

namespace HalvernQtLib::QtAgent {

/// One tool of an MCP server as an AgentTool. It only runs through start(); invoke() fails,
/// since the answer comes from another process.
class QTAGENT_CORE_EXPORT McpTool : public AgentTool
{
    Q_OBJECT
    Q_DISABLE_COPY(McpTool)

public:
    /// The tool info of client's server. name is what the model sees; info.name is what the
    /// server is called with. The client is not owned; once it is gone every call fails.
    McpTool(McpClient* client, const McpToolInfo& info, const QString& name,
            QObject* parent = nullptr);
    ~McpTool() override;

    /// The tool as the server lists it.
    McpToolInfo info() const;
    /// Takes the server's new description of the tool; the name the model sees stays.
    void setInfo(const McpToolInfo& info);

    QString name() const override;
    QString description() const override;
    QJsonObject parameters() const override;
    ToolPermission permission() const override;
    /// Whether the client's server is marked trusted (McpServerConfig::trusted); false once
    /// the client is gone.
    bool isTrusted() const override;
    ToolResult invoke(const QJsonObject& arguments) override;
    ToolInvocation* start(const QJsonObject& arguments, QObject* parent = nullptr) override;

private:
    QPointer<McpClient> m_client;
    McpToolInfo m_info;
    QString m_name;
};

/// The permission of an MCP tool. Annotations are untrusted hints: for a server that is not
/// trusted every tool needs approval (Write when it says it is read-only or not destructive,
/// else Destructive). For a trusted one they decide: readOnlyHint gives ReadOnly, else
/// destructiveHint (default true) Destructive, else openWorldHint (default true)
/// ExternalNetwork, else Write.
QTAGENT_CORE_EXPORT ToolPermission mcpToolPermission(const QJsonObject& annotations, bool trusted);

/// Registers each tool of the client as an McpTool owned by the client, named namePrefix plus
/// the tool's name (characters a chat service refuses in a tool name become "_"), and keeps the
/// set in step with the client's list from then on. A name already taken is skipped. Returns
/// how many were registered now; a client that is not ready yet registers on ready().
QTAGENT_CORE_EXPORT int registerMcpTools(McpClient* client, ToolRegistry* registry,
                                         const QString& namePrefix = {});

} // namespace HalvernQtLib::QtAgent
