#include "ChatTypes.h"

#include <QJsonDocument>

namespace HalvernQtLib::QtAgent {

QJsonObject ChatMessage::toJson() const
{
    QJsonObject object;
    object.insert(QLatin1String("role"), role);
    if (!content.isNull())
        object.insert(QLatin1String("content"), content);
    if (!name.isEmpty())
        object.insert(QLatin1String("name"), name);
    if (!toolCallId.isEmpty())
        object.insert(QLatin1String("tool_call_id"), toolCallId);
    if (!toolCalls.isEmpty())
        object.insert(QLatin1String("tool_calls"), toolCalls);
    if (!reasoningContent.isEmpty())
        object.insert(QLatin1String("reasoning_content"), reasoningContent);
    return object;
}

QString permissionName(ToolPermission permission)
{
    switch (permission) {
    case ToolPermission::ReadOnly:
        return QStringLiteral("ReadOnly");
    case ToolPermission::Write:
        return QStringLiteral("Write");
    case ToolPermission::Destructive:
        return QStringLiteral("Destructive");
    case ToolPermission::ExternalNetwork:
        return QStringLiteral("ExternalNetwork");
    case ToolPermission::FileSystem:
        return QStringLiteral("FileSystem");
    case ToolPermission::SystemCommand:
        return QStringLiteral("SystemCommand");
    }
    return QStringLiteral("Unknown");
}

bool requiresApproval(ToolPermission permission)
{
    return permission != ToolPermission::ReadOnly;
}

void ChatMemory::addSystem(const QString& content)
{
    addSystemMessage(m_messages, content);
}

void ChatMemory::addUser(const QString& content)
{
    addUserMessage(m_messages, content);
}

void ChatMemory::addAssistant(const QString& content)
{
    addAssistantMessage(m_messages, content);
}

QVector<ChatMessage> ChatMemory::messages() const
{
    return m_messages;
}

void addSystemMessage(QVector<ChatMessage>& messages, const QString& content)
{
    ChatMessage message;
    message.role = QStringLiteral("system");
    message.content = content;
    messages.append(message);
}

void addUserMessage(QVector<ChatMessage>& messages, const QString& content)
{
    ChatMessage message;
    message.role = QStringLiteral("user");
    message.content = content;
    messages.append(message);
}

void addAssistantMessage(QVector<ChatMessage>& messages, const QString& content,
                         const QJsonArray& toolCalls)
{
    ChatMessage message;
    message.role = QStringLiteral("assistant");
    message.content = content;
    message.toolCalls = toolCalls;
    messages.append(message);
}

void addToolMessage(QVector<ChatMessage>& messages, const QString& toolCallId, const QString& name,
                    const QString& content)
{
    ChatMessage message;
    message.role = QStringLiteral("tool");
    message.content = content;
    message.name = name;
    message.toolCallId = toolCallId;
    messages.append(message);
}

QJsonObject toolSpecToJson(const ToolSpec& toolSpec)
{
    QJsonObject function;
    function.insert(QLatin1String("name"), toolSpec.name);
    function.insert(QLatin1String("description"), toolSpec.description);
    function.insert(QLatin1String("parameters"), toolSpec.parameters);

    QJsonObject object;
    object.insert(QLatin1String("type"), QStringLiteral("function"));
    object.insert(QLatin1String("function"), function);
    return object;
}

QJsonObject toolCallJson(const QString& id, const QString& name, const QJsonObject& arguments)
{
    QJsonObject function;
    function.insert(QLatin1String("name"), name);
    function.insert(QLatin1String("arguments"),
                    QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)));

    QJsonObject call;
    call.insert(QLatin1String("id"), id);
    call.insert(QLatin1String("type"), QStringLiteral("function"));
    call.insert(QLatin1String("function"), function);
    return call;
}

QJsonObject chatCompletionJson(const QJsonArray& toolCalls, const QString& content)
{
    QJsonObject message;
    message.insert(QLatin1String("role"), QStringLiteral("assistant"));
    message.insert(QLatin1String("content"), content);
    message.insert(QLatin1String("tool_calls"), toolCalls);

    QJsonObject choice;
    choice.insert(QLatin1String("index"), 0);
    choice.insert(QLatin1String("message"), message);
    choice.insert(QLatin1String("finish_reason"), QStringLiteral("tool_calls"));

    QJsonObject response;
    response.insert(QLatin1String("choices"), QJsonArray{choice});
    return response;
}

QString mockProviderId()
{
    return QStringLiteral("mock");
}

QString openAiProviderId()
{
    return QStringLiteral("openai");
}

QString deepSeekProviderId()
{
    return QStringLiteral("deepseek");
}

QString defaultOpenAiBaseUrl()
{
    return QStringLiteral("https://api.openai.com/v1");
}

QString defaultDeepSeekBaseUrl()
{
    return QStringLiteral("https://api.deepseek.com");
}

QString defaultOpenAiModel()
{
    return QStringLiteral("gpt-4.1-mini");
}

QString defaultDeepSeekModel()
{
    return QStringLiteral("deepseek-v4-flash");
}

} // namespace HalvernQtLib::QtAgent
