#include "McpTool.h"

#include <QHash>
#include <QSet>

namespace HalvernQtLib::QtAgent {

namespace {

// A hint counts only when it is a JSON boolean; anything else means its default.
bool hint(const QJsonObject& annotations, const char* key, bool fallback)
{
    const QJsonValue value = annotations.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// Chat services accept tool names of letters, digits, "_" and "-", at most 64 characters.
QString modelToolName(const QString& name)
{
    QString out;
    for (const QChar c : name) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('_') || c == QLatin1Char('-');
        out.append(allowed ? c : QLatin1Char('_'));
    }
    return out.left(64);
}

} // namespace

McpTool::McpTool(McpClient* client, const McpToolInfo& info, const QString& name, QObject* parent)
    : AgentTool(parent)
    , m_client(client)
    , m_info(info)
    , m_name(name)
{}

McpTool::~McpTool() = default;

McpToolInfo McpTool::info() const
{
    return m_info;
}

void McpTool::setInfo(const McpToolInfo& info)
{
    m_info = info;
}

QString McpTool::name() const
{
    return m_name;
}

QString McpTool::description() const
{
    if (!m_info.description.isEmpty())
        return m_info.description;
    return m_info.title;
}

QJsonObject McpTool::parameters() const
{
    QJsonObject schema = m_info.inputSchema;
    // Chat services want an object schema even for a tool without arguments.
    if (schema.value(QLatin1String("type")).toString().isEmpty())
        schema.insert(QStringLiteral("type"), QStringLiteral("object"));
    if (!schema.contains(QLatin1String("properties")))
        schema.insert(QStringLiteral("properties"), QJsonObject());
    return schema;
}

ToolPermission McpTool::permission() const
{
    return mcpToolPermission(m_info.annotations, isTrusted());
}

bool McpTool::isTrusted() const
{
    return m_client && m_client->config().trusted;
}

ToolResult McpTool::invoke(const QJsonObject&)
{
    ToolResult result;
    result.error =
        QStringLiteral("MCP tool %1 answers asynchronously; run it with start().").arg(m_name);
    return result;
}

ToolInvocation* McpTool::start(const QJsonObject& arguments, QObject* parent)
{
    if (m_client)
        return m_client->callTool(m_info.name, arguments, parent);
    auto* invocation = new ToolInvocation(parent);
    ToolResult gone;
    gone.error = QStringLiteral("MCP tool %1 has lost its server.").arg(m_name);
    invocation->finishLater(gone);
    return invocation;
}

ToolPermission mcpToolPermission(const QJsonObject& annotations, bool trusted)
{
    const bool readOnly = hint(annotations, "readOnlyHint", false);
    const bool destructive = hint(annotations, "destructiveHint", true);
    if (!trusted) {
        // Every tool of an untrusted server asks; the hints only soften how the dialog words it.
        return readOnly || !destructive ? ToolPermission::Write : ToolPermission::Destructive;
    }
    if (readOnly)
        return ToolPermission::ReadOnly;
    if (destructive)
        return ToolPermission::Destructive;
    if (hint(annotations, "openWorldHint", true))
        return ToolPermission::ExternalNetwork;
    return ToolPermission::Write;
}

namespace {

// Brings the registry in step with the client's list: tools that went away are deleted (which
// takes them out of the registry), changed ones updated, new ones registered.
int syncTools(McpClient* client, ToolRegistry* registry, const QString& prefix,
              QHash<QString, QPointer<McpTool>>* registered)
{
    int added = 0;
    QSet<QString> listed;
    for (const McpToolInfo& info : client->tools()) {
        listed.insert(info.name);
        const QPointer<McpTool> existing = registered->value(info.name);
        if (existing) {
            existing->setInfo(info);
            continue;
        }
        auto* tool = new McpTool(client, info, modelToolName(prefix + info.name), client);
        if (registry->registerTool(tool)) {
            registered->insert(info.name, tool);
            ++added;
        } else {
            delete tool;
        }
    }
    for (auto it = registered->begin(); it != registered->end();) {
        if (!it.value() || !listed.contains(it.key())) {
            delete it.value().data();
            it = registered->erase(it);
        } else {
            ++it;
        }
    }
    return added;
}

} // namespace

int registerMcpTools(McpClient* client, ToolRegistry* registry, const QString& namePrefix)
{
    if (!client || !registry)
        return 0;
    auto registered = std::make_shared<QHash<QString, QPointer<McpTool>>>();
    const QPointer<ToolRegistry> guard(registry);
    const auto sync = [client, guard, namePrefix, registered] {
        if (guard)
            syncTools(client, guard, namePrefix, registered.get());
    };
    // Both connections die with the registry, so a gone registry is never written to.
    QObject::connect(client, &McpClient::ready, registry, sync);
    QObject::connect(client, &McpClient::toolsChanged, registry, sync);
    QObject::connect(client, &McpClient::disconnected, registry, sync);
    return client->isReady() ? syncTools(client, registry, namePrefix, registered.get()) : 0;
}

} // namespace HalvernQtLib::QtAgent
