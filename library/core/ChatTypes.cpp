#include "ChatTypes.h"

#include "network/OpenAIProtocol_p.h"

#include <QJsonDocument>

namespace HalvernQtLib::QtAgent {

// The JSON forms are the wire format's, written once in the protocol unit.
QJsonObject ChatMessage::toJson() const
{
    return OpenAIProtocol::messageJson(*this);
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
    return OpenAIProtocol::toolSpecJson(toolSpec);
}

QJsonObject toolCallJson(const QString& id, const QString& name, const QJsonObject& arguments)
{
    return OpenAIProtocol::toolCallJson(
        id, name, QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)));
}

QJsonArray toolCallsToJson(const QVector<ToolCall>& calls)
{
    return OpenAIProtocol::toolCallsJson(calls);
}

QJsonObject chatCompletionJson(const QJsonArray& toolCalls, const QString& content)
{
    return OpenAIProtocol::toolCallCompletionJson(toolCalls, content);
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
